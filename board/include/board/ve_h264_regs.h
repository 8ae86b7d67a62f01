// Per-frame H.264 registers of the video engine's encoder block (offsets
// from VE_ENC_REG_BASE, 0xB00). The H.264 device of the encoder library
// (media/venc/h264) programs them for every frame and reads the status and
// statistics back; the simulated engine (board/sim/engine/h264_backend.cpp)
// decodes them, codes the picture and fills the outputs. The header bit
// writer of the same block sits at 0x80-0x94 (media/venc/include/venc/
// venc_regs.h) and is left free here.
#pragma once

#include <cstdint>

// Frame control word.
constexpr uint32_t H264_REG_CTRL = 0x00;
constexpr uint32_t H264_CTRL_P = 1u << 0;          // 1: P slice, 0: I slice
constexpr uint32_t H264_CTRL_IDR = 1u << 1;        // I slices: IDR picture
constexpr uint32_t H264_CTRL_CABAC = 1u << 2;
constexpr uint32_t H264_CTRL_BASELINE = 1u << 3;
constexpr uint32_t H264_CTRL_INIT_IDC_SHIFT = 4;   // bits 4-5: cabac_init_idc
constexpr uint32_t H264_CTRL_DBLK_SHIFT = 8;       // bits 8-9: disable_deblocking_filter_idc
constexpr uint32_t H264_CTRL_ALPHA_SHIFT = 12;     // bits 12-15: alpha offset div2 (signed)
constexpr uint32_t H264_CTRL_BETA_SHIFT = 16;      // bits 16-19: beta offset div2 (signed)
constexpr uint32_t H264_CTRL_NAL_REF_SHIFT = 20;   // bits 20-21: nal_ref_idc
constexpr uint32_t H264_CTRL_QPMAP_EN = 1u << 24;  // per-MB QP map at H264_REG_QPMAP_ADDR
constexpr uint32_t H264_CTRL_ROI_EN = 1u << 25;    // region QPs (H264_REG_ROI_*)

// QP word: slice QP (bits 0-5), chroma QP offset (bits 8-12, signed),
// slice height in MB rows (bits 16-23, 0: one slice), moving-block
// threshold (bits 24-31).
constexpr uint32_t H264_REG_QP = 0x04;

// Slice-header values the engine needs for the slices after the first:
// frame_num (bits 0-15), poc lsb (bits 16-23), idr_pic_id (bit 24),
// active reference count - 1 (bits 28-31).
constexpr uint32_t H264_REG_HDR = 0x08;
// log2_max_frame_num (bits 0-4), log2_max_poc_lsb (bits 8-12), PPS
// pic_init_qp (bits 16-21), PPS reference count - 1 (bits 24-28), PPS
// transform_8x8_mode_flag (bit 31).
constexpr uint32_t H264_REG_SEQ = 0x0C;
constexpr uint32_t H264_SEQ_TRANSFORM_8X8 = 1u << 31;

// Reference and reconstruction pictures (NV12, whole macroblocks).
constexpr uint32_t H264_REG_REF_Y = 0x10;
constexpr uint32_t H264_REG_REF_C = 0x14;
constexpr uint32_t H264_REG_REC_Y = 0x18;
constexpr uint32_t H264_REG_REC_C = 0x1C;
constexpr uint32_t H264_REG_PIC_STRIDE = 0x20;  // luma stride of both pictures

// Per-MB QP map (one byte per MB: bit 7 set takes the low 6 bits as the
// MB's QP), and the eight region QP deltas (signed bytes, four per word).
constexpr uint32_t H264_REG_QPMAP_ADDR = 0x24;
constexpr uint32_t H264_REG_ROI_QP0 = 0x28;
constexpr uint32_t H264_REG_ROI_QP1 = 0x2C;

// Statistics outputs (engine addresses; 0 leaves one out).
constexpr uint32_t H264_REG_MV_ADDR = 0x30;      // 8 bytes per MB, rows padded to 4 MBs
constexpr uint32_t H264_REG_BIN_ADDR = 0x34;     // moving-block mask, a nibble per MB
constexpr uint32_t H264_REG_MBINFO_ADDR = 0x38;  // 6 bytes per MB
constexpr uint32_t H264_REG_MBRC_ADDR = 0x3C;    // row complexities (16-bit per MB row)

// Output window: bit offsets from the ring start of the first and of the
// last bit the engine may write (the header bits written through the bit
// writer lie in between already).
constexpr uint32_t H264_REG_STREAM_START = 0x40;
constexpr uint32_t H264_REG_STREAM_END = 0x44;

// Start: writing H264_START_ENCODE codes the frame and raises the interrupt.
constexpr uint32_t H264_REG_START = 0x50;
constexpr uint32_t H264_START_ENCODE = 0x1;

// Status after the interrupt.
constexpr uint32_t H264_REG_STATUS = 0x54;
constexpr uint32_t H264_STATUS_DONE = 1u << 0;
constexpr uint32_t H264_STATUS_OVERFLOW = 1u << 1;     // the frame did not fit the window
constexpr uint32_t H264_STATUS_MB_OVERFLOW = 1u << 2;
constexpr uint32_t H264_STATUS_ERROR = 1u << 3;        // unusable programming, nothing written

// Frame statistics.
constexpr uint32_t H264_REG_MAD_SUM = 0x58;    // sum of |source - prediction| (luma)
constexpr uint32_t H264_REG_SSE_LO = 0x5C;     // sum of squared luma errors, 64 bits
constexpr uint32_t H264_REG_SSE_HI = 0x60;
constexpr uint32_t H264_REG_INTRA_MBS = 0x64;
constexpr uint32_t H264_REG_SKIP_MBS = 0x68;

// Fixed encoder settings, programmed once at init (the per-frame words
// above override them where both carry a value).
constexpr uint32_t H264_REG_INIT_MODE = 0xA0;
constexpr uint32_t H264_INIT_CABAC = 1u << 0;
constexpr uint32_t H264_INIT_8X8 = 1u << 1;            // 8x8 transform allowed
constexpr uint32_t H264_INIT_INTRA4X4_OFF = 1u << 2;
constexpr uint32_t H264_INIT_CONSTRAINED_INTRA = 1u << 3;
constexpr uint32_t H264_INIT_MB_RC = 1u << 4;          // MB-level rate control
constexpr uint32_t H264_INIT_INTRA_MODES_SHIFT = 8;    // bits 8-10: intra mode bits
constexpr uint32_t H264_INIT_ENGINE_MODE_SHIFT = 16;   // bits 16-23: engine mode switch
// disable_deblocking_filter_idc (bits 0-1), alpha (bits 4-7) and beta
// (bits 8-11) offsets div2, signed.
constexpr uint32_t H264_REG_INIT_DBLK = 0xA4;
// Initial QP (bits 0-5), minimum (bits 8-13), maximum (bits 16-21), chroma
// QP offset (bits 24-28, signed).
constexpr uint32_t H264_REG_INIT_QP = 0xA8;
// MB columns of the output (bits 0-9) and of the input (bits 16-25).
constexpr uint32_t H264_REG_INIT_MBS = 0xAC;
constexpr uint32_t H264_REG_INIT_3DF = 0xB0;  // 3D filter level (bits 0-2), 0: off
// High-pass filter: enable (bit 0), coefficient shift (bits 4-7),
// coefficient threshold (bits 8-15), contrast threshold (bits 16-23), MAD
// threshold (bits 24-31).
constexpr uint32_t H264_REG_INIT_HPF = 0xB4;
// Smart function: enable (bit 0), thresholds (bits 8-15, 16-23). With it
// on, MBs whose QP-map entry has bit 6 set are background MBs and are coded
// at the map QP plus the second threshold (at most 51). Also rewritten
// before each frame.
constexpr uint32_t H264_REG_INIT_SMART = 0xB8;

// Motion-search words of the smart function, written with its thresholds
// (at init and before each frame that rewrites H264_REG_INIT_SMART): a
// switch (bit 0 of the first word) and two values. With the switch on the
// engine reads the search window from the second word: horizontal (bits
// 0-7, at most 120) and vertical (bits 8-15, at most 60) range around the
// zero vector in whole samples, 0 for its default of 16; no searched
// vector of the picture leaves the window. With the switch off it keeps
// the default window; the third word is stored only. They lie past the
// block (0xB00 + 0x100 onwards, clear of the H.265 words there), plain
// stores that a soft reset leaves as they were.
constexpr uint32_t H264_REG_MOTION_SEARCH0 = 0x134;  // 0x134, 0x138, 0x13C

// Regions of interest of the encoder (used with H264_CTRL_ROI_EN): eight
// rectangles in MB units, left (bits 0-7), right (8-15), top (16-23),
// bottom (24-31), both ends inclusive; an enable bit per region (bits 0-7
// of H264_REG_ROI_EN). Each region's byte of H264_REG_ROI_QP0/1 holds a
// 7-bit value and a mode flag in bit 7: mode 0 adds the value (signed, 7
// bits) to the slice QP, mode 1 codes the region at the value as QP. The
// first enabled region containing an MB wins.
constexpr uint32_t H264_REG_ROI_RECT0 = 0xC0;  // 0xC0-0xDC
constexpr uint32_t H264_REG_ROI_EN = 0xE0;

// MB-level rate control of a frame: target bits (bits 0-23) and enable
// (bit 24); the row table lies from byte 512 of the buffer at
// H264_REG_MBRC_ADDR, 12 bytes per MB row (the row complexities the engine
// writes after the frame lie at its start).
constexpr uint32_t H264_REG_MBRC_CTRL = 0xE4;
constexpr uint32_t H264_MBRC_ENABLE = 1u << 24;

// 3D filter: engine addresses of the state buffer read and of the one
// written, and the strength (bits 0-15). Without the filter the four
// motion thresholds take its place: 10 bits each, two per word.
constexpr uint32_t H264_REG_3DF_READ = 0xE8;
constexpr uint32_t H264_REG_3DF_WRITE = 0xEC;
constexpr uint32_t H264_REG_3DF_STRENGTH = 0xF0;
constexpr uint32_t H264_REG_MOTION_TH0 = 0xF4;  // thresholds 1 (bits 0-9) and 2 (bits 16-25)
constexpr uint32_t H264_REG_MOTION_TH1 = 0xF8;  // thresholds 3 and 4
