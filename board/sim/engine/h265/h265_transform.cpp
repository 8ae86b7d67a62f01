// Transform and quantisation of the H.265 slice coder.
#include "h265_transform.h"

#include <algorithm>
#include <cstdlib>

namespace board::sim::h265 {
namespace {

// |coefficient| of the 32-point matrix for the angle m*pi/64, m = 0..32.
constexpr int kCos[33] = {64, 90, 90, 90, 89, 88, 87, 85, 83, 82, 80, 78, 75, 73, 70, 67, 64,
                          61, 57, 54, 50, 46, 43, 38, 36, 31, 25, 22, 18, 13, 9,  4,  0};

struct Matrix {
  int8_t c[32][32];  // c[k][i]: basis k at sample i
  Matrix() {
    for (int k = 0; k < 32; ++k)
      for (int i = 0; i < 32; ++i) {
        if (k == 0) {
          c[k][i] = 64;
          continue;
        }
        const int m = ((2 * i + 1) * k) % 128;
        int v;
        if (m <= 32)
          v = kCos[m];
        else if (m <= 64)
          v = -kCos[64 - m];
        else if (m <= 96)
          v = -kCos[m - 64];
        else
          v = kCos[128 - m];
        c[k][i] = static_cast<int8_t>(v);
      }
  }
};

const Matrix& matrix() {
  static const Matrix m;
  return m;
}

int log2_of(int n) { return n == 4 ? 2 : n == 8 ? 3 : n == 16 ? 4 : 5; }

constexpr int kQuantScale[6] = {26214, 23302, 20560, 18396, 16384, 14564};
constexpr int kLevelScale[6] = {40, 45, 51, 57, 64, 72};

}  // namespace

void forward_dct(const int16_t* residual, int n, int32_t* coeffs) {
  const Matrix& t = matrix();
  const int step = 32 / n, lg = log2_of(n);
  const int shift1 = lg - 1, shift2 = lg + 6;
  int32_t tmp[32 * 32];
  for (int y = 0; y < n; ++y)
    for (int k = 0; k < n; ++k) {
      int64_t s = 0;
      for (int x = 0; x < n; ++x) s += t.c[k * step][x] * residual[y * n + x];
      tmp[y * n + k] = static_cast<int32_t>((s + (1 << (shift1 - 1))) >> shift1);
    }
  for (int k = 0; k < n; ++k)
    for (int x = 0; x < n; ++x) {
      int64_t s = 0;
      for (int y = 0; y < n; ++y) s += t.c[k * step][y] * tmp[y * n + x];
      coeffs[k * n + x] = static_cast<int32_t>((s + (1 << (shift2 - 1))) >> shift2);
    }
}

void inverse_dct(const int32_t* coeffs, int n, int16_t* residual) {
  const Matrix& t = matrix();
  const int step = 32 / n;
  int32_t g[32 * 32];
  // Columns first: g[y][x] from the coefficients d[v][x] of column x.
  for (int x = 0; x < n; ++x)
    for (int y = 0; y < n; ++y) {
      int64_t s = 0;
      for (int v = 0; v < n; ++v) s += t.c[v * step][y] * coeffs[v * n + x];
      const int64_t e = (s + 64) >> 7;
      g[y * n + x] = static_cast<int32_t>(std::clamp<int64_t>(e, -32768, 32767));
    }
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      int64_t s = 0;
      for (int u = 0; u < n; ++u) s += t.c[u * step][x] * g[y * n + u];
      residual[y * n + x] = static_cast<int16_t>((s + 2048) >> 12);
    }
}

int quantize(int32_t* coeffs, int n, int qp, bool intra) {
  const int lg = log2_of(n);
  const int qbits = 14 + qp / 6 + (7 - lg);
  const int64_t offset = static_cast<int64_t>(intra ? 171 : 85) << (qbits - 9);
  const int scale = kQuantScale[qp % 6];
  int nz = 0;
  for (int i = 0; i < n * n; ++i) {
    const int64_t a = std::llabs(static_cast<long long>(coeffs[i]));
    int64_t level = (a * scale + offset) >> qbits;
    level = std::min<int64_t>(level, 32767);
    coeffs[i] = static_cast<int32_t>(coeffs[i] < 0 ? -level : level);
    if (level) ++nz;
  }
  return nz;
}

void dequantize(const int32_t* levels, int n, int qp, int32_t* coeffs) {
  const int bd_shift = 8 + log2_of(n) - 5;
  const int64_t scale = static_cast<int64_t>(16 * kLevelScale[qp % 6]) << (qp / 6);
  for (int i = 0; i < n * n; ++i) {
    const int64_t v = (levels[i] * scale + (int64_t{1} << (bd_shift - 1))) >> bd_shift;
    coeffs[i] = static_cast<int32_t>(std::clamp<int64_t>(v, -32768, 32767));
  }
}

int chroma_qp(int qp_y, int offset) {
  static constexpr int kMap[14] = {29, 30, 31, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37};
  const int qpi = std::clamp(qp_y + offset, 0, 57);
  if (qpi < 30) return qpi;
  if (qpi > 43) return qpi - 6;
  return kMap[qpi - 30];
}

}  // namespace board::sim::h265
