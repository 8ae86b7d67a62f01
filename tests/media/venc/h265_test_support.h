// Helpers of the H.265 device tests: the device opened directly over the
// simulated engine (so a test can reach its context), an RBSP bit reader
// written from the H.265 syntax tables (independent of the device's
// writer), ffmpeg's header tracer for H.265 streams, and an encoder over
// the public API fed with testsrc2 pictures.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "command_output.h"
#include "input_picture_support.h"

#include "../../../media/venc/h265/h265_context.h"
#include "../../../media/venc/venc_device.h"
#include "venc/ion_alloc.h"
#include "venc_api_support.h"

namespace h265test {

// The device row opened on `ic` with the engine and memory operations.
class Device {
 public:
  // The memory operations are opened and the engine context made before the device, because open()
  // is handed both through cfg_. A refused open leaves handle_ null, which opened() reports.
  explicit Device(uint32_t ic = 0x21010) {
    mem_ = MemAdapterGetOpsS();
    mem_->open();
    ve_ = GetVeOpsS(0);
    VeConfig vc{0, 1, 0, 0, 0, 0, 0};
    vctx_ = ve_->veInitialize(&vc);
    cfg_.memops = mem_;
    cfg_.veOpsS = ve_;
    cfg_.pVeOpsSelf = vctx_;
    handle_ = video_encoder_h265.open(&cfg_, ic);
  }
  // Tears down in the reverse order of the constructor, so that the device closes while its engine
  // context and the allocator still exist.
  ~Device() {
    if (handle_ != nullptr) video_encoder_h265.close(handle_);
    if (vctx_ != nullptr) ve_->veRelease(vctx_);
    mem_->close();
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool opened() const { return handle_ != nullptr; }
  h265_ctx* ctx() { return static_cast<h265_ctx*>(handle_); }
  void* handle() { return handle_; }
  int set(VENC_INDEXTYPE index, void* data) { return video_encoder_h265.SetParameter(handle_, index, data); }
  int get(VENC_INDEXTYPE index, void* data) { return video_encoder_h265.GetParameter(handle_, index, data); }
  // A zero dst_w or dst_h falls back to the source size, each on its own: init(1920, 1080, 1280)
  // asks for 1280x1080 output.
  int init(uint32_t w, uint32_t h, uint32_t dst_w = 0, uint32_t dst_h = 0, int format = VENC_PIXEL_YUV420SP) {
    VencInitConfig c = config_of(w, h, format);
    c.nDstWidth = dst_w ? dst_w : w;
    c.nDstHeight = dst_h ? dst_h : h;
    c.memops = mem_;
    c.veOpsS = ve_;
    c.pVeOpsSelf = vctx_;
    return video_encoder_h265.init(handle_, &c);
  }
  // Returns an empty string when the device refuses or gives no buffer. The length is passed along
  // because header bytes contain zeros.
  std::string headers() {
    VencHeaderData h{};
    if (get(VENC_IndexParamH265Header, &h) != 0 || h.pBuffer == nullptr) return "";
    return std::string(reinterpret_cast<const char*>(h.pBuffer), h.nLength);
  }

 private:
  MemOpsS* mem_ = nullptr;
  VeOpsS* ve_ = nullptr;
  VeContext* vctx_ = nullptr;
  VencInitConfig cfg_{};
  void* handle_ = nullptr;
};

// NAL units of an Annex B stream (start codes removed, payload as stored).
inline std::vector<std::string> nal_units(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto next_start = [&](size_t from) {
    // The bound is written as an addition because s.size() - 3 would wrap around for a stream
    // shorter than three bytes.
    for (size_t k = from; k + 3 <= s.size(); ++k)
      if (s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1) return k;
    return std::string::npos;
  };
  i = next_start(0);
  while (i != std::string::npos) {
    size_t b = i + 3;
    // For 00 00 00 01 40 01 00 00 00 01 42, b is 4 and e is 7; the zero at 6 belongs to the next
    // start code, so the unit is 40 01. The last unit runs to the end of the stream and keeps its
    // trailing zeros.
    size_t e = next_start(b);
    size_t end = e == std::string::npos ? s.size() : e;
    while (end > b && s[end - 1] == 0 && e != std::string::npos) --end;  // leading zero of a 4-byte code
    out.push_back(s.substr(b, end - b));
    i = e;
  }
  return out;
}

// RBSP of a NAL unit: the two-byte header removed and every
// emulation-prevention byte (00 00 03) dropped.
inline std::vector<uint8_t> rbsp_of(const std::string& nal) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (size_t i = 2; i < nal.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(nal[i]);
    // 00 00 03 01 becomes 00 00 01. The zero count restarts after a dropped byte, so in 00 00 03
    // 00 00 03 both 03 bytes go.
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Reads bits from the most significant end of each byte. Past the end it delivers zeros and sets a
// flag that stays set, so a parser can run on and check overrun() once at the end.
class BitReader {
 public:
  explicit BitReader(std::vector<uint8_t> d) : d_(std::move(d)) {}
  // n may be 0 to 32; u(0) gives 0 without moving. On the byte A0, u(3) gives 5.
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      size_t byte = pos_ / 8;
      int bit = byte < d_.size() ? (d_[byte] >> (7 - pos_ % 8)) & 1 : 0;
      if (byte >= d_.size()) overrun_ = true;
      v = v << 1 | static_cast<uint32_t>(bit);
      ++pos_;
    }
    return v;
  }
  // Exp-Golomb code: the loop also consumes the 1 that ends the zero prefix. For 00101, lz is 2,
  // the two bits after the 1 are 01, and the result is 3 + 1 = 4.
  uint32_t ue() {
    int lz = 0;
    while (u(1) == 0 && lz < 32) ++lz;
    return lz == 0 ? 0 : ((1u << lz) - 1 + u(lz));
  }
  // Maps the codes 1, 2, 3, 4 to 1, -1, 2, -2.
  int se() {
    uint32_t k = ue();
    return k % 2 ? static_cast<int>((k + 1) / 2) : -static_cast<int>(k / 2);
  }
  bool overrun() const { return overrun_; }
  size_t pos() const { return pos_; }

 private:
  std::vector<uint8_t> d_;
  size_t pos_ = 0;
  bool overrun_ = false;
};

// What the test reads from an SPS.
struct SpsFields {
  // The -1 defaults tell a field that was never read from one that was read as 0.
  int profile_idc = -1;
  uint32_t compat = 0;
  int level_idc = -1;
  int width = 0, height = 0;
  // Left, right, top and bottom cropping offsets in chroma units; all stay -1 when the SPS has no
  // conformance window. In 4:2:0 a height of 1088 with a bottom offset of 4 shows 1080 lines.
  int conf[4] = {-1, -1, -1, -1};
  int max_dec_minus1 = -1;
  int num_sets = -1;
  std::vector<int> set_sizes;  // pictures in each short-term set
  int long_term = -1;
  int tmvp = -1;
  int sao = -1;
  int strong = -1;
  bool overrun = false;
};

// Consumes the 96 bits of the general profile, tier and level. This is the whole structure only
// for a single temporal sub-layer, since entries for further ones would follow the level.
inline void skip_ptl(BitReader& r, SpsFields& f) {
  r.u(2);
  r.u(1);
  f.profile_idc = static_cast<int>(r.u(5));
  f.compat = r.u(32);
  r.u(4);
  r.u(32);
  r.u(12);
  f.level_idc = static_cast<int>(r.u(8));
}

// Walks the syntax in order, reading and discarding what no test needs, because one wrong field
// length shifts everything after it.
inline SpsFields read_sps(const std::string& nal) {
  SpsFields f;
  BitReader r(rbsp_of(nal));
  r.u(4);
  r.u(3);
  r.u(1);
  skip_ptl(r, f);
  r.ue();
  r.ue();  // chroma_format_idc 1
  f.width = static_cast<int>(r.ue());
  f.height = static_cast<int>(r.ue());
  if (r.u(1)) {
    for (int& c : f.conf) c = static_cast<int>(r.ue());
  }
  r.ue();
  r.ue();
  r.ue();  // log2_max_pic_order_cnt_lsb_minus4
  // Tells whether the three values that follow are repeated per sub-layer; with one sub-layer
  // there is one triple either way.
  r.u(1);
  f.max_dec_minus1 = static_cast<int>(r.ue());
  r.ue();
  r.ue();
  for (int i = 0; i < 6; ++i) r.ue();
  // This flag and the pcm flag are expected to be 0, as a set one brings further fields that are
  // not parsed here.
  r.u(1);  // scaling lists
  r.u(1);  // amp
  f.sao = static_cast<int>(r.u(1));
  r.u(1);  // pcm
  f.num_sets = static_cast<int>(r.ue());
  std::vector<int> sizes;
  // The overrun check ends the loop early when a damaged count asks for more sets than there is
  // data.
  for (int i = 0; i < f.num_sets && !r.overrun(); ++i) {
    // The first set has no prediction flag, having no earlier set to be predicted from, so no bit
    // may be read for it.
    bool pred = i > 0 && r.u(1);
    if (pred) {
      r.u(1);
      r.ue();
      // Within an SPS a predicted set refers to the one just before it.
      const int ref = sizes.back();
      int n = 0;
      // There is one entry per picture of the reference set plus one for that set itself, hence
      // <=. The second bit exists only when the first is 0: with ref 2, the bits 1, 01, 00 count
      // two pictures.
      for (int j = 0; j <= ref; ++j) {
        bool used = r.u(1);
        bool use_delta = used ? true : r.u(1);
        if (use_delta) ++n;
      }
      sizes.push_back(n);
    } else {
      int neg = static_cast<int>(r.ue()), pos = static_cast<int>(r.ue());
      for (int k = 0; k < neg + pos; ++k) {
        r.ue();
        r.u(1);
      }
      sizes.push_back(neg + pos);
    }
  }
  f.set_sizes = sizes;
  f.long_term = static_cast<int>(r.u(1));
  // Reads only the number of long-term entries; the two flags below are in place when it is 0.
  if (f.long_term) r.ue();
  f.tmvp = static_cast<int>(r.u(1));
  f.strong = static_cast<int>(r.u(1));
  f.overrun = r.overrun();
  return f;
}

// ffmpeg's header tracer over an H.265 stream: the traced syntax elements
// (name -> values in order), or a test failure when ffmpeg is missing.
inline std::multimap<std::string, long> trace_hevc(const std::string& dir, const std::string& stream) {
  return trace_headers(dir, stream, "hevc");
}

}  // namespace h265test

namespace h265test {

// Fields not set here stay zero. Source and output frame rates are equal, and the default IDR
// period spans four GOPs of 16.
inline VencH265Param default_param(int bitrate = 2 * 1024 * 1024, int fps = 30, int gop = 16, int idr = 64) {
  VencH265Param p{};
  p.idr_period = idr;
  p.nProfile = 1;
  p.nLevel = 186;
  p.nQPMax = 51;
  p.nQPMin = 10;
  p.nFramerate = fps;
  p.nSrcFramerate = fps;
  p.nBitrate = bitrate;
  p.nGopSize = gop;
  p.nInitQp = 26;
  return p;
}

// An H.265 encoder through the public API over the simulated engine with
// one input picture in engine memory; collects every frame handed out.
class Encoder {
 public:
  Encoder(int w, int h, const VencH265Param& p) : w_(w), h_(h) {
    enc_.reset(VideoEncCreate(VENC_CODEC_H265));
    VencH265Param copy = p;
    // A constructor cannot return the failure, so it is kept for ok() and makes init() fail.
    ok_ = enc_ != nullptr && VideoEncSetParameter(enc_.get(), VENC_IndexParamH265Param, &copy) == 0;
  }
  ~Encoder() {
    // The encoder goes first, then the picture, whose release needs the engine context, then the
    // context and the allocator. The pointers are null when init() never reached the allocation.
    enc_.reset();
    if (pic_) mem_->pfree(pic_, ve_, vctx_);
    if (vctx_) ve_->veRelease(vctx_);
    if (mem_) mem_->close();
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  int set(VENC_INDEXTYPE index, void* data) { return VideoEncSetParameter(enc_.get(), index, data); }
  int get(VENC_INDEXTYPE index, void* data) { return VideoEncGetParameter(enc_.get(), index, data); }
  bool init() {
    VencInitConfig c = config_of(static_cast<uint32_t>(w_), static_cast<uint32_t>(h_));
    if (!ok_ || VideoEncInit(enc_.get(), &c) != 0) return false;
    VencHeaderData hd{};
    if (get(VENC_IndexParamH265Header, &hd) != 0 || hd.pBuffer == nullptr) return false;
    header_.assign(reinterpret_cast<const char*>(hd.pBuffer), hd.nLength);
    // The stream starts with the parameter sets, so a saved file can be decoded by itself.
    stream_ = header_;
    pic_ = venctest::alloc_input_picture(w_ * h_ * 3 / 2, &ve_, &vctx_, &mem_);
    return pic_ != nullptr;
  }
  // Encodes one NV12 picture of the encoder's size.
  int encode(const uint8_t* nv12, int64_t pts, const VencInputBuffer& tweak = {}) {
    const size_t luma = static_cast<size_t>(w_) * h_;
    std::memcpy(pic_, nv12, luma * 3 / 2);
    // Writes the CPU's cached copy back to memory, since the engine reads the picture by its
    // physical address.
    mem_->flush_cache(pic_, static_cast<int>(luma * 3 / 2));
    const int rc = venctest::encode_input_picture(enc_.get(), pic_, luma, mem_, pts, tweak);
    // With auto_drain off, finished frames stay in the encoder until the test calls drain().
    if (auto_drain) drain();
    return rc;
  }
  void drain() {
    VencOutputBuffer ob{};
    while (VideoEncGetOneBitstream(enc_.get(), &ob) == 0) {
      // The bytes are copied out before the buffer is given back below, after which the encoder
      // may reuse it.
      const std::string f = venctest::output_bytes(ob);
      frames.push_back(f);
      pts.push_back(ob.nPts);
      flags.push_back(ob.nFlag);
      qp.push_back(ob.frameInfo[0]);
      stream_ += f;
      VideoEncFreeOneBitstream(enc_.get(), &ob);
    }
  }
  std::string save(const std::string& path) const {
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // path is returned.
    std::ofstream(path, std::ios::binary) << stream_;
    return path;
  }
  const std::string& stream() const { return stream_; }
  bool ok() const { return ok_; }
  bool auto_drain = true;
  // drain() appends to these four vectors together, so one index names the same frame in each.
  std::vector<std::string> frames;
  std::vector<int64_t> pts;
  std::vector<uint32_t> flags;
  std::vector<int> qp;

 private:
  int w_, h_;
  EncoderPtr enc_;
  bool ok_ = false;
  std::string header_, stream_;
  VeOpsS* ve_ = nullptr;
  VeContext* vctx_ = nullptr;
  MemOpsS* mem_ = nullptr;
  uint8_t* pic_ = nullptr;
};

inline bool have_ffmpeg() {
  return std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") == 0;
}

// testsrc2 pictures of w x h as NV12, `n` frames.
inline std::vector<uint8_t> testsrc_nv12(const std::string& dir, int w, int h, int n) {
  // Each call with the same dir overwrites this file.
  const std::string path = dir + "/src.nv12";
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                          std::to_string(h) + ":rate=30 -frames:v " + std::to_string(n) +
                          " -pix_fmt nv12 -f rawvideo " + path;
  // A failed ffmpeg run gives an empty vector. Otherwise the frames lie back to back, w * h * 3 /
  // 2 bytes each: at 320x240, frame i starts at i * 115200.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace h265test
