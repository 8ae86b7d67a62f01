// Register layer: module enable bits, table-update word, bitfield writers
// and the saturation check, on a load buffer of its own (ISP 1's map).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "isp_module_cfg.h"
#include "isp_regs.h"

namespace {

// Points ISP 1's global register map into a zeroed buffer, so a test reads back by byte offset
// what isp_hardware_update wrote. The map holds raw pointers into load_: the vector must not be
// resized after SetUp, and TearDown unmaps it before the buffer is freed.
class Regs : public ::testing::Test {
 protected:
  void SetUp() override {
    load_.assign(78400, 0);
    isp_map_reg_addr(1, load_.data());
    cfg_ = std::make_unique<isp_module_cfg>();
    cfg_->isp_id = 1;
  }
  void TearDown() override { isp_map_reg_addr(1, nullptr); }
  uint32_t word(uint32_t off) const {
    uint32_t v;
    std::memcpy(&v, load_.data() + off, 4);
    return v;
  }
  void set_word(uint32_t off, uint32_t v) { std::memcpy(load_.data() + off, &v, 4); }

  std::vector<uint8_t> load_;
  std::unique_ptr<isp_module_cfg> cfg_;
};

// The mask 0x2FFE is bits 1 to 11 and 13. They are all set whatever table_update held, here 0x55,
// and the field is cleared once the request is written, which is why the loop sets it again on
// each round.
TEST_F(Regs, EveryUpdateAsksForAllTablesAndKeepsBitsZeroAndTwelve) {
  for (uint32_t before : {0u, 0x1001u, 0xFFFFFFFFu}) {
    set_word(0x020, before);
    cfg_->module_enable = 0;
    cfg_->table_update = 0x55;
    isp_hardware_update(cfg_.get());
    EXPECT_EQ(word(0x020) & 0x2FFEu, 0x2FFEu) << before;
    EXPECT_EQ(word(0x020) & 0x1001u, before & 0x1001u) << before;
    EXPECT_EQ(cfg_->table_update, 0u);
  }
}

// One flag is enabled at a time and the whole of 0x1A0 is compared, so a stray bit from another
// module fails too. Some modules need a second bit elsewhere; a side_off of 0 means there is none.
// Clearing the flag must take both bits back.
TEST_F(Regs, EnableBitsFollowTheFlags) {
  struct Case {
    uint32_t flag, bit, side_off, side_bit;
  } cases[] = {
      {ISP_FEATURES_MSC, 1u << 22, 0, 0},         {ISP_FEATURES_BLC, 1u << 18, 0x100, 1u << 0},
      {ISP_FEATURES_LINEAR, 1u << 1, 0x100, 1u << 1}, {ISP_FEATURES_WDR, 1u << 2, 0x004, 1u << 14},
      {ISP_FEATURES_AE, 1u << 0, 0, 0},           {ISP_FEATURES_CNR, 1u << 23, 0, 0},
      {ISP_FEATURES_GCA, 1u << 28, 0, 0},
  };
  for (const Case& c : cases) {
    // Refilling in place keeps the buffer's address, so the register map stays valid.
    std::fill(load_.begin(), load_.begin() + 4096, 0);
    cfg_->module_enable = c.flag;
    isp_hardware_update(cfg_.get());
    EXPECT_EQ(word(0x1A0), c.bit) << std::hex << c.flag;
    if (c.side_off) {
      EXPECT_EQ(word(c.side_off) & c.side_bit, c.side_bit) << std::hex << c.flag;
    }
    cfg_->module_enable = 0;
    isp_hardware_update(cfg_.get());
    EXPECT_EQ(word(0x1A0), 0u) << std::hex << c.flag;
    if (c.side_off) {
      EXPECT_EQ(word(c.side_off) & c.side_bit, 0u) << std::hex << c.flag;
    }
  }
}

// In mode 2 the enable moves from bit 19 to bit 26, with extra bits in 0x100 and 0x1B0, and the
// gains go to three register pairs. Four different gains show which one lands in which half word:
// the odd index goes high.
TEST_F(Regs, DigitalGainModeTwoMovesItsEnableBit) {
  cfg_->module_enable = ISP_FEATURES_DG;
  for (int i = 0; i < 4; ++i) cfg_->dg_gain[i] = static_cast<uint16_t>(1024 + i);
  cfg_->dg_mode = 2;
  isp_hardware_update(cfg_.get());
  EXPECT_EQ(word(0x1A0), 1u << 26);
  EXPECT_EQ(word(0x100) & 4u, 4u);
  EXPECT_EQ(word(0x1B0) & 8u, 8u);
  for (uint32_t off : {0x360u, 0x0F4u, 0x10Cu}) EXPECT_EQ(word(off), 1025u << 16 | 1024u) << off;
  for (uint32_t off : {0x364u, 0x0F8u, 0x110u}) EXPECT_EQ(word(off), 1027u << 16 | 1026u) << off;
  cfg_->dg_mode = 0;
  isp_hardware_update(cfg_.get());
  EXPECT_EQ(word(0x1A0), 1u << 19);
  EXPECT_EQ(word(0x100) & 4u, 0u);
}

// Switching a module off clears its enable bit but leaves its settings. The new blc[0] of 1 is not
// written while BLC is off, so 0x104 still holds 64.
TEST_F(Regs, DisabledModuleKeepsItsRegisters) {
  cfg_->module_enable = ISP_FEATURES_BLC | ISP_FEATURES_AE;
  cfg_->blc[0] = 64;
  cfg_->blc[1] = 65;
  cfg_->blc[2] = 66;
  cfg_->blc[3] = 0x1FFF;
  cfg_->ae_win = {80, 66, 0, 4};
  isp_hardware_update(cfg_.get());
  EXPECT_EQ(word(0x104), 65u << 16 | 64u);
  EXPECT_EQ(word(0x1F0), 0x1FFFu << 16 | 66u);
  // 80 / 2 - 1 = 39 goes to the low half and 66 / 2 - 1 = 32 to the high half.
  EXPECT_EQ(word(0x600), 32u << 16 | 39u);  // size / 2 - 1
  EXPECT_EQ(word(0x604), 2u << 16);          // start / 2
  cfg_->module_enable = ISP_FEATURES_AE;
  cfg_->blc[0] = 1;
  isp_hardware_update(cfg_.get());
  EXPECT_EQ(word(0x104), 65u << 16 | 64u);
  EXPECT_EQ(word(0x1A0), 1u);
}

// The presets fill bits outside the fields, so a writer that stores whole words is caught. Gains
// take the low 12 bits of each half word, and the 0xF000 above them survives.
TEST_F(Regs, WritersChangeOnlyTheirOwnBits) {
  set_word(0x370, 0xF000F000u);
  set_word(0x1B0, 0xFFFFFFFFu);
  cfg_->module_enable = ISP_FEATURES_WB | ISP_FEATURES_AE;
  cfg_->wb_gain[0] = 300;
  cfg_->wb_gain[1] = 0;  // no white balance yet: 1x
  cfg_->ae_mode = 1;
  isp_hardware_update(cfg_.get());
  EXPECT_EQ(word(0x370), 0xF000F000u | 256u << 16 | 300u);
  // The AE mode sits in bits 4 and 5: mode 1 leaves bit 4 set and clears bit 5, and the other
  // thirty bits stay.
  EXPECT_EQ(word(0x1B0), 0xFFFFFFFFu & ~(2u << 4));
}

// Negative values are cut to the width of their field, which differs by register: 12 bits for the
// RGB coefficients, 13 for their offsets and 11 for the YUV coefficients. Without the masks the
// sign bits would spill into the neighbouring bits.
TEST_F(Regs, ColourMatricesUseTheCameraLayout) {
  cfg_->module_enable = ISP_FEATURES_RGB2RGB | ISP_FEATURES_RGB2YUV;
  const int16_t ccm[9] = {300, -30, -14, -20, 280, -4, 0, -60, 316};
  std::memcpy(cfg_->ccm, ccm, sizeof ccm);
  cfg_->ccm_off[0] = -8;
  cfg_->ccm_off[2] = 100;
  const int16_t yuv[9] = {263, 516, 100, -152, -298, 450, 450, -377, -73};
  std::memcpy(cfg_->yuv, yuv, sizeof yuv);
  cfg_->yuv_off[0] = 64;
  cfg_->yuv_off[1] = 512;
  isp_hardware_update(cfg_.get());
  EXPECT_EQ(word(0x440), (static_cast<uint32_t>(-30) & 0xFFF) << 16 | 300u);
  // The last coefficient shares its word with the first offset.
  EXPECT_EQ(word(0x450), (static_cast<uint32_t>(-8) & 0x1FFF) << 16 | 316u);
  EXPECT_EQ(word(0x454), 100u << 16);
  // yuv[3] = -152 is 2048 - 152 = 0x768 in 11 bits, above yuv[2] = 100 = 0x64.
  EXPECT_EQ(word(0x524), 0x7680064u);
  EXPECT_EQ(word(0x530), static_cast<uint32_t>(-73) & 0x7FF);
  EXPECT_EQ(word(0x534), 512u << 16 | 64u);
}

// The update picks its source from what the gamma array holds: nothing, 256 points per channel or
// 1024 points per channel. The order matters, as each step builds on the array left by the one
// before. An entry packs three 10-bit channels.
TEST_F(Regs, GammaTableFromEachSource) {
  cfg_->module_enable = ISP_FEATURES_GAMMA;
  auto entry = [this](int i) { return word(ISP_LOAD_GAMMA + 4 * i); };
  isp_hardware_update(cfg_.get());  // no curve: the 1/2.2 power curve
  EXPECT_EQ(entry(0), 0u);
  EXPECT_EQ(entry(1023), 1023u | 1023u << 10 | 1023u << 20);
  EXPECT_EQ(entry(512) & 0x3FF, 746u);  // 1023 * (512 / 1023)^(1 / 2.2), truncated
  for (int i = 0; i < 256; ++i)  // 256-point curves
    cfg_->gamma[i] = cfg_->gamma[256 + i] = cfg_->gamma[512 + i] = static_cast<uint16_t>(16 * i);
  isp_hardware_update(cfg_.get());
  // Entry 6 lies halfway between points 1 and 2: 16 + 8 = 24, and dropping two bits gives 6.
  EXPECT_EQ(entry(6) & 0x3FF, (16 + 16 * 2 / 4) / 4u);
  // Past the last point there is nothing to interpolate to, so the final entries hold it: 4080 / 4
  // = 1020.
  EXPECT_EQ(entry(1023) >> 20, 16u * 255 / 4);
  // The added 1 is lost when the value is divided by 4: 401 / 4 = 100.
  for (int i = 0; i < 3 * 1024; ++i) cfg_->gamma[i] = static_cast<uint16_t>(4 * (i % 1024) + 1);
  isp_hardware_update(cfg_.get());
  EXPECT_EQ(entry(100), 100u | 100u << 10 | 100u << 20);
}

// Three coefficients of 5 make 15, so the update reports the error and writes neither the register
// nor the table. The preset 0x484 and the non-zero table bytes make any such write visible. With 6
// + 5 + 5 = 16 both are written.
TEST_F(Regs, SaturationMustSumToSixteen) {
  cfg_->module_enable = ISP_FEATURES_SATU;
  set_word(0x490, 0x484);
  std::memset(cfg_->satu_table, 0x5A, sizeof cfg_->satu_table);
  cfg_->satu_coef[0] = cfg_->satu_coef[1] = cfg_->satu_coef[2] = 5;
  // The error goes to standard output, so the capture must start before the update and be read
  // back right after it.
  testing::internal::CaptureStdout();
  isp_hardware_update(cfg_.get());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ISP_ERR]isp_config_saturation, line: "), std::string::npos) << out;
  EXPECT_NE(out.find("Saturation SUM != 16 , sum = 15"), std::string::npos) << out;
  EXPECT_EQ(word(0x490), 0x484u);
  EXPECT_EQ(load_[ISP_LOAD_SATU], 0);
  EXPECT_EQ(word(0x1A0), 1u << 24);  // the enable bit is still set
  cfg_->satu_coef[0] = 6;
  isp_hardware_update(cfg_.get());
  EXPECT_EQ(word(0x490), 5u << 8 | 5u << 4 | 6u);
  EXPECT_EQ(load_[ISP_LOAD_SATU + 511], 0x5A);
}

// LSC reads its table through a pointer, and a null one leaves the buffer as it was, even with the
// module enabled. The CEM table is part of the configuration and is copied at once.
TEST_F(Regs, TablesWithoutASourceAreSkipped) {
  cfg_->module_enable = ISP_FEATURES_LSC | ISP_FEATURES_LINEAR | ISP_FEATURES_CEM;
  std::memset(cfg_->cem_table, 7, sizeof cfg_->cem_table);
  isp_hardware_update(cfg_.get());
  EXPECT_EQ(load_[ISP_LOAD_LSC], 0);
  EXPECT_EQ(load_[ISP_LOAD_CEM + 5887], 7);
  std::vector<uint8_t> lsc(ISP_LSC_TBL_SIZE, 9);
  // The configuration only borrows this pointer, so the vector has to live until the update has
  // run.
  cfg_->lsc_tbl = lsc.data();
  isp_hardware_update(cfg_.get());
  EXPECT_EQ(load_[ISP_LOAD_LSC + 2047], 9);
  EXPECT_EQ(load_[ISP_LOAD_LSC + 2048], 0);  // the next table is untouched
}

// An offset has a slot only if it is a known, aligned one: 0x1A2 falls inside a word and gives -1.
// Some slots stay null even when a buffer is mapped, so code that walks the map must check for
// that.
TEST(RegMap, SlotsAndNames) {
  EXPECT_EQ(isp_reg_slot(0x000), 0);
  EXPECT_EQ(isp_reg_slot(0x1A2), -1);
  EXPECT_EQ(isp_reg_slot(0x624), -1);
  EXPECT_GE(isp_reg_slot(ISP_LOAD_CEM), 0);
  std::vector<uint8_t> buf(78400);
  isp_map_reg_addr(1, buf.data());
  EXPECT_EQ(isp_regs[1][85], nullptr);
  EXPECT_EQ(isp_regs[1][86], nullptr);
  EXPECT_EQ(isp_regs[1][92], nullptr);
  // The map is global, so it is cleared before buf goes out of scope.
  isp_map_reg_addr(1, nullptr);
  EXPECT_STREQ(isp_feature_tbl[0].name, "ISP_FEATURES_AFS      \t");
  EXPECT_STREQ(isp_feature_tbl[28].name, "ISP_FEATURES_MSC      \t");
  uint32_t all = 0;
  for (const isp_feature& f : isp_feature_tbl) all |= f.flag;
  // Together the flags cover bits 0 to 30 without a gap; bit 31 belongs to no feature.
  EXPECT_EQ(all, 0x7FFFFFFFu);
}

}  // namespace
