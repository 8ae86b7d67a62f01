// Simulated header bit writer (see bitwriter_port.h).
#include "bitwriter_port.h"

#include "board/devmem.h"
#include "board/ve_regs.h"
#include "engine_model.h"

namespace board::sim {
namespace {

// Reads through peek, which takes the engine's lock, so this must run without that lock held.
uint32_t reg(uint32_t off) { return Engine::get().peek(VE_ENC_REG_BASE + off); }
void set_reg(uint32_t off, uint32_t v) { Engine::get().poke(VE_ENC_REG_BASE + off, v); }

// Consecutive zero bytes written since the last raw write (emulation
// prevention inside NAL payloads).
int g_zeros = 0;

void put_bits(uint32_t value, int n, bool raw) {
  uint32_t start = reg(kBwStart), end = reg(kBwEnd);
  // An inverted window or a bit count outside 1 to 32 writes nothing and leaves the position
  // alone.
  if (end < start || n <= 0 || n > 32) return;
  // The end address is inclusive: 0x1000 to 0x1FFF is 4096 bytes, or 32768 bits.
  uint64_t ring_bits = (static_cast<uint64_t>(end) - start + 1) * 8;
  auto* base = static_cast<uint8_t*>(engine_to_host(start));
  if (base == nullptr || engine_to_host(end) == nullptr) return;
  uint64_t pos = reg(kBwPos) % ring_bits;
  for (int i = n - 1; i >= 0; --i) {
    uint8_t& byte = base[pos / 8];
    uint8_t mask = static_cast<uint8_t>(0x80u >> (pos % 8));
    if ((value >> i) & 1u) {
      byte = static_cast<uint8_t>(byte | mask);
    } else {
      byte = static_cast<uint8_t>(byte & ~mask);
    }
    pos = (pos + 1) % ring_bits;
    if (pos % 8 != 0) continue;
    // Index of the byte just completed. The added ring length handles the wrap: when pos has
    // returned to 0, this gives the last byte of the ring.
    uint64_t at = (pos / 8 + ring_bits / 8 - 1) % (ring_bits / 8);
    uint8_t done = base[at];
    if (raw) {
      g_zeros = 0;
      continue;
    }
    if (g_zeros >= 2 && done <= 3) {
      // 00 00 0x -> 00 00 03 0x
      base[at] = 0x03;
      // The position is on a byte boundary here, so the displaced byte fills the next slot whole:
      // 00 00 01 becomes 00 00 03 01.
      base[pos / 8] = done;
      pos = (pos + 8) % ring_bits;
      g_zeros = 0;
    }
    // A displaced zero byte still counts, so the run restarts at 1 after an insertion.
    g_zeros = done == 0 ? g_zeros + 1 : 0;
  }
  set_reg(kBwPos, static_cast<uint32_t>(pos));
}

}  // namespace

// The address is tried unchanged first, and the offsets only if that finds no device memory.
void* engine_to_host(uint32_t addr) {
  if (void* p = devmem_to_host(addr)) return p;
  // Older engines see device memory through an offset.
  for (uint32_t offset : {0x40000000u, 0x20000000u}) {
    if (void* p = devmem_to_host(addr + offset)) return p;
  }
  return nullptr;
}

bool bitwriter_port_write(uint32_t offset, uint32_t value) {
  if (offset < VE_ENC_REG_BASE) return false;
  uint32_t off = offset - VE_ENC_REG_BASE;
  switch (off) {
    case kBwStart:
    case kBwEnd:
    case kBwPos:
      // Moving the window or the position starts a new run, so zeros written elsewhere must not
      // trigger an insertion.
      g_zeros = 0;
      set_reg(kBwStatus, reg(kBwStatus) | kBwReady);
      return true;
    case kBwData:
      set_reg(kBwStatus, reg(kBwStatus) | kBwReady);
      return true;
    case kBwCmd:
      // Bits 8 to 13 hold the bit count: 0x2001 puts 32 bits with emulation prevention, 0x2003
      // puts them raw.
      if (value & 1u) put_bits(reg(kBwData), static_cast<int>((value >> 8) & 0x3F), (value & 2u) != 0);
      // The command reads back as 0 once executed. set_reg goes through poke, which does not call
      // the encode backend, so this cannot recurse.
      set_reg(kBwCmd, 0);
      set_reg(kBwStatus, reg(kBwStatus) | kBwReady);
      return true;
    default:
      return false;
  }
}

}  // namespace board::sim
