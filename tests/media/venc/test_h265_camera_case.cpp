// The camera case of the H.265 device (rates up to 3 Mbit/s): its I and P
// bit targets, the size check that codes a frame again, the engine words
// of de-flicker and alter frame, and the rate control's answers to bad
// set-ups (no IDR period, a rotated picture with a partial last MB row and
// a GOP mode without a structure).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board/ve_h265_regs.h"
#include "board/ve_regs.h"
#include "h264_encode_support.h"
#include "h265_test_support.h"
#include "overlay_support.h"
#include "rate_windows_support.h"
#include "venc/venc_regs.h"

namespace {

using h265test::Device;

class H265CameraCaseTest : public VencTest {};

// Picture `t` (NV12, w x h) of a door camera's scene: a still textured
// background (two crossing gratings, with a fixed grain of +-`grain` where
// asked, chroma in small steps) with a white square of `side` pixels
// walking 4 pixels a picture across its middle.
void walking_square(uint8_t* pic, int w, int h, int t, int side, int grain = 0) {
  const size_t luma = static_cast<size_t>(w) * h;
  const int bx = (4 * t) % std::max(1, w - side), by = h / 2 - side / 2;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int v = 128 + static_cast<int>(40 * std::sin(0.11 * x + 0.07 * y) + 30 * std::sin(0.23 * x - 0.19 * y));
      if (grain > 0) v += static_cast<int>((static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u) %
                                           static_cast<uint32_t>(2 * grain + 1)) - grain;
      if (x >= bx && x < bx + side && y >= by && y < by + side) v = 235;
      v = std::clamp(v, 0, 255);
      pic[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(v);
    }
  for (size_t i = 0; i < luma / 2; ++i) pic[luma + i] = static_cast<uint8_t>(120 + i % 16);
}

// Frames coded on a device opened directly, so the test reads its context
// and the engine's registers after each frame.
class DeviceEncoder {
 public:
  DeviceEncoder(Device& d, int w, int h) : d_(d), w_(w), h_(h) {
    pic_ = venctest::alloc_input_picture(w * h * 3 / 2, &ve_, &vctx_, &mem_);
  }
  ~DeviceEncoder() {
    if (pic_) mem_->pfree(pic_, ve_, vctx_);
    if (vctx_) ve_->veRelease(vctx_);
    if (mem_) mem_->close();
  }
  DeviceEncoder(const DeviceEncoder&) = delete;
  DeviceEncoder& operator=(const DeviceEncoder&) = delete;

  // Codes picture `t` of a textured background with a square walking
  // across it (with the capture values and regions of `extra`); the bytes
  // handed out, or -1.
  int encode(int t, const VencInputBuffer& extra = VencInputBuffer{}) {
    const size_t luma = static_cast<size_t>(w_) * h_;
    walking_square(pic_, w_, h_, t, std::min({48, w_ / 2, h_ / 2}));
    mem_->flush_cache(pic_, static_cast<int>(luma * 3 / 2));
    VencInputBuffer ib = extra;
    ib.nPts = static_cast<int64_t>(t) * 40000;
    ib.pAddrVirY = pic_;
    ib.pAddrVirC = pic_ + luma;
    ib.pAddrPhyY = mem_->cpu_get_phyaddr(pic_);
    ib.pAddrPhyC = ib.pAddrPhyY + static_cast<uint32_t>(luma);
    if (video_encoder_h265.encode(d_.handle(), &ib) != 0) return -1;
    int bytes = 0;
    VencOutputBuffer ob{};
    while (video_encoder_h265.GetOneBitstreamFrame(d_.handle(), &ob) == 0) {
      bytes += static_cast<int>(ob.nSize0 + ob.nSize1);
      video_encoder_h265.FreeOneBitStreamFrame(d_.handle(), &ob);
    }
    return bytes;
  }
  bool ok() const { return pic_ != nullptr; }
  uint32_t enc_reg(uint32_t off) { return ve_reg_read(d_.ctx()->enc_regs, off); }
  uint32_t isp_reg(uint32_t off) {
    return ve_reg_read(static_cast<char*>(d_.ctx()->top_regs) + VE_ISP_REG_BASE, off);
  }

 private:
  Device& d_;
  int w_, h_;
  VeOpsS* ve_ = nullptr;
  VeContext* vctx_ = nullptr;
  MemOpsS* mem_ = nullptr;
  uint8_t* pic_ = nullptr;
};

// A device in the camera case: 1 Mbit/s at 25 fps (40000 bits a frame),
// intra period 25.
void camera_device(Device& d, int w = 1280, int h = 720, int idr = 25) {
  VencH265Param p = h265test::default_param(1000000, 25, 25, idr);
  ASSERT_EQ(d.set(VENC_IndexParamH265Param, &p), 0);
  ASSERT_EQ(d.ctx()->is_ipc_case, 1);
  ASSERT_EQ(d.init(static_cast<uint32_t>(w), static_cast<uint32_t>(h)), 0);
}

// --- I and P targets ----------------------------------------------------------

struct ITargetCase {
  const char* name;
  uint32_t length;  // bytes of the I frame's first attempt
  int motion_class;
  int64_t frame_total;
  double gop_bits_x;  // GOP bits as a share of intra period x bits per frame
  int sensor_type;
  int scene;
  int64_t i_target, p_target;
  // The last period's P frames: their bits and count (0: none).
  int64_t period_p_bits = 0;
  int period_p_frames = 0;
};

void PrintTo(const ITargetCase& c, std::ostream* os) { *os << c.name; }

class H265IpcITargets : public H265CameraCaseTest, public ::testing::WithParamInterface<ITargetCase> {};

// Frame sizes of recorded I frames (bytes) by scene: below 107520 a plain
// scene, below 138240 a busy one, above a very busy one. The scene and the
// motion class share an intra period's bits between its I and P frames;
// at each later intra period the targets follow what the last one spent
// (2 - u, within 0.7..1.3).
TEST_P(H265IpcITargets, FromTheSceneAndTheMotion) {
  const ITargetCase& c = GetParam();
  Device d;
  camera_device(d);
  h265_ctx* ctx = d.ctx();
  ctx->cam.motion_class = c.motion_class;
  ctx->frame_total = c.frame_total;
  ctx->sensor_type = c.sensor_type;
  ctx->ipc.gop_bits = static_cast<int64_t>(c.gop_bits_x * 25 * 40000);
  ctx->ipc.period_p_bits = c.period_p_bits;
  ctx->ipc.period_p_frames = c.period_p_frames;
  h265IpcAllocI(ctx, c.length);
  EXPECT_EQ(ctx->ipc.scene, c.scene);
  EXPECT_NEAR(static_cast<double>(ctx->ipc.i_target), static_cast<double>(c.i_target), 1.0);
  EXPECT_NEAR(static_cast<double>(ctx->ipc.p_target), static_cast<double>(c.p_target), 1.0);
  if (c.frame_total > 0 && c.frame_total % 25 == 0) {
    EXPECT_EQ(ctx->ipc.gop_bits, 0);
  }
}

// The period's budget is 25 x 40000 bits; the classes' coefficients (I:P
// 12:1.1 for a plain scene with large motion, 16:0.72 busy with small
// motion, 16:1.7 very busy with motion, 12:0.25 plain and still) share it.
// The first period opens at fixed rules and corrects nothing. P frames
// that spent less than their share leave the rest of the period to the I
// frame.
const ITargetCase kITargets[] = {
    {"PlainSceneLargeMotion", 61440, 3, 0, 0, 0, 0, 185185, 33950},
    {"BusySceneSmallMotion", 120000, 1, 0, 0, 0, 1, 480769, 21634},
    {"VeryBusySceneMotion", 150000, 2, 0, 0, 0, 2, 281690, 29929},
    {"PeriodOverspentByAFifth", 61440, 0, 50, 1.2, 0, 0, 533333, 11111},
    {"PeriodSpentHalfIsHeldAt1_3", 61440, 0, 50, 0.5, 0, 0, 866666, 18055},
    {"PeriodTwiceIsHeldAt0_7", 61440, 0, 50, 2.0, 0, 0, 466666, 9722},
    {"SensorOneUnderspent", 61440, 0, 50, 0.9, 1, 0, 806666, 16805},
    {"FirstPeriodIsNotCorrected", 61440, 0, 25, 0.3, 0, 0, 666666, 13888},
    {"NotAPeriodBoundary", 61440, 0, 30, 2.0, 0, 0, 666666, 13888},
    // 24 P frames of 2000 bits: the I frame takes 1000000 - 48000.
    {"StillPFramesLeaveTheRestToTheIFrame", 61440, 0, 30, 0, 0, 0, 952000, 13888, 48000, 24},
    // P frames a little above their share: the split stands.
    {"PFramesAtTheirShareKeepTheSplit", 61440, 0, 30, 0, 0, 0, 666666, 13888, 24 * 14000, 24},
};

INSTANTIATE_TEST_SUITE_P(Ipc, H265IpcITargets, ::testing::ValuesIn(kITargets),
                         [](const ::testing::TestParamInfo<ITargetCase>& i) { return std::string(i.param.name); });

struct PTargetCase {
  const char* name;
  int motion_class;
  float intra_share, move_percent;
  int64_t prev;
  int64_t p_target;
  int intra_coef;
  int64_t period_i_bits = 0;  // the period's coded I frame (0: none yet)
};

void PrintTo(const PTargetCase& c, std::ostream* os) { *os << c.name; }

class H265IpcPTargets : public H265CameraCaseTest, public ::testing::WithParamInterface<PTargetCase> {};

// After a P frame: the class's P bits grow with the intra share, halve on
// a nearly still picture and move at most -1/8 .. +1/4 from the last
// target.
TEST_P(H265IpcPTargets, FromTheMotionAnalysis) {
  const PTargetCase& c = GetParam();
  Device d;
  camera_device(d);
  h265_ctx* ctx = d.ctx();
  ctx->frame_total = 5;
  ctx->cam.motion_class = c.motion_class;
  ctx->cam.mv.intra_share = c.intra_share;
  // The flag the motion ratio leaves for a mask of that moving share.
  ctx->cam.nearly_still = c.move_percent > 0 && c.move_percent < 0.1f;
  ctx->ipc.p_target = c.prev;
  ctx->ipc.period_i_bits = c.period_i_bits;
  h265IpcAllocP(ctx);
  EXPECT_NEAR(static_cast<double>(ctx->ipc.p_target), static_cast<double>(c.p_target), 1.0);
  EXPECT_EQ(ctx->ipc.intra_coef, c.intra_coef);
  EXPECT_EQ(ctx->ipc.p_target_changed, c.prev != ctx->ipc.p_target);
}

const PTargetCase kPTargets[] = {
    {"SmallMotion", 1, 0, 1, 0, 22727, 31},
    {"IntraShareBelowThree", 1, 2.5f, 1, 0, 23614, 31},
    {"IntraShareTen", 1, 10, 1, 0, 26633, 31},
    {"NearlyStillHalves", 1, 0, 0.05f, 0, 11363, 24},
    {"StillMaskIsNotNearlyStill", 0, 0, 0, 0, 13888, 31},
    {"FallAtMostAnEighth", 1, 0, 1, 40000, 35000, 31},
    {"RiseAtMostAQuarter", 3, 0, 1, 20000, 25000, 31},
    {"SameTargetIsNoChange", 1, 0, 1, 22727, 22727, 31},
    // Once the period's I frame is coded the P frames share what it left
    // of the 25 x 40000 bits, whatever the class's split would give it.
    {"RestOfThePeriodAfterItsIFrame", 1, 0, 1, 0, 25000, 31, 400000},
    {"RestOfThePeriodGrowsWithTheIntraShare", 1, 2.5f, 1, 0, 25976, 31, 400000},
    // An I frame that took the whole period leaves them the split's share.
    {"AnIFrameOfThePeriodLeavesTheSplitsShare", 1, 0, 1, 0, 22727, 31, 1000000},
};

INSTANTIATE_TEST_SUITE_P(Ipc, H265IpcPTargets, ::testing::ValuesIn(kPTargets),
                         [](const ::testing::TestParamInfo<PTargetCase>& i) { return std::string(i.param.name); });

// The I frame that opens a period, once queued, leaves its P frames the
// rest of the period's 25 x 40000 bits: the first P frame aims at that
// (the split's share when the rest is less).
TEST_F(H265CameraCaseTest, QueuedIFrameLeavesTheRestOfThePeriod) {
  Device d;
  camera_device(d);
  h265_ctx* ctx = d.ctx();
  ctx->cam.motion_class = 3;  // the split would give the P frames 33950
  ctx->ipc.p_target = 33950;
  ctx->ipc.p_target_changed = false;
  ctx->frame_bits = 160000;
  h265IpcAllocAfterI(ctx);
  EXPECT_EQ(ctx->ipc.period_i_bits, 160000);
  EXPECT_EQ(ctx->ipc.p_target, 35000);
  EXPECT_TRUE(ctx->ipc.p_target_changed);
  ctx->frame_bits = 280000;
  h265IpcAllocAfterI(ctx);
  EXPECT_EQ(ctx->ipc.p_target, 33950);
}

// --- The rate of a run ------------------------------------------------------------

struct RunCase {
  const char* name;
  int bitrate;
  // The pictures: the walking square of this file over a grained grating,
  // or ffmpeg's rendering of the benchmark's camera scene (colour bars
  // under the gratings).
  bool bars = false;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class H265CameraRun : public H265CameraCaseTest, public ::testing::WithParamInterface<RunCase> {};

// Thirty seconds of 1280x720 at 25 fps, the door station's main stream,
// coded from the first picture (motion class and QP from their fixed
// starts): the whole run keeps within 5 % of the rate and every second
// after the first within 25 %; from one P picture to the next the QP moves
// one step towards the target, and a frame coded again one more step down
// or up to six up; ffmpeg decodes the stream without a word. A still,
// detailed background leaves the P pictures little to code whatever their
// QP, so the I picture of each second takes what they leave: the run once
// came to 56 % of the rate at 2 Mbit/s, the I pictures' QP stuck at 30
// and the seconds at 0.41 of the rate. On the bars scene at 1 Mbit/s an
// I picture three attempts could not bring near its target (its last
// attempt's step held to 6 QP where the bits per step are few) left its
// period at 0.85 of the rate, and the next I picture, catching up, brought
// its second to 1.50.
TEST_P(H265CameraRun, KeepsTheRateEverySecond) {
  const RunCase& c = GetParam();
  ASSERT_TRUE(h265test::have_ffmpeg()) << "ffmpeg is not installed (scripts/setup installs it)";
  constexpr int kW = 1280, kH = 720, kFps = 25, kSeconds = 30;
  VencH265Param p = h265test::default_param(c.bitrate, kFps, kFps, kFps);
  h265test::Encoder e(kW, kH, p);
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE(e.init()) << all_lines();
  std::vector<uint8_t> pic(static_cast<size_t>(kW) * kH * 3 / 2);
  // ffmpeg renders the bars scene into a pipe (closed however the test ends).
  std::unique_ptr<FILE, int (*)(FILE*)> scene(nullptr, pclose);
  if (c.bars) {
    scene.reset(popen(("ffmpeg -nostdin -v error -f lavfi -i \"" + ratewin::camera_scene() +
                       "\" -frames:v " + std::to_string(kFps * kSeconds) + " -pix_fmt nv12 -f rawvideo pipe:1")
                          .c_str(),
                      "r"));
    ASSERT_TRUE(scene) << "cannot start ffmpeg";
  }
  for (int t = 0; t < kFps * kSeconds; ++t) {
    if (scene) {
      ASSERT_EQ(std::fread(pic.data(), 1, pic.size(), scene.get()), pic.size()) << "ffmpeg's picture " << t;
    } else {
      walking_square(pic.data(), kW, kH, t, 90, 6);
    }
    ASSERT_EQ(e.encode(pic.data(), static_cast<int64_t>(t) * 40000), 0) << t << all_lines();
  }
  ASSERT_EQ(e.frames.size(), static_cast<size_t>(kFps * kSeconds));
  std::vector<double> w(kSeconds, 0);
  for (size_t i = 0; i < e.frames.size(); ++i) w[i / kFps] += 8.0 * static_cast<double>(e.frames[i].size());
  std::ostringstream figures;
  double total = 0;
  for (double b : w) {
    figures << b / c.bitrate << " ";
    total += b;
  }
  RecordProperty("seconds_x_target", figures.str());
  EXPECT_NEAR(total / (kSeconds * static_cast<double>(c.bitrate)), 1.0, 0.05) << figures.str();
  for (int i = 1; i < kSeconds; ++i) EXPECT_NEAR(w[i] / c.bitrate, 1.0, 0.25) << "second " << i << ": " << figures.str();
  int prev = -1;
  for (size_t i = 0; i < e.qp.size(); ++i) {
    if (e.flags[i] & 1u) {
      prev = -1;  // an IDR
      continue;
    }
    if (prev >= 0) {
      EXPECT_GE(e.qp[i] - prev, -2) << "picture " << i;
      EXPECT_LE(e.qp[i] - prev, 7) << "picture " << i;
    }
    prev = e.qp[i];
  }
  EXPECT_EQ(h264test::decode_errors(e.save(root_ + "/run.h265")), "");
}

const RunCase kRuns[] = {{"At512k", 512000}, {"At1M", 1000000}, {"At2M", 2000000}, {"BarsAt1M", 1000000, true}};

INSTANTIATE_TEST_SUITE_P(Ipc, H265CameraRun, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

// --- Size check -----------------------------------------------------------------

struct SizeCase {
  const char* name;
  int type;  // 1 P, 18 IDR
  int motion_class;
  int64_t target, engine_target;  // bits
  uint32_t length;                // bytes
  int again, level, direction;
  int64_t new_engine_target;  // -1: not checked
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class H265IpcSizeCheck : public H265CameraCaseTest, public ::testing::WithParamInterface<SizeCase> {};

// Recorded frame sizes against their targets: P frames within a tolerance
// that narrows with motion (0.35 still .. 0.15 large), I frames within
// 0.85..1.17; a miss asks for a re-encode with a QP step of half the miss
// in tenths, held by how far the engine target is off.
TEST_P(H265IpcSizeCheck, AsksForAReEncode) {
  const SizeCase& c = GetParam();
  Device d;
  camera_device(d);
  h265_ctx* ctx = d.ctx();
  ctx->cur.type = c.type;
  ctx->cam.motion_class = c.motion_class;
  (c.type == 1 ? ctx->ipc.p_target : ctx->ipc.i_target) = c.target;
  ctx->ipc.engine_target = c.engine_target;
  EXPECT_EQ(h265IpcSizeCheck(ctx, c.length), c.again);
  if (c.again) {
    EXPECT_EQ(ctx->ipc.level, c.level);
    EXPECT_GT(ctx->ipc.ratio, 0);
  } else {
    EXPECT_EQ(ctx->ipc.ratio, 0);
  }
  if (c.type == 1) {
    EXPECT_EQ(ctx->ipc.direction, c.direction);
  }
  if (c.new_engine_target >= 0) {
    EXPECT_NEAR(static_cast<double>(ctx->ipc.engine_target), static_cast<double>(c.new_engine_target), 1.0);
  }
}

const SizeCase kSizes[] = {
    // 50 % above with a still scene: level int(0.5 x 10 x 0.5) = 2, and
    // the engine target x its miss (1/3) x 1.05.
    {"PHalfAboveStill", 1, 0, 80000, 40000, 15000, 1, 2, 1, 14000},
    {"PThirtyAboveStillAccepted", 1, 0, 80000, 80000, 13000, 0, 0, 0, 80000},
    {"PThirtyAboveLargeMotion", 1, 3, 80000, 80000, 13000, 1, 0, 1, -1},
    {"PHalfBelowStillAccepted", 1, 0, 80000, 80000, 5000, 0, 0, 0, 80000},
    {"PHalfBelowMotion", 1, 2, 80000, 80000, 5000, 1, -2, -1, -1},
    {"PFourTimesHeldByTheEngineTarget", 1, 2, 80000, 80000, 40000, 1, 3, 1, 19000},
    {"IAtTarget", 18, 3, 240000, 240000, 30000, 0, 0, 0, 240000},
    {"IAtLowerBound", 18, 3, 240000, 240000, 25500, 1, 0, 0, -1},
    {"IAtUpperBound", 18, 3, 240000, 240000, 35100, 1, 0, 0, -1},
    {"ITwiceTheTarget", 18, 3, 240000, 60000, 60000, 1, 3, 0, 7125},
};

INSTANTIATE_TEST_SUITE_P(Ipc, H265IpcSizeCheck, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.name); });

// --- Engine words -----------------------------------------------------------------

struct DeflickerCase {
  const char* name;
  int width;
  int filter3d;
  int th[4];
};

void PrintTo(const DeflickerCase& c, std::ostream* os) { *os << c.name; }

class H265Deflicker : public H265CameraCaseTest, public ::testing::WithParamInterface<DeflickerCase> {};

// The de-flicker thresholds the engine gets with every frame: 0.1, 0.6,
// 2.6 and 3.2 times the CTU columns of pictures wider than 7 CTUs, none
// with the 3D filter.
TEST_P(H265Deflicker, ThresholdsFollowTheCtuColumns) {
  const DeflickerCase& c = GetParam();
  Device d;
  if (c.filter3d) {
    int level = c.filter3d;
    ASSERT_EQ(d.set(VENC_IndexParam3DFilter, &level), 0);
  }
  camera_device(d, c.width, 240);
  DeviceEncoder e(d, c.width, 240);
  ASSERT_TRUE(e.ok());
  for (int t = 0; t < 2; ++t) {
    ASSERT_GT(e.encode(t), 0) << all_lines();
    const uint32_t w0 = e.enc_reg(H265_REG_DEFLICKER0), w1 = e.enc_reg(H265_REG_DEFLICKER1);
    EXPECT_EQ(static_cast<int>(w0 & 0x3FF), c.th[0]);
    EXPECT_EQ(static_cast<int>(w0 >> 16 & 0x3FF), c.th[1]);
    EXPECT_EQ(static_cast<int>(w1 & 0x3FF), c.th[2]);
    EXPECT_EQ(static_cast<int>(w1 >> 16 & 0x3FF), c.th[3]);
  }
}

const DeflickerCase kDeflicker[] = {
    {"Narrow224", 224, 0, {0, 0, 0, 0}},  // 7 CTUs
    {"Width256", 256, 0, {0, 4, 20, 25}},  // 8 CTUs
    {"Width1280", 1280, 0, {4, 24, 104, 128}},
    {"Width1920", 1920, 0, {6, 36, 156, 192}},
    {"With3dFilter", 1280, 3, {0, 0, 0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Engine, H265Deflicker, ::testing::ValuesIn(kDeflicker),
                         [](const ::testing::TestParamInfo<DeflickerCase>& i) { return std::string(i.param.name); });

// Alter frame: the skip count of each frame is the frame counter over the
// ratio of the source to the coded frame rate.
TEST_F(H265CameraCaseTest, AlterFrameSkipCount) {
  struct Case {
    int src, dst;
    int skip[6];
  } cases[] = {{30, 10, {0, 0, 0, 1, 1, 1}}, {25, 12, {0, 0, 1, 1, 2, 2}}};
  for (const Case& c : cases) {
    Device d;
    uint8_t rec[268] = {};
    rec[0] = 1;
    std::memcpy(rec + 4, &c.src, 4);
    std::memcpy(rec + 8, &c.dst, 4);
    ASSERT_EQ(d.set(VENC_IndexParamAlterFrame, rec), 0);
    camera_device(d, 320, 240);
    DeviceEncoder e(d, 320, 240);
    for (int t = 0; t < 6; ++t) {
      ASSERT_GT(e.encode(t), 0) << all_lines();
      EXPECT_EQ(static_cast<int>(e.enc_reg(H265_REG_SMART) >> 16 & 0xFF), c.skip[t]) << c.src << "/" << c.dst << " " << t;
    }
  }
}

// Large pictures with intra blocks in P frames: the slower the last engine
// run, the cheaper the intra search.
TEST_F(H265CameraCaseTest, LargePictureIntraCoefficients) {
  struct Case {
    int64_t us;
    int coef[4];
    int intra4x4;
  } cases[] = {{20000, {31, 29, 27, 30}, 1}, {31999, {31, 29, 27, 30}, 1}, {32000, {25, 23, 21, 25}, 0},
               {35999, {25, 23, 21, 25}, 0}, {36000, {20, 18, 16, 20}, 0}};
  for (const Case& c : cases) {
    int coef[4] = {}, on = -1;
    h265LargePictureCoefs(c.us, coef, &on);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(coef[i], c.coef[i]) << c.us;
    EXPECT_EQ(on, c.intra4x4) << c.us;
  }
}

// A device outside the camera case (the motion rules of that case leave
// intra blocks in P frames to the scene's motion).
void plain_device(Device& d, int w, int h) {
  VencH265Param p = h265test::default_param(1000000, 25, 25, 25);
  ASSERT_EQ(d.set(VENC_IndexParamH265Param, &p), 0);
  int product_case = 0;
  ASSERT_EQ(d.set(VENC_IndexParamProductCase, &product_case), 0);
  ASSERT_EQ(d.init(static_cast<uint32_t>(w), static_cast<uint32_t>(h)), 0);
}

// Outputs of 3840 or more columns or 2160 or more rows: P frames take intra
// blocks only on pictures whose second capture value is above 100, where
// the switch was on at the first frame; smaller outputs keep the switch.
TEST_F(H265CameraCaseTest, WideOutputIntraInPFollowsTheCaptureValue) {
  struct Case {
    const char* name;
    int w, h;
    int switch_on;     // intra blocks in P frames at the first frame
    int capture[4];    // second capture value of pictures 0..3
    // The engine's bit for pictures 0..3 (0 for the IDR); -1: on exactly
    // while the camera case counts the scene as moving and the capture
    // value is above 100.
    int intra_in_p[4];
    bool camera = false;
  } cases[] = {
      {"WideFollowsEachPicture", 3840, 64, 1, {0, 101, 100, 500}, {0, 1, 0, 1}},
      {"TallFollowsEachPicture", 96, 2160, 1, {300, 0, 101, 7}, {0, 0, 1, 0}},
      {"JustNarrowerKeepsTheSwitch", 3824, 64, 1, {0, 0, 0, 0}, {0, 1, 1, 1}},
      {"SwitchOffStaysOff", 3840, 64, 0, {500, 500, 500, 500}, {0, 0, 0, 0}},
      // The frame after the IDR has no motion yet: no intra blocks, however
      // bright the picture.
      {"CameraCaseOnlyWhileMoving", 3840, 64, 1, {500, 500, 0, 500}, {0, 0, -1, -1}, true},
  };
  for (const Case& c : cases) {
    Device d;
    if (c.camera) {
      camera_device(d, c.w, c.h);
    } else {
      plain_device(d, c.w, c.h);
    }
    d.ctx()->intra_in_p_flag = c.switch_on;
    DeviceEncoder e(d, c.w, c.h);
    ASSERT_TRUE(e.ok());
    for (int t = 0; t < 4; ++t) {
      VencInputBuffer in{};
      in.envInfo[0] = 1000;  // the first value does not take part
      in.envInfo[1] = c.capture[t];
      ASSERT_GT(e.encode(t, in), 0) << c.name << " " << t << all_lines();
      const bool p = (e.enc_reg(H265_REG_FRAME) & H265_FRAME_P) != 0;
      EXPECT_EQ(p, t > 0) << c.name << " " << t;
      const bool want = c.intra_in_p[t] < 0 ? d.ctx()->vbr_motion && c.capture[t] > 100 : c.intra_in_p[t] != 0;
      EXPECT_EQ((e.enc_reg(H265_REG_TOOLS) & H265_TOOLS_INTRA_IN_P) != 0, want) << c.name << " " << t;
    }
  }
}

// A 3840x2160 output with adaptive intra blocks in P frames: after the IDR
// the intra coefficients and the 4x4 intra switch follow the encode time
// of the frame before (injected here); a picture whose capture value
// takes intra blocks out of its P frames leaves them as they were.
TEST_F(H265CameraCaseTest, LargePictureCoefficientsFollowTheLastEncodeTime) {
  const int w = 3840, h = 2160;
  Device d;
  int adaptive = 1;
  ASSERT_EQ(d.set(VENC_IndexParamAdaptiveIntraInP, &adaptive), 0);
  plain_device(d, w, h);
  DeviceEncoder e(d, w, h);
  ASSERT_TRUE(e.ok());
  struct Frame {
    int64_t last_us;  // encode time of the frame before
    int capture;
    uint32_t coef;  // the intra coefficient word
    bool intra4x4;
  } frames[] = {
      {40000, 200, 31u | 30u << 8 | 29u << 16 | 31u << 24, true},  // the IDR keeps the configured ones
      {36000, 200, 20u | 18u << 8 | 16u << 16 | 20u << 24, false},
      {35999, 200, 25u | 23u << 8 | 21u << 16 | 25u << 24, false},
      {20000, 0, 25u | 23u << 8 | 21u << 16 | 25u << 24, false},
      {31999, 200, 31u | 29u << 8 | 27u << 16 | 30u << 24, true},
      {32000, 200, 25u | 23u << 8 | 21u << 16 | 25u << 24, false},
  };
  for (size_t t = 0; t < std::size(frames); ++t) {
    d.ctx()->t_last = frames[t].last_us;
    VencInputBuffer in{};
    in.envInfo[1] = frames[t].capture;
    ASSERT_GT(e.encode(static_cast<int>(t), in), 0) << t << all_lines();
    EXPECT_EQ(d.ctx()->large_picture, 1);
    EXPECT_EQ(e.enc_reg(H265_REG_INTRA_COEF), frames[t].coef) << t;
    EXPECT_EQ((e.enc_reg(H265_REG_TOOLS) & H265_TOOLS_INTRA4X4) != 0, frames[t].intra4x4) << t;
  }
}

// --- Regions of interest ----------------------------------------------------------

// A region of `l, t, w x h` pixels with its QP byte's value and mode.
VencRoiRegion region(int index, int qp, int absolute, int l, int t, int w, int h) {
  return VencRoiRegion{1, index, qp, static_cast<uint8_t>(absolute), l, t, w, h};
}

// The region set of a frame comes whole from the first source that is
// on: the alter-frame record, then the picture's own regions, then the
// records of index 11. Rectangles go to the engine in 16x16 blocks (both
// ends inclusive), QP bytes with the absolute flag in bit 7.
TEST_F(H265CameraCaseTest, RegionSourcesInOrderOfPrecedence) {
  enum Source { kNone, kAlter, kInput, kRecords };
  struct Case {
    const char* name;
    bool alter, alter_off_again, input, records;
    Source want;
  } cases[] = {
      {"AlterOverInput", true, false, true, false, kAlter},
      {"AlterAlone", true, false, false, false, kAlter},
      {"InputOverRecords", false, false, true, true, kInput},
      {"RecordsAlone", false, false, false, true, kRecords},
      {"AlterSwitchedOffThenRecords", true, true, false, true, kRecords},
      {"NoSource", false, false, false, false, kNone},
  };
  // Expected engine words per source: rectangles of regions 0..7, the two
  // QP words and the enables.
  struct Words {
    uint32_t rect[8], qp0, qp1, enable;
  };
  auto rect = [](uint32_t l, uint32_t r, uint32_t t, uint32_t b) { return l | r << 8 | t << 16 | b << 24; };
  const Words want[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0},
      // Regions 0 (32,16 64x48, QP 20 absolute) and 5 (160,96 40x32, delta -5);
      // region 2 is disabled in the record.
      {{rect(2, 5, 1, 3), 0, 0, 0, 0, rect(10, 11, 6, 7), 0, 0}, 0x80u | 20u, 0x7Bu << 8, 0x21},
      // Region 1 (0,0 96x64, QP 40 absolute).
      {{0, rect(0, 5, 0, 3), 0, 0, 0, 0, 0, 0}, (0x80u | 40u) << 8, 0, 0x02},
      // Regions 3 (64,128 32x32, QP 45 absolute) and 7 (256,160 64x64, delta +3).
      {{0, 0, 0, rect(4, 5, 8, 9), 0, 0, 0, rect(16, 19, 10, 13)}, (0x80u | 45u) << 24, 3u << 24, 0x88},
  };
  for (const Case& c : cases) {
    Device d;
    if (c.alter) {
      VencAlterFrame a{};
      a.bEnable = 1;
      a.nSrcFrameRate = 25;
      a.nDstFrameRate = 5;
      a.roi[0] = region(0, 20, 1, 32, 16, 64, 48);
      a.roi[2] = region(2, 30, 1, 0, 0, 64, 64);
      a.roi[2].bEnable = 0;
      a.roi[5] = region(5, -5, 0, 160, 96, 40, 32);
      ASSERT_EQ(d.set(VENC_IndexParamAlterFrame, &a), 0);
      if (c.alter_off_again) {
        a.bEnable = 0;
        ASSERT_EQ(d.set(VENC_IndexParamAlterFrame, &a), 0);
      }
    }
    if (c.records) {
      VencRoiRegion r3 = region(3, 45, 1, 64, 128, 32, 32), r7 = region(7, 3, 0, 256, 160, 64, 64);
      ASSERT_EQ(d.set(VENC_IndexParamROIConfig, &r3), 0);
      ASSERT_EQ(d.set(VENC_IndexParamROIConfig, &r7), 0);
    }
    plain_device(d, 320, 240);
    DeviceEncoder e(d, 320, 240);
    ASSERT_TRUE(e.ok());
    VencInputBuffer in{};
    if (c.input) {
      in.bUseInputBufferRoi = 1;
      in.roi[1] = region(1, 40, 1, 0, 0, 96, 64);
    }
    const Words& w = want[c.want];
    for (int t = 0; t < 3; ++t) {
      ASSERT_GT(e.encode(t, in), 0) << c.name << all_lines();
      for (uint32_t i = 0; i < 8; ++i) {
        if (w.enable & (1u << i)) {
          EXPECT_EQ(e.enc_reg(H265_REG_ROI_RECT0 + 4 * i), w.rect[i]) << c.name << " region " << i;
        }
      }
      EXPECT_EQ(e.enc_reg(H265_REG_ROI_EN), w.enable) << c.name << " " << t;
      if (w.enable) {
        EXPECT_EQ(e.enc_reg(H265_REG_ROI_QP0), w.qp0) << c.name;
        EXPECT_EQ(e.enc_reg(H265_REG_ROI_QP1), w.qp1) << c.name;
      }
      EXPECT_EQ((e.enc_reg(H265_REG_TOOLS) & H265_TOOLS_ROI_EN) != 0, w.enable != 0) << c.name;
    }
  }
}

// --- AVBR ---------------------------------------------------------------------------

class H265AvbrTest : public H265CameraCaseTest {
 protected:
  void SetUp() override {
    H265CameraCaseTest::SetUp();
    VencH265Param p = h265test::default_param(4000000, 25, 25, 25);
    p.sRc.eRcMode = 2;
    p.sRc.nQuality = 8;  // base QP 26, I QP 30
    ASSERT_EQ(d.set(VENC_IndexParamH265Param, &p), 0);
    ASSERT_EQ(d.init(320, 240), 0) << all_lines();
    ctx = d.ctx();
    ASSERT_NE(ctx->ctu_mode_ctrl_addr_vir, nullptr);
    EXPECT_EQ(ctx->mb_rc_on, 0);
  }
  Device d;
  h265_ctx* ctx = nullptr;
};

// Over a still scene the map holds every block at the frame QP (at least
// the base QP); the blocks of the moving regions are marked apart.
TEST_F(H265AvbrTest, QpMapMarksTheMovingRegions) {
  ctx->frames_since_idr = ctx->frame_total = 5;
  ctx->roi_count = 1;
  const int box[4] = {2, 3, 0, 1};  // blocks 2..3 x 0..1: the second CTU
  std::copy(box, box + 4, ctx->roi_boxes[0]);
  for (int given : {28, 20}) {
    int q = given;
    ASSERT_TRUE(h265AvbrQpMap(ctx, &q));
    const int want = std::max(given, 26);
    EXPECT_EQ(q, given);
    EXPECT_EQ(ctx->last_avbr_qp, want);
    const uint8_t* map = static_cast<const uint8_t*>(ctx->ctu_mode_ctrl_addr_vir);
    for (int i = 0; i < ctx->ctu_rows * ctx->ctu_cols * 4; ++i) {
      const bool in_box = i >= 4 && i < 8;
      EXPECT_EQ(map[i], in_box ? 0x80 | want : 0xC0 | want) << i;
    }
  }
}

// Where the map is off the frame takes the mode's own QP: the I QP right
// after an IDR, the last map QP - 3 at least while the scene moves, and a
// lower one on a virtual I frame.
TEST_F(H265AvbrTest, QpWithoutTheMap) {
  struct Case {
    const char* name;
    int since_idr, frame_total, moving, mode, virtual_i, given, last, want;
  } cases[] = {
      {"RightAfterTheIdr", 1, 1, 0, 1, 0, 40, 0, 30},
      {"ThirdFrame", 2, 2, 0, 1, 0, 40, 0, 30},
      {"MovingRaisedToLastMinusThree", 6, 6, 1, 1, 0, 30, 40, 37},
      {"MovingKeepsAHigherQp", 6, 6, 1, 1, 0, 45, 40, 45},
      {"VirtualIFrame", 8, 8, 0, 5, 4, 40, 0, 27},
  };
  for (const Case& c : cases) {
    ctx->frames_since_idr = c.since_idr;
    ctx->frame_total = c.frame_total;
    ctx->avbr_moving = c.moving;
    ctx->eGopMode = c.mode;
    ctx->virtual_i_period = c.virtual_i;
    ctx->last_avbr_qp = c.last;
    int q = c.given;
    EXPECT_FALSE(h265AvbrQpMap(ctx, &q)) << c.name;
    EXPECT_EQ(q, c.want) << c.name;
    EXPECT_EQ(ctx->last_avbr_qp, c.want) << c.name;
  }
}

// More than half the picture in moving regions for three frames makes the
// motion state moving; ten frames below half make it still again.
TEST_F(H265AvbrTest, MotionStateNeedsARun) {
  ctx->frames_since_idr = 5;
  const int half = ctx->mb_count / 2;
  std::vector<int> states;
  for (int area : {half + 1, half + 1, half + 1, 0, half + 1, half + 1, half + 1}) {
    ctx->moving_area = area;
    h265AvbrMotionState(ctx);
    states.push_back(ctx->avbr_moving);
  }
  EXPECT_EQ(states, (std::vector<int>{0, 0, 1, 1, 1, 1, 1}));
  ctx->moving_area = 0;
  for (int i = 0; i < 9; ++i) {
    h265AvbrMotionState(ctx);
    EXPECT_EQ(ctx->avbr_moving, 1) << i;
  }
  h265AvbrMotionState(ctx);
  EXPECT_EQ(ctx->avbr_moving, 0);
}

// --- Bad set-ups ----------------------------------------------------------------

// Without an IDR period the rate-control GOP spans one second of frames:
// every budget has positions with a weight, and the rate keeps near the
// target over the run.
TEST_F(H265CameraCaseTest, NoIdrPeriodStillTracksTheRate) {
  Device d;
  camera_device(d, 320, 240, 0);
  h265_ctx* ctx = d.ctx();
  DeviceEncoder e(d, 320, 240);
  ASSERT_TRUE(e.ok());
  // 24 kbit/s for this small picture.
  ctx->bit_rate = ctx->bit_rate_copy = 24000;
  int64_t bytes = 0;
  const int frames = 150;
  for (int t = 0; t < frames; ++t) {
    const int b = e.encode(t);
    ASSERT_GE(b, 0) << all_lines();
    if (t >= 25) bytes += b;
    ASSERT_EQ(ctx->rc.weight.size(), 25u) << t;
    ASSERT_GT(ctx->rc.weight_sum, 0) << t;
    ASSERT_GE(ctx->rc.budget, 256) << t;
  }
  EXPECT_EQ(ctx->idr_count, 0);
  const double rate = static_cast<double>(bytes) * 8 / ((frames - 25) / 25.0);
  EXPECT_NEAR(rate / 24000, 1.0, 0.5) << rate;
}

// Without an intra period no P frame ends one: each writes its motion
// words, each after the first reads its reference's, and the motion
// analysis counts every block from the first P frame on.
TEST_F(H265CameraCaseTest, NoIdrPeriodKeepsTheMotionWords) {
  Device d;
  camera_device(d, 320, 240, 0);
  h265_ctx* ctx = d.ctx();
  DeviceEncoder e(d, 320, 240);
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(ctx->intra_period, 0);
  for (int t = 0; t < 4; ++t) {
    ASSERT_GE(e.encode(t), 0) << all_lines();
    if (t == 0) continue;
    const uint32_t rec = h265Phy(ctx, ctx->mv_addr_vir[static_cast<size_t>(ctx->rec_slot)]);
    EXPECT_EQ(e.enc_reg(H265_REG_TMV_WRITE), rec) << t;
    EXPECT_EQ(e.enc_reg(H265_REG_MV_ADDR), rec) << t;
    EXPECT_EQ(e.enc_reg(H265_REG_TMV_READ) != 0, t > 1) << t;
    EXPECT_EQ(ctx->cam.mv.all(), ctx->mb_cols * ctx->mb_rows) << t;
  }
}

// A rotated picture whose height is not a multiple of 16, with IDRs every
// four frames and a GOP mode that has no structure: mode 1 with a warning,
// and the engine is given the same input rows at every IDR.
TEST_F(H265CameraCaseTest, InputRowsAtEveryIdrComeFromTheInputHeight) {
  Device d;
  VencH265Param p = h265test::default_param(1000000, 25, 4, 4);
  p.sRef.bValid = 1;
  p.sRef.eGopMode = 2;
  ASSERT_EQ(d.set(VENC_IndexParamH265Param, &p), 0);
  int rot = 90;
  ASSERT_EQ(d.set(VENC_IndexParamRotation, &rot), 0);
  ASSERT_EQ(d.init(640, 360), 0) << all_lines();
  EXPECT_TRUE(logged("has no built-in structure")) << all_lines();
  EXPECT_EQ(d.ctx()->eGopMode, 1);
  DeviceEncoder e(d, 640, 360);
  ASSERT_TRUE(e.ok());
  for (int t = 0; t < 14; ++t) {
    ASSERT_GT(e.encode(t), 0) << t << all_lines();
    EXPECT_EQ(d.ctx()->in_mb_rows_enc, 22) << t;
    EXPECT_EQ(e.isp_reg(ISP_REG_SRC_SIZE) >> 16 & 0x1FFF, 352u) << t;
  }
  EXPECT_GE(d.ctx()->idr_count, 3);
}

// Unrotated and unscaled, a partial last row is coded as it is.
TEST_F(H265CameraCaseTest, InputRowsOfAnUnscaledPictureStayWhole) {
  Device d;
  VencH265Param p = h265test::default_param(1000000, 25, 4, 4);
  ASSERT_EQ(d.set(VENC_IndexParamH265Param, &p), 0);
  ASSERT_EQ(d.init(640, 360), 0) << all_lines();
  DeviceEncoder e(d, 640, 360);
  for (int t = 0; t < 6; ++t) {
    ASSERT_GT(e.encode(t), 0) << all_lines();
    EXPECT_EQ(e.isp_reg(ISP_REG_SRC_SIZE) >> 16 & 0x1FFF, 360u) << t;
  }
}

// Overlay regions set before init reach the first frame: a solid cover
// over a grey picture decodes at its colour, the rest stays grey.
TEST_F(H265CameraCaseTest, OverlaySetBeforeInitCoversTheFirstFrame) {
  ASSERT_TRUE(h265test::have_ffmpeg()) << "ffmpeg is not installed (scripts/setup installs it)";
  const int w = 320, h = 240;
  h265test::Encoder enc(w, h, h265test::default_param(1000000, 25, 25, 25));
  ASSERT_TRUE(enc.ok());
  VencOverlayInfo ov = venctest::solid_cover_overlay();
  ASSERT_EQ(enc.set(VENC_IndexParamSetOverlay, &ov), 0) << all_lines();
  ASSERT_TRUE(enc.init()) << all_lines();
  std::vector<uint8_t> grey(static_cast<size_t>(w) * h * 3 / 2, 60);
  std::fill(grey.begin() + w * h, grey.end(), 128);
  ASSERT_EQ(enc.encode(grey.data(), 0), 0) << all_lines();
  const std::string file = enc.save(root_ + "/overlay.h265"), out = root_ + "/overlay.yuv";
  int status = -1;
  const std::string log = command_output("ffmpeg -v error -y -i " + file + " -frames:v 1 -f rawvideo -pix_fmt yuv420p " +
                                             out + " 2>&1",
                                         &status);
  ASSERT_EQ(status, 0) << log;
  std::ifstream f(out, std::ios::binary);
  const std::vector<uint8_t> y((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(y.size(), static_cast<size_t>(w) * h * 3 / 2);
  double inside = 0, outside = 0;
  int n = 0, m = 0;
  for (int row = 20; row < 60; ++row)
    for (int col = 36; col < 92; ++col, ++n) inside += y[static_cast<size_t>(row) * w + col];
  for (int row = 120; row < 240; ++row)
    for (int col = 0; col < w; ++col, ++m) outside += y[static_cast<size_t>(row) * w + col];
  EXPECT_NEAR(inside / n, 200, 4);
  EXPECT_NEAR(outside / m, 60, 4);
}

}  // namespace
