// Encoder memory allocator over "/dev/ion" (see venc/ion_alloc.h). One
// process-wide context with the list of live buffers, newest first; one
// mutex guards it (the cache flush only talks to the kernel and runs
// without it).
#include "venc/ion_alloc.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "board/dev.h"
#include "board/ion_dev.h"
#include "venc/venc_log.h"

namespace {

// Gives out memory that both the CPU and the video engine can reach, and translates addresses
// between the two. ion_alloc_open has to come first; the palloc variants then share
// ion_alloc_palloc_base, which gets a kernel buffer, maps it for the CPU, asks the engine for its
// address and records both in a node. ion_alloc_pfree and the address lookups search those nodes,
// so memory from elsewhere is unknown to them. Opens are counted, and the last ion_alloc_close
// drops the nodes and closes the device.
constexpr const char* kIonDevice = "/dev/ion";
constexpr uint32_t kIonAlign = 4096;
constexpr uint32_t kCachedFlags = ION_FLAG_CACHED | ION_FLAG_CACHED_NEEDS_SYNC;

// The defaults mark what has not been made yet: a null vir and a dmabuf_fd of -1 let
// release_buffer undo an allocation that stopped halfway.
struct BufferNode {
  uint32_t phy = 0;       // engine (IOMMU) address of the first byte
  char* vir = nullptr;    // CPU address of the first byte
  int size = 0;
  int32_t handle = 0;     // ION handle
  int dmabuf_fd = -1;
  VeIommuParam iommu{};
};

struct IonAllocContext {
  int fd = -1;
  std::list<BufferNode> list;
  // Number of opens not yet closed; the context exists only while this is at least 1.
  int ref_count = 0;
  uint32_t phy_offset = 0;
};

std::mutex g_alloc_mutex;
std::unique_ptr<IonAllocContext> g_alloc_context;
// Copy of the context's descriptor, kept outside it so that ion_alloc_flush_cache can read it
// without the mutex; -1 while the allocator is closed.
std::atomic<int> g_ion_fd{-1};

void log_not_opened() {
  ion_loge("ion_alloc do not opened, should call ion_alloc_open()             before ion_alloc_alloc(size)");
}

void ion_free_handle(int fd, int32_t handle) {
  IonHandleData data{handle};
  int ret = board_ioctl(fd, ION_IOC_FREE, &data);
  if (ret < 0) ion_loge("ION_IOC_FREE err, ret %d", ret);
}

// Releases what an allocation made so far (mapping, descriptor, handle).
void release_buffer(int ion_fd, const BufferNode& node) {
  if (node.vir != nullptr && board_munmap(node.vir, static_cast<size_t>(node.size)) < 0) {
    ion_loge("munmap 0x%p, size: %d failed", static_cast<void*>(node.vir), node.size);
  }
  if (node.dmabuf_fd >= 0) board_close(node.dmabuf_fd);
  ion_free_handle(ion_fd, node.handle);
}

// Maps the node's dma-buf for the engine and stores the resulting address, so dmabuf_fd must be
// set beforehand. Without an engine it returns -1, which makes the whole allocation fail.
int get_phy_addr(VeOpsS* veOps, VeContext* veCtx, BufferNode* node) {
  node->iommu = VeIommuParam{node->dmabuf_fd, 0};
  if (veOps == nullptr || veCtx == nullptr || veOps->veGetIommuAddr == nullptr ||
      veOps->veGetIommuAddr(veCtx, &node->iommu) != 0) {
    return -1;
  }
  // The address must be a multiple of 256: 0x10002300 passes, while 0x10002380 leaves 0x80 and is
  // refused. The mapping exists by then, so it is given back before returning.
  if ((node->iommu.iommu_addr & 0xFF) != 0) {
    ion_loge("get iommu addr maybe wrong:%x", node->iommu.iommu_addr);
    if (veOps->veFreeIommuAddr != nullptr) veOps->veFreeIommuAddr(veCtx, &node->iommu);
    return -1;
  }
  node->phy = node->iommu.iommu_addr;
  return 0;
}

// Runs entirely under the mutex, so the node is complete before a lookup can see it. Each failure
// after ION_IOC_ALLOC goes through release_buffer, and the node joins the list only at the very
// end.
void* ion_alloc_palloc_base(int size, VeOpsS* veOps, VeContext* veCtx, uint32_t heap_mask, uint32_t flags,
                  bool want_phys) {
  std::lock_guard<std::mutex> lock(g_alloc_mutex);
  IonAllocContext* ctx = g_alloc_context.get();
  if (ctx == nullptr) {
    log_not_opened();
    return nullptr;
  }
  if (size <= 0) {
    ion_loge("can not alloc size 0");
    return nullptr;
  }
  IonAllocationData alloc{static_cast<uint32_t>(size), kIonAlign, heap_mask, flags, 0};
  if (board_ioctl(ctx->fd, ION_IOC_ALLOC, &alloc) < 0) {
    ion_loge("ION_IOC_ALLOC error , size = %d", size);
    return nullptr;
  }
  BufferNode node;
  node.size = size;
  node.handle = alloc.handle;
  IonFdData share{alloc.handle, -1};
  int ret = board_ioctl(ctx->fd, ION_IOC_MAP, &share);
  if (ret < 0 || share.fd < 0) {
    ion_loge("ION_IOC_MAP err, ret %d, dmabuf fd 0x%08x", ret, static_cast<unsigned>(share.fd));
    release_buffer(ctx->fd, node);
    return nullptr;
  }
  node.dmabuf_fd = share.fd;
  void* vir = board_mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED,
                         share.fd, 0);
  // mmap reports failure as MAP_FAILED, not null. Storing it in node.vir before this check would
  // make release_buffer unmap an address that was never mapped.
  if (vir == MAP_FAILED) {
    ion_loge("mmap err, ret %lx", reinterpret_cast<unsigned long>(vir));
    release_buffer(ctx->fd, node);
    return nullptr;
  }
  node.vir = static_cast<char*>(vir);
  if (want_phys) {
    IonPhysData phys{alloc.handle, 0, 0};
    IonCustomData custom{ION_CUSTOM_PHYS_ADDR, reinterpret_cast<uintptr_t>(&phys)};
    ret = board_ioctl(ctx->fd, ION_IOC_CUSTOM, &custom);
    if (ret < 0) {
      ion_loge("ION_IOC_CUSTOM err, ret %d", ret);
      release_buffer(ctx->fd, node);
      return nullptr;
    }
  }
  if (get_phy_addr(veOps, veCtx, &node) != 0) {
    ion_loge("get phy addr error");
    release_buffer(ctx->fd, node);
    return nullptr;
  }
  if (want_phys) {
    ion_logd("iommu_buffer.fd: %d, iommu_buffer.iommu_addr: %x", node.iommu.fd,
             node.iommu.iommu_addr);
  }
  ctx->list.push_front(node);
  return vir;
}

}  // namespace

// Returns 0 with one more reference held, or -1 with none, so only a successful open should be
// paired with ion_alloc_close. The mutex is released between the two checks, which is why the
// context is tested again before one is created.
int ion_alloc_open() {
  {
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    if (g_alloc_context) {
      ++g_alloc_context->ref_count;
      return 0;
    }
  }
  // The engine is asked for its address offset before the allocator's lock
  // is taken: an encode holds the engine lock while it allocates, so the
  // allocator must never wait for the engine while it holds its own lock.
  VeOpsS* veOps = GetVeOpsS(0);
  if (veOps == nullptr) {
    ion_loge("get ve ops failed");
    return -1;
  }
  VeConfig config{};
  config.nDecoderFlag = 1;
  VeContext* ve = veOps->veInitialize(&config);
  if (ve == nullptr) {
    ion_loge("init ve ops failed");
    return -1;
  }
  const uint32_t phy_offset = veOps->veGetPhyOffset(ve);
  veOps->veRelease(ve);

  std::lock_guard<std::mutex> lock(g_alloc_mutex);
  if (g_alloc_context) {  // opened meanwhile by another caller
    ++g_alloc_context->ref_count;
    return 0;
  }
  std::unique_ptr<IonAllocContext> ctx(new (std::nothrow) IonAllocContext());
  if (!ctx) {
    ion_loge("create ion allocator failed, out of memory");
    return -1;
  }
  ctx->phy_offset = phy_offset;
  ctx->fd = board_open(kIonDevice, O_RDONLY);
  if (ctx->fd < 0) {
    ion_loge("open %s failed", kIonDevice);
    return -1;
  }
  // The context is published last, once its fields are filled in. On the failures above, the local
  // unique_ptr frees it and g_alloc_context stays null.
  ctx->ref_count = 1;
  g_ion_fd = ctx->fd;
  g_alloc_context = std::move(ctx);
  return 0;
}

void ion_alloc_close() {
  std::lock_guard<std::mutex> lock(g_alloc_mutex);
  IonAllocContext* ctx = g_alloc_context.get();
  if (ctx == nullptr) return;
  // The old count is compared: with two opens the first close sees 2, leaves 1 and returns; the
  // second sees 1 and tears down. Free buffers before that last close, because ion_alloc_pfree
  // cannot find them afterwards.
  if (ctx->ref_count-- > 1) return;
  // Buffers still allocated keep their mappings; they only leave the list.
  ctx->list.clear();
  board_close(ctx->fd);
  g_ion_fd = -1;
  g_alloc_context.reset();
}

// Returns the pool's total in KB, or 0 on failure. It opens its own descriptor, so it also works
// before ion_alloc_open.
int ion_alloc_get_total_size() {
  int fd = board_open(kIonDevice, O_WRONLY);
  if (fd < 0) {
    ion_loge("open ion dev failed, cannot get ion mem.");
    return 0;
  }
  IonPoolInfo info{};
  IonCustomData custom{ION_CUSTOM_POOL_INFO, reinterpret_cast<uintptr_t>(&info)};
  int ret = board_ioctl(fd, ION_IOC_CUSTOM, &custom);
  // Saved at once, since closing the descriptor may overwrite errno before it is logged.
  int err = errno;
  board_close(fd);
  if (ret < 0) {
    ion_logw("Failed to ioctl ion device, errno:%s", std::strerror(err));
    return 0;
  }
  ion_logd(" ion dev get free pool [%d MB], total [%d MB]", static_cast<int>(info.free_mb),
           static_cast<int>(info.total_kb / 1024));
  return static_cast<int>(info.total_kb);
}

void* ion_alloc_palloc(int size, VeOpsS* veOps, VeContext* veCtx) {
  return ion_alloc_palloc_base(size, veOps, veCtx, ION_HEAP_MASK_DEFAULT, kCachedFlags, false);
}

// Passing no cache flags spares the caller the explicit syncing that kCachedFlags asks for in the
// other two variants.
void* ion_alloc_palloc_no_cache(int size, VeOpsS* veOps, VeContext* veCtx) {
  return ion_alloc_palloc_base(size, veOps, veCtx, ION_HEAP_MASK_DEFAULT, 0, false);
}

void* ion_alloc_alloc_drm(int size, VeOpsS* veOps, VeContext* veCtx) {
  return ion_alloc_palloc_base(size, veOps, veCtx, ION_HEAP_MASK_SECURE, kCachedFlags, true);
}

// Takes the exact address an allocation returned; a pointer inside the buffer is not found and
// nothing is freed.
void ion_alloc_pfree(void* buf, VeOpsS* veOps, VeContext* veCtx) {
  if (buf == nullptr) {
    ion_loge("can not free NULL buffer");
    return;
  }
  std::lock_guard<std::mutex> lock(g_alloc_mutex);
  IonAllocContext* ctx = g_alloc_context.get();
  if (ctx == nullptr) {
    log_not_opened();
    return;
  }
  auto it = ctx->list.begin();
  while (it != ctx->list.end() && it->vir != buf) ++it;
  if (it == ctx->list.end()) {
    ion_loge("ion_alloc_free failed, do not find virtual address: 0x%lx",
             reinterpret_cast<unsigned long>(buf));
    return;
  }
  // The engine's mapping was made from the dma-buf descriptor, so it goes before release_buffer
  // closes that. An error here is logged and the memory is still released.
  if (veOps != nullptr && veCtx != nullptr && veOps->veFreeIommuAddr != nullptr &&
      veOps->veFreeIommuAddr(veCtx, &it->iommu) != 0) {
    ion_loge("VeFreeIommuAddr error");
  }
  release_buffer(ctx->fd, *it);
  ctx->list.erase(it);
}

// The range's end is exclusive, buf + size.
void ion_alloc_flush_cache(void* buf, int size) {
  IonFlushRange range{reinterpret_cast<uintptr_t>(buf),
                      reinterpret_cast<uintptr_t>(buf) + static_cast<uintptr_t>(size)};
  int ret = board_ioctl(g_ion_fd.load(), ION_IOC_MORLA_FLUSH_RANGE, &range);
  if (ret < 0) ion_loge("ION_IOC_MORLA_FLUSH_RANGE failed errno: %d, ret: %d", errno, ret);
}

uint32_t ion_alloc_vir2phy_cpu(void* vir) {
  std::lock_guard<std::mutex> lock(g_alloc_mutex);
  if (!g_alloc_context) {
    log_not_opened();
    return 0;
  }
  auto* p = static_cast<char*>(vir);
  for (const BufferNode& node : g_alloc_context->list) {
    // Accepts addresses inside a buffer too: 0x120 bytes past vir gives phy + 0x120, while vir +
    // size already lies outside.
    if (p >= node.vir && p < node.vir + node.size) {
      return node.phy + static_cast<uint32_t>(p - node.vir);
    }
  }
  ion_loge("ion_alloc_vir2phy failed, do not find virtual address: 0x%lx",
           reinterpret_cast<unsigned long>(vir));
  return 0;
}

void* ion_alloc_phy2vir_cpu(uint32_t phy) {
  if (phy == 0) {
    ion_loge("can not phy2vir NULL buffer");
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_alloc_mutex);
  if (!g_alloc_context) {
    log_not_opened();
    return nullptr;
  }
  for (const BufferNode& node : g_alloc_context->list) {
    // Comparing the difference avoids computing phy + size, which can overflow 32 bits: a
    // 4096-byte buffer at 0xFFFFF000 would end at 0 and match nothing.
    if (phy >= node.phy && phy - node.phy < static_cast<uint32_t>(node.size)) {
      return node.vir + (phy - node.phy);
    }
  }
  ion_loge("ion_alloc_phy2vir failed, do not find physical address: 0x%lx",
           static_cast<unsigned long>(phy));
  return nullptr;
}

uint32_t ion_alloc_get_ve_addr_offset() {
  std::lock_guard<std::mutex> lock(g_alloc_mutex);
  if (!g_alloc_context) {
    ion_loge("g_alloc_context is NULL, please call ion_alloc_open");
    return 0;
  }
  return g_alloc_context->phy_offset;
}

// A failed lookup stays 0 rather than turning into an address below the
// offset.
uint32_t ion_alloc_vir2phy_ve(void* vir) {
  uint32_t phy = ion_alloc_vir2phy_cpu(vir);
  if (phy == 0) return 0;
  return phy - ion_alloc_get_ve_addr_offset();
}

void* ion_alloc_phy2vir_ve(uint32_t phy) {
  return ion_alloc_phy2vir_cpu(phy + ion_alloc_get_ve_addr_offset());
}
