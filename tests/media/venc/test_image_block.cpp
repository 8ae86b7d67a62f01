// Encoder-side image block: colour conversion, scale factors and overlay
// validation.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "venc/venc_isp.h"
#include "venc_fixture.h"

namespace {

struct RgbCase {
  uint8_t r, g, b, y, u, v;
};

class RgbToYuvTest : public ::testing::TestWithParam<RgbCase> {};

TEST_P(RgbToYuvTest, Converts) {
  const RgbCase& c = GetParam();
  IspContext* isp = IspCreate();
  ASSERT_NE(isp, nullptr);
  uint8_t y, u, v;
  IspRgbToYuv(isp, c.r, c.g, c.b, &y, &u, &v);
  EXPECT_EQ(y, c.y);
  EXPECT_EQ(u, c.u);
  EXPECT_EQ(v, c.v);
  IspDestroy(isp);
}

INSTANTIATE_TEST_SUITE_P(Colours, RgbToYuvTest,
                         ::testing::Values(RgbCase{255, 255, 255, 234, 128, 128}, RgbCase{0, 0, 0, 16, 128, 128},
                                           RgbCase{255, 0, 0, 81, 90, 240}));

TEST(IspScaleTest, FactorsPerGeneration) {
  EXPECT_EQ(IspScaleFactor(0x21010, 1920, 1280, 0), 6144);  // 4.12
  EXPECT_EQ(IspScaleFactor(0x20011, 1920, 1280, 0), 384);   // 8.8
}

class OverlayTest : public VencTest {
 protected:
  void SetUp() override {
    VencTest::SetUp();
    isp_ = IspCreate();
    std::memset(&info_, 0, sizeof info_);
    info_.blk_num = 2;
    for (int i = 0; i < 2; ++i) {
      info_.region[i] = VencOverlayRegion{};
      info_.region[i].end_mb_x = 3;
      info_.region[i].end_mb_y = 1;
      info_.region[i].data_buf = bitmap_.data();
      info_.region[i].data_size = 300;
    }
  }
  void TearDown() override {
    IspDestroy(isp_);
    VencTest::TearDown();
  }
  int update() { return UpdateIspOverlayInfo(isp_, &info_, header_.data(), data_.data(), 4096, 0x21010); }
  uint32_t header_word(int region, int word) {
    uint32_t w;
    std::memcpy(&w, header_.data() + 16 * region + 4 * word, 4);
    return w;
  }
  IspContext* isp_ = nullptr;
  VencOverlayInfo info_;
  std::vector<uint8_t> bitmap_ = std::vector<uint8_t>(300, 0x5A);
  std::vector<uint8_t> header_ = std::vector<uint8_t>(1024, 0);
  std::vector<uint8_t> data_ = std::vector<uint8_t>(4096, 0);
};

TEST_F(OverlayTest, BitmapsStartOn256ByteBoundaries) {
  ASSERT_EQ(update(), 0) << all_lines();
  EXPECT_EQ(isp_->overlay_data_bytes, 1024u);
  EXPECT_EQ((header_word(0, 2) >> 10) & 0xFFFFF, 0u);
  EXPECT_EQ((header_word(1, 2) >> 10) & 0xFFFFF, 2u);  // offset 512
  EXPECT_EQ(data_[512], 0x5A);
  EXPECT_EQ(header_word(1, 2) & 0x80, 0x80u);  // last region
}

TEST_F(OverlayTest, RefusesBadRegionsAndKeepsThePreviousOverlay) {
  ASSERT_EQ(update(), 0);
  info_.region[1].end_mb_y = 1024;
  EXPECT_EQ(update(), -1);
  EXPECT_TRUE(logged("the set start_mb[0,0, end_mb[3, 1024] is illegal")) << all_lines();
  info_.region[1].end_mb_y = 1;
  info_.region[0].extra_alpha_flag = 1;
  info_.region[0].extra_alpha = 16;
  EXPECT_EQ(update(), -1);
  EXPECT_TRUE(logged("the set extar_alpha[16] is large than max extra_alpha[15]"));
  info_.region[0].extra_alpha = 0;
  info_.argb_type = 3;
  EXPECT_EQ(update(), -1);
  EXPECT_EQ(isp_->overlay_on, 1);
  EXPECT_EQ(isp_->overlay_count, 2);
}

// Memory operations over the host heap: enough for the overlay buffers,
// whose engine addresses only travel into the settings.
namespace heapmem {
void* palloc(int size, VeOpsS*, VeContext*) { return std::calloc(1, static_cast<size_t>(size)); }
void pfree(void* p, VeOpsS*, VeContext*) { std::free(p); }
void flush(void*, int) {}
uint32_t phy(void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
}  // namespace heapmem

// A refused overlay set keeps the overlay the engine already has, except
// when its bitmaps lived in a data buffer that was freed for a larger one:
// then the overlay goes off instead of pointing the engine at freed memory.
TEST_F(OverlayTest, RefusedSetAfterGrowingTheDataBufferSwitchesTheOverlayOff) {
  MemOpsS ops{};
  ops.palloc = heapmem::palloc;
  ops.pfree = heapmem::pfree;
  ops.flush_cache = heapmem::flush;
  ops.ve_get_phyaddr = heapmem::phy;
  uint8_t* header = nullptr;
  uint8_t* data = nullptr;
  int data_size = 0;
  IspOverlayBuffers bufs{header, data, data_size, nullptr, 320, "no overlay header"};
  IspOverlayMemory mem{&ops, nullptr, nullptr};
  IspSettings settings{};
  ASSERT_EQ(IspSetOverlayBuffers(&isp_, bufs, mem, 0x21010, &info_, &settings), 0) << all_lines();
  EXPECT_EQ(settings.overlay_on, 1);
  const uint32_t first_data = settings.overlay_data_addr;

  // Same buffer size, bad region: refused, the previous overlay stays.
  info_.region[1].end_mb_y = 1024;
  EXPECT_EQ(IspSetOverlayBuffers(&isp_, bufs, mem, 0x21010, &info_, &settings), -1);
  EXPECT_EQ(settings.overlay_on, 1);
  EXPECT_EQ(settings.overlay_data_addr, first_data);

  // Larger bitmaps, bad region: the old data buffer is gone.
  std::vector<uint8_t> big(8192, 0x33);
  info_.region[0].data_buf = big.data();
  info_.region[0].data_size = static_cast<uint32_t>(big.size());
  EXPECT_EQ(IspSetOverlayBuffers(&isp_, bufs, mem, 0x21010, &info_, &settings), -1);
  EXPECT_EQ(settings.overlay_on, 0);
  EXPECT_EQ(settings.overlay_data_addr, 0u);

  // A good set brings it back over the new buffer.
  info_.region[1].end_mb_y = 1;
  ASSERT_EQ(IspSetOverlayBuffers(&isp_, bufs, mem, 0x21010, &info_, &settings), 0) << all_lines();
  EXPECT_EQ(settings.overlay_on, 1);
  EXPECT_EQ(settings.overlay_data_addr, heapmem::phy(data) >> 8);
  ops.pfree(header, nullptr, nullptr);
  ops.pfree(data, nullptr, nullptr);
}

}  // namespace
