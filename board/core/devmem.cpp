// Shared device-memory registry of the simulated board.
#include "board/devmem.h"
#include "devmem_registry.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace board {

// Each block of device memory is a memfd mapped shared into this process and given the first free
// device address that fits. The registry mutex is held from the gap search to the insert, so two
// callers cannot get the same range.
DevMemRegistry& devmem_registry() {
  static DevMemRegistry* r = new DevMemRegistry();  // lives until exit; models free late
  return *r;
}

namespace {

// Works only for a power of two: 5000 rounded to 4096 gives 8192.
size_t round_up(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

// First gap of `size` bytes aligned to `align` in the device address space.
bool find_gap(const std::map<uint32_t, DevMemBlock>& blocks, size_t size, size_t align,
              uint32_t* out) {
  // Kept in 64 bits so that sums near the top of the 32-bit range do not wrap.
  uint64_t cursor = kDevMemBase;
  // Relies on the map being sorted by address.
  for (const auto& [phys, blk] : blocks) {
    uint64_t start = round_up(cursor, align);
    if (start + size <= phys) {
      *out = static_cast<uint32_t>(start);
      return true;
    }
    cursor = static_cast<uint64_t>(phys) + round_up(blk.size, 4096);
  }
  uint64_t start = round_up(cursor, align);
  if (start + size > kDevMemLimit) return false;
  *out = static_cast<uint32_t>(start);
  return true;
}

}  // namespace

int devmem_alloc(size_t size, size_t align, DevMemBlock* out) {
  // An align of 0 passes this test and is raised to a page below.
  if (out == nullptr || size == 0 || (align & (align - 1)) != 0) {
    errno = EINVAL;
    return -1;
  }
  if (align < 4096) align = 4096;
  const size_t mapped = round_up(size, 4096);
  DevMemRegistry& r = devmem_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  uint32_t phys = 0;
  if (!find_gap(r.blocks, mapped, align, &phys)) {
    errno = ENOMEM;
    return -1;
  }
  int fd = memfd_create("board-devmem", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(mapped)) != 0) {
    // Saved because close may overwrite the errno that the caller should see.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  void* host = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (host == MAP_FAILED) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  *out = DevMemBlock{fd, phys, size, host};
  devmem_insert_locked(r, *out);
  return 0;
}

int devmem_free(uint32_t phys) {
  DevMemRegistry& r = devmem_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return devmem_release_locked(r, phys) ? 0 : -1;
}

}  // namespace board
