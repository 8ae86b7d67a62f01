// ISP math helpers.
#include "isp_math.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

// An x outside x0..x1 is not clamped but extends the line. The division truncates toward zero, so
// results lean to y0: halfway from 0 to 7 gives 3, halfway from 7 to 0 gives 4.
int isp_interp(int x, int x0, int x1, int y0, int y1) {
  if (x0 == x1) return y0;
  // 64-bit product: tables of gains times light values overflow 32 bits.
  const int64_t d = static_cast<int64_t>(x - x0) * (y1 - y0) / (x1 - x0);
  return static_cast<int>(y0 + d);
}

// Adds to output, so the caller clears it first and provides n + k - 1 entries.
void isp_conv(const int* input, const int* kernel, int* output, int n, int k) {
  if (input == nullptr || kernel == nullptr || output == nullptr || n <= 0 || k <= 0) return;
  for (int i = 0; i <= n + k - 2; ++i) {
    // These bounds keep both j and i - j inside their arrays: with n = 4, k = 3 and i = 5, only j
    // = 3 remains.
    const int lo = std::max(0, i - k + 1), hi = std::min(i, n - 1);
    int acc = 0;
    // A kernel value of 1024 stands for 1. Each product is shifted on its own, so two products of
    // 600 add 0, not 1.
    for (int j = lo; j <= hi; ++j) acc += static_cast<int>((static_cast<int64_t>(input[j]) * kernel[i - j]) >> 10);
    output[i] += acc;
  }
}

namespace {

// Shared search behind the four argmin and argmax functions; returns an index, or -1 when there is
// nothing to choose from.
template <typename Better>
int pick(const int* v, int count, int excluded, Better better) {
  if (v == nullptr || count <= 0) return -1;
  // The starting entry must not be the excluded one, since it would then win without being
  // compared. Ties stay with the earliest entry, except that excluding 0 starts from the last
  // entry and lets that one win.
  int best = excluded == 0 ? count - 1 : 0;
  if (best == excluded) return -1;  // nothing but the excluded entry
  for (int i = 0; i < count; ++i)
    if (i != excluded && better(v[i], v[best])) best = i;
  return best;
}

}  // namespace

// No index equals -1, so nothing is excluded.
int isp_argmin(const int* v, int count) { return pick(v, count, -1, [](int a, int b) { return a < b; }); }
int isp_argmin_except(const int* v, int count, int excluded) {
  return pick(v, count, excluded, [](int a, int b) { return a < b; });
}
int isp_argmax(const int* v, int count) { return pick(v, count, -1, [](int a, int b) { return a > b; }); }
int isp_argmax_except(const int* v, int count, int excluded) {
  return pick(v, count, excluded, [](int a, int b) { return a > b; });
}

int isp_sum(const int* v, int count) {
  int s = 0;
  for (int i = 0; v != nullptr && i < count; ++i) s += v[i];
  return s;
}

// Mean of the squares minus square of the mean, in whole numbers: 10 and 20 give 250 - 225 = 25,
// hence 5. Truncation makes the result approximate for closely spaced values.
int isp_std_dev(const int* v, int count) {
  if (v == nullptr || count <= 0) return 0;
  int64_t sum = 0, sq = 0;
  for (int i = 0; i < count; ++i) {
    sum += v[i];
    sq += static_cast<int64_t>(v[i]) * v[i];
  }
  const int64_t mean = sum / count;
  const int64_t var = sq / count - mean * mean;
  return var > 0 ? static_cast<int>(std::sqrt(static_cast<double>(var))) : 0;
}

// Divides by 16 and adds back the highest dropped bit, so halves go up: 23 gives 1, 24 gives 2 and
// -24 gives -1.
int isp_round16(int a) { return (a >> 4) + ((a >> 3) & 1); }

void isp_mirror8x8(int map[8][8]) {
  // Only half the columns are visited; going through all eight would swap every pair back.
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 4; ++c) std::swap(map[r][c], map[r][7 - c]);
}

void isp_flip8x8(int map[8][8]) {
  // Stops at row 4 for the same reason.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 8; ++c) std::swap(map[r][c], map[7 - r][c]);
}

// The elements start at 0 and companion at null; the caller releases the matrix with
// isp_matrix_free.
isp_matrix* isp_matrix_create(int rows, int cols) {
  if (rows <= 0 || cols <= 0) return nullptr;
  auto* m = static_cast<isp_matrix*>(std::calloc(1, sizeof(isp_matrix)));
  if (m == nullptr) return nullptr;
  m->rows = rows;
  m->cols = cols;
  m->data = static_cast<double**>(std::calloc(static_cast<size_t>(rows), sizeof(double*)));
  if (m->data == nullptr) {
    std::free(m);
    return nullptr;
  }
  for (int r = 0; r < rows; ++r) {
    m->data[r] = static_cast<double*>(std::calloc(static_cast<size_t>(cols), sizeof(double)));
    // Rows not yet allocated are still null from calloc, so isp_matrix_free can release a partly
    // built matrix.
    if (m->data[r] == nullptr) {
      isp_matrix_free(m);
      return nullptr;
    }
  }
  return m;
}

void isp_matrix_free(isp_matrix* m) {
  if (m == nullptr) return;
  if (m->data)
    for (int r = 0; r < m->rows; ++r) std::free(m->data[r]);
  std::free(m->data);
  // Read before m is released, as the link lives inside it.
  isp_matrix* companion = m->companion;
  std::free(m);
  // A matrix may name itself as companion without being freed twice. Otherwise the chain has to
  // end in null.
  if (companion != m) isp_matrix_free(companion);
}

// The caller owns the new matrix. On an error *out is left untouched.
int isp_matrix_mul(const isp_matrix* a, const isp_matrix* b, isp_matrix** out) {
  if (a == nullptr || b == nullptr || out == nullptr || a->cols != b->rows) return -5;
  isp_matrix* m = isp_matrix_create(a->rows, b->cols);
  if (m == nullptr) return -6;
  for (int i = 0; i < a->rows; ++i)
    for (int j = 0; j < b->cols; ++j) {
      double s = 0;
      for (int k = 0; k < a->cols; ++k) s += a->data[i][k] * b->data[k][j];
      m->data[i][j] = s;
    }
  *out = m;
  return 1;
}

// Ownership and the handling of *out are as in isp_matrix_mul.
int isp_matrix_add(const isp_matrix* a, const isp_matrix* b, isp_matrix** out) {
  if (a == nullptr || b == nullptr || out == nullptr || a->rows != b->rows || a->cols != b->cols) return -4;
  isp_matrix* m = isp_matrix_create(a->rows, a->cols);
  if (m == nullptr) return -6;
  for (int i = 0; i < a->rows; ++i)
    for (int j = 0; j < a->cols; ++j) m->data[i][j] = a->data[i][j] + b->data[i][j];
  *out = m;
  return 1;
}

// Sizes are passed columns first. d must not overlap s, which is read throughout.
int isp_resize_bilinear(const double* s, double* d, int sc, int sr, int dc, int dr) {
  if (s == nullptr || d == nullptr || sc < 1 || sr < 1 || dc < 1 || dr < 1) return -1;
  for (int i = 0; i < dr; ++i) {
    // The step divides by dr, not dr - 1, so the last source row is approached but not reached: 5
    // rows into 8 sample at 0, 0.5, up to 3.5.
    const double y = static_cast<double>(sr - 1) / dr * i;
    const int iy = static_cast<int>(y);
    const double fy = y - iy;
    // A one-row (or one-column) source has no neighbour: stay on it.
    const int iy1 = std::min(iy + 1, sr - 1);
    for (int j = 0; j < dc; ++j) {
      const double x = static_cast<double>(sc - 1) / dc * j;
      const int ix = static_cast<int>(x);
      const double fx = x - ix;
      const int ix1 = std::min(ix + 1, sc - 1);
      d[i * dc + j] = (1 - fx) * (1 - fy) * s[iy * sc + ix] + fx * (1 - fy) * s[iy * sc + ix1] +
                      fy * (1 - fx) * s[iy1 * sc + ix] + fx * fy * s[iy1 * sc + ix1];
    }
  }
  return 0;
}

// The sign of d is ignored and width is clamped to 0..95. Row 10 comes from the fixed table
// instead of the formula.
int isp_bell(int width, int d) {
  static const int kRow10[11] = {32, 30, 27, 23, 19, 14, 10, 6, 3, 1, 1};
  width = std::clamp(width, 0, 95);
  if (d < 0) d = -d;
  if (d > width) return 0;
  if (width == 10) return kRow10[d];
  // A raised cosine over d^1.5: flat near the centre, reaching 0 at width + 1.
  const double x = std::pow(static_cast<double>(d) / (width + 1), 1.5);
  // Width 3 at distance 2 gives x of about 0.354 and a weight of 23. The lower bound of 1 keeps
  // distances up to width from rounding to 0, as width 95 at distance 95 would.
  return std::max(d == 0 ? 32 : 1, static_cast<int>(std::lround(16.0 * (1.0 + std::cos(M_PI * x)))));
}
