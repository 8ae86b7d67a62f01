// Macroblock records shared by the slice coder, the two entropy coders and
// the deblocking filter: the syntax values of one coded macroblock and the
// per-macroblock state its neighbours and the filter look at.
#pragma once

#include <cstdint>

namespace board::sim::h264 {

enum class MbKind : uint8_t { I16, P16x16, PSkip };

// Syntax of one macroblock. Levels are in scan order; for intra 16x16 and
// chroma AC blocks index 0 is unused (the DC goes in its own block).
struct MbCoded {
  MbKind kind = MbKind::PSkip;
  int i16_mode = 0;
  int chroma_mode = 0;
  int cbp_luma = 0;    // bit per 8x8 block (intra 16x16: 0 or 15)
  int cbp_chroma = 0;  // 0 none, 1 DC only, 2 DC and AC
  int qp_delta = 0;
  int mvd_x = 0;  // P_L0_16x16: vector minus predictor, quarter samples
  int mvd_y = 0;
  int16_t luma_dc[16] = {};
  int16_t luma[16][16] = {};  // by luma4x4BlkIdx
  int16_t chroma_dc[2][4] = {};
  int16_t chroma_ac[2][4][16] = {};
  // Non-zero level counts (TotalCoeff) per block.
  uint8_t nz_luma_dc = 0;
  uint8_t nz_luma[16] = {};
  uint8_t nz_chroma_dc[2] = {};
  uint8_t nz_chroma[2][4] = {};
};

// State of a coded macroblock that later macroblocks and the filter use.
struct MbInfo {
  int slice = -1;  // -1: not coded yet
  MbKind kind = MbKind::PSkip;
  uint8_t qp = 0;  // QP_Y
  uint8_t cbp_luma = 0;
  uint8_t cbp_chroma = 0;
  uint8_t chroma_mode = 0;
  int8_t qp_delta = 0;
  uint8_t transform_8x8 = 0;  // transform_size_8x8_flag (the coder sends 0)
  int16_t mv_x = 0;           // inter MBs: the vector, quarter samples
  int16_t mv_y = 0;
  uint8_t abs_mvd_x = 0;      // |mvd| of a P_L0_16x16 MB (CABAC contexts), at most 64
  uint8_t abs_mvd_y = 0;
  uint8_t nz_luma_dc = 0;
  uint8_t nz_luma[16] = {};
  uint8_t nz_chroma_dc[2] = {};
  uint8_t nz_chroma[2][4] = {};
  bool intra() const { return kind == MbKind::I16; }
};

// luma4x4BlkIdx <-> position in 4x4-block units inside the macroblock.
constexpr int blk_x(int blk) { return ((blk >> 2) & 1) * 2 + (blk & 1); }
constexpr int blk_y(int blk) { return ((blk >> 3) & 1) * 2 + ((blk >> 1) & 1); }
constexpr int blk_at(int bx, int by) { return (by >> 1) * 8 + (bx >> 1) * 4 + (by & 1) * 2 + (bx & 1); }

}  // namespace board::sim::h264
