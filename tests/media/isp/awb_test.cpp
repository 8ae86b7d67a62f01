// The auto-white-balance entity on replayed statistics: grey scenes under the
// tuning's lights, saturated frames, manual and preset modes, the interval,
// and light tables or speeds beyond what the entity holds.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "awb.h"
#include "isp_algo.h"
#include "isp_stats.h"

namespace {

// Grey response of the sensor under a light of t kelvin (G = 128).
void grey_response(int t, int* r, int* b) {
  const double k = 6500.0 / t;
  *r = static_cast<int>(std::lround(128 * std::pow(k, 0.55)));
  *b = static_cast<int>(std::lround(128 * std::pow(k, -0.75)));
}

struct EntityDeleter {
  void operator()(void* e) const { awb_exit(e); }
};

class Awb : public ::testing::Test {
 protected:
  void SetUp() override {
    frame_ = 0;
    result_ = awb_result_t{};
    e_.reset(awb_init(&ops_));
    ASSERT_TRUE(e_);
    a_ = static_cast<awb_entity*>(e_.get());
    set_lights({2300, 2800, 3200, 3600, 4000, 4300, 5000, 5500, 6500, 7500, 8500});
    a_->speed = 8;
    a_->enable = 1;
    a_->mode = 1;
    a_->default_ct = 6500;
    a_->green_th = a_->blue_th = 40;
    a_->ae.lv = 800;
    a_->ae.tbl_max_idx = 100;
    ASSERT_EQ(ops_->SetParams(a_, a_, nullptr), 0);
  }
  void set_lights(const std::vector<int>& temps) {
    a_->light_cnt[0] = static_cast<int>(temps.size());
    for (size_t i = 0; i < temps.size(); ++i) {
      int r, b;
      grey_response(temps[i], &r, &b);
      const int32_t entry[AWB_LIGHT_WORDS] = {r, 128, b, 256, 256, 256, 24, temps[i], 64, 100};
      std::copy(entry, entry + AWB_LIGHT_WORDS, a_->main_tbl + AWB_LIGHT_WORDS * i);
    }
  }
  // A 32 x 32 frame of one colour (8-bit block means).
  static isp_awb_stats_s scene(int r, int g, int b) {
    isp_awb_stats_s s{};
    for (int i = 0; i < ISP_AWB_WINS; ++i) {
      s.R_avg[i] = r;
      s.G_avg[i] = g;
      s.B_avg[i] = b;
      s.cnt[i] = 100;
    }
    return s;
  }
  static isp_awb_stats_s grey_scene(int t) {
    int r, b;
    grey_response(t, &r, &b);
    return scene(r * 100 / 128, 100, b * 100 / 128);
  }
  void run(const isp_awb_stats_s& s, int frames) {
    for (int i = 0; i < frames; ++i) {
      a_->frame_id = frame_++;
      ASSERT_EQ(ops_->Run(a_, const_cast<isp_awb_stats_s*>(&s), &result_), 0);
    }
  }
  // R/G and B/G of the light the gains neutralise, x 256.
  double rg() const { return 256.0 * result_.wb_gain[1] / result_.wb_gain[0]; }
  double bg() const { return 256.0 * result_.wb_gain[2] / result_.wb_gain[3]; }

  std::unique_ptr<void, EntityDeleter> e_;
  awb_entity* a_ = nullptr;
  const isp_algo_ops* ops_ = nullptr;
  awb_result_t result_{};
  uint32_t frame_ = 0;
};

TEST_F(Awb, GreyUnderATableLightGivesThatLightsGainsAndTemperature) {
  for (int t : {2800, 4000, 5000, 6500}) {
    SCOPED_TRACE(t);
    run(grey_scene(t), 60);
    int r, b;
    grey_response(t, &r, &b);
    EXPECT_NEAR(rg(), 256.0 * r / 128, 256.0 * r / 128 * 0.03);
    EXPECT_NEAR(bg(), 256.0 * b / 128, 256.0 * b / 128 * 0.03);
    EXPECT_NEAR(static_cast<int>(result_.color_temp), t, 250);
    // Normalised: the smallest of R, Gb and B is 1x.
    EXPECT_EQ(std::min({result_.wb_gain[0], result_.wb_gain[2], result_.wb_gain[3]}), 256);
  }
}

TEST_F(Awb, FramesWithoutUsableBlocksKeepTheGains) {
  run(grey_scene(4000), 60);
  const awb_result_t before = result_;
  for (const isp_awb_stats_s& s : {scene(255, 255, 255), scene(1, 1, 1), scene(0, 0, 0)}) {
    run(s, 20);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(result_.wb_gain[c], before.wb_gain[c]) << c;
  }
}

TEST_F(Awb, ManualModeReturnsTheManualGainsAsTheyAre) {
  run(grey_scene(6500), 10);
  a_->mode = 0;
  const uint16_t manual[4] = {300, 250, 260, 700};
  std::copy(manual, manual + 4, a_->manual_gain);
  run(grey_scene(2800), 5);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(result_.wb_gain[c], manual[c]) << c;
}

TEST_F(Awb, PresetTwoClampsADaylightResultIntoItsWindow) {
  a_->mode = 2;
  run(grey_scene(6500), 60);
  const int gr = result_.wb_gain[1];
  const int b_ratio = result_.wb_gain[3] * 256 / gr, r_ratio = result_.wb_gain[0] * 256 / gr;
  EXPECT_GE(b_ratio, 449);
  EXPECT_LE(b_ratio, 500);
  EXPECT_GE(r_ratio, 119);
  EXPECT_LE(r_ratio, 170);
  EXPECT_EQ(result_.wb_gain[2], gr);
}

TEST_F(Awb, FirstThirtyTwoFramesRunEveryFrameThenTheInterval) {
  a_->interval = 50;
  run(grey_scene(6500), 10);
  run(grey_scene(2800), 23);  // frames 10..32: still every frame
  EXPECT_NEAR(static_cast<int>(result_.color_temp), 2800, 250);
  const awb_result_t held = result_;
  run(grey_scene(6500), 15);  // frames 33..47: (frame - 1) % 50 != 0
  for (int c = 0; c < 4; ++c) EXPECT_EQ(result_.wb_gain[c], held.wb_gain[c]) << c;
  run(grey_scene(6500), 3);  // frames 48..50
  for (int c = 0; c < 4; ++c) EXPECT_EQ(result_.wb_gain[c], held.wb_gain[c]) << c;
  run(grey_scene(6500), 1);  // frame 51 runs and moves toward daylight
  EXPECT_GT(static_cast<int>(result_.color_temp), static_cast<int>(held.color_temp));
}

TEST_F(Awb, MoreThanFiveLightsInABandKeepTheFirstFive) {
  set_lights({2800, 4000, 5000, 5500, 6000, 6500, 7000, 7500, 8000});
  ASSERT_EQ(ops_->SetParams(a_, a_, nullptr), 0);
  EXPECT_EQ(a_->list_cnt[AWB_DAY], AWB_LIST_MAX);
  EXPECT_EQ(a_->lists[AWB_DAY][AWB_LIST_MAX - 1].ct, 7000);
  EXPECT_NEAR(a_->curves[AWB_DAY][15].ct, 7000, 15);
  // The junction lists next to the Day list are intact.
  EXPECT_EQ(a_->lists[AWB_AH2FLUO][0].ct, 2800);
  run(grey_scene(5500), 60);
  EXPECT_NEAR(static_cast<int>(result_.color_temp), 5500, 300);
}

TEST_F(Awb, SpeedAboveTheTableIsClampedToItsLastRow) {
  for (int speed : {47, 200}) {
    SCOPED_TRACE(speed);
    SetUp();
    a_->speed = speed;
    ASSERT_EQ(ops_->SetParams(a_, a_, nullptr), 0);
    EXPECT_EQ(a_->speed, 47);
    run(grey_scene(6500), 40);
    run(grey_scene(2800), 40);
    EXPECT_LT(static_cast<int>(result_.color_temp), 6500);
    EXPECT_GT(result_.wb_gain[3], 256);
  }
}

TEST_F(Awb, NullArgumentsFailAndLeaveUsableGains) {
  awb_result_t r{};
  EXPECT_EQ(ops_->Run(a_, nullptr, &r), -1);
  EXPECT_EQ(r.wb_gain[0], 570);
  EXPECT_EQ(r.wb_gain[3], 511);
  EXPECT_EQ(r.color_temp, 6500u);
  a_->type = 1;
  EXPECT_EQ(ops_->SetParams(a_, a_, nullptr), -1);
}

}  // namespace
