// Requests and records of the board's ION allocator "/dev/ion" (the legacy
// ION interface with the board's custom commands). Shared by the encoder
// memory allocator (media/venc) and the simulated allocator (board/sim/ion).
// The records are our own; their fields are 32 bits wide as on the board,
// so the request numbers equal the board's (0xC0144900 allocate, 0xC0084902
// map, 0xC0044901 free). The custom request carries a pointer and is
// therefore 0xC0084906 on the 32-bit board and 0xC0104906 on a 64-bit host.
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

struct IonAllocationData {
  uint32_t len;
  uint32_t align;
  uint32_t heap_id_mask;
  uint32_t flags;
  int32_t handle;  // returned
};

struct IonFdData {
  int32_t handle;
  int32_t fd;  // returned: dma-buf descriptor
};

struct IonHandleData {
  int32_t handle;
};

struct IonCustomData {
  uint32_t cmd;
  uintptr_t arg;  // pointer to the command's record
};

// Custom command 10: pool sizes.
struct IonPoolInfo {
  uint32_t total_kb;
  uint32_t reserved;
  uint32_t free_mb;
};

// Custom command 7: physical address of a handle.
struct IonPhysData {
  int32_t handle;
  uint32_t phys_addr;
  uint32_t size;
};

// Range flush (request 5): start and end CPU addresses.
struct IonFlushRange {
  uintptr_t start;
  uintptr_t end;
};

constexpr unsigned long ION_IOC_ALLOC = _IOWR('I', 0, IonAllocationData);
constexpr unsigned long ION_IOC_FREE = _IOWR('I', 1, IonHandleData);
constexpr unsigned long ION_IOC_MAP = _IOWR('I', 2, IonFdData);
constexpr unsigned long ION_IOC_CUSTOM = _IOWR('I', 6, IonCustomData);
constexpr unsigned long ION_IOC_MORLA_FLUSH_RANGE = 5;

constexpr uint32_t ION_CUSTOM_PHYS_ADDR = 7;
constexpr uint32_t ION_CUSTOM_POOL_INFO = 10;

// Heaps and flags the allocator asks for.
constexpr uint32_t ION_HEAP_MASK_DEFAULT = 5;
constexpr uint32_t ION_HEAP_MASK_SECURE = 0x40;
constexpr uint32_t ION_FLAG_CACHED = 1;
constexpr uint32_t ION_FLAG_CACHED_NEEDS_SYNC = 2;

static_assert(ION_IOC_ALLOC == 0xC0144900ul, "ION allocate request");
static_assert(ION_IOC_MAP == 0xC0084902ul, "ION map request");
static_assert(ION_IOC_FREE == 0xC0044901ul, "ION free request");
static_assert(sizeof(void*) != 4 || ION_IOC_CUSTOM == 0xC0084906ul, "ION custom request");

// Board layout of the records (32-bit ARM), as the allocator driver reads
// them. The two records that carry a CPU address are a word smaller there
// than on a 64-bit host.
static_assert(sizeof(IonAllocationData) == 20 && offsetof(IonAllocationData, flags) == 12 &&
                  offsetof(IonAllocationData, handle) == 16,
              "ION allocation record");
static_assert(sizeof(IonFdData) == 8 && offsetof(IonFdData, fd) == 4, "ION map record");
static_assert(sizeof(IonHandleData) == 4, "ION handle record");
static_assert(sizeof(IonPoolInfo) == 12 && offsetof(IonPoolInfo, free_mb) == 8, "ION pool record");
static_assert(sizeof(IonPhysData) == 12 && offsetof(IonPhysData, phys_addr) == 4 &&
                  offsetof(IonPhysData, size) == 8,
              "ION physical address record");
static_assert(sizeof(void*) != 4 || (sizeof(IonCustomData) == 8 && offsetof(IonCustomData, arg) == 4),
              "ION custom request record on the board");
static_assert(sizeof(void*) != 4 || (sizeof(IonFlushRange) == 8 && offsetof(IonFlushRange, end) == 4),
              "ION flush range on the board");
