// Register layout of the engine's encoder-side image block (at 0xA00 of the
// window) and of its header bit writer (in the encoder block at 0xB00), as
// the library programs them. The simulated engine (board/sim/engine/
// image_block.h, bitwriter_port.h) keeps the same numbers; a change here
// must be made there too.
#pragma once

#include <cstdint>

// Per-frame H.264 registers of the encoder block: one map shared with the
// simulated engine.
#include "board/ve_h264_regs.h"

// Image block, offsets from VE_ISP_REG_BASE.
constexpr uint32_t ISP_REG_PIC_SIZE = 0x00;     // encoded width (bits 0-10), height (bits 16-26)
constexpr uint32_t ISP_REG_SRC_SIZE = 0x04;     // source width (bits 0-12), height (bits 16-28)
constexpr uint32_t ISP_REG_MODE = 0x08;         // see ISP_MODE_* below
constexpr uint32_t ISP_REG_SCALE = 0x0C;        // horizontal (bits 0-14), vertical (bits 16-30)
constexpr uint32_t ISP_REG_PHASE = 0x10;        // crop remainders as phase offsets
constexpr uint32_t ISP_REG_PHASE2 = 0x14;       // the same, one bit less
constexpr uint32_t ISP_REG_STRIDE = 0x18;       // luma stride (bits 0-15), chroma stride (16-31)
constexpr uint32_t ISP_REG_SRC_Y = 0x1C;
constexpr uint32_t ISP_REG_SRC_C = 0x20;
constexpr uint32_t ISP_REG_SRC_C2 = 0x24;
constexpr uint32_t ISP_REG_WB_Y = 0x28;         // thumbnail write-back planes
constexpr uint32_t ISP_REG_WB_C = 0x2C;
constexpr uint32_t ISP_REG_WB_LINE = 0x30;      // write-back line width in 16-pixel units (10 bits)
constexpr uint32_t ISP_REG_OVERLAY_CTRL = 0x34; // count - 1 (bits 0-5), control words (6-7, 8-15)
constexpr uint32_t ISP_REG_OVERLAY_HDR = 0x38;  // header buffer address >> 8
constexpr uint32_t ISP_REG_OVERLAY_DATA = 0x3C; // data buffer address >> 8
constexpr uint32_t ISP_REG_OVERLAY_EXTRA = 0x40;
constexpr uint32_t ISP_REG_ROI0 = 0x44;         // eight region words
constexpr uint32_t ISP_REG_COEF_INDEX = 0x64;   // scaler coefficient port: word index
constexpr uint32_t ISP_REG_COEF_DATA = 0x68;    // ... and its data (index advances)
constexpr uint32_t ISP_REG_OPTION = 0x6C;       // the codec's pass-through word
constexpr uint32_t ISP_REG_START = 0x74;        // 1: run the block alone (thumbnail pass)
constexpr uint32_t ISP_REG_STATUS = 0x78;       // bit 0: the block finished

constexpr uint32_t ISP_MODE_ROT_MASK = 0x3;        // bits 0-1: rotation code
constexpr uint32_t ISP_MODE_SCALE_EN = 1u << 2;
constexpr uint32_t ISP_MODE_FMT_SHIFT = 3;         // bits 3-7: engine format code
constexpr uint32_t ISP_MODE_WB_EN = 1u << 8;
constexpr uint32_t ISP_MODE_WB_SCALE_SHIFT = 9;    // bits 9-10: thumbnail scale code
constexpr uint32_t ISP_MODE_ROI_SHIFT = 12;        // bits 12-15: region count
constexpr uint32_t ISP_MODE_OVERLAY_EN = 1u << 16;
constexpr uint32_t ISP_MODE_CSC_SHIFT = 20;        // bits 20-23: colour conversion code
constexpr uint32_t ISP_MODE_FIELDS_SHIFT = 24;     // bits 24-27: two 2-bit mode fields

constexpr int ISP_COEF_WORDS = 64;

// Header bit writer, offsets from VE_ENC_REG_BASE.
constexpr uint32_t BW_REG_START = 0x80;   // engine byte address of the ring's first byte
constexpr uint32_t BW_REG_END = 0x84;     // engine byte address of its last byte
constexpr uint32_t BW_REG_POS = 0x88;     // bit position from the ring start (read/write)
constexpr uint32_t BW_REG_DATA = 0x8C;    // value to put, right-aligned
constexpr uint32_t BW_REG_CMD = 0x90;     // (n << 8) | 1 puts the low n bits of DATA;
                                          // BW_CMD_RAW skips emulation prevention
constexpr uint32_t BW_CMD_RAW = 0x2;
constexpr uint32_t BW_REG_STATUS = 0x94;  // bit 9: ready

constexpr uint32_t BW_STATUS_READY = 0x200;
