// Transform and quantisation of the H.265 slice coder.
//
// Both 2-D transforms run as two passes of a 1-D transform over strips of
// eight columns (four for the 4-point transform), with a transpose in
// between: every step of a pass works on a whole row of a strip, so the
// inner loops are contiguous and of fixed length and the compiler turns
// them into vector code. The 1-D transform is the even/odd decomposition
// of the basis (the even rows of the N-point basis are the N/2-point
// basis mirrored, the odd rows are antisymmetric), which gives exactly
// the sums of the plain matrix product with a fraction of the
// multiplications.
//
// Ranges (8-bit samples): every basis row has an absolute sum of at most
// 64 * N. The forward row pass takes residuals of -255..255 (its partial
// sums of up to 32 of them fit 16 bits) and its rounded results stay
// within +-32640, as do the final coefficients; the inverse passes take
// values clamped to 16 bits, so their sums stay below 64 * 32 * 32768.
// Products and sums fit int32; 16-bit inputs multiply to 32 bits.
#include "h265_transform.h"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "../block_size.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace board::sim::h265 {
namespace {

// |coefficient| of the 32-point matrix for the angle m*pi/64, m = 0..32.
constexpr int kCos[33] = {64, 90, 90, 90, 89, 88, 87, 85, 83, 82, 80, 78, 75, 73, 70, 67, 64,
                          61, 57, 54, 50, 46, 43, 38, 36, 31, 25, 22, 18, 13, 9,  4,  0};

struct Matrix {
  int8_t c[32][32] = {};  // c[k][i]: basis k at sample i
  constexpr Matrix() {
    for (int k = 0; k < 32; ++k)
      for (int i = 0; i < 32; ++i) {
        if (k == 0) {
          c[k][i] = 64;
          continue;
        }
        const int m = ((2 * i + 1) * k) % 128;
        int v = 0;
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

constexpr Matrix kMatrix{};

// Basis k of the N-point transform at sample i.
template <int N>
constexpr int basis(int k, int i) {
  return kMatrix.c[k * (32 / N)][i];
}

int log2_of(int n) { return n == 4 ? 2 : n == 8 ? 3 : n == 16 ? 4 : 5; }

// The 1-D passes work on strips of L columns (L = 8, or 4 for the 4-point
// transform) held as N rows of L values. `step` spreads the rows of a
// sub-transform's output or input over every step-th row.
template <int N>
constexpr int kLanes = N < 8 ? N : 8;

// The odd basis rows of the N-point transform, each value repeated over
// the L lanes of a strip (in the type the pass multiplies in):
// odd[j][i][w] = T[2j + 1][i], i < N/2.
template <int N, int L, class T = int16_t>
struct OddBasis {
  T odd[N / 2][N / 2][L] = {};
  constexpr OddBasis() {
    for (int j = 0; j < N / 2; ++j)
      for (int i = 0; i < N / 2; ++i)
        for (int w = 0; w < L; ++w) odd[j][i][w] = basis<N>(2 * j + 1, i);
  }
};

template <int N, int L, class T = int16_t>
constexpr OddBasis<N, L, T> kOddBasis{};

template <int N>
constexpr int kLog2 = N == 4 ? 2 : N == 8 ? 3 : N == 16 ? 4 : 5;

// Forward 1-D transform of a strip: out[k * step][w] = sum_i T[k][i] in[i][w].
// T is the input type; 16-bit inputs (residuals) keep their partial sums
// of up to 32 samples in 16 bits and multiply to 32 bits.
template <int N, int L, class T>
void forward_1d(const T (&in)[N][L], int32_t (*out)[L], int step) {
  if constexpr (N == 1) {
    for (int w = 0; w < L; ++w) out[0][w] = 64 * in[0][w];
  } else {
    constexpr int H = N / 2;
    T even[H][L], odd[H][L];
    for (int i = 0; i < H; ++i)
      for (int w = 0; w < L; ++w) {
        even[i][w] = static_cast<T>(in[i][w] + in[N - 1 - i][w]);
        odd[i][w] = static_cast<T>(in[i][w] - in[N - 1 - i][w]);
      }
    forward_1d<H, L, T>(even, out, 2 * step);
    for (int j = 0; j < H; ++j) {
      const T (&c)[H][L] = kOddBasis<N, L, T>.odd[j];
      int32_t acc[L] = {};
#pragma GCC unroll 16  // keeps the accumulators in registers
      for (int i = 0; i < H; ++i)
        for (int w = 0; w < L; ++w) acc[w] += c[i][w] * odd[i][w];
      for (int w = 0; w < L; ++w) out[(2 * j + 1) * step][w] = acc[w];
    }
  }
}

// Inverse 1-D transform of a strip of 16-bit values:
// out[i][w] = sum_k T[k][i] in[k * step][w].
template <int N, int L>
void inverse_1d(const int16_t (*in)[L], int step, int32_t (&out)[N][L]) {
  if constexpr (N == 1) {
    for (int w = 0; w < L; ++w) out[0][w] = 64 * in[0][w];
  } else {
    constexpr int H = N / 2;
    int32_t even[H][L];
    inverse_1d<H, L>(in, 2 * step, even);
    for (int i = 0; i < H; ++i) {
      int32_t odd[L] = {};
      for (int j = 0; j < H; ++j)
        for (int w = 0; w < L; ++w)
          odd[w] += static_cast<int32_t>(kOddBasis<N, L>.odd[j][i][w]) * in[(2 * j + 1) * step][w];
      for (int w = 0; w < L; ++w) out[i][w] = even[i][w] + odd[w];
      for (int w = 0; w < L; ++w) out[N - 1 - i][w] = even[i][w] - odd[w];
    }
  }
}

#if defined(__SSE2__)
// The basis of the N-point transform as pairs of neighbouring samples,
// T[k][2j] in the low and T[k][2j + 1] in the high half of a 32-bit word,
// each word four times over (one register).
template <int N>
struct BasisPairs {
  alignas(16) int32_t pair[N][N / 2][4] = {};
  constexpr BasisPairs() {
    for (int k = 0; k < N; ++k)
      for (int j = 0; j < N / 2; ++j)
        for (int w = 0; w < 4; ++w)
          pair[k][j][w] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(basis<N>(k, 2 * j))) |
                                               static_cast<uint32_t>(static_cast<uint16_t>(basis<N>(k, 2 * j + 1))) << 16);
  }
};

template <int N>
constexpr BasisPairs<N> kBasisPairs{};

// The column pass of the forward transform as the plain matrix product
// (the same sums as the even/odd form): 16-bit inputs multiplied and added
// in pairs of rows to 32 bits, four columns at a time (the row pairs of
// those columns stay in registers). Sums stay below 90 * 32 * 32640.
template <int N>
void forward_columns_sse2(const int16_t (&mid)[N][N], int32_t* coeffs) {
  constexpr int kShift = kLog2<N> + 6;
  const __m128i half = _mm_set1_epi32(1 << (kShift - 1));
  for (int c = 0; c < N; c += 4) {
    __m128i rows[N / 2];
#pragma GCC unroll 16
    for (int j = 0; j < N / 2; ++j)
      rows[j] = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&mid[2 * j][c])),
                                   _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&mid[2 * j + 1][c])));
    for (int k = 0; k < N; ++k) {
      __m128i sum = half;
#pragma GCC unroll 16  // keeps the row pairs in registers
      for (int j = 0; j < N / 2; ++j)
        sum = _mm_add_epi32(sum, _mm_madd_epi16(rows[j], _mm_load_si128(reinterpret_cast<const __m128i*>(kBasisPairs<N>.pair[k][j]))));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(coeffs + k * N + c), _mm_srai_epi32(sum, kShift));
    }
  }
}
#endif

template <int N>
void forward(const int16_t* residual, int32_t* coeffs) {
  constexpr int L = kLanes<N>;
  // Rows first: transposed, the residual's rows are columns.
  int16_t cols[N][N];
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) cols[x][y] = residual[y * N + x];
  int16_t mid[N][N];  // mid[y][k]: coefficient k of row y (within +-32640)
  const int32_t half1 = 1 << (kLog2<N> - 2);
  for (int s = 0; s < N; s += L) {
    int16_t in[N][L];
    int32_t out[N][L];
    for (int i = 0; i < N; ++i)
      for (int w = 0; w < L; ++w) in[i][w] = cols[i][s + w];
    forward_1d<N, L, int16_t>(in, out, 1);
    for (int k = 0; k < N; ++k)
      for (int w = 0; w < L; ++w) mid[s + w][k] = static_cast<int16_t>((out[k][w] + half1) >> (kLog2<N> - 1));
  }
#if defined(__SSE2__)
  if constexpr (N >= 4) {
    forward_columns_sse2<N>(mid, coeffs);
    return;
  }
#endif
  const int32_t half2 = 1 << (kLog2<N> + 5);
  for (int s = 0; s < N; s += L) {
    int32_t in[N][L], out[N][L];
    for (int i = 0; i < N; ++i)
      for (int w = 0; w < L; ++w) in[i][w] = mid[i][s + w];
    forward_1d<N, L, int32_t>(in, out, 1);
    for (int k = 0; k < N; ++k)
      for (int w = 0; w < L; ++w) coeffs[k * N + s + w] = (out[k][w] + half2) >> (kLog2<N> + 6);
  }
}

// `coeffs` are dequantised, so within 16 bits.
template <int N>
void inverse(const int32_t* coeffs, int16_t* residual) {
  constexpr int L = kLanes<N>;
  int16_t mid[N][N];  // mid[x][y]: column pass output at (x, y), clipped to 16 bits
  for (int s = 0; s < N; s += L) {
    int16_t in[N][L];
    int32_t out[N][L];
    for (int v = 0; v < N; ++v)
      for (int w = 0; w < L; ++w) in[v][w] = static_cast<int16_t>(coeffs[v * N + s + w]);
    inverse_1d<N, L>(in, 1, out);
    for (int y = 0; y < N; ++y)
      for (int w = 0; w < L; ++w)
        mid[s + w][y] = static_cast<int16_t>(std::clamp((out[y][w] + 64) >> 7, -32768, 32767));
  }
  for (int s = 0; s < N; s += L) {
    int16_t in[N][L];
    int32_t out[N][L];
    for (int u = 0; u < N; ++u)
      for (int w = 0; w < L; ++w) in[u][w] = mid[u][s + w];
    inverse_1d<N, L>(in, 1, out);
    for (int x = 0; x < N; ++x)
      for (int w = 0; w < L; ++w)
        residual[(s + w) * N + x] = static_cast<int16_t>((out[x][w] + 2048) >> 12);
  }
}

constexpr int kQuantScale[6] = {26214, 23302, 20560, 18396, 16384, 14564};
constexpr int kLevelScale[6] = {40, 45, 51, 57, 64, 72};

}  // namespace

void forward_dct(const int16_t* residual, int n, int32_t* coeffs) {
  switch (n) {
    case 4: return forward<4>(residual, coeffs);
    case 8: return forward<8>(residual, coeffs);
    case 16: return forward<16>(residual, coeffs);
    default: return forward<32>(residual, coeffs);
  }
}

void inverse_dct(const int32_t* coeffs, int n, int16_t* residual) {
  switch (n) {
    case 4: return inverse<4>(coeffs, residual);
    case 8: return inverse<8>(coeffs, residual);
    case 16: return inverse<16>(coeffs, residual);
    default: return inverse<32>(coeffs, residual);
  }
}

namespace {

// The 4-point sine transform of intra 4x4 luma blocks, basis k at sample i.
constexpr int kDst[4][4] = {{29, 55, 74, 84}, {74, 74, 0, -74}, {84, -29, -74, 55}, {55, -84, 74, -29}};

}  // namespace

void forward_dst4(const int16_t* residual, int32_t* coeffs) {
  int32_t mid[4][4];  // mid[y][k]: coefficient k of row y
  for (int y = 0; y < 4; ++y)
    for (int k = 0; k < 4; ++k) {
      int32_t sum = 0;
      for (int x = 0; x < 4; ++x) sum += kDst[k][x] * residual[y * 4 + x];
      mid[y][k] = (sum + 1) >> 1;
    }
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 4; ++j) {
      int32_t sum = 0;
      for (int y = 0; y < 4; ++y) sum += kDst[k][y] * mid[y][j];
      coeffs[k * 4 + j] = (sum + 128) >> 8;
    }
}

void inverse_dst4(const int32_t* coeffs, int16_t* residual) {
  int32_t mid[4][4];  // mid[y][x]: column pass output, clipped to 16 bits
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 4; ++y) {
      int32_t sum = 0;
      for (int v = 0; v < 4; ++v) sum += kDst[v][y] * coeffs[v * 4 + x];
      mid[y][x] = std::clamp((sum + 64) >> 7, -32768, 32767);
    }
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      int32_t sum = 0;
      for (int u = 0; u < 4; ++u) sum += kDst[u][x] * mid[y][u];
      residual[y * 4 + x] = static_cast<int16_t>((sum + 2048) >> 12);
    }
}

int quantize(int32_t* coeffs, int n, int qp, bool intra) {
  const int lg = log2_of(n);
  const int qbits = 14 + qp / 6 + (7 - lg);
  // |coefficient| <= 32640 and scale < 2^15, so the scaled value with its
  // rounding offset stays below 2^30.
  const uint32_t offset = static_cast<uint32_t>(intra ? 171 : 85) << (qbits - 9);
  const uint16_t scale = static_cast<uint16_t>(kQuantScale[qp % 6]);
  int nz = 0;
  auto run = [&](auto size) {
    constexpr int kCount = size() * size();
    int i = 0;
#if defined(__SSE2__)
    // Eight at a time: magnitudes packed to 16 bits, their products with
    // the scale widened to 32, the level saturated to 16 bits (the bound
    // above) and the sign put back.
    const __m128i vscale = _mm_set1_epi16(static_cast<int16_t>(scale));
    const __m128i voffset = _mm_set1_epi32(static_cast<int32_t>(offset));
    const __m128i vshift = _mm_cvtsi32_si128(qbits);
    const __m128i zero = _mm_setzero_si128();
    __m128i vnz = zero;
    for (; i + 8 <= kCount; i += 8) {
      __m128i* at = reinterpret_cast<__m128i*>(coeffs + i);
      const __m128i c0 = _mm_loadu_si128(at), c1 = _mm_loadu_si128(at + 1);
      const __m128i s0 = _mm_srai_epi32(c0, 31), s1 = _mm_srai_epi32(c1, 31);
      const __m128i a = _mm_packs_epi32(_mm_sub_epi32(_mm_xor_si128(c0, s0), s0),
                                        _mm_sub_epi32(_mm_xor_si128(c1, s1), s1));
      const __m128i lo = _mm_mullo_epi16(a, vscale), hi = _mm_mulhi_epu16(a, vscale);
      const __m128i l0 = _mm_srl_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), voffset), vshift);
      const __m128i l1 = _mm_srl_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), voffset), vshift);
      const __m128i level = _mm_packs_epi32(l0, l1);
      vnz = _mm_sub_epi16(vnz, _mm_cmpgt_epi16(level, zero));
      _mm_storeu_si128(at, _mm_sub_epi32(_mm_xor_si128(_mm_unpacklo_epi16(level, zero), s0), s0));
      _mm_storeu_si128(at + 1, _mm_sub_epi32(_mm_xor_si128(_mm_unpackhi_epi16(level, zero), s1), s1));
    }
    int16_t counts[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(counts), vnz);
    for (int16_t k : counts) nz += k;
#endif
    for (; i < kCount; ++i) {
      const uint16_t a = static_cast<uint16_t>(std::abs(coeffs[i]));
      const int32_t level =
          std::min(static_cast<int32_t>((static_cast<uint32_t>(a) * scale + offset) >> qbits), 32767);
      coeffs[i] = coeffs[i] < 0 ? -level : level;
      nz += level != 0;
    }
  };
  with_size<4, 8, 16, 32>(n, run);
  return nz;
}

void dequantize(const int32_t* levels, int n, int qp, int32_t* coeffs) {
  const int bd_shift = 8 + log2_of(n) - 5;
  const int32_t scale = (16 * kLevelScale[qp % 6]) << (qp / 6);
  // Every level beyond `limit` scales past the 16-bit clip; clamping the
  // levels to it first keeps the products within 32 bits.
  const int32_t limit = static_cast<int32_t>((int64_t{32768} << bd_shift) / scale + 1);
  const int32_t half = 1 << (bd_shift - 1);
  for (int i = 0; i < n * n; ++i) {
    const int32_t level = std::clamp(levels[i], -limit, limit);
    coeffs[i] = std::clamp((level * scale + half) >> bd_shift, -32768, 32767);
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
