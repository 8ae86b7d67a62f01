// Device memory of the board build: blocks allocated from the ION
// allocator "/dev/ion" (default heap, uncached, so the ISP and the engine
// see the CPU's writes without a flush), mapped through their dma-buf
// descriptor, with the physical address the allocator's custom request
// gives. The look-ups are the shared ones of core/devmem_lookup.cpp.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "../core/devmem_registry.h"
#include "board/ion_dev.h"

namespace board {
namespace {

constexpr const char* kIonNode = "/dev/ion";

// What the allocator needs to free a block, by device address; guarded by
// the registry's mutex.
struct IonHandles {
  int ion_fd = -1;
  std::map<uint32_t, int32_t> handles;
};

IonHandles& ion() {
  static IonHandles h;
  return h;
}

void ion_free(int fd, int32_t handle) {
  IonHandleData h{handle};
  ::ioctl(fd, ION_IOC_FREE, &h);
}

}  // namespace

DevMemRegistry& devmem_registry() {
  static DevMemRegistry r;
  return r;
}

int devmem_alloc(size_t size, size_t align, DevMemBlock* out) {
  if (out == nullptr || size == 0 || (align & (align - 1)) != 0 || size > UINT32_MAX) {
    errno = EINVAL;
    return -1;
  }
  if (align < 4096) align = 4096;
  const size_t mapped = devmem_mapped_size(size);
  DevMemRegistry& r = devmem_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  IonHandles& h = ion();
  if (h.ion_fd < 0) h.ion_fd = ::open(kIonNode, O_RDWR | O_CLOEXEC);
  if (h.ion_fd < 0) return -1;
  IonAllocationData alloc{static_cast<uint32_t>(mapped), static_cast<uint32_t>(align),
                          ION_HEAP_MASK_DEFAULT, 0, 0};
  if (::ioctl(h.ion_fd, ION_IOC_ALLOC, &alloc) < 0) return -1;
  IonFdData share{alloc.handle, -1};
  IonPhysData phys{alloc.handle, 0, 0};
  IonCustomData custom{ION_CUSTOM_PHYS_ADDR, reinterpret_cast<uintptr_t>(&phys)};
  void* host = MAP_FAILED;
  if (::ioctl(h.ion_fd, ION_IOC_MAP, &share) == 0 && share.fd >= 0 &&
      ::ioctl(h.ion_fd, ION_IOC_CUSTOM, &custom) == 0 && phys.phys_addr != 0)
    host = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, share.fd, 0);
  if (host == MAP_FAILED) {
    int e = errno ? errno : EIO;
    if (share.fd >= 0) ::close(share.fd);
    ion_free(h.ion_fd, alloc.handle);
    errno = e;
    return -1;
  }
  *out = DevMemBlock{share.fd, phys.phys_addr, size, host};
  devmem_insert_locked(r, *out);
  h.handles[out->phys] = alloc.handle;
  return 0;
}

int devmem_free(uint32_t phys) {
  DevMemRegistry& r = devmem_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!devmem_release_locked(r, phys)) return -1;
  IonHandles& h = ion();
  ion_free(h.ion_fd, h.handles[phys]);
  h.handles.erase(phys);
  return 0;
}

}  // namespace board
