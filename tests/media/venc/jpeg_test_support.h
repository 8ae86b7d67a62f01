// Helpers of the JPEG device tests: the outside judges (exiftool, ffprobe,
// ffmpeg), test pictures from ffmpeg's test source, and a JPEG encoder over
// the simulated engine that feeds pictures through the public API and keeps
// every delivered frame with its pieces.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "command_output.h"
#include "input_picture_support.h"
#include "venc/ion_alloc.h"
#include "venc/vencoder.h"
#include "venc_fixture.h"

namespace jpegtest {

inline bool have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Fails the test (with the reason) unless every tool is installed.
#define JPEG_REQUIRE_TOOLS(...)                                                                   \
  do {                                                                                            \
    for (const char* t : {__VA_ARGS__}) {                                                         \
      if (!::jpegtest::have(t)) FAIL() << t << " is not installed (scripts/setup installs it)"; \
    }                                                                                             \
  } while (0)

inline void save(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
inline std::string load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Tags read by exiftool (-n: numbers as numbers), keyed by name.
inline std::map<std::string, std::string> exif_tags(const std::string& file, const std::string& extra = "") {
  std::map<std::string, std::string> tags;
  std::istringstream in(command_output("exiftool -S -n " + extra + " '" + file + "' 2>&1"));
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(": ");
    if (colon != std::string::npos) tags[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return tags;
}

// ffmpeg's error output of a full decode (empty: decoded silently).
inline std::string decode_errors(const std::string& file) {
  return command_output("ffmpeg -v error -i '" + file + "' -f null - 2>&1");
}

// "codec width height pix_fmt" of the first video stream.
inline std::string probe(const std::string& file) {
  std::string out = command_output(
      "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,pix_fmt -of "
      "csv=p=0 '" + file + "' 2>&1");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  for (char& c : out) {
    if (c == ',') c = ' ';
  }
  return out;
}

// One picture of ffmpeg's testsrc2 in `pix_fmt` (nv12, nv16, yuv420p).
inline std::vector<uint8_t> test_picture(const std::string& dir, int w, int h, const std::string& pix_fmt);

// NV16 made from the planar 4:2:2 picture (ffmpeg does not write NV16).
inline std::vector<uint8_t> test_picture_nv16(const std::string& dir, int w, int h) {
  std::vector<uint8_t> p = test_picture(dir, w, h, "yuv422p");
  const size_t luma = static_cast<size_t>(w) * h, chroma = luma / 2;
  if (p.size() != luma + 2 * chroma) return {};
  std::vector<uint8_t> out(p.begin(), p.begin() + static_cast<long>(luma));
  out.resize(luma * 2);
  for (size_t i = 0; i < chroma; ++i) {
    out[luma + 2 * i] = p[luma + i];
    out[luma + 2 * i + 1] = p[luma + chroma + i];
  }
  return out;
}

inline std::vector<uint8_t> test_picture(const std::string& dir, int w, int h, const std::string& pix_fmt) {
  if (pix_fmt == "nv16") return test_picture_nv16(dir, w, h);
  const std::string path = dir + "/src_" + std::to_string(w) + "x" + std::to_string(h) + "_" + pix_fmt + ".yuv";
  command_output("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
                 ":rate=1 -frames:v 1 -pix_fmt " + pix_fmt + " -f rawvideo '" + path + "' 2>&1");
  std::string s = load(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// A decoded JPEG in the decoder's own planar format (no conversion).
inline std::vector<uint8_t> decoded_planes(const std::string& file) {
  const std::string raw = file + ".raw";
  command_output("ffmpeg -v error -y -noautorotate -i '" + file + "' -f rawvideo '" + raw + "' 2>&1");
  std::string s = load(raw);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Luma of a decoded JPEG.
inline std::vector<uint8_t> decoded_luma(const std::string& file, int w, int h) {
  std::vector<uint8_t> p = decoded_planes(file);
  if (p.size() < static_cast<size_t>(w) * h) return {};
  p.resize(static_cast<size_t>(w) * h);
  return p;
}

inline double psnr(const std::vector<uint8_t>& a, const uint8_t* b, size_t n) {
  if (a.size() < n || n == 0) return 0;
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

// A delivered frame: its pieces and their concatenation.
struct Frame {
  VencOutputBuffer out{};
  std::vector<std::string> pieces;
  std::string bytes;
};

// A JPEG encoder over the simulated engine with one input picture in
// engine memory.
class Encoder {
 public:
  Encoder() : enc_(VideoEncCreate(VENC_CODEC_JPEG)) {}
  ~Encoder() {
    if (enc_ != nullptr) VideoEncDestroy(enc_);
    if (pic_ != nullptr) mem_->pfree(pic_, ve_, vctx_);
    if (vctx_ != nullptr) ve_->veRelease(vctx_);
    if (mem_ != nullptr) mem_->close();
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  VideoEncoder* get() { return enc_; }
  int set(VENC_INDEXTYPE index, const void* data) {
    return VideoEncSetParameter(enc_, index, const_cast<void*>(data));
  }
  int set_int(VENC_INDEXTYPE index, int v) { return set(index, &v); }

  // Source in_w x in_h in `format`, encoded out_w x out_h (0: the source).
  bool init(int in_w, int in_h, int format = VENC_PIXEL_YUV420SP, int out_w = 0, int out_h = 0) {
    if (enc_ == nullptr) return false;
    in_w_ = in_w;
    in_h_ = in_h;
    format_ = format;
    VencInitConfig c{};
    c.nInputWidth = static_cast<uint32_t>(in_w);
    c.nInputHeight = static_cast<uint32_t>(in_h);
    c.nDstWidth = static_cast<uint32_t>(out_w ? out_w : in_w);
    c.nDstHeight = static_cast<uint32_t>(out_h ? out_h : in_h);
    c.nStride = static_cast<uint32_t>(in_w);
    c.eInputFormat = format;
    if (VideoEncInit(enc_, &c) != 0) return false;
    pic_ = venctest::alloc_input_picture(static_cast<int>(frame_bytes()), &ve_, &vctx_, &mem_);
    return pic_ != nullptr;
  }
  // Parameter 1284: a new base configuration of a smaller source (the
  // picture buffer stays).
  int reconfigure(int in_w, int in_h) {
    VencInitConfig c{};
    c.nInputWidth = c.nDstWidth = static_cast<uint32_t>(in_w);
    c.nInputHeight = c.nDstHeight = static_cast<uint32_t>(in_h);
    c.nStride = static_cast<uint32_t>(in_w);
    c.eInputFormat = format_;
    int rc = set(VENC_IndexParamUpdateBaseConfig, &c);
    if (rc == 0 && static_cast<size_t>(in_w) * in_h <= static_cast<size_t>(in_w_) * in_h_) {
      in_w_ = in_w;
      in_h_ = in_h;
    }
    return rc;
  }
  size_t frame_bytes() const {
    const size_t luma = static_cast<size_t>(in_w_) * in_h_;
    return format_ == VENC_PIXEL_YUV422SP || format_ == VENC_PIXEL_YVU422SP ? luma * 2 : luma * 3 / 2;
  }
  // Encodes one picture of the source size; the API's result.
  int encode(const std::vector<uint8_t>& data, int64_t pts = 0, VencInputBuffer tweak = {}) {
    const size_t luma = static_cast<size_t>(in_w_) * in_h_;
    std::memcpy(pic_, data.data(), std::min(data.size(), frame_bytes()));
    mem_->flush_cache(pic_, static_cast<int>(frame_bytes()));
    const int rc = venctest::encode_input_picture(enc_, pic_, luma, mem_, pts, tweak);
    return rc;
  }
  // Takes the next frame (not yet given back); false when none.
  bool take(Frame* f) {
    *f = Frame{};
    if (VideoEncGetOneBitstream(enc_, &f->out) != 0) return false;
    const std::pair<uint8_t*, uint32_t> p[3] = {
        {f->out.pData0, f->out.nSize0}, {f->out.pData1, f->out.nSize1}, {f->out.pData2, f->out.nSize2}};
    for (const auto& x : p) {
      if (x.first == nullptr || x.second == 0) break;
      f->pieces.emplace_back(reinterpret_cast<const char*>(x.first), x.second);
      f->bytes += f->pieces.back();
    }
    return true;
  }
  int give_back(Frame* f) { return VideoEncFreeOneBitstream(enc_, &f->out); }
  // Takes and gives back the next frame; its bytes ("" when none).
  std::string next() {
    Frame f;
    if (!take(&f)) return "";
    give_back(&f);
    return f.bytes;
  }

 private:
  VideoEncoder* enc_ = nullptr;
  int in_w_ = 0, in_h_ = 0, format_ = 0;
  VeOpsS* ve_ = nullptr;
  VeContext* vctx_ = nullptr;
  MemOpsS* mem_ = nullptr;
  uint8_t* pic_ = nullptr;
};

inline uint16_t be16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

}  // namespace jpegtest
