// Still pictures with an EXIF block through the public API: the APP1
// segment in front of the main picture, the tags exiftool reads, the
// thumbnail it extracts and the position getParameter 513 reports, the
// EXIF-only picture, and blocks too large for APP1.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "jpeg_test_support.h"

namespace {

using jpegtest::be16;

// Record for the picture tests; tw and th of 0 ask for no thumbnail. Orientation 90 must come back
// as tag value 6. Width and height are left at zero because the encoder has to report them itself.
EXIFInfo exif_record(uint32_t tw, uint32_t th) {
  EXIFInfo e{};
  std::strcpy(e.CameraMake, "DoorMaker");
  std::strcpy(e.CameraModel, "Bell-2");
  std::strcpy(e.DateTime, "2026:12:17 08:30:05");
  e.ThumbWidth = tw;
  e.ThumbHeight = th;
  e.Orientation = 90;
  e.ThumbQuality = 80;
  return e;
}

class JpegExifPicture : public VencTest {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = root_ + "/" + name;
    jpegtest::save(path, bytes);
    return path;
  }
};

TEST_F(JpegExifPicture, ThumbnailPictureReadsBackEverywhere) {
  JPEG_REQUIRE_TOOLS("ffmpeg", "ffprobe", "exiftool");
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, 1280, 720, "nv12");
  jpegtest::Encoder enc;
  // 320x180 is a quarter of the picture in each direction, so picture and thumbnail have the same
  // shape.
  EXIFInfo e = exif_record(320, 180);
  e.enableGpsInfo = 1;
  // South and east here, so the references must come out as S and E.
  e.gps_latitude = -33.75;
  e.gps_longitude = 151.5;
  e.gps_altitude = 40;
  e.gps_timestamp = 1781685045;
  std::strcpy(e.gpsProcessMethod, "NETWORK");
  // The record is set before init() here and after it in the EXIF-only test; both orders must
  // work.
  ASSERT_EQ(enc.set(VENC_IndexParamJpegExifInfo, &e), 0);
  ASSERT_TRUE(enc.init(1280, 720));
  ASSERT_EQ(enc.encode(src, 777), 0) << all_lines();
  jpegtest::Frame f;
  ASSERT_TRUE(enc.take(&f));
  // The value 4 marks a frame that carries an EXIF block, and 1 is what a plain picture has.
  EXPECT_EQ(f.out.nFlag, 1u | 4u);
  EXPECT_EQ(f.out.nPts, 777);
  ASSERT_EQ(f.pieces.size(), 2u);  // EXIF block, then the main picture
  const std::string& s = f.bytes;
  EXPECT_EQ(s.substr(0, 4), std::string("\xFF\xD8\xFF\xE1", 4));
  const size_t block = f.pieces[0].size();
  EXPECT_EQ(block % 4096, 0u);
  // The length is two less than the block, yet it counts from offset 4, so the segment also covers
  // the first two bytes of the second piece.
  EXPECT_EQ(be16(s, 4), block - 2);
  // The main picture (its SOI inside the APP1 segment) has no APP0.
  EXPECT_EQ(f.pieces[1].substr(0, 4), std::string("\xFF\xD8\xFF\xDB", 4));

  const std::string file = write("exif.jpg", s);
  EXPECT_EQ(jpegtest::probe(file), "mjpeg 1280 720 yuvj420p");
  EXPECT_EQ(jpegtest::decode_errors(file), "");
  EXPECT_GE(jpegtest::psnr(jpegtest::decoded_luma(file, 1280, 720), src.data(), 1280u * 720), 30.0);
  auto t = jpegtest::exif_tags(file);
  EXPECT_EQ(t["Make"], "DoorMaker");
  EXPECT_EQ(t["Model"], "Bell-2");
  EXPECT_EQ(t["ModifyDate"], "2026:12:17 08:30:05");
  EXPECT_EQ(t["Orientation"], "6");
  EXPECT_EQ(t["ExifImageWidth"], "1280");
  EXPECT_EQ(t["ExifImageHeight"], "720");
  EXPECT_EQ(t["GPSLatitudeRef"], "S");
  EXPECT_EQ(t["GPSLatitude"], "-33.75");  // signed by its reference
  EXPECT_EQ(t["GPSLongitudeRef"], "E");
  EXPECT_EQ(t["GPSLongitude"], "151.5");
  EXPECT_EQ(t["GPSAltitude"], "40");
  EXPECT_EQ(t["GPSProcessingMethod"], "NETWORK");
  EXPECT_EQ(t.count("Warning"), 0u) << t["Warning"];

  // The thumbnail exiftool extracts decodes at the thumbnail size, and
  // getParameter 513 points at exactly those bytes in the delivered block.
  const std::string thumb = root_ + "/thumb.jpg";
  // The thumbnail is redirected to a file because it is binary data.
  command_output("exiftool -b -ThumbnailImage '" + file + "' > '" + thumb + "'");
  const std::string thumb_bytes = jpegtest::load(thumb);
  // A missing thumbnail would leave an empty file; stopping here keeps that failure clear before
  // the file is probed and compared.
  ASSERT_GT(thumb_bytes.size(), 100u);
  EXPECT_EQ(jpegtest::probe(thumb), "mjpeg 320 180 yuvj420p");
  EXPECT_EQ(jpegtest::decode_errors(thumb), "");
  EXIFInfo got{};
  // The query comes before give_back() because thumbAddr points into the delivered output buffer,
  // which is still held at this point.
  ASSERT_EQ(VideoEncGetParameter(enc.get(), VENC_IndexParamJpegExifInfo, &got), 0);
  ASSERT_NE(got.thumbAddr, nullptr);
  EXPECT_EQ(got.thumbLen, thumb_bytes.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.thumbAddr), got.thumbLen), thumb_bytes);
  EXPECT_GE(got.thumbAddr, f.out.pData0);
  // With the check above, this places the thumbnail wholly inside the first piece, the EXIF block.
  EXPECT_LE(got.thumbAddr + got.thumbLen, f.out.pData0 + f.out.nSize0);
  // The record passed in had no size, so these numbers come from the encoder.
  EXPECT_EQ(got.width, 1280);
  EXPECT_EQ(got.height, 720);
  EXPECT_EQ(enc.give_back(&f), 0);
  // A picture with EXIF occupies two records, and giving back the one frame has to release both.
  EXPECT_EQ(VideoEncValidBitstreamCount(enc.get()), 0);  // both records returned
}

TEST_F(JpegExifPicture, ExifOnlyHasNoIfd1AndNoApp0) {
  JPEG_REQUIRE_TOOLS("ffmpeg", "ffprobe", "exiftool");
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, 640, 480, "nv12");
  jpegtest::Encoder enc;
  ASSERT_TRUE(enc.init(640, 480));
  EXIFInfo e = exif_record(0, 0);
  ASSERT_EQ(enc.set(VENC_IndexParamJpegExifInfo, &e), 0);  // after init this time
  ASSERT_EQ(enc.encode(src), 0) << all_lines();
  jpegtest::Frame f;
  ASSERT_TRUE(enc.take(&f));
  EXPECT_EQ(f.out.nFlag & 4u, 4u);
  // Without a thumbnail, the header alone is padded to a single unit of 4096 bytes.
  EXPECT_EQ(f.pieces[0].size(), 4096u);
  // The EXIF block takes the place of the JFIF header, so the whole output must not contain one.
  EXPECT_EQ(f.bytes.find("JFIF"), std::string::npos);
  const std::string file = write("exif_only.jpg", f.bytes);
  EXPECT_EQ(jpegtest::probe(file), "mjpeg 640 480 yuvj420p");
  EXPECT_EQ(jpegtest::decode_errors(file), "");
  auto t = jpegtest::exif_tags(file);
  EXPECT_EQ(t["Make"], "DoorMaker");
  EXPECT_EQ(t["ExifImageWidth"], "640");
  EXPECT_EQ(t.count("ThumbnailLength"), 0u);
  EXPECT_EQ(t.count("ThumbnailOffset"), 0u);
  EXIFInfo got{};
  ASSERT_EQ(VideoEncGetParameter(enc.get(), VENC_IndexParamJpegExifInfo, &got), 0);
  // With no thumbnail there is nothing to point at: the address is null and the length zero.
  EXPECT_EQ(got.thumbAddr, nullptr);
  EXPECT_EQ(got.thumbLen, 0u);
  enc.give_back(&f);
}

TEST_F(JpegExifPicture, EachPictureGetsItsOwnBlock) {
  JPEG_REQUIRE_TOOLS("ffmpeg", "exiftool");
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, 640, 480, "nv12");
  jpegtest::Encoder enc;
  EXIFInfo e = exif_record(160, 120);
  ASSERT_EQ(enc.set(VENC_IndexParamJpegExifInfo, &e), 0);
  ASSERT_TRUE(enc.init(640, 480));
  // All three pictures are encoded before the first is taken, so their blocks wait side by side
  // and a later one must not overwrite an earlier one.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(enc.encode(src, i), 0) << i;
  for (int i = 0; i < 3; ++i) {
    jpegtest::Frame f;
    ASSERT_TRUE(enc.take(&f)) << i;
    // Pictures come out in the order they went in.
    EXPECT_EQ(f.out.nPts, i);
    EXPECT_EQ(f.out.nFlag, 5u);
    const std::string file = write("p" + std::to_string(i) + ".jpg", f.bytes);
    EXPECT_EQ(jpegtest::decode_errors(file), "");
    // Without its binary option, exiftool prints a note starting with "(Binary data" in place of
    // the bytes, so this prefix shows that the thumbnail tag is there.
    EXPECT_EQ(jpegtest::exif_tags(file)["ThumbnailImage"].substr(0, 6), "(Binar") << i;
    enc.give_back(&f);
  }
  jpegtest::Frame none;
  // Three pictures went in and three were taken, so a fourth take must find nothing.
  EXPECT_FALSE(enc.take(&none));
}

TEST_F(JpegExifPicture, RotatedPictureKeepsItsThumbnailInStep) {
  JPEG_REQUIRE_TOOLS("ffmpeg", "ffprobe", "exiftool");
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, 640, 360, "nv12");
  jpegtest::Encoder enc;
  // 90x160 has the upright shape of the turned picture, 360x640, and not that of the first,
  // unturned one.
  EXIFInfo e = exif_record(90, 160);
  ASSERT_EQ(enc.set(VENC_IndexParamJpegExifInfo, &e), 0);
  ASSERT_TRUE(enc.init(640, 360));
  ASSERT_EQ(enc.encode(src), 0);
  // The first picture only has to exist: it makes the encoder work at the unturned size before the
  // rotation changes.
  ASSERT_FALSE(enc.next().empty());
  // Turned after the first picture: the write-back follows the new size.
  ASSERT_EQ(enc.set_int(VENC_IndexParamRotation, 90), 0);
  ASSERT_EQ(enc.encode(src), 0) << all_lines();
  const std::string file = write("rot_exif.jpg", enc.next());
  EXPECT_EQ(jpegtest::probe(file), "mjpeg 360 640 yuvj420p");
  EXPECT_EQ(jpegtest::decode_errors(file), "");
  auto t = jpegtest::exif_tags(file);
  // The EXIF size must follow the turned picture, so 640x360 is recorded as 360x640.
  EXPECT_EQ(t["ExifImageWidth"], "360");
  EXPECT_EQ(t["ExifImageHeight"], "640");
  const std::string thumb = root_ + "/rot_thumb.jpg";
  command_output("exiftool -b -ThumbnailImage '" + file + "' > '" + thumb + "'");
  // The thumbnail keeps the size asked for: rotation does not swap ThumbWidth and ThumbHeight.
  EXPECT_EQ(jpegtest::probe(thumb), "mjpeg 90 160 yuvj420p");
  EXPECT_EQ(jpegtest::decode_errors(thumb), "");
}

// message is the log line expected for the case, and name is used for both the output file and the
// test.
struct OversizeCase {
  const char* name;
  bool noise;           // noise fills even the thumbnail buffer
  const char* message;
};

class JpegExifOversize : public JpegExifPicture, public ::testing::WithParamInterface<OversizeCase> {};

// A full-size thumbnail at quality 100 cannot stay within the 64 KiB of
// APP1 (testsrc), or not even within its buffer (noise): the picture goes
// out alone, as a plain picture.
TEST_P(JpegExifOversize, PictureGoesWithoutTheBlock) {
  JPEG_REQUIRE_TOOLS("ffmpeg", "ffprobe");
  const OversizeCase c = GetParam();
  std::vector<uint8_t> src = jpegtest::test_picture(root_, 1280, 720, "nv12");
  if (c.noise) {
    uint32_t x = 12345;
    // A linear congruential generator with a fixed seed gives the same noise on every run. The top
    // byte is taken because the low bits of such a generator repeat after short periods. Luma and
    // chroma are both overwritten, and the unsigned product wraps by definition.
    for (auto& b : src) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  }
  jpegtest::Encoder enc;
  EXIFInfo e = exif_record(1280, 720);
  e.ThumbQuality = 100;
  ASSERT_EQ(enc.set(VENC_IndexParamJpegExifInfo, &e), 0);
  ASSERT_TRUE(enc.init(1280, 720));
  // Losing the EXIF block is not an encoding failure, so encode() still has to return 0.
  ASSERT_EQ(enc.encode(src), 0) << all_lines();
  // This message tells where the block was given up; the one below is common to both cases and
  // reports that the copy was skipped.
  EXPECT_TRUE(logged(c.message)) << all_lines();
  EXPECT_TRUE(logged("not need do copyExifDataToVbv")) << all_lines();
  jpegtest::Frame f;
  ASSERT_TRUE(enc.take(&f));
  // The flag 4 must be gone along with the block, or a reader would look for EXIF data that is not
  // there.
  EXPECT_EQ(f.out.nFlag, 1u);
  EXPECT_EQ(f.pieces.size(), 1u);
  const std::string file = write(std::string(c.name) + ".jpg", f.bytes);
  EXPECT_EQ(jpegtest::probe(file), "mjpeg 1280 720 yuvj420p");
  EXPECT_EQ(jpegtest::decode_errors(file), "");
  enc.give_back(&f);
  // A record left over from the abandoned block would show up in this count.
  EXPECT_EQ(VideoEncValidBitstreamCount(enc.get()), 0);
}

// The test picture's thumbnail is encoded but is then too large for APP1, while noise already
// fails in the thumbnail encoder, so the two cases cover two different exits.
INSTANTIATE_TEST_SUITE_P(Thumbnails, JpegExifOversize,
                         ::testing::Values(OversizeCase{"app1", false, "passes the APP1 limit"},
                                           OversizeCase{"buffer", true, "JpegEncThumbFrame() failed!"}),
                         [](const ::testing::TestParamInfo<OversizeCase>& i) { return std::string(i.param.name); });

}  // namespace
