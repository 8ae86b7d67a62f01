// Inter prediction of the simulated engine's H.265 slice coder: the motion
// map of the picture being coded (per 8x8 block), the merge and AMVP
// candidate lists a decoder derives for a 2Nx2N prediction unit from it and
// from the co-located picture's motion words, and the motion-compensated
// chroma prediction of whole-sample luma vectors (half-sample chroma
// positions go through the standard's 4-tap filter).
//
// Every inter block the coder produces uses reference index 0, which is
// the picture right before the current one in output order; so is the
// co-located picture's own reference. Temporal candidates therefore need
// no scaling, and a vector's value is all that tells candidates apart.
#pragma once

#include <cstdint>
#include <vector>

namespace board::sim::h265 {

// Motion vector in quarter luma samples.
struct Mv {
  int x = 0;
  int y = 0;
  bool operator==(const Mv& o) const { return x == o.x && y == o.y; }
  bool operator!=(const Mv& o) const { return !(*this == o); }
};

// What a decoder knows of the prediction block covering one 8x8 block.
struct MotionCell {
  uint8_t coded = 0;  // decoded before the current CU (same slice)
  uint8_t inter = 0;
  Mv mv;
};

// The co-located picture's motion words (the engine's motion output of
// that picture): 32 bits per 16x16 block, four per 32x32 CTU in raster
// order, `row_ctus` CTUs per row. Bit 19: intra; bits 0-7: horizontal
// vector in whole samples (two's complement); bits 10-15 the vertical
// magnitude and bit 16 its sign.
struct ColMotion {
  const uint8_t* words = nullptr;
  int row_ctus = 0;
};

uint32_t motion_word(bool intra, Mv mv);
// False for an intra block.
bool motion_from_word(uint32_t word, Mv* mv);

struct MergeCand {
  Mv mv;
  int ref_idx = 0;
};

class MotionPredictor {
 public:
  MotionPredictor(const std::vector<MotionCell>& cells, int width, int height, const ColMotion* col,
                  int num_ref_idx, int max_merge)
      : cells_(cells), width_(width), height_(height), col_(col), num_ref_(num_ref_idx), max_merge_(max_merge) {}

  // The merge list (max_merge entries) of the n x n CU at (x0, y0).
  int merge_list(int x0, int y0, int n, MergeCand* out) const;
  // The two AMVP predictors of reference index 0.
  void amvp_list(int x0, int y0, int n, Mv out[2]) const;

 private:
  const MotionCell* inter_at(int x, int y) const;
  bool temporal(int x0, int y0, int n, Mv* mv) const;
  bool col_at(int x, int y, Mv* mv) const;

  const std::vector<MotionCell>& cells_;
  int width_, height_;
  const ColMotion* col_;
  int num_ref_, max_merge_;
};

// Chroma prediction (4:2:0) of the nc x nc block at chroma (xc, yc) for the
// luma vector `mv` (quarter samples, a multiple of 4): samples outside the
// cw x ch plane repeat the edge.
void predict_chroma(const uint8_t* ref, int stride, int cw, int ch, int xc, int yc, int nc, Mv mv,
                    uint8_t* dst);

}  // namespace board::sim::h265
