// Constant tables of the H.264 coding tools shared by the transform,
// CAVLC and deblocking modules of the simulated engine's slice coder.
#pragma once

#include <cstdint>

namespace board::sim::h264 {

// 4x4 frame zig-zag scan: scan index -> raster position (y * 4 + x).
extern const uint8_t kZigzag4x4[16];

// Dequantisation scale v(qp % 6, position class) and forward
// quantisation multipliers, per raster position of a 4x4 block.
extern const int kDequant4x4[6][16];
extern const int kQuantMF4x4[6][16];

// QP_C for qPI 0..51 (chroma QP mapping).
extern const uint8_t kChromaQp[52];

// CAVLC: coeff_token (length, code) by nC class (0: 0..1, 1: 2..3,
// 2: 4..7, 3: chroma DC), TotalCoeff 0..16 and TrailingOnes 0..3.
struct VlcCode {
  uint8_t len;
  uint16_t code;
};
extern const VlcCode kCoeffToken[4][17][4];
// total_zeros for 4x4 blocks: [TotalCoeff - 1][total_zeros].
extern const VlcCode kTotalZeros[15][16];
// total_zeros for 2x2 chroma DC: [TotalCoeff - 1][total_zeros].
extern const VlcCode kTotalZerosChromaDc[3][4];
// run_before: [min(zerosLeft, 7) - 1][run_before].
extern const VlcCode kRunBefore[7][15];
// coded_block_pattern codeNum of inter macroblocks, by cbp (0..47).
extern const uint8_t kCbpInterToCode[48];

// Deblocking: alpha and beta by index 0..51, tC0 by index and bS 1..3.
extern const uint8_t kAlpha[52];
extern const uint8_t kBeta[52];
extern const uint8_t kTc0[52][3];

}  // namespace board::sim::h264
