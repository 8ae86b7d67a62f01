// Binary arithmetic encoder of the simulated engine's CABAC coders: the
// range/low registers with renormalisation, outstanding bits, regular,
// bypass and terminating bins and the final flush, with the LPS range and
// state-transition tables. The coding engine is the same in H.264 and
// H.265; only where the bits go differs, so each slice coder derives its
// CABAC class from CabacCore and supplies the output:
//   void emit_bit(int b);                  one bit
//   void emit_bits(int n, uint32_t v);     the low n bits of v (n 1..32), MSB first
// The context states stay with the derived class (they are initialised
// differently per standard) and are passed to decision() one at a time.
#pragma once

#include <cstdint>

namespace board::sim {

extern const uint8_t kCabacRangeLps[64][4];
extern const uint8_t kCabacTransIdxLps[64];

template <class Out>
class CabacCore {
 public:
  // Codes one regular bin with the context state (pStateIdx << 1 | valMPS).
  void decision(uint8_t& state, int bin) {
    int p = state >> 1, mps = state & 1;
    const uint32_t lps = kCabacRangeLps[p][(range_ >> 6) & 3];
    range_ -= lps;
    if (bin != mps) {
      low_ += range_;
      range_ = lps;
      if (p == 0) mps = 1 - mps;
      p = kCabacTransIdxLps[p];
    } else if (p < 62) {
      ++p;
    }
    state = static_cast<uint8_t>((p << 1) | mps);
    renorm();
  }

  void bypass(int bin) {
    low_ <<= 1;
    if (bin) low_ += range_;
    if (low_ >= 1024) {
      put_bit(1);
      low_ -= 1024;
    } else if (low_ < 512) {
      put_bit(0);
    } else {
      low_ -= 512;
      ++outstanding_;
    }
  }

  void terminate(int bin) {
    range_ -= 2;
    if (bin)
      low_ += range_;
    else
      renorm();
  }

 protected:
  // Starts the arithmetic coder (the first bit it produces is dropped).
  void restart() {
    low_ = 0;
    range_ = 510;
    outstanding_ = 0;
    first_ = true;
  }

  // After terminate(1): the last bits of low, ending with the stop bit;
  // the output is not byte aligned afterwards.
  void flush() {
    range_ = 2;
    renorm();
    put_bit((low_ >> 9) & 1);
    out().emit_bits(2, ((low_ >> 7) & 3) | 1);
  }

 private:
  Out& out() { return static_cast<Out&>(*this); }

  void put_bit(int b) {
    if (first_)
      first_ = false;
    else
      out().emit_bit(b);
    const uint32_t fill = b ? 0u : 0xFFFFFFFFu;  // the outstanding bits are !b
    for (; outstanding_ >= 32; outstanding_ -= 32) out().emit_bits(32, fill);
    if (outstanding_ > 0) out().emit_bits(outstanding_, fill);
    outstanding_ = 0;
  }

  void renorm() {
    while (range_ < 256) {
      if (low_ < 256) {
        put_bit(0);
      } else if (low_ >= 512) {
        low_ -= 512;
        put_bit(1);
      } else {
        low_ -= 256;
        ++outstanding_;
      }
      range_ <<= 1;
      low_ <<= 1;
    }
  }

  uint32_t low_ = 0;
  uint32_t range_ = 510;
  int outstanding_ = 0;
  bool first_ = true;
};

}  // namespace board::sim
