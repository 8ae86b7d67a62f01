// High-profile H.264 streams on the simulated engine: the PPS allows the
// 8x8 transform, so every inter macroblock with coded luma carries
// transform_size_8x8_flag. Streams of both entropy coders, with I and P
// frames of moving detail, must decode silently in ffmpeg, be reported as
// High by ffprobe and still look like their source.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "h264_encode_support.h"

namespace {

using namespace h264test;

constexpr int W = 320, H = 240, kFrames = 12;

struct HighCase {
  const char* name;
  int cabac;
  int qp;
};

class H264HighProfileTest : public VencTest, public ::testing::WithParamInterface<HighCase> {
 protected:
  void SetUp() override {
    VencTest::SetUp();
    if (!have_ffmpeg()) GTEST_FAIL() << "ffmpeg/ffprobe are not installed (scripts/setup installs them)";
  }
};

TEST_P(H264HighProfileTest, StreamDecodesCleanAsHighProfile) {
  const HighCase& c = GetParam();
  VencH264Param p = param_with_gop(6);  // two I frames, ten P frames
  p.nProfile = 100;
  p.bEntropyCodingCABAC = c.cabac;
  Encoder e(W, H, p);
  ASSERT_EQ(set_fixed_qp(e, c.qp), 0);
  ASSERT_TRUE(e.init());
  const std::string raw = root_ + "/src.yuv";
  std::ofstream src(raw, std::ios::binary);
  Picture pic(W, H);
  for (int i = 0; i < kFrames; ++i) {
    // A static texture with a square of fresh detail that moves: P frames
    // get inter macroblocks with coded luma next to skipped ones.
    pic.fill_background();
    pic.square(24 + 12 * i, 40 + 6 * i, 80, static_cast<uint32_t>(i + 1));
    src.write(reinterpret_cast<const char*>(pic.data.data()), static_cast<std::streamsize>(pic.data.size()));
    ASSERT_EQ(e.encode(pic, i * 40000), 0) << i << all_lines();
  }
  src.close();
  ASSERT_EQ(e.frames.size(), static_cast<size_t>(kFrames));
  const std::string s = e.save(root_ + "/high.h264");

  std::multimap<std::string, long> t = trace_headers(root_, e.stream());
  EXPECT_EQ(traced(t, "profile_idc"), 100);
  EXPECT_EQ(traced(t, "transform_8x8_mode_flag"), 1);
  EXPECT_EQ(traced(t, "entropy_coding_mode_flag"), c.cabac);

  EXPECT_EQ(decode_errors(s), "");
  EXPECT_EQ(run("ffprobe -v error -count_frames -show_entries stream=profile,nb_read_frames -of csv=p=0 " + s),
            "High," + std::to_string(kFrames) + "\n");
  EXPECT_EQ(run("ffprobe -v error -show_frames -show_entries frame=pict_type -of csv=p=0 " + s),
            "I\nP\nP\nP\nP\nP\nI\nP\nP\nP\nP\nP\n");
  // A decoder that read the macroblocks differently from the engine would
  // drift away from the source.
  std::string out = run("ffmpeg -v info -f rawvideo -pix_fmt nv12 -s " + std::to_string(W) + "x" +
                        std::to_string(H) + " -r 25 -i " + raw + " -i " + s +
                        " -lavfi \"[1:v][0:v]psnr\" -f null - 2>&1");
  size_t at = out.find("average:");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GE(std::atof(out.c_str() + at + 8), 30.0) << out;
}

INSTANTIATE_TEST_SUITE_P(H264, H264HighProfileTest,
                         ::testing::Values(HighCase{"Cavlc", 0, 26}, HighCase{"Cabac", 1, 26},
                                           HighCase{"CabacLowQp", 1, 14}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
