// Scene analysis and smart encoding on the simulated engine: a textured
// square moving over a still background, judged by the encoder's own
// outputs (mask, motion detection, MB statistics) and by ffmpeg (per-MB
// QPs, PSNR, decode errors).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../../media/venc/h264/h264_context.h"
#include "../../../media/venc/h264/h264_smart.h"
#include "../../../media/venc/venc_device.h"
#include "board/ve_h264_regs.h"
#include "board/ve_regs.h"
#include "board/ve_sim.h"
#include "h264_encode_support.h"
#include "venc/ion_alloc.h"

namespace {

using h264test::Picture;
using h264test::run;

constexpr int kW = 640, kH = 368;  // 40 x 23 MBs
constexpr int kCols = kW / 16, kRows = kH / 16;
constexpr int kSquare = 96;
constexpr int kSquareY = 128;
constexpr int kStep = 4;  // pixels per frame, within the engine's full search

int square_x(int frame) { return 160 + kStep * frame; }

// Background with the square at its place of `frame`; the square keeps its
// texture, so the engine's motion search follows it.
Picture scene_picture(int frame) {
  Picture p(kW, kH);
  p.fill_background();
  p.square(square_x(frame), kSquareY, kSquare, 7);
  return p;
}

// Single MBs far from the square whose content changes every frame: each
// moves alone, and as the only changing MBs of the background they are the
// ones a decoder sees a background QP for (the still ones are skipped).
const int kSpotMbs[4][2] = {{2, 2}, {36, 2}, {2, 20}, {36, 20}};
void add_spots(Picture* p, int frame) {
  for (const auto& m : kSpotMbs) p->square(m[0] * 16, m[1] * 16, 16, static_cast<uint32_t>(1000 + frame * 4 + m[0]));
}

// MB columns/rows that lie fully inside the square at `frame`.
bool mb_inside_square(int x, int y, int frame) {
  const int sx = square_x(frame);
  return x * 16 >= sx && x * 16 + 16 <= sx + kSquare && y * 16 >= kSquareY && y * 16 + 16 <= kSquareY + kSquare;
}

// MBs at least `d` MBs away from the square at both `frame` and the
// frame before.
bool mb_far_from_square(int x, int y, int frame, int d) {
  const int left = square_x(frame - 1) / 16 - d, right = (square_x(frame) + kSquare - 1) / 16 + d;
  const int top = kSquareY / 16 - d, bottom = (kSquareY + kSquare - 1) / 16 + d;
  return x < left || x > right || y < top || y > bottom;
}

VencH264Param scene_param(int rc_mode = 0) {
  VencH264Param p = main_profile_param();
  p.nBitrate = 1000000;
  p.nMaxKeyInterval = 50;
  p.eRcMode = rc_mode;
  return p;
}

// Per-MB QPs of every decoded frame (ffmpeg's QP debug output). The
// stream probe runs a decoder of its own; the main decoder is the one that
// prints the most frames.
std::vector<std::vector<int>> decoded_qps(const std::string& stream) {
  std::string out = run("ffmpeg -hide_banner -v debug -threads 1 -debug qp -i " + stream + " -f null - 2>&1");
  std::map<std::string, std::vector<std::vector<int>>> by_decoder;
  std::map<std::string, int> rows_left;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("[h264 @ "), end = line.find("] ");
    if (at == std::string::npos || end == std::string::npos || end < at) continue;
    const std::string dec = line.substr(at, end - at);
    std::vector<std::vector<int>>& frames = by_decoder[dec];
    if (line.find("New frame, type:") != std::string::npos) {
      frames.emplace_back();
      rows_left[dec] = kRows;
      continue;
    }
    if (rows_left[dec] == 0) continue;
    const std::string digits = line.substr(end + 2);
    if (digits.size() < static_cast<size_t>(2 * kCols) || digits.find_first_not_of("0123456789 ") != std::string::npos)
      continue;
    for (int i = 0; i < kCols; ++i) frames.back().push_back(std::stoi(digits.substr(2 * static_cast<size_t>(i), 2)));
    --rows_left[dec];
  }
  std::vector<std::vector<int>> best;
  for (auto& d : by_decoder)
    if (d.second.size() > best.size()) best = d.second;
  return best;
}

class H264SceneStreamTest : public VencTest {
 protected:
  std::string path(const std::string& name) { return root_ + "/" + name; }
};

// --- Moving-block mask --------------------------------------------------------

TEST_F(H264SceneStreamTest, MaskMarksTheMovingSquare) {
  h264test::Encoder e(kW, kH, scene_param());
  int32_t bin[2] = {1, 16};
  ASSERT_EQ(e.set(VENC_IndexParamEnableGetBinImage, bin), 0);
  ASSERT_TRUE(e.init());
  for (int f = 0; f < 4; ++f) ASSERT_EQ(e.encode(scene_picture(f), f * 40000), 0);
  const int len = h264MaskSize(kCols * kRows);
  std::vector<uint8_t> mask(static_cast<size_t>(len) + 16, 0xAA);
  VencEngineDataBuf buf{static_cast<int32_t>(mask.size()), mask.data()};
  ASSERT_EQ(e.get(VENC_IndexParamGetBinImageData, &buf), len);
  int inside = 0;
  for (int y = 0; y < kRows; ++y)
    for (int x = 0; x < kCols; ++x) {
      const bool moving = h264MaskMoving(mask.data(), y * kCols + x);
      if (mb_inside_square(x, y, 3)) {
        ++inside;
        EXPECT_TRUE(moving) << x << "," << y;
      } else if (mb_far_from_square(x, y, 3, 1)) {
        EXPECT_FALSE(moving) << x << "," << y;
      }
    }
  EXPECT_GT(inside, 10);
  EXPECT_EQ(mask[static_cast<size_t>(len)], 0xAA) << "the copy stays within the mask length";
}

TEST_F(H264SceneStreamTest, TooSmallBuffersAreRefused) {
  h264test::Encoder e(kW, kH, scene_param());
  int32_t bin[2] = {1, 16};
  int mv_on = 1;
  ASSERT_EQ(e.set(VENC_IndexParamEnableGetBinImage, bin), 0);
  ASSERT_EQ(e.set(VENC_IndexParamEnableMvInfo, &mv_on), 0);
  ASSERT_TRUE(e.init());
  for (int f = 0; f < 2; ++f) ASSERT_EQ(e.encode(scene_picture(f), f * 40000), 0);
  const int mask_len = h264MaskSize(kCols * kRows), mv_len = h264MvBufferSize(kCols, kRows);
  std::vector<uint8_t> small(16);
  VencEngineDataBuf buf{static_cast<int32_t>(mask_len - 1), small.data()};
  EXPECT_EQ(e.get(VENC_IndexParamGetBinImageData, &buf), -1);
  EXPECT_TRUE(logged("max_size[" + std::to_string(mask_len - 1) + "] is not enought than img_bin_buf_len[" +
                     std::to_string(mask_len) + "]"))
      << all_lines();
  buf.max_size = mv_len - 8;
  EXPECT_EQ(e.get(VENC_IndexParamGetMvInfoData, &buf), -1);
  EXPECT_TRUE(logged("max_size[" + std::to_string(mv_len - 8) + "] is not enought than tmv_len[" +
                     std::to_string(mv_len) + "]"))
      << all_lines();
  // A buffer of the right size gets the MV buffer, with vectors of the
  // square's motion inside it.
  std::vector<uint8_t> mv(static_cast<size_t>(mv_len));
  buf = {mv_len, mv.data()};
  ASSERT_EQ(e.get(VENC_IndexParamGetMvInfoData, &buf), mv_len);
  H264MvEntry in = h264DecodeMvEntry(h264MvEntryAt(mv.data(), kCols, square_x(1) / 16 + 2, kSquareY / 16 + 2));
  EXPECT_EQ(in.mv_x, -kStep);
  EXPECT_EQ(in.mv_y, 0);
}

// --- Smart regions in AVBR mode --------------------------------------------------

TEST_F(H264SceneStreamTest, AvbrCodesTheMovingSquareAtALowerQp) {
  if (!h264test::have_ffmpeg()) GTEST_FAIL() << "ffmpeg is not installed (scripts/setup installs it)";
  h264test::Encoder e(kW, kH, scene_param(2));
  ASSERT_TRUE(e.init());
  const int frames = 8;
  for (int f = 0; f < frames; ++f) {
    Picture p = scene_picture(f);
    // The square's texture changes as it moves: motion search cannot predict
    // it whole, so its MBs code levels and carry their QP into the stream (an
    // MB without levels decodes at the QP predicted from the one before).
    p.square(square_x(f), kSquareY, kSquare, static_cast<uint32_t>(7 + f));
    add_spots(&p, f);
    ASSERT_EQ(e.encode(p, f * 40000), 0);
  }
  const std::string stream = e.save(path("avbr.h264"));
  EXPECT_EQ(h264test::decode_errors(stream), "");
  std::vector<std::vector<int>> qps = decoded_qps(stream);
  ASSERT_EQ(qps.size(), static_cast<size_t>(frames));
  for (int f = 4; f < frames; ++f) {
    const std::vector<int>& q = qps[static_cast<size_t>(f)];
    ASSERT_EQ(q.size(), static_cast<size_t>(kCols * kRows));
    // The regions come from the mask of the frame before; the square's
    // MBs of both frames lie inside them.
    int inside_max = 0, inside = 0;
    for (int y = 0; y < kRows; ++y)
      for (int x = 0; x < kCols; ++x)
        if (mb_inside_square(x, y, f - 1) && mb_inside_square(x, y, f)) {
          inside_max = std::max(inside_max, q[static_cast<size_t>(y * kCols + x)]);
          ++inside;
        }
    ASSERT_GT(inside, 20);
    EXPECT_EQ(inside_max, *std::min_element(q.begin(), q.end())) << "frame " << f;
    // Each spot moves alone: no region, so the background QP, which is
    // two above the region QP.
    for (const auto& m : kSpotMbs) {
      EXPECT_EQ(q[static_cast<size_t>(m[1] * kCols + m[0])], inside_max + 2) << "frame " << f;
    }
  }
}

TEST_F(H264SceneStreamTest, OneMovingMbGivesNoSmartRegion) {
  if (!h264test::have_ffmpeg()) GTEST_FAIL() << "ffmpeg is not installed (scripts/setup installs it)";
  h264test::Encoder e(kW, kH, scene_param(2));
  ASSERT_TRUE(e.init());
  // Still background with one MB that changes every frame.
  for (int f = 0; f < 6; ++f) {
    Picture p(kW, kH);
    p.fill_background();
    p.square(320, 160, 16, 100 + static_cast<uint32_t>(f));
    ASSERT_EQ(e.encode(p, f * 40000), 0);
  }
  std::vector<std::vector<int>> qps = decoded_qps(e.save(path("one_mb.h264")));
  ASSERT_EQ(qps.size(), 6u);
  ASSERT_EQ(e.qp.size(), 6u);
  // QP-map frames: the MB is coded at the background QP, two above the
  // frame's QP (which is at least the quality QP 26 here).
  for (int f = 4; f < 6; ++f) {
    const std::vector<int>& q = qps[static_cast<size_t>(f)];
    ASSERT_EQ(q.size(), static_cast<size_t>(kCols * kRows));
    EXPECT_EQ(q[static_cast<size_t>(10 * kCols + 20)], std::max(e.qp[static_cast<size_t>(f)], 26) + 2) << "frame " << f;
  }
}

// --- Regions of interest ------------------------------------------------------------

struct RoiCase {
  const char* name;
  uint32_t ic, top;
  bool eight_regions;  // engines from 0x21010 on take eight regions
};

class H264SceneRoiTest : public H264SceneStreamTest, public ::testing::WithParamInterface<RoiCase> {};

TEST_P(H264SceneRoiTest, RegionsCarryTheirQp) {
  if (!h264test::have_ffmpeg()) GTEST_FAIL() << "ffmpeg is not installed (scripts/setup installs it)";
  board::ve_sim_set_version(GetParam().ic, GetParam().top);
  h264test::Encoder e(kW, kH, scene_param());
  // Region 0: 8 below the frame QP over the square's path; region 5: QP 20
  // over one spot.
  int32_t rel[8] = {1, 0, -8, 0, 144, 112, 160, 128};
  int32_t abs[8] = {1, 5, 20, 1, 36 * 16, 2 * 16, 16, 16};
  ASSERT_EQ(e.set(VENC_IndexParamROIConfig, rel), 0);
  ASSERT_EQ(e.set(VENC_IndexParamROIConfig, abs), 0);
  ASSERT_TRUE(e.init()) << all_lines();
  const int frames = 4;
  for (int f = 0; f < frames; ++f) {
    Picture p = scene_picture(f);
    add_spots(&p, f);
    ASSERT_EQ(e.encode(p, f * 40000), 0);
  }
  std::vector<std::vector<int>> qps = decoded_qps(e.save(path("roi.h264")));
  ASSERT_EQ(qps.size(), static_cast<size_t>(frames));
  for (int f = 0; f < frames; ++f) {
    const std::vector<int>& q = qps[static_cast<size_t>(f)];
    ASSERT_EQ(q.size(), static_cast<size_t>(kCols * kRows));
    const int frame_qp = e.qp[static_cast<size_t>(f)];
    for (int y = 0; y < kRows; ++y)
      for (int x = 0; x < kCols; ++x)
        if (mb_inside_square(x, y, f)) {
          EXPECT_EQ(q[static_cast<size_t>(y * kCols + x)], frame_qp - 8) << x << "," << y;
        }
    EXPECT_EQ(q[2 * kCols + 36], GetParam().eight_regions ? 20 : frame_qp) << "frame " << f;
    EXPECT_EQ(q[2 * kCols + 2], frame_qp) << "frame " << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, H264SceneRoiTest,
                         ::testing::Values(RoiCase{"eight_regions", 0x21010, 0x30111, true},
                                           RoiCase{"four_regions", 0x1718, 0, false}),
                         [](const ::testing::TestParamInfo<RoiCase>& i) { return std::string(i.param.name); });

// --- Motion detection -----------------------------------------------------------------

TEST_F(H264SceneStreamTest, MotionDetectionResultOfIndexEight) {
  h264test::Encoder e(kW, kH, scene_param());
  H264MotionDetect md{};
  md.enable = 1;
  md.m_ratio = 0;
  md.s_ratio = 0;
  md.max_s_frame = 100;
  md.mv64x64_ratio = 0.01;
  md.mvX_th = 1;
  md.mvY_th = 1;
  ASSERT_EQ(e.set(VENC_IndexParamMotionDetectEnable, &md), 0);
  ASSERT_TRUE(e.init());
  int result = -5;
  for (int f = 0; f < 4; ++f) ASSERT_EQ(e.encode(scene_picture(f), f * 40000), 0);
  ASSERT_EQ(e.get(VENC_IndexParamMotionDetectStatus, &result), 0);
  EXPECT_EQ(result, 1);
  // The square stops: the next frames are still.
  for (int f = 4; f < 7; ++f) ASSERT_EQ(e.encode(scene_picture(3), f * 40000), 0);
  ASSERT_EQ(e.get(VENC_IndexParamMotionDetectStatus, &result), 0);
  EXPECT_EQ(result, 0);
}

// --- MB statistics -------------------------------------------------------------------

std::vector<double> ffmpeg_psnr_y(const std::string& stream, const std::string& source, const std::string& log) {
  run("ffmpeg -hide_banner -v error -i " + stream + " -f rawvideo -pix_fmt nv12 -s " + std::to_string(kW) + "x" +
      std::to_string(kH) + " -i " + source + " -lavfi \"[0:v][1:v]psnr=stats_file=" + log + "\" -f null - 2>&1");
  std::vector<double> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    size_t p = line.find("psnr_y:");
    if (p != std::string::npos) out.push_back(std::stod(line.substr(p + 7)));
  }
  return out;
}

TEST_F(H264SceneStreamTest, MbStatisticsGiveTheFramePsnrOfTheDecoder) {
  if (!h264test::have_ffmpeg()) GTEST_FAIL() << "ffmpeg is not installed (scripts/setup installs it)";
  h264test::Encoder e(kW, kH, scene_param());
  VencMBSumInfo sums{};
  ASSERT_EQ(e.get(VENC_IndexParamMBSumInfoOutput, &sums), 0);  // switches the statistics on
  std::vector<VencMBInfoPara> mbs(static_cast<size_t>(kCols * kRows));
  VencMBInfo info{0, mbs.data()};
  ASSERT_EQ(e.set(VENC_IndexParamMBInfoOutput, &info), 0);
  ASSERT_TRUE(e.init());
  const std::string source = path("src.yuv");
  std::ofstream src(source, std::ios::binary);
  std::vector<double> psnr;
  for (int f = 0; f < 6; ++f) {
    Picture p = scene_picture(f);
    src.write(reinterpret_cast<const char*>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
    ASSERT_EQ(e.encode(p, f * 40000), 0);
    ASSERT_EQ(e.get(VENC_IndexParamMBSumInfoOutput, &sums), 0);
    ASSERT_GT(sums.sum_sse, 0u);
    psnr.push_back(10 * std::log10(255.0 * 255.0 * kW * kH / static_cast<double>(sums.sum_sse)));
    // The per-MB records add up to the sums.
    EXPECT_EQ(info.num_mb, static_cast<uint32_t>(kCols * kRows));
    uint64_t sse = 0, qp = 0;
    for (const VencMBInfoPara& m : mbs) {
      sse += m.mb_sse;
      qp += m.mb_qp;
      EXPECT_NEAR(m.mb_psnr, m.mb_sse ? 10 * std::log10(66585600.0 / m.mb_sse) : 99.99, 1e-9);
    }
    EXPECT_EQ(sse, sums.sum_sse);
    EXPECT_EQ(qp, sums.sum_mb_qp);
    EXPECT_EQ(static_cast<int>(mbs[0].mb_qp), e.qp.back());
  }
  src.close();
  std::vector<double> want = ffmpeg_psnr_y(e.save(path("stats.h264")), source, path("psnr.log"));
  ASSERT_EQ(want.size(), psnr.size());
  for (size_t i = 0; i < psnr.size(); ++i) EXPECT_NEAR(psnr[i], want[i], 0.05) << "frame " << i;
}

TEST_F(H264SceneStreamTest, NullMbInfoRecordIsRefused) {
  h264test::Encoder e(kW, kH, scene_param());
  EXPECT_EQ(e.set(VENC_IndexParamMBInfoOutput, nullptr), -1);
  EXPECT_TRUE(logged("pointer of VencMBInfo can't be NULL")) << all_lines();
  clear_lines();
  VencMBInfo empty{0, nullptr};
  EXPECT_EQ(e.set(VENC_IndexParamMBInfoOutput, &empty), -1);
  EXPECT_TRUE(logged("pointer of VencMBInfo can't be NULL"));
  EXPECT_EQ(e.get(VENC_IndexParamMBSumInfoOutput, nullptr), -1);
  EXPECT_TRUE(logged("pointer of VencMBSumInfo can't be NULL"));
}

// --- Device-level checks: camera targets, MB-level rate control, 3D filter ---------

// The H.264 device driven directly, so that a test sees its context.
class DeviceEncoder {
 public:
  DeviceEncoder(int w, int h, uint32_t ic) : w_(w), h_(h) {
    VeConfig vc{0, 1, 0, 0, 0, 0, 0};
    ve_ = GetVeOpsS(0);
    vctx_ = ve_->veInitialize(&vc);
    mem_ = MemAdapterGetOpsS();
    mem_->open();
    cfg_ = config_of(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    cfg_.memops = mem_;
    cfg_.veOpsS = ve_;
    cfg_.pVeOpsSelf = vctx_;
    dev_ = &video_encoder_h264_ver2;
    ctx_ = static_cast<h264Context*>(dev_->open(&cfg_, ic));
    pic_ = static_cast<uint8_t*>(mem_->palloc(w * h * 3 / 2, ve_, vctx_));
  }
  ~DeviceEncoder() {
    if (ctx_) {
      dev_->uninit(ctx_);
      dev_->close(ctx_);
    }
    if (pic_) mem_->pfree(pic_, ve_, vctx_);
    mem_->close();
    if (vctx_) ve_->veRelease(vctx_);
  }
  DeviceEncoder(const DeviceEncoder&) = delete;
  DeviceEncoder& operator=(const DeviceEncoder&) = delete;
  h264Context* ctx() { return ctx_; }
  int set(int index, void* p) { return dev_->SetParameter(ctx_, index, p); }
  bool init() { return ctx_ && pic_ && dev_->init(ctx_, &cfg_) == 0; }
  int encode(const Picture& p, int64_t pts) {
    const size_t luma = static_cast<size_t>(w_) * h_;
    std::memcpy(pic_, p.data.data(), luma * 3 / 2);
    mem_->flush_cache(pic_, static_cast<int>(luma * 3 / 2));
    VencInputBuffer in{};
    in.nPts = pts;
    in.pAddrVirY = pic_;
    in.pAddrVirC = pic_ + luma;
    in.pAddrPhyY = mem_->ve_get_phyaddr(pic_);
    in.pAddrPhyC = in.pAddrPhyY + static_cast<uint32_t>(luma);
    in.envInfo[0] = light_value;
    ve_->veLock(vctx_);
    int rc = dev_->encode(ctx_, &in);
    ve_->veUnLock(vctx_);
    VencOutputBuffer ob{};
    while (dev_->GetOneBitstreamFrame(ctx_, &ob) == 0) {
      if (ob.nSize0) stream.append(reinterpret_cast<const char*>(ob.pData0), ob.nSize0);
      if (ob.nSize1) stream.append(reinterpret_cast<const char*>(ob.pData1), ob.nSize1);
      sizes.push_back(ob.nSize0 + ob.nSize1);
      dev_->FreeOneBitStreamFrame(ctx_, &ob);
    }
    return rc;
  }
  uint32_t enc_reg(uint32_t off) { return ve_reg_read(ctx_->enc_regs, off); }
  uint32_t phy(void* vir) { return mem_->ve_get_phyaddr(vir); }
  std::string header() { return std::string(reinterpret_cast<const char*>(ctx_->header), ctx_->header_len); }

  std::string stream;
  std::vector<uint32_t> sizes;
  int light_value = 800;

 private:
  int w_, h_;
  VeOpsS* ve_ = nullptr;
  VeContext* vctx_ = nullptr;
  MemOpsS* mem_ = nullptr;
  const VENC_DEVICE* dev_ = nullptr;
  h264Context* ctx_ = nullptr;
  uint8_t* pic_ = nullptr;
  VencInitConfig cfg_{};
};

// The motion-search words of the smart function go out with its
// thresholds, at init and on each smart frame: the switch byte alone (not
// the caller's padding) and the two values. With the switch on the engine
// keeps every vector within the window of the first value (a component of
// 0 keeps the default of 16, a wider one is held to what the engine
// searches); off, the default window finds the square's step. A record
// set after init reaches the engine with the next smart frame.
TEST_F(H264SceneStreamTest, MotionSearchWordsHoldTheVectors) {
  struct Record {
    uint8_t on;
    uint32_t window;  // horizontal (bits 0-7), vertical (bits 8-15)
  };
  struct Case {
    const char* name;
    Record first;
    Record later;  // set before frame kLater (window 0xFFFFFFFF: not set)
  } cases[] = {
      {"WindowBelowTheStep", {1, 2 | 2 << 8}, {0, ~0u}},
      {"WindowAboveTheStep", {1, 12 | 12 << 8}, {0, ~0u}},
      {"SwitchOff", {0, 2 | 2 << 8}, {0, ~0u}},
      {"ZeroWindowKeepsTheDefault", {1, 0}, {0, ~0u}},
      {"VerticalOnly", {1, 0 | 1 << 8}, {0, ~0u}},
      {"WiderThanTheEngineSearches", {1, 0xFF | 0xFF << 8}, {0, ~0u}},
      {"NarrowedAfterInit", {1, 12 | 12 << 8}, {1, 2 | 2 << 8}},
      {"SwitchedOnAfterInit", {0, 3 | 3 << 8}, {1, 3 | 3 << 8}},
  };
  constexpr int kFrames = 7, kLater = 4;
  constexpr uint32_t kThird = 0x1234;
  auto set_record = [](DeviceEncoder& d, const Record& r) {
    uint8_t b[12] = {r.on, 0xEE, 0xEE, 0xEE};
    std::memcpy(b + 4, &r.window, 4);
    const uint32_t third = kThird;
    std::memcpy(b + 8, &third, 4);
    return d.set(VENC_IndexParamSmartEngine, b);
  };
  for (const Case& c : cases) {
    DeviceEncoder d(kW, kH, 0x21010);
    ASSERT_NE(d.ctx(), nullptr);
    VencH264Param p = scene_param();
    ASSERT_EQ(d.set(VENC_IndexParamH264Param, &p), 0);
    uint8_t smart[12] = {1};
    ASSERT_EQ(d.set(VENC_IndexParamSmartFuntion, smart), 0);
    int mv_on = 1;
    ASSERT_EQ(d.set(VENC_IndexParamEnableMvInfo, &mv_on), 0);
    ASSERT_EQ(set_record(d, c.first), 0);
    ASSERT_TRUE(d.init()) << c.name << all_lines();
    Record r = c.first;
    for (int f = 0; f <= kFrames; ++f) {
      if (f == kLater && c.later.window != ~0u) {
        r = c.later;
        ASSERT_EQ(set_record(d, r), 0);
      }
      // Frame 0 reads back what init wrote.
      if (f > 0) {
        ASSERT_EQ(d.encode(scene_picture(f - 1), f * 40000), 0) << c.name << " frame " << f;
      }
      const uint32_t words[3] = {d.enc_reg(H264_REG_MOTION_SEARCH0), d.enc_reg(H264_REG_MOTION_SEARCH0 + 4),
                                 d.enc_reg(H264_REG_MOTION_SEARCH0 + 8)};
      const uint32_t want[3] = {r.on, r.window, kThird};
      for (int i = 0; i < 3; ++i) EXPECT_EQ(words[i], want[i]) << c.name << " frame " << f << " word " << i;
      if (f < 2) continue;  // no vectors before the first P frame
      const int rx = r.on && (r.window & 0xFF) ? std::min<int>(r.window & 0xFF, 120) : 16;
      const int ry = r.on && (r.window >> 8 & 0xFF) ? std::min<int>(r.window >> 8 & 0xFF, 60) : 16;
      h264Context* ctx = d.ctx();
      ASSERT_NE(ctx->mvAddrVir, nullptr);
      ctx->memops->flush_cache(ctx->mvAddrVir, ctx->tmv_len);
      const uint8_t* mv = static_cast<const uint8_t*>(ctx->mvAddrVir);
      int inside = 0, found = 0, outside = 0;
      for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kCols; ++x) {
          const H264MvEntry m = h264DecodeMvEntry(h264MvEntryAt(mv, kCols, x, y));
          if (m.intra) continue;
          outside += std::abs(m.mv_x) > rx || std::abs(m.mv_y) > ry;
          if (mb_inside_square(x, y, f - 1) && mb_inside_square(x, y, f - 2)) {
            ++inside;
            found += m.mv_x == -kStep && m.mv_y == 0;
          }
        }
      EXPECT_EQ(outside, 0) << c.name << " frame " << f << ": window " << rx << "x" << ry;
      if (rx < kStep) {
        EXPECT_EQ(found, 0) << c.name << " frame " << f << ": a step beyond the window cannot be found";
      } else {
        EXPECT_GE(found * 10, inside * 9) << c.name << " frame " << f << ": " << found << " of " << inside;
      }
    }
  }
}

TEST_F(H264SceneStreamTest, CameraCasePTargetsMoveByAFifthAtMost) {
  if (!h264test::have_ffmpeg()) GTEST_FAIL() << "ffmpeg is not installed (scripts/setup installs it)";
  DeviceEncoder d(kW, kH, 0x21010);
  ASSERT_NE(d.ctx(), nullptr);
  VencH264Param p = scene_param();
  p.nMaxKeyInterval = 12;
  int ipc = 1;
  ASSERT_EQ(d.set(VENC_IndexParamH264Param, &p), 0);
  ASSERT_EQ(d.set(VENC_IndexParamProductCase, &ipc), 0);
  ASSERT_TRUE(d.init());
  d.stream = d.header();
  std::vector<double> targets;
  for (int f = 0; f < 30; ++f) {
    // The square speeds up and slows down, and the light drops halfway.
    d.light_value = f < 15 ? 800 : 100;
    Picture pic(kW, kH);
    pic.fill_background();
    pic.square(64 + (f % 12) * (f % 5) * 4, kSquareY, kSquare, 7);
    ASSERT_EQ(d.encode(pic, f * 40000), 0);
    const H264Scene& s = *d.ctx()->scene;
    EXPECT_DOUBLE_EQ(d.ctx()->rc.ipc_p_target, s.ipc.p_target);
    EXPECT_DOUBLE_EQ(d.ctx()->rc.ipc_i_target, s.ipc.i_target);
    EXPECT_GT(s.ipc.i_target, 0);
    if (d.ctx()->slice_type == 0) {
      if (!targets.empty()) {
        EXPECT_LE(std::fabs(s.ipc.p_target - targets.back()), targets.back() / 5 + 1e-6) << "frame " << f;
      }
      targets.push_back(s.ipc.p_target);
    } else {
      targets.clear();  // an I frame sets new targets from its scene class
    }
    EXPECT_GE(s.ipc.motion_class, 0);
    EXPECT_LE(s.ipc.motion_class, 4);
  }
  EXPECT_EQ(d.ctx()->scene->light.low_light, 1) << "dark frames outnumbered bright ones before the last I frame";
  EXPECT_EQ(d.sizes.size(), 30u);
  std::ofstream(path("ipc.h264"), std::ios::binary) << d.stream;
  EXPECT_EQ(h264test::decode_errors(path("ipc.h264")), "");
}

TEST_F(H264SceneStreamTest, VbrRateFollowsTheMotionLevelOfTheMask) {
  DeviceEncoder d(kW, kH, 0x21010);
  ASSERT_NE(d.ctx(), nullptr);
  VencH264Param p = scene_param(1);
  p.nQuality = 5;
  p.nMaxKeyInterval = 25;  // one rate-control GOP per second: the rate is not rescaled
  ASSERT_EQ(d.set(VENC_IndexParamH264Param, &p), 0);
  ASSERT_TRUE(d.init());
  const float full = static_cast<float>(p.nBitrate);
  // A still picture: no motion, the P frames see quality / 10 of the rate.
  for (int f = 0; f < 5; ++f) ASSERT_EQ(d.encode(scene_picture(0), f * 40000), 0);
  EXPECT_EQ(d.ctx()->scene->vbr.level, 0);
  EXPECT_FLOAT_EQ(d.ctx()->rc.bit_rate, full * 0.5f);
  // A large moving area for three frames: motion level 3, 1.6 times.
  for (int f = 5; f < 9; ++f) {
    Picture pic(kW, kH);
    pic.fill_background();
    pic.square(64 + 4 * f, 64, 256, 7);
    ASSERT_EQ(d.encode(pic, f * 40000), 0);
  }
  EXPECT_EQ(d.ctx()->scene->vbr.state, 1);
  EXPECT_EQ(d.ctx()->scene->vbr.level, 3);
  EXPECT_FLOAT_EQ(d.ctx()->rc.bit_rate, full * 1.6f);
}

TEST_F(H264SceneStreamTest, MbRateControlRowTableFromThePreviousComplexities) {
  DeviceEncoder d(kW, kH, 0x21010);
  ASSERT_NE(d.ctx(), nullptr);
  VencH264Param p = scene_param();
  ASSERT_EQ(d.set(VENC_IndexParamH264Param, &p), 0);
  ASSERT_TRUE(d.init());
  auto* buf = static_cast<uint8_t*>(d.ctx()->mbRateCtrlAddVir);
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(d.encode(scene_picture(0), 0), 0);
  // The first frame runs without the table.
  for (int i = kH264RowTableOffset; i < kH264RowTableOffset + (kRows - 1) * 12; ++i) ASSERT_EQ(buf[i], 0) << i;
  EXPECT_EQ(d.enc_reg(H264_REG_MBRC_CTRL) & H264_MBRC_ENABLE, 0u);
  for (int f = 1; f < 4; ++f) {
    std::vector<uint16_t> complexity(kRows);
    for (int r = 0; r < kRows; ++r) {
      complexity[static_cast<size_t>(r)] = static_cast<uint16_t>(buf[2 * r] | buf[2 * r + 1] << 8);
    }
    std::vector<uint8_t> want(static_cast<size_t>((kRows - 1) * 12));
    h264BuildRowTable(complexity.data(), kRows, want.data());
    ASSERT_EQ(d.encode(scene_picture(f), f * 40000), 0);
    EXPECT_EQ(std::memcmp(buf + kH264RowTableOffset, want.data(), want.size()), 0) << "frame " << f;
    const uint32_t ctrl = d.enc_reg(H264_REG_MBRC_CTRL);
    EXPECT_NE(ctrl & H264_MBRC_ENABLE, 0u);
    EXPECT_EQ(static_cast<int>(ctrl & 0xFFFFFF), d.ctx()->rc.target);
    EXPECT_EQ(d.enc_reg(H264_REG_MBRC_ADDR), d.phy(buf));
  }
}

TEST_F(H264SceneStreamTest, Filter3dUsesOnlyItsTwoBuffers) {
  if (!h264test::have_ffmpeg()) GTEST_FAIL() << "ffmpeg is not installed (scripts/setup installs it)";
  // An engine without the long-term picture: four pictures take turns with
  // the skip structure 8, so the picture indexes reach 3.
  DeviceEncoder d(kW, kH, 0x1718);
  ASSERT_NE(d.ctx(), nullptr);
  VencH264Param p = scene_param();
  ASSERT_EQ(d.set(VENC_IndexParamH264Param, &p), 0);
  int32_t svc[7] = {0, 8, 0, 0, 0, 0, 0};
  ASSERT_EQ(d.set(VENC_IndexParamH264SVCSkip, svc), 0);
  uint8_t level = 3;
  ASSERT_EQ(d.set(VENC_IndexParam3DFilter, &level), 0);
  ASSERT_TRUE(d.init());
  d.stream = d.header();
  void* const bufs[2] = {d.ctx()->_3dFilterAddVir[0], d.ctx()->_3dFilterAddVir[1]};
  ASSERT_NE(bufs[0], nullptr);
  ASSERT_NE(bufs[1], nullptr);
  const uint32_t addr[2] = {d.phy(bufs[0]), d.phy(bufs[1])};
  int high_index = 0;
  for (int f = 0; f < 16; ++f) {
    ASSERT_EQ(d.encode(scene_picture(f), f * 40000), 0);
    if (d.ctx()->rec_idx >= 2 || d.ctx()->ref_idx >= 2) ++high_index;
    const uint32_t w = d.enc_reg(H264_REG_3DF_WRITE), r = d.enc_reg(H264_REG_3DF_READ);
    EXPECT_TRUE(w == addr[0] || w == addr[1]) << "frame " << f;
    if (f > 0) {
      EXPECT_TRUE(r == addr[0] || r == addr[1]) << "frame " << f;
      // The read buffer holds the level's fill byte.
      const auto* rb = static_cast<const uint8_t*>(bufs[r == addr[0] ? 0 : 1]);
      EXPECT_EQ(rb[0], 0xDD);
    }
    const int qp = d.ctx()->cur_qp;
    EXPECT_EQ(d.enc_reg(H264_REG_3DF_STRENGTH), qp >= 20 && qp <= 30 ? 768u : 384u) << "frame " << f;
  }
  EXPECT_GT(high_index, 0) << "the skip structure never used pictures 2 and 3";
  std::ofstream(path("f3d.h264"), std::ios::binary) << d.stream;
  EXPECT_EQ(h264test::decode_errors(path("f3d.h264")), "");
}

}  // namespace
