// A rate the pictures cannot reach, far below or far above what they need:
// whatever path chooses a frame's QP (the rate control, the camera case's
// fixed I-frame QP, a super frame coded again, a dropped one), every frame
// of H.264 and H.265 stays within the configured QP range and the stream
// stays decodable. Far above, the rate control ends at the range's
// minimum (an easy scene at a high rate comes out well below the rate).
#include <string>
#include <vector>

#include "h264_encode_support.h"
#include "h265_test_support.h"
#include "venc_fixture.h"

namespace {

constexpr int kW = 320, kH = 240, kFrames = 20, kQpMin = 30, kQpMax = 33;
constexpr int kLowRate = 20000;       // bit/s: far below what 320x240 testsrc2 needs at QP 33
constexpr int kHighRate = 40000000;  // bit/s: far above what it gives at QP 30

struct RangeCase {
  const char* name;
  bool hevc;
  bool product_case;  // the camera case (index 1289; H.265 takes it from the low rate)
  int super_mode;     // 0 none, 1 drop, 2 code again
  int rate = kLowRate;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class VencQpRange : public VencTest, public ::testing::WithParamInterface<RangeCase> {
 protected:
  void SetUp() override {
    VencTest::SetUp();
    if (!h264test::have_ffmpeg()) GTEST_FAIL() << "ffmpeg/ffprobe are not installed (scripts/setup installs them)";
  }
};

template <typename E>
void configure(E& e, const RangeCase& c) {
  if (c.product_case) {
    int on = 1;
    ASSERT_EQ(e.set(VENC_IndexParamProductCase, &on), 0);
  }
  if (c.super_mode != 0) {
    // Maximum frame bits: every P frame is a super frame, and so are the I
    // frames unless they are dropped (a stream of nothing but dropped frames
    // would have no picture to judge).
    int32_t super[3] = {c.super_mode, c.super_mode == 1 ? 1000000 : 8000, 2000};
    ASSERT_EQ(e.set(VENC_IndexParamSuperFrameConfig, super), 0);
  }
}

TEST_P(VencQpRange, EveryFrameKeepsTheQpRange) {
  const RangeCase& c = GetParam();
  const std::vector<uint8_t> src = h265test::testsrc_nv12(root_, kW, kH, kFrames);
  ASSERT_EQ(src.size(), static_cast<size_t>(kW * kH * 3 / 2 * kFrames));
  const size_t fs = static_cast<size_t>(kW) * kH * 3 / 2;
  std::vector<int> qp;
  std::string stream;
  int queued = 0;
  if (c.hevc) {
    VencH265Param p = h265test::default_param(c.rate, 25, 10, 10);
    p.nQPMin = kQpMin;
    p.nQPMax = kQpMax;
    h265test::Encoder e(kW, kH, p);
    ASSERT_NO_FATAL_FAILURE(configure(e, c));
    ASSERT_TRUE(e.init()) << all_lines();
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(e.encode(src.data() + fs * i, i * 40000), 0) << all_lines();
    qp = e.qp;
    stream = e.stream();
    queued = static_cast<int>(e.frames.size());
  } else {
    VencH264Param p = main_profile_param();
    p.nBitrate = c.rate;
    p.nMaxKeyInterval = 10;
    p.nMinqp = kQpMin;
    p.nMaxqp = kQpMax;
    h264test::Encoder e(kW, kH, p);
    ASSERT_NO_FATAL_FAILURE(configure(e, c));
    ASSERT_TRUE(e.init()) << all_lines();
    for (int i = 0; i < kFrames; ++i) {
      const int rc = e.encode(src.data() + fs * i, i * 40000);
      ASSERT_TRUE(rc == 0 || rc == 9) << rc << all_lines();
    }
    qp = e.qp;
    stream = e.stream();
    queued = static_cast<int>(e.frames.size());
  }
  ASSERT_GT(queued, 0);
  for (size_t i = 0; i < qp.size(); ++i) {
    EXPECT_GE(qp[i], kQpMin) << "frame " << i;
    EXPECT_LE(qp[i], kQpMax) << "frame " << i;
  }
  // The QP each slice header carries agrees.
  const auto t = trace_headers(root_, stream, c.hevc ? "hevc" : "h264");
  auto range = t.equal_range("slice_qp_delta");
  int slices = 0;
  for (auto it = range.first; it != range.second; ++it, ++slices) {
    EXPECT_GE(26 + it->second, kQpMin);
    EXPECT_LE(26 + it->second, kQpMax);
  }
  EXPECT_EQ(slices, queued);
  if (c.rate == kHighRate) {
    // The last second's P frames sit at the minimum.
    for (int i = kFrames - 8; i < kFrames; ++i) {
      if (i % 10 != 0) {
        EXPECT_EQ(qp[static_cast<size_t>(i)], kQpMin) << "frame " << i;
      }
    }
  }
  const std::string path = root_ + (c.hevc ? "/out.h265" : "/out.h264");
  std::ofstream(path, std::ios::binary) << stream;
  EXPECT_EQ(h264test::decode_errors(path), "");
}

const RangeCase kCases[] = {
    {"H264", false, false, 0},
    {"H264ProductCase", false, true, 0},
    {"H264SuperFrameCodedAgain", false, false, 2},
    {"H264SuperFrameDropped", false, false, 1},
    {"H265CameraCase", true, false, 0},
    {"H265SuperFrameCodedAgain", true, false, 2},
    {"H265SuperFrameDropped", true, false, 1},
    {"H264HighRate", false, false, 0, kHighRate},
    {"H264ProductCaseHighRate", false, true, 0, kHighRate},
    {"H265HighRate", true, false, 0, kHighRate},
    {"H265CameraCaseHighRate", true, true, 0, kHighRate},
};

INSTANTIATE_TEST_SUITE_P(Paths, VencQpRange, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RangeCase>& i) { return std::string(i.param.name); });

}  // namespace
