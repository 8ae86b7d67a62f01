// Shared pieces of the video encoder tests: channel attributes, pictures in
// ION memory filled from a YUV file that ffmpeg makes, a callback recorder,
// stream collection and the judging commands.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/camera_sim.h"
#include "board/ve_sim.h"
#include "board_root_fixture.h"
#include "command_output.h"
#include "mpp/ion_memmanager.h"
#include "mpp/mpi_venc.h"
#include "mpp/mpi_vi.h"
#include "mpp_test_support.h"

inline VENC_CHN_ATTR_S h264_cbr_attr(uint32_t w, uint32_t h, uint32_t bitrate, uint32_t idr) {
  VENC_CHN_ATTR_S a{};
  a.VeAttr.Type = PT_H264;
  a.VeAttr.Profile = 1;
  a.VeAttr.pic.h26x.reserved = 1;
  a.VeAttr.pic.h26x.PicWidth = w;
  a.VeAttr.pic.h26x.PicHeight = h;
  a.VeAttr.Level = 41;
  a.VeAttr.IDRInterval = idr;
  a.VeAttr.SrcPicWidth = w;
  a.VeAttr.SrcPicHeight = h;
  a.VeAttr.Field = VIDEO_FIELD_FRAME;
  a.VeAttr.PixelFormat = PIXEL_FMT_NV12;
  a.VeAttr.ColorSpace = 7;
  a.RcAttr.RcMode = VENC_RC_MODE_H264CBR;
  a.RcAttr.p[4] = bitrate;
  a.RcAttr.p[6] = 45;  // max QP
  a.RcAttr.p[7] = 10;  // min QP
  return a;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline int shell(const std::string& cmd, std::string* out) {
  int status = -1;
  *out = command_output(cmd + " 2>&1", &status);
  return status;
}

// NV12 pictures in ION memory, one per frame of a file that ffmpeg makes.
class PicturePool {
 public:
  PicturePool(const std::string& dir, uint32_t w, uint32_t h, int frames) : w_(w), h_(h) {
    path_ = dir + "/src.yuv";
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                            std::to_string(h) + ":rate=25 -frames:v " + std::to_string(frames) +
                            " -pix_fmt nv12 -f rawvideo " + path_;
    std::string out;
    ok_ = shell(cmd, &out) == 0;
    file_ = slurp(path_);
    ok_ = ok_ && ion_memOpen() == 0 && file_.size() == frame_size() * static_cast<size_t>(frames);
    for (int i = 0; ok_ && i < frames; ++i) {
      void* p = ion_allocMem(static_cast<unsigned>(frame_size()));
      if (p == nullptr) {
        ok_ = false;
        break;
      }
      std::memcpy(p, file_.data() + frame_size() * i, frame_size());
      ion_flushCache(p, static_cast<unsigned>(frame_size()));
      mem_.push_back(p);
    }
  }
  ~PicturePool() {
    for (void* p : mem_) ion_freeMem(p);
    ion_memClose();
  }
  bool ok() const { return ok_; }
  size_t frame_size() const { return static_cast<size_t>(w_) * h_ * 3 / 2; }
  // The NV12 bytes of picture i as the file holds them.
  std::string picture(int i) const {
    return file_.substr(frame_size() * (static_cast<size_t>(i) % mem_.size()), frame_size());
  }
  const std::string& path() const { return path_; }
  VIDEO_FRAME_INFO_S frame(int i, uint64_t pts) const {
    VIDEO_FRAME_INFO_S f{};
    f.width = w_;
    f.height = h_;
    f.field = VIDEO_FIELD_FRAME;
    f.pixelFormat = PIXEL_FMT_NV12;
    void* p = mem_[static_cast<size_t>(i) % mem_.size()];
    f.virAddr[0] = p;
    f.virAddr[1] = static_cast<uint8_t*>(p) + static_cast<size_t>(w_) * h_;
    f.phyAddr[0] = ion_getMemPhyAddr(p);
    f.phyAddr[1] = f.phyAddr[0] + w_ * h_;
    f.stride[0] = w_;
    f.stride[1] = w_;
    f.offsetRight = static_cast<int16_t>(w_);
    f.offsetBottom = static_cast<int16_t>(h_);
    f.pts = pts;
    f.id = static_cast<uint32_t>(i);
    return f;
  }

 private:
  uint32_t w_, h_;
  bool ok_ = false;
  std::string path_;
  std::string file_;
  std::vector<void*> mem_;
};

// Records the application events of one channel.
struct EventRecorder {
  std::mutex m;
  std::vector<uint32_t> releasedIds;
  std::vector<int> events;
  static ERRORTYPE cb(void* cookie, MPP_CHN_S*, MPP_EVENT_TYPE ev, void* data) {
    auto* self = static_cast<EventRecorder*>(cookie);
    std::lock_guard<std::mutex> l(self->m);
    self->events.push_back(ev);
    if (ev == MPP_EVENT_RELEASE_VIDEO_BUFFER) self->releasedIds.push_back(static_cast<VIDEO_FRAME_INFO_S*>(data)->id);
    return 0;
  }
  MPP_CALLBACK_INFO_S info() { return MPP_CALLBACK_INFO_S{this, &EventRecorder::cb}; }
  size_t released() {
    std::lock_guard<std::mutex> l(m);
    return releasedIds.size();
  }
  int count(int ev) {
    std::lock_guard<std::mutex> l(m);
    int n = 0;
    for (int e : events) n += e == ev;
    return n;
  }
};

// One taken stream: its bytes (all parts), pts and pack type.
struct TakenStream {
  std::string bytes;
  uint64_t pts;
  uint32_t dataType;
  uint32_t seq;
};

// Takes one stream (waiting up to `ms`), copies it and gives it back.
inline ERRORTYPE take_stream(VENC_CHN chn, int ms, TakenStream* out) {
  VENC_STREAM_PACK_S pack{};
  VENC_STREAM_S s{};
  s.pack = &pack;
  s.packCount = 1;
  ERRORTYPE r = ZQ_MPI_VENC_GetStream(chn, &s, ms);
  if (r != 0) return r;
  out->bytes.clear();
  for (int i = 0; i < 3; ++i) {
    if (pack.len[i] > 0) out->bytes.append(reinterpret_cast<const char*>(pack.addr[i]), pack.len[i]);
  }
  out->pts = pack.pts;
  out->dataType = pack.dataType;
  out->seq = s.seq;
  return ZQ_MPI_VENC_ReleaseStream(chn, &s);
}

// PSNR in dB of two pictures of `n` bytes (all planes); 100 when equal.
inline double psnr(const char* a, const char* b, size_t n) {
  double sse = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]);
    sse += d * d;
  }
  if (sse == 0) return 100.0;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sse);
}

// An NV12 picture as planar 4:2:0 (Y, then U, then V).
inline std::string nv12_to_i420(const char* p, size_t w, size_t h) {
  std::string out(p, w * h);
  const char* uv = p + w * h;
  std::string u, v;
  for (size_t i = 0; i < w * h / 4; ++i) {
    u += uv[2 * i];
    v += uv[2 * i + 1];
  }
  return out + u + v;
}

// A JPEG file as ffmpeg decodes it (the samples as stored, planar, no
// range change, no EXIF rotation) against the NV12 picture it was made
// from: PSNR in dB over all planes, or -1 when ffmpeg cannot decode it to
// a w x h picture (*why says what it said).
inline double jpeg_psnr(const std::string& jpg, const std::string& nv12, size_t w, size_t h, std::string* why) {
  const std::string dec = jpg + ".yuv";
  if (shell("ffmpeg -nostdin -v error -y -noautorotate -i " + jpg + " -f rawvideo -pix_fmt yuvj420p " + dec, why) != 0)
    return -1;
  const std::string got = slurp(dec);
  std::filesystem::remove(dec);
  const std::string want = nv12_to_i420(nv12.data(), w, h);
  if (nv12.size() != w * h * 3 / 2 || got.size() != want.size()) {
    *why = "decoded " + std::to_string(got.size()) + " bytes, the picture has " + std::to_string(want.size());
    return -1;
  }
  return psnr(got.data(), want.data(), want.size());
}

// The simulated camera playing `frames` of ffmpeg's test pictures (from
// `source`, under the board root's sim/) in a loop, VIPP 0 capturing them
// at w x h and the ISP tuning it. close() takes down what open() brought
// up; the caller's virtual and encoder channels go first.
class CameraVipp {
 public:
  void open(const std::filesystem::path& root, uint32_t w, uint32_t h, int fps, int frames) {
    board::camsim::reset();
    std::filesystem::create_directories(root / "sim");
    int status = -1;
    const std::string out = command_output("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" +
                                               std::to_string(w) + "x" + std::to_string(h) + ":rate=" +
                                               std::to_string(fps) + " -frames:v " + std::to_string(frames) +
                                               " -pix_fmt nv12 -f rawvideo " + (root / "sim/src.yuv").string() +
                                               " 2>&1",
                                           &status);
    ASSERT_EQ(status, 0) << "ffmpeg is needed to make the source file (scripts/setup installs it): " << out;
    board::camsim::set("source", "src.yuv");
    ASSERT_EQ(ZQ_MPI_VI_Init(), 0);
    vi_ = true;
    ASSERT_EQ(ZQ_MPI_VI_CreateVipp(0), 0);
    vipp_ = true;
    VI_ATTR_S a{};
    a.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    a.memtype = V4L2_MEMORY_MMAP;
    a.format.width = w;
    a.format.height = h;
    a.format.pixelformat = V4L2_PIX_FMT_NV12M;
    a.format.field = V4L2_FIELD_NONE;
    a.nbufs = 6;
    a.nplanes = 2;
    a.fps = static_cast<uint32_t>(fps);
    ASSERT_EQ(ZQ_MPI_VI_SetVippAttr(0, &a), 0);
    ASSERT_EQ(ZQ_MPI_VI_EnableVipp(0), 0);
    ASSERT_EQ(ZQ_MPI_ISP_Init(), 0);
    ASSERT_EQ(ZQ_MPI_ISP_Run(0), 0);
    isp_ = true;
  }
  void close() {
    if (vipp_) {
      ZQ_MPI_VI_DisableVipp(0);
      ZQ_MPI_VI_DestoryVipp(0);
    }
    if (isp_) {
      ZQ_MPI_ISP_Stop(0);
      ZQ_MPI_ISP_Exit();
    }
    if (vi_) ZQ_MPI_VI_Exit();
    vi_ = vipp_ = isp_ = false;
    board::camsim::reset();
  }

 private:
  bool vi_ = false, vipp_ = false, isp_ = false;
};

// A fresh simulated engine and encoder module for each test; every channel
// a test left is stopped and destroyed afterwards.
class VencChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board::ve_sim_reset();
    ASSERT_EQ(VENC_Construct(), 0);
  }
  void TearDown() override {
    for (int c = 0; c < VENC_MAX_CHN_NUM; ++c) {
      ZQ_MPI_VENC_StopRecvPic(c);
      ZQ_MPI_VENC_DestroyChn(c);
    }
    VENC_Destruct();
    board::ve_sim_reset();
  }
};
