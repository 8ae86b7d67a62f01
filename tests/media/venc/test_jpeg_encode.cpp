// JPEG still pictures through the public encoder API over the simulated
// engine, judged by ffprobe/ffmpeg: the plain JFIF picture, 4:2:2 input,
// rotation, crop, and the motion-JPEG stream.
#include <gtest/gtest.h>

#include <vector>

#include "../../../media/venc/jpeg/jpeg_tables.h"
#include "jpeg_test_support.h"

namespace {

using jpegtest::be16;

// The parameterised crop fixtures below derive from this class too, so write() and the root_
// directory of VencTest serve every test here.
class JpegEncode : public VencTest {
 protected:
  // Saves under root_ and hands back the path, so it can go straight to the probe and decode
  // helpers. A name used twice in one test means the same path, which is why tests with several
  // pictures build the name from their parameter.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = root_ + "/" + name;
    jpegtest::save(path, bytes);
    return path;
  }
};

TEST_F(JpegEncode, Nv12PictureDecodesAsJfif) {
  JPEG_REQUIRE_TOOLS("ffmpeg", "ffprobe");
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, 1280, 720, "nv12");
  // NV12 holds a full luma plane and half as many chroma bytes: 1280 x 720 x 3 / 2 = 1382400. The
  // check is fatal because src.data() is later read by these dimensions.
  ASSERT_EQ(src.size(), 1280u * 720 * 3 / 2);
  jpegtest::Encoder enc;
  ASSERT_EQ(enc.set_int(VENC_IndexParamJpegQuality, 90), 0);
  ASSERT_TRUE(enc.init(1280, 720));
  ASSERT_EQ(enc.encode(src, 1234), 0) << all_lines();
  jpegtest::Frame f;
  ASSERT_TRUE(enc.take(&f));
  // The timestamp given to encode() must come back unchanged with the picture.
  EXPECT_EQ(f.out.nPts, 1234);
  // Exactly 1, not just bit 0: no EXIF record was set, so the value 4 that marks an EXIF block
  // must be absent.
  EXPECT_EQ(f.out.nFlag, 1u);
  EXPECT_EQ(f.pieces.size(), 1u);
  const std::string& s = f.bytes;
  ASSERT_GT(s.size(), 1000u);
  EXPECT_EQ(s.substr(0, 4), std::string("\xFF\xD8\xFF\xE0", 4));
  // The APP0 length counts its own two bytes but not the marker, and 16 means a JFIF header
  // without an embedded thumbnail.
  EXPECT_EQ(be16(s, 4), 16);
  // The explicit length keeps the terminating zero of the identifier in the comparison; a plain
  // literal would stop before it.
  EXPECT_EQ(s.substr(6, 5), std::string("JFIF\0", 5));
  // The picture must end with EOI on its very last byte, so the reported size may not include
  // padding.
  EXPECT_EQ(s.substr(s.size() - 2), std::string("\xFF\xD9", 2));
  EXPECT_EQ(s.find("Exif"), std::string::npos);
  const std::string file = write("plain.jpg", s);
  EXPECT_EQ(jpegtest::probe(file), "mjpeg 1280 720 yuvj420p");
  EXPECT_EQ(jpegtest::decode_errors(file), "");
  // The Y plane comes first in NV12, so the start of src serves directly as the luma reference.
  // JPEG is lossy, hence a PSNR floor of 30 dB instead of equality.
  EXPECT_GE(jpegtest::psnr(jpegtest::decoded_luma(file, 1280, 720), src.data(), 1280u * 720), 30.0);
  EXPECT_EQ(enc.give_back(&f), 0);
  // Once the frame is given back, no finished bitstream may be left in the encoder.
  EXPECT_EQ(VideoEncValidBitstreamCount(enc.get()), 0);
}

TEST_F(JpegEncode, QualityChangesTheTablesAndTheSize) {
  JPEG_REQUIRE_TOOLS("ffmpeg", "ffprobe");
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, 320, 240, "nv12");
  std::vector<size_t> sizes;
  // A new encoder for each quality keeps the three runs independent, so only q can explain a
  // difference in tables or size.
  for (int q : {20, 60, 95}) {
    jpegtest::Encoder enc;
    ASSERT_EQ(enc.set_int(VENC_IndexParamJpegQuality, q), 0);
    ASSERT_TRUE(enc.init(320, 240));
    ASSERT_EQ(enc.encode(src), 0);
    const std::string s = enc.next();
    // The first luminance DQT entry follows SOI, APP0 and the DQT header.
    const size_t dqt = s.find(std::string("\xFF\xDB\x00\x43\x00", 5));
    // The pattern ends in length 0x43 = 67 (2 length bytes, 1 table byte, 64 entries) and table
    // byte 0, so the first entry lies 5 bytes after the match.
    ASSERT_NE(dqt, std::string::npos);
    uint8_t scaled[64];
    // The expected value comes from JpegScaleTable itself, so this shows that q reached the
    // written table, not that the scaling formula is right. Entry 0 comes first in raster and in
    // zigzag order alike, so the comparison does not depend on the order of the table.
    JpegScaleTable(kJpegBaseLuma, q, scaled);
    EXPECT_EQ(static_cast<uint8_t>(s[dqt + 5]), scaled[0]) << q;
    EXPECT_EQ(jpegtest::decode_errors(write("q" + std::to_string(q) + ".jpg", s)), "");
    sizes.push_back(s.size());
  }
  // The same source is used each time, so a higher quality must give strictly more bytes.
  EXPECT_LT(sizes[0], sizes[1]);
  EXPECT_LT(sizes[1], sizes[2]);
}

TEST_F(JpegEncode, Yuv422InputGivesA422Picture) {
  JPEG_REQUIRE_TOOLS("ffmpeg", "ffprobe");
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, 1280, 720, "nv16");
  // 4:2:2 halves the chroma only horizontally, so both chroma components together take as much
  // room as luma: 2 bytes per pixel.
  ASSERT_EQ(src.size(), 1280u * 720 * 2);
  jpegtest::Encoder enc;
  ASSERT_TRUE(enc.init(1280, 720, VENC_PIXEL_YUV422SP));
  ASSERT_EQ(enc.encode(src), 0) << all_lines();
  const std::string file = write("422.jpg", enc.next());
  // yuvj422p shows that the full chroma height was kept and not reduced to 4:2:0 on the way.
  EXPECT_EQ(jpegtest::probe(file), "mjpeg 1280 720 yuvj422p");
  EXPECT_EQ(jpegtest::decode_errors(file), "");
  EXPECT_GE(jpegtest::psnr(jpegtest::decoded_luma(file, 1280, 720), src.data(), 1280u * 720), 30.0);
}

TEST_F(JpegEncode, Rotation90SwapsTheSize) {
  JPEG_REQUIRE_TOOLS("ffmpeg", "ffprobe");
  const int W = 640, H = 360;
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, W, H, "nv12");
  jpegtest::Encoder enc;
  ASSERT_EQ(enc.set_int(VENC_IndexParamRotation, 90), 0);
  // init() still takes the source size; the encoder has to derive the turned output size of
  // 360x640 from the rotation.
  ASSERT_TRUE(enc.init(W, H));
  ASSERT_EQ(enc.encode(src), 0) << all_lines();
  const std::string file = write("rot90.jpg", enc.next());
  EXPECT_EQ(jpegtest::probe(file), "mjpeg 360 640 yuvj420p");
  EXPECT_EQ(jpegtest::decode_errors(file), "");
  // Clockwise: output (x, y) shows source (y, H - 1 - x).
  std::vector<uint8_t> rotated(static_cast<size_t>(W) * H);
  // The output is H wide and W high, so y runs to W and x to H. Output (0, 0) reads source row
  // 359, column 0: the bottom left pixel moves to the top left.
  for (int y = 0; y < W; ++y)
    for (int x = 0; x < H; ++x) rotated[static_cast<size_t>(y) * H + x] = src[static_cast<size_t>(H - 1 - x) * W + y];
  EXPECT_GE(jpegtest::psnr(jpegtest::decoded_luma(file, H, W), rotated.data(), rotated.size()), 30.0);
}

// Both members must describe the same layout: pix_fmt makes the source through ffmpeg and names
// the file and the test, while format tells the encoder how to read it.
struct CropFormat {
  const char* pix_fmt;
  int format;
};

class JpegCrop : public JpegEncode, public ::testing::WithParamInterface<CropFormat> {};

// U and V planes (w/2 x h/2 each) of a 4:2:0 source in `format`.
std::vector<uint8_t> chroma_planes(const std::vector<uint8_t>& src, int w, int h, int format) {
  // q is the size of one chroma plane, w/2 x h/2, which equals luma / 4 for even sizes: 640x360
  // gives 230400 and 57600.
  const size_t luma = static_cast<size_t>(w) * h, q = luma / 4;
  std::vector<uint8_t> uv(2 * q);
  // The planar source already stores U and then V, so both planes are copied in one piece.
  if (format == VENC_PIXEL_YUV420P) {
    std::copy(src.begin() + static_cast<long>(luma), src.begin() + static_cast<long>(luma + 2 * q), uv.begin());
    return uv;
  }
  // YVU420SP stores V first in each pair. With swap set, U is read from the odd byte and V from
  // the even one, so the result is U then V for every format.
  const bool swap = format == VENC_PIXEL_YVU420SP;
  for (size_t i = 0; i < q; ++i) {
    uv[i] = src[luma + 2 * i + (swap ? 1 : 0)];
    uv[q + i] = src[luma + 2 * i + (swap ? 0 : 1)];
  }
  return uv;
}

TEST_P(JpegCrop, EncodesTheWindowWithItsChroma) {
  JPEG_REQUIRE_TOOLS("ffmpeg", "ffprobe");
  // The window ends at column 480 and row 272, inside the source. Its offsets and sizes are even,
  // so the chroma window is a whole 160x88 block at (80, 48).
  const int W = 640, H = 360, CW = 320, CH = 176, L = 160, T = 96;
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, W, H, GetParam().pix_fmt);
  ASSERT_EQ(src.size(), static_cast<size_t>(W) * H * 3 / 2);
  jpegtest::Encoder enc;
  // The output size equals the window size, so the picture is not scaled and pixels can be
  // compared one to one.
  ASSERT_TRUE(enc.init(W, H, GetParam().format, CW, CH));
  VencInputBuffer tweak{};
  tweak.bEnableCorp = 1;
  tweak.sCropInfo = {L, T, CW, CH};
  ASSERT_EQ(enc.encode(src, 0, tweak), 0) << all_lines();
  const std::string file = write(std::string("crop_") + GetParam().pix_fmt + ".jpg", enc.next());
  EXPECT_EQ(jpegtest::probe(file), "mjpeg 320 176 yuvj420p");
  EXPECT_EQ(jpegtest::decode_errors(file), "");
  std::vector<uint8_t> want(static_cast<size_t>(CW) * CH * 3 / 2);
  // The first CW x CH bytes of want are the luma window, copied row by row from source row T,
  // column L.
  for (int y = 0; y < CH; ++y)
    for (int x = 0; x < CW; ++x) want[static_cast<size_t>(y) * CW + x] = src[static_cast<size_t>(T + y) * W + L + x];
  const std::vector<uint8_t> uv = chroma_planes(src, W, H, GetParam().format);
  const size_t q = static_cast<size_t>(W / 2) * (H / 2), cq = static_cast<size_t>(CW / 2) * (CH / 2);
  // p = 0 fills U and p = 1 fills V. The first U sample comes from uv[48 * 320 + 80] = uv[15440],
  // the halved window origin.
  for (int p = 0; p < 2; ++p)
    for (int y = 0; y < CH / 2; ++y)
      for (int x = 0; x < CW / 2; ++x)
        want[static_cast<size_t>(CW) * CH + p * cq + static_cast<size_t>(y) * (CW / 2) + x] =
            uv[p * q + static_cast<size_t>(T / 2 + y) * (W / 2) + L / 2 + x];
  const std::vector<uint8_t> got = jpegtest::decoded_planes(file);
  ASSERT_EQ(got.size(), want.size());
  // Luma and chroma are judged apart: with one common figure, good luma could hide swapped or
  // shifted chroma planes.
  EXPECT_GE(jpegtest::psnr(got, want.data(), static_cast<size_t>(CW) * CH), 30.0) << "luma";
  std::vector<uint8_t> got_uv(got.begin() + CW * CH, got.end());
  EXPECT_GE(jpegtest::psnr(got_uv, want.data() + CW * CH, 2 * cq), 30.0) << "chroma";
}

// The three sources differ only in how they store chroma. The last argument turns pix_fmt into the
// test name, which has to be unique and made of characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(Formats, JpegCrop,
                         ::testing::Values(CropFormat{"nv12", VENC_PIXEL_YUV420SP}, CropFormat{"nv21", VENC_PIXEL_YVU420SP},
                                           CropFormat{"yuv420p", VENC_PIXEL_YUV420P}),
                         [](const ::testing::TestParamInfo<CropFormat>& i) { return std::string(i.param.pix_fmt); });

struct BadCrop {
  VencCropInfo crop;
};

class JpegBadCrop : public JpegEncode, public ::testing::WithParamInterface<BadCrop> {};

TEST_P(JpegBadCrop, IsRefusedWithTheMessage) {
  // Flat grey is enough as a source, because no case here gets as far as a picture.
  const std::vector<uint8_t> src(640 * 360 * 3 / 2, 128);
  jpegtest::Encoder enc;
  // init() has to succeed with a valid output size: the window arrives with the input buffer, so
  // it is refused only at encode().
  ASSERT_TRUE(enc.init(640, 360, VENC_PIXEL_YUV420SP, 320, 176));
  VencInputBuffer tweak{};
  tweak.bEnableCorp = 1;
  tweak.sCropInfo = GetParam().crop;
  EXPECT_EQ(enc.encode(src, 0, tweak), -1);
  EXPECT_TRUE(logged("the crop parameter error!")) << all_lines();
  // A refused input must not leave a bitstream behind.
  EXPECT_EQ(VideoEncValidBitstreamCount(enc.get()), 0);
}

// Each window breaks one rule. Some begin inside the picture and fail only by their sum: 600 + 64
// = 664 passes the width 640, and 320 + 64 = 384 passes the height 360.
INSTANTIATE_TEST_SUITE_P(Crops, JpegBadCrop,
                         ::testing::Values(BadCrop{{0, 0, 31, 64}},     // narrower than 32
                                           BadCrop{{0, 0, 64, 31}},     // lower than 32
                                           BadCrop{{0, 0, 641, 64}},    // wider than the source
                                           BadCrop{{641, 0, 64, 64}},   // left edge outside
                                           BadCrop{{600, 0, 64, 64}},   // right edge outside
                                           BadCrop{{0, 320, 64, 64}},   // bottom edge outside
                                           BadCrop{{-16, 0, 64, 64}}));

TEST_F(JpegEncode, MotionJpegStreamDecodesAndFollowsTheRate) {
  JPEG_REQUIRE_TOOLS("ffmpeg", "ffprobe");
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, 320, 240, "nv12");
  jpegtest::Encoder enc;
  ASSERT_EQ(enc.set_int(VENC_IndexParamJpegEncMode, 1), 0);
  ASSERT_EQ(enc.set_int(VENC_IndexParamJpegQuality, 95), 0);
  const int rate = 25 * 8 * 3000;  // 3000 bytes per frame: far below what quality 95 gives
  ASSERT_EQ(enc.set_int(VENC_IndexParamBitrate, rate), 0);
  ASSERT_EQ(enc.set_int(VENC_IndexParamFramerate, 25), 0);
  // Both ends of the range equal the target of 25 x 8 x 3000 = 600000 bits per second.
  const int range[2] = {rate, rate};
  ASSERT_EQ(enc.set(VENC_IndexParamSetBitRateRange, range), 0);
  ASSERT_TRUE(enc.init(320, 240));
  std::string stream;
  std::vector<size_t> sizes;
  for (int i = 0; i < 12; ++i) {
    // A step of 40000 is one frame time at 25 frames per second, counted in microseconds.
    ASSERT_EQ(enc.encode(src, i * 40000), 0) << i;
    const std::string f = enc.next();
    EXPECT_EQ(f.find("Exif"), std::string::npos);
    sizes.push_back(f.size());
    // A motion-JPEG stream is simply whole JPEG pictures one after another, so appending them
    // gives a playable file.
    stream += f;
  }
  // Each picture gets a coarser quality (95 -> 94 ... by the step rules).
  for (size_t i = 1; i < sizes.size(); ++i) EXPECT_LE(sizes[i], sizes[i - 1]) << i;
  // The loop above also accepts sizes that never change. This check demands a real drop: the last
  // picture must be under 80% of the first.
  EXPECT_LT(sizes.back(), sizes.front() * 8 / 10);
  const std::string file = write("stream.mjpeg", stream);
  EXPECT_EQ(jpegtest::decode_errors(file), "");
  // ffprobe decodes the stream and counts its frames: one for each of the 12 encode() calls. The
  // path is quoted because the command goes through a shell.
  EXPECT_EQ(command_output("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + file +
                           "'"),
            "12\n");
}

}  // namespace
