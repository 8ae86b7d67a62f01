// The AE entity's scene measures on statistics built by the test: the
// backlight degree and luminance, the night weight, the WDR ratio and its
// staging, the sensor-delay sweep against a sensor with a known delay, and
// the calibration capture.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "ae_test_support.h"

namespace {

class AeMeasure : public AeEntity {
 protected:
  // The 24 x 16 blocks at `outer`, but a quarter of them at `inner`: the
  // middle of the picture (rows 4..11, columns 6..17) or, with `top`, the
  // top four rows. The histogram holds the blocks' levels.
  void scene(uint32_t inner, uint32_t outer, bool top = false) {
    std::memset(stats_.hist, 0, sizeof stats_.hist);
    for (int b = 0; b < ISP_AE_WINS; ++b) {
      const int row = b / 24, col = b % 24;
      const bool in = top ? row < 4 : row >= 4 && row < 12 && col >= 6 && col < 18;
      stats_.lum[b] = in ? inner : outer;
      stats_.hist[stats_.lum[b]] += 100;
    }
  }
  // Every block's colour sums give the block value `v`: 3 (R + G) + B over
  // a window of 24 x 16 pixels, which counts as 3.
  void block_values(const std::vector<int>& v) {
    p_->sensor.stat_w = 24;
    p_->sensor.stat_h = 16;
    for (int b = 0; b < ISP_AE_WINS; ++b) {
      stats_.R[b] = static_cast<uint32_t>(v[static_cast<size_t>(b)]);
      stats_.G[b] = stats_.B[b] = 0;
    }
  }
};

TEST_F(AeMeasure, OnePopulationIsNeitherBacklitNorFrontLit) {
  fill(90);
  p_->settings.backlight_w[0] = p_->settings.backlight_w[1] = 8;
  p_->settings.backlight_w[2] = p_->settings.backlight_w[3] = 8;
  const int32_t lum = ae_backlight_lum(e(), &stats_, &r_);
  EXPECT_EQ(r_.backlight_weight, 32);
  EXPECT_EQ(r_.dark_level, r_.bright_level);
  EXPECT_NEAR(lum, 90 * 256, 256);
}

// The same histogram (a quarter of the blocks at 40, the rest at 220) in
// two arrangements: a dark subject in the middle of a bright surround is
// backlit, and the subject then weighs more, so the measure falls toward
// it; a dark band along the top is not. A lit subject on a dark ground is
// the opposite of backlit.
TEST_F(AeMeasure, BacklitSubjectRaisesTheDarkPopulationsWeight) {
  p_->settings.backlight_w[0] = 4;   // dark weight when not backlit
  p_->settings.backlight_w[1] = 60;  // when fully backlit
  p_->settings.backlight_w[2] = p_->settings.backlight_w[3] = 8;
  scene(40, 220);
  const int32_t backlit = ae_backlight_lum(e(), &stats_, &r_);
  const int degree_backlit = r_.backlight_weight;
  EXPECT_LT(r_.dark_level, 50);
  EXPECT_GT(r_.bright_level, 200);
  EXPECT_GT(degree_backlit, 40);
  EXPECT_EQ(e()->bl_weight[0], 4 + degree_backlit * 56 / 64);
  scene(40, 220, true);
  const int32_t band = ae_backlight_lum(e(), &stats_, &r_);
  EXPECT_LT(r_.backlight_weight, 32);
  EXPECT_LT(backlit, band);
  scene(220, 40);
  ae_backlight_lum(e(), &stats_, &r_);
  EXPECT_LT(r_.backlight_weight, 16) << "a lit subject on a dark ground";
  // 90 against 160: the template path, still a degree in range and a
  // measure between the two populations.
  scene(90, 160);
  const int32_t moderate = ae_backlight_lum(e(), &stats_, &r_);
  EXPECT_LE(r_.backlight_weight, 64);
  EXPECT_GT(moderate, 90 * 256);
  EXPECT_LT(moderate, 160 * 256);
  // An empty histogram has no measure.
  std::memset(stats_.hist, 0, sizeof stats_.hist);
  EXPECT_EQ(ae_backlight_lum(e(), &stats_, &r_), -1);
}

TEST_F(AeMeasure, BacklightSwitchMixesTheMeasures) {
  scene(40, 220);
  p_->settings.backlight_w[0] = 4;
  p_->settings.backlight_w[1] = 60;
  p_->settings.backlight_w[2] = p_->settings.backlight_w[3] = 8;
  p_->settings.metering_mode = 0;
  ae_result_t probe{};
  const int64_t weighted = ae_weighted_lum(e(), &stats_, &probe);
  const int64_t hist = ae_hist_mean(e(), &stats_);
  const int64_t back = ae_backlight_lum(e(), &stats_, &probe);
  p_->backlight_sw = 1;
  uint32_t frame = 80;
  run(frame++);
  run_until_decided(&frame);
  EXPECT_EQ(r_.weight_lum, static_cast<int32_t>((hist + 2 * weighted + back) / 4 / 256));
  // The region-of-interest mode meters the region alone.
  p_->settings.metering_mode = 2;
  run_until_decided(&frame);
  EXPECT_EQ(r_.weight_lum, ae_weighted_lum(e(), &stats_, &probe) / 256);
}

TEST_F(AeMeasure, NightWeightByDistanceFromTheTablesEnd) {
  struct Case {
    int from_end, weight;
  };
  for (const Case c : {Case{0, 64}, Case{24, 64}, Case{25, 64}, Case{37, 33}, Case{49, 2}, Case{50, 0}, Case{300, 0},
                       Case{-5, 64}}) {
    ae_result_t r{};
    r.tbl_max_idx = 315;
    r.ev_set_last.ev_idx = static_cast<uint32_t>(315 - c.from_end);
    EXPECT_EQ(ae_night_weight(&r), c.weight) << c.from_end;
  }
}

TEST_F(AeMeasure, WdrRatioFollowsTheBrightShareSlowly) {
  p_->wdr_switch = 1;
  struct Case {
    int bright_blocks;  // of 192 pairs
    int ratio;
  };
  for (const Case c : {Case{0, 160}, Case{2, 160}, Case{192, 304}}) {
    std::vector<int> v(ISP_AE_WINS, 70);
    for (int i = 0; i < c.bright_blocks; ++i) v[static_cast<size_t>(i)] = v[static_cast<size_t>(i) + 192] = 140;
    block_values(v);
    // Start where the ratio already is: it stays.
    r_.wdr_ratio_cur = c.ratio;
    e()->wdr_change_cnt = 0;
    ae_wdr_ratio(e(), &stats_, &r_);
    EXPECT_EQ(r_.wdr_ratio_cur, c.ratio) << c.bright_blocks;
    EXPECT_EQ(e()->wdr_change_cnt, 0);
  }
  // All blocks bright: the aim is 304. Five off moves on the fourth frame
  // only, by the table's step for 5 (2).
  r_.wdr_ratio_cur = 299;
  for (int f = 1; f <= 4; ++f) {
    ae_wdr_ratio(e(), &stats_, &r_);
    EXPECT_EQ(r_.wdr_ratio_cur, f < 4 ? 299 : 301) << "frame " << f;
  }
  EXPECT_EQ(r_.hist_share[2], 10000);
  EXPECT_EQ(r_.hist_share[0], 100);  // below 1 %: 1 %
  // With the tuning's WDR switch off the sensor's own ratio holds.
  p_->wdr_switch = 0;
  p_->wdr_ratio = 16;
  ae_wdr_ratio(e(), &stats_, &r_);
  EXPECT_EQ(r_.wdr_ratio_cur, 256);
  EXPECT_EQ(e()->wdr_change_cnt, 0);
}

// WDR staging: the first frames run at the sensor's own ratio, the short
// exposure is the long one over it, and a new ratio reaches the sensor
// with the exposure and the ISP two runs before the count expires.
TEST_F(AeMeasure, WdrRatioIsStagedWithTheExposure) {
  p_->settings.wdr_flag = 1;
  p_->wdr_switch = 1;
  p_->wdr_ratio = 16;  // 16x
  p_->exp_delay = 4;
  p_->gain_delay = 3;
  std::vector<int> v(ISP_AE_WINS, 140);  // every block bright: the aim is 304
  block_values(v);
  fill(120);
  std::vector<ae_result_t> seen;
  for (uint32_t f = 0; f < 60; ++f) {
    run(f);
    seen.push_back(r_);
  }
  for (uint32_t f = 0; f <= 10; ++f) {
    EXPECT_EQ(seen[f].wdr_ratio_sensor, 256) << f;
    EXPECT_EQ(seen[f].wdr_ratio_isp, 256) << f;
  }
  EXPECT_EQ(seen[5].ev_set_short.exp_line, seen[5].ev_set.exp_line / 16);
  size_t sensor_at = 0, isp_at = 0;
  for (size_t f = 11; f < seen.size(); ++f) {
    if (!sensor_at && seen[f].wdr_ratio_sensor != 256) sensor_at = f;
    if (!isp_at && seen[f].wdr_ratio_isp != 256) isp_at = f;
  }
  ASSERT_NE(sensor_at, 0u) << "the ratio never moved";
  EXPECT_EQ(isp_at, sensor_at + 2);
  EXPECT_EQ(seen[isp_at].wdr_ratio_isp, seen[sensor_at].wdr_ratio_sensor);
  EXPECT_GT(seen.back().wdr_ratio_sensor, 256);
}

// The delay test against a sensor whose statistics show an output `delay`
// frames after it was programmed (1: in the next frame's statistics): the
// measured delay follows the sensor's, counted from the run that turned the
// sweep, one before its extreme value goes out.
TEST_F(AeMeasure, DelaySweepMeasuresTheSensorsDelay) {
  struct Case {
    int item;  // 1 lines, 2 analog gain, 4 digital gain
    int delay;
  };
  for (const Case c : {Case{1, 1}, Case{1, 2}, Case{1, 4}, Case{2, 3}, Case{4, 1}}) {
    SetUp();
    p_->delay_test_enable = 1;
    p_->delay_test_item = c.item;
    p_->fixed_lines = 1000;
    p_->fixed_total_gain = 256;
    std::deque<int> shown(static_cast<size_t>(c.delay), 0);
    for (uint32_t f = 3; f < 120; ++f) {
      const int level = shown.front();
      shown.pop_front();
      block_values(std::vector<int>(ISP_AE_WINS, std::min(245, 20 + level)));
      run(f);
      shown.push_back(c.item == 1 ? r_.EXP_LINES / 100 : c.item == 2 ? r_.AGAIN / 64 : r_.DGAIN / 300);
    }
    EXPECT_EQ(e()->delay.delay_cnt, c.delay + 1) << "item " << c.item << " delay " << c.delay;
    EXPECT_EQ(r_.ae_state, 0);
    EXPECT_EQ(r_.wdr_ratio_cur, 304);
  }
}

TEST_F(AeMeasure, DelayTestWithAnUnknownItemDoesNothing) {
  p_->delay_test_enable = 1;
  p_->delay_test_item = 7;
  p_->fixed_lines = 1000;
  p_->fixed_total_gain = 256;
  fill(100);
  for (uint32_t f = 3; f < 10; ++f) run(f);
  EXPECT_EQ(r_.EXP_LINES, 1000);
  EXPECT_EQ(e()->delay.frame_count, 0);
}

TEST_F(AeMeasure, CalibrationCapturesTheLowAndHighPoints) {
  struct Case {
    int sw, mode, point;
    bool low, high, sums;
  };
  const Case cases[] = {
      {1, 1, 1, true, false, true},  {1, 3, 3, false, true, true}, {1, 2, 1, false, false, false},
      {0, 1, 1, false, false, false},
  };
  for (const Case& c : cases) {
    SetUp();
    fill(60);  // below the 120 target: a positive delta every decision
    p_->settings.calib_switch = c.sw;
    p_->settings.calib_mode = c.mode;
    p_->settings.calib_point = c.point;
    r_.calib_sum = 5;
    uint32_t frame = 80;
    run(frame++);
    run_until_decided(&frame);
    const int delta = r_.delta_exp_idx;
    ASSERT_GT(delta, 0);
    EXPECT_EQ(e()->calib_lum[0], c.low ? 60 : 0) << c.sw << c.mode << c.point;
    EXPECT_EQ(e()->calib_lum[1], c.high ? 60 : 0) << c.sw << c.mode << c.point;
    // A switch of 0 clears the sum; mode 2 leaves it as it was.
    EXPECT_EQ(r_.calib_sum, c.sums ? 5 + delta : c.sw == 1 ? 5 : 0) << c.sw << c.mode << c.point;
  }
}

}  // namespace
