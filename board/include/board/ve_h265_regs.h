// Per-frame H.265 registers of the video engine's encoder block (offsets
// from VE_ENC_REG_BASE, 0xB00). The H.265 device of the encoder library
// (media/venc/h265) programs them for every frame, pushes the slice header
// through the byte port below and reads the status, the bit counter and the
// statistics back; the simulated engine (board/sim/engine/h265_backend.cpp)
// decodes them, codes the slice data behind the header bytes and fills the
// outputs.
//
// Offsets that another codec of the same block acts on are left free: 0xFC
// (JPEG command), 0x50 (H.264 start) and 0x80-0x94 (the header bit writer
// of venc_regs.h). Every other register here is a plain store unless its
// comment says the engine acts on the write. A soft reset (VeReset) clears
// the block, so the library programs every word before each frame.
//
// Addresses are engine (device) addresses, not shifted. Pictures are NV12
// with whole 16x16 blocks: chroma follows its own address with the same
// stride as luma.
#pragma once

#include <cstdint>

// Frame control word.
constexpr uint32_t H265_REG_FRAME = 0x00;
constexpr uint32_t H265_FRAME_P = 1u << 0;            // 1: P slice, 0: I slice
constexpr uint32_t H265_FRAME_IDR = 1u << 1;          // I slices: IDR picture (NAL type 19)
constexpr uint32_t H265_FRAME_LT_REF = 1u << 2;       // a second (long-term) reference is programmed
constexpr uint32_t H265_FRAME_REFS_SHIFT = 4;         // bits 4-5: num_ref_idx_l0_active - 1
constexpr uint32_t H265_FRAME_POC_SHIFT = 8;          // bits 8-15: slice POC lsb (information)

// QP word: slice QP (bits 0-5), chroma QP offset for Cb and Cr (bits 8-12,
// signed five bits), QP minimum (bits 16-21) and maximum (bits 24-29) that
// the MB-level rate control and the QP map stay within. The engine
// quantises and deblocks chroma with the offset of this field, so it must
// equal pps_cb_qp_offset (= pps_cr_qp_offset) of the stream.
constexpr uint32_t H265_REG_QP = 0x04;
constexpr uint32_t H265_QP_CHROMA_SHIFT = 8;
constexpr uint32_t H265_QP_MIN_SHIFT = 16;
constexpr uint32_t H265_QP_MAX_SHIFT = 24;

// Deblocking: slice_tc_offset_div2 (bits 0-3, signed), slice_beta_offset_div2
// (bits 4-7, signed), deblocking disabled (bit 8, never set by the
// library), deblocking-control syntax absent from the PPS (bit 9: the
// offsets are then 0 for the decoder as well).
constexpr uint32_t H265_REG_DBLK = 0x08;
constexpr uint32_t H265_DBLK_TC_SHIFT = 0;
constexpr uint32_t H265_DBLK_BETA_SHIFT = 4;
constexpr uint32_t H265_DBLK_DISABLE = 1u << 8;
constexpr uint32_t H265_DBLK_NO_CONTROL = 1u << 9;

// Coding tools of the frame; they repeat what the parameter sets and the
// slice header declare, so the slice data matches them.
constexpr uint32_t H265_REG_TOOLS = 0x0C;
constexpr uint32_t H265_TOOLS_CONSTRAINED_INTRA = 1u << 0;
constexpr uint32_t H265_TOOLS_STRONG_SMOOTHING = 1u << 1;
constexpr uint32_t H265_TOOLS_SAO_LUMA = 1u << 2;       // slice_sao_luma_flag
constexpr uint32_t H265_TOOLS_SAO_CHROMA = 1u << 3;     // slice_sao_chroma_flag
constexpr uint32_t H265_TOOLS_TMVP = 1u << 4;           // slice_temporal_mvp_enabled_flag
constexpr uint32_t H265_TOOLS_TRANSFORM_SKIP = 1u << 5;
constexpr uint32_t H265_TOOLS_INTRA_IN_P = 1u << 6;     // intra CUs allowed in P slices
constexpr uint32_t H265_TOOLS_INTRA4X4 = 1u << 7;       // 4x4 intra blocks allowed
constexpr uint32_t H265_TOOLS_MERGE_SHIFT = 8;          // bits 8-10: MaxNumMergeCand (5 or 2)
constexpr uint32_t H265_TOOLS_CUQP_DEPTH_SHIFT = 12;    // bits 12-13: diff_cu_qp_delta_depth
constexpr uint32_t H265_TOOLS_TU_INTRA_SHIFT = 16;      // bits 16-17: max_transform_hierarchy_depth_intra
constexpr uint32_t H265_TOOLS_TU_INTER_SHIFT = 18;      // bits 18-19: max_transform_hierarchy_depth_inter
constexpr uint32_t H265_TOOLS_QPMAP_EN = 1u << 24;      // per-block QPs from H265_REG_QPMAP_ADDR
constexpr uint32_t H265_TOOLS_ROI_EN = 1u << 25;        // region QPs (H265_REG_ROI_*)
constexpr uint32_t H265_TOOLS_SMART_EN = 1u << 26;      // smart function words are valid
constexpr uint32_t H265_TOOLS_CTU_INFO_EN = 1u << 27;   // write the CTU information output

// Pictures: the short-term reference (list 0 index 0), the reconstruction
// and the second reference (list 0 index 1, the long-term or base picture;
// 0 when none). One luma stride for all of them, in bytes.
constexpr uint32_t H265_REG_REF_Y = 0x10;
constexpr uint32_t H265_REG_REF_C = 0x14;
constexpr uint32_t H265_REG_REC_Y = 0x18;
constexpr uint32_t H265_REG_REC_C = 0x1C;
constexpr uint32_t H265_REG_PIC_STRIDE = 0x20;
constexpr uint32_t H265_REG_REF2_Y = 0x24;
constexpr uint32_t H265_REG_REF2_C = 0x28;
// 0x2C is left free.

// Per-16x16-block QP map (read when H265_TOOLS_QPMAP_EN is set): one byte
// per block, CTU by CTU in raster order (CTU rows x CTU columns x 4 bytes),
// four entries per CTU (upper left, upper right, lower left, lower right);
// bit 7 set: the low 6 bits are the block's QP, held within the QP word's
// minimum and maximum (bit 6 is ignored); bit 7 clear (0): the slice QP.
// The engine codes the QP changes as cu_qp_delta per quantisation group.
constexpr uint32_t H265_REG_QPMAP_ADDR = 0x30;

// Outputs (0 leaves one out).
// Co-located motion words of the reconstruction, read back by the host: 32
// bits per 16x16 block, four per CTU in raster order, rows of
// align16(C128) CTUs (C128: CTUs of the width rounded up to 128 pixels).
// Bit 19: intra block; bits 10-16: vertical vector (bit 16 the sign, seven
// bits sign-magnitude); bits 0-7: horizontal vector (two's complement).
constexpr uint32_t H265_REG_MV_ADDR = 0x34;
// Moving-block mask: one 16-bit entry per CTU, CTU row r from entry
// r x C128 on, whatever the width (the entries after the last CTU column
// of a row are left as they are); the first byte covers the CTU's upper
// two blocks, the second the lower two; in each byte bits 0x33 mark the
// left block moving and 0xCC the right one. Which blocks move: see
// H265_REG_SMART.
constexpr uint32_t H265_REG_BIN_ADDR = 0x38;
// CTU information: 24 bytes per CTU (6 per 16x16 block, four blocks in
// raster order), rows of C128 CTUs. Per block: byte 0 the source block's
// mean absolute deviation from its mean (luma, at most 255: the measure
// the MAD thresholds classify), byte 1 bits 0-5 the QP the block
// was coded with (bit 6: intra, bit 7: skipped), byte 2 bit 0 moving, bytes
// 3-5 the block's luma squared error (24 bits, most significant byte first,
// saturating).
constexpr uint32_t H265_REG_CTU_INFO_ADDR = 0x3C;

// Output window: bit offsets from the ring start of the frame's first bit
// (writing it also sets the bit counter) and of the bit limit, which the
// engine never reaches (it stops there and reports an overflow).
constexpr uint32_t H265_REG_STREAM_START = 0x40;
constexpr uint32_t H265_REG_STREAM_END = 0x44;
// The bitstream ring: engine addresses of its first and of its last byte.
// Bytes go to the ring modulo its size; the bit offsets above and the bit
// counter do not wrap (a frame that passes the ring end simply continues
// at its start).
constexpr uint32_t H265_REG_RING_START = 0x48;
constexpr uint32_t H265_REG_RING_END = 0x4C;
// 0x50 is left free.

// Status: done (bit 0, with the interrupt), overflow (bit 1: the frame did
// not fit the window), MB-level overflow (bit 2), error (bit 3: unusable
// programming, nothing written), header byte port ready (bit 9). The
// library clears it after each frame.
constexpr uint32_t H265_REG_STATUS = 0x54;
constexpr uint32_t H265_STATUS_DONE = 1u << 0;
constexpr uint32_t H265_STATUS_OVERFLOW = 1u << 1;
constexpr uint32_t H265_STATUS_MB_OVERFLOW = 1u << 2;
constexpr uint32_t H265_STATUS_ERROR = 1u << 3;
constexpr uint32_t H265_STATUS_PORT_READY = 1u << 9;

// Frame statistics, written with the done bit.
constexpr uint32_t H265_REG_MAD_SUM = 0x58;    // sum of |source - prediction| (luma)
constexpr uint32_t H265_REG_SSE_LO = 0x5C;     // sum of squared luma errors, 64 bits
constexpr uint32_t H265_REG_SSE_HI = 0x60;
constexpr uint32_t H265_REG_INTRA_CUS = 0x64;  // intra-coded 16x16 blocks
constexpr uint32_t H265_REG_SKIP_CUS = 0x68;   // skipped 16x16 blocks

// Bit counter: bit offset from the ring start of the next bit to write. The
// frame's length in bytes is H265_REG_BIT_POS / 8 - the start offset.
constexpr uint32_t H265_REG_BIT_POS = 0x6C;

// Header byte port. The library writes the slice NAL unit (start code, NAL
// header, slice header up to and including byte_alignment()) byte by byte;
// the engine writes each byte raw at the bit counter (byte aligned) and
// advances it by 8: the host writer already applied emulation prevention.
// The slice data the engine codes follows these bytes (its emulation
// prevention continues the zero count of the header bytes).
//   1. set H265_MODE_HEADER_INSERT in H265_REG_MODE;
//   2. write H265_REG_CTRL | H265_CTRL_ENABLE to H265_REG_CTRL and wait for
//      a non-zero H265_REG_STATUS (the engine raises the port-ready bit);
//   3. per byte: poll H265_REG_STATUS for H265_STATUS_PORT_READY, write the
//      byte to H265_REG_HDR_DATA (bits 0-7), then write the control value
//      | H265_CMD_PUT_BYTE to H265_REG_CTRL (the engine acts on this write);
//   4. clear H265_MODE_HEADER_INSERT and restore H265_REG_MODE.
// Writing H265_CMD_ENCODE to H265_REG_CTRL codes the picture and raises the
// interrupt. The engine acts on exactly these two values.
constexpr uint32_t H265_REG_MODE = 0x70;
constexpr uint32_t H265_MODE_HEADER_INSERT = 1u << 0;
constexpr uint32_t H265_REG_CTRL = 0x74;
constexpr uint32_t H265_CTRL_ENABLE = 0x30000u;
constexpr uint32_t H265_CMD_PUT_BYTE = 0x30801u;
constexpr uint32_t H265_CMD_ENCODE = 0x30008u;
constexpr uint32_t H265_REG_HDR_DATA = 0x78;

// Coded picture size in luma samples (multiples of 8): width (bits 0-12),
// height (bits 16-28). The image block delivers the output picture; the
// engine pads it to this size by repeating the last column and row.
constexpr uint32_t H265_REG_PIC_SIZE = 0x7C;
// 0x80-0x94 are left free.

// MB-level (CTU-row) rate control: the engine buffer (row table from byte
// 512, 12 bytes per CTU row; the row complexities the engine writes lie at
// its start, 16 bits per CTU row), the control word with the frame's bit
// target (bits 0-23) and the enable (bit 24).
constexpr uint32_t H265_REG_MBRC_ADDR = 0x98;
constexpr uint32_t H265_REG_MBRC_CTRL = 0x9C;
constexpr uint32_t H265_MBRC_ENABLE = 1u << 24;
constexpr uint32_t H265_MBRC_TARGET_MASK = 0xFFFFFFu;

// Co-located motion buffers: the one read (of the short-term reference)
// for temporal MVP and the one written (of the reconstruction), each
// tmv_len bytes; 0 leaves one out. H265_REG_MV_ADDR names the buffer the
// host reads the motion words from (normally the written one).
constexpr uint32_t H265_REG_TMV_READ = 0xA0;
constexpr uint32_t H265_REG_TMV_WRITE = 0xA4;
// Further engine work buffers: MB information, deblocking line buffer and
// the scaled sub-pictures of the reference and of the reconstruction.
constexpr uint32_t H265_REG_MBINFO_ADDR = 0xA8;
constexpr uint32_t H265_REG_DBLK_ADDR = 0xAC;
constexpr uint32_t H265_REG_SUBPIC_REF = 0xB0;
constexpr uint32_t H265_REG_SUBPIC_REC = 0xB4;
// Frame bit target for the engine's own size control (the rate control's
// target or the camera-case I/P targets), in bits.
constexpr uint32_t H265_REG_FRAME_TARGET = 0xB8;

// 3D filter: level (bits 0-2, 0 off), temporal part on (bit 4), strength
// (bits 8-23, value x 128); the state buffers read (of the short-term
// reference) and written (of the reconstruction).
constexpr uint32_t H265_REG_3DF_CTRL = 0xBC;
constexpr uint32_t H265_3DF_TEMPORAL = 1u << 4;
constexpr uint32_t H265_3DF_STRENGTH_SHIFT = 8;
constexpr uint32_t H265_REG_3DF_READ = 0xC0;
constexpr uint32_t H265_REG_3DF_WRITE = 0xC4;

// High-pass filter: enable (bit 0), coefficient shift (bits 4-7),
// coefficient threshold (bits 8-15), contrast threshold (bits 16-23), MAD
// threshold (bits 24-31).
constexpr uint32_t H265_REG_HPF = 0xC8;

// Mode-decision coefficients: intra coefficients 0-2 (bytes 0-2) and the
// single intra coefficient (byte 3); merge (bits 0-7), skip (bits 8-15) and
// the two extra intra coefficients of engines before IC 0x21010 (bits
// 16-23, 24-31); the camera-case mode-decision word (two intra-mode
// switches in bits 0 and 1, the intra share x 100 in bits 8-23).
constexpr uint32_t H265_REG_INTRA_COEF = 0xCC;
constexpr uint32_t H265_REG_MERGE_SKIP_COEF = 0xD0;
constexpr uint32_t H265_REG_MODE_DECISION = 0xD4;

// Lambda words: the SAD lambda (bits 0-15) and the SSE lambda (bits 16-31)
// of the frame, in 1/16 units.
constexpr uint32_t H265_REG_LAMBDA = 0xD8;

// Intra refresh: enable (bit 31), first CTU column of the stripe coded
// intra (bits 0-7) and its width in CTU columns (bits 8-15).
constexpr uint32_t H265_REG_INTRA_REFRESH = 0xDC;
constexpr uint32_t H265_INTRA_REFRESH_EN = 1u << 31;

// The twelve MAD thresholds of the MB-level rate control (a byte each, four
// per word, threshold 0 in the low byte of the first word).
constexpr uint32_t H265_REG_MAD_TH0 = 0xE0;  // 0xE0, 0xE4, 0xE8

// De-flicker thresholds: four 10-bit values, two per word (bits 0-9,
// 16-25); 0 off.
constexpr uint32_t H265_REG_DEFLICKER0 = 0xEC;
constexpr uint32_t H265_REG_DEFLICKER1 = 0xF0;

// Smart function and alter frame: moving-block threshold (bits 0-7, 0 for
// the engine's 8), shift (bits 8-11), alter-frame skip count (bits 16-23),
// mask output on (bit 24). A luma sample of a 16x16 block has changed when
// |difference to the co-located sample of the reference - the block's
// mean difference| > threshold << shift (so a brightness change alone, such
// as flicker, moves nothing); the block moves when at least a sixteenth
// of its samples have changed. Without a reference no block moves.
constexpr uint32_t H265_REG_SMART = 0xF4;
constexpr uint32_t H265_SMART_SHIFT_SHIFT = 8;
constexpr uint32_t H265_SMART_BIN_EN = 1u << 24;

// Regions of interest: eight rectangles in 16x16 units, left (bits 0-7),
// right (8-15), top (16-23), bottom (24-31), both ends inclusive, at
// 0xB00 + 0x100 onwards (outside the block the codec cores are told
// about: plain stores the engine reads at the frame start); their QP bytes
// (7-bit value, bit 7: absolute QP, else a signed delta to the slice QP),
// four per word; an enable bit per region (bits 0-7). The first enabled
// region containing a block wins.
constexpr uint32_t H265_REG_ROI_RECT0 = 0x100;  // 0x100-0x11C
constexpr uint32_t H265_REG_ROI_QP0 = 0x120;
constexpr uint32_t H265_REG_ROI_QP1 = 0x124;
constexpr uint32_t H265_REG_ROI_EN = 0xF8;

// Motion-search words of the smart function, as the caller set them: a
// switch (bit 0 of the first word) and two values. With the switch on the
// engine reads the search window from the second word: horizontal (bits
// 0-7, at most 120) and vertical (bits 8-15, at most 60) range around the
// zero vector in whole samples, 0 for its default of 16; no vector of the
// picture leaves the window. With the switch off it keeps the default
// window; the third word is stored only. The vector cost weighs bits by
// the SAD lambda of H265_REG_LAMBDA.
constexpr uint32_t H265_REG_MOTION_SEARCH0 = 0x128;  // 0x128, 0x12C, 0x130
constexpr uint32_t H265_MOTION_SEARCH_ON = 1u << 0;
