// Inter prediction of the simulated engine's H.264 slice coder: the motion
// vector predictors a decoder forms for a P_L0_16x16 macroblock and for
// P_Skip from the left (A), upper (B) and upper-right (C, else upper-left
// D) macroblocks, and the chroma prediction of a whole-sample luma vector
// (bilinear, at half-sample chroma positions for odd vectors). Every inter
// macroblock uses reference index 0.
#pragma once

#include <cstdint>

namespace board::sim::h264 {

// Motion vector in quarter luma samples.
struct QMv {
  int x = 0;
  int y = 0;
  bool operator==(const QMv& o) const { return x == o.x && y == o.y; }
  bool operator!=(const QMv& o) const { return !(*this == o); }
};

// A neighbouring macroblock as the predictor sees it: available (inside
// the picture and the slice, already coded), inter (reference index 0) or
// intra (reference index -1, vector 0).
struct MvNeighbour {
  bool available = false;
  bool inter = false;
  QMv mv;
};

// Predictor of a 16x16 partition; `c` is the upper-right neighbour, or the
// upper-left one when the upper-right is not available.
QMv mv_predictor(MvNeighbour a, MvNeighbour b, MvNeighbour c);
// Vector of a P_Skip macroblock.
QMv skip_vector(const MvNeighbour& a, const MvNeighbour& b, const MvNeighbour& c);

// 8x8 chroma prediction of the macroblock whose chroma starts at (xc, yc)
// in a cw x ch plane, for the luma vector `mv` (a multiple of 4); samples
// outside the plane repeat the edge.
void chroma_inter_predict(const uint8_t* ref, int stride, int cw, int ch, int xc, int yc, QMv mv,
                          uint8_t* dst);

}  // namespace board::sim::h264
