// H.265 encode core of the simulated video engine: it keeps the bit counter
// and the header byte port of the library's H.265 register map
// (board/ve_h265_regs.h), and on the encode command runs the image block
// over the programmed source, codes the slice data with the H.265 slice
// coder behind the header bytes, keeps the reconstruction in the programmed
// picture buffer and fills the status, statistics registers and output
// buffers. It registers itself with the codec-block dispatcher
// (image_block.h) when the board library loads; tests may call
// h265_backend_write() directly.
#pragma once

#include <cstdint>

namespace board::sim {

// Handles a write into the image/encoder blocks; true when it finished an
// encode (the dispatcher then raises the interrupt).
bool h265_backend_write(uint32_t offset, uint32_t value);

}  // namespace board::sim
