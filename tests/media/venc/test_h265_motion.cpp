// Motion analysis, smart regions and camera-case tuning of the H.265
// device on small synthetic engine outputs: the mask's moving share and
// the VBR motion level, the mask rows, morphology and moving regions, the
// motion words and motion classes, the mode decision, the camera QP map
// with its offset table, and the chroma offset the engine codes with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "board/ve_h265_regs.h"
#include "board/ve_regs.h"
#include "h265_test_support.h"

namespace {

using h265test::Device;

// --- Synthetic engine outputs (written the way the engine lays them out) ---

// CTUs per mask and CTU-information row: the width rounded up to 128
// pixels, in 32-pixel CTUs.
int row_ctus_of(int width) { return (width + 127) / 128 * 4; }

struct Picture {
  int w, h;
  int ctu_cols() const { return (w + 31) / 32; }
  int ctu_rows() const { return (h + 31) / 32; }
  int c128() const { return row_ctus_of(w); }
  int mb_cols() const { return (w + 15) / 16; }
  int mb_rows() const { return (h + 15) / 16; }
};

struct Mask {
  Picture pic;
  std::vector<uint8_t> bytes;
  explicit Mask(Picture p)
      : pic(p), bytes(static_cast<size_t>((p.ctu_rows() * p.c128() + 1) / 2 * 2) * 2, 0) {}
  // Marks 16x16 block (bx, by) moving.
  void block(int bx, int by) {
    uint8_t* e = bytes.data() + (static_cast<size_t>(by / 2) * pic.c128() + bx / 2) * 2;
    e[by % 2] |= bx % 2 ? 0xCC : 0x33;
  }
  void square(int x, int y, int w, int h) {
    for (int by = y; by < y + h; ++by)
      for (int bx = x; bx < x + w; ++bx) block(bx, by);
  }
  // Sets `bits` bits of the CTU entry (x, y).
  void entry_bits(int x, int y, int bits) {
    uint8_t* e = bytes.data() + (static_cast<size_t>(y) * pic.c128() + x) * 2;
    const uint16_t v = static_cast<uint16_t>((1u << bits) - 1);
    e[0] = static_cast<uint8_t>(v);
    e[1] = static_cast<uint8_t>(v >> 8);
  }
};

void no_flush(void*, int) {}

// A context with the sizes of `pic` whose mask is a host buffer.
struct SmartCtx {
  std::unique_ptr<h265_ctx> ctx = std::make_unique<h265_ctx>();
  MemOpsS ops{};
  Mask mask;
  explicit SmartCtx(Picture p) : mask(p) {
    ops.flush_cache = no_flush;
    ctx->memops = &ops;
    ctx->out_w = p.w;
    ctx->out_h = p.h;
    ctx->ctu_cols = p.ctu_cols();
    ctx->ctu_rows = p.ctu_rows();
    ctx->c128 = align_c128(p.w);
    ctx->mb_cols = p.mb_cols();
    ctx->mb_rows = p.mb_rows();
    ctx->smart_flag = 1;
    ctx->img_binary_addr_vir = mask.bytes.data();
    ctx->img_bin_buf_len = static_cast<int>(mask.bytes.size());
    EXPECT_EQ(h265InitSmart(ctx.get()), 0);
  }
  static int align_c128(int w) { return (w + 127) / 128 * 128 / 32; }
  std::vector<VencBlockRect> regions() {
    EXPECT_EQ(h265MorphologyFilter(ctx.get()), 0);
    return ctx->smart.regions;
  }
};

// --- Motion ratio -------------------------------------------------------------

struct LevelCase {
  int set_bits;  // of 8000
  int state, level;
};

class H265MotionLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(H265MotionLevelTest, OneFrameGivesTheLevelOfItsShare) {
  const LevelCase c = GetParam();
  std::vector<uint8_t> mask(1000, 0);
  for (int i = 0; i < c.set_bits; ++i) mask[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
  auto ctx = std::make_unique<h265_ctx>();
  h265MotionLevel(ctx.get(), h265MaskPercent(mask.data(), 1000));
  EXPECT_EQ(ctx->vbr_motion, c.state);
  EXPECT_EQ(ctx->vbr_level, c.level);
  EXPECT_FLOAT_EQ(ctx->move_percent, c.set_bits / 80.0f);
}

INSTANTIATE_TEST_SUITE_P(Shares, H265MotionLevelTest,
                         ::testing::Values(LevelCase{16, 0, 0},     // 0.2 %
                                           LevelCase{20, 0, 0},     // 0.25 % is not above
                                           LevelCase{24, 1, 1},     // 0.3 %
                                           LevelCase{400, 1, 1},    // 5 % is not above
                                           LevelCase{480, 1, 2},    // 6 %
                                           LevelCase{880, 1, 3},    // 11 %
                                           LevelCase{1680, 1, 4}));  // 21 %

TEST(H265MotionLevel, AStillFrameEndsTheMotion) {
  auto ctx = std::make_unique<h265_ctx>();
  h265MotionLevel(ctx.get(), 6.0f);
  h265MotionLevel(ctx.get(), 6.0f);
  EXPECT_EQ(ctx->move_count, 2);
  h265MotionLevel(ctx.get(), 0.2f);
  EXPECT_EQ(ctx->move_count, 0);
  EXPECT_EQ(ctx->vbr_motion, 0);
  EXPECT_EQ(ctx->vbr_level, 0);
}

struct CameraLevelCase {
  float x;
  int intra_in_p;
  uint8_t mad[5];
  bool nearly_still;
};

class H265CameraLevelTest : public ::testing::TestWithParam<CameraLevelCase> {};

TEST_P(H265CameraLevelTest, PPositionsFollowTheLevel) {
  const CameraLevelCase c = GetParam();
  auto ctx = std::make_unique<h265_ctx>();
  ctx->is_ipc_case = 1;
  ctx->gop_pos = 0;
  ctx->gop[0].frame_type = 1;
  ctx->intra_in_p_saved = 1;
  std::fill(ctx->mad_thP, ctx->mad_thP + 12, 99);
  h265MotionLevel(ctx.get(), c.x);
  EXPECT_EQ(ctx->intra_in_p_flag, c.intra_in_p);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ctx->mad_thP[i], c.mad[i]) << i;
  EXPECT_EQ(ctx->mad_thP[5], 99);
  EXPECT_EQ(ctx->cam.nearly_still, c.nearly_still);
}

INSTANTIATE_TEST_SUITE_P(Levels, H265CameraLevelTest,
                         ::testing::Values(CameraLevelCase{0.0f, 0, {0, 0, 0, 0, 0}, false},
                                           CameraLevelCase{0.05f, 0, {0, 0, 0, 0, 0}, true},
                                           CameraLevelCase{0.1f, 0, {0, 0, 0, 0, 0}, false},
                                           CameraLevelCase{0.3f, 1, {0, 0, 0, 0, 12}, false},
                                           CameraLevelCase{6.0f, 1, {0, 0, 0, 10, 12}, false},
                                           CameraLevelCase{30.0f, 1, {0, 4, 6, 10, 12}, false}));

TEST(H265MotionLevel, IntraPositionsKeepTheirSwitches) {
  auto ctx = std::make_unique<h265_ctx>();
  ctx->is_ipc_case = 1;
  ctx->gop[0].frame_type = 18;
  ctx->intra_in_p_flag = 1;
  ctx->mad_thP[4] = 99;
  h265MotionLevel(ctx.get(), 0.05f);
  EXPECT_EQ(ctx->intra_in_p_flag, 1);
  EXPECT_EQ(ctx->mad_thP[4], 99);
  EXPECT_FALSE(ctx->cam.nearly_still);
}

// --- Mask rows and moving regions -----------------------------------------------

class H265MaskPitchTest : public ::testing::TestWithParam<int> {};

// The mask rows are C128 entries long whatever the width; at widths that
// are not a multiple of 128 the CTU count of a row is smaller.
TEST_P(H265MaskPitchTest, UnpackedMaskIsTheSquare) {
  const Picture pic{GetParam(), 720};
  Mask m(pic);
  m.square(21, 9, 6, 5);
  std::vector<uint8_t> bin(static_cast<size_t>(4 * pic.ctu_cols() * pic.ctu_rows()), 0xEE);
  h265UnpackMask(m.bytes.data(), pic.c128(), pic.ctu_cols(), pic.ctu_rows(), bin.data());
  const int c2 = 2 * pic.ctu_cols();
  for (int y = 0; y < 2 * pic.ctu_rows(); ++y)
    for (int x = 0; x < c2; ++x) {
      const bool in = x >= 21 && x < 27 && y >= 9 && y < 14;
      ASSERT_EQ(bin[static_cast<size_t>(y * c2 + x)], in ? 1 : 0) << x << "," << y;
    }
}

// A moving square ends in one region: the closing adds a block around it,
// the seeds another and the widening two more.
TEST_P(H265MaskPitchTest, RegionBoxSurroundsTheMovingSquare) {
  const Picture pic{GetParam(), 720};
  SmartCtx s(pic);
  s.mask.square(21, 9, 6, 5);
  s.ctx->frames_since_idr = 1;  // right after the IDR the mask is not read
  s.ctx->frame_total = 1;
  h265SmartFrame(s.ctx.get());
  EXPECT_EQ(s.ctx->roi_count, 0);
  EXPECT_EQ(s.ctx->moving_area, 0);
  s.ctx->frames_since_idr = 5;
  s.ctx->frame_total = 5;
  h265SmartFrame(s.ctx.get());
  const std::vector<VencBlockRect>& r = s.ctx->smart.regions;
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].left, 21 - 4);
  EXPECT_EQ(r[0].right, 26 + 4);
  EXPECT_EQ(r[0].top, 9 - 4);
  EXPECT_EQ(r[0].bottom, 13 + 4);
  EXPECT_EQ(s.ctx->roi_count, 1);
  EXPECT_EQ(s.ctx->roi_boxes[0][0], 17);
  EXPECT_EQ(s.ctx->roi_boxes[0][1], 30);
  EXPECT_EQ(s.ctx->roi_boxes[0][2], 5);
  EXPECT_EQ(s.ctx->roi_boxes[0][3], 17);
  EXPECT_EQ(s.ctx->moving_area, 14 * 13);
}

INSTANTIATE_TEST_SUITE_P(Widths, H265MaskPitchTest, ::testing::Values(800, 720, 1000, 1280, 1184));

TEST(H265Smart, IsolatedBlockGivesNoRegion) {
  SmartCtx s(Picture{640, 360});
  s.mask.block(10, 8);
  EXPECT_TRUE(s.regions().empty());
  SmartCtx none(Picture{640, 360});
  EXPECT_TRUE(none.regions().empty());
}

TEST(H265Smart, BoxesStopAtTheOutputGrid) {
  // 720 wide: 45 block columns, while the CTU grid has 46.
  SmartCtx s(Picture{720, 360});
  s.mask.square(40, 16, 3, 3);
  std::vector<VencBlockRect> r = s.regions();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].right, 44);
  EXPECT_EQ(r[0].bottom, 22);
  EXPECT_EQ(r[0].left, 36);
}

// In GOP modes 5 and 6 the frame after a virtual I frame grows the
// regions by a block instead of reading the mask.
TEST(H265Smart, FrameAfterVirtualIGrowsTheRegions) {
  SmartCtx s(Picture{640, 360});  // a 40 x 24 block grid
  s.ctx->eGopMode = 5;
  s.ctx->virtual_i_period = 4;
  s.ctx->frames_since_idr = 5;  // frame 4 was the virtual I frame
  s.ctx->frame_total = 5;
  s.ctx->smart.regions = {VencBlockRect{0, 10, 4, 8}, VencBlockRect{30, 39, 20, 23}};
  s.mask.square(10, 10, 6, 6);  // not read
  h265SmartFrame(s.ctx.get());
  const std::vector<VencBlockRect>& r = s.ctx->smart.regions;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].left, 0);
  EXPECT_EQ(r[0].right, 11);
  EXPECT_EQ(r[0].top, 3);
  EXPECT_EQ(r[0].bottom, 9);
  EXPECT_EQ(r[1].left, 29);
  EXPECT_EQ(r[1].right, 39);
  EXPECT_EQ(r[1].bottom, 23);
  EXPECT_EQ(s.ctx->moving_area, 12 * 7 + 11 * 5);
  // One frame later the mask is read again.
  s.ctx->frames_since_idr = 6;
  s.ctx->frame_total = 6;
  h265SmartFrame(s.ctx.get());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].left, 6);
}

// Nine areas on a 3 x 3 grid, 20 blocks apart.
void nine_areas(Mask* m, const int* sides) {
  for (int k = 0; k < 9; ++k) m->square(6 + (k % 3) * 20, 6 + (k / 3) * 20, sides[k], sides[k]);
}

TEST(H265Smart, NineEqualAreasKeepTheFirstEightFound) {
  SmartCtx s(Picture{1280, 1088});
  const int sides[9] = {3, 3, 3, 3, 3, 3, 3, 3, 3};
  nine_areas(&s.mask, sides);
  std::vector<VencBlockRect> r = s.regions();
  ASSERT_EQ(s.ctx->smart.candidates.size(), 9u);
  ASSERT_EQ(r.size(), 8u);
  for (size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(r[k].left, 6 + static_cast<int>(k % 3) * 20 - 4) << k;
    EXPECT_EQ(r[k].top, 6 + static_cast<int>(k / 3) * 20 - 4) << k;
  }
}

TEST(H265Smart, NineDifferentAreasKeepTheEightLargestInOrder) {
  SmartCtx s(Picture{1280, 1088});
  const int sides[9] = {5, 3, 9, 4, 11, 6, 8, 10, 7};  // the smallest found second
  nine_areas(&s.mask, sides);
  std::vector<VencBlockRect> r = s.regions();
  ASSERT_EQ(r.size(), 8u);
  for (size_t k = 0; k < 8; ++k) {
    const int side = 11 - static_cast<int>(k);
    EXPECT_EQ(r[k].right - r[k].left, side - 1 + 8) << k;
    EXPECT_EQ(r[k].bottom - r[k].top, side - 1 + 8) << k;
  }
}

TEST(H265Smart, SearchStopsAtThirtyTwoRegions) {
  SmartCtx s(Picture{1920, 1088});
  int areas = 0;
  for (int y = 4; y + 4 < 64; y += 9)
    for (int x = 4; x + 4 < 116; x += 9, ++areas) s.mask.square(x, y, 2, 2);
  ASSERT_GT(areas, 32);
  s.regions();
  ASSERT_EQ(s.ctx->smart.candidates.size(), 32u);
  // The scan ran row by row: the last region found lies in the third row
  // of areas.
  EXPECT_EQ(s.ctx->smart.candidates.back().top, 22 - 3);
}

struct ChooseCase {
  const char* name;
  std::vector<VencBlockRect> in;
  std::vector<int> kept;  // indexes of `in`, in the order kept
};

VencBlockRect box(int left, int top, int w, int h) { return {left, left + w, top, top + h}; }

class H265ChooseTest : public ::testing::TestWithParam<ChooseCase> {};

TEST_P(H265ChooseTest, Keeps) {
  const ChooseCase& c = GetParam();
  std::vector<VencBlockRect> out = h265ChooseRegions(c.in);
  ASSERT_EQ(out.size(), c.kept.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const VencBlockRect& e = c.in[static_cast<size_t>(c.kept[i])];
    EXPECT_EQ(out[i].left, e.left) << i;
    EXPECT_EQ(out[i].top, e.top) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Regions, H265ChooseTest,
    ::testing::Values(
        // At most eight: every box stays, small ones too, in scan order.
        ChooseCase{"eight", {box(0, 0, 1, 1), box(10, 0, 9, 9), box(20, 0, 2, 2), box(30, 0, 5, 5),
                             box(40, 0, 4, 4), box(50, 0, 6, 6), box(60, 0, 7, 7), box(70, 0, 8, 8)},
                   {0, 1, 2, 3, 4, 5, 6, 7}},
        // Nine with a small one: it goes, the rest keep their order.
        ChooseCase{"small", {box(0, 0, 5, 5), box(10, 0, 9, 9), box(20, 0, 2, 2), box(30, 0, 5, 5),
                             box(40, 0, 4, 4), box(50, 0, 6, 6), box(60, 0, 7, 7), box(70, 0, 8, 8),
                             box(80, 0, 3, 3)},
                   {0, 1, 3, 4, 5, 6, 7, 8}},
        // A box of width 2 and height 5 is not small.
        ChooseCase{"narrow", {box(0, 0, 2, 5), box(10, 0, 9, 9), box(20, 0, 3, 3), box(30, 0, 5, 5),
                              box(40, 0, 4, 4), box(50, 0, 6, 6), box(60, 0, 7, 7), box(70, 0, 8, 8),
                              box(80, 0, 3, 4)},
                   {1, 7, 6, 5, 3, 4, 8, 0}}),
    [](const ::testing::TestParamInfo<ChooseCase>& i) { return std::string(i.param.name); });

// --- Motion words and the motion class ----------------------------------------

struct MvWords {
  Picture pic;
  int row_ctus;
  std::vector<uint8_t> bytes;
  explicit MvWords(Picture p)
      : pic(p), row_ctus((p.c128() + 15) / 16 * 16),
        bytes(static_cast<size_t>(row_ctus) * p.ctu_rows() * 16, 0) {}
  void set(int bx, int by, int mvx, int mvy, bool intra = false) {
    uint32_t w = intra ? 1u << 19
                       : (static_cast<uint32_t>(mvx) & 0xFFu) | static_cast<uint32_t>(std::abs(mvy)) << 10 |
                             (mvy < 0 ? 1u << 16 : 0u);
    std::memcpy(bytes.data() + ((static_cast<size_t>(by / 2) * row_ctus + bx / 2) * 4 + (by % 2) * 2 + bx % 2) * 4,
                &w, 4);
  }
  // The first `n` blocks in raster order of the output.
  void first(int n, int mvx, int mvy) {
    for (int i = 0; i < n; ++i) set(i % pic.mb_cols(), i / pic.mb_cols(), mvx, mvy);
  }
  H265MvStats stats() const { return h265CountMvWords(bytes.data(), row_ctus, pic.mb_cols(), pic.mb_rows()); }
};

TEST(H265MvAnalysis, CountsTheBlocksOfTheOutput) {
  const Picture pic{720, 64};  // 45 x 4 blocks inside a 46-block CTU grid
  MvWords mv(pic);
  mv.set(0, 0, 0, 0, true);
  mv.set(1, 0, 40, -5);
  mv.set(2, 1, -3, 20);
  mv.set(45, 0, 0, 0, true);  // beyond the output
  mv.set(45, 3, 90, 0);
  const H265MvStats s = mv.stats();
  EXPECT_EQ(s.all(), 45 * 4);
  EXPECT_EQ(s.intra, 1);
  EXPECT_EQ(s.zero, 45 * 4 - 3);
  EXPECT_EQ(s.sum_x, 37);
  EXPECT_EQ(s.sum_y, 15);
  EXPECT_EQ(s.sum_abs_x, 43);
  EXPECT_EQ(s.sum_abs_y, 25);
  EXPECT_EQ(s.hist_x[2], 1);
  EXPECT_EQ(s.hist_x[0], 1);
  EXPECT_EQ(s.hist_y[1], 1);
  EXPECT_EQ(s.hist_y[0], 1);
  EXPECT_NEAR(s.moving_share, 200.0 / 180, 1e-4);
  EXPECT_NEAR(s.intra_share, 100.0 / 180, 1e-4);
  const H265MvWord w = h265DecodeMvWord(1u << 16 | 63u << 10 | 0x80u);
  EXPECT_EQ(w.mv_x, -128);
  EXPECT_EQ(w.mv_y, -63);
}

struct ClassCase {
  const char* name;
  int moving;  // of 100 blocks
  int mvx, mvy;
  int intra;   // further intra blocks among the 100
  int prev;
  int expect;
  bool large;
  bool alternate = false;  // moving blocks alternate the sign of mvx
};

class H265MotionClassTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(H265MotionClassTest, Class) {
  const ClassCase& c = GetParam();
  MvWords mv(Picture{320, 80});  // 20 x 5 blocks
  for (int i = 0; i < c.moving; ++i) mv.set(i % 20, i / 20, c.alternate && i % 2 ? -c.mvx : c.mvx, c.mvy);
  for (int i = 0; i < c.intra; ++i) mv.set(19 - i % 20, 4 - i / 20, 0, 0, true);
  const H265MotionClass k = h265MotionClassOf(mv.stats(), c.prev);
  EXPECT_EQ(k.motion_class, c.expect);
  EXPECT_EQ(k.large_motion, c.large);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, H265MotionClassTest,
    ::testing::Values(
        ClassCase{"still", 0, 0, 0, 0, 1, 0, false},
        // Slow motion everywhere: the lower rows hold it, two steps down,
        // one step at a time from the previous class.
        ClassCase{"slow_from_three", 100, 5, 2, 0, 3, 2, false},
        ClassCase{"slow_from_one", 100, 5, 2, 0, 1, 1, false},
        // The intra share stops the look at the lower rows.
        ClassCase{"slow_with_intra", 96, 5, 2, 4, 3, 3, false},
        // A few blocks moving fast: one class up from the share.
        ClassCase{"few_fast", 10, 90, 0, 0, 2, 2, false},
        ClassCase{"few_fast_from_zero", 10, 90, 0, 0, 0, 1, false},
        // Most blocks moving fast one way: the class of the share at once.
        ClassCase{"pan", 60, 60, 0, 0, 0, 3, true},
        ClassCase{"tilt", 60, 0, 30, 0, 0, 3, true},
        // Fast but to and fro: no large motion.
        ClassCase{"shake", 60, 60, 0, 0, 3, 2, false, true},
        // Half the blocks: not large.
        ClassCase{"half", 50, 60, 0, 0, 0, 1, false}),
    [](const ::testing::TestParamInfo<ClassCase>& i) { return std::string(i.param.name); });

TEST(H265MotionClass, ClassMovesOneStepPerFrame) {
  auto run = [](const MvWords& mv, int k, int frames) {
    std::vector<int> seen;
    for (int f = 0; f < frames; ++f) {
      k = h265MotionClassOf(mv.stats(), k).motion_class;
      seen.push_back(k);
    }
    return seen;
  };
  MvWords nearly_still(Picture{320, 80});
  nearly_still.first(3, 3, 0);  // 3 % moving slowly: class 0, from the initial 3
  EXPECT_EQ(run(nearly_still, 3, 4), (std::vector<int>{2, 1, 0, 0}));
  MvWords slow(Picture{320, 80});
  slow.first(20, 3, 0);  // 20 % is class 2; the slow vectors pull it one row down
  EXPECT_EQ(run(slow, 0, 3), (std::vector<int>{1, 1, 1}));
  MvWords none(Picture{320, 80});  // no vectors at all: class 0 at once
  EXPECT_EQ(run(none, 3, 1), (std::vector<int>{0}));
}

// --- Mode decision --------------------------------------------------------

struct SmoothCase {
  int k;
  float s, m, expect;
};

class H265SmoothTest : public ::testing::TestWithParam<SmoothCase> {};

TEST_P(H265SmoothTest, Share) {
  const SmoothCase& c = GetParam();
  EXPECT_NEAR(h265SmoothIntraShare(c.k, c.s, c.m), c.expect, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Shares, H265SmoothTest,
                         ::testing::Values(SmoothCase{0, 0.3f, 10, 10},        // in the band
                                           SmoothCase{0, 5, 10, 9.625f},       // 7 + 0.3 x 8.75
                                           SmoothCase{1, 2, 10, 10},           // below half the smoothed
                                           SmoothCase{0, 2, 10, 9.625f},       // class 0: no such rule
                                           SmoothCase{0, 20, 10, 13},          // 7 + 0.3 x 20
                                           SmoothCase{2, 2, 30, 28.875f},      // in the band, smoothed above 22
                                           SmoothCase{2, 60, 30, 36},          // 21 + 0.3 x 50
                                           SmoothCase{3, 9, 0, 2.7f}));

struct CoefCase {
  int k, qp;
  float r;
  bool still;
  int expect;
};

class H265ModeCoefTest : public ::testing::TestWithParam<CoefCase> {};

TEST_P(H265ModeCoefTest, Coefficient) {
  const CoefCase& c = GetParam();
  EXPECT_EQ(h265ModeDecisionCoef(c.k, c.qp, c.r, c.still), c.expect);
}

INSTANTIATE_TEST_SUITE_P(Coefficients, H265ModeCoefTest,
                         ::testing::Values(CoefCase{0, 30, 0, false, 23}, CoefCase{0, 45, 0, false, 23},
                                           CoefCase{1, 30, 0, false, 28}, CoefCase{1, 45, 0, false, 25},
                                           CoefCase{2, 51, 0, false, 23},   // -6 held at -5
                                           CoefCase{1, 41, 1.37f, false, 24},  // -1 and 10 - 13
                                           CoefCase{1, 30, 0.9f, false, 28},
                                           CoefCase{0, 30, 0, true, 16}, CoefCase{3, 44, 0, true, 14}));

// --- Camera QP map -----------------------------------------------------------

struct QpMapFixture {
  Picture pic{800, 128};  // 25 CTUs in rows of 28
  Mask mask{pic};
  std::vector<uint8_t> info = std::vector<uint8_t>(static_cast<size_t>(pic.ctu_rows() * pic.c128() * 24), 0);
  std::vector<uint8_t> map = std::vector<uint8_t>(static_cast<size_t>(pic.ctu_rows() * pic.ctu_cols() * 4), 0xEE);
  H265IpcQpMap q;
  uint8_t madP[12] = {0, 4, 6, 10, 12, 16, 24, 255, 255, 255, 255, 255};
  QpMapFixture() { q.host.assign(static_cast<size_t>(pic.ctu_rows() * pic.ctu_cols() * 4), 0); }
  void block_info(int x, int y, int k, int stat, int err) {
    uint8_t* r = info.data() + (static_cast<size_t>(y) * pic.c128() + x) * 24 + 6 * k;
    r[0] = static_cast<uint8_t>(stat);
    r[3] = static_cast<uint8_t>(err >> 16);
    r[4] = static_cast<uint8_t>(err >> 8);
    r[5] = static_cast<uint8_t>(err);
  }
  void build(int base) {
    h265BuildIpcQpMap(&q, mask.bytes.data(), info.data(), pic.c128(), pic.ctu_cols(), pic.ctu_rows(), base, madP,
                      map.data());
  }
  uint8_t flags(int x, int y) const { return q.host[(static_cast<size_t>(y) * pic.ctu_cols() + x) * 4]; }
  const uint8_t* entries(int x, int y) const { return map.data() + (static_cast<size_t>(y) * pic.ctu_cols() + x) * 4; }
};

TEST(H265IpcQpMap, EdgeCtusOfTheMovingArea) {
  QpMapFixture f;
  for (int x = 10; x <= 12; ++x) f.mask.entry_bits(x, 2, 16);
  f.mask.entry_bits(20, 2, 5);  // below the popcount threshold
  f.mask.entry_bits(0, 1, 6);   // at the row's start
  f.mask.entry_bits(1, 1, 8);
  f.build(40);
  std::vector<int> edges;
  for (int y = 0; y < f.pic.ctu_rows(); ++y)
    for (int x = 0; x < f.pic.ctu_cols(); ++x)
      if (f.flags(x, y) & kH265QpMapEdge) edges.push_back(y * 100 + x);
  // Row 2: 9..13 near-moving; row 1: 0..2 near, CTU 0 too close to the end.
  EXPECT_EQ(edges, (std::vector<int>{102, 103, 208, 209, 213, 214}));
  EXPECT_EQ(f.flags(11, 2) & kH265QpMapMoving, kH265QpMapMoving);
  EXPECT_EQ(f.flags(13, 2) & kH265QpMapMoving, kH265QpMapNear);
  EXPECT_EQ(f.flags(20, 2), 0);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(f.entries(11, 2)[k], 0) << k;
    EXPECT_EQ(f.entries(0, 1)[k], 0) << k;
    EXPECT_NE(f.entries(9, 2)[k] & 0x80, 0) << k;
  }
  EXPECT_EQ(f.q.edge_blocks, 24);
  EXPECT_FLOAT_EQ(f.q.edge_share, 24 * 100.0f / (25 * 4 * 4));
}

struct EntryCase {
  int stat, err, base;
  int qp;
};

class H265QpMapEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(H265QpMapEntryTest, EntryOfAnEdgeBlock) {
  const EntryCase& c = GetParam();
  QpMapFixture f;
  f.mask.entry_bits(10, 3, 16);  // edge CTUs 8, 9, 11 and 12 of the last row
  for (int k = 0; k < 4; ++k) f.block_info(9, 3, k, c.stat, c.err);
  f.build(c.base);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(f.entries(9, 3)[k], 0x80 | c.qp) << k;
  EXPECT_EQ(f.q.avg_stat, c.stat * 4 / 16);  // 16 edge blocks, four of them with the statistic
}

INSTANTIATE_TEST_SUITE_P(Entries, H265QpMapEntryTest,
                         ::testing::Values(EntryCase{0, 0, 40, 31},           // -5, then -4
                                           EntryCase{12, 600 * 256, 40, 33},  // -1, error class 2: -6
                                           EntryCase{255, 0, 40, 42},         // +6, -4
                                           EntryCase{255, 0, 48, 45},         // held at 49, -4
                                           EntryCase{0, 300000, 30, 30},      // class 4: -8, held at 30
                                           EntryCase{5, 200 * 256, 36, 30}));  // 32, class 1: -5 -> 27 -> 30

// The offset table after one operation: an up-step, a down-step, or the
// adaptation to an edge share with the size check's verdict.
struct OffsetCase {
  const char* name;
  int start[5];
  void (*op)(H265IpcQpMap*);
  int expect[5];
};

class H265QpOffsetTest : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(H265QpOffsetTest, Table) {
  const OffsetCase& c = GetParam();
  H265IpcQpMap q;
  std::copy(c.start, c.start + 5, q.offset);
  c.op(&q);
  EXPECT_EQ(std::vector<int>(q.offset, q.offset + 5), std::vector<int>(c.expect, c.expect + 5));
}

void up(H265IpcQpMap* q) { h265QpOffsetsUp(q); }
void down(H265IpcQpMap* q) { h265QpOffsetsDown(q); }
template <int kShareX10, bool kLarge, bool kSmall, bool kReencode>
void adapt(H265IpcQpMap* q) {
  h265AdaptQpOffsets(q, kShareX10 / 10.0f, kLarge, kSmall, kReencode);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, H265QpOffsetTest,
    ::testing::Values(
        OffsetCase{"up", {-4, -5, -6, -7, -8}, up, {-3, -4, -5, -6, -7}},
        OffsetCase{"up_at_the_limit", {0, -1, -2, -3, -4}, up, {0, 0, -1, -2, -3}},
        OffsetCase{"up_keeps_the_floor", {-7, -8, -8, -8, -8}, up, {-6, -7, -8, -8, -8}},
        OffsetCase{"down", {-1, -2, -3, -4, -5}, down, {-2, -3, -4, -5, -6}},
        OffsetCase{"down_at_the_limit", {-4, -5, -6, -7, -8}, down, {-5, -6, -7, -8, -8}},
        OffsetCase{"down_keeps_the_ceiling", {0, 0, 0, 0, -1}, down, {0, 0, 0, -1, -2}},
        OffsetCase{"share_high", {-4, -5, -6, -7, -8}, adapt<170, false, false, false>, {-3, -4, -5, -6, -7}},
        OffsetCase{"share_much_higher", {-4, -5, -6, -7, -8}, adapt<200, false, false, false>, {-2, -3, -4, -5, -6}},
        OffsetCase{"share_far_higher", {-4, -5, -6, -7, -8}, adapt<300, false, false, false>, {-1, -2, -3, -4, -5}},
        OffsetCase{"too_large_again", {-4, -5, -6, -7, -8}, adapt<100, true, false, true>, {-1, -2, -3, -4, -5}},
        OffsetCase{"share_low", {-1, -2, -3, -4, -5}, adapt<27, false, false, false>, {-2, -3, -4, -5, -6}},
        OffsetCase{"share_none", {-1, -2, -3, -4, -5}, adapt<0, false, false, false>, {-4, -5, -6, -7, -8}},
        OffsetCase{"too_small_again", {-1, -2, -3, -4, -5}, adapt<100, false, true, true>, {-3, -4, -5, -6, -7}},
        OffsetCase{"steady", {-4, -5, -6, -7, -8}, adapt<100, false, false, false>, {-4, -5, -6, -7, -8}},
        OffsetCase{"steady_at_the_ceiling", {0, 0, -1, -2, -3}, adapt<100, false, false, false>, {0, -1, -2, -3, -4}},
        OffsetCase{"steady_at_the_floor", {-5, -6, -7, -8, -8}, adapt<100, false, false, false>, {-4, -5, -6, -7, -8}}),
    [](const ::testing::TestParamInfo<OffsetCase>& i) { return std::string(i.param.name); });

// --- On the simulated engine ---------------------------------------------

class H265CameraEngineTest : public VencTest {};

VencH265Param camera_param(int rc_mode) {
  VencH265Param p = h265test::default_param(1024 * 1024, 25, 16, 64);  // at most 3 Mbit/s: camera case
  p.sRc.eRcMode = rc_mode;
  return p;
}

// `d` set up for w x h in the camera case.
::testing::AssertionResult camera_init(Device& d, VencH265Param p, int w, int h) {
  if (d.set(VENC_IndexParamH265Param, &p) != 0) return ::testing::AssertionFailure() << "index 768 refused";
  if (d.init(static_cast<uint32_t>(w), static_cast<uint32_t>(h)) != 0) return ::testing::AssertionFailure() << "init";
  if (!d.ctx()->is_ipc_case) return ::testing::AssertionFailure() << "not the camera case";
  return ::testing::AssertionSuccess();
}

// The camera QP map goes to the engine for a P frame after a P frame while
// the scene moves, and only while its share of edge blocks is below 15 %.
TEST_F(H265CameraEngineTest, QpMapReachesTheEngineForAMovingEdge) {
  Device d;
  ASSERT_TRUE(camera_init(d, camera_param(3), 800, 448)) << all_lines();
  h265_ctx* ctx = d.ctx();
  ASSERT_TRUE(ctx->ipc_qpmap.on);
  ASSERT_NE(ctx->img_binary_addr_vir, nullptr);
  ASSERT_NE(ctx->ctu_info_output_addr_vir, nullptr);
  ASSERT_NE(ctx->ctu_mode_ctrl_addr_vir, nullptr);
  auto* mask = static_cast<uint8_t*>(ctx->img_binary_addr_vir);
  auto set_entry = [&](int x, int y, uint16_t v) {
    std::memcpy(mask + (static_cast<size_t>(y) * 28 + x) * 2, &v, 2);
  };
  for (int x = 10; x <= 12; ++x) set_entry(x, 5, 0xFFFF);
  ctx->cur.type = 1;
  ctx->frame_qp = 40;
  ctx->attempts = 1;
  ctx->vbr_motion = 1;
  h265IpcQpMapFrame(ctx);  // the frame before was the IDR
  EXPECT_FALSE(ctx->ipc_qpmap.used);
  EXPECT_EQ(ve_reg_read(ctx->enc_regs, H265_REG_QPMAP_ADDR), 0u);
  h265IpcQpMapFrame(ctx);
  ASSERT_TRUE(ctx->ipc_qpmap.used);
  EXPECT_EQ(ve_reg_read(ctx->enc_regs, H265_REG_QPMAP_ADDR), h265Phy(ctx, ctx->ctu_mode_ctrl_addr_vir));
  EXPECT_NE(ve_reg_read(ctx->enc_regs, H265_REG_TOOLS) & H265_TOOLS_QPMAP_EN, 0u);
  const auto* map = static_cast<const uint8_t*>(ctx->ctu_mode_ctrl_addr_vir);
  const int cols = ctx->ctu_cols;
  ASSERT_EQ(cols, 25);
  for (int x = 0; x < cols; ++x) {
    const bool edge = x == 8 || x == 9 || x == 13 || x == 14;
    for (int k = 0; k < 4; ++k) {
      const uint8_t e = map[(5 * cols + x) * 4 + k];
      if (edge) {
        EXPECT_GE(e & 0x3F, 30) << x;
        EXPECT_LE(e & 0x3F, 49) << x;
        EXPECT_NE(e & 0x80, 0) << x;
      } else {
        EXPECT_EQ(e, 0) << x;
      }
    }
  }
  // A still scene leaves the map out.
  ctx->vbr_motion = 0;
  ve_reg_write(ctx->enc_regs, H265_REG_QPMAP_ADDR, 0);
  h265IpcQpMapFrame(ctx);
  EXPECT_FALSE(ctx->ipc_qpmap.used);
  EXPECT_EQ(ve_reg_read(ctx->enc_regs, H265_REG_QPMAP_ADDR), 0u);
  // Edges everywhere: the share is too high for the map.
  ctx->vbr_motion = 1;
  for (int y = 0; y < ctx->ctu_rows; ++y)
    for (int x = 0; x < cols; x += 4) set_entry(x, y, 0xFFFF);
  h265IpcQpMapFrame(ctx);
  EXPECT_GT(ctx->ipc_qpmap.edge_share, 15.0f);
  EXPECT_FALSE(ctx->ipc_qpmap.used);
}

// An H.265 device on the simulated engine with one input picture in
// engine memory.
class EngineRun {
 public:
  EngineRun(int w, int h) : w_(w), h_(h) {
    pic_ = venctest::alloc_input_picture(w * h * 3 / 2, &ve_, &vctx_, &mem_);
  }
  ~EngineRun() {
    if (pic_ != nullptr) mem_->pfree(pic_, ve_, vctx_);
    if (vctx_ != nullptr) ve_->veRelease(vctx_);
    if (mem_ != nullptr) mem_->close();
  }
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;
  Device& device() { return d_; }
  h265_ctx* ctx() { return d_.ctx(); }
  int init() { return pic_ != nullptr ? d_.init(static_cast<uint32_t>(w_), static_cast<uint32_t>(h_)) : -1; }
  int encode(const std::vector<uint8_t>& nv12, int64_t pts) {
    const int luma = w_ * h_;
    std::memcpy(pic_, nv12.data(), static_cast<size_t>(luma) * 3 / 2);
    mem_->flush_cache(pic_, luma * 3 / 2);
    VencInputBuffer in{};
    in.nPts = pts;
    in.pAddrVirY = pic_;
    in.pAddrVirC = pic_ + luma;
    in.pAddrPhyY = mem_->cpu_get_phyaddr(pic_);
    in.pAddrPhyC = in.pAddrPhyY + static_cast<uint32_t>(luma);
    return video_encoder_h265.encode(d_.handle(), &in);
  }

 private:
  int w_, h_;
  Device d_;
  VeOpsS* ve_ = nullptr;
  VeContext* vctx_ = nullptr;
  MemOpsS* mem_ = nullptr;
  uint8_t* pic_ = nullptr;
};

// A still, smoothly shaded background that no shift within the search
// range reproduces, with a textured square of `side` pixels at (sx, sy);
// the texture moves with the square.
std::vector<uint8_t> square_scene(int w, int h, int sx, int sy, int side) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2, 128);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int v = static_cast<int>(110 + 40 * std::sin(x / 13.0) * std::cos(y / 17.0) + 20 * std::sin((x * x + y * y) / 5000.0));
      if (x >= sx && x < sx + side && y >= sy && y < sy + side) {
        const unsigned t = static_cast<unsigned>((x - sx) * 37 + (y - sy) * 91);
        v = (t * 2654435761u >> 24) % 2 ? 230 : 20;
      }
      p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(v);
    }
  return p;
}

// The moving square on the engine at a width that is not a multiple of
// 128: its mask blocks lie on the square's positions, the region box
// follows it, and the camera case counts the frames as moving.
TEST_F(H265CameraEngineTest, MovingSquareDrivesMaskRegionAndMotionState) {
  const int w = 800, h = 448, side = 96, sy = 160;
  EngineRun run(w, h);
  VencH265Param p = camera_param(0);
  ASSERT_EQ(run.device().set(VENC_IndexParamH265Param, &p), 0);
  uint8_t smart[4] = {1, 0, 0, 0};
  ASSERT_EQ(run.device().set(VENC_IndexParamSmartFuntion, smart), 0);
  ASSERT_EQ(run.init(), 0) << all_lines();
  h265_ctx* ctx = run.ctx();
  ASSERT_TRUE(ctx->is_ipc_case);
  ASSERT_EQ(ctx->c128, 28);
  auto sx_of = [](int f) { return 160 + 16 * f; };
  for (int f = 0; f < 12; ++f) {
    ASSERT_EQ(run.encode(square_scene(w, h, sx_of(f), sy, side), f * 40000), 0) << f << all_lines();
    if (f < 3) continue;
    // The mask of frame f: the square's blocks at f and f - 1, within one
    // block.
    std::vector<uint8_t> bin(static_cast<size_t>(4 * ctx->ctu_cols * ctx->ctu_rows), 0);
    h265UnpackMask(static_cast<const uint8_t*>(ctx->img_binary_addr_vir), ctx->c128, ctx->ctu_cols, ctx->ctu_rows,
                   bin.data());
    const int c2 = 2 * ctx->ctu_cols;
    const int x0 = sx_of(f - 1) / 16, x1 = (sx_of(f) + side - 1) / 16, y0 = sy / 16, y1 = (sy + side - 1) / 16;
    int moving = 0;
    for (int y = 0; y < 2 * ctx->ctu_rows; ++y)
      for (int x = 0; x < c2; ++x) {
        if (!bin[static_cast<size_t>(y * c2 + x)]) continue;
        ++moving;
        EXPECT_TRUE(x >= x0 - 1 && x <= x1 + 1 && y >= y0 - 1 && y <= y1 + 1) << f << ": " << x << "," << y;
      }
    for (int y = y0 + 1; y < y1; ++y)
      for (int x = sx_of(f) / 16 + 1; x < (sx_of(f) + side - 1) / 16; ++x)
        EXPECT_EQ(bin[static_cast<size_t>(y * c2 + x)], 1) << f << ": " << x << "," << y;
    EXPECT_GT(moving, 0) << f;
    // The regions of frame f come from the mask of frame f - 1.
    ASSERT_EQ(ctx->smart.regions.size(), 1u) << f;
    const VencBlockRect& r = ctx->smart.regions[0];
    const int px0 = sx_of(f - 2) / 16, px1 = (sx_of(f - 1) + side - 1) / 16;
    EXPECT_GE(r.left, px0 - 5) << f;
    EXPECT_LE(r.left, px0 - 3) << f;
    EXPECT_GE(r.right, px1 + 3) << f;
    EXPECT_LE(r.right, std::min(px1 + 5, ctx->mb_cols - 1)) << f;
    EXPECT_GE(r.top, y0 - 5) << f;
    EXPECT_LE(r.bottom, y1 + 5) << f;
    EXPECT_EQ(ctx->vbr_motion, 1) << f;
  }
  EXPECT_EQ(ve_reg_read(ctx->enc_regs, H265_REG_ROI_EN) & 1u, 1u);
}

// The motion-search words of the smart function (a switch byte and two
// values) reach the engine with every frame of the smart function, also
// where AVBR switches the regions off (its first frames); with the switch
// on the engine keeps every vector within the window of the first value,
// with it off (or without the smart function) it finds the square's step.
TEST_F(H265CameraEngineTest, MotionSearchWordsHoldTheVectors) {
  struct Case {
    const char* name;
    int rc_mode;  // 0 with the smart function set, 2 (AVBR, which sets it)
    bool smart;
    uint8_t on;
    int window;
    bool bounded;  // every vector within the window, else the step is found
  } cases[] = {
      {"WindowBelowTheStep", 0, true, 1, 3, true},
      {"WindowAboveTheStep", 0, true, 1, 12, false},
      {"SwitchOff", 0, true, 0, 3, false},
      {"AvbrFirstFramesToo", 2, true, 1, 3, true},
      {"WithoutTheSmartFunction", 0, false, 1, 3, false},
  };
  const int w = 320, h = 192, side = 64, sy = 64, step = 8;
  for (const Case& c : cases) {
    EngineRun run(w, h);
    VencH265Param p = h265test::default_param(4 * 1024 * 1024, 25, 16, 64);
    p.sRc.eRcMode = c.rc_mode;
    ASSERT_EQ(run.device().set(VENC_IndexParamH265Param, &p), 0);
    int product_case = 0;
    ASSERT_EQ(run.device().set(VENC_IndexParamProductCase, &product_case), 0);
    if (c.smart && c.rc_mode != 2) {
      uint8_t smart[4] = {1, 0, 0, 0};
      ASSERT_EQ(run.device().set(VENC_IndexParamSmartFuntion, smart), 0);
    }
    uint8_t search[12] = {c.on, 0xEE, 0xEE, 0xEE};  // padding after the switch byte is not passed on
    const uint32_t window = static_cast<uint32_t>(c.window) | static_cast<uint32_t>(c.window) << 8, third = 0x1234;
    std::memcpy(search + 4, &window, 4);
    std::memcpy(search + 8, &third, 4);
    ASSERT_EQ(run.device().set(VENC_IndexParamSmartEngine, search), 0);
    ASSERT_EQ(run.init(), 0) << all_lines();
    h265_ctx* ctx = run.ctx();
    for (int f = 0; f < 5; ++f) {
      ASSERT_EQ(run.encode(square_scene(w, h, 64 + step * f, sy, side), f * 40000), 0) << c.name << f << all_lines();
      ASSERT_EQ(ctx->smart_flag != 0, c.smart) << c.name;
      const uint32_t words[3] = {ve_reg_read(ctx->enc_regs, H265_REG_MOTION_SEARCH0),
                                 ve_reg_read(ctx->enc_regs, H265_REG_MOTION_SEARCH0 + 4),
                                 ve_reg_read(ctx->enc_regs, H265_REG_MOTION_SEARCH0 + 8)};
      const uint32_t want[3] = {c.smart ? c.on : 0u, c.smart ? window : 0u, c.smart ? third : 0u};
      for (int i = 0; i < 3; ++i) EXPECT_EQ(words[i], want[i]) << c.name << " frame " << f << " word " << i;
      if (f == 0) continue;
      ASSERT_GE(ctx->rec_slot, 0);
      const uint8_t* mv = static_cast<const uint8_t*>(ctx->mv_addr_vir[static_cast<size_t>(ctx->rec_slot)]);
      ctx->memops->flush_cache(const_cast<uint8_t*>(mv), ctx->tmv_len);
      const int row = h265MvRowCtus(ctx->c128);
      int found = 0, outside = 0;
      for (int cy = 0; cy < ctx->ctu_rows; ++cy)
        for (int cx = 0; cx < ctx->ctu_cols; ++cx)
          for (int k = 0; k < 4; ++k) {
            uint32_t raw;
            std::memcpy(&raw, mv + (static_cast<size_t>(cy) * row + cx) * 16 + 4 * k, 4);
            const H265MvWord m = h265DecodeMvWord(raw);
            if (m.intra) continue;
            found += m.mv_x == -step && m.mv_y == 0;
            outside += std::abs(m.mv_x) > c.window || std::abs(m.mv_y) > c.window;
          }
      if (c.bounded) {
        EXPECT_EQ(outside, 0) << c.name << " frame " << f;
      } else {
        EXPECT_GE(found, 4) << c.name << " frame " << f;  // the square's inner blocks
      }
    }
  }
}

// A still, flat scene: no vectors and no moving blocks, so class 0 from
// the first analysed P frame on, with every block of the output counted.
TEST_F(H265CameraEngineTest, StillSceneIsClassZero) {
  const int w = 720, h = 288;
  EngineRun run(w, h);
  VencH265Param p = camera_param(0);
  ASSERT_EQ(run.device().set(VENC_IndexParamH265Param, &p), 0);
  ASSERT_EQ(run.init(), 0) << all_lines();
  h265_ctx* ctx = run.ctx();
  ASSERT_EQ(ctx->cam.motion_class, 3);
  const std::vector<uint8_t> still(static_cast<size_t>(w) * h * 3 / 2, 100);
  for (int f = 0; f < 6; ++f) {
    ASSERT_EQ(run.encode(still, f * 40000), 0) << f << all_lines();
    if (f == 0) continue;
    EXPECT_EQ(ctx->cam.motion_class, 0) << f;
    EXPECT_FALSE(ctx->cam.large_motion) << f;
    EXPECT_EQ(ctx->cam.mv.all(), ctx->mb_cols * ctx->mb_rows) << f;
    EXPECT_EQ(ctx->cam.mv.inter - ctx->cam.mv.zero, 0) << f;
    if (f >= 2) {
      EXPECT_EQ(ctx->vbr_motion, 0) << f;
    }
  }
  EXPECT_FLOAT_EQ(ctx->move_percent, 0.0f);
}

struct TuningCase {
  const char* name;
  int type, motion_class, qp;
  bool large, still;
  uint32_t intra_coef, merge_skip, switches, lambda;
};

class H265CameraTuningTest : public VencTest, public ::testing::WithParamInterface<TuningCase> {};

// The camera-case words the frame gets after the frame encoder's own.
TEST_P(H265CameraTuningTest, EngineWords) {
  const TuningCase& c = GetParam();
  Device d;
  ASSERT_TRUE(camera_init(d, camera_param(0), 320, 192)) << all_lines();
  h265_ctx* ctx = d.ctx();
  ctx->cur.type = c.type;
  ctx->frame_qp = c.qp;
  ctx->attempts = 1;
  ctx->cam.motion_class = c.motion_class;
  ctx->cam.large_motion = c.large;
  ctx->cam.class_intra_coef = c.large ? 24 : 31;
  ctx->cam.intra_switches = c.large ? 3u : 0u;
  ctx->cam.nearly_still = c.still;
  ctx->cam.smoothed_share = 4;
  ctx->cam.mv.intra_share = 1;
  ve_reg_write(ctx->enc_regs, H265_REG_LAMBDA, 400u | 800u << 16);
  h265ProgramCameraTuning(ctx);
  EXPECT_EQ(ve_reg_read(ctx->enc_regs, H265_REG_INTRA_COEF), c.intra_coef);
  EXPECT_EQ(ve_reg_read(ctx->enc_regs, H265_REG_MERGE_SKIP_COEF), c.merge_skip);
  EXPECT_EQ(ve_reg_read(ctx->enc_regs, H265_REG_MODE_DECISION) & 3u, c.switches);
  EXPECT_EQ(ve_reg_read(ctx->enc_regs, H265_REG_LAMBDA), c.lambda);
}

constexpr uint32_t coefs(uint32_t c, uint32_t one) { return c | c << 8 | c << 16 | one << 24; }
constexpr uint32_t merge_skip(uint32_t merge, uint32_t skip) { return merge | skip << 8; }

INSTANTIATE_TEST_SUITE_P(
    Frames, H265CameraTuningTest,
    ::testing::Values(
        // P frame, class 1 at QP 45: 28 - 3 for intra and skip, merge + 4.
        TuningCase{"p_class1", 1, 1, 45, false, false, coefs(31, 25), merge_skip(29, 25), 1, 400u | 800u << 16},
        // Nearly still: 18 - 2.
        TuningCase{"p_still", 1, 0, 30, false, true, coefs(31, 16), merge_skip(20, 16), 1, 400u | 800u << 16},
        // Large motion: intra coefficients 24, lambda up by a quarter.
        TuningCase{"p_large", 1, 3, 30, true, false, coefs(24, 28), merge_skip(32, 28), 1, 500u | 1000u << 16},
        // I frames keep the configured coefficients and switches.
        TuningCase{"idr", 18, 1, 37, false, false, coefs(31, 31), merge_skip(32, 31), 0, 400u | 800u << 16}),
    [](const ::testing::TestParamInfo<TuningCase>& i) { return std::string(i.param.name); });

TEST_F(H265CameraEngineTest, SmoothedIntraShareDecaysOnIntraFrames) {
  Device d;
  ASSERT_TRUE(camera_init(d, camera_param(0), 320, 192)) << all_lines();
  h265_ctx* ctx = d.ctx();
  ctx->cam.smoothed_share = 8;
  ctx->cur.type = 18;
  ctx->attempts = 1;
  h265ProgramCameraTuning(ctx);
  EXPECT_FLOAT_EQ(ctx->cam.smoothed_share, 6);
  ctx->attempts = 2;  // a second attempt of the same frame
  h265ProgramCameraTuning(ctx);
  EXPECT_FLOAT_EQ(ctx->cam.smoothed_share, 6);
  ctx->cur.type = 1;
  ctx->attempts = 1;
  ctx->cam.motion_class = 0;
  ctx->cam.mv.intra_share = 20;  // far outside the class's band
  h265ProgramCameraTuning(ctx);
  EXPECT_FLOAT_EQ(ctx->cam.smoothed_share, 0.7f * 6 + 0.3f * 20);
  EXPECT_EQ(ve_reg_read(ctx->enc_regs, H265_REG_MODE_DECISION) >> 8, static_cast<uint32_t>((0.7f * 6 + 0.3f * 20) * 100));
}

class H265ChromaOffsetTest : public VencTest, public ::testing::WithParamInterface<int> {};

// The engine codes chroma with the offset the PPS signals, at every QP of
// the camera case.
TEST_P(H265ChromaOffsetTest, EngineFieldIsThePpsOffset) {
  const int qp = GetParam();
  Device d;
  VencH265Param p = camera_param(4);
  p.sRc.bFixQp = 1;
  p.sRc.nFixQpI = qp;
  p.sRc.nFixQpP = qp;
  ASSERT_TRUE(camera_init(d, p, 320, 192)) << all_lines();
  h265_ctx* ctx = d.ctx();
  VeOpsS* ve = nullptr;
  VeContext* vctx = nullptr;
  MemOpsS* mem = nullptr;
  const int luma = 320 * 192;
  uint8_t* pic = venctest::alloc_input_picture(luma * 3 / 2, &ve, &vctx, &mem);
  ASSERT_NE(pic, nullptr);
  for (int i = 0; i < luma * 3 / 2; ++i) pic[i] = static_cast<uint8_t>(i < luma ? (i * 7) & 0xFF : 128);
  mem->flush_cache(pic, luma * 3 / 2);
  for (int f = 0; f < 3; ++f) {
    VencInputBuffer in{};
    in.nPts = f * 40000;
    in.pAddrVirY = pic;
    in.pAddrVirC = pic + luma;
    in.pAddrPhyY = mem->cpu_get_phyaddr(pic);
    in.pAddrPhyC = in.pAddrPhyY + static_cast<uint32_t>(luma);
    ASSERT_EQ(video_encoder_h265.encode(d.handle(), &in), 0) << all_lines();
    const uint32_t w = ve_reg_read(ctx->enc_regs, H265_REG_QP);
    EXPECT_EQ(static_cast<int>(w & 0x3F), qp) << f;
    const int field = static_cast<int>(w >> H265_QP_CHROMA_SHIFT & 0x1F);
    EXPECT_EQ(field >= 16 ? field - 32 : field, -4) << f;
    EXPECT_EQ(ctx->chroma_qp_offset, -4);
  }
  mem->pfree(pic, ve, vctx);
  ve->veRelease(vctx);
  mem->close();
}

INSTANTIATE_TEST_SUITE_P(Qps, H265ChromaOffsetTest, ::testing::Values(30, 47, 50));

}  // namespace
