// How the JPEG device hands out and refuses pictures: pieces around the
// ring end (with and without the EXIF block), a full ring after a slow
// reader, a picture larger than the free space, an engine timeout, the
// error status after an allocation failure, and null arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "../../../media/venc/venc_device.h"
#include "jpeg_test_support.h"

namespace {

class JpegDelivery : public VencTest {
 public:
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = root_ + "/" + name;
    jpegtest::save(path, bytes);
    return path;
  }
};

EXIFInfo small_exif(uint32_t tw, uint32_t th) {
  EXIFInfo e{};
  std::strcpy(e.CameraMake, "DoorMaker");
  e.ThumbWidth = tw;
  e.ThumbHeight = th;
  e.ThumbQuality = 70;
  return e;
}

// Piece layouts of a delivered frame: which piece sizes are nonzero and
// whether the EXIF block came first.
enum class Shape { Whole, Wrapped, ExifThenMain, ExifThenWrappedMain, WrappedExifThenMain };

Shape shape_of(const jpegtest::Frame& f, uint8_t* ring_start) {
  const bool exif = (f.out.nFlag & 4u) != 0;
  const size_t n = f.pieces.size();
  if (!exif) return n == 1 ? Shape::Whole : Shape::Wrapped;
  if (n == 2) return Shape::ExifThenMain;
  // Three pieces: the ring start is piece 2 when the main picture wraps.
  return f.out.pData2 == ring_start ? Shape::ExifThenWrappedMain : Shape::WrappedExifThenMain;
}

// Encodes `frames` pictures, taking each one out right away, and checks
// every delivered picture; returns the shapes seen.
std::set<Shape> run_ring(JpegDelivery* t, jpegtest::Encoder& enc, const std::vector<uint8_t>& src, int frames,
                         bool exif, int* thumbs_checked) {
  std::set<Shape> seen;
  uint8_t* ring_start = nullptr;
  for (int i = 0; i < frames; ++i) {
    EXPECT_EQ(enc.encode(src, i), 0) << i;
    jpegtest::Frame f;
    if (!enc.take(&f)) {
      ADD_FAILURE() << "no frame " << i;
      break;
    }
    if (i == 0) ring_start = exif ? f.out.pData1 : f.out.pData0;  // main picture at the ring start
    Shape s = shape_of(f, ring_start);
    if (!seen.count(s)) {
      // Check the first picture of each layout with the real decoder.
      const std::string file = t->write("ring" + std::to_string(i) + ".jpg", f.bytes);
      EXPECT_EQ(jpegtest::decode_errors(file), "") << i;
      EXPECT_EQ(f.bytes.substr(0, 2), std::string("\xFF\xD8", 2));
      if (exif) {
        EXPECT_EQ(f.bytes.substr(2, 2), std::string("\xFF\xE1", 2));
        EXIFInfo got{};
        VideoEncGetParameter(enc.get(), VENC_IndexParamJpegExifInfo, &got);
        if (got.thumbAddr != nullptr) {
          const std::string thumb = t->write("thumb" + std::to_string(i) + ".jpg",
                                             std::string(reinterpret_cast<char*>(got.thumbAddr), got.thumbLen));
          EXPECT_EQ(jpegtest::probe(thumb), "mjpeg 80 60 yuvj420p") << i;
          ++*thumbs_checked;
        }
      }
    }
    seen.insert(s);
    enc.give_back(&f);
  }
  return seen;
}

TEST_F(JpegDelivery, PlainPictureWrapsInTwoPieces) {
  JPEG_REQUIRE_TOOLS("ffmpeg", "ffprobe");
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, 320, 240, "nv12");
  jpegtest::Encoder enc;
  ASSERT_EQ(enc.set_int(VENC_IndexParamSetVsize, 100000), 0);
  ASSERT_TRUE(enc.init(320, 240));
  int thumbs = 0;
  std::set<Shape> seen = run_ring(this, enc, src, 24, false, &thumbs);
  EXPECT_TRUE(seen.count(Shape::Whole));
  EXPECT_TRUE(seen.count(Shape::Wrapped));
}

TEST_F(JpegDelivery, ExifPictureWrapsInTheListedPieces) {
  JPEG_REQUIRE_TOOLS("ffmpeg", "ffprobe");
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, 320, 240, "nv12");
  jpegtest::Encoder enc;
  ASSERT_EQ(enc.set_int(VENC_IndexParamSetVsize, 150000), 0);
  EXIFInfo e = small_exif(80, 60);
  ASSERT_EQ(enc.set(VENC_IndexParamJpegExifInfo, &e), 0);
  ASSERT_TRUE(enc.init(320, 240));
  int thumbs = 0;
  std::set<Shape> seen = run_ring(this, enc, src, 60, true, &thumbs);
  EXPECT_TRUE(seen.count(Shape::ExifThenMain));
  EXPECT_TRUE(seen.count(Shape::ExifThenWrappedMain));
  EXPECT_TRUE(seen.count(Shape::WrappedExifThenMain));
  EXPECT_GE(thumbs, 2);
}

TEST_F(JpegDelivery, SplitThumbnailHasNoAddress) {
  JPEG_REQUIRE_TOOLS("ffmpeg", "ffprobe");
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, 320, 240, "nv12");
  EXIFInfo e = small_exif(80, 60);
  // Learn the picture's layout: main picture bytes (as the ring rounds
  // them) and where the thumbnail lies in its 4096-byte block.
  uint32_t main_len = 0, thumb_off = 0, thumb_len = 0;
  {
    jpegtest::Encoder probe_enc;
    ASSERT_EQ(probe_enc.set(VENC_IndexParamJpegExifInfo, &e), 0);
    ASSERT_TRUE(probe_enc.init(320, 240));
    ASSERT_EQ(probe_enc.encode(src), 0);
    jpegtest::Frame f;
    ASSERT_TRUE(probe_enc.take(&f));
    ASSERT_EQ(f.pieces.size(), 2u);
    ASSERT_EQ(f.out.nSize0, 4096u);
    EXIFInfo got{};
    ASSERT_EQ(VideoEncGetParameter(probe_enc.get(), VENC_IndexParamJpegExifInfo, &got), 0);
    ASSERT_NE(got.thumbAddr, nullptr);
    main_len = (f.out.nSize1 + 63) / 64 * 64;
    thumb_off = static_cast<uint32_t>(got.thumbAddr - f.out.pData0);
    thumb_len = got.thumbLen;
    probe_enc.give_back(&f);
  }
  // A ring (whole pages) whose end falls inside the thumbnail of picture k.
  uint32_t ring = 0;
  int k = 0;
  for (int i = 1; i < 64 && ring == 0; ++i) {
    const uint32_t exif_start = static_cast<uint32_t>(i) * (main_len + 4096) + main_len;
    const uint32_t d = (4096 - exif_start % 4096) % 4096;
    if (d > thumb_off + 8 && d + 8 < thumb_off + thumb_len && exif_start + d > 32768) {
      ring = exif_start + d;
      k = i;
    }
  }
  ASSERT_NE(ring, 0u) << "no ring size splits the thumbnail";
  jpegtest::Encoder enc;
  ASSERT_EQ(enc.set_int(VENC_IndexParamSetVsize, static_cast<int>(ring)), 0);
  ASSERT_EQ(enc.set(VENC_IndexParamJpegExifInfo, &e), 0);
  ASSERT_TRUE(enc.init(320, 240));
  for (int i = 0; i <= k; ++i) {
    ASSERT_EQ(enc.encode(src, i), 0) << i;
    jpegtest::Frame f;
    ASSERT_TRUE(enc.take(&f));
    EXIFInfo got{};
    ASSERT_EQ(VideoEncGetParameter(enc.get(), VENC_IndexParamJpegExifInfo, &got), 0);
    if (i < k) {
      EXPECT_NE(got.thumbAddr, nullptr) << i;
    } else {
      // The block wraps (EXIF in two pieces, then the main picture) and
      // its thumbnail has no single address.
      EXPECT_EQ(f.pieces.size(), 3u);
      EXPECT_EQ(f.out.nSize0 + f.out.nSize1, 4096u);
      EXPECT_EQ(got.thumbAddr, nullptr);
      EXPECT_EQ(got.thumbLen, 0u);
      EXPECT_TRUE(logged("is split by the ring end")) << all_lines();
      const std::string file = write("split.jpg", f.bytes);
      EXPECT_EQ(jpegtest::decode_errors(file), "");
      if (jpegtest::have("exiftool")) {
        const std::string thumb = root_ + "/split_thumb.jpg";
        command_output("exiftool -b -ThumbnailImage '" + file + "' > '" + thumb + "'");
        EXPECT_EQ(jpegtest::probe(thumb), "mjpeg 80 60 yuvj420p");
      }
    }
    enc.give_back(&f);
  }
}

TEST_F(JpegDelivery, SlowReaderFillsTheRing) {
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, 320, 240, "nv12");
  jpegtest::Encoder enc;
  ASSERT_EQ(enc.set_int(VENC_IndexParamSetVsize, 100000), 0);
  ASSERT_TRUE(enc.init(320, 240));
  int queued = 0, ret = 0;
  for (int i = 0; i < 40 && ret == 0; ++i) {
    ret = enc.encode(src, i);
    if (ret == 0) ++queued;
  }
  EXPECT_EQ(ret, 2);
  EXPECT_GT(queued, 1);
  EXPECT_TRUE(logged("BitStreamFreeBufferSize")) << all_lines();
  EXPECT_TRUE(logged("is too small, total[100]KB")) << all_lines();
  EXPECT_TRUE(logged("JpegEncMainFrame() failed!"));
  EXPECT_EQ(VideoEncValidBitstreamCount(enc.get()), queued);
  // Once the reader catches up, pictures go in again.
  ASSERT_FALSE(enc.next().empty());
  EXPECT_EQ(enc.encode(src, 99), 0);
}

TEST_F(JpegDelivery, PictureLargerThanTheFreeSpaceIsDropped) {
  JPEG_REQUIRE_TOOLS("ffmpeg", "ffprobe");
  // Noise at quality 99 codes to far more than the ring holds, although
  // the ring has the minimum free space a picture asks for.
  std::vector<uint8_t> noise(640u * 480 * 3 / 2);
  uint32_t x = 1;
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  jpegtest::Encoder enc;
  ASSERT_EQ(enc.set_int(VENC_IndexParamSetVsize, 200000), 0);
  ASSERT_EQ(enc.set_int(VENC_IndexParamJpegQuality, 99), 0);
  ASSERT_TRUE(enc.init(640, 480));
  EXPECT_EQ(enc.encode(noise), 2);
  EXPECT_TRUE(logged("encoder size is [")) << all_lines();
  EXPECT_TRUE(logged("large than valid size[")) << all_lines();
  EXPECT_EQ(VideoEncValidBitstreamCount(enc.get()), 0);
  jpegtest::Frame f;
  EXPECT_FALSE(enc.take(&f));
  // The ring is intact: an ordinary picture still encodes and decodes.
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, 640, 480, "nv12");
  ASSERT_EQ(enc.encode(src), 0);
  EXPECT_EQ(jpegtest::decode_errors(write("after.jpg", enc.next())), "");
}

TEST_F(JpegDelivery, EngineTimeoutFailsThePicture) {
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, 320, 240, "nv12");
  jpegtest::Encoder enc;
  ASSERT_TRUE(enc.init(320, 240));
  board::ve_sim_set_irq_timeout_ms(50);
  board::ve_sim_set_lost_irq(1);
  EXPECT_EQ(enc.encode(src), -1);
  EXPECT_TRUE(logged("jpeg encoder wait interrupt overtime")) << all_lines();
  EXPECT_TRUE(logged("--------- register of ve encoder base:"));
  EXPECT_EQ(VideoEncValidBitstreamCount(enc.get()), 0);
  EXPECT_EQ(enc.encode(src), 0);
}

TEST_F(JpegDelivery, AllocationFailureSetsTheErrorStatus) {
  const std::vector<uint8_t> src = jpegtest::test_picture(root_, 320, 240, "nv12");
  jpegtest::Encoder enc;
  ASSERT_TRUE(enc.init(320, 240));
  // Its thumbnail buffer would need more than the board's memory pool.
  EXIFInfo e = small_exif(20000, 20000);
  EXPECT_EQ(enc.set(VENC_IndexParamJpegExifInfo, &e), -1);
  EXPECT_TRUE(logged("palloc failed for thumbBaseAddVir")) << all_lines();
  clear_lines();
  int messages = 0;
  for (int i = 0; i < 61; ++i) {
    EXPECT_EQ(enc.encode(src, i), -1) << i;
    std::lock_guard<std::mutex> lock(lines_mutex_);
    for (const std::string& l : lines_)
      if (l.find("jpeg encoder status is error: -1") != std::string::npos) ++messages;
    lines_.clear();
    if (i == 0) {
      EXPECT_EQ(messages, 1);
    }
  }
  EXPECT_EQ(messages, 3);  // calls 1, 31 and 61
  EXPECT_EQ(VideoEncValidBitstreamCount(enc.get()), 0);
}

TEST_F(JpegDelivery, NullArgumentsAreRefused) {
  EXPECT_EQ(VideoEncSetParameter(nullptr, VENC_IndexParamJpegQuality, nullptr), -1);
  EXPECT_EQ(VideoEncGetParameter(nullptr, VENC_IndexParamJpegExifInfo, nullptr), -1);
  EXPECT_EQ(VideoEncEncodeOneFrame(nullptr), -1);
  EXPECT_EQ(VideoEncGetOneBitstream(nullptr, nullptr), -1);
  const VENC_DEVICE& d = video_encoder_jpeg;
  EXPECT_EQ(d.open(nullptr, 0x21010), nullptr);
  VencInputBuffer in{};
  VencOutputBuffer out{};
  int v = 50;
  EXPECT_EQ(d.init(nullptr, nullptr), 8);
  EXPECT_EQ(d.encode(nullptr, &in), -1);
  EXPECT_EQ(d.SetParameter(nullptr, VENC_IndexParamJpegQuality, &v), -1);
  EXPECT_EQ(d.GetParameter(nullptr, VENC_IndexParamJpegExifInfo, &v), -1);
  EXPECT_EQ(d.GetOneBitstreamFrame(nullptr, &out), -1);
  EXPECT_EQ(d.FreeOneBitStreamFrame(nullptr, &out), -1);
  EXPECT_EQ(d.ValidBitstreamFrameNum(nullptr), 0);
  EXPECT_EQ(d.reset(nullptr), -1);
  d.close(nullptr);

  jpegtest::Encoder enc;
  ASSERT_TRUE(enc.init(320, 240));
  EXPECT_EQ(enc.set(VENC_IndexParamJpegQuality, nullptr), -1);
  EXPECT_EQ(enc.set(VENC_IndexParamJpegExifInfo, nullptr), -1);
  EXPECT_EQ(VideoEncGetParameter(enc.get(), VENC_IndexParamJpegExifInfo, nullptr), -1);
  EXPECT_EQ(VideoEncGetOneBitstream(enc.get(), nullptr), -1);
  EXPECT_EQ(VideoEncFreeOneBitstream(enc.get(), nullptr), -1);
  VencOutputBuffer none{};
  EXPECT_EQ(VideoEncGetOneBitstream(enc.get(), &none), 5);
  int unknown = 0;
  EXPECT_EQ(enc.set(VENC_IndexParamH264Param, &unknown), -1);
  EXPECT_TRUE(logged("jpeg do not support this 256 indexType"));
  EXPECT_EQ(enc.set_int(VENC_IndexParamChannelNum, 17), -1);
  EXPECT_TRUE(logged("the jpeg set channel num is 17, is bigger than max num 16"));
}

}  // namespace
