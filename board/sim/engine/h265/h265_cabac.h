// CABAC of the H.265 slice coder: the binary arithmetic encoder (the
// coding engine of cabac_engine.h) over a growing RBSP byte buffer, and
// the context states of every syntax element the coder emits with their
// initialisation for I slices (initType 0) and P slices with
// cabac_init_flag 0 (initType 1); and a bit counter with the same
// interface that prices a choice from the coder's current states without
// coding it. Used by the slice coder and the residual writer.
#pragma once

#include <cstdint>
#include <vector>

#include "../cabac_engine.h"

namespace board::sim::h265 {

// First context of each syntax element in the state array.
enum Ctx : int {
  kCtxSaoMerge = 0,
  kCtxSaoType = 1,
  kCtxSplitCu = 2,        // 3
  kCtxSkip = 5,           // 3
  kCtxPredMode = 8,
  kCtxPartMode = 9,
  kCtxPrevIntra = 10,
  kCtxChromaMode = 11,
  kCtxMergeFlag = 12,
  kCtxMergeIdx = 13,
  kCtxRqtRootCbf = 14,
  kCtxSplitTransform = 15,  // 3
  kCtxCbfLuma = 18,         // 2
  kCtxCbfChroma = 20,       // 4
  kCtxQpDelta = 24,         // 2
  kCtxLastX = 26,           // 18
  kCtxLastY = 44,           // 18
  kCtxCsbf = 62,            // 4
  kCtxSig = 66,             // 42
  kCtxGt1 = 108,            // 24
  kCtxGt2 = 132,            // 6
  kCtxTransformSkip = 138,  // 2: luma, chroma
  kCtxRefIdx = 140,         // 2
  kCtxMvpFlag = 142,
  kCtxMvdGt0 = 143,
  kCtxMvdGt1 = 144,
  kCtxCount = 145
};

class Cabac : public CabacCore<Cabac> {
 public:
  // Initialises every context for the slice QP and starts the coder.
  void start(int slice_qp, bool p_slice);
  void decision(int ctx, int bin) { CabacCore::decision(state_[ctx], bin); }
  void bypass_bits(uint32_t value, int n);  // n bits, most significant first
  // After terminate(1): flushes the coder and writes the stop bit and the
  // alignment zeros.
  void finish();

  const std::vector<uint8_t>& rbsp() const { return bytes_; }

 private:
  friend class CabacCore<Cabac>;
  void emit_bit(int b);
  void emit_bits(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) emit_bit((v >> i) & 1);
  }

  std::vector<uint8_t> bytes_;
  uint32_t acc_ = 0;
  int nbits_ = 0;
  uint8_t state_[kCtxCount] = {};
  friend class CabacBits;
};

extern const uint32_t kCabacBitsMps[64];
extern const uint32_t kCabacBitsLps[64];

// Counts what bins would cost if coded now: a regular bin costs
// -log2 of its probability in a copy of the coder's context states (which
// the counter then updates as the coder would), a bypass bin one bit. The
// coder itself is left as it was.
class CabacBits {
 public:
  explicit CabacBits(const Cabac& coder);
  void decision(int ctx, int bin) {
    uint8_t& state = state_[ctx];
    int p = state >> 1, mps = state & 1;
    if (bin != mps) {
      bits_ += kCabacBitsLps[p];
      if (p == 0) mps = 1 - mps;
      p = kCabacTransIdxLps[p];
    } else {
      bits_ += kCabacBitsMps[p];
      if (p < 62) ++p;
    }
    state = static_cast<uint8_t>((p << 1) | mps);
  }
  void bypass(int) { bits_ += kOne; }
  void bypass_bits(uint32_t, int n) { bits_ += static_cast<uint64_t>(n) * kOne; }
  // Bits counted so far, in units of 1/256 bit.
  uint64_t bits256() const { return bits_ >> (kFraction - 8); }

 private:
  static constexpr int kFraction = 15;
  static constexpr uint64_t kOne = uint64_t{1} << kFraction;
  uint64_t bits_ = 0;
  uint8_t state_[kCtxCount];
};

}  // namespace board::sim::h265
