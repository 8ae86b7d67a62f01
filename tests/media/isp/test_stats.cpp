// Statistics decode: synthetic hardware buffers through the decode, and the
// simulated camera's own statistics of a grey scene under a warm light.
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "isp/isp.h"
#include "isp_ctx.h"
#include "isp_stats.h"
#include "isp_test_support.h"

namespace {

void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) { std::memcpy(b.data() + off, &v, 2); }

class StatsDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<isp_ctx_t>();
    for (size_t w : {33u, 35u, 23u, 51u, 11u}) set_cfg(w, 1);
    ctx_->module_cfg.ae_win = {80, 66, 0, 0};  // n = 80 * 66 / 4
    ctx_->module_cfg.sensor_bits = 12;
    block()->width = 1920;
    block()->height = 1080;
    hw_.assign(59968, 0);
  }
  void set_cfg(size_t word, uint32_t v) { std::memcpy(ctx_->cfg_area + 4 * word, &v, 4); }
  isp_stats_block* block() { return reinterpret_cast<isp_stats_block*>(ctx_->stats_block); }
  // A flat scene: every AE window at `level` (8-bit), every AWB window `count` pixels.
  void flat(uint32_t level, uint16_t count) {
    const uint32_t n = 80 * 66 / 4;
    for (int i = 0; i < ISP_AE_WINS; ++i)
      for (int c = 0; c < 3; ++c) put32(hw_, ISP_HW_AE_WIN + 12 * i + 4 * c, level * n);
    for (int i = 0; i < ISP_AWB_WINS; ++i) {
      for (int c = 0; c < 3; ++c) put32(hw_, ISP_HW_AWB_WIN + 12 * i + 4 * c, level * count);
      put16(hw_, ISP_HW_AWB_CNT + 2 * i, count);
    }
  }

  std::unique_ptr<isp_ctx_t> ctx_;
  std::vector<uint8_t> hw_;
};

TEST_F(StatsDecode, FlatSceneGivesEqualWindows) {
  flat(100, 2000);
  put32(hw_, ISP_HW_AE_HIST + 4 * 50, 2001);
  put32(hw_, ISP_HW_AE_HIST + 4 * 51, 3);
  put16(hw_, ISP_HW_AWB_CNT + 2 * 5, 0);  // no white pixels in window 5
  for (int i = 0; i < ISP_PLTM_VALS; ++i) put16(hw_, ISP_HW_PLTM + 2 * i, static_cast<uint16_t>(100 + i % 3));
  ASSERT_EQ(isp_stats_decode(ctx_.get(), hw_.data()), 0);
  const isp_stats_block* s = block();
  EXPECT_EQ(s->ae.n, 1320u);
  for (int i = 0; i < ISP_AE_WINS; ++i) {
    ASSERT_EQ(s->ae.lum[i], 100u) << i;
    ASSERT_EQ(s->ae.G[i], 100u * 1320) << i;
    ASSERT_EQ(s->lum_hist[0][i], 100u * 1320) << i;
  }
  EXPECT_EQ(s->ae.hist[100], 1000u);
  EXPECT_EQ(s->ae.hist[101], 1000u);
  EXPECT_EQ(s->ae.hist[102] + s->ae.hist[103], 2u);  // each pair: the bin with its low bit cleared
  EXPECT_EQ(s->ae.hist[0], 0u);
  for (int i : {0, 4, 6, 1023}) {
    EXPECT_EQ(s->awb.R_avg[i], 100u) << i;
    EXPECT_EQ(s->awb.B_avg[i], 100u) << i;
    EXPECT_EQ(s->awb.cnt[i], 2000u) << i;
    EXPECT_EQ(s->awb.lum[i], 1600u) << i;
  }
  EXPECT_EQ(s->awb.R[5] + s->awb.G[5] + s->awb.B[5] + s->awb.R_avg[5] + s->awb.G_avg[5] + s->awb.B_avg[5], 0u);
  EXPECT_EQ(s->pltm.min, 100);
  EXPECT_EQ(s->pltm.max, 102);
  EXPECT_EQ(s->pltm.awb_lum_min, 1600);
  EXPECT_EQ(s->pltm.awb_lum_mean, (1023u * 1600) >> 10);
  EXPECT_EQ(s->afs.width, 1920u);
  EXPECT_EQ(ctx_->awb.input, &s->awb);
  EXPECT_EQ(ctx_->ae.input, &s->ae);
  EXPECT_EQ(ctx_->gtm.input, &s->ae);
}

TEST_F(StatsDecode, WhiteBalanceGainsAreTakenOut) {
  flat(100, 2000);
  block()->wb_gain[0] = 512;  // R measured through a 2x gain
  block()->wb_gain[1] = 256;
  block()->wb_gain[2] = 256;
  block()->wb_gain[3] = 128;
  ASSERT_EQ(isp_stats_decode(ctx_.get(), hw_.data()), 0);
  EXPECT_EQ(block()->awb.R_avg[0], 50u);
  EXPECT_EQ(block()->awb.G_avg[0], 100u);
  EXPECT_EQ(block()->awb.B_avg[0], 200u);
}

TEST_F(StatsDecode, AeWindowOfNoPixelsGivesNoAeStatistics) {
  flat(100, 2000);
  ASSERT_EQ(isp_stats_decode(ctx_.get(), hw_.data()), 0);
  ctx_->module_cfg.ae_win = {0, 66, 0, 0};
  flat(200, 2000);
  ASSERT_EQ(isp_stats_decode(ctx_.get(), hw_.data()), 0);
  EXPECT_EQ(block()->ae.n, 1320u);   // the last frame's AE record stands
  EXPECT_EQ(block()->ae.lum[7], 100u);
  EXPECT_EQ(block()->lum_hist[1][7], 0u);  // and the history did not move
  EXPECT_EQ(block()->awb.G_avg[0], 200u);  // the other blocks are decoded
}

TEST_F(StatsDecode, HistoryHoldsTheCurrentFrameFirst) {
  for (uint32_t level : {10u, 20u, 30u, 40u, 50u}) {
    flat(level, 100);
    ASSERT_EQ(isp_stats_decode(ctx_.get(), hw_.data()), 0);
  }
  const uint32_t n = 1320;
  EXPECT_EQ(block()->lum_hist[0][9], 50 * n);
  EXPECT_EQ(block()->lum_hist[1][9], 40 * n);
  EXPECT_EQ(block()->lum_hist[3][9], 20 * n);
}

TEST_F(StatsDecode, DisabledBlocksKeepTheirRecords) {
  for (size_t w : {33u, 35u, 23u, 51u, 11u}) set_cfg(w, 0);
  flat(100, 2000);
  std::vector<uint8_t> before(ctx_->stats_block, ctx_->stats_block + ISP_STATS_BLOCK_SIZE);
  ASSERT_EQ(isp_stats_decode(ctx_.get(), hw_.data()), 0);
  EXPECT_EQ(std::memcmp(before.data(), ctx_->stats_block, before.size()), 0);
  EXPECT_EQ(ctx_->pltm.input, &block()->pltm);
}

TEST_F(StatsDecode, DecompandingIndexIsLimited) {
  set_cfg(52, 1);  // WDR sensor
  ctx_->module_cfg.ae_decomp = 1;
  for (size_t i = 0; i < ISP_DECOMP_TBL_LEN; ++i) ctx_->module_cfg.decomp_table[i] = static_cast<uint16_t>(i);
  flat(100, 2000);
  put32(hw_, ISP_HW_AE_WIN, 0xFFFFFFFFu);  // far past the table
  ASSERT_EQ(isp_stats_decode(ctx_.get(), hw_.data()), 0);
  EXPECT_EQ(block()->ae.R[0], (4095u * 1320) >> 4);
  // 100 * n * 16 << 4 / n = 25,600 -> limited to 4,095 as well.
  EXPECT_EQ(block()->ae.G[0], (4095u * 1320) >> 4);
  EXPECT_EQ(block()->awb.G[0], 100u * 2000);  // sums stay raw
  EXPECT_EQ(block()->awb.G_avg[0], 4095u >> 4);
}

class SimStats : public BoardRoot {
 protected:
  void TearDown() override {
    while (isp_exit(0) == 0 && isp_get_temp(0) >= 0) {
    }
    isp_media_exit();
    BoardRoot::TearDown();
  }
};

TEST_F(SimStats, GreySceneUnderWarmLightMatchesTheCamerasOwnStatistics) {
  // Grey 128 under 3000 K, with the sensor taking the ISP's exposure
  // requests as it does on the board.
  write_sim("source=grey\ngrey=128\nilluminant=3000\n");
  ASSERT_EQ(isp_init(0), 0);
  isp_ctx[0].settings.wb_mode = 0;  // white balance held at 1x
  ASSERT_EQ(isp_run(0), 0);
  Capture cap;
  ASSERT_EQ(cap.open(0, v4l2_fourcc('N', 'M', '1', '2'), 640, 480, 25, 4), 0);
  // Thirty frames let the exposure and the digital gain settle, so the
  // frame whose statistics are read was taken with about the gain
  // programmed last (however far the ISP thread runs behind the camera on
  // a slow host); the waits are bounded generously and judged by counts.
  auto wait_reads = [](uint64_t n) {
    for (int i = 0; i < 1500 && board::camsim::counters().stats_reads < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return board::camsim::counters().stats_reads;
  };
  const uint64_t settled = wait_reads(30);
  ASSERT_GE(settled, 30u);
  // The sensor keeps one exposure and gain over the last frames read, and
  // after the ISP stops: the frame read was taken with them.
  const size_t changes = board::camsim::sensor_log().size();
  const board::camsim::SensorState sensor = board::camsim::sensor_state();
  ASSERT_GE(wait_reads(settled + 5), settled + 5);
  ASSERT_EQ(isp_stop(0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(board::camsim::sensor_log().size(), changes) << "the exposure was still changing";
  ASSERT_GT(sensor.exposure, 0u);
  ASSERT_GT(sensor.gain, 0u);
  // (128 * 16 - 32 black) / 16 at the nominal 800 lines and 1x gain.
  const double level = 126.0 * sensor.exposure / (800 * 16) * sensor.gain / 16;
  std::vector<uint8_t> dec(ISP_STATS_BLOCK_SIZE);
  ASSERT_EQ(isp_stats_req(0, dec.data()), 0);
  const auto* s = reinterpret_cast<const isp_stats_block*>(dec.data());
  // What the camera measured on its picture (the buffer the ISP decoded).
  const auto* hw = static_cast<const uint8_t*>(isp_ctx[0].stats_buf);
  ASSERT_NE(hw, nullptr);
  auto u32 = [hw](size_t off) {
    uint32_t v;
    std::memcpy(&v, hw + off, 4);
    return v;
  };
  const uint32_t n = s->ae.n;
  ASSERT_GT(n, 0u);
  for (int i = 0; i < ISP_AE_WINS; ++i) {
    const uint32_t r = u32(ISP_HW_AE_WIN + 12 * i), g = u32(ISP_HW_AE_WIN + 12 * i + 4),
                   b = u32(ISP_HW_AE_WIN + 12 * i + 8);
    ASSERT_EQ(s->ae.lum[i], std::min<uint32_t>(255, ((10 * g + 4 * r + 2 * b) >> 4) / n)) << i;
    // The sensor's level times the digital gain the ISP programmed (which
    // moves a little with the AE from one frame to the next).
    ASSERT_NEAR(g / static_cast<double>(n), level * isp_ctx[0].module_cfg.dg_gain[1] / 1024, 4) << i;
  }
  for (int k = 0; k < 128; ++k) ASSERT_EQ(s->ae.hist[2 * k], u32(ISP_HW_AE_HIST + 4 * k) >> 1) << k;
  for (int i = 0; i < ISP_AWB_WINS; ++i) {
    uint16_t c;
    std::memcpy(&c, hw + ISP_HW_AWB_CNT + 2 * i, 2);
    ASSERT_EQ(s->awb.cnt[i], c);
    ASSERT_GT(c, 0) << i;  // a flat grey passes the white-point test everywhere
    ASSERT_EQ(s->awb.G_avg[i], (u32(ISP_HW_AWB_WIN + 12 * i + 4) + c / 2) / c) << i;
    ASSERT_NEAR(s->awb.G_avg[i], level * isp_ctx[0].module_cfg.dg_gain[1] / 1024, 4) << i;
    // Warm light: more red than green, more green than blue.
    ASSERT_GT(s->awb.R_avg[i], s->awb.G_avg[i] + 20) << i;
    ASSERT_LT(s->awb.B_avg[i] + 20, s->awb.G_avg[i]) << i;
  }
  ASSERT_EQ(isp_exit(0), 0);
}

}  // namespace
