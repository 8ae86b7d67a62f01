// ION memory manager: one reference-counted manager per process with the
// list of live blocks.
#include "mpp/ion_memmanager.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "board/dev.h"
#include "board/ion_dev.h"
#include "board/ve_dev.h"
#include "mpp_log.h"

namespace {

constexpr const char* kIonDev = "/dev/ion";
constexpr const char* kEngineDev = "/dev/birch_dev";
constexpr const char* kIommuDir = "/sys/class/iommu";

// One live allocation, held in three forms at once: the driver handle, the shared descriptor mapFd
// and the process mapping at vir. Callers know a block only by vir, which is the key of every
// lookup, so an address inside a block does not find it.
struct IonBlock {
  uint32_t heapType = 0;
  uint32_t cached = 0;
  uint32_t align = 0;
  uint32_t devAddr = 0;  // physical, or IOMMU address for heap type 3
  void* vir = nullptr;
  uint32_t size = 0;
  int32_t handle = 0;
  int mapFd = -1;
};

// The state behind every call. It is published in g_manager only when its devices are open, and
// deleted when the last open is closed. listMutex guards blocks, while refCount changes only under
// g_open_mutex. engineFd stays -1 without an IOMMU, and no block can then have the IOMMU heap type
// that needs it.
struct IonManager {
  int ionFd = -1;
  int engineFd = -1;
  bool iommuPresent = false;
  std::mutex listMutex;
  std::list<IonBlock> blocks;  // newest at the tail
  int refCount = 0;
};

std::mutex g_open_mutex;           // serialises open and close
// Atomic because the allocation and lookup calls read it without taking g_open_mutex. Null means
// not open.
std::atomic<IonManager*> g_manager{nullptr};

bool iommu_present() {
  struct stat st;
  return board_stat(kIommuDir, &st) == 0 && S_ISDIR(st.st_mode);
}

int ion_free_handle(int ionFd, int32_t handle) {
  IonHandleData data{handle};
  return board_ioctl(ionFd, ION_IOC_FREE, &data);
}

// Gives back everything a block holds; the record itself is the caller's.
int release_block(IonManager* m, IonBlock& b) {
  // The order is the reverse of allocation. The IOMMU mapping is named by mapFd, so it has to go
  // while that descriptor is still open, and the handle is freed last. A step that fails is logged
  // and the rest still run; only the result of the final free is returned.
  if (b.heapType == ION_HEAP_TYPE_IOMMU) {
    VeIommuParam param{b.mapFd, b.devAddr};
    int ret = board_ioctl(m->engineFd, VE_IOC_UNMAP_IOMMU, &param);
    if (ret < 0) MPP_LOGE("(f:%s, l:%d) fatal error! free iommu addr fail[%d]", __func__, __LINE__, ret);
    // Pairs with the power-up made when this block was allocated, so the engine gets one
    // power-down for each IOMMU block.
    ret = board_ioctl(m->engineFd, VE_IOC_POWER_DOWN, nullptr);
    if (ret < 0) MPP_LOGE("fatal error! ENGINE_REL err, ret %d", ret);
  }
  if (board_munmap(b.vir, b.size) != 0) MPP_LOGE("munmap 0x%p, size: %d failed", b.vir, static_cast<int>(b.size));
  board_close(b.mapFd);
  int ret = ion_free_handle(m->ionFd, b.handle);
  if (ret != 0) {
    MPP_LOGE("ioctl ION IOC FREE failed with code %d: %s\n", ret, std::strerror(errno));
    return ret;
  }
  return 0;
}

// Runs `fn` on the block whose process address is `vir`; false when none.
template <typename Fn>
bool with_block(void* vir, Fn fn) {
  IonManager* m = g_manager.load();
  if (m == nullptr) return false;
  std::lock_guard<std::mutex> lock(m->listMutex);
  for (IonBlock& b : m->blocks) {
    // Exact match on the start of the mapping. fn runs with listMutex held, so it must not call
    // anything that takes the list lock again; the callers here only copy fields out.
    if (b.vir == vir) {
      fn(b);
      return true;
    }
  }
  return false;
}

}  // namespace

// The first call opens the devices and later calls only add a reference, so each successful open
// needs its own ion_memClose. On a failed open nothing is published and the unique_ptr frees the
// record.
int ion_memOpen(void) {
  std::lock_guard<std::mutex> lock(g_open_mutex);
  if (IonManager* m = g_manager.load()) {
    MPP_LOGI("ion allocator has already been created");
    m->refCount++;
    return 0;
  }
  std::unique_ptr<IonManager> m(new (std::nothrow) IonManager());
  if (!m) {
    MPP_LOGE("no mem! open fail");
    return -1;
  }
  m->ionFd = board_open(kIonDev, O_RDWR);
  // Descriptor 0 counts as a failure here too, but it is a real open file, so it is closed before
  // leaving.
  if (m->ionFd <= 0) {
    MPP_LOGE("ion open fail");
    if (m->ionFd == 0) board_close(m->ionFd);
    return -1;
  }
  m->iommuPresent = iommu_present();
  if (m->iommuPresent) {
    m->engineFd = board_open(kEngineDev, O_RDONLY);
    if (m->engineFd < 0) {
      MPP_LOGE("%s(%d) err: open %s dev failed", __func__, __LINE__, kEngineDev);
      board_close(m->ionFd);
      return -1;
    }
  }
  m->refCount = 1;
  g_manager.store(m.release());
  return 0;
}

// Drops one reference and tears down at zero. With two opens, the first close takes the count from
// 2 to 1 and returns; the second takes it to 0 and releases everything. Closing when nothing is
// open only warns and returns 0.
int ion_memClose(void) {
  std::lock_guard<std::mutex> lock(g_open_mutex);
  IonManager* m = g_manager.load();
  if (m == nullptr) {
    MPP_LOGW("has not open, please open first!");
    return 0;
  }
  int before = m->refCount--;
  if (m->refCount >= 1) {
    MPP_LOGI("still left %d in use ", m->refCount);
    return 0;
  }
  if (before != 1) MPP_LOGW("maybe close more times than open");
  {
    // The inner scope ends the list lock before the manager is deleted, since the mutex is a
    // member of it. Leftover blocks must be released before the two device descriptors close,
    // because release_block sends its requests through them.
    std::lock_guard<std::mutex> listLock(m->listMutex);
    if (!m->blocks.empty()) {
      MPP_LOGE("fatal error! why some ion mem still in list??? force to free!");
      for (IonBlock& b : m->blocks) release_block(m, b);
      m->blocks.clear();
    }
  }
  if (board_close(m->ionFd) != 0) MPP_LOGE("ion close fail");
  if (m->iommuPresent && board_close(m->engineFd) != 0) MPP_LOGE("ion birch dev close fail");
  g_manager.store(nullptr);
  delete m;
  return 0;
}

// Builds a block in stages: driver handle, shared descriptor, process mapping, then device
// address. The block enters the list only when all have succeeded, so a listed block is always
// complete. Returns the process address, or null with the finished stages undone.
void* ion_allocMem_extend(const IonAllocAttr* pAttr) {
  IonManager* m = g_manager.load();
  if (pAttr == nullptr || m == nullptr) {
    MPP_LOGE("fatal error! ion not open or null attr[%p]", static_cast<const void*>(pAttr));
    return nullptr;
  }
  if (pAttr->size == 0) {
    MPP_LOGE("size error!");
    return nullptr;
  }
  if (pAttr->heapType == ION_HEAP_TYPE_IOMMU && !m->iommuPresent) {
    MPP_LOGE("(f:%s, l:%d) fatal error! iommu is disable", __func__, __LINE__);
    return nullptr;
  }
  IonBlock b;
  b.heapType = pAttr->heapType;
  b.cached = pAttr->cached;
  b.align = pAttr->align;
  b.size = pAttr->size;
  // A heap type that is neither contiguous nor IOMMU is logged and goes on with this mask of 4;
  // its device address is then fetched on the physical-address path.
  uint32_t heapMask = 4;
  if (pAttr->heapType == ION_HEAP_TYPE_CONTIG) {
    heapMask = 0x14;
  } else if (pAttr->heapType == ION_HEAP_TYPE_IOMMU) {
    heapMask = 1;
  } else {
    MPP_LOGE("fatal error! unknown ion heap type:%d", static_cast<int>(pAttr->heapType));
  }
  IonAllocationData alloc{pAttr->size, pAttr->align, heapMask, pAttr->cached ? 3u : 0u, 0};
  if (board_ioctl(m->ionFd, ION_IOC_ALLOC, &alloc) != 0) {
    MPP_LOGE("ion alloc fail!");
    return nullptr;
  }
  b.handle = alloc.handle;
  bool ok = false;
  // The descriptor starts at -1 so that a request that succeeds without filling it in is caught by
  // the check for a negative value.
  IonFdData share{b.handle, -1};
  if (board_ioctl(m->ionFd, ION_IOC_MAP, &share) != 0 || share.fd < 0) {
    MPP_LOGE("map ioctl returned negative fd\n");
  } else {
    b.mapFd = share.fd;
    void* p = board_mmap(nullptr, b.size, PROT_READ | PROT_WRITE, MAP_SHARED, b.mapFd, 0);
    if (p == MAP_FAILED) {
      MPP_LOGE("mmap failed: %s", std::strerror(errno));
      // Closed here because b.vir is still null, and the clean-up further down closes mapFd only
      // for blocks that have a mapping.
      board_close(b.mapFd);
      b.mapFd = -1;
    } else {
      b.vir = p;
      ok = true;
    }
  }
  if (!ok) MPP_LOGE("ion map fail");
  if (ok && b.heapType == ION_HEAP_TYPE_IOMMU) {
    // The engine is powered up before the mapping request and stays up for the life of the block.
    // If the mapping fails, the power-down below balances it at once, as release_block never sees
    // this block.
    int ret = board_ioctl(m->engineFd, VE_IOC_POWER_UP, nullptr);
    if (ret < 0) MPP_LOGE("fatal error! ENGINE_REQ err, ret %d", ret);
    VeIommuParam param{b.mapFd, 0};
    ret = board_ioctl(m->engineFd, VE_IOC_MAP_IOMMU, &param);
    if (ret < 0) {
      MPP_LOGE("get iommu addr fail! ret:[%d]", ret);
      int rel = board_ioctl(m->engineFd, VE_IOC_POWER_DOWN, nullptr);
      if (rel < 0) MPP_LOGE("fatal error! ENGINE_REL err, ret %d", rel);
      ok = false;
    } else {
      b.devAddr = param.iommu_addr;
    }
  } else if (ok) {
    IonPhysData phys{b.handle, 0, 0};
    IonCustomData custom{ION_CUSTOM_PHYS_ADDR, reinterpret_cast<uintptr_t>(&phys)};
    if (board_ioctl(m->ionFd, ION_IOC_CUSTOM, &custom) != 0) {
      MPP_LOGE("ION_IOC_CUSTOM to get phyaddr failed");
      ok = false;
    } else {
      b.devAddr = phys.phys_addr;
    }
  }
  if (!ok) {
    // A non-null vir means that both the mapping and mapFd exist, so they are undone together. The
    // handle exists on every path that gets here and is always freed.
    if (b.vir != nullptr) {
      if (board_munmap(b.vir, b.size) != 0)
        MPP_LOGE("munmap 0x%p, size: %d failed", b.vir, static_cast<int>(b.size));
      board_close(b.mapFd);
    }
    int ret = ion_free_handle(m->ionFd, b.handle);
    if (ret != 0) MPP_LOGE("(f:%s, l:%d) fatal error! ion ioc free fail[%d]", __func__, __LINE__, ret);
    return nullptr;
  }
  // Locked only for the insertion, so slow driver requests of one allocation do not hold up
  // lookups by other threads.
  std::lock_guard<std::mutex> lock(m->listMutex);
  m->blocks.push_back(b);
  return b.vir;
}

// Shorthand for a cached block from the contiguous heap with 4096-byte alignment.
void* ion_allocMem(unsigned int size) {
  IonAllocAttr attr{size, 4096, ION_HEAP_TYPE_CONTIG, 1};
  return ion_allocMem_extend(&attr);
}

// Takes the record off the list under the lock, then releases it without the lock. Of two threads
// freeing the same address only one finds the record; the other gets -1, as does a call with an
// unknown address or with no manager.
int ion_freeMem(void* vir) {
  IonManager* m = g_manager.load();
  std::list<IonBlock> found;
  if (m != nullptr) {
    std::lock_guard<std::mutex> lock(m->listMutex);
    for (auto it = m->blocks.begin(); it != m->blocks.end(); ++it) {
      if (it->vir == vir) {
        // Splicing moves the list node itself, so nothing is copied or allocated while the lock is
        // held.
        found.splice(found.begin(), m->blocks, it);
        break;
      }
    }
  }
  if (found.empty()) {
    MPP_LOGE("fatal error! vir ptr not find in memlist, free fail!");
    return -1;
  }
  return release_block(m, found.front());
}

// Has two failure values: 0 for a null address and 0xFFFFFFFF for one that is not listed. For an
// IOMMU block the result is the IOMMU address, not a physical one.
unsigned int ion_getMemPhyAddr(void* vir) {
  if (vir == nullptr) {
    MPP_LOGE("null ptr!");
    return 0;
  }
  unsigned int addr = 0;
  if (!with_block(vir, [&](IonBlock& b) { addr = b.devAddr; })) {
    MPP_LOGE("vir_ptr not find int list!get phyaddr fail!");
    return 0xFFFFFFFFu;
  }
  return addr;
}

// Returns 0 for a null address but -1 for an unknown one. The descriptor still belongs to the
// block and is closed when the block is freed, so callers must not close it.
int ion_getMemMapFd(void* vir) {
  if (vir == nullptr) {
    MPP_LOGE("null ptr!");
    return 0;
  }
  int fd = -1;
  if (!with_block(vir, [&](IonBlock& b) { fd = b.mapFd; })) {
    MPP_LOGE("vir_ptr not find int list! get mem fd fail!");
    return -1;
  }
  return fd;
}

// Same failure values as ion_getMemMapFd: 0 for null, -1 for an unknown address.
int ion_getMemHandle(void* vir) {
  if (vir == nullptr) {
    MPP_LOGE("null ptr!");
    return 0;
  }
  int handle = -1;
  if (!with_block(vir, [&](IonBlock& b) { handle = b.handle; })) {
    MPP_LOGE("vir_ptr not find int list!get mem handle fail!");
    return -1;
  }
  return handle;
}

int ion_getMemHeapType(void* vir) {
  if (vir == nullptr) {
    MPP_LOGE("null ptr!");
    return -1;
  }
  int type = -1;
  if (!with_block(vir, [&](IonBlock& b) { type = static_cast<int>(b.heapType); })) {
    MPP_LOGE("vir_ptr not find int list! get mem heap type fail!");
    return -1;
  }
  return type;
}

// size is only checked for zero. The range handed to the driver is the whole block, from its start
// to start plus its allocated size, and vir must be the address that the allocation returned.
int ion_flushCache(void* vir, unsigned int size) {
  if (vir == nullptr || size == 0) {
    MPP_LOGE("null ptr or size=0");
    return -1;
  }
  IonFlushRange range{0, 0};
  int ionFd = -1;
  bool known = with_block(vir, [&](IonBlock& b) {
    range.start = reinterpret_cast<uintptr_t>(b.vir);
    range.end = range.start + b.size;
  });
  if (!known) {
    MPP_LOGE("vir_ptr not find int list! flush cache fail!");
    return -1;
  }
  ionFd = g_manager.load()->ionFd;
  int ret = board_ioctl(ionFd, ION_IOC_MORLA_FLUSH_RANGE, &range);
  if (ret != 0) MPP_LOGE("flush cache fail");
  return ret;
}
