// Tables of the JPEG device: the standard base quantisation tables and
// Huffman tables (Annex K of the JPEG standard), the zigzag order, the
// quality scaling of the quantisation tables and their engine form. Pure
// functions; the picture encoder (jpeg_encode.cpp) and the tests use them.
#pragma once

#include <cstdint>

// Base luminance and chrominance quantisation tables, row (natural) order.
extern const uint8_t kJpegBaseLuma[64];
extern const uint8_t kJpegBaseChroma[64];
// Natural index of the k-th coefficient in zigzag order.
extern const uint8_t kJpegZigzag[64];

// One Huffman table: code counts per length 1..16 and the symbols.
struct JpegHuffTable {
  uint8_t table_class;  // 0 DC, 1 AC
  uint8_t table_id;     // 0 luminance, 1 chrominance
  const uint8_t* bits;  // 16 counts
  const uint8_t* vals;
  int nvals;
};
// DC luminance, AC luminance, DC chrominance, AC chrominance.
extern const JpegHuffTable kJpegHuffTables[4];

// Scale factor of a quality: 5000 below 1, 0 above 100, 5000 / q below 50,
// else 200 - 2q.
int JpegQualityScale(int quality);
// Quantisation table of `base` at `quality`, entries clamped to 1..255.
void JpegScaleTable(const uint8_t base[64], int quality, uint8_t out[64]);
// Engine entry of one quantiser: (q / 2) << 16 | reciprocal.
uint32_t JpegEngineQuantEntry(uint8_t q);

// DHT segments of the four tables, 432 bytes; returns the bytes written.
int JpegWriteDht(uint8_t* out);
constexpr int kJpegDhtBytes = 432;
