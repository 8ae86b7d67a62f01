// What the simulated engine's image block really fetches, as the encoder
// API programs it: one picture is laid out in each source format, cropped,
// scaled, rotated or covered, encoded as an H.264 key frame at a low fixed
// QP, decoded by ffmpeg and compared with ffmpeg's own processing of the
// same source.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "venc/ion_alloc.h"
#include "venc/venc_isp.h"
#include "venc_api_support.h"

namespace {

bool have_ffmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string size_of(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// ffmpeg's test pattern as one NV12 picture.
std::vector<uint8_t> pattern_nv12(const std::string& dir, int w, int h) {
  std::string f = dir + "/pattern.yuv";
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size_of(w, h) +
                    ":rate=25 -frames:v 1 -pix_fmt nv12 -f rawvideo " + f;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return read_file(f);
}

// ffmpeg's `filter` applied to an NV12 picture, as planar 4:2:0.
std::vector<uint8_t> ffmpeg_filter(const std::string& dir, const std::vector<uint8_t>& nv12, int w, int h,
                                   const std::string& filter) {
  std::string in = dir + "/ref_in.yuv", out = dir + "/ref_out.yuv";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(nv12.data()),
                                            static_cast<std::streamsize>(nv12.size()));
  std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt nv12 -s " + size_of(w, h) + " -i " + in +
                    " -vf " + filter + ",format=yuv420p -f rawvideo " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return read_file(out);
}

// ffmpeg's decoding of an H.264 stream, as planar 4:2:0.
std::vector<uint8_t> ffmpeg_decode(const std::string& dir, const std::string& stream) {
  std::string in = dir + "/enc.h264", out = dir + "/dec.yuv";
  std::ofstream(in, std::ios::binary) << stream;
  std::string cmd = "ffmpeg -v error -y -f h264 -i " + in + " -frames:v 1 -pix_fmt yuv420p -f rawvideo " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return read_file(out);
}

// PSNR over all three planes of two equally sized pictures.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.empty() || a.size() != b.size()) {
    ADD_FAILURE() << "picture sizes differ: " << a.size() << " vs " << b.size();
    return 0;
  }
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / se);
}

// PSNR of the luma of two planar pictures of w x h over the band of
// `band` samples along the right and bottom edges.
double edge_psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int h, int band) {
  if (a.size() < static_cast<size_t>(w) * h || b.size() < static_cast<size_t>(w) * h) {
    ADD_FAILURE() << "pictures too small";
    return 0;
  }
  double se = 0;
  long n = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (x < w - band && y < h - band) continue;
      double d = static_cast<double>(a[static_cast<size_t>(y) * w + x]) - b[static_cast<size_t>(y) * w + x];
      se += d * d;
      ++n;
    }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

// The NV12 picture `nv12` laid out in `format`; chroma of 4:2:2 and
// packed layouts repeats each chroma line.
std::vector<uint8_t> lay_out(const std::vector<uint8_t>& nv12, int w, int h, int format) {
  const size_t luma = static_cast<size_t>(w) * h;
  const uint8_t* uv = nv12.data() + luma;
  auto U = [&](int x, int y) { return uv[static_cast<size_t>(y / 2) * w + (x / 2) * 2]; };
  auto V = [&](int x, int y) { return uv[static_cast<size_t>(y / 2) * w + (x / 2) * 2 + 1]; };
  std::vector<uint8_t> out;
  switch (format) {
    case VENC_PIXEL_YUV420SP: return nv12;
    case VENC_PIXEL_YVU420SP:
      out = nv12;
      for (size_t i = luma; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
      return out;
    case VENC_PIXEL_YUV420P:
      out.assign(nv12.begin(), nv12.begin() + static_cast<long>(luma));
      for (int y = 0; y < h; y += 2)
        for (int x = 0; x < w; x += 2) out.push_back(U(x, y));
      for (int y = 0; y < h; y += 2)
        for (int x = 0; x < w; x += 2) out.push_back(V(x, y));
      return out;
    case VENC_PIXEL_YUV422SP:
      out.assign(nv12.begin(), nv12.begin() + static_cast<long>(luma));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 2) {
          out.push_back(U(x, y));
          out.push_back(V(x, y));
        }
      return out;
    case VENC_PIXEL_YUYV422:
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 2) {
          out.push_back(nv12[static_cast<size_t>(y) * w + x]);
          out.push_back(U(x, y));
          out.push_back(nv12[static_cast<size_t>(y) * w + x + 1]);
          out.push_back(V(x, y));
        }
      return out;
    default: return out;
  }
}

// Byte offset of the chroma plane of a `format` picture.
size_t chroma_offset(int w, int h, int format) {
  return format == VENC_PIXEL_YUYV422 ? 0 : static_cast<size_t>(w) * h;
}

struct Shot {
  int in_w, in_h;      // source picture
  int dst_w, dst_h;    // configured output (before rotation)
  int format = VENC_PIXEL_YUV420SP;
  int rotation = 0;    // degrees
  bool crop = false;
  VencCropInfo crop_rect{};
  const VencOverlayInfo* overlay = nullptr;
};

// Encodes `source` (already laid out in s.format) as one key frame and
// returns the decoded picture.
class ImageBlockSim : public VencTest {
 protected:
  void SetUp() override {
    VencTest::SetUp();
    ASSERT_TRUE(have_ffmpeg()) << "ffmpeg is not installed (scripts/setup installs it)";
  }

  std::vector<uint8_t> encode_and_decode(const Shot& s, const std::vector<uint8_t>& source) {
    EncoderPtr enc(VideoEncCreate(VENC_CODEC_H264));
    if (enc == nullptr) {
      ADD_FAILURE() << "no encoder";
      return {};
    }
    VencH264Param p = main_profile_param();
    VencFixQP fq{1, 8, 8};
    int rot = s.rotation;
    EXPECT_EQ(VideoEncSetParameter(enc.get(), VENC_IndexParamH264Param, &p), 0);
    EXPECT_EQ(VideoEncSetParameter(enc.get(), VENC_IndexParamH264FixQP, &fq), 0);
    if (rot != 0) {
      EXPECT_EQ(VideoEncSetParameter(enc.get(), VENC_IndexParamRotation, &rot), 0);
    }
    VencInitConfig c = config_of(static_cast<uint32_t>(s.in_w), static_cast<uint32_t>(s.in_h), s.format);
    c.nDstWidth = static_cast<uint32_t>(s.dst_w);
    c.nDstHeight = static_cast<uint32_t>(s.dst_h);
    if (VideoEncInit(enc.get(), &c) != 0) {
      ADD_FAILURE() << "init refused";
      return {};
    }
    if (s.overlay != nullptr) {
      VencOverlayInfo info = *s.overlay;
      EXPECT_EQ(VideoEncSetParameter(enc.get(), VENC_IndexParamSetOverlay, &info), 0);
    }
    std::string stream = header_bytes(enc.get());

    VeConfig vc{0, 1, 0, 0, 0, 0, 0};
    VeOpsS* ve = GetVeOpsS(0);
    VeContext* vctx = ve->veInitialize(&vc);
    MemOpsS* mem = MemAdapterGetOpsS();
    mem->open();
    auto* buf = static_cast<uint8_t*>(mem->palloc(static_cast<int>(source.size()), ve, vctx));
    if (buf == nullptr) {
      ADD_FAILURE() << "no engine memory";
      ve->veRelease(vctx);
      return {};
    }
    std::memcpy(buf, source.data(), source.size());
    mem->flush_cache(buf, static_cast<int>(source.size()));
    const size_t coff = chroma_offset(s.in_w, s.in_h, s.format);
    VencInputBuffer ib{};
    ib.pAddrVirY = buf;
    ib.pAddrVirC = buf + coff;
    ib.pAddrPhyY = mem->cpu_get_phyaddr(buf);
    ib.pAddrPhyC = ib.pAddrPhyY + static_cast<uint32_t>(coff);
    ib.bEnableCorp = s.crop ? 1 : 0;
    ib.sCropInfo = s.crop_rect;
    EXPECT_EQ(AddOneInputBuffer(enc.get(), &ib), 0);
    EXPECT_EQ(VideoEncEncodeOneFrame(enc.get()), 0);
    VencInputBuffer used{};
    AlreadyUsedInputBuffer(enc.get(), &used);
    VencOutputBuffer ob{};
    while (VideoEncGetOneBitstream(enc.get(), &ob) == 0) {
      if (ob.nSize0) stream.append(reinterpret_cast<const char*>(ob.pData0), ob.nSize0);
      if (ob.nSize1) stream.append(reinterpret_cast<const char*>(ob.pData1), ob.nSize1);
      VideoEncFreeOneBitstream(enc.get(), &ob);
    }
    enc.reset();
    mem->pfree(buf, ve, vctx);
    ve->veRelease(vctx);
    return ffmpeg_decode(root_, stream);
  }
};

// (1) Every source format of one picture fetches the same picture.
TEST_F(ImageBlockSim, EverySourceFormatFetchesTheSamePicture) {
  const int w = 320, h = 192;
  std::vector<uint8_t> nv12 = pattern_nv12(root_, w, h);
  ASSERT_EQ(nv12.size(), static_cast<size_t>(w) * h * 3 / 2);
  std::vector<uint8_t> base = encode_and_decode(Shot{w, h, w, h}, nv12);
  // The key frame itself is faithful to the source.
  EXPECT_GE(psnr(base, ffmpeg_filter(root_, nv12, w, h, "null")), 40.0);
  struct Case {
    const char* name;
    int format;
  };
  const Case cases[] = {{"NV21", VENC_PIXEL_YVU420SP},
                        {"I420", VENC_PIXEL_YUV420P},
                        {"NV16", VENC_PIXEL_YUV422SP},
                        {"YUYV", VENC_PIXEL_YUYV422}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shot s{w, h, w, h};
    s.format = c.format;
    EXPECT_GE(psnr(encode_and_decode(s, lay_out(nv12, w, h, c.format)), base), 40.0);
  }
}

// (2) A crop window, aligned or not to the fetch grid, is what ffmpeg
// crops from the source, in every source format the crop addresses.
TEST_F(ImageBlockSim, CropFetchesTheWindow) {
  const int w = 704, h = 400;
  std::vector<uint8_t> nv12 = pattern_nv12(root_, w, h);
  struct Case {
    VencCropInfo rect;
    int format;
  };
  const Case cases[] = {{{16, 8, 640, 360}, VENC_PIXEL_YUV420SP},
                        {{16, 8, 640, 360}, VENC_PIXEL_YUV420P},
                        {{20, 10, 640, 360}, VENC_PIXEL_YUV420SP},
                        {{52, 36, 640, 360}, VENC_PIXEL_YVU420SP}};
  for (const Case& c : cases) {
    const VencCropInfo& r = c.rect;
    SCOPED_TRACE(std::to_string(r.nLeft) + "," + std::to_string(r.nTop) + " format " + std::to_string(c.format));
    Shot s{w, h, r.nWidth, r.nHeight};
    s.format = c.format;
    s.crop = true;
    s.crop_rect = r;
    std::vector<uint8_t> ref = ffmpeg_filter(
        root_, nv12, w, h,
        "crop=" + std::to_string(r.nWidth) + ":" + std::to_string(r.nHeight) + ":" + std::to_string(r.nLeft) +
            ":" + std::to_string(r.nTop));
    std::vector<uint8_t> got = encode_and_decode(s, lay_out(nv12, w, h, c.format));
    EXPECT_GE(psnr(got, ref), 30.0);
    // The far edges of the window come from the picture too, not from
    // replicating its last fetched samples.
    EXPECT_GE(edge_psnr(got, ref, r.nWidth, r.nHeight, 4), 40.0);
  }
}

// (3) Output sizes other than the source size go through the scaler.
TEST_F(ImageBlockSim, ScalerMatchesFfmpegScale) {
  struct Case {
    int w, h, dst_w, dst_h;
  };
  const Case cases[] = {{640, 360, 320, 180}, {640, 360, 480, 272}, {320, 176, 640, 352}};
  for (const Case& c : cases) {
    SCOPED_TRACE(size_of(c.w, c.h) + " -> " + size_of(c.dst_w, c.dst_h));
    std::vector<uint8_t> nv12 = pattern_nv12(root_, c.w, c.h);
    std::vector<uint8_t> ref = ffmpeg_filter(root_, nv12, c.w, c.h,
                                             "scale=" + std::to_string(c.dst_w) + ":" + std::to_string(c.dst_h));
    EXPECT_GE(psnr(encode_and_decode(Shot{c.w, c.h, c.dst_w, c.dst_h}, nv12), ref), 28.0);
  }
}

// (4) Rotation turns the picture the way ffmpeg's transpose and flips do.
TEST_F(ImageBlockSim, RotationMatchesFfmpegTranspose) {
  const int w = 320, h = 192;
  std::vector<uint8_t> nv12 = pattern_nv12(root_, w, h);
  struct Case {
    int degrees;
    const char* filter;
  };
  const Case cases[] = {{90, "transpose=clock"}, {180, "hflip,vflip"}, {270, "transpose=cclock"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.degrees);
    Shot s{w, h, w, h};
    s.rotation = c.degrees;
    EXPECT_GE(psnr(encode_and_decode(s, nv12), ffmpeg_filter(root_, nv12, w, h, c.filter)), 40.0);
  }
}

// (5) A solid cover replaces its macroblock rectangle with its colour and
// leaves the rest of the picture alone.
TEST_F(ImageBlockSim, SolidCoverPaintsItsRectangle) {
  const int w = 320, h = 192;
  std::vector<uint8_t> nv12 = pattern_nv12(root_, w, h);
  struct Case {
    uint16_t x0, x1, y0, y1;  // macroblocks, inclusive
    uint8_t yuv[3];
  };
  const Case cases[] = {{2, 5, 3, 6, {200, 60, 180}},
                        {0, 3, 0, 0, {40, 200, 90}},       // a strip on the top row
                        {17, 19, 10, 11, {120, 128, 128}}};  // bottom-right corner
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x0) + "-" + std::to_string(c.x1) + " x " + std::to_string(c.y0) + "-" +
                 std::to_string(c.y1));
    VencOverlayInfo info{};
    info.blk_num = 1;
    VencOverlayRegion& r = info.region[0];
    r.start_mb_x = c.x0;
    r.end_mb_x = c.x1;
    r.start_mb_y = c.y0;
    r.end_mb_y = c.y1;
    r.type = 1;
    r.bYuv = 1;
    std::memcpy(r.color, c.yuv, 3);
    Shot s{w, h, w, h};
    s.overlay = &info;
    std::vector<uint8_t> got = encode_and_decode(s, nv12);
    ASSERT_EQ(got.size(), static_cast<size_t>(w) * h * 3 / 2);
    // Expected: the source with the rectangle painted.
    std::vector<uint8_t> want = ffmpeg_filter(root_, nv12, w, h, "null");
    const size_t luma = static_cast<size_t>(w) * h, cplane = luma / 4;
    for (int y = c.y0 * 16; y < (c.y1 + 1) * 16; ++y)
      for (int x = c.x0 * 16; x < (c.x1 + 1) * 16; ++x) {
        want[static_cast<size_t>(y) * w + x] = c.yuv[0];
        size_t o = static_cast<size_t>(y / 2) * (w / 2) + x / 2;
        want[luma + o] = c.yuv[1];
        want[luma + cplane + o] = c.yuv[2];
      }
    EXPECT_GE(psnr(got, want), 40.0);
    // Inside the rectangle every sample is near the colour.
    int worst = 0;
    for (int y = c.y0 * 16; y < (c.y1 + 1) * 16; ++y)
      for (int x = c.x0 * 16; x < (c.x1 + 1) * 16; ++x) {
        size_t o = static_cast<size_t>(y / 2) * (w / 2) + x / 2;
        worst = std::max({worst, std::abs(got[static_cast<size_t>(y) * w + x] - c.yuv[0]),
                          std::abs(got[luma + o] - c.yuv[1]), std::abs(got[luma + cplane + o] - c.yuv[2])});
      }
    EXPECT_LE(worst, 4);
  }
}

}  // namespace
