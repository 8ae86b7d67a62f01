// JPEG encode core of the simulated video engine: the encoder block's JPEG
// registers (board/ve_jpeg_regs.h). It keeps the quantiser the library
// loads, puts header bytes from the byte port into the output window, and
// on the encode command runs the image block over the programmed source,
// codes the picture with the scan coder (jpeg/jpeg_coder.h) into the window
// and sets the position and status registers. It registers itself with the
// codec-block dispatcher (image_block.h) when the board library loads;
// tests may call jpeg_backend_write() directly.
#pragma once

#include <cstdint>

namespace board::sim {

// Handles a write into the image/encoder blocks; true when it finished an
// encode (the dispatcher then raises the interrupt).
bool jpeg_backend_write(uint32_t offset, uint32_t value);

}  // namespace board::sim
