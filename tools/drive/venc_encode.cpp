// venc_encode: encodes a raw YUV file with the encoder library and writes
// the stream; used by tests and benchmarks. Prints one summary line per
// run and exits non-zero on any encoder error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "venc/ion_alloc.h"
#include "venc/vencoder.h"

namespace {

struct Options {
  std::string codec = "h264", format = "nv12", profile = "main", input, output;
  int width = 0, height = 0, fps = 25, bitrate = 2000000, qp = -1, gop = 25, frames = -1;
};

int usage() {
  std::fprintf(stderr,
               "usage: venc_encode --codec h264|h265|jpeg --size WxH --format nv12|nv21|i420|yuyv --fps N "
               "[--bitrate BPS | --qp N] [--gop N] [--profile baseline|main|high] [--frames N] "
               "--input RAW --output STREAM\n");
  return 2;
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--codec") o->codec = v;
    else if (k == "--size") { if (std::sscanf(v.c_str(), "%dx%d", &o->width, &o->height) != 2) return false; }
    else if (k == "--format") o->format = v;
    else if (k == "--fps") o->fps = std::atoi(v.c_str());
    else if (k == "--bitrate") o->bitrate = std::atoi(v.c_str());
    else if (k == "--qp") o->qp = std::atoi(v.c_str());
    else if (k == "--gop") o->gop = std::atoi(v.c_str());
    else if (k == "--profile") o->profile = v;
    else if (k == "--frames") o->frames = std::atoi(v.c_str());
    else if (k == "--input") o->input = v;
    else if (k == "--output") o->output = v;
    else return false;
  }
  return (argc % 2) == 1 && o->width > 0 && o->height > 0 && !o->input.empty() && !o->output.empty();
}

int format_of(const std::string& f) {
  if (f == "nv12") return VENC_PIXEL_YUV420SP;
  if (f == "nv21") return VENC_PIXEL_YVU420SP;
  if (f == "i420") return VENC_PIXEL_YUV420P;
  if (f == "yuyv") return VENC_PIXEL_YUYV422;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) return usage();
  int fmt = format_of(o.format);
  int profile = o.profile == "baseline" ? 66 : o.profile == "high" ? 100 : o.profile == "main" ? 77 : -1;
  if (fmt < 0 || profile < 0) return usage();
  if (o.codec != "h264") {
    std::fprintf(stderr, "venc_encode: codec %s is not available in this build\n", o.codec.c_str());
    return 1;
  }
  std::ifstream in(o.input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "venc_encode: cannot open %s\n", o.input.c_str());
    return 1;
  }
  VideoEncoder* enc = VideoEncCreate(VENC_CODEC_H264);
  if (enc == nullptr) {
    std::fprintf(stderr, "venc_encode: cannot create the encoder\n");
    return 1;
  }
  VencH264Param p{};
  p.nProfile = profile;
  p.nLevel = 41;
  p.bEntropyCodingCABAC = 1;
  p.nMaxqp = 45;
  p.nMinqp = 10;
  p.nFramerate = o.fps;
  p.nSrcFramerate = o.fps;
  p.nBitrate = o.bitrate;
  p.nMaxKeyInterval = o.gop;
  if (o.qp >= 0) {
    p.eRcMode = 4;
    p.bFixQp = 1;
    p.nFixQpI = o.qp;
    p.nFixQpP = o.qp;
  }
  int rc = VideoEncSetParameter(enc, VENC_IndexParamH264Param, &p);
  if (rc == 0 && o.qp >= 0) {
    VencFixQP fq{1, o.qp, o.qp};
    rc = VideoEncSetParameter(enc, VENC_IndexParamH264FixQP, &fq);
  }
  VencInitConfig c{};
  c.nInputWidth = c.nDstWidth = static_cast<uint32_t>(o.width);
  c.nInputHeight = c.nDstHeight = static_cast<uint32_t>(o.height);
  c.nStride = static_cast<uint32_t>(o.width);
  c.eInputFormat = fmt;
  if (rc == 0) rc = VideoEncInit(enc, &c);
  if (rc != 0) {
    std::fprintf(stderr, "venc_encode: encoder set-up failed (%d)\n", rc);
    VideoEncDestroy(enc);
    return 1;
  }
  std::ofstream out(o.output, std::ios::binary);
  VencHeaderData h{};
  if (VideoEncGetParameter(enc, VENC_IndexParamH264SPSPPS, &h) != 0 || h.nLength == 0) {
    std::fprintf(stderr, "venc_encode: no stream header\n");
    VideoEncDestroy(enc);
    return 1;
  }
  out.write(reinterpret_cast<const char*>(h.pBuffer), h.nLength);
  long bytes = h.nLength;
  int frames = 0, result = 0;
  long qp_sum = 0;
  auto drain = [&]() {
    VencOutputBuffer ob{};
    while (VideoEncGetOneBitstream(enc, &ob) == 0) {
      out.write(reinterpret_cast<const char*>(ob.pData0), ob.nSize0);
      if (ob.nSize1) out.write(reinterpret_cast<const char*>(ob.pData1), ob.nSize1);
      bytes += ob.nSize0 + ob.nSize1;
      qp_sum += ob.frameInfo[0];
      ++frames;
      VideoEncFreeOneBitstream(enc, &ob);
    }
  };
  // One input picture in engine memory, refilled from the file per frame.
  MemOpsS* mem = MemAdapterGetOpsS();
  VeOpsS* ve = GetVeOpsS(0);
  VeConfig vc{0, 1, 0, 0, 0, 0, 0};
  VeContext* vctx = ve != nullptr ? ve->veInitialize(&vc) : nullptr;
  const size_t luma = static_cast<size_t>(o.width) * o.height;
  const size_t size = luma * 3 / 2;
  uint8_t* pic = nullptr;
  if (vctx != nullptr && mem->open() == 0) pic = static_cast<uint8_t*>(mem->palloc(static_cast<int>(size), ve, vctx));
  if (pic == nullptr) {
    std::fprintf(stderr, "venc_encode: cannot allocate the input picture\n");
    result = 1;
  }
  std::vector<char> raw(size);
  for (int n = 0; result == 0 && (o.frames < 0 || n < o.frames); ++n) {
    if (!in.read(raw.data(), static_cast<std::streamsize>(size))) break;
    std::memcpy(pic, raw.data(), size);
    mem->flush_cache(pic, static_cast<int>(size));
    VencInputBuffer ib{};
    ib.nID = n;
    ib.nPts = static_cast<int64_t>(n) * 1000000 / (o.fps > 0 ? o.fps : 25);
    ib.pAddrVirY = pic;
    ib.pAddrVirC = pic + luma;
    ib.pAddrPhyY = mem->cpu_get_phyaddr(pic);
    ib.pAddrPhyC = ib.pAddrPhyY + static_cast<uint32_t>(luma);
    if (AddOneInputBuffer(enc, &ib) != 0) {
      result = 1;
      break;
    }
    int e = VideoEncEncodeOneFrame(enc);
    AlreadyUsedInputBuffer(enc, &ib);
    if (e != 0) {
      std::fprintf(stderr, "venc_encode: frame %d failed (%d)\n", n, e);
      result = 1;
    }
    drain();
  }
  std::printf("frames=%d bytes=%ld avg_qp=%.1f\n", frames, bytes, frames ? double(qp_sum) / frames : 0.0);
  VideoEncDestroy(enc);
  if (pic != nullptr) mem->pfree(pic, ve, vctx);
  if (vctx != nullptr) ve->veRelease(vctx);
  return result;
}
