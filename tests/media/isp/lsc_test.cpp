// Lens shading on a context of its own: the LSC table by colour temperature,
// analog gain and focus position, the MSC mesh with its OTP gains and corner
// correction on both mesh sizes and both focus modes, the WDR adjustment,
// and the lens centre with its distance shift.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "ctx_test_support.h"
#include "isp_ctx.h"
#include "isp_module_cfg.h"
#include "isp_settings.h"

namespace {

class Shading : public IspCtxTest {
 protected:
  void SetUp() override {
    IspCtxTest::SetUp();
    c_->module_cfg.module_enable = ISP_FEATURES_LSC | ISP_FEATURES_MSC;
    c_->settings.fixed_ct_enable = 1;
    for (float& g : c_->msc_otp_gain) g = 1.0f;
    c_->msc_corner_ratio = 1.0f;
  }
  // LSC table k: every entry 1000 + 100 k.
  void lsc_tables() {
    for (int k = 0; k < 12; ++k)
      for (int i = 0; i < 768; ++i) half(6332 + 2 * (k * 768 + i), static_cast<uint16_t>(1000 + 100 * k));
  }
  uint16_t lsc(int entry, int ch) const { return c_->lsc_table[4 * entry + ch]; }
  // MSC table k: every point 1000 + 100 k.
  void msc_tables() {
    for (int k = 0; k < 12; ++k)
      for (int i = 0; i < 1452; ++i) half(24980 + 2 * (k * 1452 + i), static_cast<uint16_t>(1000 + 100 * k));
  }
  void msc_ratios(float ratio, float lower) {
    for (int k = 0; k < 6; ++k) {
      std::memcpy(c_->cfg_area + 4 * (6218 + k), &ratio, 4);
      std::memcpy(c_->cfg_area + 4 * (6224 + k), &lower, 4);
    }
  }
};

// Tables 0..5 hold focus position 0, tables 6..11 position 1023: at 3450 K
// (between 2800 and 4100) that is 1150 near and 1750 far.
TEST_F(Shading, AfModesFollowTheFocusPosition) {
  lsc_tables();
  msc_tables();
  word(1580, 0);  // LSC AF
  word(6195, 0);  // MSC AF
  word(6194, 0);  // 16 x 16
  struct Case {
    const char* name;
    int t, pos, shift;
    uint32_t extra_enable;
    int want_lsc, want_msc;
  };
  const Case cases[] = {
      {"near", 3450, 0, 0, 0, 1150, 1150},
      {"far", 3450, 1023, 0, 0, 1750, 1750},
      {"middle", 3450, 512, 0, 0, 1450, 1450},
      {"before near", 3450, -40, 0, 0, 1150, 1150},
      {"beyond far", 3450, 5000, 0, 0, 1750, 1750},
      // AF takes the tables without the value shift.
      {"shift ignored", 3450, 512, 2, 0, 1450, 1450},
      // On a trigger: that trigger's tables, by position only.
      {"on a trigger", 4100, 512, 0, 0, 1200 + 300, 1200 + 300},
      // WDR with plain statistics: square root of value x 1024.
      {"wdr", 3450, 512, 0, ISP_FEATURES_WDR, 1218, 1218},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c_->module_cfg.module_enable = ISP_FEATURES_LSC | ISP_FEATURES_MSC | k.extra_enable;
    c_->settings.fixed_ct = k.t;
    word(1579, static_cast<uint32_t>(k.shift));
    config_lsc_table(c_, k.pos);
    config_msc_table(c_, k.pos);
    for (int e : {0, 100, 255})
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(lsc(e, ch), k.want_lsc) << e << "/" << ch;
        EXPECT_EQ(c_->msc_table[4 * e + ch], k.want_msc) << e << "/" << ch;
      }
  }
}

// Corner correction of channel 0 at the corner point (distance 9.8995) of a
// 16 x 16 mesh with a corner ratio below 1: FF takes the lower ratio of the
// tuning, AF always the full one.
TEST_F(Shading, MscCornerCorrectionOfTheTwoModes) {
  msc_tables();
  msc_ratios(50.0f, 10.0f);
  word(6194, 0);
  c_->msc_corner_ratio = 0.95f;
  c_->settings.fixed_ct = 3450;
  const int centre = 7 * 16 + 7;
  struct Case {
    const char* name;
    uint32_t mode;
    int pos, corner, flagged_corner;
  };
  // FF: 1150 x (1 - 0.10 x 9.8995 x 0.05) = 1093; flagged points use the
  // adjust ratio and corner ratio - 1: 1150 x (1 + 0.5 x 9.8995 x 0.05) = 1434.
  // AF at position 0: 1150 x (1 - 1.0 x 9.8995 x 0.05) = 580.
  const Case cases[] = {
      {"ff", 2, 512, 1093, 1434},
      {"af", 0, 0, 580, 1434},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    word(6195, k.mode);
    std::fill(std::begin(c_->msc_adjust), std::end(c_->msc_adjust), 0);
    config_msc_table(c_, k.pos);
    EXPECT_NEAR(c_->msc_table[0], k.corner, 1);
    EXPECT_EQ(c_->msc_table[4 * centre], 1150);  // no distance at the centre
    EXPECT_EQ(c_->msc_table[1], 1150);           // only channel 0 is corrected
    EXPECT_EQ(c_->msc_table[2], 1150);
    c_->msc_adjust[0] = 1;
    config_msc_table(c_, k.pos);
    EXPECT_NEAR(c_->msc_table[0], k.flagged_corner, 1);
  }
}

TEST_F(Shading, LscTableFollowsTheTemperatureBetweenDefaultTriggers) {
  lsc_tables();
  word(1580, 2);  // FF
  struct Case {
    int t, shift, want;
  };
  // Default triggers 2100, 2800, 4100, 5000, 5500, 6500.
  for (const Case& k : {Case{1500, 0, 1000}, Case{2100, 0, 1000}, Case{3450, 0, 1150}, Case{5000, 0, 1300},
                        Case{6500, 0, 1500}, Case{9000, 0, 1500}, Case{3450, 1, 575}}) {
    word(1579, static_cast<uint32_t>(k.shift));
    c_->settings.fixed_ct = k.t;
    config_lsc_table(c_, 512);
    for (int e : {0, 128, 255})
      for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(lsc(e, ch), k.want) << k.t << " shift " << k.shift;
  }
  EXPECT_EQ(c_->module_cfg.lsc_tbl, reinterpret_cast<const uint8_t*>(c_->lsc_table));
}

TEST_F(Shading, LscCompFlattensAboveTheHighGain) {
  lsc_tables();
  word(1580, 1);                  // COMP
  word(1579, 2);                  // shift 2
  word(1581, 64 | 256u << 12);    // 4x .. 16x (x 16 in 1/256)
  c_->settings.fixed_ct = 3450;
  struct Case {
    int again, want;
  };
  for (const Case& k : {Case{512, 1150 >> 2}, Case{5000, 256}, Case{(1024 + 4096) / 2, (287 + 256) / 2}}) {
    c_->ae.result.AGAIN = k.again;
    config_lsc_table(c_, 512);
    EXPECT_NEAR(lsc(10, 0), k.want, 1) << k.again;
    EXPECT_EQ(lsc(10, 0), lsc(200, 2));
  }
}

TEST_F(Shading, MscCornerRatioOfOneKeepsTheSourceTimesOtpGain) {
  word(6195, 2);  // FF
  word(6194, 0);  // 16 x 16
  for (int k = 0; k < 12; ++k)
    for (int i = 0; i < 1452; ++i) half(24980 + 2 * (k * 1452 + i), static_cast<uint16_t>(1000 + (i % 484)));
  for (int i = 0; i < 256; ++i) c_->msc_otp_gain[i] = 1.5f;
  c_->settings.fixed_ct = 3000;
  config_msc_table(c_, 512);
  for (int i : {0, 17, 255}) {
    const int s = i + 6 * (i / 16);  // the 16 x 16 mesh reads the top-left of the 22 x 22 grid
    EXPECT_EQ(c_->msc_table[4 * i], static_cast<uint16_t>(1.5 * (1000 + s))) << i;
    EXPECT_EQ(c_->msc_table[4 * i + 1], 1000 + s) << i;
  }
}

TEST_F(Shading, MeshWeightsOfTheLargeMeshStayInRangeAndSymmetric) {
  word(6195, 2);
  word(6194, 4);  // 22 x 22
  for (int k = 0; k < 12; ++k)
    for (int i = 0; i < 1452; ++i) half(24980 + 2 * (k * 1452 + i), 1000);
  // Adjust ratios (floats) of the six temperatures, and a corner ratio that
  // darkens the corners of every flagged point.
  for (int k = 0; k < 6; ++k) {
    const float r = 10.0f;
    std::memcpy(c_->cfg_area + 4 * (6218 + k), &r, 4);
    std::memcpy(c_->cfg_area + 4 * (6224 + k), &r, 4);
  }
  c_->msc_corner_ratio = 1.5f;
  for (int i = 0; i < 484; ++i) c_->msc_adjust[i] = 1;
  c_->settings.fixed_ct = 3000;
  config_msc_table(c_, 512);
  const uint16_t* t = c_->msc_table;
  for (int r = 0; r < 22; ++r)
    for (int q = 0; q < 22; ++q) {
      const int i = r * 22 + q, mirror = (21 - r) * 22 + (21 - q);
      EXPECT_EQ(t[4 * i], t[4 * mirror]) << r << "," << q;
      EXPECT_LE(t[4 * i], 1000);
      EXPECT_GE(t[4 * i], 1000 * (1 - 0.1 * 14.2 * 0.5)) << r << "," << q;
    }
  EXPECT_EQ(t[4 * (10 * 22 + 10)], 1000);  // the centre is not corrected
  EXPECT_LT(t[0], t[4 * (5 * 22 + 5)]);    // corners are darkest
}

TEST_F(Shading, LensCentreAndDistanceShift) {
  struct Case {
    uint32_t cx, cy;
    uint16_t x, y, shift;
  };
  for (const Case& k : {Case{2048, 2048, 960, 540, 13}, Case{0, 0, 0, 0, 15}, Case{4096, 2048, 1920, 540, 14}}) {
    word(1582, k.cx | k.cy << 16);
    config_lens_center(c_);
    EXPECT_EQ(c_->module_cfg.lsc_param[0], k.x);
    EXPECT_EQ(c_->module_cfg.lsc_param[1], k.y);
    EXPECT_EQ(c_->module_cfg.lsc_param[2], k.shift);
  }
}

}  // namespace
