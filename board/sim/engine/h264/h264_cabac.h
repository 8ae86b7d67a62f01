// CABAC entropy coding of the slice coder: the binary arithmetic encoder
// (the coding engine of cabac_engine.h over the bit writer) with its
// context states, and the binarisations of the macroblock syntax elements
// the coder emits. Called by the slice coder for slices with
// entropy_coding_mode_flag 1.
#pragma once

#include <cstdint>

#include "../cabac_engine.h"
#include "h264_bitwriter.h"
#include "h264_mb.h"

namespace board::sim::h264 {

// Contexts 0..459 cover every frame-coded syntax element; the coder uses
// those below 277 and 399..401 (transform_size_8x8_flag).
constexpr int kCabacContexts = 460;

class CabacEncoder : public CabacCore<CabacEncoder> {
 public:
  explicit CabacEncoder(BitWriter& bw) : bw_(bw) {}

  // Initialises the context states for a slice and starts the arithmetic
  // coder; the bit writer must be byte aligned (cabac_alignment_one_bit).
  void start_slice(int slice_qp, bool p_slice, int cabac_init_idc);
  void decision(int ctx, int bin) { CabacCore::decision(state_[ctx], bin); }
  // After terminate(1): flushes the coder; the slice data ends here.
  void finish() { flush(); }

  // Context state (pStateIdx << 1 | valMPS), for tests.
  uint8_t state(int ctx) const { return state_[ctx]; }

 private:
  friend class CabacCore<CabacEncoder>;
  void emit_bit(int b) { bw_.put_bit(b); }
  void emit_bits(int n, uint32_t v) { bw_.put_bits(n, v); }

  BitWriter& bw_;
  uint8_t state_[kCabacContexts] = {};
};

// mb_skip_flag of a P-slice macroblock.
void cabac_write_skip(CabacEncoder& c, bool skip, const MbInfo* a, const MbInfo* b);

// A non-skipped macroblock. `transform_8x8_mode`: the PPS allows the 8x8
// transform, so inter macroblocks with coded luma carry
// transform_size_8x8_flag (sent as 0). `prev_qp_delta_nonzero`: the
// previous macroblock of the slice in decoding order has a non-zero
// mb_qp_delta.
void cabac_write_mb(CabacEncoder& c, const MbCoded& mb, const MbInfo* a, const MbInfo* b,
                    bool p_slice, int num_ref_idx_active, bool transform_8x8_mode,
                    bool prev_qp_delta_nonzero);

}  // namespace board::sim::h264
