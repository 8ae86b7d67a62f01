// Gaps in the input of the H.264 encoder: empty records for missing frames
// (and the reset state when too many are missing), the temporal_id of the
// prefix NAL units in front of inserted P-skip frames, the references of
// layered streams after inserted P-skip frames, and the zeroed save-stream
// record the media platform sends before the first frame.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "h264_encode_support.h"

namespace {

using namespace h264test;

constexpr int W = 160, H = 96;
constexpr int64_t kIv = 40000;  // 25 fps

class H264GapTest : public VencTest {
 protected:
  void SetUp() override {
    VencTest::SetUp();
    if (!have_ffmpeg()) GTEST_FAIL() << "ffmpeg/ffprobe are not installed (scripts/setup installs them)";
  }
};

struct NullCase {
  const char* name;
  int missing;       // frames missing in the gap
  int inserted;      // empty records expected
  const char* log;   // expected log line start
};

class H264NullFrameTest : public H264GapTest, public ::testing::WithParamInterface<NullCase> {};

TEST_P(H264NullFrameTest, MissingFramesBecomeEmptyRecordsWithAdvancingPts) {
  const NullCase& c = GetParam();
  Encoder e(W, H, param_with_gop(250));
  ASSERT_EQ(set_fixed_qp(e, 30), 0);
  int on = 1;
  ASSERT_EQ(e.set(VENC_IndexParamSetNullFrame, &on), 0);
  ASSERT_TRUE(e.init());
  Picture pic(W, H, 100);
  ASSERT_EQ(e.encode(pic, 0), 0);
  ASSERT_EQ(e.encode(pic, kIv), 0);
  const int64_t after_gap = kIv * (2 + c.missing);
  ASSERT_EQ(e.encode(pic, after_gap), 0) << all_lines();
  ASSERT_EQ(e.frames.size(), 3u + c.inserted);
  for (int i = 0; i < c.inserted; ++i) {
    EXPECT_TRUE(e.frames[2 + i].empty()) << i;
    EXPECT_EQ(e.pts[2 + i], kIv * (2 + i)) << i;
  }
  EXPECT_FALSE(e.frames.back().empty());
  EXPECT_EQ(e.pts.back(), after_gap);
  if (c.log) {
    EXPECT_TRUE(logged(c.log)) << all_lines();
  }
  EXPECT_EQ(decode_errors(e.save(root_ + "/null.h264")), "");
}

INSTANTIATE_TEST_SUITE_P(
    H264, H264NullFrameTest,
    ::testing::Values(NullCase{"ThreeMissing", 3, 3, nullptr},
                      NullCase{"TwentyMissing", 20, 20, "h264_null_frm_inst:20-"},
                      // 5 x 25 + 1000 records exceed the manager's 1024.
                      NullCase{"TooManyForTheManager", 1000, 0, "h24_null_frm_rst:1000-"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(H264GapTest, ResetStateEndsAfterFiveSecondsOfRegularInput) {
  Encoder e(W, H, param_with_gop(250));
  ASSERT_EQ(set_fixed_qp(e, 30), 0);
  int on = 1;
  ASSERT_EQ(e.set(VENC_IndexParamSetNullFrame, &on), 0);
  ASSERT_TRUE(e.init());
  Picture pic(W, H, 100);
  int64_t pts = 0;
  ASSERT_EQ(e.encode(pic, pts), 0);
  pts += kIv * 1001;
  ASSERT_EQ(e.encode(pic, pts), 0);
  ASSERT_TRUE(logged("h24_null_frm_rst:")) << all_lines();
  // A gap while checking inserts nothing.
  pts += kIv * 4;
  ASSERT_EQ(e.encode(pic, pts), 0);
  EXPECT_TRUE(logged("h264_null_frm_chking:")) << all_lines();
  for (int i = 0; i < 126; ++i) {
    EXPECT_FALSE(logged("h264_null_frm_back_to_normal")) << i;
    pts += kIv;
    ASSERT_EQ(e.encode(pic, pts), 0);
  }
  EXPECT_TRUE(logged("h264_null_frm_back_to_normal:")) << all_lines();
  for (const std::string& f : e.frames) EXPECT_FALSE(f.empty());
  const size_t before = e.frames.size();
  pts += kIv * 3;  // two missing: filled again
  ASSERT_EQ(e.encode(pic, pts), 0);
  ASSERT_EQ(e.frames.size(), before + 3);
  EXPECT_TRUE(e.frames[before].empty());
  EXPECT_TRUE(e.frames[before + 1].empty());
}

// P-skip frames inserted into a two-layer stream carry the temporal_id of
// the layer their position belongs to; there is no layer 2.
TEST_F(H264GapTest, SkipFramesCarryTheTemporalIdOfTheirLayer) {
  VencH264Param p = param_with_gop(25);
  p.sGop.bValid = 1;
  p.sGop.eGopMode = 1;
  Encoder e(W, H, p);
  ASSERT_EQ(set_fixed_qp(e, 30), 0);
  int on = 1;
  ASSERT_EQ(e.set(VENC_IndexParamSetPSkip, &on), 0);
  int32_t svc[7] = {2, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(e.set(VENC_IndexParamH264SVCSkip, svc), 0);
  ASSERT_TRUE(e.init());
  Picture pic(W, H, 100);
  ASSERT_EQ(e.encode(pic, 0), 0);
  ASSERT_EQ(e.encode(pic, kIv), 0);
  ASSERT_EQ(e.encode(pic, kIv * 5), 0) << all_lines();  // three missing: frames 2, 3, 4
  ASSERT_EQ(e.frames.size(), 6u);
  for (int d = 2; d <= 4; ++d) {
    const std::string& f = e.frames[static_cast<size_t>(d)];
    ASSERT_GE(f.size(), 14u);
    const std::string prefix = std::string("\0\0\0\1\x0E\x80\x80", 7) + static_cast<char>((d % 2) * 32 + 7) + "\x20";
    EXPECT_EQ(f.substr(0, 9), prefix) << d;
    EXPECT_EQ(f.substr(9, 5), std::string("\0\0\0\1\x01", 5)) << d;
  }
  EXPECT_EQ(decode_errors(e.save(root_ + "/svc_skip.h264")), "");
}

struct LayerGapCase {
  const char* name;
  int layers, structure;
};

class H264LayerGapTest : public H264GapTest, public ::testing::WithParamInterface<LayerGapCase> {};

// P-skip frames inserted into a layered stream make every later frame of
// the GOP a reference picture and shift the list modifications; each coded
// frame must still predict from the picture the decoder takes. The static
// detail brightens by a step per input frame, so a frame decoded against
// the wrong picture is off by whole steps. Three gaps; the skip frames of
// the last one close the GOP.
TEST_P(H264LayerGapTest, SkipFramesKeepTheLayeredReferencesInStep) {
  const LayerGapCase& c = GetParam();
  constexpr int kInputs = 30;
  VencH264Param p = param_with_gop(25);
  p.sGop.bValid = 1;
  p.sGop.eGopMode = 1;
  Encoder e(W, H, p);
  ASSERT_EQ(set_fixed_qp(e, 16), 0);
  int on = 1;
  ASSERT_EQ(e.set(VENC_IndexParamSetPSkip, &on), 0);
  int32_t svc[7] = {c.layers, c.structure, 0, 0, 0, 0, 0};
  ASSERT_EQ(e.set(VENC_IndexParamH264SVCSkip, svc), 0);
  ASSERT_TRUE(e.init());
  const std::string raw = root_ + "/layers_src.yuv";
  std::ofstream src(raw, std::ios::binary);
  Picture shown(W, H);
  int64_t pts = 0;
  int expected = 0;
  for (int i = 0; i < kInputs; ++i) {
    const int step = (i == 5 || i == 12 || i == 20) ? 3 : 1;  // two frames missing
    for (int g = 1; g < step; ++g, ++expected)  // the decoder repeats the last picture
      src.write(reinterpret_cast<const char*>(shown.data.data()), static_cast<std::streamsize>(shown.data.size()));
    Picture pic(W, H);
    pic.fill_noise(7);
    for (int k = 0; k < W * H; ++k) {
      uint8_t& y = pic.data[static_cast<size_t>(k)];
      y = static_cast<uint8_t>(std::min(255, y + 5 * i));
    }
    src.write(reinterpret_cast<const char*>(pic.data.data()), static_cast<std::streamsize>(pic.data.size()));
    shown = pic;
    ++expected;
    pts += step * kIv;
    ASSERT_EQ(e.encode(pic, pts), 0) << i << all_lines();
  }
  src.close();
  ASSERT_EQ(static_cast<int>(e.frames.size()), expected);
  const std::string s = e.save(root_ + "/layers_gaps.h264");
  EXPECT_EQ(decode_errors(s), "");
  const std::string stats = root_ + "/layers_psnr.txt";
  run("ffmpeg -v error -f rawvideo -pix_fmt nv12 -s " + std::to_string(W) + "x" + std::to_string(H) +
      " -r 25 -i " + raw + " -i " + s + " -lavfi \"[1:v][0:v]psnr=stats_file=" + stats + "\" -f null - 2>&1");
  std::ifstream f(stats);
  int n = 0;
  for (std::string line; std::getline(f, line); ++n) {
    size_t at = line.find("psnr_y:");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_GE(std::atof(line.c_str() + at + 7), 33.0) << line;
  }
  EXPECT_EQ(n, expected);
}

INSTANTIATE_TEST_SUITE_P(H264, H264LayerGapTest,
                         ::testing::Values(LayerGapCase{"TwoLayers", 2, 2}, LayerGapCase{"ThreeLayers", 3, 4},
                                           LayerGapCase{"FourLayers", 4, 8}),
                         [](const auto& i) { return std::string(i.param.name); });

// The media platform always sends a save-stream record; a zeroed one asks
// for nothing and must not stop the first frame.
TEST_F(H264GapTest, ZeroedSaveStreamRecordLeavesTheFirstFrameAlone) {
  Encoder e(W, H, param_with_gop(25));
  ASSERT_EQ(set_fixed_qp(e, 30), 0);
  VencSaveBSFile rec{};
  ASSERT_EQ(e.set(VENC_IndexParamSaveBSFile, &rec), 0);
  ASSERT_TRUE(e.init());
  Picture pic(W, H, 100);
  ASSERT_EQ(e.encode(pic, 0), 0) << all_lines();
  ASSERT_EQ(e.encode(pic, kIv), 0) << all_lines();
  ASSERT_EQ(e.frames.size(), 2u);
  EXPECT_FALSE(logged("open bs_file fail"));
  EXPECT_EQ(decode_errors(e.save(root_ + "/save0.h264")), "");
}

}  // namespace
