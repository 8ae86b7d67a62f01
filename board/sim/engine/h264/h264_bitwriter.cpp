// Bit writer for H.264 NAL units.
#include "h264_bitwriter.h"

namespace board::sim::h264 {

// Bits gather in acc_ and leave as whole bytes through emit_byte, which puts a 3 before any byte
// of 0 to 3 that follows two zeros, so 00 00 01 becomes 00 00 03 01. Start codes and raw data go
// straight into bytes_, and so first close a partial byte and then reset the zero count.
void BitWriter::emit_byte(uint8_t b) {
  if (zeros_ >= 2 && b <= 3) {
    bytes_.push_back(3);
    zeros_ = 0;
  }
  bytes_.push_back(b);
  zeros_ = b == 0 ? zeros_ + 1 : 0;
}

void BitWriter::start_nal(int nal_ref_idc, int nal_unit_type) {
  if (nbits_ != 0) rbsp_trailing_bits();
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  bytes_.insert(bytes_.end(), kStart, kStart + 4);
  bytes_.push_back(static_cast<uint8_t>(((nal_ref_idc & 3) << 5) | (nal_unit_type & 31)));
  zeros_ = 0;
}

void BitWriter::put_bits(int n, uint32_t value) {
  if (n <= 0) return;
  // Shifting a 32-bit one by 32 is undefined, so full width skips the mask.
  const uint64_t bits = n >= 32 ? value : value & ((1u << n) - 1);
  acc_ = (acc_ << n) | bits;  // at most 7 + 32 pending bits
  nbits_ += n;
  while (nbits_ >= 8) {
    nbits_ -= 8;
    emit_byte(static_cast<uint8_t>(acc_ >> nbits_));
  }
  acc_ &= (uint64_t{1} << nbits_) - 1;
}

void BitWriter::put_ue(uint32_t v) {
  // Value 3 gives x = 4 and len = 2, written as 00 then 100.
  uint64_t x = static_cast<uint64_t>(v) + 1;
  int len = 0;
  while ((x >> len) > 1) ++len;
  put_bits(len, 0);
  put_bits(len + 1 > 32 ? 32 : len + 1, static_cast<uint32_t>(x));
}

void BitWriter::put_se(int32_t v) {
  // Values 1, -1, 2 map to codes 1, 2, 3.
  put_ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * static_cast<int64_t>(v)));
}

void BitWriter::put_te(int range, uint32_t v) {
  if (range > 1)
    put_ue(v);
  else
    put_bit(!v);
}

void BitWriter::rbsp_trailing_bits() {
  put_bits(1, 1);
  if (nbits_ != 0) put_bits(8 - nbits_, 0);
}

void BitWriter::put_raw(const uint8_t* data, size_t size) {
  if (nbits_ != 0) rbsp_trailing_bits();
  bytes_.insert(bytes_.end(), data, data + size);
  zeros_ = 0;
}

void BitWriter::clear() {
  bytes_.clear();
  acc_ = 0;
  nbits_ = 0;
  zeros_ = 0;
}

void BitWriter::truncate(uint64_t bit_pos) {
  if (bit_pos >= bit_position()) return;
  bytes_.resize(static_cast<size_t>(bit_pos / 8));
  acc_ = 0;
  nbits_ = 0;
  zeros_ = 0;
  // Recounts the zeros now at the tail, since the next byte may need an escape; two are enough for
  // emit_byte's test.
  for (size_t i = bytes_.size(); i > 0 && bytes_[i - 1] == 0 && zeros_ < 2; --i) ++zeros_;
}

}  // namespace board::sim::h264
