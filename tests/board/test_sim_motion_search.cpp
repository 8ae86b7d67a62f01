// The simulated engine's motion search block kernels against the padding
// rule they stand for (a sample outside the reference plane takes the
// value of the nearest one inside): fetched blocks, SADs and squared
// errors of blocks inside, across and wholly beyond each edge and corner
// of a plane whose size is no multiple of the block size, and a search
// result whose SAD and cost are those of its vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../../board/sim/engine/motion_search.h"

namespace {

using board::sim::IntMv;
using board::sim::MePlane;

constexpr int kW = 45, kH = 29;

std::vector<uint8_t> texture(int w, int h, uint32_t seed) {
  std::vector<uint8_t> v(static_cast<size_t>(w) * h);
  uint32_t s = seed;
  for (uint8_t& b : v) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(s >> 24);
  }
  return v;
}

uint8_t padded(const MePlane& p, int x, int y) {
  return p.data[static_cast<size_t>(std::clamp(y, 0, p.height - 1)) * p.stride + std::clamp(x, 0, p.width - 1)];
}

struct BlockCase {
  const char* name;
  int n, x, y;  // block size and the reference block's top-left sample
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class MeBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(MeBlocks, FollowThePaddingRule) {
  const BlockCase& c = GetParam();
  const std::vector<uint8_t> cur_pix = texture(kW, kH, 1), ref_pix = texture(kW, kH, 2);
  const MePlane cur{cur_pix.data(), kW, kW, kH}, ref{ref_pix.data(), kW, kW, kH};
  // The current block lies inside; the vector takes the reference block
  // to (c.x, c.y).
  const int x0 = std::clamp(c.x, 0, kW - c.n), y0 = std::clamp(c.y, 0, kH - c.n);
  const IntMv mv{c.x - x0, c.y - y0};
  std::vector<uint8_t> got(static_cast<size_t>(c.n) * c.n);
  board::sim::me_fetch(ref, c.x, c.y, c.n, got.data());
  uint32_t sad = 0, sse = 0;
  for (int r = 0; r < c.n; ++r)
    for (int col = 0; col < c.n; ++col) {
      const int want = padded(ref, c.x + col, c.y + r);
      ASSERT_EQ(got[static_cast<size_t>(r) * c.n + col], want) << "row " << r << " column " << col;
      const int d = cur_pix[static_cast<size_t>(y0 + r) * kW + x0 + col] - want;
      sad += static_cast<uint32_t>(std::abs(d));
      sse += static_cast<uint32_t>(d * d);
    }
  EXPECT_EQ(board::sim::me_sad(cur, x0, y0, c.n, ref, mv), sad);
  EXPECT_EQ(board::sim::me_sse(cur, x0, y0, c.n, ref, mv), sse);
  const uint8_t* a = cur_pix.data() + static_cast<size_t>(y0) * kW + x0;
  EXPECT_EQ(board::sim::me_block_sad(a, kW, got.data(), c.n, c.n), sad);
  EXPECT_EQ(board::sim::me_block_sse(a, kW, got.data(), c.n, c.n), sse);
}

const BlockCase kBlocks[] = {
    {"Inside16", 16, 9, 5},
    {"Inside8", 8, 30, 17},
    {"AcrossLeft", 16, -5, 6},
    {"AcrossRight", 16, kW - 11, 3},
    {"AcrossTop", 8, 12, -3},
    {"AcrossBottom", 8, 20, kH - 2},
    {"BeyondLeft", 16, -40, 4},
    {"BeyondRight", 16, kW + 3, 7},
    {"BeyondTop", 8, 5, -30},
    {"BeyondBottom", 16, 2, kH + 9},
    {"AcrossTopLeftCorner", 16, -7, -9},
    {"BeyondBottomRightCorner", 8, kW + 20, kH + 20},
    {"LastWholeBlock", 16, kW - 16, kH - 16},
};

INSTANTIATE_TEST_SUITE_P(Edges, MeBlocks, ::testing::ValuesIn(kBlocks),
                         [](const ::testing::TestParamInfo<BlockCase>& i) { return std::string(i.param.name); });

// The vector a search returns carries its own SAD (not a partial sum) and
// the cost SAD x 16 + lambda x bits against the predictor; no start is
// cheaper, and where the true motion is among the starts it wins.
TEST(MeSearch, ResultCarriesItsFullSadAndCost) {
  const int w = 96, h = 64;
  std::vector<uint8_t> ref_pix = texture(w, h, 3), cur_pix(ref_pix.size());
  // The current picture is the reference moved by (5, -3), with a little noise.
  const std::vector<uint8_t> noise = texture(w, h, 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      cur_pix[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(
          std::clamp(ref_pix[static_cast<size_t>(std::clamp(y - 3, 0, h - 1)) * w + std::clamp(x + 5, 0, w - 1)] +
                         (noise[static_cast<size_t>(y) * w + x] & 3), 0, 255));
  const MePlane cur{cur_pix.data(), w, w, h}, ref{ref_pix.data(), w, w, h};
  board::sim::MeParams p;
  p.lambda16 = 40;
  for (int n : {8, 16})
    for (int y0 = 0; y0 + n <= h; y0 += 24)
      for (int x0 = 0; x0 + n <= w; x0 += 20) {
        const IntMv pred{1, 0};
        const IntMv starts[] = {IntMv{}, IntMv{-8, 8}, IntMv{5, -3}};
        const board::sim::MeResult r = board::sim::me_search(cur, x0, y0, n, ref, pred, starts, 3, p);
        const uint32_t sad = board::sim::me_sad(cur, x0, y0, n, ref, r.mv);
        auto cost = [&](IntMv v, uint32_t s) {
          return s * 16 + static_cast<uint32_t>(p.lambda16 * (board::sim::me_mvd_bits(4 * (v.x - pred.x)) +
                                                             board::sim::me_mvd_bits(4 * (v.y - pred.y))));
        };
        EXPECT_EQ(r.sad, sad) << n << " at " << x0 << "," << y0;
        EXPECT_EQ(r.cost, cost(r.mv, sad)) << n << " at " << x0 << "," << y0;
        for (const IntMv& s : starts)
          EXPECT_LE(r.cost, cost(s, board::sim::me_sad(cur, x0, y0, n, ref, s))) << n << " at " << x0 << "," << y0;
        if (y0 >= 3 && x0 + n + 5 <= w) {
          EXPECT_EQ(r.mv, (IntMv{5, -3})) << n << " at " << x0 << "," << y0;
        }
      }
}

}  // namespace
