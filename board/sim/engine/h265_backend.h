// H.265 encode core of the simulated video engine: it keeps the bit counter
// and the header byte port of the library's H.265 register map
// (board/ve_h265_regs.h), and on the encode command runs the image block
// over the programmed source, codes the slice data with the H.265 slice
// coder behind the header bytes, keeps the reconstruction in the programmed
// picture buffer and fills the status, statistics registers and output
// buffers. The output layouts (board/ve_h265_regs.h has the bits):
//   C128 = CTUs (32x32) of the coded width rounded up to 128 samples,
//          (width + 127) / 128 * 4;
//   moving-block mask (H265_REG_BIN_ADDR): 2 bytes per CTU, CTU row r at
//          entry r x C128 (byte offset 2 x (r x C128 + c)) for every width,
//          the entries past the last CTU column untouched;
//   CTU information (H265_REG_CTU_INFO_ADDR): 24 bytes per CTU, CTU row r
//          at CTU r x C128;
//   motion words (H265_REG_MV_ADDR, H265_REG_TMV_WRITE): 16 bytes per
//          CTU, CTU row r at CTU r x align16(C128);
//   QP map input (H265_REG_QPMAP_ADDR): 4 bytes per CTU, CTU row r at CTU
//          r x (CTU columns), no padding.
// The chroma QP offset the coder quantises chroma with is the QP word's
// field (H265_QP_CHROMA_SHIFT); the stream decodes right only while it
// equals the offset the PPS signals, which the library keeps so.
// It registers itself with the codec-block dispatcher
// (image_block.h) when the board library loads; tests may call
// h265_backend_write() directly.
#pragma once

#include <cstdint>

namespace board::sim {

// Handles a write into the image/encoder blocks; true when it finished an
// encode (the dispatcher then raises the interrupt).
bool h265_backend_write(uint32_t offset, uint32_t value);

}  // namespace board::sim
