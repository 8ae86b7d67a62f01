// Tuning configuration: item byte counts by group and bits, moving items in
// and out, and the sensor OTP read with its failure path.
#include <cstring>
#include <memory>
#include <vector>

#include "isp_ctx.h"
#include "isp_dev.h"
#include "isp_test_support.h"
#include "isp_tuning.h"

namespace {

// Exercises the tuning area as one flat byte buffer: items are picked by a group number and a bit
// mask, copied out to a caller's buffer or back in, and the byte count returned by each call is
// checked. The round-trip tests first fill the area by sensor name and mode, then change values
// through the item calls and look at the raw area to see where they landed. The OTP tests need a
// media device, an opened ISP device and a context bound to it, in that order, because the read
// stores its result in the context.
struct CountCase {
  int group;
  uint32_t bits;
  int bytes;
};

class ItemCounts : public testing::TestWithParam<CountCase> {};

TEST_P(ItemCounts, MovesTheItemsBytes) {
  std::vector<uint8_t> cfg(ISP_CFG_AREA_SIZE, 0);
  // Larger than the largest item set in the table, 2 * 35052 = 70104 bytes.
  std::vector<uint8_t> buf(80000, 0);
  EXPECT_EQ(isp_cfg_get_items(cfg.data(), GetParam().group, GetParam().bits, buf.data()), GetParam().bytes);
  EXPECT_EQ(isp_cfg_set_items(cfg.data(), GetParam().group, GetParam().bits, buf.data()), GetParam().bytes);
}

// A bit that selects no item gives 0 bytes, while a group outside 1 to 5 gives -1.
INSTANTIATE_TEST_SUITE_P(
    Groups, ItemCounts,
    testing::Values(CountCase{1, 0x3F, 216}, CountCase{1, 0x20, 128}, CountCase{5, 0x4000, 788},
                    CountCase{5, 0x1FFFF, 8524},
                    CountCase{2, 0x3FFFFF, 6432}, CountCase{3, 0xFFF, 436},
                    CountCase{4, 0x1, 18464}, CountCase{4, 0x1000, 2 * 35052}, CountCase{4, 0x2, 30736},
                    CountCase{1, 0x40, 0}, CountCase{0, 0x1, -1}, CountCase{6, 0x1, -1}));

TEST(TuningItems, SwitchesRoundTripAndIsoScaleIsApplied) {
  std::vector<uint8_t> cfg(ISP_CFG_AREA_SIZE, 0);
  ASSERT_EQ(isp_cfg_find(cfg.data(), "gc2053_mipi", 1920, 1080, 25, 0, 0, 0, 0), 0);
  uint32_t sw[32];
  ASSERT_EQ(isp_cfg_get_items(cfg.data(), 1, 0x20, sw), 128);
  // Item 0x20 starts at word 22 of the area, so area word 33 is entry 33 - 22 = 11 here.
  EXPECT_EQ(sw[33 - 22], 1u);  // AE on in the built-in tuning
  sw[33 - 22] = 0;
  ASSERT_EQ(isp_cfg_set_items(cfg.data(), 1, 0x20, sw), 128);
  uint32_t w33;
  std::memcpy(&w33, cfg.data() + 4 * 33, 4);
  EXPECT_EQ(w33, 0u);
  // Group 5 item 0x10: per row 20 values, row word 113 and a scale.
  std::vector<int32_t> iso(1240 / 4);
  // 1240 bytes are 310 words: 2 leading words, then 14 rows of 22. A row's scale is its last word,
  // so row 0 has it at 2 + 21.
  ASSERT_EQ(isp_cfg_get_items(cfg.data(), 5, 0x10, iso.data()), 1240);
  EXPECT_EQ(iso[2 + 21], 1);  // reading gives scale 1
  const int32_t v0 = iso[2];
  iso[2 + 21] = 3;            // row 0 scaled by 3
  iso[2 + 22 + 21] = 0;       // row 1: 0 counts as 1
  ASSERT_EQ(isp_cfg_set_items(cfg.data(), 5, 0x10, iso.data()), 1240);
  EXPECT_EQ(iso[2], 3 * v0);          // the caller's buffer is changed in place
  EXPECT_EQ(iso[2 + 22 + 21], 1);
  int32_t stored;
  std::memcpy(&stored, cfg.data() + ISP_CFG_ISO_OFF + 4 * (45 + 40), 4);
  EXPECT_EQ(stored, 3 * v0);
}

TEST(TuningItems, LookupFillsEveryBlock) {
  // The 0xEE fill makes a word that the lookup did not write recognisable.
  std::vector<uint8_t> cfg(ISP_CFG_AREA_SIZE, 0xEE);
  ASSERT_EQ(isp_cfg_find(cfg.data(), "other_sensor", 1280, 720, 30, 0, 0, 0, 0), 0);
  uint32_t gains[4];
  ASSERT_EQ(isp_cfg_get_items(cfg.data(), 3, 0x40, gains), 16);
  for (uint32_t g : gains) EXPECT_EQ(g, 1024u);  // 1x digital gain (1/1024)
  uint32_t last;
  std::memcpy(&last, cfg.data() + ISP_CFG_AREA_SIZE - 4, 4);
  EXPECT_NE(last, 0xEEEEEEEEu);
}

class SensorOtp : public BoardRoot {
 protected:
  void SetUp() override {
    BoardRoot::SetUp();
    params_.mdev = media_open("/dev/media0", 0);
    ASSERT_NE(params_.mdev, nullptr);
    ASSERT_EQ(isp_dev_open(&params_, 0), 0);
    dev_ = params_.dev[0];
    ctx_ = std::make_unique<isp_ctx_t>();
    isp_dev_bind_ctx(dev_, ctx_.get());
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, where dev_ may still be null and there is nothing
    // to unbind.
    if (dev_ == nullptr) return BoardRoot::TearDown();
    isp_sensor_otp_exit(dev_);
    isp_dev_unbind_ctx(dev_);
    isp_dev_close(&params_, 0);
    if (params_.mdev) media_close(params_.mdev);
    BoardRoot::TearDown();
  }
  isp_lib_context params_{};
  isp_dev* dev_ = nullptr;
  std::unique_ptr<isp_ctx_t> ctx_;
};

TEST_F(SensorOtp, ReadsTheCalibrationIntoTheCallersBuffer) {
  ASSERT_EQ(isp_sensor_otp_init(dev_), 0);
  EXPECT_EQ(ctx_->otp_status, 1);
  EXPECT_EQ(ctx_->otp[768], 600);  // the module's R reading
  isp_sensor_cfg_init(dev_);
  EXPECT_EQ(ctx_->sensor_info.width, 1920u);
  EXPECT_GE(ctx_->sensor_info.bayer_order, 4u);
}

TEST_F(SensorOtp, FailedReadLeavesFlatShading) {
  const int fd = dev_->sensor.fd;
  // An invalid descriptor makes the OTP request fail. The init call still returns 0, so the
  // failure shows only in otp_status and the log. The real descriptor is put back before later
  // calls use it.
  dev_->sensor.fd = -1;
  testing::internal::CaptureStdout();
  ASSERT_EQ(isp_sensor_otp_init(dev_), 0);
  dev_->sensor.fd = fd;
  EXPECT_EQ(ctx_->otp_status, -1);
  isp_sensor_cfg_init(dev_);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("VIDIOC_VIN_GET_SENSOR_OTP_INFO return error:"), std::string::npos) << out;
  EXPECT_NE(out.find("[ISP]otp disabled, msc use 1024"), std::string::npos) << out;
  for (size_t i = 0; i < 768; ++i) ASSERT_EQ(ctx_->otp[i], 1024) << i;
}

}  // namespace
