// The table of live device-memory blocks behind board/devmem.h. Each back
// end owns the table and fills it (board/core/devmem.cpp: memfd blocks of
// the simulated board; board/device/devmem.cpp: ION allocations); the
// look-ups over it (core/devmem_lookup.cpp) are shared. Internal to board/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "board/devmem.h"

namespace board {

struct DevMemRegistry {
  std::mutex mutex;
  std::map<uint32_t, DevMemBlock> blocks;  // keyed by device address
};

// The back end's table (lives until exit).
DevMemRegistry& devmem_registry();

// Bytes mapped for a block of `size` bytes (whole pages).
inline size_t devmem_mapped_size(size_t size) { return (size + 4095) & ~size_t{4095}; }

// Caller holds r.mutex. Enters a new block; unmaps, closes and forgets the
// block that starts at `phys` (false, errno EINVAL, when none starts there).
void devmem_insert_locked(DevMemRegistry& r, const DevMemBlock& blk);
bool devmem_release_locked(DevMemRegistry& r, uint32_t phys);

}  // namespace board
