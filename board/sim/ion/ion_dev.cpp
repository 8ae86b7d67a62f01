// The ION allocator "/dev/ion" of the simulated board. Each allocation is a
// block of the shared device-memory registry (a memfd with a device
// address); the map request hands out a duplicate of the block's memfd as
// the dma-buf descriptor, so the caller's mmap shows the very bytes that the
// engine and the capture models see. Handles belong to the open instance,
// as in the kernel: closing the node drops the handles still held.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "board/dev.h"
#include "board/devmem.h"
#include "board/ion_dev.h"
#include "board/ve_sim.h"

namespace board {
namespace {

// The budget is 256 << 20 = 268435456 bytes, shared by all open instances; it is a count kept
// here, separate from the registry's own bookkeeping.
constexpr uint64_t kPoolBytes = 256ull << 20;

// Guards the two counters below. Where an instance's mutex_ is held too, it is taken first and
// this one second; keep that order to avoid deadlock.
std::mutex g_pool_mutex;
uint64_t g_pool_used = 0;
size_t g_live = 0;

struct Allocation {
  uint32_t phys;
  // The requested length, exactly what alloc() charged to the pool, so that release() gives back
  // the same amount.
  uint32_t size;
};

class IonDevice : public SimDevice {
 public:
  ~IonDevice() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : handles_) release(entry.second);
  }

  int ioctl(unsigned long request, void* arg) override {
    if (arg == nullptr) return fail(EFAULT);
    std::lock_guard<std::mutex> lock(mutex_);
    switch (request) {
      case ION_IOC_ALLOC:
        return alloc(static_cast<IonAllocationData*>(arg));
      case ION_IOC_MAP:
        return map(static_cast<IonFdData*>(arg));
      case ION_IOC_FREE:
        return free(static_cast<IonHandleData*>(arg)->handle);
      case ION_IOC_CUSTOM:
        return custom(static_cast<IonCustomData*>(arg));
      case ION_IOC_MORLA_FLUSH_RANGE: {
        // Nothing is copied or flushed; only the order of the bounds is checked, and an empty
        // range (start equal to end) succeeds.
        auto* range = static_cast<IonFlushRange*>(arg);
        return range->end < range->start ? fail(EINVAL) : 0;
      }
      default:
        return fail(ENOTTY);
    }
  }

 private:
  static int fail(int err) {
    errno = err;
    return -1;
  }

  // Leaves the handle table alone, so the caller must drop the entry. The block is freed before
  // its bytes return to the budget.
  static void release(const Allocation& a) {
    devmem_free(a.phys);
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    g_pool_used -= a.size;
    --g_live;
  }

  int alloc(IonAllocationData* d) {
    uint32_t align = d->align == 0 ? 4096 : d->align;
    // The mask test accepts powers of two only: 4096 & 4095 is 0, while 6144 & 6143 is 4096 and is
    // refused.
    if (d->len == 0 || (align & (align - 1)) != 0) return fail(EINVAL);
    if ((d->heap_id_mask & (ION_HEAP_MASK_DEFAULT | ION_HEAP_MASK_SECURE)) == 0) {
      return fail(ENODEV);
    }
    {
      std::lock_guard<std::mutex> lock(g_pool_mutex);
      // Check and charge happen under one lock, before the block exists, so two instances cannot
      // both claim the last bytes. A failed allocation below undoes the charge.
      if (g_pool_used + d->len > kPoolBytes) return fail(ENOMEM);
      g_pool_used += d->len;
      ++g_live;
    }
    DevMemBlock block;
    if (devmem_alloc(d->len, align < 4096 ? 4096 : align, &block) != 0) {
      // Saved first, since later calls may overwrite errno.
      int err = errno;
      std::lock_guard<std::mutex> lock(g_pool_mutex);
      g_pool_used -= d->len;
      --g_live;
      return fail(err);
    }
    d->handle = next_handle_++;
    handles_[d->handle] = {block.phys, d->len};
    return 0;
  }

  int map(IonFdData* d) {
    auto it = handles_.find(d->handle);
    if (it == handles_.end()) return fail(EINVAL);
    DevMemBlock block;
    if (devmem_find(it->second.phys, &block) != 0) return fail(EINVAL);
    // The duplicate is the caller's to close, and is numbered 3 or higher to stay clear of the
    // standard streams.
    int fd = fcntl(block.fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return -1;
    d->fd = fd;
    return 0;
  }

  int free(int32_t handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return fail(EINVAL);
    release(it->second);
    handles_.erase(it);
    return 0;
  }

  int custom(IonCustomData* d) {
    if (d->arg == 0) return fail(EFAULT);
    if (d->cmd == ION_CUSTOM_POOL_INFO) {
      auto* info = reinterpret_cast<IonPoolInfo*>(d->arg);
      std::lock_guard<std::mutex> lock(g_pool_mutex);
      info->total_kb = static_cast<uint32_t>(kPoolBytes >> 10);
      info->reserved = 0;
      // Units differ: the total is in KiB (262144), the free space in whole MiB rounded down, so
      // one byte in use already reports 255.
      info->free_mb = static_cast<uint32_t>((kPoolBytes - g_pool_used) >> 20);
      return 0;
    }
    if (d->cmd == ION_CUSTOM_PHYS_ADDR) {
      auto* phys = reinterpret_cast<IonPhysData*>(d->arg);
      auto it = handles_.find(phys->handle);
      if (it == handles_.end()) return fail(EINVAL);
      phys->phys_addr = it->second.phys;
      phys->size = it->second.size;
      return 0;
    }
    return fail(EINVAL);
  }

  std::mutex mutex_;
  std::map<int32_t, Allocation> handles_;
  int32_t next_handle_ = 1;
};

const bool registered = register_device("/dev/ion", [](const std::string&, int, int*) {
  return std::unique_ptr<SimDevice>(new IonDevice());
});

}  // namespace

// Counts over all instances, including an allocation that has charged the pool but not yet
// obtained its block.
size_t ion_sim_live_buffers() {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  return g_live;
}

}  // namespace board
