// The snapshot road: a picture of the simulated camera taken from a virtual
// channel with ZQ_MPI_VI_GetFrame, encoded by the JPEG camera encoder on
// the channel after the recording service's two, and judged by ffprobe and
// ffmpeg (codec, size, fidelity against the captured picture, the EXIF
// thumbnail); the channel is free again afterwards.
#include <cmath>

#include "board/camera_sim.h"
#include "board/camera_sim_yuv.h"
#include "board/ve_sim.h"
#include "mpp/CameraJpegEncoder.h"
#include "mpp/mpi_sys.h"
#include "mpp/mpi_vi.h"
#include "test_venc_support.h"

namespace {

using VantorLinux::CameraJpegEncoder;
using VantorLinux::JpegEncConfig;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kW = 1280, kH = 720;
constexpr int kFps = 25;

// PSNR in dB of two pictures of equal size (all planes); 100 when equal.
double psnr(const std::string& a, const std::string& b) { return ::psnr(a.data(), b.data(), a.size()); }

// The captured NV12 picture's bytes: its two planes (the capture's stride
// words hold the plane sizes).
std::string frame_nv12(const VIDEO_FRAME_INFO_S& f) {
  const size_t luma = static_cast<size_t>(f.width) * f.height;
  std::string out(static_cast<const char*>(f.virAddr[0]), luma);
  out.append(static_cast<const char*>(f.virAddr[1]), luma / 2);
  return out;
}

class CameraJpegSnapshot : public ::testing::Test {
 protected:
  void TearDown() override {
    if (viChn_) {
      ZQ_MPI_VI_DisableVirChn(0, 0);
      ZQ_MPI_VI_DestoryVirChn(0, 0);
    }
    camera_.close();
    for (int c = 0; c < VENC_MAX_CHN_NUM; ++c) {
      ZQ_MPI_VENC_StopRecvPic(c);
      ZQ_MPI_VENC_DestroyChn(c);
    }
    VENC_Destruct();
    board::ve_sim_reset();
  }
  // The camera at 1280x720 playing a second of ffmpeg's test pictures,
  // VIPP 0 with the ISP, and virtual channel 0 for the application.
  void open_camera() {
    board::ve_sim_reset();
    ASSERT_EQ(VENC_Construct(), 0);
    ASSERT_NO_FATAL_FAILURE(camera_.open(root_.path(), kW, kH, kFps, 25));
    ASSERT_EQ(ZQ_MPI_VI_CreateVirChn(0, 0), 0);
    viChn_ = true;
    ASSERT_EQ(ZQ_MPI_VI_EnableVirChn(0, 0), 0);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = root_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string run_ok(const std::string& cmd) {
    std::string out;
    EXPECT_EQ(shell(cmd, &out), 0) << cmd << "\n" << out;
    return out;
  }
  static std::string probe(const std::string& path) {
    std::string out =
        run_ok("ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height -of csv=p=0 " + path);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  TempBoardRoot root_;
  LogCapture log_;
  CameraVipp camera_;
  bool viChn_ = false;
};

struct SnapCase {
  const char* name;
  uint32_t picW, picH;
  uint32_t thumbW, thumbH;  // 0: no thumbnail
};

TEST_F(CameraJpegSnapshot, CapturedPictureBecomesAJpegOnTheThirdChannel) {
  ASSERT_NO_FATAL_FAILURE(open_camera());
  // The recording service's channels.
  VENC_CHN_ATTR_S h264 = h264_cbr_attr(kW, kH, 2000000, 25);
  ASSERT_EQ(ZQ_MPI_VENC_CreateChn(0, &h264), 0);
  ASSERT_EQ(ZQ_MPI_VENC_CreateChn(1, &h264), 0);
  const SnapCase cases[] = {
      {"source size with EXIF thumbnail", kW, kH, 320, 180},
      {"smaller snapshot size", 640, 360, 0, 0},
  };
  int run = 0;
  for (const SnapCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++run;
    CameraJpegEncoder enc;
    JpegEncConfig cfg{};
    cfg.mPixelFormat = PIXEL_FMT_NV12;
    cfg.mSourceWidth = kW;
    cfg.mSourceHeight = kH;
    cfg.mPicWidth = static_cast<int32_t>(c.picW);
    cfg.mPicHeight = static_cast<int32_t>(c.picH);
    cfg.mQuality = 90;
    cfg.mVbvBufferSize = static_cast<int32_t>(kW * kH * 3 / 2);
    ASSERT_EQ(enc.initialize(&cfg), 0);
    EXPECT_EQ(enc.channel(), 2);
    EXPECT_EQ(log_.count("venc channel[0] is exist, find next!"), run);
    EXPECT_EQ(log_.count("venc channel[1] is exist, find next!"), run);

    VIDEO_FRAME_INFO_S frame{};
    ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &frame, 3000), 0) << "no picture from the camera";
    ASSERT_EQ(frame.width, kW);
    ASSERT_EQ(frame.height, kH);
    const std::string captured = frame_nv12(frame);
    VENC_EXIFINFO_S exif{};
    std::strcpy(exif.CameraMake, "bellcam");
    std::strcpy(exif.CameraModel, "door station");
    exif.ISOSpeed = 200;
    exif.ExposureTime = 1u | 50u << 16;
    exif.Orientation = 90;
    exif.ThumbWidth = c.thumbW;
    exif.ThumbHeight = c.thumbH;
    exif.ThumbQuality = 80;
    const int encoded = enc.encode(&frame, &exif);
    EXPECT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 0, &frame), 0);
    ASSERT_EQ(encoded, 0);
    ASSERT_EQ(enc.getFrame(), 0);
    const VENC_STREAM_PACK_S& pk = enc.stream()->pack[0];
    EXPECT_EQ(pk.dataType, 8u);
    EXPECT_EQ(pk.pts, frame.pts);
    std::string jpg;
    for (int i = 0; i < 3; ++i) {
      if (pk.len[i] > 0) jpg.append(reinterpret_cast<const char*>(pk.addr[i]), pk.len[i]);
    }
    const VENC_JPEG_THUMB_BUFFER_S thumb = enc.thumbnail();
    std::string thumbBytes;
    if (thumb.ThumbAddrVir != nullptr) {
      thumbBytes.assign(reinterpret_cast<const char*>(thumb.ThumbAddrVir), thumb.ThumbLen);
    }
    EXPECT_EQ(enc.returnFrame(enc.stream()), 0);
    EXPECT_EQ(enc.destroy(), 0);
    // The channel is free again.
    VENC_CHN_ATTR_S probeAttr = h264;
    EXPECT_EQ(ZQ_MPI_VENC_CreateChn(2, &probeAttr), 0);
    EXPECT_EQ(ZQ_MPI_VENC_DestroyChn(2), 0);

    const std::string snap = write("snap.jpg", jpg);
    EXPECT_EQ(probe(snap), "mjpeg," + std::to_string(c.picW) + "," + std::to_string(c.picH));
    EXPECT_EQ(run_ok("ffmpeg -nostdin -v error -i " + snap + " -f null -"), "");
    // Fidelity against the captured picture, at the snapshot's size (the
    // picture scaled by ffmpeg where the snapshot is smaller).
    const std::string src = write("frame.yuv", captured);
    const std::string ref = root_ / "ref.yuv", dec = root_ / "dec.yuv";
    run_ok("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt nv12 -s 1280x720 -i " + src + " -vf scale=" +
           std::to_string(c.picW) + ":" + std::to_string(c.picH) + ":flags=bicubic -f rawvideo -pix_fmt yuv420p " +
           ref);
    // As stored: the EXIF orientation is for viewers.
    run_ok("ffmpeg -nostdin -v error -y -noautorotate -i " + snap + " -f rawvideo -pix_fmt yuvj420p " + dec);
    const std::string a = slurp(ref), b = slurp(dec);
    ASSERT_EQ(a.size(), static_cast<size_t>(c.picW) * c.picH * 3 / 2);
    ASSERT_EQ(b.size(), a.size());
    const double db = psnr(a, b);
    EXPECT_GE(db, 30.0);
    RecordProperty(std::string("psnr_db_") + std::to_string(c.picW), std::to_string(db));

    // The EXIF block as a reader of its own sees it.
    std::string tags;
    ASSERT_EQ(shell("exiftool -s -s -n -Make -Model -ISO -ExposureTime -Orientation " + snap, &tags), 0)
        << "exiftool is needed (scripts/setup installs it): " << tags;
    EXPECT_EQ(tags, "Make: bellcam\nModel: door station\nISO: 200\nExposureTime: 0.02\nOrientation: 6\n");
    if (c.thumbW == 0) {
      EXPECT_EQ(thumb.ThumbLen, 0u);
      continue;
    }
    ASSERT_GT(thumb.ThumbLen, 0u) << "no thumbnail";
    EXPECT_NE(jpg.find(thumbBytes), std::string::npos) << "the thumbnail lies inside the picture";
    const std::string t = write("thumb.jpg", thumbBytes);
    EXPECT_EQ(probe(t), "mjpeg," + std::to_string(c.thumbW) + "," + std::to_string(c.thumbH));
    EXPECT_EQ(run_ok("ffmpeg -nostdin -v error -i " + t + " -f null -"), "");
  }
}

}  // namespace
