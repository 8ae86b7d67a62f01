// The table of live device-memory blocks: entering and releasing blocks,
// and the look-ups by device address, descriptor and host address.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "devmem_registry.h"

namespace board {
namespace {

// The live blocks sit in a map sorted by device address, so finding the block around an address
// takes one ordered search, while look-ups by descriptor or host pointer walk all blocks. The two
// functions ending in _locked expect the caller to hold the registry mutex; the others take it
// themselves. Results are copied out, so they do not keep a block alive after devmem_free.
const DevMemBlock* containing(const std::map<uint32_t, DevMemBlock>& blocks, uint32_t phys) {
  // Finds the first block starting above phys; the one before it is the only candidate, since
  // blocks do not overlap.
  auto it = blocks.upper_bound(phys);
  if (it == blocks.begin()) return nullptr;
  --it;
  if (phys >= it->first && phys - it->first < it->second.size) return &it->second;
  return nullptr;
}

}  // namespace

void devmem_insert_locked(DevMemRegistry& r, const DevMemBlock& blk) { r.blocks[blk.phys] = blk; }

bool devmem_release_locked(DevMemRegistry& r, uint32_t phys) {
  auto it = r.blocks.find(phys);
  if (it == r.blocks.end()) {
    errno = EINVAL;
    return false;
  }
  // The block stores the size asked for, so the page-rounded length has to be worked out again.
  munmap(it->second.host, devmem_mapped_size(it->second.size));
  close(it->second.fd);
  r.blocks.erase(it);
  return true;
}

int devmem_find(uint32_t phys, DevMemBlock* out) {
  DevMemRegistry& r = devmem_registry();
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
  DevMemRegistry& r = devmem_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto& [phys, blk] : r.blocks) {
    struct stat have {};
    // Comparing inode and device instead of numbers also matches a duplicated descriptor of the
    // same memfd.
    if (fstat(blk.fd, &have) == 0 && have.st_ino == want.st_ino && have.st_dev == want.st_dev) {
      if (out) *out = blk;
      return 0;
    }
  }
  errno = ENOENT;
  return -1;
}

void* devmem_to_host(uint32_t phys) {
  DevMemRegistry& r = devmem_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const DevMemBlock* blk = containing(r.blocks, phys);
  if (blk == nullptr) return nullptr;
  return static_cast<char*>(blk->host) + (phys - blk->phys);
}

uint32_t devmem_to_phys(const void* host) {
  const char* p = static_cast<const char*>(host);
  DevMemRegistry& r = devmem_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto& [phys, blk] : r.blocks) {
    const char* base = static_cast<const char*>(blk.host);
    if (p >= base && p < base + blk.size) return phys + static_cast<uint32_t>(p - base);
  }
  // Zero stands for "not in a block".
  return 0;
}

size_t devmem_count() {
  DevMemRegistry& r = devmem_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.blocks.size();
}

}  // namespace board
