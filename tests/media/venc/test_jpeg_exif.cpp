// The EXIF block builder alone: the block's bytes and layout, and what
// exiftool reads from it when it leads a small JPEG as it does in a
// delivered picture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "../../../media/venc/jpeg/jpeg_exif.h"
#include "jpeg_test_support.h"

namespace {

using jpegtest::be16;

// Baseline record for the block tests. Fields not set here stay zero, and the tests rely on that:
// no GPS block, orientation angle 0 and the default light source.
EXIFInfo sample_info() {
  EXIFInfo e{};
  std::strcpy(e.CameraMake, "DoorMaker");
  std::strcpy(e.CameraModel, "Bell-2");
  std::strcpy(e.DateTime, "2026:12:17 08:30:05");
  // Fractions are stored as numerator and denominator: 1/50 reads back as 0.02 s, and 28/10 below
  // as f-number 2.8.
  e.ExposureTime[0] = 1;
  e.ExposureTime[1] = 50;
  e.FNumber[0] = 28;
  e.FNumber[1] = 10;
  e.ISOSpeed = 200;
  e.FocalLength[0] = 36;
  e.FocalLength[1] = 10;
  e.DigitalZoomRatio[0] = 1;
  e.DigitalZoomRatio[1] = 1;
  // The exposure bias is the one negative fraction here, -1/3, so it has to survive as a signed
  // rational.
  e.ExposureBias[0] = -1;
  e.ExposureBias[1] = 3;
  e.Flash = 1;
  e.WhiteBalance = 1;
  std::strcpy(e.CameraSerialNum, "SN-0042");
  std::strcpy(e.ImageName, "snapshot.jpg");
  std::strcpy(e.ImageDescription, "front door");
  e.FocalLengthIn35mmFilm = 28;
  return e;
}

// A block for a 1280x720 picture of 100000 bytes, finished.
std::vector<uint8_t> build(const EXIFInfo& e, bool thumb, JpegExifLayout* layout, uint32_t thumb_len = 0) {
  // The largest finished block is 65536 bytes, so the buffer leaves 4096 to spare. Filling it with
  // 0xAA makes any byte the builder fails to write visible, which the zero padding check needs.
  std::vector<uint8_t> buf(65536 + 4096, 0xAA);
  // Non-fatal checks are used because a fatal gtest assertion cannot appear in a function that
  // returns a value. The layout filled in here is what JpegExifFinish works from, so the two calls
  // must keep this order.
  EXPECT_EQ(JpegExifBuildHeader(e, 1280, 720, 100000, thumb, buf.data(), buf.size(), layout), 0);
  int n = JpegExifFinish(buf.data(), buf.size(), *layout, thumb_len);
  EXPECT_GT(n, 0);
  // A failed finish gives an empty vector, so the caller's size check fails instead of reading
  // stale bytes.
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

class JpegExifBlock : public VencTest {
 protected:
  // The block followed by a small JPEG (whose SOI the APP1 segment covers).
  std::string as_picture(const std::vector<uint8_t>& block) {
    const std::string small = root_ + "/small.jpg";
    command_output("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48 -frames:v 1 '" + small + "' 2>&1");
    const std::string file = root_ + "/with_exif.jpg";
    // The block goes in front unchanged. It brings its own SOI, so the small picture's SOI must be
    // swallowed by the APP1 segment for the file to parse.
    jpegtest::save(file, std::string(block.begin(), block.end()) + jpegtest::load(small));
    return file;
  }
};

TEST_F(JpegExifBlock, StartsWithApp1AndIsPaddedTo4096) {
  JpegExifLayout layout;
  std::vector<uint8_t> b = build(sample_info(), false, &layout);
  ASSERT_EQ(b.size(), 4096u);
  const std::string s(b.begin(), b.end());
  EXPECT_EQ(s.substr(0, 4), std::string("\xFF\xD8\xFF\xE1", 4));
  // The length field sits at offset 4 and counts itself, so the segment ends at 4 + 4094 = 4098,
  // two bytes past the block. Those two bytes are the SOI of the picture that follows.
  EXPECT_EQ(be16(s, 4), 4094);
  EXPECT_EQ(s.substr(6, 6), std::string("Exif\0\0", 6));
  // The TIFF header: II for little-endian, the number 42, and the first IFD at offset 8. Offsets
  // in the block count from this header, not from the start of the file.
  EXPECT_EQ(s.substr(12, 8), std::string("II\x2A\0\x08\0\0\0", 8));
  // The padding is zeros.
  for (size_t i = layout.header_length; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST_F(JpegExifBlock, ThumbnailStartsAt64AndTag514GetsItsLength) {
  JpegExifLayout layout;
  std::vector<uint8_t> buf(65536, 0);
  ASSERT_EQ(JpegExifBuildHeader(sample_info(), 1280, 720, 100000, true, buf.data(), buf.size(), &layout), 0);
  EXPECT_EQ(layout.thumb_offset % 64, 0u);
  EXPECT_GE(layout.thumb_offset, layout.header_length - 63);
  // Only the length is passed; finishing writes it into the tag and sizes the block without
  // needing real thumbnail data in the buffer.
  const int n = JpegExifFinish(buf.data(), buf.size(), layout, 5000);
  // The total is rounded up to a multiple of 4096. With a thumbnail at 1024, for example, 1024 +
  // 5000 = 6024 bytes would become 8192.
  EXPECT_EQ(n, static_cast<int>((layout.thumb_offset + 5000 + 4095) / 4096 * 4096));
  uint32_t v;
  // memcpy avoids an unaligned read. The tag is little-endian, so the value compares directly on a
  // little-endian host.
  std::memcpy(&v, &buf[layout.thumb_len_pos], 4);
  EXPECT_EQ(v, 5000u);
}

TEST_F(JpegExifBlock, RefusesBlocksPastTheApp1Limit) {
  JpegExifLayout layout;
  // The buffer is far larger than any allowed block, so the refusal below comes from the APP1
  // limit and not from lack of room.
  std::vector<uint8_t> buf(200000, 0);
  ASSERT_EQ(JpegExifBuildHeader(sample_info(), 1280, 720, 100000, true, buf.data(), buf.size(), &layout), 0);
  // A block of exactly 65536 bytes has the length 65534, which still fits the 16-bit field. One
  // thumbnail byte more rounds up to 69632, whose length does not fit.
  EXPECT_EQ(JpegExifFinish(buf.data(), buf.size(), layout, 65536 - layout.thumb_offset), 65536);
  EXPECT_EQ(JpegExifFinish(buf.data(), buf.size(), layout, 65536 - layout.thumb_offset + 1), -1);
  // Here the limit is the buffer: 100 bytes cannot hold the header, so the builder must refuse.
  EXPECT_EQ(JpegExifBuildHeader(sample_info(), 1280, 720, 100000, true, buf.data(), 100, &layout), -1);
}

TEST_F(JpegExifBlock, ExiftoolReadsTheTags) {
  JPEG_REQUIRE_TOOLS("exiftool", "ffmpeg");
  JpegExifLayout layout;
  const std::string file = as_picture(build(sample_info(), false, &layout));
  auto t = jpegtest::exif_tags(file);
  EXPECT_EQ(t["Make"], "DoorMaker");
  EXPECT_EQ(t["Model"], "Bell-2");
  // The single DateTime field of the record feeds three tags: this one and the two below.
  EXPECT_EQ(t["ModifyDate"], "2026:12:17 08:30:05");
  EXPECT_EQ(t["DateTimeOriginal"], "2026:12:17 08:30:05");
  EXPECT_EQ(t["CreateDate"], "2026:12:17 08:30:05");
  EXPECT_EQ(t["Orientation"], "1");
  EXPECT_EQ(t["ExifImageWidth"], "1280");
  EXPECT_EQ(t["ExifImageHeight"], "720");
  // Values are compared as plain numbers, so 1/50 is expected as 0.02 and not as a fraction.
  EXPECT_EQ(t["ExposureTime"], "0.02");
  EXPECT_EQ(t["FNumber"], "2.8");
  EXPECT_EQ(t["ISO"], "200");
  EXPECT_EQ(t["ExifVersion"], "0220");
  EXPECT_EQ(t["ColorSpace"], "1");
  EXPECT_EQ(t["ResolutionUnit"], "2");
  EXPECT_EQ(t["LightSource"], "1");  // 0 is written as 1
  EXPECT_EQ(t["FocalLengthIn35mmFormat"], "28");
  EXPECT_EQ(t["SerialNumber"], "SN-0042");
  EXPECT_EQ(t["DocumentName"], "snapshot.jpg");
  EXPECT_EQ(t["ImageDescription"], "front door");
  // count() is used for absent tags because t[...] would insert an empty entry under the name.
  EXPECT_EQ(t.count("GPSLatitude"), 0u);
  EXPECT_EQ(t.count("ThumbnailLength"), 0u);  // no IFD1
  // 1280 x 720 x 1.5 / 100000 = 13.824
  EXPECT_EQ(t["CompressedBitsPerPixel"], "13.824");
  // The text after << is evaluated only when the check fails, so t["Warning"] cannot add the entry
  // before it is counted.
  EXPECT_EQ(t.count("Warning"), 0u) << t["Warning"];
}

TEST_F(JpegExifBlock, ExposureDerivedValues) {
  JPEG_REQUIRE_TOOLS("exiftool", "ffmpeg");
  // Starting from the sample keeps the exposure bias of -1/3, while the zeroed fields below fall
  // back to the defaults noted beside them.
  EXIFInfo e = sample_info();
  std::memset(e.ExposureTime, 0, sizeof e.ExposureTime);  // 5/1000 by default
  std::memset(e.FNumber, 0, sizeof e.FNumber);            // 22/10
  e.ISOSpeed = 0;                                         // 100
  JpegExifLayout layout;
  const std::string file = as_picture(build(e, false, &layout));
  auto t = jpegtest::exif_tags(file);
  EXPECT_EQ(t["ExposureTime"], "0.005");
  EXPECT_EQ(t["FNumber"], "2.2");
  EXPECT_EQ(t["ISO"], "100");
  // T = log2(0.005) - 0.5 = -8.1439: stored as 814/100; exiftool shows 2^-8.14 s.
  EXPECT_NEAR(std::stod(t["ShutterSpeedValue"]), std::pow(2.0, -8.14), 1e-6);
  // (200 log2 2.2 + 0.5) / 100 - T - (log2(100 / 3.125) + 0.5) = 4.9239: 492/100.
  EXPECT_NEAR(std::stod(t["BrightnessValue"]), 4.92, 1e-9);
  // Aperture 20/10 and 40/10 by default: log2 gives 1 and 2; exiftool shows
  // them as f-numbers 2^(v/2).
  EXPECT_NEAR(std::stod(t["ApertureValue"]), std::sqrt(2.0), 1e-6);
  EXPECT_NEAR(std::stod(t["MaxApertureValue"]), 2.0, 1e-6);
  // Written as an unsigned fraction, -1 would read back as a huge positive value.
  EXPECT_NEAR(std::stod(t["ExposureCompensation"]), -1.0 / 3, 1e-6);
}

// The angle goes into the record in degrees, tag is the EXIF orientation code expected for it, and
// warns tells whether the angle must be reported in the log.
struct OrientationCase {
  int angle;
  int tag;
  bool warns;
};

class JpegExifOrientation : public JpegExifBlock, public ::testing::WithParamInterface<OrientationCase> {};

TEST_P(JpegExifOrientation, MapsTheAngle) {
  JPEG_REQUIRE_TOOLS("exiftool", "ffmpeg");
  EXIFInfo e = sample_info();
  e.Orientation = GetParam().angle;
  JpegExifLayout layout;
  const std::string file = as_picture(build(e, false, &layout));
  EXPECT_EQ(jpegtest::exif_tags(file)["Orientation"], std::to_string(GetParam().tag));
  // The log result is compared with warns in both directions, so a valid angle must also stay
  // silent.
  EXPECT_EQ(logged("pExifInfo->Orientation " + std::to_string(GetParam().angle) + " ,error"), GetParam().warns);
}

// 45 is no quarter turn: it falls back to orientation 1, the same as angle 0, and is the one case
// that logs an error.
INSTANTIATE_TEST_SUITE_P(Angles, JpegExifOrientation,
                         ::testing::Values(OrientationCase{0, 1, false}, OrientationCase{90, 6, false},
                                           OrientationCase{180, 3, false}, OrientationCase{270, 8, false},
                                           OrientationCase{45, 1, true}));

TEST_F(JpegExifBlock, GpsFields) {
  JPEG_REQUIRE_TOOLS("exiftool", "ffmpeg");
  EXIFInfo e = sample_info();
  e.enableGpsInfo = 1;
  // EXIF stores coordinates as unsigned degrees, minutes and seconds, so 31.5 is 31 degrees 30
  // minutes, and the sign survives only in the N/S and E/W references.
  e.gps_latitude = 31.5;
  e.gps_longitude = -121.25;
  e.gps_altitude = -12.5;
  e.gps_timestamp = 1781685045;  // 2026-06-17 08:30:45 UTC
  std::strcpy(e.gpsProcessMethod, "GPS");
  JpegExifLayout layout;
  const std::string file = as_picture(build(e, false, &layout));
  auto t = jpegtest::exif_tags(file);
  EXPECT_EQ(t["GPSLatitudeRef"], "N");
  EXPECT_EQ(t["GPSLatitude"], "31.5");
  EXPECT_EQ(t["GPSLongitudeRef"], "W");
  EXPECT_EQ(t["GPSLongitude"], "-121.25");  // exiftool signs the value by its reference
  EXPECT_EQ(t["GPSAltitudeRef"], "1");
  EXPECT_EQ(t["GPSAltitude"], "-12.5");  // below sea level
  // The GPS date comes from gps_timestamp alone: June here, although the record's DateTime says
  // December.
  EXPECT_EQ(t["GPSDateStamp"], "2026:06:17");
  EXPECT_EQ(t["GPSTimeStamp"], "08:30:45");
  EXPECT_EQ(t["GPSProcessingMethod"], "GPS");
  EXPECT_EQ(t["Make"], "DoorMaker");  // IFD0 still complete with the ninth entry
  EXPECT_EQ(t.count("Warning"), 0u) << t["Warning"];
}

TEST_F(JpegExifBlock, FullTextFieldsEndInZero) {
  JPEG_REQUIRE_TOOLS("exiftool", "ffmpeg");
  EXIFInfo e = sample_info();
  // Each array is filled to its last byte, so a plain string copy would run on into the next
  // field.
  std::memset(e.CameraMake, 'M', sizeof e.CameraMake);   // no terminator
  std::memset(e.DateTime, '7', sizeof e.DateTime);
  std::memset(e.ImageDescription, 'd', sizeof e.ImageDescription);
  std::memset(e.CameraSerialNum, 's', sizeof e.CameraSerialNum);
  e.enableGpsInfo = 1;
  std::memset(e.gpsProcessMethod, 'p', sizeof e.gpsProcessMethod);
  JpegExifLayout layout;
  std::vector<uint8_t> block = build(e, false, &layout);
  const std::string file = as_picture(block);
  auto t = jpegtest::exif_tags(file);
  // The last byte of each field gives way to the terminator, so one character fewer than the field
  // holds comes back: 63 letters and a zero for the make.
  EXPECT_EQ(t["Make"], std::string(63, 'M'));
  EXPECT_EQ(t["ModifyDate"], std::string(19, '7'));
  EXPECT_EQ(t["ImageDescription"], std::string(127, 'd'));
  EXPECT_EQ(t["SerialNumber"], std::string(127, 's'));
  EXPECT_EQ(t["GPSProcessingMethod"], std::string(99, 'p'));
  EXPECT_EQ(t["Model"], "Bell-2");  // the field after Make is intact
}

}  // namespace
