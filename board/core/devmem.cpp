// Shared device-memory registry of the simulated board.
#include "board/devmem.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace board {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<uint32_t, DevMemBlock> blocks;  // keyed by device address
};

Registry& registry() {
  static Registry* r = new Registry();  // lives until exit; models free late
  return *r;
}

size_t round_up(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

// First gap of `size` bytes aligned to `align` in the device address space.
bool find_gap(const std::map<uint32_t, DevMemBlock>& blocks, size_t size, size_t align,
              uint32_t* out) {
  uint64_t cursor = kDevMemBase;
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

const DevMemBlock* containing(const std::map<uint32_t, DevMemBlock>& blocks, uint32_t phys) {
  auto it = blocks.upper_bound(phys);
  if (it == blocks.begin()) return nullptr;
  --it;
  if (phys >= it->first && phys - it->first < it->second.size) return &it->second;
  return nullptr;
}

}  // namespace

int devmem_alloc(size_t size, size_t align, DevMemBlock* out) {
  if (out == nullptr || size == 0 || (align & (align - 1)) != 0) {
    errno = EINVAL;
    return -1;
  }
  if (align < 4096) align = 4096;
  const size_t mapped = round_up(size, 4096);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  uint32_t phys = 0;
  if (!find_gap(r.blocks, mapped, align, &phys)) {
    errno = ENOMEM;
    return -1;
  }
  int fd = memfd_create("board-devmem", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(mapped)) != 0) {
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
  DevMemBlock blk;
  blk.fd = fd;
  blk.phys = phys;
  blk.size = size;
  blk.host = host;
  r.blocks.emplace(phys, blk);
  *out = blk;
  return 0;
}

int devmem_free(uint32_t phys) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.blocks.find(phys);
  if (it == r.blocks.end()) {
    errno = EINVAL;
    return -1;
  }
  munmap(it->second.host, round_up(it->second.size, 4096));
  close(it->second.fd);
  r.blocks.erase(it);
  return 0;
}

int devmem_find(uint32_t phys, DevMemBlock* out) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const DevMemBlock* blk = containing(r.blocks, phys);
  if (blk == nullptr) {
    errno = ENOENT;
    return -1;
  }
  if (out) *out = *blk;
  return 0;
}

int devmem_find_fd(int fd, DevMemBlock* out) {
  struct stat want {};
  if (fstat(fd, &want) != 0) return -1;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto& [phys, blk] : r.blocks) {
    struct stat have {};
    if (fstat(blk.fd, &have) == 0 && have.st_ino == want.st_ino && have.st_dev == want.st_dev) {
      if (out) *out = blk;
      return 0;
    }
  }
  errno = ENOENT;
  return -1;
}

void* devmem_to_host(uint32_t phys) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const DevMemBlock* blk = containing(r.blocks, phys);
  if (blk == nullptr) return nullptr;
  return static_cast<char*>(blk->host) + (phys - blk->phys);
}

uint32_t devmem_to_phys(const void* host) {
  const char* p = static_cast<const char*>(host);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto& [phys, blk] : r.blocks) {
    const char* base = static_cast<const char*>(blk.host);
    if (p >= base && p < base + blk.size) return phys + static_cast<uint32_t>(p - base);
  }
  return 0;
}

size_t devmem_count() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.blocks.size();
}

}  // namespace board
