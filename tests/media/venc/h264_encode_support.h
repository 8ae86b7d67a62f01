// Helpers of the H.264 frame tests (super frames, temporal layers, scene
// analysis): an encoder over the simulated engine fed from one picture in
// engine memory that keeps every frame it hands out with its frame
// information, synthetic NV12 pictures, and the ffmpeg/ffprobe judges.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "command_output.h"
#include "input_picture_support.h"
#include "venc/ion_alloc.h"
#include "venc_api_support.h"

namespace h264test {

inline bool have_ffmpeg() {
  return std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") == 0;
}

inline std::string run(const std::string& cmd) { return command_output(cmd); }

inline std::string decode_errors(const std::string& stream) {
  return run("ffmpeg -v error -i " + stream + " -f null - 2>&1");
}

// NV12 picture of w x h.
struct Picture {
  int w, h;
  std::vector<uint8_t> data;
  Picture(int w_, int h_, uint8_t y = 128) : w(w_), h(h_), data(static_cast<size_t>(w_) * h_ * 3 / 2, 128) {
    std::memset(data.data(), y, static_cast<size_t>(w) * h);
  }
  uint8_t& Y(int x, int y) { return data[static_cast<size_t>(y) * w + x]; }
  void fill_noise(uint32_t seed) {
    std::mt19937 g(seed);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(g());
  }
  // A textured background that does not change between pictures.
  void fill_background() {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) Y(x, y) = static_cast<uint8_t>(60 + ((x / 8 + y / 8) % 2) * 40 + (x * 3 + y) % 17);
  }
  // A noisy square (fresh texture for each `seed`) at (x0, y0).
  void square(int x0, int y0, int size, uint32_t seed) {
    std::mt19937 g(seed);
    for (int y = y0; y < y0 + size && y < h; ++y)
      for (int x = x0; x < x0 + size && x < w; ++x) Y(x, y) = static_cast<uint8_t>(160 + g() % 90);
  }
};

// An encoder over the simulated engine with one input picture in engine
// memory; collects every frame the API hands out.
class Encoder {
 public:
  // The input pictures are in_w x in_h (default: the output size); a crop
  // in the input buffer selects the w x h window.
  Encoder(int w, int h, VencH264Param p, int in_w = 0, int in_h = 0) : w_(w), h_(h) {
    in_w_ = in_w ? in_w : w;
    in_h_ = in_h ? in_h : h;
    enc_.reset(VideoEncCreate(VENC_CODEC_H264));
    ok_ = enc_ != nullptr && VideoEncSetParameter(enc_.get(), VENC_IndexParamH264Param, &p) == 0;
  }
  ~Encoder() {
    enc_.reset();
    if (pic_) mem_->pfree(pic_, ve_, vctx_);
    if (vctx_) ve_->veRelease(vctx_);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  VideoEncoder* get() { return enc_.get(); }
  int set(VENC_INDEXTYPE index, void* data) { return VideoEncSetParameter(enc_.get(), index, data); }
  int get(VENC_INDEXTYPE index, void* data) { return VideoEncGetParameter(enc_.get(), index, data); }
  bool init() {
    VencInitConfig c = config_of(static_cast<uint32_t>(in_w_), static_cast<uint32_t>(in_h_), format);
    c.nDstWidth = static_cast<uint32_t>(w_);
    c.nDstHeight = static_cast<uint32_t>(h_);
    if (!ok_ || VideoEncInit(enc_.get(), &c) != 0) return false;
    stream_ = header_bytes(enc_.get());
    pic_ = venctest::alloc_input_picture(static_cast<int>(frame_bytes()), &ve_, &vctx_, &mem_);
    return pic_ != nullptr;
  }
  int encode(const Picture& pic, int64_t pts, VencInputBuffer tweak = {}) {
    return encode(pic.data.data(), pts, tweak);
  }
  // Bytes of one input picture in `format`.
  size_t frame_bytes() const {
    const size_t luma = static_cast<size_t>(in_w_) * in_h_;
    return format == VENC_PIXEL_YUV422SP || format == VENC_PIXEL_YVU422SP ? luma * 2 : luma * 3 / 2;
  }
  // Encodes `data` (a picture of the input size in `format`) with `pts` in us.
  int encode(const uint8_t* data, int64_t pts, VencInputBuffer tweak = {}) {
    const size_t luma = static_cast<size_t>(in_w_) * in_h_;
    std::memcpy(pic_, data, frame_bytes());
    const int rc = venctest::encode_input_picture(enc_.get(), pic_, luma, mem_, pts, tweak);
    if (auto_drain) drain();
    return rc;
  }
  void drain() {
    VencOutputBuffer ob{};
    while (VideoEncGetOneBitstream(enc_.get(), &ob) == 0) {
      const std::string f = venctest::output_bytes(ob);
      frames.push_back(f);
      pts.push_back(ob.nPts);
      qp.push_back(ob.frameInfo[0]);
      counter.push_back(ob.frameInfo[4]);
      stream_ += f;
      VideoEncFreeOneBitstream(enc_.get(), &ob);
    }
  }
  std::string save(const std::string& path) {
    std::ofstream(path, std::ios::binary) << stream_;
    return path;
  }
  const std::string& stream() const { return stream_; }
  bool auto_drain = true;
  int format = VENC_PIXEL_YUV420SP;  // input format, set before init()
  std::vector<std::string> frames;
  std::vector<int64_t> pts;
  std::vector<int> qp;
  std::vector<int> counter;  // frame counter of each frame (frame information word 4)

 private:
  int w_, h_, in_w_, in_h_;
  EncoderPtr enc_;
  bool ok_ = false;
  std::string stream_;
  VeOpsS* ve_ = nullptr;
  VeContext* vctx_ = nullptr;
  MemOpsS* mem_ = nullptr;
  uint8_t* pic_ = nullptr;
};

inline VencH264Param param_with_gop(int gop) {
  VencH264Param p = main_profile_param();
  p.nMaxKeyInterval = gop;
  return p;
}

inline int set_fixed_qp(Encoder& e, int qp) {
  VencFixQP fq{1, qp, qp};
  return e.set(VENC_IndexParamH264FixQP, &fq);
}

}  // namespace h264test
