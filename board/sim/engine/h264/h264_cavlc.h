// CAVLC entropy coding of macroblocks (mb_skip_run, mb_type, prediction,
// coded_block_pattern, mb_qp_delta and the residual blocks). Called by the
// slice coder for slices with entropy_coding_mode_flag 0.
#pragma once

#include "h264_bitwriter.h"
#include "h264_mb.h"

namespace board::sim::h264 {

// Codes one residual block of `max_coeff` levels (4, 15 or 16) with the
// coeff_token table chosen by nC (-1: chroma DC).
void cavlc_residual_block(BitWriter& bw, const int16_t* levels, int max_coeff, int nc);

// Writes a non-skipped macroblock. `a` and `b` are the left and top
// macroblocks when available in this slice, else null; `skip_run` is the
// number of P_Skip macroblocks before this one (P slices).
// `transform_8x8_mode`: the PPS allows the 8x8 transform, so inter
// macroblocks with coded luma carry transform_size_8x8_flag (sent as 0).
void cavlc_write_mb(BitWriter& bw, const MbCoded& mb, const MbInfo* a, const MbInfo* b,
                    bool p_slice, int num_ref_idx_active, bool transform_8x8_mode, int skip_run);

}  // namespace board::sim::h264
