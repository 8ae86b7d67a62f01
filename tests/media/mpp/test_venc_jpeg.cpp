// JPEG and Motion-JPEG encoder channels on the real encoder library and the
// simulated engine: the EXIF translation into the library's record, the
// JPEG calls of the channel API, quality and rate control as the pictures
// show them, and the JPEG camera encoder's answers to events and to the
// refusals of its channel (pictures pushed from ION memory).
#include <atomic>
#include <future>

#include "../../../media/mpp/component/VideoEnc_Component_internal.h"
#include "board/ve_sim.h"
#include "mpp/CameraJpegEncoder.h"
#include "test_venc_support.h"

namespace {

using VantorLinux::CameraJpegEncoder;
using VantorLinux::JpegEncConfig;
using Clock = std::chrono::steady_clock;

// Codes such as 0xA0088002 have the top bit set, so the literal is unsigned. The cast gives them
// the type the calls return, and the comparisons stay between equal types.
constexpr ERRORTYPE E(uint32_t v) { return static_cast<ERRORTYPE>(v); }

// A zeroed channel record with picture and source size alike, so nothing is scaled. Rate control
// and BufSize stay zero here: the motion-JPEG tests add RcAttr themselves, and the wrapping test
// sets its own BufSize.
VENC_CHN_ATTR_S jpeg_attr(uint32_t type, uint32_t w, uint32_t h) {
  VENC_CHN_ATTR_S a{};
  a.VeAttr.Type = type;
  a.VeAttr.Profile = 1;
  a.VeAttr.pic.jpeg.PicWidth = w;
  a.VeAttr.pic.jpeg.PicHeight = h;
  a.VeAttr.IDRInterval = 1;
  a.VeAttr.SrcPicWidth = w;
  a.VeAttr.SrcPicHeight = h;
  a.VeAttr.Field = VIDEO_FIELD_FRAME;
  a.VeAttr.PixelFormat = PIXEL_FMT_NV12;
  a.VeAttr.ColorSpace = 7;
  return a;
}

// ffprobe's codec and size of one file, "" when it cannot read it.
std::string probe_picture(const std::string& path) {
  std::string out;
  // With csv=p=0 the section name is left out, so a good 640x360 file reads "mjpeg,640,360".
  // ffprobe names the codec mjpeg for a single JPEG file too.
  if (shell("ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height -of csv=p=0 " + path,
            &out) != 0)
    return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Silent decode by ffmpeg: "" when clean, else what it said.
std::string decode_errors(const std::string& path) {
  std::string out;
  const int r = shell("ffmpeg -nostdin -v error -i " + path + " -f null -", &out);
  // The exit code goes into the text, so a run that fails without a message still differs from "".
  return r == 0 ? out : "exit " + std::to_string(r) + ": " + out;
}

// The source record is filled, padding included, the target is poisoned, and after one conversion
// two tables compare numbers and texts. A new field in the conversion needs a row in one of the
// tables to be covered.
TEST(VencJpegExif, ChannelRecordBecomesTheLibraryRecordFieldByField) {
  VENC_EXIFINFO_S src{};
  std::strcpy(src.CameraMake, "maker");
  std::strcpy(src.CameraModel, "model");
  std::strcpy(src.DateTime, "2026:12:17 01:02:03");
  src.ThumbWidth = 320;
  src.ThumbHeight = 180;
  src.Orientation = 90;
  // Ratios travel packed in one word, numerator in the low 16 bits and denominator in the high 16.
  // The shift binds before the or, so this is 1/250 and must arrive as the pair 1 and 250; FNumber
  // is 28/10 in the same way.
  src.ExposureTime = 1u | 250u << 16;
  src.FNumber = 28u | 10u << 16;
  src.ISOSpeed = 400;
  // The padding words carry a non-zero pattern, so a conversion that took one of them for a
  // neighbouring field would show a wrong number.
  src.pad0 = 0xBEEF;
  // The bias is a single signed number here but a ratio in the library's record: -2 has to become
  // -2 over 1, with the sign kept.
  src.ExposureBias = -2;
  src.MeteringMode = 2;
  src.pad1 = 0xBEEF;
  src.FocalLength = 35u | 10u << 16;
  src.WhiteBalance = 1;
  src.pad2 = 0xBEEF;
  src.enableGpsInfo = 1;
  src.pad3 = 0xDEADBEEF;
  // These coordinates are exact in binary (quarters and halves), so the table can compare them
  // with plain equality and needs no tolerance.
  src.gps_latitude = 48.25;
  src.gps_longitude = -16.5;
  src.gps_altitude = 171.75;
  src.gps_timestamp = 1797465723;
  std::strcpy(src.gpsProcessMethod, "GPS");
  std::strcpy(src.CameraSerialNum, "SN-0042");
  src.FocalLengthIn35mmFilm = 28;
  std::strcpy(src.ImageName, "snap");
  std::strcpy(src.ImageDescription, "door");
  src.pad4 = 0xBEEF;
  src.ThumbQuality = 70;

  EXIFInfo dst;
  std::memset(&dst, 0x5A, sizeof dst);  // whatever was there is cleared
  config_EXIFInfo_By_VENC_EXIFINFO_S(src, &dst);
  struct Field {
    const char* name;
    // One type for all rows: a double holds every integer used here exactly, even the ten-digit
    // timestamp, so the integer fields lose nothing in the cast.
    double got, want;
  };
  const Field fields[] = {
      {"ThumbWidth", static_cast<double>(dst.ThumbWidth), 320},
      {"ThumbHeight", static_cast<double>(dst.ThumbHeight), 180},
      {"Orientation", static_cast<double>(dst.Orientation), 90},
      {"ExposureTime num", static_cast<double>(dst.ExposureTime[0]), 1},
      {"ExposureTime den", static_cast<double>(dst.ExposureTime[1]), 250},
      {"FNumber num", static_cast<double>(dst.FNumber[0]), 28},
      {"FNumber den", static_cast<double>(dst.FNumber[1]), 10},
      {"ISOSpeed", static_cast<double>(dst.ISOSpeed), 400},
      {"ExposureBias num", static_cast<double>(dst.ExposureBias[0]), -2},
      {"ExposureBias den", static_cast<double>(dst.ExposureBias[1]), 1},
      {"MeteringMode", static_cast<double>(dst.MeteringMode), 2},
      {"FocalLength num", static_cast<double>(dst.FocalLength[0]), 35},
      {"FocalLength den", static_cast<double>(dst.FocalLength[1]), 10},
      {"WhiteBalance", static_cast<double>(dst.WhiteBalance), 1},
      {"enableGpsInfo", static_cast<double>(dst.enableGpsInfo), 1},
      {"gps_latitude", dst.gps_latitude, 48.25},
      {"gps_longitude", dst.gps_longitude, -16.5},
      {"gps_altitude", dst.gps_altitude, 171.75},
      {"gps_timestamp", static_cast<double>(dst.gps_timestamp), 1797465723},
      {"FocalLengthIn35mmFilm", static_cast<double>(dst.FocalLengthIn35mmFilm), 28},
      {"ThumbQuality", static_cast<double>(dst.ThumbQuality), 70},
      // Not carried by the channel record: cleared.
      {"thumbAddr", dst.thumbAddr == nullptr ? 0.0 : 1.0, 0},
      {"thumbLen", static_cast<double>(dst.thumbLen), 0},
      {"Aperture", static_cast<double>(dst.Aperture[0] | dst.Aperture[1]), 0},
      {"MaxAperture", static_cast<double>(dst.MaxAperture[0] | dst.MaxAperture[1]), 0},
      {"LightSource", static_cast<double>(dst.LightSource), 0},
      {"Flash", static_cast<double>(dst.Flash), 0},
      {"DigitalZoomRatio", static_cast<double>(dst.DigitalZoomRatio[0] | dst.DigitalZoomRatio[1]), 0},
      {"ExposureMode", static_cast<double>(dst.ExposureMode), 0},
      {"width", static_cast<double>(dst.width), 0},
      {"height", static_cast<double>(dst.height), 0},
  };
  for (const Field& f : fields) EXPECT_EQ(f.got, f.want) << f.name;
  struct Text {
    const char* name;
    const char* got;
    // The size travels with the pointer because the check covers the whole array and does not stop
    // at the first zero.
    size_t size;
    const char* want;
  };
  const Text texts[] = {
      {"CameraMake", dst.CameraMake, sizeof dst.CameraMake, "maker"},
      {"CameraModel", dst.CameraModel, sizeof dst.CameraModel, "model"},
      {"DateTime", dst.DateTime, sizeof dst.DateTime, "2026:12:17 01:02:03"},
      {"gpsProcessMethod", dst.gpsProcessMethod, sizeof dst.gpsProcessMethod, "GPS"},
      {"CameraSerialNum", dst.CameraSerialNum, sizeof dst.CameraSerialNum, "SN-0042"},
      {"ImageName", dst.ImageName, sizeof dst.ImageName, "snap"},
      {"ImageDescription", dst.ImageDescription, sizeof dst.ImageDescription, "door"},
  };
  for (const Text& t : texts) {
    // The whole field is copied: the text and the zeros behind it.
    std::string want(t.want);
    // The wanted text is padded with zeros to the field's size. A copy that stopped after "maker"
    // would leave the 0x5A bytes (the letter Z) behind it, and the comparison would fail.
    want.resize(t.size, '\0');
    EXPECT_EQ(std::string(t.got, t.size), want) << t.name;
  }
}

// An instance that holds no channel answers the events of a channel.
TEST(CameraJpegEncoderEvents, EachEventIsAnsweredAsDocumented) {
  LogCapture log;
  CameraJpegEncoder enc;
  VIDEO_FRAME_INFO_S frame{};
  frame.id = 7;
  int64_t pts = 40000;
  struct Case {
    const char* name;
    // The instance was never initialized, so its own channel is -1. A chnId of -1 therefore counts
    // as its own, and 5 as a foreign one.
    int32_t modId, chnId;
    MPP_EVENT_TYPE event;
    void* data;
    ERRORTYPE want;
    const char* line;  // logged by the call
  };
  // The return value and the log line are independent answers. A picture whose id 7 does not match
  // the stored -1 and an event for channel 5 are both logged as fatal, yet answered with 0; the
  // foreign module and the time-out event return an error.
  const Case cases[] = {
      {"picture of another module", MOD_ID_VI, -1, MPP_EVENT_RELEASE_VIDEO_BUFFER, &frame, -1,
       "fatal error! why modId[0x10]?"},
      {"picture given back", MOD_ID_VENC, -1, MPP_EVENT_RELEASE_VIDEO_BUFFER, &frame, 0,
       "fatal error! frameId is not match[7]!=[-1]!"},
      {"stream buffer full", MOD_ID_VENC, -1, MPP_EVENT_VENC_BUFFER_FULL, nullptr, 0,
       "jpeg encoder chn[-1] vbvBuffer full"},
      {"other channel", MOD_ID_VENC, 5, MPP_EVENT_VENC_BUFFER_FULL, nullptr, 0, "fatal error! VO chnId[5]!=[-1]"},
      {"encode time-out", MOD_ID_VENC, -1, MPP_EVENT_VENC_TIMEOUT, &pts, E(0xA0088003),
       "fatal error! unknown event[0x2] from channel[0x8][0x0][0xffffffff]!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One log capture serves all cases, so each case compares the count before and after its own
    // call.
    const int before = log.count(c.line);
    MPP_CHN_S chn{c.modId, 0, c.chnId};
    // The callback is static and gets its instance as the first argument, which lets the test play
    // the channel and raise events directly.
    EXPECT_EQ(CameraJpegEncoder::VEncCallback(&enc, &chn, c.event, c.data), c.want);
    EXPECT_EQ(log.count(c.line), before + 1) << log.all();
  }
}

TEST(CameraJpegEncoderUnset, CallsBeforeInitializeFailAtOnce) {
  LogCapture log;
  CameraJpegEncoder enc;
  EXPECT_EQ(enc.channel(), -1);
  VIDEO_FRAME_INFO_S frame{};
  VENC_EXIFINFO_S exif{};
  // encode normally waits until the picture is given back. Without a channel nobody would give it
  // back, so the limit of one second shows that the call fails before it starts to wait.
  const auto t0 = Clock::now();
  EXPECT_EQ(enc.encode(&frame, &exif), E(0xA0088002));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(enc.getFrame(), -1);
  EXPECT_EQ(enc.returnFrame(enc.stream()), -1);
  // destroy succeeds on an instance that was never initialized, so callers need not track whether
  // initialize was reached.
  EXPECT_EQ(enc.destroy(), 0);
  EXPECT_EQ(log.count("fatal error! why get stream fail?"), 1);
}

class VencJpegTest : public VencChannelsTest {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = root_ / name;
    // The stream is a temporary and closes at the end of this statement, so the bytes are in the
    // file before ffprobe or ffmpeg opens the returned path.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  JpegEncConfig config(uint32_t w, uint32_t h, int quality) {
    JpegEncConfig c{};
    c.mPixelFormat = PIXEL_FMT_NV12;
    c.mSourceWidth = static_cast<int32_t>(w);
    c.mSourceHeight = static_cast<int32_t>(h);
    c.mPicWidth = static_cast<int32_t>(w);
    c.mPicHeight = static_cast<int32_t>(h);
    c.mQuality = quality;
    // The stream buffer gets the size of one raw NV12 picture, one and a half bytes a pixel: 640 x
    // 360 x 3 / 2 = 345600 bytes.
    c.mVbvBufferSize = static_cast<int32_t>(w * h * 3 / 2);
    return c;
  }
  TempBoardRoot root_;
  LogCapture log_;
};

TEST_F(VencJpegTest, JpegCallsCheckChannelAndState) {
  VENC_PARAM_JPEG_S param{};
  param.Qfactor = 80;
  VENC_EXIFINFO_S exif{};
  // A real address and a length of 99 go in, so a call that leaves the record alone can be told
  // from one that clears it. The refused call below must keep the 99, the accepted one must set
  // zero and null.
  VENC_JPEG_THUMB_BUFFER_S thumb{reinterpret_cast<uint8_t*>(&param), 99};
  // Channel number 16 and a channel that does not exist yet are told apart by their codes, ending
  // in 8002 and 8005.
  EXPECT_EQ(ZQ_MPI_VENC_SetJpegParam(16, &param), E(0xA0088002));
  EXPECT_EQ(ZQ_MPI_VENC_SetJpegExifInfo(0, &exif), E(0xA0088005));
  VENC_CHN_ATTR_S a = jpeg_attr(PT_JPEG, 320, 240);
  ASSERT_EQ(ZQ_MPI_VENC_CreateChn(0, &a), 0) << "the JPEG device of the encoder library is needed";
  // The channel exists but does not receive yet. In this state the thumbnail query is refused,
  // while quality and EXIF may already be set; after StartRecvPic the same query succeeds.
  EXPECT_EQ(ZQ_MPI_VENC_GetJpegThumbBuffer(0, &thumb), E(0xA0088009));
  EXPECT_EQ(thumb.ThumbLen, 99u);  // untouched
  EXPECT_EQ(ZQ_MPI_VENC_SetJpegParam(0, &param), 0);
  EXPECT_EQ(ZQ_MPI_VENC_SetJpegParam(0, nullptr), E(0xA0088003));
  EXPECT_EQ(ZQ_MPI_VENC_SetJpegExifInfo(0, &exif), 0);
  ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(0), 0);
  EXPECT_EQ(ZQ_MPI_VENC_GetJpegThumbBuffer(0, &thumb), 0);
  EXPECT_EQ(thumb.ThumbLen, 0u);  // nothing encoded with a thumbnail yet
  EXPECT_EQ(thumb.ThumbAddrVir, nullptr);
  // Noise reduction is no JPEG matter: refused, and nothing stored.
  VENC_CHN_ATTR_S m = jpeg_attr(PT_MJPEG, 320, 240);
  m.RcAttr.RcMode = VENC_RC_MODE_MJPEGCBR;
  m.RcAttr.p[3] = 1000000;
  ASSERT_EQ(ZQ_MPI_VENC_CreateChn(1, &m), 0);
  EXPECT_EQ(ZQ_MPI_VENC_Set3DNR(1, 3), E(0xA0088008));
  MPP_CHN_S one{MOD_ID_VENC, 0, 1};
  // Looks into the channel component's own data, since the returned code alone would not show
  // whether the refused level 3 had been stored anyway.
  EXPECT_EQ(venc_data_of(VENC_GetComp(&one))->nr3dLevel, 0);
}

// The same picture at falling quality: smaller pictures that still decode,
// each further from the source picture than the one before.
TEST_F(VencJpegTest, JpegQualityReachesTheEncoder) {
  PicturePool pool(root_.path(), 640, 360, 1);
  ASSERT_TRUE(pool.ok()) << "ffmpeg is needed (scripts/setup installs it)";
  VENC_CHN_ATTR_S a = jpeg_attr(PT_JPEG, 640, 360);
  ASSERT_EQ(ZQ_MPI_VENC_CreateChn(0, &a), 0);
  EventRecorder ev;
  MPP_CALLBACK_INFO_S cb = ev.info();
  ASSERT_EQ(ZQ_MPI_VENC_RegisterCallback(0, &cb), 0);
  ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(0), 0);
  std::vector<size_t> sizes;
  std::vector<double> db;
  // The order matters: the checks after the loop compare neighbours in sizes and db and expect
  // both to fall from 90 to 15.
  for (uint32_t q : {90u, 50u, 15u}) {
    SCOPED_TRACE("quality " + std::to_string(q));
    VENC_PARAM_JPEG_S param{};
    param.Qfactor = q;
    ASSERT_EQ(ZQ_MPI_VENC_SetJpegParam(0, &param), 0);
    // The time stamp is derived from the quality (90000, 50000, 15000), so the pts check below
    // proves that the stream taken belongs to the picture just sent.
    VIDEO_FRAME_INFO_S f = pool.frame(0, 1000 * q);
    ASSERT_EQ(ZQ_MPI_VENC_SendFrame(0, &f, 0), 0);
    TakenStream s{};
    ASSERT_EQ(take_stream(0, 3000, &s), 0);
    EXPECT_EQ(s.dataType, 8u);
    EXPECT_EQ(s.pts, 1000u * q);
    const std::string path = write("q" + std::to_string(q) + ".jpg", s.bytes);
    EXPECT_EQ(probe_picture(path), "mjpeg,640,360");
    EXPECT_EQ(decode_errors(path), "");
    sizes.push_back(s.bytes.size());
    std::string why;
    db.push_back(jpeg_psnr(path, pool.picture(0), 640, 360, &why));
    RecordProperty("psnr_db_q" + std::to_string(q), std::to_string(db.back()));
    // The floor follows the quality: 40 dB at 90, 33 dB at 50 and 28 dB at 15. The floors alone
    // would accept an encoder that ignores Qfactor, so the falling order is checked separately
    // below.
    EXPECT_GE(db.back(), q == 90 ? 40.0 : q == 50 ? 33.0 : 28.0) << why;
  }
  EXPECT_GT(sizes[0], sizes[1]);
  EXPECT_GT(sizes[1], sizes[2]);
  EXPECT_GT(db[0], db[1]);
  EXPECT_GT(db[1], db[2]);
  EXPECT_EQ(ev.count(MPP_EVENT_RELEASE_VIDEO_BUFFER), 3);
}

// A stream buffer of a few pictures: pictures that wrap its end come in
// two parts, and with their EXIF block in three; put together in order,
// each is the same picture as the first one.
TEST_F(VencJpegTest, JpegPicturesWrappingTheStreamBufferComeWholeInUpToThreeParts) {
  PicturePool pool(root_.path(), 640, 360, 1);
  ASSERT_TRUE(pool.ok()) << "ffmpeg is needed (scripts/setup installs it)";
  VENC_CHN_ATTR_S a = jpeg_attr(PT_JPEG, 640, 360);
  // 160 KiB are 163840 bytes. Counted from an empty buffer, twelve pictures pass its end when they
  // average more than about 13650 bytes.
  a.VeAttr.BufSize = 160 * 1024;
  ASSERT_EQ(ZQ_MPI_VENC_CreateChn(0, &a), 0);
  EventRecorder ev;
  MPP_CALLBACK_INFO_S cb = ev.info();
  ASSERT_EQ(ZQ_MPI_VENC_RegisterCallback(0, &cb), 0);
  ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(0), 0);
  // Both rounds use the same running channel, so the second one goes on from wherever the first
  // left the stream buffer.
  for (bool withExif : {false, true}) {
    SCOPED_TRACE(withExif ? "with EXIF thumbnail" : "without EXIF");
    VENC_EXIFINFO_S exif{};
    if (withExif) {
      std::strcpy(exif.CameraMake, "bellcam");
      exif.ThumbWidth = 160;
      exif.ThumbHeight = 90;
    }
    ASSERT_EQ(ZQ_MPI_VENC_SetJpegExifInfo(0, &exif), 0);
    std::string first;
    // Indexed by the number of parts a picture came in, 0 to 3, hence four entries.
    int parts[4] = {0, 0, 0, 0};
    for (int i = 0; i < 12; ++i) {
      VIDEO_FRAME_INFO_S f = pool.frame(0, 40000ull * i);
      ASSERT_EQ(ZQ_MPI_VENC_SendFrame(0, &f, 0), 0);
      VENC_STREAM_PACK_S pack{};
      VENC_STREAM_S s{&pack, 1, 0, {}};
      ASSERT_EQ(ZQ_MPI_VENC_GetStream(0, &s, 3000), 0) << "picture " << i;
      std::string bytes;
      int n = 0;
      for (int k = 0; k < 3; ++k) {
        if (pack.len[k] == 0) continue;
        // The count follows the last part in use, not the number of non-empty ones: lengths 10, 0
        // and 5 would count as three parts.
        n = k + 1;
        // The bytes are copied out before ReleaseStream, because after the release the channel may
        // write new pictures over that part of the buffer.
        bytes.append(reinterpret_cast<const char*>(pack.addr[k]), pack.len[k]);
      }
      ++parts[n];
      ASSERT_EQ(ZQ_MPI_VENC_ReleaseStream(0, &s), 0) << "picture " << i;
      if (i == 0) {
        first = bytes;
        const std::string path = write("first.jpg", first);
        EXPECT_EQ(probe_picture(path), "mjpeg,640,360");
        EXPECT_EQ(decode_errors(path), "");
        std::string why;
        EXPECT_GE(jpeg_psnr(path, pool.picture(0), 640, 360, &why), 30.0) << why;
      } else {
        // The source picture is the same each time, so whole byte strings can be compared although
        // the time stamps differ. Comparing inside EXPECT_TRUE keeps the binary data out of the
        // failure message.
        EXPECT_TRUE(bytes == first) << "picture " << i << " in " << n << " parts";
      }
    }
    // Whole pictures sit in one part (two with the EXIF block in front).
    EXPECT_GT(parts[withExif ? 2 : 1], 0);
    // Without this check the test could pass with no picture ever split, and the equality above
    // would say nothing about wrapping.
    EXPECT_GT(parts[withExif ? 3 : 2], 0) << "no picture wrapped the buffer's end";
  }
}

// A motion-JPEG channel at a constant bit rate: every pack a picture of
// its own that decodes; the rate control brings the pictures down towards
// the rate's share per frame.
TEST_F(VencJpegTest, MjpegCbrStreamDecodesPackByPack) {
  constexpr int kFrames = 30;
  PicturePool pool(root_.path(), 640, 360, 10);
  ASSERT_TRUE(pool.ok()) << "ffmpeg is needed (scripts/setup installs it)";
  VENC_CHN_ATTR_S a = jpeg_attr(PT_MJPEG, 640, 360);
  a.RcAttr.RcMode = VENC_RC_MODE_MJPEGCBR;
  a.RcAttr.p[3] = 2000000;  // p4: 10 kB a picture at 25 frames/s
  ASSERT_EQ(ZQ_MPI_VENC_CreateChn(0, &a), 0);
  VENC_FRAME_RATE_S fr{25, 25};
  ASSERT_EQ(ZQ_MPI_VENC_SetFrameRate(0, &fr), 0);
  EventRecorder ev;
  MPP_CALLBACK_INFO_S cb = ev.info();
  ASSERT_EQ(ZQ_MPI_VENC_RegisterCallback(0, &cb), 0);
  ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(0), 0);
  // Sized once and never grown, so each descriptor handed to SendFrame keeps its address for the
  // whole test.
  std::vector<VIDEO_FRAME_INFO_S> frames(kFrames);
  std::vector<TakenStream> got;
  std::string all;
  for (int i = 0; i < kFrames; ++i) {
    frames[i] = pool.frame(i, 40000ull * i);
    ASSERT_EQ(ZQ_MPI_VENC_SendFrame(0, &frames[i], 0), 0);
    TakenStream s{};
    ASSERT_EQ(take_stream(0, 3000, &s), 0) << "picture " << i;
    EXPECT_EQ(s.dataType, 8u) << i;
    EXPECT_EQ(s.pts, 40000ull * i);
    all += s.bytes;
    got.push_back(s);
  }
  // Each pack is a complete JPEG, so the packs simply joined together form a stream that the mjpeg
  // demuxer can split again.
  const std::string path = write("out.mjpeg", all);
  std::string out;
  // A raw stream carries no frame count, so count_frames makes ffprobe read the whole file. The
  // expected text then ends in 30, one frame for each pack.
  ASSERT_EQ(shell("ffprobe -v error -f mjpeg -count_frames -select_streams v -show_entries "
                  "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " + path,
                  &out),
            0)
      << out;
  EXPECT_EQ(out, "mjpeg,640,360," + std::to_string(kFrames) + "\n");
  EXPECT_EQ(decode_errors(path), "");
  // Each decoded picture against the source picture it was made from.
  const std::string dec = root_ / "out.yuv";
  ASSERT_EQ(shell("ffmpeg -nostdin -v error -y -f mjpeg -i " + path + " -f rawvideo -pix_fmt yuvj420p " + dec, &out), 0)
      << out;
  const std::string pics = slurp(dec);
  // The loop below steps through the file by frame size. A missing or extra picture must stop the
  // test here, or the pointers would run past the data or compare the wrong pairs.
  ASSERT_EQ(pics.size(), pool.frame_size() * kFrames);
  double worst = 100;
  for (int i = 0; i < kFrames; ++i) {
    // The source has interleaved chroma while the decoded file is planar, so the source is
    // rearranged first; otherwise the chroma bytes would not line up.
    const std::string src = nv12_to_i420(pool.picture(i).data(), 640, 360);
    const double db = psnr(pics.data() + pool.frame_size() * i, src.data(), src.size());
    EXPECT_GE(db, 30.0) << "picture " << i;
    worst = std::min(worst, db);
  }
  RecordProperty("worst_psnr_db", std::to_string(worst));
  RecordProperty("first_bytes", std::to_string(got.front().bytes.size()));
  RecordProperty("last_bytes", std::to_string(got.back().bytes.size()));
  // Quality 95 at first; the rate control brings the pictures near the
  // share of 10 kB.
  EXPECT_LT(got.back().bytes.size(), got.front().bytes.size() / 2);
  // Half as much again as the share of 2000000 / 8 / 25 = 10000 bytes, which leaves the rate
  // control room to swing around its target.
  EXPECT_LT(got.back().bytes.size(), 15000u);
}

// Recording channels hold 0 and 1: the snapshot encoder takes 2 and keeps
// it; a second initialize is refused and claims nothing.
TEST_F(VencJpegTest, CameraJpegEncoderTakesTheFirstFreeChannelOnce) {
  PicturePool pool(root_.path(), 640, 360, 1);
  ASSERT_TRUE(pool.ok()) << "ffmpeg is needed (scripts/setup installs it)";
  VENC_CHN_ATTR_S h264 = h264_cbr_attr(640, 360, 1000000, 25);
  ASSERT_EQ(ZQ_MPI_VENC_CreateChn(0, &h264), 0);
  ASSERT_EQ(ZQ_MPI_VENC_CreateChn(1, &h264), 0);
  CameraJpegEncoder enc;
  const JpegEncConfig cfg = config(640, 360, 80);
  ASSERT_EQ(enc.initialize(&cfg), 0);
  EXPECT_EQ(enc.channel(), 2);
  EXPECT_EQ(log_.count("venc channel[0] is exist, find next!"), 1);
  EXPECT_EQ(log_.count("venc channel[1] is exist, find next!"), 1);
  EXPECT_EQ(log_.count("create venc channel[2] success!"), 1);
  EXPECT_EQ(enc.initialize(&cfg), E(0x80000000));
  EXPECT_EQ(log_.count("fatal error! already init jpeg encoder!"), 1);
  EXPECT_EQ(enc.channel(), 2);
  // Channel 3 is the next free one, where a second search would have ended.
  MPP_CHN_S three{MOD_ID_VENC, 0, 3};
  EXPECT_EQ(VENC_GetComp(&three), nullptr) << "the refused initialize claimed a channel";
  VIDEO_FRAME_INFO_S f = pool.frame(0, 0);
  VENC_EXIFINFO_S exif{};
  ASSERT_EQ(enc.encode(&f, &exif), 0);
  ASSERT_EQ(enc.getFrame(), 0);
  // The pack points at the stream the encoder still holds, so its parts are read and joined before
  // returnFrame.
  const VENC_STREAM_PACK_S& pk = enc.stream()->pack[0];
  EXPECT_EQ(pk.dataType, 8u);
  std::string jpg;
  for (int i = 0; i < 3; ++i) jpg.append(reinterpret_cast<const char*>(pk.addr[i]), pk.len[i]);
  const std::string path = write("snap.jpg", jpg);
  EXPECT_EQ(probe_picture(path), "mjpeg,640,360");
  std::string why;
  const double db = jpeg_psnr(path, pool.picture(0), 640, 360, &why);
  EXPECT_GE(db, 36.0) << why;  // quality 80
  RecordProperty("psnr_db", std::to_string(db));
  EXPECT_EQ(enc.returnFrame(enc.stream()), 0);
  EXPECT_EQ(enc.returnFrame(enc.stream()), -1);  // given back already
  EXPECT_EQ(enc.destroy(), 0);
  EXPECT_EQ(enc.channel(), -1);
  VENC_CHN_ATTR_S again = jpeg_attr(PT_JPEG, 640, 360);
  // Creating channel 2 again succeeds only if destroy really released it; the -1 from channel()
  // shows just what the instance remembers.
  EXPECT_EQ(ZQ_MPI_VENC_CreateChn(2, &again), 0);
}

// An instance that goes away while it holds its channel takes the channel
// with it: the channel's callback names the instance.
TEST_F(VencJpegTest, CameraJpegEncoderGoneWithoutDestroyFreesItsChannel) {
  {
    // The inner scope ends the instance's life without a destroy call, so what is checked after it
    // is the work of the destructor alone.
    CameraJpegEncoder enc;
    const JpegEncConfig cfg = config(640, 360, 80);
    ASSERT_EQ(enc.initialize(&cfg), 0);
    ASSERT_EQ(enc.channel(), 0);
  }
  MPP_CHN_S zero{MOD_ID_VENC, 0, 0};
  EXPECT_EQ(VENC_GetComp(&zero), nullptr);
  VENC_CHN_ATTR_S again = jpeg_attr(PT_JPEG, 640, 360);
  EXPECT_EQ(ZQ_MPI_VENC_CreateChn(0, &again), 0);
}

// A picture the channel refuses is never given back: encode answers the
// refusal at once instead of waiting for it.
TEST_F(VencJpegTest, CameraJpegEncoderReturnsARefusedPictureAtOnce) {
  PicturePool pool(root_.path(), 640, 360, 2);
  ASSERT_TRUE(pool.ok()) << "ffmpeg is needed (scripts/setup installs it)";
  CameraJpegEncoder enc;
  const JpegEncConfig cfg = config(640, 360, 80);
  ASSERT_EQ(enc.initialize(&cfg), 0);
  const VENC_CHN chn = enc.channel();
  // The channel takes one more picture, then refuses.
  ASSERT_EQ(ZQ_MPI_VENC_StopRecvPic(chn), 0);
  // A budget of one picture. The first encode uses it up, so the second meets a channel that
  // refuses. initialize leaves the channel receiving, which is why it is stopped before this
  // start.
  VENC_RECV_PIC_PARAM one{1};
  ASSERT_EQ(ZQ_MPI_VENC_StartRecvPicEx(chn, &one), 0);
  VIDEO_FRAME_INFO_S f[2] = {pool.frame(0, 0), pool.frame(1, 40000)};
  VENC_EXIFINFO_S exif{};
  ASSERT_EQ(enc.encode(&f[0], &exif), 0);
  ASSERT_EQ(enc.getFrame(), 0);
  ASSERT_EQ(enc.returnFrame(enc.stream()), 0);
  const auto t0 = Clock::now();
  // The channel's own code comes back through encode unchanged, so a caller can tell a refusal
  // from other failures.
  EXPECT_EQ(enc.encode(&f[1], &exif), E(0xA0088010));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(log_.count("Be careful! jpeg encode error"), 0);
  EXPECT_EQ(enc.destroy(), 0);
}

// The channel's encode time-out event is answered as an error and does not
// end the wait: only the picture's return does.
TEST_F(VencJpegTest, CameraJpegEncoderWaitsThroughAnEncodeTimeoutEvent) {
  PicturePool pool(root_.path(), 640, 360, 1);
  ASSERT_TRUE(pool.ok()) << "ffmpeg is needed (scripts/setup installs it)";
  CameraJpegEncoder enc;
  const JpegEncConfig cfg = config(640, 360, 80);
  ASSERT_EQ(enc.initialize(&cfg), 0);
  const VENC_CHN chn = enc.channel();
  // A stopped channel queues the picture and keeps it.
  ASSERT_EQ(ZQ_MPI_VENC_StopRecvPic(chn), 0);
  VIDEO_FRAME_INFO_S f = pool.frame(0, 0);
  VENC_EXIFINFO_S exif{};
  // Atomic because the test thread sets it while the encoding thread reads it.
  std::atomic<bool> givenBack{false};
  // encode blocks, so it runs on a thread of its own. The lambda holds references to enc, the
  // frame, the EXIF record and the flag, which all have to outlive it; they are declared before
  // the future and so are destroyed after it.
  auto encoding = std::async(std::launch::async, [&] {
    const int r = enc.encode(&f, &exif);
    // The flag is read right after encode returns. It is true only if the wait lasted until the
    // test gave the picture back.
    return std::make_pair(r, givenBack.load());
  });
  // Gives the other thread time to get into its wait, since a time-out event that arrives before
  // encode waits would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  MPP_CHN_S c{MOD_ID_VENC, 0, chn};
  int64_t pts = 0;
  EXPECT_EQ(CameraJpegEncoder::VEncCallback(&enc, &c, MPP_EVENT_VENC_TIMEOUT, &pts), E(0xA0088003));
  EXPECT_EQ(encoding.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the time-out event ended the wait";
  // Must be set before the callback: the callback wakes encode, and in the reverse order the other
  // thread could still read false.
  givenBack = true;
  EXPECT_EQ(CameraJpegEncoder::VEncCallback(&enc, &c, MPP_EVENT_RELEASE_VIDEO_BUFFER, &f), 0);
  ASSERT_EQ(encoding.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  const auto [result, afterReturn] = encoding.get();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(afterReturn);
  // Destroying the channel gives the queued picture back (to this instance).
  EXPECT_EQ(enc.destroy(), 0);
}

}  // namespace
