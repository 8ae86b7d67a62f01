// Register accessors of the board build: 32-bit volatile loads and stores
// inside the engine's register window mapped from "/dev/birch_dev".
#include "board/ve_regs.h"

uint32_t ve_reg_read(const volatile void* base, uint32_t offset) {
  return *reinterpret_cast<const volatile uint32_t*>(static_cast<const volatile char*>(base) +
                                                     offset);
}

void ve_reg_write(volatile void* base, uint32_t offset, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>(static_cast<volatile char*>(base) + offset) = value;
}
