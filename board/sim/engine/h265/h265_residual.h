// residual_coding() of the H.265 slice coder: last position, coded
// sub-block flags, significance, greater-1/greater-2 flags, signs and
// remaining levels with Rice parameter adaptation, in the up-right
// diagonal, horizontal or vertical scan. Used by the slice coder, which
// also prices blocks with it through the bit counter.
#pragma once

#include <cstdint>

#include "h265_cabac.h"

namespace board::sim::h265 {

// scanIdx of a transform block: intra 4x4 and 8x8 luma blocks and the
// 4x4 chroma blocks of 4:2:0 follow the intra mode (near-horizontal modes
// scan vertically, near-vertical ones horizontally); every other block
// uses the diagonal scan.
constexpr int kScanDiagonal = 0;
constexpr int kScanHorizontal = 1;
constexpr int kScanVertical = 2;
int scan_for(int log2n, bool chroma, bool intra, int mode);

// Codes an n x n block of levels (row-major, at least one non-zero) in
// `scan_idx`, which must be diagonal above 8x8; `chroma` selects the
// chroma contexts. `transform_skip_enabled`: the PPS allows transform
// skip, so a 4x4 block starts with transform_skip_flag 0. `C` is Cabac or
// CabacBits.
template <class C>
void write_residual(C& c, const int32_t* levels, int log2n, bool chroma, bool transform_skip_enabled,
                    int scan_idx = kScanDiagonal);

}  // namespace board::sim::h265
