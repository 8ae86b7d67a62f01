// Encoder memory allocator over the simulated ION allocator and engine:
// allocation, engine addresses, translations both ways, freeing, reference
// counting of the allocator and its refusals.
#include <chrono>
#include <cstring>
#include <future>

#include "board/devmem.h"
#include "venc/ion_alloc.h"
#include "venc_fixture.h"

namespace {

class IonAllocTest : public VencTest {
 protected:
  void SetUp() override {
    VencTest::SetUp();
    ASSERT_EQ(ion_alloc_open(), 0) << all_lines();
    ve_ = open_encoder();
    ASSERT_NE(ve_, nullptr);
    ops_ = GetVeOpsS(0);
  }
  void TearDown() override {
    ion_alloc_close();
    ve_.reset();
    VencTest::TearDown();
  }

  VeContextPtr ve_;
  VeOpsS* ops_ = nullptr;
};

std::string hex_of(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", reinterpret_cast<unsigned long>(p));
  return buf;
}

TEST_F(IonAllocTest, BufferGetsAnEngineAddressNamingTheSameBytes) {
  MemOpsS* mem = MemAdapterGetOpsS();
  size_t live = board::ion_sim_live_buffers();
  auto* vir = static_cast<char*>(mem->palloc(10000, ops_, ve_.get()));
  ASSERT_NE(vir, nullptr) << all_lines();
  EXPECT_EQ(board::ion_sim_live_buffers(), live + 1);
  EXPECT_EQ(board::ve_sim_state().iommu_maps, 1);

  uint32_t phy = mem->cpu_get_phyaddr(vir);
  ASSERT_NE(phy, 0u);
  EXPECT_EQ(phy & 0xFFu, 0u);
  EXPECT_EQ(mem->get_ve_addr_offset(), 0u);
  EXPECT_EQ(mem->ve_get_phyaddr(vir + 100), phy + 100);
  EXPECT_EQ(mem->cpu_get_viraddr(phy + 9999), vir + 9999);
  EXPECT_EQ(mem->ve_get_viraddr(phy + 4096), vir + 4096);

  // What the CPU writes is what a device model sees at the engine address.
  std::memcpy(vir + 5000, "door", 4);
  auto* seen = static_cast<const char*>(board::devmem_to_host(phy + 5000));
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(std::memcmp(seen, "door", 4), 0);

  mem->flush_cache(vir, 10000);
  EXPECT_FALSE(logged("ION_IOC_MORLA_FLUSH_RANGE failed"));

  mem->pfree(vir, ops_, ve_.get());
  EXPECT_EQ(board::ion_sim_live_buffers(), live);
  EXPECT_EQ(board::ve_sim_state().iommu_maps, 0);
  EXPECT_EQ(mem->cpu_get_phyaddr(vir), 0u);
  EXPECT_EQ(board::devmem_to_host(phy), nullptr);
}

TEST_F(IonAllocTest, TranslationsStopAtTheBufferEnd) {
  const int size = 8192;
  auto* a = static_cast<char*>(ion_alloc_palloc(size, ops_, ve_.get()));
  auto* b = static_cast<char*>(ion_alloc_palloc_no_cache(size, ops_, ve_.get()));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  uint32_t pa = ion_alloc_vir2phy_cpu(a);
  uint32_t pb = ion_alloc_vir2phy_cpu(b);
  EXPECT_EQ(ion_alloc_vir2phy_cpu(a + size - 1), pa + size - 1);
  EXPECT_EQ(ion_alloc_phy2vir_cpu(pb + size - 1), b + size - 1);

  char* past = a + size;
  if (past != b) {  // one past the end must not resolve, unless it is the next buffer
    EXPECT_EQ(ion_alloc_vir2phy_cpu(past), 0u);
    EXPECT_TRUE(logged("ion_alloc_vir2phy failed, do not find virtual address: " + hex_of(past)));
    EXPECT_EQ(ion_alloc_vir2phy_ve(past), 0u);
  }
  uint32_t phys_past = pb + size;
  if (phys_past != pa) {
    EXPECT_EQ(ion_alloc_phy2vir_cpu(phys_past), nullptr);
    char msg[96];
    std::snprintf(msg, sizeof msg, "ion_alloc_phy2vir failed, do not find physical address: 0x%x",
                  phys_past);
    EXPECT_TRUE(logged(msg));
  }
  EXPECT_EQ(ion_alloc_phy2vir_cpu(0), nullptr);
  EXPECT_TRUE(logged("can not phy2vir NULL buffer"));
  ion_alloc_pfree(a, ops_, ve_.get());
  ion_alloc_pfree(b, ops_, ve_.get());
}

TEST_F(IonAllocTest, FreeingInsideABufferIsRefused) {
  auto* vir = static_cast<char*>(ion_alloc_palloc(4096, ops_, ve_.get()));
  ASSERT_NE(vir, nullptr);
  size_t live = board::ion_sim_live_buffers();
  ion_alloc_pfree(vir + 16, ops_, ve_.get());
  EXPECT_TRUE(logged("ion_alloc_free failed, do not find virtual address: " + hex_of(vir + 16)));
  EXPECT_EQ(board::ion_sim_live_buffers(), live);
  EXPECT_NE(ion_alloc_vir2phy_cpu(vir), 0u);
  vir[4095] = 1;  // still mapped

  ion_alloc_pfree(nullptr, ops_, ve_.get());
  EXPECT_TRUE(logged("can not free NULL buffer"));
  ion_alloc_pfree(vir, ops_, ve_.get());
  EXPECT_EQ(board::ion_sim_live_buffers(), live - 1);
}

TEST_F(IonAllocTest, ZeroAndNegativeSizesAreRefused) {
  EXPECT_EQ(ion_alloc_palloc(0, ops_, ve_.get()), nullptr);
  EXPECT_TRUE(logged("can not alloc size 0"));
  clear_lines();
  EXPECT_EQ(ion_alloc_palloc(-5, ops_, ve_.get()), nullptr);
  EXPECT_TRUE(logged("can not alloc size 0"));
}

TEST_F(IonAllocTest, AllocationWithoutEngineHandleLeavesNothingBehind) {
  size_t live = board::ion_sim_live_buffers();
  EXPECT_EQ(ion_alloc_palloc(4096, ops_, nullptr), nullptr);
  EXPECT_TRUE(logged("get phy addr error"));
  EXPECT_EQ(board::ion_sim_live_buffers(), live);
}

TEST_F(IonAllocTest, ErrorLinesCarryTheAllocatorNameInRed) {
  ion_alloc_palloc(0, ops_, ve_.get());
  ASSERT_FALSE(lines_.empty());
  const std::string& line = lines_.back();
  EXPECT_EQ(line.rfind("error  : ionAlloc <ion_alloc_palloc_base:", 0), 0u) << line;
  EXPECT_NE(line.find(">: \x1b[40;31mcan not alloc size 0\x1b[0m"), std::string::npos) << line;
}

TEST_F(IonAllocTest, TwoOpensNeedTwoCloses) {
  ASSERT_EQ(ion_alloc_open(), 0);  // second user
  ion_alloc_close();
  void* vir = ion_alloc_palloc(4096, ops_, ve_.get());
  EXPECT_NE(vir, nullptr);
  ion_alloc_pfree(vir, ops_, ve_.get());
  ion_alloc_close();
  EXPECT_EQ(ion_alloc_palloc(4096, ops_, ve_.get()), nullptr);
  EXPECT_TRUE(logged("ion_alloc do not opened, should call ion_alloc_open()             before ion_alloc_alloc(size)"));
  EXPECT_EQ(ion_alloc_get_ve_addr_offset(), 0u);
  EXPECT_TRUE(logged("g_alloc_context is NULL, please call ion_alloc_open"));
  ASSERT_EQ(ion_alloc_open(), 0);  // for TearDown
}

TEST_F(IonAllocTest, SecureAllocationHasPhysicalAndIommuAddress) {
  void* vir = ion_alloc_alloc_drm(65536, ops_, ve_.get());
  ASSERT_NE(vir, nullptr) << all_lines();
  EXPECT_TRUE(logged("iommu_buffer.iommu_addr: "));
  EXPECT_NE(ion_alloc_vir2phy_cpu(vir), 0u);
  ion_alloc_pfree(vir, ops_, ve_.get());
}

TEST_F(IonAllocTest, PoolTotalComesFromTheDriver) {
  EXPECT_EQ(ion_alloc_get_total_size(), 256 * 1024);
  EXPECT_TRUE(logged(" ion dev get free pool [256 MB], total [256 MB]"));
}

// Engine stand-in for the address arithmetic: hands out a chosen IOMMU
// address (the simulated IOMMU is identity-mapped onto device memory).
uint32_t g_fake_iommu_addr = 0;
int g_fake_frees = 0;
int fake_get_iommu(VeContext*, VeIommuParam* p) {
  p->iommu_addr = g_fake_iommu_addr;
  return 0;
}
int fake_free_iommu(VeContext*, VeIommuParam*) {
  ++g_fake_frees;
  return 0;
}

class IonOffsetTest : public VencTest {};

TEST_F(IonOffsetTest, EngineOffsetIsTakenOffAndAddedBack) {
  board::ve_sim_set_version(0x1639, 0);
  ASSERT_EQ(ion_alloc_open(), 0);
  EXPECT_EQ(ion_alloc_get_ve_addr_offset(), 0x20000000u);
  VeOpsS fake = *GetVeOpsS(0);
  fake.veGetIommuAddr = fake_get_iommu;
  fake.veFreeIommuAddr = fake_free_iommu;
  VeContext handle{};
  g_fake_iommu_addr = 0x60000000;
  auto* vir = static_cast<char*>(ion_alloc_palloc(4096, &fake, &handle));
  ASSERT_NE(vir, nullptr) << all_lines();
  EXPECT_EQ(ion_alloc_vir2phy_cpu(vir), 0x60000000u);
  EXPECT_EQ(ion_alloc_vir2phy_ve(vir), 0x40000000u);
  EXPECT_EQ(ion_alloc_phy2vir_ve(0x40000000u), vir);
  EXPECT_EQ(ion_alloc_phy2vir_ve(0x40000010u), vir + 0x10);
  g_fake_frees = 0;
  ion_alloc_pfree(vir, &fake, &handle);
  EXPECT_EQ(g_fake_frees, 1);
  ion_alloc_close();
}

TEST_F(IonOffsetTest, MisalignedIommuAddressFailsTheAllocation) {
  ASSERT_EQ(ion_alloc_open(), 0);
  VeOpsS fake = *GetVeOpsS(0);
  fake.veGetIommuAddr = fake_get_iommu;
  fake.veFreeIommuAddr = fake_free_iommu;
  VeContext handle{};
  g_fake_iommu_addr = 0x60000010;
  g_fake_frees = 0;
  size_t live = board::ion_sim_live_buffers();
  EXPECT_EQ(ion_alloc_palloc(4096, &fake, &handle), nullptr);
  EXPECT_TRUE(logged("get iommu addr maybe wrong:60000010"));
  EXPECT_TRUE(logged("get phy addr error"));
  EXPECT_EQ(g_fake_frees, 1);  // the odd mapping is given back
  EXPECT_EQ(board::ion_sim_live_buffers(), live);
  ion_alloc_close();
}

TEST_F(IonOffsetTest, OpenFailsWithoutTheEngine) {
  board::ve_sim_set_present(false);
  EXPECT_EQ(ion_alloc_open(), -1);
  EXPECT_TRUE(logged("init ve ops failed"));
  board::ve_sim_set_present(true);
  EXPECT_EQ(ion_alloc_get_ve_addr_offset(), 0u);
}

TEST_F(IonOffsetTest, DramFrequencyIsReadFromDevfreq) {
  EXPECT_EQ(MemAdapterGetDramFreq(), -1);
  write_file("/sys/class/devfreq/morla-ddrfreq/cur_freq", "792000000\n");
  EXPECT_EQ(MemAdapterGetDramFreq(), 79200000);  // at most 8 characters are read
  write_file("/sys/class/devfreq/morla-ddrfreq/cur_freq", "528\n");
  EXPECT_EQ(MemAdapterGetDramFreq(), 528);
}

}  // namespace

namespace {

// An encode holds the engine lock while it allocates (reference pictures,
// filter state); the allocator must never wait for the engine while it holds
// its own lock, or the two locks are taken in both orders. So while an
// opening of the allocator waits for the engine, the allocator's other calls
// go on.
TEST_F(IonAllocTest, OpenWaitsForTheEngineWithoutTheAllocatorLock) {
  ion_alloc_close();  // the fixture's open: the next open starts afresh
  ASSERT_EQ(ops_->veLock(ve_.get()), 0);
  std::future<int> opened = std::async(std::launch::async, [] { return ion_alloc_open(); });
  // Time for the opening to reach the engine lock (were it slower, the check
  // below would pass without having tested anything, never fail).
  EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  std::future<uint32_t> other = std::async(std::launch::async, [] { return ion_alloc_get_ve_addr_offset(); });
  const bool went_on = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  ops_->veUnLock(ve_.get());
  EXPECT_TRUE(went_on) << "the allocator lock was held while waiting for the engine";
  EXPECT_EQ(opened.get(), 0) << all_lines();
  other.get();
}

}  // namespace
