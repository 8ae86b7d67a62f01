// JPEG device settings that reach the engine: the status report, a new
// base configuration, overlay covers, the region-of-interest log, and the
// engine generations (window addresses shifted or not).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "jpeg_test_support.h"
#include "overlay_support.h"
#include "venc/venc_isp.h"

namespace {

// Sends settings to a JPEG encoder and judges them from outside: by the status text, the log, the
// output flags, or the finished picture as ffmpeg, ffprobe and exiftool read it. In the encoding
// tests the settings go in first, then init, then encode, and the output is fetched with take and
// give_back or with next. Pictures bound for the tools are first saved under root_, since those
// programs need a file path. The engine cases build on the same fixture and add a pair of version
// numbers.
class JpegParams : public VencTest {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = root_ + "/" + name;
    jpegtest::save(path, bytes);
    return path;
  }
};

TEST_F(JpegParams, StatusReportGoesToTheEngineChannel) {
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, 320, 240, "nv12");
  jpegtest::Encoder enc;
  ASSERT_EQ(enc.set_int(VENC_IndexParamChannelNum, 3), 0);
  const int proc[4] = {1, 1, 1000, 1000};
  ASSERT_EQ(enc.set(VENC_IndexParamProcSet, proc), 0);
  EXIFInfo e{};
  e.ThumbWidth = 80;
  e.ThumbHeight = 60;
  ASSERT_EQ(enc.set(VENC_IndexParamJpegExifInfo, &e), 0);
  ASSERT_EQ(enc.set_int(VENC_IndexParamJpegQuality, 77), 0);
  ASSERT_TRUE(enc.init(320, 240));
  ASSERT_EQ(enc.encode(src), 0);
  // Asked for by the number set as the channel above, so a report filed under another channel
  // would fail the searches below.
  const std::string text = board::ve_sim_proc_info(3);
  EXPECT_NE(text.find("begin venc channel[3]: jpeg enc info"), std::string::npos) << text;
  EXPECT_NE(text.find("quality:77, rotage:0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("inputWxH:320x240, outputWxH:320x240\n"), std::string::npos) << text;
  EXPECT_NE(text.find("thumb_size:80x60\n"), std::string::npos) << text;
  ASSERT_EQ(VideoEncUnInit(enc.get()), 0);
  EXPECT_EQ(board::ve_sim_proc_info(3), "");  // stopped at uninit
}

TEST_F(JpegParams, NewBaseConfigurationChangesTheSizeAndDropsTheExifBlock) {
  JPEG_REQUIRE_TOOLS("ffmpeg", "ffprobe");
  jpegtest::Encoder enc;
  EXIFInfo e{};
  e.ThumbWidth = 80;
  e.ThumbHeight = 60;
  ASSERT_EQ(enc.set(VENC_IndexParamJpegExifInfo, &e), 0);
  ASSERT_TRUE(enc.init(640, 480));
  ASSERT_EQ(enc.encode(jpegtest::test_picture(root_, 640, 480, "nv12")), 0);
  jpegtest::Frame f;
  ASSERT_TRUE(enc.take(&f));
  // 5 is 4 + 1; after the new configuration only the 1 remains.
  EXPECT_EQ(f.out.nFlag, 5u);
  // f is used again for the second picture, so the first is handed back before take overwrites it.
  enc.give_back(&f);
  ASSERT_EQ(enc.reconfigure(320, 240), 0);
  const std::vector<uint8_t> small = jpegtest::test_picture(root_, 320, 240, "nv12");
  ASSERT_EQ(enc.encode(small), 0);
  ASSERT_TRUE(enc.take(&f));
  EXPECT_EQ(f.out.nFlag, 1u);  // thumbnail and EXIF-only flags cleared
  const std::string file = write("reconf.jpg", f.bytes);
  EXPECT_EQ(jpegtest::probe(file), "mjpeg 320 240 yuvj420p");
  // The first 320 x 240 bytes of an NV12 picture are its luma plane, so small can be compared
  // directly with the decoded luma.
  EXPECT_GE(jpegtest::psnr(jpegtest::decoded_luma(file, 320, 240), small.data(), 320u * 240), 30.0);
  enc.give_back(&f);
}

TEST_F(JpegParams, OverlayCoverIsBlendedIntoThePicture) {
  JPEG_REQUIRE_TOOLS("ffmpeg", "ffprobe");
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, 320, 240, "nv12");
  jpegtest::Encoder enc;
  VencOverlayInfo ov = venctest::solid_cover_overlay();
  ASSERT_EQ(enc.set(VENC_IndexParamSetOverlay, &ov), 0) << all_lines();  // before init
  ASSERT_TRUE(enc.init(320, 240));
  ASSERT_EQ(enc.encode(src), 0);
  const std::string file = write("overlay.jpg", enc.next());
  EXPECT_EQ(jpegtest::decode_errors(file), "");
  const std::vector<uint8_t> y = jpegtest::decoded_luma(file, 320, 240);
  // The loop and the iterator below index y without checks, so a failed or short decode must stop
  // the test here.
  ASSERT_EQ(y.size(), 320u * 240);
  double inside = 0;
  int n = 0;
  // Averages 40 rows of 56 columns, 2240 samples, so coding noise in single samples hardly moves
  // the mean.
  for (int row = 20; row < 60; ++row)
    for (int col = 36; col < 92; ++col, ++n) inside += y[static_cast<size_t>(row) * 320 + col];
  EXPECT_NEAR(inside / n, 200, 3);
  // Outside the cover the picture is the source.
  std::vector<uint8_t> below(y.begin() + 320 * 80, y.end());
  // Rows 80 to 239 are 51200 samples. The same offset in src stays within its luma plane, which
  // ends at 76800.
  EXPECT_GE(jpegtest::psnr(below, src.data() + 320 * 80, below.size()), 30.0);
}

TEST_F(JpegParams, RegionSetIsLogged) {
  jpegtest::Encoder enc;
  IspRoiSet roi{};
  roi.bEnable = 1;
  roi.num = 2;
  // The values are left, top, width, height, while the log names the top first. rect[0] stays all
  // zero although num is 2.
  roi.rect[1] = {16, 32, 64, 48};
  ASSERT_EQ(enc.set(VENC_IndexParamRoiSet, &roi), 0);
  EXPECT_TRUE(logged("ROI:bEnable=1, num=2"));
  EXPECT_TRUE(logged("sRect[1]:nTop=32, nLeft=16, nWidth=64, nHeight=48"));
}

struct EngineCase {
  uint32_t ic, top;
};

// VencTest already brings the gtest base class, so the parameter comes from WithParamInterface;
// TestWithParam would add a second one.
class JpegEngines : public JpegParams, public ::testing::WithParamInterface<EngineCase> {};

TEST_P(JpegEngines, PictureWithThumbnailDecodes) {
  JPEG_REQUIRE_TOOLS("ffmpeg", "ffprobe", "exiftool");
  // Set before the encoder object exists, so its whole set-up runs under this case's versions.
  board::ve_sim_set_version(GetParam().ic, GetParam().top);
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, 640, 480, "nv12");
  jpegtest::Encoder enc;
  EXIFInfo e{};
  std::strcpy(e.CameraMake, "DoorMaker");
  e.ThumbWidth = 160;
  e.ThumbHeight = 120;
  ASSERT_EQ(enc.set(VENC_IndexParamJpegExifInfo, &e), 0);
  ASSERT_TRUE(enc.init(640, 480));
  ASSERT_EQ(enc.encode(src), 0) << all_lines();
  const std::string file = write("engine.jpg", enc.next());
  EXPECT_EQ(jpegtest::probe(file), "mjpeg 640 480 yuvj420p");
  EXPECT_EQ(jpegtest::decode_errors(file), "");
  EXPECT_GE(jpegtest::psnr(jpegtest::decoded_luma(file, 640, 480), src.data(), 640u * 480), 30.0);
  const std::string thumb = root_ + "/engine_thumb.jpg";
  // The thumbnail is pulled out and probed by itself, because the main picture would decode just
  // as well without one.
  command_output("exiftool -b -ThumbnailImage '" + file + "' > '" + thumb + "'");
  EXPECT_EQ(jpegtest::probe(thumb), "mjpeg 160 120 yuvj420p");
}

INSTANTIATE_TEST_SUITE_P(Ics, JpegEngines,
                         ::testing::Values(EngineCase{0x21010, 0x30111}, EngineCase{0x21110, 0x30111},
                                           EngineCase{0x1718, 0}, EngineCase{0x1707, 0}));

}  // namespace
