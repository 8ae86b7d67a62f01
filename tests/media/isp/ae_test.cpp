// The AE entity on its own: exposure tables, metering, the decision and the
// staging of its outputs, fed with statistics frames built by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "ae_test_support.h"

namespace {

TEST_F(AeEntity, BuiltInTableSpansStepsZeroTo315) {
  EXPECT_EQ(r_.tbl_max_idx, 315);
  const ae_ev_set* norm = e()->pline[0];
  EXPECT_EQ(norm[0].ev, 4522u);
  EXPECT_NEAR(norm[0].exp_time, 125, 1);
  // 4.5 lines: the gain makes up for the half line the sensor cannot take.
  EXPECT_EQ(norm[0].exp_line, 4u * 16);
  EXPECT_GT(norm[0].total_gain, 256u);
  EXPECT_EQ(norm[25].ev, 2 * 4522u);
  EXPECT_EQ(norm[315].ev_idx, 315u);
  EXPECT_EQ(norm[316].ev, 0u);  // past the table's end
  // The walk starts in the middle of the table.
  EXPECT_EQ(r_.tbl_idx, 315 / 2);
  EXPECT_EQ(r_.EXP_LINES, static_cast<int32_t>(norm[157].exp_line));
}

TEST_F(AeEntity, FlickerTablesKeepWholePeriodsFromOnePeriodOn) {
  struct Case {
    int table;
    uint32_t period;
    uint32_t slack;  // 10 ms is 360 whole lines; 8333 us falls within a line
  };
  for (const Case c : {Case{1, 10000, 1}, Case{2, 8333, 28}}) {
    int long_rows = 0;
    for (int j = 0; j < r_.tbl_max_idx; ++j) {
      const ae_ev_set& row = e()->pline[c.table][j];
      EXPECT_EQ(row.ev, e()->pline[0][j].ev) << j;
      if (row.exp_time < c.period) continue;
      ++long_rows;
      const uint32_t periods = (row.exp_time + c.period / 2) / c.period;
      EXPECT_NEAR(row.exp_time, periods * c.period, c.slack * periods) << c.table << " step " << j;
    }
    EXPECT_GT(long_rows, 50) << c.table;
  }
}

TEST_F(AeEntity, InvalidTuningTableFallsBackToTheBuiltInOne) {
  p_->tbl_mode = 1;
  for (int t = 0; t < 3; ++t) p_->scene_tbl[t] = ae_default_tbl();
  p_->scene_tbl[0].rows[0].min_exp = 8000;
  p_->scene_tbl[0].rows[0].max_exp = 100;  // a valid first table ...
  p_->scene_tbl[2].rows[1].min_gain = 0;   // ... and an invalid third
  testing::internal::CaptureStdout();
  configure();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ISP_ERR]ae_check_tbl, line: "), std::string::npos) << out;
  EXPECT_NE(out.find("AE table is invalid!"), std::string::npos) << out;
  for (const ae_tbl& w : e()->working) EXPECT_EQ(std::memcmp(&w, &ae_default_tbl(), sizeof w), 0);
  // With valid tables they become the working ones.
  p_->scene_tbl[2].rows[1].min_gain = 256;
  configure();
  EXPECT_EQ(e()->working[0].rows[0].max_exp, 100);
}

TEST_F(AeEntity, NullArgumentsGiveSafeDefaults) {
  r_.AGAIN = r_.EXP_LINES = r_.DGAIN = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(ops_->Run(entity_.get(), nullptr, &r_), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[ISP_ERR]__ZqAeRun, line: "), std::string::npos);
  EXPECT_EQ(r_.AGAIN, 256);
  EXPECT_EQ(r_.EXP_LINES, 100);
  EXPECT_EQ(r_.DGAIN, 1024);
  EXPECT_EQ(r_.wdr_ratio_cur, 96);
  EXPECT_EQ(ops_->Run(nullptr, &stats_, &r_), -1);
  EXPECT_EQ(ops_->Run(entity_.get(), &stats_, nullptr), -1);
  void* out = nullptr;
  EXPECT_EQ(ops_->GetParams(nullptr, &out), -1);
  EXPECT_EQ(ops_->SetParams(nullptr, p_, &r_), -1);
  p_->type = 4;
  EXPECT_EQ(ops_->SetParams(entity_.get(), p_, &r_), -1);
}

TEST_F(AeEntity, IsoModeZeroTakesTheGainFromTheIsoSetting) {
  struct Case {
    int32_t iso;
    int32_t manual_gain;
    bool warns;
    int32_t max_again;  // 1/256
  };
  const Case cases[] = {
      {50, 32, true, 32 * 16},     // below 100: the manual gain
      {50, 0, true, 16 * 16},      // and without one, 1x
      {100, 0, false, 16 * 16},    // ISO 100 is 1x
      {400, 0, false, 64 * 16},    // ISO 400 is 4x
  };
  for (const Case& c : cases) {
    p_->settings.iso_mode = 0;
    p_->settings.iso_sensitivity = c.iso;
    p_->settings.gain = c.manual_gain;
    p_->iso_gain_factor = 16;
    p_->requested_idx = 300;  // a dark scene's step: the gain is needed
    p_->type = 2;
    testing::internal::CaptureStdout();
    ASSERT_EQ(ops_->SetParams(entity_.get(), p_, &r_), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("[ISP_WARN]iso_sensitivity = 50, iso_sensitivity must > 100!") != std::string::npos, c.warns)
        << c.iso << out;
    EXPECT_EQ(static_cast<int32_t>(r_.ev_set.again), c.max_again) << c.iso << " " << c.manual_gain;
    EXPECT_EQ(r_.ev_set.dgain, 1024u);
  }
}

TEST_F(AeEntity, SweepWithEqualEndsHoldsItsFirstValue) {
  p_->ae_enable = 0;
  p_->fixed_total_gain = 512;
  p_->fixed_lines = 1600;
  p_->line_sweep = {1, 800, 16, 800, 2};
  p_->gain_sweep = {1, 256, 16, 256, 2};
  for (uint32_t f = 0; f < 8; ++f) {
    ASSERT_EQ(run(f), 0);
    EXPECT_EQ(r_.EXP_LINES, 800);
    EXPECT_EQ(r_.AGAIN, 256);
    EXPECT_EQ(r_.ae_state, 0);
  }
  // A real sweep walks from first towards last and wraps.
  p_->line_sweep = {1, 800, 16, 864, 1};
  int32_t seen[6];
  for (uint32_t f = 0; f < 6; ++f) {
    run(f);
    seen[f] = r_.EXP_LINES;
  }
  EXPECT_EQ(seen[0], 800);
  EXPECT_EQ(seen[3], 848);
  EXPECT_EQ(seen[4], 800);
}

TEST_F(AeEntity, MeteringOfFlatFrames) {
  p_->settings.roi[0] = p_->settings.roi[1] = -1000;
  p_->settings.roi[2] = p_->settings.roi[3] = 1000;
  p_->type = 3;
  ASSERT_EQ(ops_->SetParams(entity_.get(), p_, &r_), 0);
  for (uint32_t lum : {128u, 250u, 5u}) {
    fill(lum);
    for (int mode : {0, 1, 2, 3}) {
      p_->settings.metering_mode = mode;
      EXPECT_EQ(ae_weighted_lum(e(), &stats_, &r_), static_cast<int32_t>(lum * 256)) << lum << " mode " << mode;
      EXPECT_EQ(r_.pic_lum, static_cast<int32_t>(lum));
    }
    EXPECT_EQ(ae_hist_mean(e(), &stats_), static_cast<int32_t>(lum * 256));
  }
  // Half the blocks bright, half dark: with bright weight 256 and dark
  // weight 256 each half weighs by its block maps.
  for (int b = 0; b < ISP_AE_WINS; ++b) stats_.lum[b] = b < ISP_AE_WINS / 2 ? 240 : 100;
  p_->settings.metering_mode = 0;
  const int32_t mixed = ae_weighted_lum(e(), &stats_, &r_);
  EXPECT_GT(mixed, 100 * 256);
  EXPECT_LT(mixed, 240 * 256);
}

TEST_F(AeEntity, RegionOfInterestMap) {
  p_->settings.roi[0] = p_->settings.roi[1] = -1000;
  p_->settings.roi[2] = p_->settings.roi[3] = 1000;
  for (int profile : {0, 1}) {
    p_->roi_profile = profile;
    ae_build_roi_map(e());
    const int edge = profile == 0 ? 0 : 7;
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c)
        EXPECT_EQ(e()->map_roi[r * 8 + c], (r == 0 || c == 0) ? edge : 32) << profile << " " << r << "," << c;
  }
  // A small window in the top-left corner weighs most there.
  p_->settings.roi[0] = p_->settings.roi[1] = -1000;
  p_->settings.roi[2] = p_->settings.roi[3] = -750;
  p_->roi_profile = 3;
  ae_build_roi_map(e());
  EXPECT_EQ(e()->map_roi[0], 32);
  EXPECT_LT(e()->map_roi[63], e()->map_roi[9]);
}

// Luminance of a frame whose delta from the 120 target is `steps` table steps.
uint32_t lum_for_steps(int steps) {
  for (uint32_t v = 1; v < 256; ++v) {
    const auto l = [](uint32_t x) { return static_cast<int>(std::lround(1000 * std::log2(x + 1.0))); };
    if ((l(120) - l(v) + 20) / 40 == steps) return v;
  }
  return 0;
}

TEST_F(AeEntity, DecisionSteps) {
  struct Case {
    const char* what;
    int steps;        // delta of the frames
    int speed;
    int ae_delay;
    uint32_t frame0;  // frame of the first run
    int moved[3];     // index change after the first three decisions
  };
  const Case cases[] = {
      {"on target", 0, 0, 0, 80, {0, 0, 0}},
      {"within tolerance", 2, 0, 0, 80, {0, 0, 0}},
      {"speed 0 moves the whole delta", 10, 0, 0, 80, {10, 10, 10}},
      {"speed 31 moves one step", 10, 31, 0, 80, {1, 1, 1}},
      {"darker moves down", -10, 0, 0, 80, {-10, -10, -10}},
      {"ae_delay 3 waits for the third", 10, 0, 3, 80, {0, 0, 10}},
  };
  for (const Case& c : cases) {
    SetUp();
    p_->settings.speed[0] = c.speed;
    p_->ae_delay = c.ae_delay;
    const uint32_t lum = lum_for_steps(c.steps);
    ASSERT_NE(lum, 0u) << c.what;
    fill(lum);
    p_->settings.metering_mode = 0;
    uint32_t frame = c.frame0;
    run(frame++);  // releases the start exposure; no decision yet
    for (int d = 0; d < 3; ++d) {
      const int before = static_cast<int>(r_.ev_set.ev_idx);
      run_until_decided(&frame);
      EXPECT_EQ(static_cast<int>(r_.ev_set.ev_idx) - before, c.moved[d]) << c.what << " decision " << d;
      EXPECT_EQ(r_.ae_state, c.moved[d] == 0 ? 2 : 1) << c.what << " decision " << d;
      EXPECT_EQ(r_.delta_exp_idx, c.steps) << c.what;
    }
  }
}

TEST_F(AeEntity, OutputsAreReleasedAfterTheirDelays) {
  p_->exp_delay = 4;
  p_->gain_delay = 3;
  fill(lum_for_steps(20));
  uint32_t frame = 80;
  for (int i = 0; i < 8; ++i) run(frame++);
  run_until_decided(&frame);
  ASSERT_EQ(e()->sensor_delay_cnt, 3);  // set to 4, one run already staged
  const ae_ev_set chosen = r_.ev_set;
  EXPECT_EQ(r_.EXP_LINES, static_cast<int32_t>(chosen.exp_line));  // count 4 = the exposure delay
  const int32_t again_before = r_.AGAIN;
  run(frame++);  // count 3 = the gain delay
  EXPECT_EQ(r_.AGAIN, static_cast<int32_t>(chosen.again));
  (void)again_before;
  run(frame++);  // count 2: the digital gain
  EXPECT_EQ(r_.DGAIN, static_cast<int32_t>(chosen.dgain));
  run(frame++);
  run(frame++);
  EXPECT_LT(e()->sensor_delay_cnt, 0);
}

}  // namespace
