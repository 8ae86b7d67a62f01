// Entropy stage of the simulated engine's JPEG coder: the four Huffman
// tables of the JPEG standard's Annex K.3 (the ones the encoder library
// puts in its DHT segments), their canonical codes, the bit writer of the
// scan (0xFF stuffing, 1-bit padding) and the coding of one quantised block.
// Used by jpeg_coder.cpp; tests read the tables to write their own DHT.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace board::sim::jpeg {

// A table in DHT form: code counts per length 1-16, then the symbols.
struct JpegHuffmanSpec {
  std::array<uint8_t, 16> bits;
  const uint8_t* values;
  int count;
};

enum class JpegTable { DcLuma, AcLuma, DcChroma, AcChroma };

const JpegHuffmanSpec& jpeg_standard_table(JpegTable table);

// Code and length of each symbol; length 0: the table has no code for it.
struct JpegHuffmanCode {
  std::array<uint16_t, 256> code{};
  std::array<uint8_t, 256> length{};
};

// Canonical code assignment of a DHT table.
JpegHuffmanCode jpeg_build_code(const JpegHuffmanSpec& spec);

// MSB-first writer of scan data: every 0xFF byte it emits is followed by a
// 0x00 byte; finish() pads the last byte with 1 bits.
class JpegBitWriter {
 public:
  void put(uint32_t value, int n);
  void finish();
  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t>& bytes() { return out_; }

 private:
  void emit(uint8_t byte);
  std::vector<uint8_t> out_;
  uint32_t acc_ = 0;
  int used_ = 0;
};

// Codes one block of quantised coefficients in zigzag order: the DC
// difference against *prediction (then updated) with `dc`, the AC run/size
// symbols with `ac` (ZRL for 16 zeros, EOB after the last nonzero one).
void jpeg_code_block(const std::array<int, 64>& zigzag, int* prediction, const JpegHuffmanCode& dc,
                     const JpegHuffmanCode& ac, JpegBitWriter* out);

}  // namespace board::sim::jpeg
