// Device-memory registry: the one map of memory blocks that the simulated
// devices share (ION allocations, capture buffers, the video engine's
// inputs and outputs). Each block is a memfd mapped into this process and
// carries a simulated 32-bit device address, so a picture's device address
// names the same bytes for every model. Used by the ION, capture and engine
// models and by tests that check what a device wrote.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board {

struct DevMemBlock {
  int fd = -1;           // memfd of the block (owned by the registry)
  uint32_t phys = 0;     // device address of the first byte
  size_t size = 0;       // bytes
  void* host = nullptr;  // the registry's own mapping of the block
};

// First device address handed out; blocks are 4 KiB aligned at least.
constexpr uint32_t kDevMemBase = 0x40000000u;
constexpr uint32_t kDevMemLimit = 0xF0000000u;

// Allocates a zeroed block of `size` bytes aligned to `align` (a power of
// two, at least 4096). Returns 0, or -1 (ENOMEM / EINVAL in errno).
int devmem_alloc(size_t size, size_t align, DevMemBlock* out);
// Frees the block that starts at `phys`; -1 when no block starts there.
int devmem_free(uint32_t phys);
// Block containing `phys` (any byte inside); 0 or -1.
int devmem_find(uint32_t phys, DevMemBlock* out);
// Block whose memfd is `fd` (or a dup of it, compared by inode); 0 or -1.
int devmem_find_fd(int fd, DevMemBlock* out);
// Host address of a device address, or null when no block holds it.
void* devmem_to_host(uint32_t phys);
// Device address of a host address inside the registry's own mappings, or 0.
uint32_t devmem_to_phys(const void* host);
// Number of live blocks (tests).
size_t devmem_count();

}  // namespace board
