// The video road from the simulated camera to an H.264 stream: a VIPP's
// virtual channel bound to an encoder channel, the stream taken through the
// channel API and judged by ffprobe and ffmpeg (size, frame count, key
// frames, forced IDR, decodability, parameter sets, frame-rate control and
// the channel's end). The camera runs at 640x360 rather than 1280x720 to
// keep the run time of the suite short; nothing here depends on the size.
#include <algorithm>
#include <functional>
#include <sstream>

#include "board/camera_sim.h"
#include "board/ve_sim.h"
#include "mpp/mpi_sys.h"
#include "mpp/mpi_vi.h"
#include "test_venc_support.h"

namespace {

constexpr uint32_t kCamW = 640, kCamH = 360;
constexpr int kFps = 25;
constexpr ERRORTYPE E(uint32_t v) { return static_cast<ERRORTYPE>(v); }

using Clock = std::chrono::steady_clock;

// Offsets of the Annex B start codes (3- or 4-byte) and the NAL unit types
// that follow them.
struct Nal {
  size_t start;  // offset of the start code
  size_t header; // offset of the NAL header byte
  int type;
};
std::vector<Nal> nal_units(const std::string& b) {
  std::vector<Nal> out;
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      const size_t sc = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
      out.push_back({sc, i + 3, static_cast<unsigned char>(b[i + 3]) & 0x1f});
      i += 3;
    }
  }
  return out;
}

class VencCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    board::camsim::reset();
    board::ve_sim_reset();
    std::filesystem::create_directories(root_ / "sim");
    std::string out;
    // The camera loops the file; a second of pictures is enough.
    ASSERT_EQ(shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 25 "
                    "-pix_fmt nv12 -f rawvideo " + root_ / "sim/src.yuv",
                    &out),
              0)
        << "ffmpeg is needed to make the source file (scripts/setup installs it): " << out;
    board::camsim::set("source", "src.yuv");
    ASSERT_EQ(VENC_Construct(), 0);
    ASSERT_EQ(ZQ_MPI_VI_Init(), 0);
    vi_up_ = true;
    ASSERT_EQ(ZQ_MPI_VI_CreateVipp(0), 0);
    VI_ATTR_S a{};
    a.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    a.memtype = V4L2_MEMORY_MMAP;
    a.format.width = kCamW;
    a.format.height = kCamH;
    a.format.pixelformat = V4L2_PIX_FMT_NV12M;
    a.format.field = V4L2_FIELD_NONE;
    a.nbufs = 6;
    a.nplanes = 2;
    a.fps = kFps;
    ASSERT_EQ(ZQ_MPI_VI_SetVippAttr(0, &a), 0);
    ASSERT_EQ(ZQ_MPI_VI_EnableVipp(0), 0);
    ASSERT_EQ(ZQ_MPI_ISP_Init(), 0);
    ASSERT_EQ(ZQ_MPI_ISP_Run(0), 0);
    isp_up_ = true;
    ASSERT_EQ(ZQ_MPI_VI_CreateVirChn(0, 0), 0);

    VENC_CHN_ATTR_S attr = h264_cbr_attr(kCamW, kCamH, 2000000, 25);
    attr.VeAttr.Profile = 1;  // Main
    ASSERT_EQ(ZQ_MPI_VENC_CreateChn(0, &attr), 0);
    VENC_FRAME_RATE_S fr{kFps, kFps};
    ASSERT_EQ(ZQ_MPI_VENC_SetFrameRate(0, &fr), 0);
    ASSERT_EQ(ZQ_MPI_SYS_Bind(&vi_, &venc_), 0);
    bound_ = true;
  }
  void TearDown() override {
    // The encoder keeps the pictures queued when it stops; the reset gives
    // them back to the virtual channel, which waits for them at its end.
    ZQ_MPI_VENC_StopRecvPic(0);
    ZQ_MPI_VI_DisableVirChn(0, 0);
    ZQ_MPI_VENC_ResetChn(0);
    if (bound_) ZQ_MPI_SYS_UnBind(&vi_, &venc_);
    ZQ_MPI_VENC_DestroyChn(0);
    ZQ_MPI_VI_DestoryVirChn(0, 0);
    ZQ_MPI_VI_DisableVipp(0);
    ZQ_MPI_VI_DestoryVipp(0);
    if (isp_up_) {
      ZQ_MPI_ISP_Stop(0);
      ZQ_MPI_ISP_Exit();
    }
    if (vi_up_) ZQ_MPI_VI_Exit();
    VENC_Destruct();
    board::ve_sim_reset();
    board::camsim::reset();
  }
  void start() {
    ASSERT_EQ(ZQ_MPI_VENC_StartRecvPic(0), 0);
    ASSERT_EQ(ZQ_MPI_VI_EnableVirChn(0, 0), 0);
  }
  // Takes streams for `seconds` from the first one on; `each` runs after
  // every stream with its index.
  void collect(double seconds, const std::function<void(size_t)>& each = nullptr) {
    TakenStream s{};
    // The simulated sensor takes up to about half a second to deliver.
    ASSERT_EQ(take_stream(0, 3000, &s), 0) << "no first stream";
    const auto t0 = Clock::now();
    streams_.push_back(s);
    if (each) each(0);
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
      ASSERT_EQ(take_stream(0, 1000, &s), 0) << "stream " << streams_.size();
      streams_.push_back(s);
      if (each) each(streams_.size() - 1);
    }
    elapsed_ = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  // The channel's parameter sets, as a recorder puts them before the packs.
  std::string header() {
    VencHeaderDataS hdr{};
    if (ZQ_MPI_VENC_GetH264SpsPpsInfo(0, &hdr) != 0 || hdr.pBuffer == nullptr) return "";
    return std::string(reinterpret_cast<const char*>(hdr.pBuffer), hdr.nLength);
  }
  // All packs in order, after `lead`.
  std::string write_stream(const std::string& name, const std::string& lead) {
    const std::string path = root_ / name;
    std::ofstream out(path, std::ios::binary);
    out << lead;
    for (const TakenStream& s : streams_) out << s.bytes;
    return path;
  }

  TempBoardRoot root_;
  LogCapture log_;
  MPP_CHN_S vi_{MOD_ID_VI, 0, 0};
  MPP_CHN_S venc_{MOD_ID_VENC, 0, 0};
  bool vi_up_ = false, isp_up_ = false, bound_ = false;
  std::vector<TakenStream> streams_;
  double elapsed_ = 0;
};

TEST_F(VencCamera, VencCameraStreamDecodesWithKeyFramesOnCadenceAndForcedIdr) {
  constexpr size_t kIdrAt = 37;  // about 1.5 s in, off the 25-frame cadence
  start();
  size_t forced_after = 0;
  collect(3.0, [&](size_t i) {
    if (i == kIdrAt) {
      ASSERT_EQ(ZQ_MPI_VENC_RequestIDR(0, 1), 0);
      forced_after = i;
    }
  });
  ASSERT_GT(forced_after, 0u);
  // The header call gives the parameter sets the packs need: Main
  // profile, and nothing else in it.
  const std::string sets = header();
  ASSERT_FALSE(sets.empty());
  std::vector<int> header_types;
  for (const Nal& u : nal_units(sets)) header_types.push_back(u.type);
  EXPECT_EQ(header_types, (std::vector<int>{7, 8}));
  const size_t sps = nal_units(sets)[0].header;
  ASSERT_GT(sets.size(), sps + 1);
  EXPECT_EQ(static_cast<unsigned char>(sets[sps + 1]), 77u) << "profile_idc";
  // A second read gives the same bytes.
  EXPECT_EQ(header(), sets);
  // The packs carry slices only: without the sets nothing decodes.
  std::string out;
  const std::string bare = write_stream("bare.h264", "");
  shell("ffmpeg -nostdin -v error -i " + bare + " -f null -", &out);
  EXPECT_NE(out.find("non-existing PPS"), std::string::npos) << out.substr(0, 400);

  const std::string path = write_stream("out.h264", sets);
  const size_t n = streams_.size();
  // Every camera picture became a pack (pts 40 ms apart, checked below),
  // and the encoder kept up with the camera.
  EXPECT_NEAR(static_cast<double>(n), elapsed_ * kFps + 1, 0.1 * elapsed_ * kFps);
  EXPECT_EQ(n, (streams_.back().pts - streams_.front().pts + 20000) / 40000 + 1);

  ASSERT_EQ(shell("ffprobe -v error -count_frames -select_streams v -show_entries "
                  "stream=codec_name,width,height,nb_read_frames -of default=nw=1 " + path,
                  &out),
            0)
      << out;
  EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
  EXPECT_NE(out.find("width=640"), std::string::npos) << out;
  EXPECT_NE(out.find("height=360"), std::string::npos) << out;
  const size_t at = out.find("nb_read_frames=");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(std::strtoul(out.c_str() + at + 15, nullptr, 10), n) << out;

  ASSERT_EQ(shell("ffmpeg -nostdin -v error -i " + path + " -f null -", &out), 0) << out;
  EXPECT_EQ(out, "");

  // Key frames as the decoder sees them, and as the packs say.
  ASSERT_EQ(shell("ffprobe -v error -select_streams v -show_entries frame=key_frame -of csv=p=0 " + path, &out), 0)
      << out;
  std::vector<size_t> decoded_keys;
  {
    std::istringstream in(out);
    std::string line;
    size_t i = 0;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      if (line[0] == '1') decoded_keys.push_back(i);
      ++i;
    }
    EXPECT_EQ(i, n);
  }
  std::vector<size_t> pack_keys;
  for (size_t i = 0; i < n; ++i) {
    const TakenStream& s = streams_[i];
    EXPECT_TRUE(s.dataType == 5 || s.dataType == 1) << "pack " << i << " dataType " << s.dataType;
    if (s.dataType == 5) pack_keys.push_back(i);
    bool idr_nal = false;
    for (const Nal& u : nal_units(s.bytes)) idr_nal |= u.type == 5;
    EXPECT_EQ(idr_nal, s.dataType == 5) << "pack " << i;
    if (i > 0) {
      EXPECT_NEAR(static_cast<double>(s.pts - streams_[i - 1].pts), 40000.0, 5000.0) << "pack " << i;
    }
  }
  // The forced IDR comes at the next picture the encoder takes (one may
  // already be in the engine); the 25-picture cadence runs on from it.
  size_t forced = 0;
  for (size_t k : pack_keys) {
    if (k > forced_after) {
      forced = k;
      break;
    }
  }
  EXPECT_TRUE(forced == forced_after + 1 || forced == forced_after + 2) << "forced IDR at " << forced;
  std::vector<size_t> expected;
  for (size_t i = 0; i <= forced_after; i += 25) expected.push_back(i);
  for (size_t i = forced; forced > 0 && i < n; i += 25) expected.push_back(i);
  EXPECT_EQ(pack_keys, expected);
  EXPECT_EQ(decoded_keys, expected);

  // The end of the channel.
  ASSERT_EQ(ZQ_MPI_VENC_StopRecvPic(0), 0);
  ASSERT_EQ(ZQ_MPI_VI_DisableVirChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_VENC_ResetChn(0), 0);
  ASSERT_EQ(ZQ_MPI_SYS_UnBind(&vi_, &venc_), 0);
  bound_ = false;
  ASSERT_EQ(ZQ_MPI_VENC_DestroyChn(0), 0);
  VENC_STREAM_PACK_S pack{};
  VENC_STREAM_S s{};
  s.pack = &pack;
  s.packCount = 1;
  EXPECT_EQ(ZQ_MPI_VENC_GetStream(0, &s, 0), E(0xA0088005));
}

TEST_F(VencCamera, VencCameraFrameRateControlKeepsTenOfTwentyFive) {
  VENC_FRAME_RATE_S fr{25, 10};
  ASSERT_EQ(ZQ_MPI_VENC_SetFrameRate(0, &fr), 0);
  start();
  collect(3.0);
  const size_t n = streams_.size();
  EXPECT_NEAR(static_cast<double>(n), elapsed_ * 10 + 1, 2.0);
  for (size_t i = 1; i < n; ++i) {
    // 10 of every 25 pictures: gaps of two or three camera frames.
    const uint64_t gap = streams_[i].pts - streams_[i - 1].pts;
    EXPECT_TRUE(gap > 70000 && gap < 130000) << "pack " << i << " gap " << gap;
  }
  const std::string path = write_stream("out.h264", header());
  std::string out;
  ASSERT_EQ(shell("ffmpeg -nostdin -v error -i " + path + " -f null -", &out), 0) << out;
  EXPECT_EQ(out, "");
}

}  // namespace
