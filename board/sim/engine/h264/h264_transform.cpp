// Transform, quantisation and reconstruction of the slice coder.
#include "h264_transform.h"

#include <cstdlib>

#include "h264_tables.h"

namespace board::sim::h264 {

namespace {

// The clamp runs on the 64-bit value, before it is narrowed to int.
int clamp_level(int64_t v) {
  if (v > kMaxLevel) return kMaxLevel;
  if (v < -kMaxLevel) return -kMaxLevel;
  return static_cast<int>(v);
}

// Quantises the magnitude and restores the sign afterwards, so w and -w give opposite levels;
// shifting a negative value directly would round it towards minus infinity.
int quant_one(int64_t w, int mf, int qbits, int64_t f) {
  int64_t a = w < 0 ? -w : w;
  int64_t l = (a * mf + f) >> qbits;
  return clamp_level(w < 0 ? -l : l);
}

}  // namespace

void fdct4x4(const int16_t in[16], int32_t out[16]) { fdct4x4(in, 4, out); }

// Rows first, then columns, unscaled: the per-position multipliers in quant4x4 absorb the unequal
// gains. A flat residual of 1 gives out[0] = 16 and zeros elsewhere. The weights of one pass sum
// to at most 2 + 1 + 1 + 2 = 6, hence the bound 6 * 6 * 255 = 9180.
void fdct4x4(const int16_t* in, int stride, int32_t out[16]) {
  int32_t t[16];
  for (int i = 0; i < 4; ++i) {
    const int16_t* r = in + i * stride;
    int s03 = r[0] + r[3], d03 = r[0] - r[3], s12 = r[1] + r[2], d12 = r[1] - r[2];
    t[i * 4 + 0] = s03 + s12;
    t[i * 4 + 1] = 2 * d03 + d12;
    t[i * 4 + 2] = s03 - s12;
    t[i * 4 + 3] = d03 - 2 * d12;
  }
  for (int j = 0; j < 4; ++j) {
    int s03 = t[j] + t[12 + j], d03 = t[j] - t[12 + j];
    int s12 = t[4 + j] + t[8 + j], d12 = t[4 + j] - t[8 + j];
    out[j] = s03 + s12;
    out[4 + j] = 2 * d03 + d12;
    out[8 + j] = s03 - s12;
    out[12 + j] = d03 - 2 * d12;
  }
}

int quant4x4(const int32_t coef[16], int qp, bool intra, int first, int16_t levels[16]) {
  const int qbits = 15 + qp / 6;
  // An offset below one half widens the zero zone: at qp 0 it is 10922 of 32768 for intra and 5461
  // for inter, so inter blocks drop more small coefficients.
  const int32_t f = (int32_t{1} << qbits) / (intra ? 3 : 6);
  const int* mf = kQuantMF4x4[qp % 6];
  // Raster order first, as one plain loop; the scan order is a copy after.
  // |coef| <= 9180 for a residual of 8-bit samples, so |coef| * mf + f
  // stays far below 2^31.
  int16_t raster[16];
  for (int pos = 0; pos < 16; ++pos) {
    const int32_t c = coef[pos];
    const int32_t a = c < 0 ? -c : c;
    int32_t l = (a * mf[pos] + f) >> qbits;
    l = l > kMaxLevel ? kMaxLevel : l;
    raster[pos] = static_cast<int16_t>(c < 0 ? -l : l);
  }
  int nz = 0;
  for (int k = 0; k < 16; ++k) {
    // Entries below `first` are stored as zero and not counted, so an AC-only block reports AC
    // levels alone.
    const int16_t l = k < first ? 0 : raster[kZigzag4x4[k]];
    levels[k] = l;
    nz += l != 0;
  }
  return nz;
}

void dequant4x4(const int16_t levels[16], int qp, int first, int32_t coef[16]) {
  const int* v = kDequant4x4[qp % 6];
  // The scale doubles every 6 QP steps: qp 28 uses row 4 of the table times 1 << 4.
  const int sh = qp / 6;
  for (int k = first; k < 16; ++k) {
    int pos = kZigzag4x4[k];
    // LevelScale = 16 * v with flat scaling lists: (c * 16v) << (qp/6) >> 4.
    coef[pos] = levels[k] * v[pos] * (1 << sh);
  }
}

// The halving shifts truncate, so swapping the row and column passes could change the result and
// let the reconstruction drift from a decoder's. A lone DC of 64 gives (64 + 32) >> 6 = 1 in every
// sample.
void idct4x4(const int32_t coef[16], int32_t res[16]) {
  int32_t t[16];
  for (int i = 0; i < 4; ++i) {
    const int32_t* d = coef + i * 4;
    int32_t e0 = d[0] + d[2], e1 = d[0] - d[2];
    int32_t e2 = (d[1] >> 1) - d[3], e3 = d[1] + (d[3] >> 1);
    t[i * 4 + 0] = e0 + e3;
    t[i * 4 + 1] = e1 + e2;
    t[i * 4 + 2] = e1 - e2;
    t[i * 4 + 3] = e0 - e3;
  }
  for (int j = 0; j < 4; ++j) {
    int32_t f0 = t[j], f1 = t[4 + j], f2 = t[8 + j], f3 = t[12 + j];
    int32_t g0 = f0 + f2, g1 = f0 - f2, g2 = (f1 >> 1) - f3, g3 = f1 + (f3 >> 1);
    res[j] = (g0 + g3 + 32) >> 6;
    res[4 + j] = (g1 + g2 + 32) >> 6;
    res[8 + j] = (g1 - g2 + 32) >> 6;
    res[12 + j] = (g0 - g3 + 32) >> 6;
  }
}

namespace {
// The matrix is symmetric and, applied twice, returns the input times 16, so the same function
// serves the forward and the inverse direction.
void hadamard4x4(const int32_t in[16], int32_t out[16]) {
  int32_t t[16];
  for (int i = 0; i < 4; ++i) {
    const int32_t* r = in + i * 4;
    int32_t s01 = r[0] + r[1], d01 = r[0] - r[1], s23 = r[2] + r[3], d23 = r[2] - r[3];
    t[i * 4 + 0] = s01 + s23;
    t[i * 4 + 1] = s01 - s23;
    t[i * 4 + 2] = d01 - d23;
    t[i * 4 + 3] = d01 + d23;
  }
  for (int j = 0; j < 4; ++j) {
    int32_t s01 = t[j] + t[4 + j], d01 = t[j] - t[4 + j];
    int32_t s23 = t[8 + j] + t[12 + j], d23 = t[8 + j] - t[12 + j];
    out[j] = s01 + s23;
    out[4 + j] = s01 - s23;
    out[8 + j] = d01 - d23;
    out[12 + j] = d01 + d23;
  }
}
}  // namespace

int quant_luma_dc(const int32_t dc[16], int qp, int16_t levels[16]) {
  int32_t h[16];
  hadamard4x4(dc, h);
  const int qbits = 16 + qp / 6;
  const int64_t f = (int64_t{1} << qbits) / 3;
  const int mf = kQuantMF4x4[qp % 6][0];
  int nz = 0;
  for (int k = 0; k < 16; ++k) {
    int pos = kZigzag4x4[k];
    // The division by 2 takes out part of the Hadamard gain and truncates towards zero, which
    // keeps both signs symmetric.
    int l = quant_one(h[pos] / 2, mf, qbits, f);
    levels[k] = static_cast<int16_t>(l);
    nz += l != 0;
  }
  return nz;
}

void dequant_luma_dc(const int16_t levels[16], int qp, int32_t dc[16]) {
  int32_t c[16], f[16];
  for (int k = 0; k < 16; ++k) c[kZigzag4x4[k]] = levels[k];
  hadamard4x4(c, f);
  const int ls = 16 * kDequant4x4[qp % 6][0];
  const int q6 = qp / 6;
  for (int i = 0; i < 16; ++i) {
    // From qp 36 on, 6 - q6 would be zero or negative, so the scale becomes a left shift. Below
    // that the result is rounded: qp 28 has q6 = 4, adds 2 and shifts right by 2.
    if (qp >= 36)
      dc[i] = f[i] * ls * (1 << (q6 - 6));
    else
      dc[i] = (f[i] * ls + (1 << (5 - q6))) >> (6 - q6);
  }
}

int quant_chroma_dc(const int32_t dc[4], int qp, bool intra, int16_t levels[4]) {
  int32_t h[4] = {dc[0] + dc[1] + dc[2] + dc[3], dc[0] - dc[1] + dc[2] - dc[3],
                  dc[0] + dc[1] - dc[2] - dc[3], dc[0] - dc[1] - dc[2] + dc[3]};
  const int qbits = 16 + qp / 6;
  const int64_t f = (int64_t{1} << qbits) / (intra ? 3 : 6);
  const int mf = kQuantMF4x4[qp % 6][0];
  int nz = 0;
  for (int k = 0; k < 4; ++k) {
    int l = quant_one(h[k], mf, qbits, f);
    levels[k] = static_cast<int16_t>(l);
    nz += l != 0;
  }
  return nz;
}

void dequant_chroma_dc(const int16_t levels[4], int qp, int32_t dc[4]) {
  const int32_t c0 = levels[0], c1 = levels[1], c2 = levels[2], c3 = levels[3];
  int32_t f[4] = {c0 + c1 + c2 + c3, c0 - c1 + c2 - c3, c0 + c1 - c2 - c3, c0 - c1 - c2 + c3};
  const int ls = 16 * kDequant4x4[qp % 6][0];
  // ls carries a factor of 16, so the net effect is a halving that rounds down: at qp 0 a product
  // f * v of -5 becomes -80 >> 5 = -3.
  for (int i = 0; i < 4; ++i) dc[i] = (f[i] * ls * (1 << (qp / 6))) >> 5;
}

}  // namespace board::sim::h264
