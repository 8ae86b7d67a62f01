// 4x4 integer transform, the luma DC and chroma DC Hadamard transforms,
// quantisation and the standard dequantisation/reconstruction of the
// simulated engine's slice coder. Called by the slice coder per block.
#pragma once

#include <cstdint>

namespace board::sim::h264 {

// Levels are kept within this bound so that every level is codable in
// Baseline/Main CAVLC (level_prefix <= 15) and in CABAC.
constexpr int kMaxLevel = 2047;

// Forward core transform of a 4x4 residual (raster in, raster out).
void fdct4x4(const int16_t in[16], int32_t out[16]);
// The same for a block inside a larger residual array (rows `stride` apart).
void fdct4x4(const int16_t* in, int stride, int32_t out[16]);

// Quantises coefficients (raster) into levels in scan order, starting at
// scan index `first` (1 for AC-only blocks). Returns the number of
// non-zero levels. `intra` selects the rounding offset. `coef` comes from
// fdct4x4() of a residual of 8-bit samples (|coef| <= 9180).
int quant4x4(const int32_t coef[16], int qp, bool intra, int first, int16_t levels[16]);

// Dequantises levels (scan order, from `first`) into raster coefficients;
// position 0 is left untouched when first == 1 (the DC comes separately).
void dequant4x4(const int16_t levels[16], int qp, int first, int32_t coef[16]);

// Inverse 4x4 transform of dequantised coefficients into a residual,
// with the final (x + 32) >> 6.
void idct4x4(const int32_t coef[16], int32_t res[16]);

// Luma DC of intra 16x16: forward Hadamard + quantisation of the 16 DC
// coefficients (raster by block position) into levels in scan order,
// and the decoder's inverse: levels -> the 16 dequantised DC values.
int quant_luma_dc(const int32_t dc[16], int qp, int16_t levels[16]);
void dequant_luma_dc(const int16_t levels[16], int qp, int32_t dc[16]);

// Chroma DC of one component (4 blocks, raster): the same pair for 2x2.
int quant_chroma_dc(const int32_t dc[4], int qp, bool intra, int16_t levels[4]);
void dequant_chroma_dc(const int16_t levels[4], int qp, int32_t dc[4]);

}  // namespace board::sim::h264
