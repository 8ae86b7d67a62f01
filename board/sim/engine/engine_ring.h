// Register glue the simulated engine's encode cores (h264_backend,
// h265_backend, jpeg_backend) share: reads and writes of the encoder
// block's registers through the engine model, the bitstream ring a window
// of two registers describes, output buffers and pictures named by address
// registers, and signed register fields.
#pragma once

#include <cstdint>

#include "engine_picture.h"

namespace board::sim {

// Register `off` of the encoder block (VE_ENC_REG_BASE + off).
uint32_t enc(uint32_t off);
void set_enc(uint32_t off, uint32_t v);

// The bitstream ring: bytes go to it modulo its size.
struct Ring {
  uint8_t* base = nullptr;
  uint64_t size = 0;  // bytes
  uint8_t& at(uint64_t byte) { return base[byte % size]; }
};

// The ring from engine address `start` to `end` (the last byte, inclusive);
// false when the window is reversed or either end is outside device memory.
bool ring_between(uint32_t start, uint32_t end, Ring* r);

// Host address of the output buffer whose engine address register `reg`
// holds; a zero register leaves the output out (nullptr).
uint8_t* output_at(uint32_t reg);

// The picture whose planes start at engine addresses `y` and `c` (lines
// `stride` apart), `w` x `h`; both planes nullptr when either address is
// zero or outside device memory.
EnginePicture picture_at(uint32_t y, uint32_t c, int stride, int w, int h);

// The motion-search words of the smart function from register `reg` on: a
// switch (bit 0) and a window word, horizontal (bits 0-7) and vertical
// (bits 8-15) range in whole samples. While the switch is on the window's
// non-zero components replace `*range_x` / `*range_y`; returns whether it
// is on.
bool motion_search_window(uint32_t reg, int* range_x, int* range_y);

// The low `bits` of `v` as a two's-complement number.
int sign_extend(uint32_t v, int bits);

}  // namespace board::sim
