// Motion-JPEG rate control driven with recorded frame sizes: the quality
// step of constant-rate and variable-rate streams, the clamps, and a
// setting it cannot follow.
#include <gtest/gtest.h>

#include <vector>

#include "../../../media/venc/jpeg/jpeg_context.h"
#include "venc_fixture.h"

namespace {

JpegRc make_rc(int rate, int max, int min, int fps) {
  JpegRc rc;
  rc.enable = 1;
  rc.bit_rate = rate;
  rc.max_bit_rate = max;
  rc.min_bit_rate = min;
  rc.frame_rate = fps;
  return rc;
}

// Qualities chosen before each frame of `sizes` (bits of the frames).
std::vector<int> replay(JpegRc* rc, int quality, const std::vector<int>& sizes) {
  std::vector<int> out;
  for (int bits : sizes) {
    quality = jpegRcUpdate(rc, quality);
    out.push_back(quality);
    rc->last_bits = bits;
  }
  out.push_back(jpegRcUpdate(rc, quality));
  return out;
}

TEST(JpegRcInit, DerivesPerFrameFigures) {
  JpegRc rc = make_rc(3000000, 4000000, 1000000, 25);
  ASSERT_TRUE(jpegRcInit(&rc, 80));
  EXPECT_EQ(rc.target, 120000);
  EXPECT_EQ(rc.tolerance, 6000);
  EXPECT_EQ(rc.frame_max, 160000);
  EXPECT_EQ(rc.frame_min, 40000);
  EXPECT_EQ(rc.prev_quality, 80);
  EXPECT_EQ(rc.last_bits, 0);
}

TEST(JpegRcInit, NeedsTheFrameRate) {
  JpegRc rc = make_rc(3000000, 3000000, 3000000, 0);
  EXPECT_FALSE(jpegRcInit(&rc, 80));
  EXPECT_EQ(rc.target, 0);
}

TEST(JpegRcConstant, FramesWithinFivePercentKeepTheQuality) {
  JpegRc rc = make_rc(2500000, 2500000, 2500000, 25);  // target 100000 bits
  ASSERT_TRUE(jpegRcInit(&rc, 80));
  const std::vector<int> sizes = {100000, 104900, 95100, 101000, 99000, 105000, 95000, 102500};
  for (int q : replay(&rc, 80, sizes)) EXPECT_EQ(q, 80);
}

struct StepCase {
  int quality;
  int bits;  // of the last frame; target 100000, tolerance 5000
  int next;
};

class JpegRcConstantStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(JpegRcConstantStep, MovesByOneAbove85ElseTwo) {
  const StepCase c = GetParam();
  JpegRc rc = make_rc(2500000, 2500000, 2500000, 25);
  ASSERT_TRUE(jpegRcInit(&rc, c.quality));
  rc.last_bits = c.bits;
  EXPECT_EQ(jpegRcUpdate(&rc, c.quality), c.next);
  EXPECT_EQ(rc.prev_quality, c.next);
}

INSTANTIATE_TEST_SUITE_P(Cases, JpegRcConstantStep,
                         ::testing::Values(StepCase{90, 80000, 91},    // small frame: up by 1
                                           StepCase{90, 120000, 89},   // big frame: down by 1
                                           StepCase{85, 80000, 87},    // 85 is not above 85
                                           StepCase{60, 120000, 58},
                                           StepCase{99, 50000, 100},   // above 99 becomes 100
                                           StepCase{11, 200000, 10},   // 9 or less becomes 10
                                           StepCase{60, 94999, 62}, StepCase{60, 105001, 58}));

TEST(JpegRcVariable, MovesByTwoOutsideThePerFrameRange) {
  JpegRc rc = make_rc(2500000, 5000000, 1250000, 25);  // per frame 200000 max, 50000 min
  ASSERT_TRUE(jpegRcInit(&rc, 70));
  const std::vector<int> sizes = {250000, 250000, 120000, 30000, 199999, 50000, 40000};
  // Before frame 1 nothing is known; then -2, -2, keep, +2, keep, keep, +2.
  EXPECT_EQ(replay(&rc, 70, sizes), (std::vector<int>{70, 68, 66, 66, 68, 68, 68, 70}));
}

class JpegRcLog : public VencTest {};

TEST_F(JpegRcLog, RatesThatFitNoModeKeepTheQualityWithTheMessage) {
  JpegRc rc = make_rc(2500000, 2000000, 1000000, 25);  // bit rate above the maximum
  ASSERT_TRUE(jpegRcInit(&rc, 70));
  rc.last_bits = 10;
  EXPECT_EQ(jpegRcUpdate(&rc, 70), 70);
  EXPECT_TRUE(logged("bitrate is error! bitrate=2500000, bitrate_max=2000000, bitrate_min=1000000")) << all_lines();
}

}  // namespace
