// Rate-control arithmetic of the H.264 encoder: the QP/Qstep mapping and
// the initial QP taken from the bits per pixel.
#include <gtest/gtest.h>

#include "../../../media/venc/h264/h264_context.h"

namespace {

TEST(H264RcQstep, MappingRoundTripsEveryQp) {
  EXPECT_DOUBLE_EQ(h264Qstep(0), 0.625);
  EXPECT_DOUBLE_EQ(h264Qstep(51), 224.0);  // 0.875 x 2^8
  for (int q = 0; q <= 51; ++q) EXPECT_EQ(h264QpOfQstep(h264Qstep(q)), q) << q;
  EXPECT_EQ(h264QpOfQstep(0.1), 0);
  EXPECT_EQ(h264QpOfQstep(1000), 51);
}

struct InitCase {
  int w, h;
  double e;  // bits per pixel and frame
  int qp;
};

class H264RcInitTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(H264RcInitTest, InitialQpFollowsBitsPerPixel) {
  const InitCase& c = GetParam();
  H264Rc rc;
  rc.width = c.w;
  rc.height = c.h;
  rc.frame_rate = 25;
  rc.bit_rate = static_cast<float>(c.e * c.w * c.h * 25);
  rc.min_qp = 0;
  rc.max_qp = 51;
  EXPECT_EQ(h264RcInitSeq(&rc), c.qp);
}

INSTANTIATE_TEST_SUITE_P(H264, H264RcInitTest,
                         ::testing::Values(InitCase{1920, 1080, 0.034, 35}, InitCase{640, 360, 0.1, 33},
                                           InitCase{640, 360, 0.45, 20}, InitCase{640, 360, 0.7, 10},
                                           InitCase{3840, 2160, 0.15, 36}));

}  // namespace
