// Register map of the video engine and the accessors through which every
// register of it is read and written. The engine access layer and the codec
// devices (media/venc) call ve_reg_read()/ve_reg_write() with a CPU address
// inside the mapped register window; they never dereference the window
// themselves. In sim builds the accessors hand each access to the engine
// model (so it sees every write) and trap accesses outside the mapping.
#pragma once

#include <cstdint>

// Size of the engine's register window. Every group the library uses
// (0x000-0x5FF, the image block at 0xA00, the encoder at 0xB00, group 6 at
// 0xE00) lies inside it.
constexpr uint32_t VE_REG_WINDOW_SIZE = 0x1000;

// Top-level registers (group 0).
constexpr uint32_t VE_REG_MODE = 0x00;         // engine mode
constexpr uint32_t VE_REG_RESET = 0x04;        // soft reset and idle bits
constexpr uint32_t VE_REG_TOP_VERSION = 0xE0;  // top-level version (newer engines)
constexpr uint32_t VE_REG_IC_VERSION = 0xE4;   // IC version (newer engines)
constexpr uint32_t VE_REG_VERSION = 0xF0;      // IC version in bits 16-31 (older engines)

// Blocks inside the window.
constexpr uint32_t VE_ISP_REG_BASE = 0xA00;  // encoder-side image block
constexpr uint32_t VE_ENC_REG_BASE = 0xB00;  // encoder
constexpr uint32_t VE_BLOCK_SIZE = 0x100;

// Bits of VE_REG_MODE.
constexpr uint32_t VE_MODE_SELECT_MASK = 0xFu;   // bits 0-3
constexpr uint32_t VE_MODE_ENC_EN_LOW = 1u << 6;
constexpr uint32_t VE_MODE_ENC_EN_HIGH = 1u << 7;
constexpr uint32_t VE_MODE_DDR_SHIFT = 16;        // bits 16-17
constexpr uint32_t VE_MODE_DDR_MASK = 3u << 16;
constexpr uint32_t VE_MODE_DDR_OPTION = 1u << 20;

// Bits of VE_REG_RESET.
constexpr uint32_t VE_RESET_MEMSYNC_IDLE_OLD = 1u << 9;
constexpr uint32_t VE_RESET_MEMSYNC_IDLE_NEW = 1u << 10;
constexpr uint32_t VE_RESET_ENC_SOFT_RESET = 1u << 24;

// `base` is a CPU address inside the mapped window (the window itself or a
// group/block address inside it); `offset` is added to it.
uint32_t ve_reg_read(const volatile void* base, uint32_t offset);
void ve_reg_write(volatile void* base, uint32_t offset, uint32_t value);
