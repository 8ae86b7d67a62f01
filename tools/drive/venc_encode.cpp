// venc_encode: encodes a raw YUV file with the encoder library and writes
// the stream; used by tests and benchmarks.
//   venc_encode --codec h264|h265|jpeg --size WxH [--format nv12|nv21|i420|yuyv]
//               [--fps N] [--bitrate BPS | --qp N] [--qp-min N] [--qp-max N]
//               [--gop N] [--profile baseline|main|high] [--entropy cavlc|cabac]
//               [--camera-case on|off] [--quality N] [--frames N]
//               [--timing on] --input RAW --output STREAM
// --camera-case sets the product case (index 0x509) the way the media
// platform does; without it the encoder keeps its own choice (H.265 takes
// the camera case up to 3 Mbit/s).
// H.264 and H.265 write the stream header, then every frame; JPEG writes
// one picture per frame (a Motion-JPEG byte stream). Prints one summary line
// "frames=N bytes=B avg_qp=Q" and exits 0; 2 for options it cannot use
// (with a message), 1 for any encoder error. --timing on adds
// " library_us=L engine_us=E": per frame, the time inside the encode call
// less the simulated engine's runs in it, and those runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "../../board/sim/engine/image_block.h"
#include "drive_args.h"
#include "venc/ion_alloc.h"
#include "venc/vencoder.h"

namespace {

struct Options {
  std::string codec = "h264", format = "nv12", profile = "main", entropy = "cabac", cameraCase, timing, input,
      output;
  int width = 0, height = 0, fps = 25, bitrate = 2000000, qp = -1, qpMin = 10, qpMax = 45, gop = 25, frames = -1,
      quality = 90;
  std::vector<std::string> given;  // option names as they came
  bool has(const char* name) const { return std::find(given.begin(), given.end(), name) != given.end(); }
};

// Options that one codec family alone reads; given for another codec they
// would change nothing, so they are refused.
struct Scope {
  const char* option;
  std::initializer_list<const char*> codecs;
};
const Scope kScopes[] = {
    {"--profile", {"h264"}},         {"--entropy", {"h264"}},         {"--qp", {"h264", "h265"}},
    {"--qp-min", {"h264", "h265"}}, {"--qp-max", {"h264", "h265"}}, {"--quality", {"jpeg"}},
    {"--camera-case", {"h264", "h265"}},
};

const char kUsage[] =
    "usage: venc_encode --codec h264|h265|jpeg --size WxH [--format nv12|nv21|i420|yuyv] [--fps N] "
    "[--bitrate BPS | --qp N] [--qp-min N] [--qp-max N] [--gop N] [--profile baseline|main|high] "
    "[--entropy cavlc|cabac] [--camera-case on|off] [--quality N] [--frames N] [--timing on] --input RAW "
    "--output STREAM\n";

bool one_of(const std::string& v, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (v == n) return true;
  return false;
}

drive::Take take(Options* o, const std::string& k, const char* v) {
  using drive::taken;
  if (k == "--codec") return taken(one_of(o->codec = v, {"h264", "h265", "jpeg"}));
  if (k == "--size") return taken(drive::parse_size(v, 4096, &o->width, &o->height));
  if (k == "--format") return taken(one_of(o->format = v, {"nv12", "nv21", "i420", "yuyv"}));
  if (k == "--fps") return taken(drive::parse_int_as(v, 1, 120, &o->fps));
  if (k == "--bitrate") return taken(drive::parse_int_as(v, 1, 100000000, &o->bitrate));
  if (k == "--qp") return taken(drive::parse_int_as(v, 1, 51, &o->qp));
  if (k == "--qp-min") return taken(drive::parse_int_as(v, 1, 51, &o->qpMin));
  if (k == "--qp-max") return taken(drive::parse_int_as(v, 1, 51, &o->qpMax));
  if (k == "--gop") return taken(drive::parse_int_as(v, 1, 65535, &o->gop));
  if (k == "--profile") return taken(one_of(o->profile = v, {"baseline", "main", "high"}));
  if (k == "--entropy") return taken(one_of(o->entropy = v, {"cavlc", "cabac"}));
  if (k == "--camera-case") return taken(one_of(o->cameraCase = v, {"on", "off"}));
  if (k == "--timing") return taken((o->timing = v) == "on");
  if (k == "--quality") return taken(drive::parse_int_as(v, 10, 99, &o->quality));
  if (k == "--frames") return taken(drive::parse_int_as(v, 1, 1000000, &o->frames));
  if (k == "--input") return taken(!(o->input = v).empty());
  if (k == "--output") return taken(!(o->output = v).empty());
  return drive::Take::Unknown;
}

// 0: parsed; -1: --help; otherwise the exit code (2).
int parse(int argc, char** argv, Options* o) {
  const int r = drive::read_options("venc_encode", kUsage, argc, argv, [o](const std::string& k, const char* v) {
    o->given.push_back(k);
    return take(o, k, v);
  });
  if (r != 0) return r;
  for (const Scope& s : kScopes) {
    if (o->has(s.option) && !one_of(o->codec, s.codecs)) {
      std::fprintf(stderr, "venc_encode: %s does not apply to %s\n", s.option, o->codec.c_str());
      return 2;
    }
  }
  if (o->has("--qp") && o->has("--bitrate")) {
    std::fputs("venc_encode: give one of --bitrate and --qp\n", stderr);
    return 2;
  }
  if (o->profile == "baseline" && o->has("--entropy") && o->entropy == "cabac") {
    std::fputs("venc_encode: --entropy cabac needs --profile main or high\n", stderr);
    return 2;
  }
  if (o->width == 0 || o->input.empty() || o->output.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (o->qpMin > o->qpMax) {
    std::fprintf(stderr, "venc_encode: --qp-min %d is above --qp-max %d\n", o->qpMin, o->qpMax);
    return 2;
  }
  if (o->width % 2 != 0 || o->height % 2 != 0) {
    std::fprintf(stderr, "venc_encode: size %dx%d not supported (even width and height)\n", o->width, o->height);
    return 2;
  }
  return 0;
}

int format_of(const std::string& f) {
  if (f == "nv21") return VENC_PIXEL_YVU420SP;
  if (f == "i420") return VENC_PIXEL_YUV420P;
  if (f == "yuyv") return VENC_PIXEL_YUYV422;
  return VENC_PIXEL_YUV420SP;
}

// Bytes of one picture: packed 4:2:2 has two a pixel, the 4:2:0 layouts 1.5.
size_t picture_bytes(const Options& o) {
  const size_t luma = static_cast<size_t>(o.width) * o.height;
  return o.format == "yuyv" ? luma * 2 : luma * 3 / 2;
}

struct EncoderDeleter {
  void operator()(VideoEncoder* e) const { VideoEncDestroy(e); }
};
using EncoderPtr = std::unique_ptr<VideoEncoder, EncoderDeleter>;

int set_h264(VideoEncoder* enc, const Options& o) {
  VencH264Param p{};
  p.nProfile = o.profile == "baseline" ? 66 : o.profile == "high" ? 100 : 77;
  p.nLevel = 41;
  p.bEntropyCodingCABAC = o.entropy == "cabac" ? 1 : 0;
  p.nMaxqp = o.qpMax;
  p.nMinqp = o.qpMin;
  p.nFramerate = o.fps;
  p.nSrcFramerate = o.fps;
  p.nBitrate = o.bitrate;
  p.nMaxKeyInterval = o.gop;
  if (o.qp > 0) {
    p.eRcMode = 4;
    p.bFixQp = 1;
    p.nFixQpI = o.qp;
    p.nFixQpP = o.qp;
  }
  int rc = VideoEncSetParameter(enc, VENC_IndexParamH264Param, &p);
  if (rc == 0 && o.qp > 0) {
    VencFixQP fq{1, o.qp, o.qp};
    rc = VideoEncSetParameter(enc, VENC_IndexParamH264FixQP, &fq);
  }
  return rc;
}

// The reference structure repeats within the IDR period: its size is the
// largest divisor of the period the encoder takes (at most 63).
int h265_gop_size(int idr) {
  for (int g = std::min(idr, 63); g > 1; --g)
    if (idr % g == 0) return g;
  return 1;
}

int set_h265(VideoEncoder* enc, const Options& o) {
  VencH265Param p{};
  p.idr_period = o.gop;
  p.nProfile = 1;
  p.nLevel = 123;
  p.nQPMax = o.qpMax;
  p.nQPMin = o.qpMin;
  p.nFramerate = o.fps;
  p.nSrcFramerate = o.fps;
  p.nBitrate = o.bitrate;
  p.nUnused = o.gop;
  p.nGopSize = h265_gop_size(o.gop);
  p.nInitQp = 26;
  if (o.qp > 0) {
    p.sRc.eRcMode = 4;
    p.sRc.bFixQp = 1;
    p.sRc.nFixQpI = o.qp;
    p.sRc.nFixQpP = o.qp;
  }
  return VideoEncSetParameter(enc, VENC_IndexParamH265Param, &p);
}

int set_jpeg(VideoEncoder* enc, const Options& o) {
  int q = o.quality;
  return VideoEncSetParameter(enc, VENC_IndexParamJpegQuality, &q);
}

// The engine context, the allocator and one input picture in engine
// memory, released in the reverse order.
class InputPicture {
 public:
  explicit InputPicture(size_t bytes) : bytes_(bytes) {
    mem_ = MemAdapterGetOpsS();
    ve_ = GetVeOpsS(0);
    VeConfig vc{0, 1, 0, 0, 0, 0, 0};
    vctx_ = ve_ != nullptr ? ve_->veInitialize(&vc) : nullptr;
    if (vctx_ != nullptr && mem_->open() == 0) {
      memOpen_ = true;
      pic_ = static_cast<uint8_t*>(mem_->palloc(static_cast<int>(bytes), ve_, vctx_));
    }
  }
  ~InputPicture() {
    if (pic_ != nullptr) mem_->pfree(pic_, ve_, vctx_);
    if (memOpen_) mem_->close();
    if (vctx_ != nullptr) ve_->veRelease(vctx_);
  }
  InputPicture(const InputPicture&) = delete;
  InputPicture& operator=(const InputPicture&) = delete;

  bool ok() const { return pic_ != nullptr; }
  // Copies one picture in and makes the record that points at it.
  VencInputBuffer fill(const char* data, size_t luma, int id, int64_t pts) {
    std::memcpy(pic_, data, bytes_);
    mem_->flush_cache(pic_, static_cast<int>(bytes_));
    VencInputBuffer ib{};
    ib.nID = static_cast<uint32_t>(id);
    ib.nPts = pts;
    ib.pAddrVirY = pic_;
    ib.pAddrPhyY = mem_->cpu_get_phyaddr(pic_);
    ib.pAddrVirC = pic_ + luma;  // packed 4:2:2 reads the first plane only
    ib.pAddrPhyC = ib.pAddrPhyY + static_cast<uint32_t>(luma);
    return ib;
  }

 private:
  size_t bytes_;
  MemOpsS* mem_ = nullptr;
  VeOpsS* ve_ = nullptr;
  VeContext* vctx_ = nullptr;
  bool memOpen_ = false;
  uint8_t* pic_ = nullptr;
};

int encode(const Options& o) {
  std::ifstream in(o.input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "venc_encode: cannot open %s\n", o.input.c_str());
    return 1;
  }
  const VENC_CODEC_TYPE codec = o.codec == "h265" ? VENC_CODEC_H265 : o.codec == "jpeg" ? VENC_CODEC_JPEG
                                                                                       : VENC_CODEC_H264;
  EncoderPtr enc(VideoEncCreate(codec));
  if (!enc) {
    std::fprintf(stderr, "venc_encode: cannot create the encoder\n");
    return 1;
  }
  int rc = codec == VENC_CODEC_H265 ? set_h265(enc.get(), o)
           : codec == VENC_CODEC_JPEG ? set_jpeg(enc.get(), o)
                                      : set_h264(enc.get(), o);
  if (rc == 0 && !o.cameraCase.empty()) {
    int32_t on = o.cameraCase == "on" ? 1 : 0;
    rc = VideoEncSetParameter(enc.get(), VENC_IndexParamProductCase, &on);
  }
  VencInitConfig c{};
  c.nInputWidth = c.nDstWidth = static_cast<uint32_t>(o.width);
  c.nInputHeight = c.nDstHeight = static_cast<uint32_t>(o.height);
  c.nStride = static_cast<uint32_t>(o.width);
  c.eInputFormat = format_of(o.format);
  if (rc == 0) rc = VideoEncInit(enc.get(), &c);
  if (rc != 0) {
    std::fprintf(stderr, "venc_encode: encoder set-up failed (%d)\n", rc);
    return 1;
  }
  std::ofstream out(o.output, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "venc_encode: cannot write %s\n", o.output.c_str());
    return 1;
  }
  long bytes = 0;
  if (codec != VENC_CODEC_JPEG) {
    VencHeaderData h{};
    const VENC_INDEXTYPE hi = codec == VENC_CODEC_H265 ? VENC_IndexParamH265Header : VENC_IndexParamH264SPSPPS;
    if (VideoEncGetParameter(enc.get(), hi, &h) != 0 || h.nLength == 0) {
      std::fprintf(stderr, "venc_encode: no stream header\n");
      return 1;
    }
    out.write(reinterpret_cast<const char*>(h.pBuffer), h.nLength);
    bytes = h.nLength;
  }
  int frames = 0, result = 0;
  long qpSum = 0;
  double callS = 0, engineS = 0;
  if (!o.timing.empty()) board::sim::codec_blocks_observe_engine_time([&engineS](double s) { engineS += s; });
  auto drain = [&]() {
    VencOutputBuffer ob{};
    while (VideoEncGetOneBitstream(enc.get(), &ob) == 0) {
      out.write(reinterpret_cast<const char*>(ob.pData0), ob.nSize0);
      if (ob.nSize1) out.write(reinterpret_cast<const char*>(ob.pData1), ob.nSize1);
      bytes += ob.nSize0 + ob.nSize1;
      qpSum += ob.frameInfo[0];
      ++frames;
      VideoEncFreeOneBitstream(enc.get(), &ob);
    }
  };
  const size_t size = picture_bytes(o);
  const size_t luma = static_cast<size_t>(o.width) * o.height;
  {
    InputPicture pic(size);
    if (!pic.ok()) {
      std::fprintf(stderr, "venc_encode: cannot allocate the input picture\n");
      return 1;
    }
    std::vector<char> raw(size);
    int n = 0;
    for (; result == 0 && (o.frames < 0 || n < o.frames); ++n) {
      if (!in.read(raw.data(), static_cast<std::streamsize>(size))) break;
      VencInputBuffer ib = pic.fill(raw.data(), luma, n, static_cast<int64_t>(n) * 1000000 / o.fps);
      if (AddOneInputBuffer(enc.get(), &ib) != 0) {
        std::fprintf(stderr, "venc_encode: frame %d refused by the input queue\n", n);
        result = 1;
        break;
      }
      const auto t0 = std::chrono::steady_clock::now();
      const int e = VideoEncEncodeOneFrame(enc.get());
      callS += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      AlreadyUsedInputBuffer(enc.get(), &ib);
      if (e != 0) {
        std::fprintf(stderr, "venc_encode: frame %d failed (%d)\n", n, e);
        result = 1;
      }
      drain();
    }
    if (result == 0 && n == 0) {
      std::fprintf(stderr, "venc_encode: %s holds no whole %dx%d %s picture\n", o.input.c_str(), o.width,
                   o.height, o.format.c_str());
      result = 1;
    }
    if (result == 0 && in.gcount() != 0 && in.gcount() != static_cast<std::streamsize>(size)) {
      std::fprintf(stderr, "venc_encode: %s ends in a part picture (not %s of %dx%d?)\n", o.input.c_str(),
                   o.format.c_str(), o.width, o.height);
      result = 1;
    }
  }
  enc.reset();  // the encoder goes before its engine context
  board::sim::codec_blocks_observe_engine_time(nullptr);
  out.flush();
  if (!out) {
    std::fprintf(stderr, "venc_encode: write to %s failed\n", o.output.c_str());
    return 1;
  }
  std::printf("frames=%d bytes=%ld avg_qp=%.1f", frames, bytes, frames ? double(qpSum) / frames : 0.0);
  if (!o.timing.empty() && frames > 0) {
    std::printf(" library_us=%.0f engine_us=%.0f", (callS - engineS) / frames * 1e6, engineS / frames * 1e6);
  }
  std::printf("\n");
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int p = parse(argc, argv, &o);
  if (p != 0) return p == -1 ? 0 : p;  // -1: the usage was asked for and printed
  return encode(o);
}
