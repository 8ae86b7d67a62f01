// Parameter sets written by the H.264 device through the engine's bit
// writer, judged by ffmpeg's header tracer.
#include <cstring>

#include "venc_api_support.h"

namespace {

class H264HeaderTest : public VencTest {
 protected:
  // Creates and initialises an encoder after `setup` has set parameters.
  template <typename Setup>
  std::string headers(uint32_t w, uint32_t h, Setup setup, uint32_t flags0 = 0) {
    enc_.reset(VideoEncCreate(VENC_CODEC_H264));
    if (!enc_) return "";
    setup(enc_.get());
    VencInitConfig c = config_of(w, h);
    c.flags0 = flags0;
    if (VideoEncInit(enc_.get(), &c) != 0) return "";
    return header_bytes(enc_.get());
  }
  EncoderPtr enc_;
};

TEST_F(H264HeaderTest, MainProfile1080pSpsAndPps) {
  std::string h = headers(1920, 1080, [](VideoEncoder* e) {
    VencH264Param p = main_profile_param();
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamH264Param, &p), 0);
  });
  ASSERT_GE(h.size(), 5u) << all_lines();
  EXPECT_EQ(h.substr(0, 5), std::string("\0\0\0\1\x67", 5));
  auto t = trace_headers(root_, h);
  EXPECT_EQ(traced(t, "profile_idc"), 77);
  EXPECT_EQ(traced(t, "level_idc"), 41);
  EXPECT_EQ(traced(t, "pic_width_in_mbs_minus1"), 119);
  EXPECT_EQ(traced(t, "pic_height_in_map_units_minus1"), 67);
  EXPECT_EQ(traced(t, "frame_cropping_flag"), 1);
  EXPECT_EQ(traced(t, "frame_crop_bottom_offset"), 4);
  EXPECT_EQ(traced(t, "entropy_coding_mode_flag"), 1);
  EXPECT_EQ(t.count("chroma_format_idc"), 0u);
  EXPECT_EQ(t.count("transform_8x8_mode_flag"), 0u);
}

TEST_F(H264HeaderTest, BaselineStaysCavlcEvenWithCabacAsked) {
  std::string h = headers(640, 368, [](VideoEncoder* e) {
    VencH264Param p = main_profile_param();
    p.nProfile = 66;
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamH264Param, &p), 0);
    int on = 1;
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamH264EntropyCodingCABAC, &on), 0);
  });
  auto t = trace_headers(root_, h);
  EXPECT_EQ(traced(t, "profile_idc"), 66);
  EXPECT_EQ(traced(t, "entropy_coding_mode_flag"), 0);
  EXPECT_EQ(traced(t, "frame_cropping_flag"), 0);
  EXPECT_EQ(t.count("chroma_format_idc"), 0u);
  EXPECT_EQ(t.count("transform_8x8_mode_flag"), 0u);
}

TEST_F(H264HeaderTest, HighProfileCarriesChromaFormatAnd8x8) {
  std::string h = headers(1280, 720, [](VideoEncoder* e) {
    VencH264Param p = main_profile_param();
    p.nProfile = 100;
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamH264Param, &p), 0);
  });
  auto t = trace_headers(root_, h);
  EXPECT_EQ(traced(t, "profile_idc"), 100);
  EXPECT_EQ(traced(t, "chroma_format_idc"), 1);
  EXPECT_EQ(traced(t, "transform_8x8_mode_flag"), 1);  // IC 0x21010 defaults it on
}

struct VuiCase {
  const char* name;
  int colour;
  long primaries, transfer, matrix;
};

class H264VuiTest : public H264HeaderTest, public ::testing::WithParamInterface<VuiCase> {};

TEST_P(H264VuiTest, AspectSignalAndTiming) {
  const VuiCase& vc = GetParam();
  std::string h = headers(1920, 1080, [&](VideoEncoder* e) {
    VencH264AspectRatio a{255, 4, 3};
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamH264AspectRatio, &a), 0);
    VencH264VideoSignal s{5, 0, vc.colour, vc.colour};
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamH264VideoSignal, &s), 0);
    VencH264VideoTiming tm{1000, 50000, 1};
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamH264VideoTiming, &tm), 0);
  });
  auto t = trace_headers(root_, h);
  EXPECT_EQ(traced(t, "vui_parameters_present_flag"), 1);
  EXPECT_EQ(traced(t, "aspect_ratio_idc"), 255);
  EXPECT_EQ(traced(t, "sar_width"), 4);
  EXPECT_EQ(traced(t, "sar_height"), 3);
  EXPECT_EQ(traced(t, "video_format"), 5);
  EXPECT_EQ(traced(t, "colour_primaries"), vc.primaries);
  EXPECT_EQ(traced(t, "transfer_characteristics"), vc.transfer);
  EXPECT_EQ(traced(t, "matrix_coefficients"), vc.matrix);
  EXPECT_EQ(traced(t, "num_units_in_tick"), 1000);
  EXPECT_EQ(traced(t, "time_scale"), 50000);
  EXPECT_EQ(traced(t, "fixed_frame_rate_flag"), 1);
}

INSTANTIATE_TEST_SUITE_P(Colours, H264VuiTest,
                         ::testing::Values(VuiCase{"bt601", 5, 5, 6, 5}, VuiCase{"bt709", 1, 1, 1, 1}),
                         [](const ::testing::TestParamInfo<VuiCase>& i) { return std::string(i.param.name); });

TEST_F(H264HeaderTest, ZeroTimeScaleIsLoggedAndAccepted) {
  enc_.reset(VideoEncCreate(VENC_CODEC_H264));
  ASSERT_TRUE(enc_);
  VencH264VideoTiming tm{1000, 0, 0};
  EXPECT_EQ(VideoEncSetParameter(enc_.get(), VENC_IndexParamH264VideoTiming, &tm), 0);
  EXPECT_TRUE(logged("time_scale error"));
}

// The length-prefixed form must describe the stream's own SPS.
TEST_F(H264HeaderTest, LengthPrefixedHeaderCopiesSpsProfileAndLevel) {
  std::string h = headers(1920, 1080, [](VideoEncoder* e) {
    VencH264Param p = main_profile_param();
    ASSERT_EQ(VideoEncSetParameter(e, VENC_IndexParamH264Param, &p), 0);
  }, 1);
  ASSERT_GT(h.size(), 12u) << all_lines();
  auto b = [&](size_t i) { return static_cast<uint8_t>(h[i]); };
  EXPECT_EQ(b(0), 1);
  EXPECT_EQ(b(1), 77);
  EXPECT_EQ(b(2), 0);
  EXPECT_EQ(b(3), 41);
  EXPECT_EQ(b(4), 0xFF);
  EXPECT_EQ(b(5), 0xE1);
  size_t sps_len = static_cast<size_t>(b(6)) << 8 | b(7);
  ASSERT_LT(8 + sps_len + 3, h.size());
  EXPECT_EQ(b(8), 0x67);
  EXPECT_EQ(b(9), 77);
  EXPECT_EQ(b(11), 41);
  EXPECT_EQ(b(8 + sps_len), 1);
  size_t pps_len = static_cast<size_t>(b(9 + sps_len)) << 8 | b(10 + sps_len);
  EXPECT_EQ(b(11 + sps_len), 0x68);
  EXPECT_EQ(h.size(), 11 + sps_len + pps_len);
}

}  // namespace
