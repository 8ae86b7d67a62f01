// User settings and the per-frame processing on a context of its own:
// control events and attributes with their change bits (also under racing
// setters), the windows, the RGB-to-YUV colour effects and hue, the gamma
// curves chosen by light value, the colour matrix by colour temperature, the
// defog strength and the WDR set-up with what it does to gamma, digital gain
// and colour matrix.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "isp/isp.h"
#include "ctx_test_support.h"
#include "isp_ctx.h"
#include "isp_module_cfg.h"
#include "isp_settings.h"

namespace {

class Frame : public IspCtxTest {
 protected:
  void SetUp() override {
    IspCtxTest::SetUp();
    isp_settings_defaults(c_);
    isp_take_changes(c_);
  }
};

TEST_F(Frame, ControlsStoreTheirValueAndRaiseTheirBitOnlyOnChange) {
  struct Case {
    uint32_t id;
    int32_t value;
    uint32_t bit;
    const int32_t* field;
    int32_t want;
  };
  const isp_user_settings& s = c_->settings;
  const Case cases[] = {
      {V4L2_CID_BRIGHTNESS, 0, 0, &s.brightness, 0},  // already 0: no bit
      {V4L2_CID_BRIGHTNESS, 40, ISP_CHANGE_BRIGHT, &s.brightness, 40},
      {V4L2_CID_CONTRAST, 12, ISP_CHANGE_CONTRAST, &s.contrast, 12},
      {V4L2_CID_SATURATION, 100, 0, &s.saturation, 100},  // the default
      {V4L2_CID_SATURATION, 150, ISP_CHANGE_SATU, &s.saturation, 150},
      {V4L2_CID_HUE, 30, ISP_CHANGE_HUE, &s.hue, 30},
      {V4L2_CID_SHARPNESS, 80, ISP_CHANGE_SHARP, &s.sharpness, 80},
      {V4L2_CID_AUTO_N_PRESET_WHITE_BALANCE, 2, ISP_CHANGE_WB, &s.wb_mode, 2},
      {V4L2_CID_WHITE_BALANCE_TEMPERATURE, 3300, ISP_CHANGE_WB, &s.color_temp, 3300},
      {V4L2_CID_ISO_SENSITIVITY, 3, 0, &s.iso, 800},
      {V4L2_CID_AUTO_EXPOSURE_BIAS, 0, 0, &s.ev_bias, -4},
      {V4L2_CID_AUTO_EXPOSURE_BIAS, 8, 0, &s.ev_bias, 4},
      {V4L2_CID_SCENE_MODE, 3, ISP_CHANGE_SCENE, &s.scene_mode, 3},
      {V4L2_CID_EXPOSURE_METERING, 1, ISP_CHANGE_AE_METER, &s.ae_metering_mode, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    isp_take_changes(c_);
    EXPECT_EQ(isp_ctrl_process(c_, k.id, k.value), 0);
    EXPECT_EQ(*k.field, k.want);
    EXPECT_EQ(isp_take_changes(c_), k.bit);
  }
  // The temperature control switched to manual white balance.
  EXPECT_EQ(s.wb_mode, 0);
}

TEST_F(Frame, UnknownControlsAndAttributesFailAndChangeNothing) {
  const isp_user_settings before = c_->settings;
  for (uint32_t id : {0x98195Fu, 0x981966u, uint32_t{V4L2_CID_HUE_AUTO}, uint32_t{V4L2_CID_COLORFX}})
    EXPECT_EQ(isp_ctrl_process(c_, id, 1), -1) << std::hex << id;
  int32_t buf[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(isp_attr_set(c_, 12, buf), -1);
  EXPECT_EQ(isp_attr_set(c_, 13, buf), -1);
  EXPECT_EQ(isp_attr_set(c_, 99, buf), -1);
  EXPECT_EQ(isp_attr_get(c_, 11, buf), -1);
  EXPECT_EQ(isp_attr_set(c_, 0, buf), 0);
  EXPECT_EQ(isp_attr_set(c_, 1, buf), 0);
  EXPECT_EQ(std::memcmp(&before, &c_->settings, sizeof before), 0);
  EXPECT_EQ(isp_take_changes(c_), 0u);
  EXPECT_EQ(isp_attr_set(nullptr, 2, buf), -1);
  EXPECT_EQ(isp_attr_get(nullptr, 2, buf), -1);
  // Through the API without a running ISP there is no context.
  EXPECT_EQ(isp_set_attr_cfg(0, 2, buf), -1);
  EXPECT_EQ(isp_get_attr_cfg(0, 12, buf), -1);
}

TEST_F(Frame, AttributesRoundTripAndRaiseTheirBits) {
  int32_t ir = 1, win[4] = {-500, -500, 500, 500}, blk[5] = {120, 256, 4096, 1, 16};
  ASSERT_EQ(isp_attr_set(c_, 9, &ir), 0);
  ASSERT_EQ(isp_attr_set(c_, 10, win), 0);
  ASSERT_EQ(isp_attr_set(c_, 8, blk), 0);
  EXPECT_EQ(isp_take_changes(c_), ISP_CHANGE_IR | ISP_CHANGE_AE_METER | ISP_CHANGE_ATTR8);
  EXPECT_EQ(c_->settings.ae_metering_mode, 2);
  ASSERT_EQ(isp_attr_set(c_, 9, &ir), 0);  // same value: no bit
  EXPECT_EQ(isp_take_changes(c_), 0u);
  int32_t got[5] = {};
  ASSERT_EQ(isp_attr_get(c_, 10, got), 0);
  EXPECT_EQ(std::memcmp(got, win, sizeof win), 0);
  c_->awb.result.color_temp = 4321;
  ASSERT_EQ(isp_attr_get(c_, 12, got), 0);
  EXPECT_EQ(got[0], 4321);
}

// Setters on four threads against the per-frame side taking the bits: each
// setter waits until its change has been taken before making the next one,
// so a single lost bit stalls it.
TEST_F(Frame, ChangeBitsAreNeverLostUnderRacingSetters) {
  constexpr int kCalls = 10000;
  void (*setters[4])(isp_ctx_t*, int32_t) = {isp_s_brightness, isp_s_contrast, isp_s_saturation, isp_s_hue};
  const uint32_t bits[4] = {ISP_CHANGE_BRIGHT, ISP_CHANGE_CONTRAST, ISP_CHANGE_SATU, ISP_CHANGE_HUE};
  std::atomic<int> taken[4] = {{0}, {0}, {0}, {0}};
  std::atomic<bool> stalled{false}, done{false};
  std::thread taker([&] {
    while (!done.load()) {
      const uint32_t b = isp_take_changes(c_);
      for (int k = 0; k < 4; ++k)
        if (b & bits[k]) taken[k].fetch_add(1);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      for (int i = 1; i <= kCalls && !stalled.load(); ++i) {
        setters[k](c_, i);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (taken[k].load() < i) {
          if (std::chrono::steady_clock::now() > until) {
            stalled.store(true);
            return;
          }
          std::this_thread::yield();
        }
      }
    });
  for (auto& t : threads) t.join();
  done.store(true);
  taker.join();
  EXPECT_FALSE(stalled.load()) << "a change bit was lost";
  for (int k = 0; k < 4; ++k) EXPECT_EQ(taken[k].load(), kCalls) << k;
}

TEST_F(Frame, WhiteBalanceWindowCoversTheGrid) {
  struct Case {
    int32_t win[4];
    isp_win want;
  };
  const Case cases[] = {
      {{-1000, -1000, 1000, 1000}, {60, 33, 0, 12}},
      {{-500, -500, 500, 500}, {30, 16, 480, 284}},
      {{0, -1000, 1000, 0}, {30, 16, 960, 14}},
  };
  for (const Case& k : cases) {
    isp_win w{};
    config_awb_window(k.win, 1920, 1080, &w);
    EXPECT_EQ(w.width, k.want.width);
    EXPECT_EQ(w.height, k.want.height);
    EXPECT_EQ(w.hstart, k.want.hstart);
    EXPECT_EQ(w.vstart, k.want.vstart);
  }
  // The change bit applies the window and restarts the AWB's frame count.
  c_->frame_cnt[FRM_AWB] = 77;
  isp_s_wb_mode(c_, 0);
  isp_apply_changes(c_);
  EXPECT_EQ(c_->module_cfg.awb_win.width, 60);
  EXPECT_EQ(c_->frame_cnt[FRM_AWB], 0u);
}

TEST_F(Frame, ColourEffectsAndHueRebuildTheYuvMatrix) {
  c_->settings.color_space = 0;
  // IR mode 1: grey luma row, no chroma.
  int32_t ir = 1;
  isp_attr_set(c_, 9, &ir);
  isp_apply_changes(c_);
  const int16_t grey[9] = {307, 614, 102, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(c_->module_cfg.yuv[i], grey[i]) << i;
  EXPECT_EQ(c_->module_cfg.yuv_off[0], 0);
  EXPECT_EQ(c_->module_cfg.yuv_off[1], 512);
  EXPECT_EQ(c_->module_cfg.yuv_off[2], 512);
  // Hue 0 restores the colour space's matrix as it is.
  c_->settings.hue = 5;
  isp_s_hue(c_, 0);
  isp_apply_changes(c_);
  const int16_t bt601[9] = {306, 601, 117, -173, -339, 512, 512, -429, -83};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(c_->module_cfg.yuv[i], bt601[i], 1) << i;
  EXPECT_EQ(c_->module_cfg.yuv_off[1], 512);
  // Hue 180 turns the chroma rows over.
  isp_s_hue(c_, 180);
  isp_apply_changes(c_);
  for (int i = 3; i < 9; ++i) EXPECT_NEAR(c_->module_cfg.yuv[i], -bt601[i], 1) << i;
  EXPECT_EQ(c_->module_cfg.yuv_off[1], 512);
}

TEST_F(Frame, GammaFollowsLightValueAndStaysInTwelveBits) {
  // Five tables of one value each; triggers 1300, 1100, 900, 600, 400.
  const uint16_t level[5] = {4000, 0, 2000, 4000, 1000};
  for (int t = 0; t < 5; ++t)
    for (int i = 0; i < 3072; ++i) half(59828 + 2 * (t * 3072 + i), level[t]);
  struct Case {
    int lv;
    int want;
  };
  const Case cases[] = {
      {1300, 4000},   // on trigger 0
      {1200, 2000},   // half way 0 -> 1
      {2500, 4095},   // extrapolated above table 0: clamped
      {750, 3000},    // half way 2 -> 3
      {0, 0},         // extrapolated below table 4: clamped at 0
      {400, 1000},
  };
  for (const Case& k : cases) {
    c_->ae_out.word5 = k.lv;
    config_gamma(c_);
    for (int i : {0, 1023, 2047, 3071}) EXPECT_EQ(c_->module_cfg.gamma[i], k.want) << "lv " << k.lv;
  }
  const int trig[5] = {1300, 1100, 900, 600, 400};
  EXPECT_EQ(lv_index(trig, 1200), 1);
  EXPECT_EQ(lv_index(trig, 900), 2);
  EXPECT_EQ(lv_index(trig, 500), 4);
}

TEST_F(Frame, ColourMatrixFollowsTheTemperature) {
  // Matrices whose every value is (T - 2700) / 10 at their temperature.
  for (int m = 0; m < 3; ++m)
    for (int i = 0; i < 12; ++i) half(93118 + 24 * m + 2 * i, static_cast<uint16_t>((m == 0 ? 0 : m == 1 ? 130 : 380)));
  c_->module_cfg.module_enable = ISP_FEATURES_RGB2RGB;
  c_->settings.fixed_ct_enable = 1;
  struct Case {
    int t, want;
  };
  for (const Case& k : {Case{2700, 0}, Case{4000, 130}, Case{5250, 255}, Case{6500, 380}, Case{1000, -20},
                        Case{9000, 430}}) {
    c_->settings.fixed_ct = k.t;
    config_color_matrix(c_);
    EXPECT_EQ(c_->module_cfg.ccm[0], k.want) << k.t;
    EXPECT_EQ(c_->module_cfg.ccm_off[2], k.want) << k.t;
  }
  c_->module_cfg.module_enable = 0;
  config_color_matrix(c_);
  EXPECT_EQ(c_->module_cfg.ccm[0], 256);
  EXPECT_EQ(c_->module_cfg.ccm[1], 0);
}

TEST_F(Frame, DefogStrengthStaysAPositiveDivisor) {
  for (int m = 0; m < 3; ++m)
    for (int i = 0; i < 9; ++i) half(93118 + 24 * m + 2 * i, i % 4 == 0 ? 256 : 0);
  c_->module_cfg.module_enable = ISP_FEATURES_RGB2RGB;
  c_->settings.defog_enable = 1;
  c_->settings.defog_mode = 1;
  c_->settings.defog_max = 1000;
  c_->ae.result.step_ratio = 256;
  auto matrix = [this](int level) {
    c_->settings.defog_level = level;
    config_color_matrix(c_);
    return std::vector<int16_t>(c_->module_cfg.ccm, c_->module_cfg.ccm + 9);
  };
  // Levels at and beyond 1023 act as the strongest usable one.
  const std::vector<int16_t> strongest = matrix(1022);
  EXPECT_EQ(matrix(1023), strongest);
  EXPECT_EQ(matrix(2000), strongest);
  EXPECT_NE(matrix(100), strongest);
  EXPECT_GT(matrix(100)[0], 256);
}

// The WDR set-up on the register image: thresholds by the hardware ratio,
// the light index of the ISO step, the companding sensor and the curves the
// tuning update builds when the tuning has none.
TEST_F(Frame, WdrSetUpFollowsTheHardwareRatio) {
  isp_module_cfg& m = c_->module_cfg;
  m.ae_bits[0] = 12;
  m.ae_bits[1] = 14;
  struct Case {
    const char* name;
    uint32_t enable;
    int ratio, light_index;
    uint16_t lo, hi, exp_ratio, slope;
  };
  const Case cases[] = {
      // A ratio of 0 counts as 256 (1x): exposure ratio 4096.
      {"ratio 0", ISP_FEATURES_WDR, 0, 0, 1000, 3000, 4096, 65536 / (187 - 62 + 1)},
      {"ratio 4x", ISP_FEATURES_WDR, 1024, 0, 1000, 3000, 1024, 65536 / (187 - 62 + 1)},
      // A bright ISO light index puts the high threshold at the exposure ratio.
      {"bright", ISP_FEATURES_WDR, 1024, 130, 1000, 1024, 1024, 65536 / (64 - 62 + 1)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    m.module_enable = k.enable;
    c_->ae.result.wdr_ratio_isp = k.ratio;
    c_->ae.result.wdr_ratio_sensor = c_->ae.result.wdr_ratio_cur = 0;
    const int r = k.ratio ? k.ratio : 256;
    c_->ae.result.sensor_wdr[0] = 3000 * r;
    c_->ae.result.sensor_wdr[1] = 1000 * r;
    c_->iso.result[1] = static_cast<uint32_t>(k.light_index);
    c_->settings.wdr_level = 7;
    config_wdr(c_, 0);
    EXPECT_EQ(m.wdr_param[0], k.lo);
    EXPECT_EQ(m.wdr_param[1], k.hi);
    EXPECT_EQ(m.wdr_param[2], k.exp_ratio);
    EXPECT_EQ(m.wdr_param[3], k.slope);
    EXPECT_EQ(m.wdr_word, 3072u | 60u << 16 | 7u << 24);
    EXPECT_EQ(c_->ae.result.wdr_ratio_isp, r);
    EXPECT_EQ(c_->ae.result.wdr_ratio_sensor, 256);
    EXPECT_EQ(c_->ae.result.wdr_ratio_cur, 256);
    EXPECT_EQ(m.wdr_src, nullptr);  // only the tuning update builds tables
  }

  // WDR off clears the line mode and leaves the parameter words.
  m.module_enable = 0;
  m.wdr_mode_word = 1;
  config_wdr(c_, 1);
  EXPECT_EQ(m.wdr_mode_word, 0);
  EXPECT_EQ(m.wdr_param[2], 1024);
}

TEST_F(Frame, WdrTablesOfTheTuningUpdate) {
  isp_module_cfg& m = c_->module_cfg;
  m.ae_bits[0] = 10;
  m.ae_bits[1] = 14;
  const auto curve = [&m](int which, int i) {
    uint16_t v;
    std::memcpy(&v, m.wdr_src + 2 * (4096 * which + i), 2);
    return v;
  };

  // No tuning curves: the default square-root and linear curves.
  m.module_enable = ISP_FEATURES_WDR;
  config_wdr(c_, 1);
  ASSERT_NE(m.wdr_src, nullptr);
  EXPECT_EQ(curve(0, 0), 0);
  EXPECT_EQ(curve(0, 1024), 2048);
  EXPECT_EQ(curve(0, 4095), 4095);
  EXPECT_EQ(curve(1, 1024), (16 * 1024) >> 2);
  EXPECT_EQ(curve(1, 4095), (1 << 14) - 1);
  EXPECT_EQ(m.decomp_table[0], 0);
  EXPECT_GT(m.decomp_table[4095], 60000);
  EXPECT_EQ(c_->ae_companding, 0);

  // Tuning curves are taken whole.
  half(108264 + 2 * 2048, 1234);
  config_wdr(c_, 1);
  EXPECT_EQ(m.wdr_src, c_->cfg_area + 108264);
  EXPECT_EQ(curve(0, 2048), 1234);

  // A companding sensor without tuning curves: the AE statistics are
  // companded and the curves follow the AE's data widths.
  half(108264 + 2 * 2048, 0);
  m.wdr_src = nullptr;
  std::memset(m.decomp_table, 0, sizeof m.decomp_table);
  c_->sensor_info.wdr_mode = 2;
  m.module_enable = 0;
  config_wdr(c_, 1);
  EXPECT_EQ(c_->ae_companding, 1);
  ASSERT_NE(m.wdr_src, nullptr);
  EXPECT_EQ(curve(0, 1024), 1024 >> 2);
  EXPECT_EQ(curve(0, 4095), (1 << 10) - 1);
  EXPECT_EQ(curve(1, 4095), (1 << 14) - 1);
  EXPECT_EQ(curve(1, 1024), static_cast<uint16_t>(16383 * std::sqrt(1024 / 4095.0)));
  EXPECT_GT(m.decomp_table[4095], 60000);
}

TEST_F(Frame, WdrReshapesGammaDigitalGainAndMatrix) {
  isp_module_cfg& m = c_->module_cfg;
  m.ae_bits[1] = 12;
  for (int t = 0; t < 5; ++t)
    for (int i = 0; i < 3072; ++i) half(59828 + 2 * (t * 3072 + i), static_cast<uint16_t>(i % 1024 * 4));
  for (int i = 0; i < 4; ++i) word(1575 + i, 1024);
  c_->ae_out.word5 = 1300;
  struct Case {
    const char* name;
    uint32_t enable;
    int companding;
    uint16_t gamma512, gamma1023, dg, ccm0;
  };
  const Case cases[] = {
      {"linear", ISP_FEATURES_DG | ISP_FEATURES_GAMMA, 0, 2048, 4092, 4096, 256},
      // The first channel re-indexed by i * i / 1023, the others copied.
      {"wdr", ISP_FEATURES_WDR | ISP_FEATURES_GAMMA, 0, 1024, 4092, 2048, 256 << 4},
      // Without the gamma module a square curve.
      {"wdr no gamma", ISP_FEATURES_WDR, 0, 1025, 4095, 2048, 256 << 4},
      // Companded statistics keep the digital gain as it is.
      {"wdr companded", ISP_FEATURES_WDR | ISP_FEATURES_GAMMA, 1, 1024, 4092, 4096, 256 << 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    m.module_enable = k.enable;
    c_->ae_companding = k.companding;
    config_gamma(c_);
    config_digital_gain(c_, 4096);
    config_color_matrix(c_);
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(m.gamma[1024 * ch + 512], k.gamma512) << ch;
      EXPECT_EQ(m.gamma[1024 * ch + 1023], k.gamma1023) << ch;
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.dg_gain[i], k.dg) << i;
    EXPECT_EQ(m.ccm[0], k.ccm0);
    EXPECT_EQ(m.ccm[4], k.ccm0);
    EXPECT_EQ(m.ccm[1], 0);
  }
}

}  // namespace
