// ION memory manager against the simulated ION allocator and video engine.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "board/devmem.h"
#include "board/ve_dev.h"
#include "board/ve_sim.h"
#include "mpp/ion_memmanager.h"
#include "mpp_test_support.h"

namespace {

// Allocates, looks up, flushes and frees ION blocks through the memory manager, and checks the
// effect on the simulated allocator and video engine. The manager is shared by the whole process
// and counts its opens, so every test opens it itself and the base fixture closes it until nothing
// is left open. Blocks are known by their exact start address. Two fixtures run the same calls
// with and without an IOMMU, since only IOMMU blocks make requests to the engine.
constexpr unsigned kMiB = 1u << 20;

// Reduces the recorded engine requests to their numbers, in order, so that a whole sequence can be
// compared at once.
std::vector<unsigned long> engine_requests() {
  std::vector<unsigned long> out;
  for (const board::VeSimRequest& r : board::ve_sim_requests()) out.push_back(r.request);
  return out;
}

// board_ is declared before log_, so the simulated board exists before logging is captured and is
// still there while TearDown closes the manager.
class IonBase : public ::testing::Test {
 protected:
  explicit IonBase(bool iommu) : board_(iommu) {}
  void TearDown() override {
    // Leave the manager closed for the next test.
    while (true) {
      // A new capture for each round sees only that round's close. Since closing an unopened
      // manager also returns 0, the message is the only sign that the count has reached zero.
      LogCapture quiet;
      ion_memClose();
      if (quiet.count("has not open, please open first!") > 0) break;
    }
  }
  SimBoard board_;
  LogCapture log_;
};

class IonNoIommu : public IonBase {
 protected:
  IonNoIommu() : IonBase(false) {}
};

class IonWithIommu : public IonBase {
 protected:
  IonWithIommu() : IonBase(true) {}
};

TEST_F(IonNoIommu, ContiguousBlockIsMappedAndHasAStableDeviceAddress) {
  ASSERT_EQ(0, ion_memOpen());
  auto* p = static_cast<uint8_t*>(ion_allocMem(kMiB));
  ASSERT_NE(nullptr, p);
  // Writes the page number into each page. 1 MiB has 256 pages, so the values 0 to 255 are all
  // different, and reading them back afterwards would reveal two pages sharing memory.
  for (unsigned i = 0; i < kMiB; i += 4096) p[i] = static_cast<uint8_t>(i >> 12);
  p[kMiB - 1] = 0xA5;
  for (unsigned i = 0; i < kMiB; i += 4096) ASSERT_EQ(static_cast<uint8_t>(i >> 12), p[i]);
  EXPECT_EQ(0xA5, p[kMiB - 1]);

  unsigned phys = ion_getMemPhyAddr(p);
  // 0 and 0xFFFFFFFF are what the lookup returns for a null and an unknown pointer.
  EXPECT_NE(0u, phys);
  EXPECT_NE(0xFFFFFFFFu, phys);
  EXPECT_EQ(phys, ion_getMemPhyAddr(p));
  // The device address names the same bytes for every device model.
  auto* dev = static_cast<uint8_t*>(board::devmem_to_host(phys));
  ASSERT_NE(nullptr, dev);
  // Reaching the last byte by a plain offset from the device address shows that the block is
  // contiguous there.
  EXPECT_EQ(0xA5, dev[kMiB - 1]);
  EXPECT_EQ(ION_HEAP_TYPE_CONTIG, ion_getMemHeapType(p));
  EXPECT_GT(ion_getMemMapFd(p), 0);
  EXPECT_GT(ion_getMemHandle(p), 0);
  EXPECT_TRUE(engine_requests().empty());  // no engine without the IOMMU
  EXPECT_EQ(0, ion_freeMem(p));
  EXPECT_EQ(0u, board::ion_sim_live_buffers());
}

TEST_F(IonNoIommu, LookupsOfUnknownAndInnerAddresses) {
  ASSERT_EQ(0, ion_memOpen());
  auto* p = static_cast<uint8_t*>(ion_allocMem(64 * 1024));
  ASSERT_NE(nullptr, p);
  // An address inside a block is not resolved to that block; only the pointer returned by the
  // allocation is found.
  EXPECT_EQ(0xFFFFFFFFu, ion_getMemPhyAddr(p + 16));
  EXPECT_EQ(1, log_.count("vir_ptr not find int list!get phyaddr fail!"));
  EXPECT_EQ(-1, ion_getMemMapFd(p + 16));
  EXPECT_EQ(-1, ion_getMemHandle(p + 16));
  EXPECT_EQ(-1, ion_getMemHeapType(p + 16));
  EXPECT_EQ(-1, ion_freeMem(p + 16));
  EXPECT_EQ(1, log_.count("fatal error! vir ptr not find in memlist, free fail!"));
  // The failure values differ by call: a null pointer gives 0 from the first three lookups but -1
  // for the heap type.
  EXPECT_EQ(0u, ion_getMemPhyAddr(nullptr));
  EXPECT_EQ(0, ion_getMemMapFd(nullptr));
  EXPECT_EQ(0, ion_getMemHandle(nullptr));
  EXPECT_EQ(-1, ion_getMemHeapType(nullptr));
  EXPECT_EQ(4, log_.count("null ptr!"));
  EXPECT_EQ(0, ion_freeMem(p));
  // The first free removed the block from the list, so the pointer is now unknown.
  EXPECT_EQ(-1, ion_freeMem(p));  // a second free is refused
}

TEST_F(IonNoIommu, FlushCoversTheWholeBlock) {
  ASSERT_EQ(0, ion_memOpen());
  void* p = ion_allocMem(3 * 4096);
  ASSERT_NE(nullptr, p);
  // Any non-zero size is accepted for a known block, even a single byte.
  EXPECT_EQ(0, ion_flushCache(p, 1));
  EXPECT_EQ(-1, ion_flushCache(p, 0));
  EXPECT_EQ(-1, ion_flushCache(nullptr, 16));
  EXPECT_EQ(2, log_.count("null ptr or size=0"));
  EXPECT_EQ(-1, ion_flushCache(static_cast<char*>(p) + 1, 16));
  EXPECT_EQ(1, log_.count("vir_ptr not find int list! flush cache fail!"));
  EXPECT_EQ(0, ion_freeMem(p));
}

TEST_F(IonNoIommu, RefusedRequestsReachNoDevice) {
  ASSERT_EQ(0, ion_memOpen());
  EXPECT_EQ(nullptr, ion_allocMem(0));
  EXPECT_EQ(1, log_.count("size error!"));
  // An IOMMU heap is asked for on a board without one, which must fail before any buffer is made.
  IonAllocAttr iommu{4096, 4096, ION_HEAP_TYPE_IOMMU, 0};
  EXPECT_EQ(nullptr, ion_allocMem_extend(&iommu));
  EXPECT_EQ(1, log_.count("fatal error! iommu is disable"));
  EXPECT_EQ(0u, board::ion_sim_live_buffers());
  EXPECT_TRUE(engine_requests().empty());
}

TEST_F(IonNoIommu, UnknownHeapTypeGoesOnWithTheDefaultMask) {
  ASSERT_EQ(0, ion_memOpen());
  IonAllocAttr attr{8192, 4096, 7, 0};
  void* p = ion_allocMem_extend(&attr);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(1, log_.count("fatal error! unknown ion heap type:7"));
  // The block keeps the type that was asked for, not the heap that was really used.
  EXPECT_EQ(7, ion_getMemHeapType(p));
  EXPECT_NE(0u, ion_getMemPhyAddr(p));
  EXPECT_EQ(0, ion_freeMem(p));
}

TEST_F(IonNoIommu, AllocationWithoutOpenFails) {
  EXPECT_EQ(nullptr, ion_allocMem(4096));
  EXPECT_EQ(0u, board::ion_sim_live_buffers());
}

// The first close only lowers the count from 2 to 1 and leaves the blocks alone. The second
// reaches zero, frees both blocks and gives back every descriptor. A third close only logs a
// message.
TEST_F(IonNoIommu, OpensAreCountedAndTheLastCloseForceFrees) {
  // Taken before the first open, so the manager's own descriptors are included in the later
  // comparison.
  int fds_before = open_fd_count();
  ASSERT_EQ(0, ion_memOpen());
  ASSERT_EQ(0, ion_memOpen());
  EXPECT_EQ(1, log_.count("ion allocator has already been created"));
  void* a = ion_allocMem(4096);
  void* b = ion_allocMem(8192);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(0, ion_memClose());
  EXPECT_EQ(1, log_.count("still left 1 in use "));
  EXPECT_NE(0xFFFFFFFFu, ion_getMemPhyAddr(a));            // blocks survive
  EXPECT_EQ(2u, board::ion_sim_live_buffers());
  EXPECT_EQ(0, ion_memClose());
  EXPECT_EQ(1, log_.count("fatal error! why some ion mem still in list??? force to free!"));
  EXPECT_EQ(0u, board::ion_sim_live_buffers());
  EXPECT_EQ(fds_before, open_fd_count());
  EXPECT_EQ(0, ion_memClose());
  EXPECT_EQ(1, log_.count("has not open, please open first!"));
}

TEST_F(IonWithIommu, IommuBlockKeepsTheEngineRequestedWhileItLives) {
  int fds_before = open_fd_count();
  ASSERT_EQ(0, ion_memOpen());
  EXPECT_EQ(1, board::ve_sim_state().open_instances);
  IonAllocAttr attr{256 * 1024, 4096, ION_HEAP_TYPE_IOMMU, 1};
  auto* p = static_cast<uint8_t*>(ion_allocMem_extend(&attr));
  ASSERT_NE(nullptr, p);
  // The engine must be powered before it can map the buffer; freeing the block undoes the two
  // steps in reverse.
  EXPECT_EQ((std::vector<unsigned long>{VE_IOC_POWER_UP, VE_IOC_MAP_IOMMU}), engine_requests());
  EXPECT_EQ(1, board::ve_sim_state().iommu_maps);
  EXPECT_TRUE(board::ve_sim_state().powered);
  unsigned addr = ion_getMemPhyAddr(p);
  EXPECT_NE(0u, addr);
  std::memset(p, 0x5A, attr.size);
  auto* dev = static_cast<uint8_t*>(board::devmem_to_host(addr));
  ASSERT_NE(nullptr, dev);
  EXPECT_EQ(0x5A, dev[attr.size - 1]);
  EXPECT_EQ(ION_HEAP_TYPE_IOMMU, ion_getMemHeapType(p));

  // Cleared so that the next comparison sees only the requests made by the free.
  board::ve_sim_clear_requests();
  EXPECT_EQ(0, ion_freeMem(p));
  EXPECT_EQ((std::vector<unsigned long>{VE_IOC_UNMAP_IOMMU, VE_IOC_POWER_DOWN}), engine_requests());
  EXPECT_EQ(0, ion_memClose());
  board::VeSimState st = board::ve_sim_state();
  EXPECT_EQ(0, st.open_instances);
  EXPECT_EQ(0, st.iommu_maps);
  EXPECT_EQ(0u, board::ion_sim_live_buffers());
  EXPECT_EQ(fds_before, open_fd_count());
  // Nothing is logged when each block is freed before the last close.
  EXPECT_TRUE(log_.lines().empty()) << log_.all();
}

TEST_F(IonWithIommu, LastCloseReleasesIommuBlocksToo) {
  ASSERT_EQ(0, ion_memOpen());
  IonAllocAttr attr{4096, 4096, ION_HEAP_TYPE_IOMMU, 0};
  // The pointers are dropped on purpose: the close must find the blocks in its own list.
  ASSERT_NE(nullptr, ion_allocMem_extend(&attr));
  ASSERT_NE(nullptr, ion_allocMem_extend(&attr));
  ASSERT_NE(nullptr, ion_allocMem(4096));  // contiguous memory works as well
  // Only the two IOMMU blocks are mapped; the contiguous one needs no mapping.
  EXPECT_EQ(2, board::ve_sim_state().iommu_maps);
  EXPECT_EQ(0, ion_memClose());
  EXPECT_EQ(1, log_.count("force to free!"));
  EXPECT_EQ(0, board::ve_sim_state().iommu_maps);
  EXPECT_EQ(0, board::ve_sim_state().open_instances);
  EXPECT_EQ(0u, board::ion_sim_live_buffers());
}

// The open fails with -1 when the engine device is absent, and the unchanged descriptor count
// shows that whatever had been opened by then was closed again.
TEST_F(IonWithIommu, MissingEngineDeviceFailsTheOpenAsAWhole) {
  int fds_before = open_fd_count();
  board::ve_sim_set_present(false);
  EXPECT_EQ(-1, ion_memOpen());
  EXPECT_EQ(1, log_.count("err: open /dev/birch_dev dev failed"));
  EXPECT_EQ(fds_before, open_fd_count());
  board::ve_sim_set_present(true);
  EXPECT_EQ(nullptr, ion_allocMem(4096));  // no manager was kept
  // The earlier failure leaves nothing behind that prevents a new open once the device is present.
  EXPECT_EQ(0, ion_memOpen());
}

}  // namespace
