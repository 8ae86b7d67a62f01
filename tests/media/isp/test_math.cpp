// ISP math helpers: the edge table of rounding, extreme search,
// interpolation, convolution and table resizing.
#include <gtest/gtest.h>

#include <vector>

#include "isp_math.h"

namespace {

// Half up means ties go toward plus infinity: -24 is -1.5 sixteenths and gives -1, not -2, while
// 24 gives 2 and 23 stays at 1.
TEST(IspMath, Round16RoundsHalfUp) {
  struct Case {
    int a, want;
  } cases[] = {{24, 2}, {23, 1}, {0, 0}, {8, 1}, {7, 0}, {16, 1}, {-24, -1}, {4095, 256}};
  for (const Case& c : cases) EXPECT_EQ(isp_round16(c.a), c.want) << c.a;
}

// Each search returns an index, and ties go to the lowest one. The exception is index 0 excluded:
// among equal values the answer is then the last index, 3 in the first case, so callers can't rely
// on "first" there.
TEST(IspMath, ExtremeSearchKeepsTheFirstAndSkipsTheExcluded) {
  struct Case {
    std::vector<int> v;
    int excluded, min, min_except, max, max_except;
  } cases[] = {
      {{5, 5, 5, 5}, 0, 0, 3, 0, 3},        // equal values: first, or the last when 0 is excluded
      {{5, 5, 5, 5}, 2, 0, 0, 0, 0},
      {{3, 1, 4, 1, 5}, 1, 1, 3, 4, 4},     // the second 1 only counts once the first is excluded
      {{9, 2, 7}, 0, 1, 1, 0, 2},
      {{-4, 8, -9, 8}, 2, 2, 0, 1, 1},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.v.size());
    EXPECT_EQ(isp_argmin(c.v.data(), n), c.min);
    EXPECT_EQ(isp_argmin_except(c.v.data(), n, c.excluded), c.min_except);
    EXPECT_EQ(isp_argmax(c.v.data(), n), c.max);
    EXPECT_EQ(isp_argmax_except(c.v.data(), n, c.excluded), c.max_except);
  }
  const int one = 7;
  // An empty array gives -1, so a result must be checked before it is used as an index.
  EXPECT_EQ(isp_argmin(&one, 0), -1);
  EXPECT_EQ(isp_argmin_except(&one, 1, 0), -1);  // nothing left to choose
}

// A zero-width interval (x0 == x1) returns y0 instead of dividing by zero. Outside the interval
// the line is extended, not clamped: x = 15 on 0..10 gives 150.
TEST(IspMath, InterpolationEdges) {
  struct Case {
    int x, x0, x1, y0, y1, want;
  } cases[] = {{5, 3, 3, 40, 90, 40},        {0, 0, 10, 0, 100, 0},    {10, 0, 10, 0, 100, 100},
               {5, 0, 10, 0, 100, 50},       {15, 0, 10, 0, 100, 150}, {-5, 0, 10, 0, 100, -50},
               {7, 0, 10, 100, 0, 30},       {3, 0, 4, 0, 1, 0},       // truncation toward zero
               {1 << 20, 0, 1 << 21, 0, 1 << 20, 1 << 19}};           // no 32-bit overflow
  for (const Case& c : cases) EXPECT_EQ(isp_interp(c.x, c.x0, c.x1, c.y0, c.y1), c.want) << c.x;
}

// Coefficients are scaled by 1024, so a single 1024 copies the input. The output must be cleared
// first and hold n + m - 1 values. With two halves, sm[3] = 1 + (30 + 4000) / 2 = 2016, and the
// tail sm[4] = 1 + 4000 / 2 = 2001.
TEST(IspMath, ConvolutionAddsIntoTheOutput) {
  const int in[4] = {10, -20, 30, 4000};
  const int unit[1] = {1024};
  int out[4] = {};
  isp_conv(in, unit, out, 4, 1);
  EXPECT_EQ(std::vector<int>(out, out + 4), std::vector<int>(in, in + 4));
  const int half[2] = {512, 512};
  int sm[5] = {1, 1, 1, 1, 1};
  isp_conv(in, half, sm, 4, 2);
  EXPECT_EQ(std::vector<int>(sm, sm + 5), (std::vector<int>{6, -4, 6, 2016, 2001}));
}

TEST(IspMath, SumAndStandardDeviation) {
  const int v[4] = {2, 4, 4, 6};
  EXPECT_EQ(isp_sum(v, 4), 16);
  // The mean of the squares is 72 / 4 = 18 and the squared mean is 16; the root 1.41 is cut to 1.
  EXPECT_EQ(isp_std_dev(v, 4), 1);  // sqrt(18 - 16)
  const int flat[3] = {9, 9, 9};
  EXPECT_EQ(isp_std_dev(flat, 3), 0);
  EXPECT_EQ(isp_std_dev(v, 0), 0);
}

// Both work in place. Mirroring reverses the columns and flipping the rows, so the second pair of
// checks sees the two combined, a half turn that brings 63 to the front.
TEST(IspMath, MirrorAndFlip) {
  int m[8][8];
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) m[r][c] = r * 8 + c;
  isp_mirror8x8(m);
  EXPECT_EQ(m[0][0], 7);
  EXPECT_EQ(m[3][7], 24);
  isp_flip8x8(m);
  EXPECT_EQ(m[0][0], 63);
  EXPECT_EQ(m[7][7], 0);
}

TEST(IspMath, ResizeKeepsTheCornerAndInterpolates) {
  std::vector<double> src(100);
  for (int i = 0; i < 100; ++i) src[i] = i;  // value = 10 * row + column
  std::vector<double> dst(100 * 20, -1);
  EXPECT_EQ(isp_resize_bilinear(src.data(), dst.data(), 10, 10, 20, 100), 0);
  EXPECT_DOUBLE_EQ(dst[0], 0.0);
  // Row i maps to 9/100 * i, column j to 9/20 * j: a plane stays a plane.
  EXPECT_NEAR(dst[50 * 20 + 10], 10 * 4.5 + 4.5, 1e-9);
  // The step is (source - 1) / target, so the last target row lands on 8.91 and never quite
  // reaches source row 9.
  EXPECT_NEAR(dst[99 * 20 + 19], 10 * 8.91 + 8.55, 1e-9);
  // A single-row source has no neighbour below: the row is repeated.
  const double row[3] = {1, 2, 3};
  double out[2 * 3];
  EXPECT_EQ(isp_resize_bilinear(row, out, 3, 1, 3, 2), 0);
  EXPECT_NEAR(out[3], 1.0, 1e-12);
  // A source without rows is refused with -1.
  EXPECT_EQ(isp_resize_bilinear(row, out, 3, 0, 3, 2), -1);
}

// Success is 1, not 0, and size errors are negative: -4 from the sum, -5 from the product. The
// first product element is 1*1 + 2*3 + 3*5 = 22.
TEST(IspMath, MatrixProductSumAndSizeErrors) {
  isp_matrix* a = isp_matrix_create(2, 3);
  isp_matrix* b = isp_matrix_create(3, 2);
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 6; ++i) {
    a->data[i / 3][i % 3] = i + 1;
    b->data[i / 2][i % 2] = i + 1;
  }
  isp_matrix* p = nullptr;
  ASSERT_EQ(isp_matrix_mul(a, b, &p), 1);
  EXPECT_DOUBLE_EQ(p->data[0][0], 22);
  EXPECT_DOUBLE_EQ(p->data[1][1], 64);
  isp_matrix* s = nullptr;
  EXPECT_EQ(isp_matrix_add(a, b, &s), -4);
  EXPECT_EQ(isp_matrix_mul(a, a, &s), -5);
  ASSERT_EQ(isp_matrix_add(p, p, &s), 1);
  EXPECT_DOUBLE_EQ(s->data[1][0], 2 * p->data[1][0]);
  a->companion = isp_matrix_create(1, 1);  // freed with its owner
  isp_matrix_free(a);
  isp_matrix_free(b);
  isp_matrix_free(p);
  isp_matrix_free(s);
  isp_matrix_free(nullptr);
}

}  // namespace
