// Transform and quantisation of the H.265 slice coder: the integer DCT of
// sizes 4 to 32 and the 4x4 sine transform (forward for the coder, inverse
// exactly as a decoder does it), flat dead-zone quantisation (rounding offset 1/3 for intra, 1/6
// for inter blocks) and the standard dequantisation. Used by the slice
// coder.
#pragma once

#include <cstdint>

namespace board::sim::h265 {

// Forward DCT of an n x n residual (n = 4, 8, 16 or 32), row-major. The
// residual is a difference of 8-bit samples (-255..255); the coefficients
// then stay within -32640..32640.
void forward_dct(const int16_t* residual, int n, int32_t* coeffs);

// Inverse DCT of dequantised coefficients (16-bit values, as dequantize()
// gives them) into a residual, bit exact.
void inverse_dct(const int32_t* coeffs, int n, int16_t* residual);

// The 4x4 sine transform that intra 4x4 luma blocks use instead, forward
// and (bit exact) inverse, with the same ranges.
void forward_dst4(const int16_t* residual, int32_t* coeffs);
void inverse_dst4(const int32_t* coeffs, int16_t* residual);

// Quantises forward_dct() coefficients in place into levels; `intra`
// picks the rounding offset.
// Returns the number of non-zero levels.
int quantize(int32_t* coeffs, int n, int qp, bool intra);

// Scales levels back to transform coefficients (flat scaling list).
void dequantize(const int32_t* levels, int n, int qp, int32_t* coeffs);

// QP'Cb/Cr for a luma QP and a chroma offset (8-bit video, 4:2:0).
int chroma_qp(int qp_y, int offset);

}  // namespace board::sim::h265
