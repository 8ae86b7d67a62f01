// Bit writer for H.264 NAL units: MSB-first bits, Exp-Golomb codes, start
// codes and on-the-fly emulation prevention. Used by the slice coder and
// by the board tests that wrap its slices into a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace board::sim::h264 {

class BitWriter {
 public:
  // Starts a NAL unit: 00 00 00 01 and the one-byte NAL header, written
  // without emulation prevention.
  void start_nal(int nal_ref_idc, int nal_unit_type);
  void put_bits(int n, uint32_t value);  // n 0..32
  void put_bit(int b) {  // put_bits(1, b) without the general loop
    acc_ = (acc_ << 1) | (b ? 1u : 0u);
    if (++nbits_ == 8) {
      nbits_ = 0;
      emit_byte(static_cast<uint8_t>(acc_));
      acc_ = 0;
    }
  }
  void put_ue(uint32_t v);
  void put_se(int32_t v);
  void put_te(int range, uint32_t v);
  // Stop bit and zero bits up to the next byte boundary.
  void rbsp_trailing_bits();
  // Appends whole bytes exactly as given (for parameter sets built elsewhere).
  void put_raw(const uint8_t* data, size_t size);

  bool byte_aligned() const { return nbits_ == 0; }
  // Bits written so far, counting start codes and inserted 0x03 bytes.
  uint64_t bit_position() const { return bytes_.size() * 8ull + nbits_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  void clear();
  // Drops everything after a position taken at a byte boundary.
  void truncate(uint64_t bit_pos);

 private:
  void emit_byte(uint8_t b);

  std::vector<uint8_t> bytes_;
  uint64_t acc_ = 0;  // pending bits, right-aligned
  int nbits_ = 0;     // pending bit count, 0..7
  int zeros_ = 0;     // consecutive zero bytes emitted in this NAL
};

}  // namespace board::sim::h264
