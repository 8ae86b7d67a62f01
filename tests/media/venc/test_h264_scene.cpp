// Scene analyses of the H.264 encoder on small synthetic engine outputs:
// MV entries and motion classes, camera-case targets, the VBR motion
// level, motion detection, moving regions, the MB-level rate-control row
// table, MB statistics and the 3D-filter buffer choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../../../media/venc/h264/h264_scene.h"

namespace {

// --- Synthetic engine outputs -------------------------------------------

struct MvBuffer {
  int cols, rows;
  std::vector<uint8_t> bytes;
  MvBuffer(int c, int r) : cols(c), rows(r), bytes(static_cast<size_t>(h264MvBufferSize(c, r)), 0) {}
  void set(int x, int y, int mvx, int mvy, bool intra = false) {
    uint32_t w = (static_cast<uint32_t>(mvx) & 0xFFu) << 15 | (static_cast<uint32_t>(mvy) & 0x7Fu) << 8;
    if (intra) w |= 1u << 23;
    uint8_t* e = bytes.data() + (static_cast<size_t>(y) * ((cols + 3) / 4 * 4) + x) * 8;
    std::memcpy(e + 4, &w, 4);
  }
  void fill(int mvx, int mvy) {
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) set(x, y, mvx, mvy);
  }
};

struct Mask {
  int cols, rows;
  std::vector<uint8_t> bytes;
  Mask(int c, int r) : cols(c), rows(r), bytes(static_cast<size_t>(h264MaskSize(c * r)), 0) {}
  void set(int x, int y) {
    int mb = y * cols + x;
    bytes[static_cast<size_t>(mb / 2)] |= static_cast<uint8_t>(mb % 2 ? 0xF0 : 0x0F);
  }
  void block(int x0, int y0, int w, int h) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) set(x, y);
  }
};

// --- MV entries -----------------------------------------------------------

TEST(H264SceneMv, EntryFieldsDecodeWithTheirSigns) {
  struct Case {
    int x, y;
    bool intra;
  } cases[] = {{0, 0, false}, {127, 63, false}, {-128, -64, false}, {-1, 1, true}, {5, -7, false}};
  for (const Case& c : cases) {
    MvBuffer b(5, 1);
    b.set(4, 0, c.x, c.y, c.intra);
    H264MvEntry e = h264DecodeMvEntry(h264MvEntryAt(b.bytes.data(), 5, 4, 0));
    EXPECT_EQ(e.mv_x, c.x);
    EXPECT_EQ(e.mv_y, c.y);
    EXPECT_EQ(e.intra, c.intra ? 1 : 0);
  }
  // Rows are padded to a multiple of 4 MBs.
  EXPECT_EQ(h264MvBufferSize(5, 3), 3 * 8 * 8);
}

TEST(H264SceneMv, MaskOfOddMbCountHoldsTheLastNibble) {
  EXPECT_EQ(h264MaskSize(240), 120);
  EXPECT_EQ(h264MaskSize(99), 50);
  Mask m(11, 9);
  m.set(10, 8);  // MB 98, the low nibble of byte 49
  EXPECT_TRUE(h264MaskMoving(m.bytes.data(), 98));
  EXPECT_FALSE(h264MaskMoving(m.bytes.data(), 97));
}

TEST(H264SceneMv, CountsAndHistograms) {
  MvBuffer b(4, 2);
  b.set(0, 0, 20, -40);
  b.set(1, 0, -250 / 2, 3);  // -125: bin 7
  b.set(2, 0, 0, 0, true);
  H264MotionCounts m = h264CountMotion(b.bytes.data(), 4, 2);
  EXPECT_EQ(m.intra, 1);
  EXPECT_EQ(m.inter, 7);
  EXPECT_EQ(m.zero, 5);
  EXPECT_EQ(m.hist_x[0], 5);
  EXPECT_EQ(m.hist_x[1], 1);
  EXPECT_EQ(m.hist_x[7], 1);
  EXPECT_EQ(m.hist_y[2], 1);
  EXPECT_EQ(h264IntraShare(m), 12);
}

// --- Motion class -----------------------------------------------------------

struct ClassCase {
  const char* name;
  int moving_mbs;  // of 100, with vector (vx, 0); the rest zero vectors
  int vx;
  int intra_mbs;
  int prev;
  int want;
};

class H264SceneMotionClass : public ::testing::TestWithParam<ClassCase> {};

TEST_P(H264SceneMotionClass, FromTheShareOfMovingMbs) {
  const ClassCase& c = GetParam();
  MvBuffer b(10, 10);
  int k = 0;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x, ++k) {
      if (k < c.intra_mbs) b.set(x, y, 0, 0, true);
      else if (k < c.intra_mbs + c.moving_mbs) b.set(x, y, c.vx, 0);
    }
  H264MotionCounts m = h264CountMotion(b.bytes.data(), 10, 10);
  EXPECT_EQ(h264MotionClass(m, cfg_moving, c.prev), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, H264SceneMotionClass,
    ::testing::Values(
        // Still picture: small-motion share 100 %, class 0 stays.
        ClassCase{"still", 0, 0, 0, 0, 0},
        // 10 % moving with small vectors: base class 2, row 1 has mostly
        // small motion, so one class lower.
        ClassCase{"small_motion", 10, 4, 0, 1, 1},
        // 10 % moving with large vectors (bin 7): the small-motion share of
        // row 1 is (90 + 100) / 2 %, still above 80: class 1.
        ClassCase{"large_few", 10, 120, 0, 2, 1},
        // 50 % moving with vectors past every small-motion bin: the shares
        // are 75 % <= 80, the class is raised from 3 to 4.
        ClassCase{"large_many", 50, -128, 0, 3, 4},
        // The class moves by one step at most.
        ClassCase{"limited_step", 50, -128, 0, 0, 1},
        // Every MB intra: empty histograms give class 0.
        ClassCase{"all_intra", 0, 0, 100, 2, 0},
        // No zero vector at all: base class 4, judged by the last row.
        ClassCase{"no_zero_vector", 100, -128, 0, 4, 4},
        // ... where small vectors lower it by one.
        ClassCase{"no_zero_vector_small", 100, 120, 0, 4, 3}),
    [](const ::testing::TestParamInfo<ClassCase>& i) { return std::string(i.param.name); });

TEST(H264SceneMotionClass, ClassFourUsesTheLastFactor) {
  EXPECT_EQ(h264MotionFactorIndex(4), 3);
  EXPECT_EQ(h264MotionFactorIndex(0), 0);
  EXPECT_EQ(h264MotionFactorIndex(-1), 0);
}

// --- Camera-case targets -----------------------------------------------

TEST(H264SceneIpc, SceneClassBounds) {
  const int br = 2 * 1048576;  // M = 2
  struct Case {
    int64_t bytes;
    int low_light;
    double mix;
    int want;
  } cases[] = {
      {81920 * 2 - 1, 0, 0, 0}, {81920 * 2, 0, 0, 1},       {102400 * 2 - 1, 0, 0, 1}, {102400 * 2, 0, 0, 2},
      {(81920 + 10240) * 2 - 1, 1, 0.5, 0}, {(81920 + 10240) * 2, 1, 0.5, 1}, {(102400 + 7680) * 2, 1, 0.5, 2},
      // The mix factor alone does nothing without low light.
      {81920 * 2, 0, 1.0, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(h264SceneClass(c.bytes, br, c.low_light, c.mix), c.want) << c.bytes;
}

TEST(H264SceneIpc, CoefficientsMixTowardsHighNoiseAndScaleInVbr) {
  H264SceneCoef c = h264SceneCoefficients(0, 0.7, 0, 1000, 2000, 5);
  EXPECT_DOUBLE_EQ(c.i[1], 18);
  EXPECT_DOUBLE_EQ(c.p[2], 0.5);
  EXPECT_DOUBLE_EQ(c.move_p[3], 4.0);
  c = h264SceneCoefficients(1, 0.5, 0, 1000, 2000, 5);
  EXPECT_NEAR(c.i[0], (14 + 19.68) / 2, 1e-9);
  EXPECT_NEAR(c.p[1], (0.4 + 0.69) / 2, 1e-9);
  // VBR: classes 1..3 by max / bit rate, class 0 of P by quality / 10.
  c = h264SceneCoefficients(0, 0, 1, 1000, 2000, 5);
  EXPECT_DOUBLE_EQ(c.move_i[0], 1.0);
  EXPECT_DOUBLE_EQ(c.move_i[2], 1.6);
  EXPECT_DOUBLE_EQ(c.move_p[1], 3.2);
  EXPECT_DOUBLE_EQ(c.move_p[0], 0.5);
  c = h264SceneCoefficients(0, 0, 1, 1000, 500, 12);
  EXPECT_DOUBLE_EQ(c.move_p[1], 1.6);
  EXPECT_DOUBLE_EQ(c.move_p[0], 1.0);
}

TEST(H264SceneIpc, PTargetStaysWithinAFifthOfThePrevious) {
  EXPECT_DOUBLE_EQ(h264ClampPTarget(200000, 100000), 120000);
  EXPECT_DOUBLE_EQ(h264ClampPTarget(10000, 100000), 80000);
  EXPECT_DOUBLE_EQ(h264ClampPTarget(110000, 100000), 110000);
  EXPECT_DOUBLE_EQ(h264ClampPTarget(5000, 0), 5000);
}

TEST(H264SceneIpc, IntraShareWeights) {
  struct Case {
    int s;
    double w;
  } cases[] = {{0, 1.0}, {4, 1.0}, {5, 133 / 128.0}, {14, 142 / 128.0}, {15, (128 + 21.0) / 128},
               {29, (128 + 1.4 * 29) / 128}, {30, (128 + 54.0) / 128}, {59, (128 + 1.8 * 59) / 128},
               {60, (128 + 132.0) / 128}, {100, (128 + 220.0) / 128}};
  for (const Case& c : cases) EXPECT_NEAR(h264IntraWeight(c.s), c.w, 1e-9) << c.s;
}

TEST(H264SceneIpc, IFrameTargetsAndGopCorrection) {
  H264SceneCoef c = h264SceneCoefficients(0, 0, 0, 1048576, 1048576, 5);
  H264LightState light;
  H264IpcState s;
  const double B = 40000;
  // First I frame: 50000 bytes at M = 1 is scene class 0, no correction.
  h264IpcIFrame(&s, c, 50000, 1048576, B, 0, 25, 0, light);
  EXPECT_EQ(s.scene_class, 0);
  EXPECT_DOUBLE_EQ(s.i_target, B * 14);
  EXPECT_DOUBLE_EQ(s.p_target, B * 0.3);
  struct Case {
    double gop_share;  // GOP bits / (frames x B)
    int sensor_type;
    double factor;
  } cases[] = {{0.5, 0, 1.3}, {1.5, 0, 0.7}, {1.2, 0, 0.8}, {1.0, 0, 1.0}, {0.95, 1, 1.05 * 1.1}, {0.95, 0, 1.05}};
  for (const Case& k : cases) {
    H264IpcState t;
    t.last_i_frame = 0;
    t.gop_bits = std::llround(k.gop_share * 25 * B);
    h264IpcIFrame(&t, c, 90000, 1048576, B, 25, 25, k.sensor_type, light);
    EXPECT_NEAR(t.gop_factor, k.factor, 1e-9) << k.gop_share;
    EXPECT_EQ(t.gop_bits, 0);
    EXPECT_NEAR(t.i_target, B * 18 * k.factor, 1e-6);
  }
  // Less than one IDR period since the last I frame: no correction.
  H264IpcState t;
  t.last_i_frame = 0;
  t.gop_bits = 12345;
  h264IpcIFrame(&t, c, 90000, 1048576, B, 10, 25, 0, light);
  EXPECT_DOUBLE_EQ(t.gop_factor, 1.0);
  EXPECT_EQ(t.gop_bits, 12345);
}

TEST(H264SceneIpc, PFrameTargetOfClassFourAndMotionLevels) {
  H264SceneCoef c = h264SceneCoefficients(0, 0, 0, 1048576, 1048576, 5);
  const double B = 40000;
  MvBuffer b(10, 10);
  b.fill(-128, 0);  // no zero vector and no small motion: class 4
  struct Case {
    int vbr_level;
    double mul;
    int dqp;
  } cases[] = {{-1, 1.3, -2}, {0, 1.3, -2}, {1, 1.1, -1}, {2, 1.0, 0}, {3, 1.0, 0}};
  for (const Case& k : cases) {
    H264IpcState s;
    s.motion_class = 4;
    s.scene_class = 2;
    s.counts = h264CountMotion(b.bytes.data(), 10, 10);
    EXPECT_EQ(h264IpcPFrame(&s, c, B, k.vbr_level), k.dqp);
    EXPECT_EQ(s.motion_class, 4);
    EXPECT_NEAR(s.p_target, B * 0.5 * 4.0 * k.mul, 1e-6);  // the class-3 factor
    EXPECT_NEAR(s.i_target, B * 22 * 0.5, 1e-6);
  }
  // With a previous target the jump is held to one fifth.
  H264IpcState s;
  s.counts = h264CountMotion(b.bytes.data(), 10, 10);
  s.motion_class = 4;
  s.p_target = 10000;
  h264IpcPFrame(&s, c, B, 3);
  EXPECT_DOUBLE_EQ(s.p_target, 12000);
  EXPECT_DOUBLE_EQ(s.prev_p_target, 10000);
}

TEST(H264SceneIpc, LowLightFromTheLightValues) {
  H264LightState s;
  for (int v : {100, 200, 500, 300}) h264LightUpdate(&s, v, 400);
  h264LightAtIFrame(&s, 400);
  EXPECT_EQ(s.low_light, 1);
  EXPECT_NEAR(s.mix, (400 - 275.0) / 400, 1e-9);
  EXPECT_EQ(s.frames + s.bright + s.dark, 0);
  for (int v : {800, 900, 100}) h264LightUpdate(&s, v, 400);
  h264LightAtIFrame(&s, 400);
  EXPECT_EQ(s.low_light, 0);
  EXPECT_DOUBLE_EQ(s.mix, 0.0);  // the average is capped at the threshold
}

// --- VBR motion level --------------------------------------------------------

TEST(H264SceneVbr, MotionLevelFromTheMaskShare) {
  struct Case {
    const char* name;
    std::vector<int> moving_mbs;  // per frame, of 200 MBs
    int state, level;
  } cases[] = {
      {"half_percent_never_moves", {1, 1, 1, 1}, 0, 0},
      {"two_frames_are_not_enough", {3, 3}, 0, 0},
      {"level_1", {3, 3, 3}, 1, 1},
      {"level_2", {12, 12, 12}, 1, 2},
      {"level_3", {21, 21, 30}, 1, 3},
      {"a_still_frame_restarts", {30, 30, 0, 30, 30}, 0, 0},
  };
  for (const Case& c : cases) {
    H264VbrMotion v;
    for (int n : c.moving_mbs) {
      Mask m(20, 10);
      for (int i = 0; i < n; ++i) m.set(i % 20, i / 20);
      h264VbrMotionUpdate(&v, m.bytes.data(), static_cast<int>(m.bytes.size()));
    }
    EXPECT_EQ(v.state, c.state) << c.name;
    EXPECT_EQ(v.level, c.level) << c.name;
  }
}

// --- Motion detection ----------------------------------------------------------

std::vector<H264MvEntry> list_of(const MvBuffer& b) {
  std::vector<H264MvEntry> l;
  for (int y = 0; y < b.rows; ++y)
    for (int x = 0; x < b.cols; ++x) l.push_back(h264DecodeMvEntry(h264MvEntryAt(b.bytes.data(), b.cols, x, y)));
  return l;
}

TEST(H264SceneMotionDetect, BlocksOfMovingVectors) {
  const H264MotionDetectParams p{0, 6, 2, 0.1, 2, 2};
  H264MotionDetectState s;
  MvBuffer still(16, 8);
  still.fill(1, 1);  // within the thresholds
  EXPECT_EQ(h264MotionDetect(list_of(still), 16, 8, 0, p, &s), 0);
  // Five MBs of one 4x4 block move (more than m_ratio + 4): 1 block of 8.
  MvBuffer moving(16, 8);
  for (int i = 0; i < 5; ++i) moving.set(i % 4, i / 4, 6, 0);
  EXPECT_EQ(h264MotionDetect(list_of(moving), 16, 8, 0, p, &s), 1);
  EXPECT_EQ(s.still_count, 0);
  // Four MBs are not enough.
  MvBuffer four(16, 8);
  for (int i = 0; i < 4; ++i) four.set(i, 0, 0, -6);
  EXPECT_EQ(h264MotionDetect(list_of(four), 16, 8, 0, p, &s), 0);
}

TEST(H264SceneMotionDetect, StillRunRaisesTheBlockThreshold) {
  const H264MotionDetectParams p{0, 6, 2, 0.1, 2, 2};
  H264MotionDetectState s;
  MvBuffer still(16, 8), five(16, 8);
  for (int i = 0; i < 5; ++i) five.set(i % 4, i / 4, 6, 0);
  for (int i = 0; i < 3; ++i) h264MotionDetect(list_of(still), 16, 8, 0, p, &s);
  EXPECT_EQ(s.still_flag, 1);  // three still frames exceed max_s_frame 2
  // Now a block needs more than s_ratio + 4 = 10 moving MBs.
  EXPECT_EQ(h264MotionDetect(list_of(five), 16, 8, 0, p, &s), 0);
  MvBuffer eleven(16, 8);
  for (int i = 0; i < 11; ++i) eleven.set(i % 4, i / 4, 6, 0);
  EXPECT_EQ(h264MotionDetect(list_of(eleven), 16, 8, 0, p, &s), 1);
  EXPECT_EQ(s.still_flag, 0);
}

// --- Moving regions -----------------------------------------------------------------

std::vector<H264MbRect> regions_of(const Mask& m) {
  H264SmartMaps maps;
  h264SmartMapsInit(&maps, m.cols * m.rows);
  EXPECT_EQ(h264MorphologyPass(&maps, m.bytes.data(), m.cols, m.rows), 0);
  return h264LargestRegions(h264GrowRegions(&maps, m.cols, m.rows));
}

TEST(H264SceneSmart, SingleMovingMbGivesNoRegion) {
  Mask m(20, 12);
  m.set(10, 6);
  EXPECT_TRUE(regions_of(m).empty());
  Mask none(20, 12);
  EXPECT_TRUE(regions_of(none).empty());
}

TEST(H264SceneSmart, BlobBecomesOneWidenedRegion) {
  Mask m(20, 12);
  m.block(7, 4, 6, 4);  // MBs 7..12 x 4..7
  std::vector<H264MbRect> r = regions_of(m);
  ASSERT_EQ(r.size(), 1u);
  // The closing grows the blob by one MB, the seeds by one more, the box
  // by two more.
  EXPECT_EQ(r[0].left, 3);
  EXPECT_EQ(r[0].right, 16);
  EXPECT_EQ(r[0].top, 0);
  EXPECT_EQ(r[0].bottom, 11);
  EXPECT_EQ(h264RegionsArea(r), 14 * 12);
}

TEST(H264SceneSmart, RegionsAreClippedToThePicture) {
  Mask m(16, 10);
  m.block(3, 3, 3, 3);
  std::vector<H264MbRect> r = regions_of(m);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].left, 0);
  EXPECT_EQ(r[0].top, 0);
  EXPECT_EQ(r[0].right, 9);
  EXPECT_EQ(r[0].bottom, 9);
  h264WidenRegions(&r, 16, 10);
  EXPECT_EQ(r[0].left, 0);
  EXPECT_EQ(r[0].right, 10);
  EXPECT_EQ(r[0].bottom, 9);
}

TEST(H264SceneSmart, TenBlobsLeaveTheEightLargest) {
  Mask m(80, 40);
  // Two rows of five blobs, 15 MBs apart; blob k is (2 + k % 3) MBs wide,
  // so four of them (width 2) share the smallest box.
  for (int k = 0; k < 10; ++k) m.block(5 + (k % 5) * 15, 6 + (k / 5) * 16, 2 + k % 3, 3);
  H264SmartMaps maps;
  h264SmartMapsInit(&maps, 80 * 40);
  ASSERT_EQ(h264MorphologyPass(&maps, m.bytes.data(), 80, 40), 0);
  std::vector<H264MbRect> all = h264GrowRegions(&maps, 80, 40);
  ASSERT_EQ(all.size(), 10u);
  std::vector<H264MbRect> kept = h264LargestRegions(all);
  ASSERT_EQ(kept.size(), 8u);
  auto area = [](const H264MbRect& b) { return (b.right - b.left) * (b.bottom - b.top); };
  auto has = [&](const H264MbRect& b) {
    for (const H264MbRect& k : kept)
      if (k.left == b.left && k.top == b.top) return true;
    return false;
  };
  int smallest = area(all[0]);
  for (const H264MbRect& b : all) smallest = std::min(smallest, area(b));
  std::vector<size_t> ties;
  for (size_t k = 0; k < all.size(); ++k) {
    if (area(all[k]) == smallest) ties.push_back(k);
    if (area(all[k]) > smallest) {
      EXPECT_TRUE(has(all[k])) << k;
    }
  }
  ASSERT_EQ(ties.size(), 4u);
  // Of the four equal smallest boxes the two found first stay.
  EXPECT_TRUE(has(all[ties[0]]));
  EXPECT_TRUE(has(all[ties[1]]));
  EXPECT_FALSE(has(all[ties[2]]));
  EXPECT_FALSE(has(all[ties[3]]));
}

TEST(H264SceneSmart, SearchStopsAtThirtyTwoRegions) {
  Mask m(120, 60);
  int blobs = 0;
  for (int y = 4; y + 4 < 56; y += 9)
    for (int x = 4; x + 4 < 116; x += 9, ++blobs) m.block(x, y, 2, 2);
  ASSERT_GT(blobs, 32);
  H264SmartMaps maps;
  h264SmartMapsInit(&maps, 120 * 60);
  ASSERT_EQ(h264MorphologyPass(&maps, m.bytes.data(), 120, 60), 0);
  EXPECT_EQ(h264GrowRegions(&maps, 120, 60).size(), 32u);
}

// --- Row table -------------------------------------------------------------------

uint16_t word_at(const std::vector<uint8_t>& b, size_t i) {
  return static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
}

TEST(H264SceneMbRc, RowTableFromComplexities) {
  const uint16_t cx[4] = {100, 300, 0, 624};  // total 1024: shares 200, 600, 0, 1248
  std::vector<uint8_t> out(3 * 12, 0xEE);
  h264BuildRowTable(cx, 4, out.data());
  const int sums[3] = {200, 800, 800};
  const int mul[6] = {38, 45, 51, 26, 19, 13};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 6; ++k) EXPECT_EQ(word_at(out, r * 6 + k), sums[r] * mul[k] / 32) << r << "," << k;
  // No complexity at all: every row counts 1.
  const uint16_t zero[3] = {0, 0, 0};
  std::vector<uint8_t> z(2 * 12);
  h264BuildRowTable(zero, 3, z.data());
  EXPECT_EQ(word_at(z, 0), 38 / 32);
  EXPECT_EQ(word_at(z, 6 + 2), 2 * 51 / 32);
}

TEST(H264SceneMbRc, LayerWeightsOfTheFrameTarget) {
  const int w[5] = {1, 50, 100, 150, 200};
  struct Case {
    int layers, d, want;
  } cases[] = {{2, 1, 1000 * 2}, {2, 2, 1000 * 1},  {3, 4, 1000 * 2}, {3, 3, 1000 * 3}, {3, 2, 1000 * 4},
               {4, 8, 1000 * 2}, {4, 4, 1000 * 5},  {4, 5, 1000 * 4}, {4, 6, 1000 * 8}, {0, 3, 1000}};
  for (const Case& c : cases) EXPECT_EQ(h264LayerTargetBits(1000, c.layers, w, c.d), c.want) << c.layers << "/" << c.d;
}

// --- MB statistics ----------------------------------------------------------------

TEST(H264SceneMbInfo, EngineRecordsBecomeCallerRecords) {
  const uint8_t engine[3 * 6] = {30, 0xC5, 0x00, 0x00, 0x00, 0, 28, 0x01, 0x10, 0x27, 0x00, 0,
                                 51, 0x3F, 0xFF, 0xFF, 0xFF, 0};
  VencMBInfoPara out[3];
  VencMBSumInfo sums{};
  h264ConvertMbInfo(engine, 3, out, &sums);
  EXPECT_EQ(out[0].mb_qp, 30);
  EXPECT_EQ(out[0].mb_type, 0x05);  // six bits
  EXPECT_EQ(out[0].mb_sse, 0u);
  EXPECT_DOUBLE_EQ(out[0].mb_psnr, 99.99);
  EXPECT_EQ(out[1].mb_sse, 10000u);
  EXPECT_NEAR(out[1].mb_psnr, 10 * std::log10(66585600.0 / 10000), 1e-9);
  EXPECT_EQ(out[2].mb_sse, 0xFFFFFFu);
  EXPECT_EQ(sums.sum_mb_qp, 109u);
  EXPECT_EQ(sums.sum_mb_type, 0x05u + 0x01u + 0x3Fu);
  EXPECT_EQ(sums.sum_sse, 10000u + 0xFFFFFFu);
}

// --- 3D filter ------------------------------------------------------------------------

TEST(H264Scene3dFilter, IndexesStayWithinTheTwoBuffers) {
  const int want[6] = {0, 1, 0, 1, 0, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(h264Filter3dBuffer(i), want[i]) << i;
  EXPECT_EQ(h264Filter3dBuffer(-1), 0);
  const uint8_t fill[7] = {0, 0xFF, 0xEE, 0xDD, 0xCC, 0xCC, 0xCC};
  for (int level = 1; level <= 6; ++level) EXPECT_EQ(h264Filter3dFill(level), fill[level]) << level;
  EXPECT_EQ(h264Filter3dStrength(3, 20), 768u);
  EXPECT_EQ(h264Filter3dStrength(3, 30), 768u);
  EXPECT_EQ(h264Filter3dStrength(3, 31), 384u);
  EXPECT_EQ(h264Filter3dStrength(3, 19), 384u);
}

}  // namespace
