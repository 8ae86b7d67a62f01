// Driver requests of the video-engine device "/dev/birch_dev" and of the SoC
// information device "/dev/morla_soc_info": request numbers and the records
// they exchange. Shared by the engine access layer (media/venc/veZq) and the
// simulated devices (board/sim/engine, board/sim/soc).
//
// Requests that take a value (wait, clock, performance mode, DRAM speed,
// stop of a status report) get it in the argument itself:
// board_ioctl(fd, VE_IOC_SET_FREQ, reinterpret_cast<void*>(uintptr_t{mhz})).
#pragma once

#include <cstddef>
#include <cstdint>

enum : unsigned long {
  VE_IOC_GET_ENV_INFO = 0x101,     // VeEnvInfo*
  VE_IOC_WAIT_INTERRUPT = 0x103,   // value 1 (encoder); result 1 = interrupt, 0 = timeout
  VE_IOC_RESET = 0x104,            // value 0
  VE_IOC_SET_FREQ = 0x107,         // value: clock in MHz
  VE_IOC_POWER_UP = 0x206,         // value 0
  VE_IOC_POWER_DOWN = 0x207,       // value 0
  VE_IOC_PERF_MODE = 0x400,        // value 960 (on) or 900 (off)
  VE_IOC_MAP_IOMMU = 0x502,        // VeIommuParam*
  VE_IOC_UNMAP_IOMMU = 0x503,      // VeIommuParam*
  VE_IOC_SET_PROC_INFO = 0x504,    // VeProcInfoParam* (announces channel and length)
  VE_IOC_STOP_PROC_INFO = 0x505,   // value: channel
  VE_IOC_COPY_PROC_INFO = 0x506,   // VeProcInfoParam* (hands over the text)
  VE_IOC_ADJUST_DRAM = 0x600,      // value 1 (before an encode) or 0 (after)
};

// Answer of VE_IOC_GET_ENV_INFO; reg_base is the physical address of the
// register window and the mmap offset of the window.
struct VeEnvInfo {
  uint32_t phymem_start;
  uint32_t phymem_size;
  uint32_t reg_base;
};

// IOMMU mapping of one dma-buf: the caller fills fd, the driver iommu_addr.
struct VeIommuParam {
  int32_t fd;
  uint32_t iommu_addr;
};

// Status report of one encoder channel.
struct VeProcInfoParam {
  uint32_t channel;
  uint32_t length;   // bytes of text
  const char* text;  // read by VE_IOC_COPY_PROC_INFO only
};

// Largest status report text the driver takes.
constexpr uint32_t VE_PROC_INFO_MAX = 16 * 1024;

// "/dev/morla_soc_info": request 5 fills a buffer of SOC_INFO_TEXT_LEN bytes
// with a NUL-terminated hexadecimal text.
constexpr unsigned long SOC_IOC_GET_INFO = 5;
constexpr unsigned SOC_INFO_TEXT_LEN = 32;

// Board layout of the records (32-bit ARM), as the engine driver reads them.
// The status report carries a CPU address: 12 bytes on the board, 16 on a
// 64-bit host.
static_assert(sizeof(VeEnvInfo) == 12 && offsetof(VeEnvInfo, reg_base) == 8, "engine environment record");
static_assert(sizeof(VeIommuParam) == 8 && offsetof(VeIommuParam, iommu_addr) == 4, "engine IOMMU record");
static_assert(sizeof(void*) != 4 ||
                  (sizeof(VeProcInfoParam) == 12 && offsetof(VeProcInfoParam, length) == 4 &&
                   offsetof(VeProcInfoParam, text) == 8),
              "engine status report record on the board");
