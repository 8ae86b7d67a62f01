// Register glue of the simulated engine's encode cores (see engine_ring.h).
#include "engine_ring.h"

#include "bitwriter_port.h"
#include "board/ve_regs.h"
#include "engine_model.h"

namespace board::sim {

// The encode cores reach the encoder block's registers through this glue. Values are read and
// written with the engine model's side-effect-free accessors, so a core can update a register
// without triggering another encode. Engine addresses become host pointers here, and a null
// pointer stands for one that is absent or cannot be mapped.
uint32_t enc(uint32_t off) { return Engine::get().peek(VE_ENC_REG_BASE + off); }
void set_enc(uint32_t off, uint32_t v) { Engine::get().poke(VE_ENC_REG_BASE + off, v); }

bool ring_between(uint32_t start, uint32_t end, Ring* r) {
  if (end < start) return false;
  r->base = static_cast<uint8_t*>(engine_to_host(start));
  // The sum is 64-bit, so a window from 0 to 0xFFFFFFFF does not wrap to size 0.
  r->size = static_cast<uint64_t>(end) - start + 1;
  return r->base != nullptr && engine_to_host(end) != nullptr;
}

bool motion_search_window(uint32_t reg, int* range_x, int* range_y) {
  if (!(enc(reg) & 1u)) return false;
  const uint32_t search = enc(reg + 4);
  if (search & 0xFF) *range_x = static_cast<int>(search & 0xFF);
  if (search >> 8 & 0xFF) *range_y = static_cast<int>(search >> 8 & 0xFF);
  return true;
}

uint8_t* output_at(uint32_t reg) {
  const uint32_t addr = enc(reg);
  return addr == 0 ? nullptr : static_cast<uint8_t*>(engine_to_host(addr));
}

EnginePicture picture_at(uint32_t y, uint32_t c, int stride, int w, int h) {
  EnginePicture p;
  p.y = y ? static_cast<uint8_t*>(engine_to_host(y)) : nullptr;
  p.uv = c ? static_cast<uint8_t*>(engine_to_host(c)) : nullptr;
  p.y_stride = p.uv_stride = stride;
  p.width = w;
  p.height = h;
  if (p.y == nullptr || p.uv == nullptr) p.y = p.uv = nullptr;
  return p;
}

int sign_extend(uint32_t v, int bits) {
  const int shift = 32 - bits;
  // For 6 bits, 0x3F moves up by 26 and comes back as -1.
  return static_cast<int32_t>(v << shift) >> shift;
}

}  // namespace board::sim
