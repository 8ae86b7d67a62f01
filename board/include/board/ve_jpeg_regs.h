// JPEG registers of the video engine's encoder block (offsets from
// VE_ENC_REG_BASE, 0xB00), used while the block runs in JPEG mode. The
// JPEG device of the encoder library (media/venc/jpeg) writes the picture
// headers through the byte port, loads the quantiser, programs the output
// window and starts the entropy coder; the simulated engine
// (board/sim/engine/jpeg_backend.cpp) codes the picture the image block
// (0xA00) delivers, baseline sequential with the Huffman tables of the JPEG
// standard's Annex K.3. The block's H.264 registers (board/ve_h264_regs.h)
// share these offsets. The engine acts only on writes to the command
// register, which sits at an offset that neither the H.264 nor the H.265
// map uses; their start registers (0x50, 0x74) and the header bit writer
// (0x80-0x94) are not used here.
#pragma once

#include <cstdint>

// Control word: DC reciprocals 1024 / (first luminance entry) in bits
// 0-11 and 1024 / (first chrominance entry) in bits 16-27; the two top
// bits enable the coder.
constexpr uint32_t JPEG_REG_CTRL = 0x00;
constexpr uint32_t JPEG_CTRL_ENABLE = 0xC0000000u;
constexpr uint32_t JPEG_CTRL_DC_LUMA_SHIFT = 0;
constexpr uint32_t JPEG_CTRL_DC_CHROMA_SHIFT = 16;
constexpr uint32_t JPEG_CTRL_DC_MASK = 0xFFFu;

// Second control word: JPEG_CTRL_ENABLE on engines above 0x1662.
constexpr uint32_t JPEG_REG_CTRL2 = 0x04;

// Picture mode: bit 0 set codes 4:2:2 (luma sampling 2x1, MCU 16x8), clear
// codes 4:2:0 (2x2, MCU 16x16); bit 1 set: the window addresses below are
// engine addresses shifted right by 8 (engines above 0x1707).
constexpr uint32_t JPEG_REG_MODE = 0x08;
constexpr uint32_t JPEG_MODE_422 = 1u << 0;
constexpr uint32_t JPEG_MODE_ADDR_SHIFT8 = 1u << 1;

// Quantiser port: writing the index register sets the entry index (0-127);
// each data write stores one entry and advances it. Entries 0-63 are the
// luminance table, 64-127 the chrominance table, both in row (natural)
// order; an entry for quantiser q is (q / 2) << 16 | reciprocal, with the
// reciprocal 65536 / q + 1, or 0xFFFF when 65536 / q is 0xFFFE or more.
// The coder quantises |c| to ((|c| + q / 2) x reciprocal) >> 16.
constexpr uint32_t JPEG_REG_QUANT_INDEX = 0x0C;
constexpr uint32_t JPEG_REG_QUANT_DATA = 0x10;
constexpr int JPEG_QUANT_ENTRIES = 128;

// Output window over a ring: engine address of its first byte and of the
// byte after its last one (both >> 8 with JPEG_MODE_ADDR_SHIFT8).
constexpr uint32_t JPEG_REG_BS_START = 0x14;
constexpr uint32_t JPEG_REG_BS_END = 0x18;
// Bit offsets from the ring start: first bit of the window (writing it
// also moves the position there) and the bit past its end. Offsets count
// on past the ring end; the engine writes byte (offset / 8) % ring size.
constexpr uint32_t JPEG_REG_BIT_START = 0x1C;
constexpr uint32_t JPEG_REG_BIT_END = 0x20;
// Current bit position (same units); the byte port and the coder advance
// it, and after an encode it stands after the last coded byte.
constexpr uint32_t JPEG_REG_BIT_POS = 0x24;

// Byte port: the byte to put (bits 0-7), then JPEG_CMD_PUT_BYTE.
constexpr uint32_t JPEG_REG_PORT = 0x28;

// Command register.
constexpr uint32_t JPEG_REG_CMD = 0xFC;
constexpr uint32_t JPEG_CMD_PUT_BYTE = 0x10801u;  // puts the port byte at the position
constexpr uint32_t JPEG_CMD_ENCODE = 0x10008u;    // codes the picture, then interrupts

// Status. Bit 0: the encode finished (with the interrupt); bit 2: the
// coded data did not fit the window (the engine stopped at its end); bit 3:
// unusable programming, nothing coded; bit 4: an MCU-level overflow; bit 9:
// the byte port is ready for the next byte.
constexpr uint32_t JPEG_REG_STATUS = 0x30;
constexpr uint32_t JPEG_STATUS_DONE = 1u << 0;
constexpr uint32_t JPEG_STATUS_SIZE_OVER = 1u << 2;
constexpr uint32_t JPEG_STATUS_ERROR = 1u << 3;
constexpr uint32_t JPEG_STATUS_MB_OVERFLOW = 1u << 4;
constexpr uint32_t JPEG_STATUS_PORT_READY = 1u << 9;
