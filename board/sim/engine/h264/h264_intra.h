// Intra prediction of the slice coder: the four 16x16 luma modes and the
// four 8x8 chroma modes, built from the unfiltered neighbours of the
// reconstruction in progress. Called by the slice coder per macroblock.
#pragma once

#include <cstdint>

namespace board::sim::h264 {

// Luma 16x16 modes (mb_type numbering) and chroma modes (intra_chroma_pred_mode).
enum Intra16Mode { kI16Vertical = 0, kI16Horizontal = 1, kI16Dc = 2, kI16Plane = 3 };
enum ChromaMode { kChromaDc = 0, kChromaHorizontal = 1, kChromaVertical = 2, kChromaPlane = 3 };

// Neighbour samples of a block of size n (16 luma, 8 chroma):
// top[0..n-1], left[0..n-1] and the top-left corner.
struct IntraEdges {
  uint8_t top[16];
  uint8_t left[16];
  uint8_t corner;
  bool has_top;
  bool has_left;
  bool has_corner;
};

// Gathers the edges of the block at (x, y) of a plane.
void intra_edges(const uint8_t* plane, int stride, int x, int y, int n, bool has_top,
                 bool has_left, bool has_corner, IntraEdges* e);

// Whether a mode can be used with these neighbours.
bool intra16_mode_available(int mode, const IntraEdges& e);
bool chroma_mode_available(int mode, const IntraEdges& e);

// Writes the n x n prediction (row-major, stride n).
void intra16_predict(int mode, const IntraEdges& e, uint8_t pred[256]);
void chroma_predict(int mode, const IntraEdges& e, uint8_t pred[64]);

}  // namespace board::sim::h264
