// H.264 encode core of the simulated video engine: on the library's
// start-encode write (board/ve_h264_regs.h) it runs the image block over the
// programmed source, codes the picture with the slice coder behind the
// header bits the library put through the bit-writer port, keeps the
// reconstruction in the programmed picture buffer and fills the status and
// statistics registers and buffers. It registers itself with the
// codec-block dispatcher (image_block.h) when the board library loads;
// tests may call h264_backend_write() directly.
#pragma once

#include <cstdint>

namespace board::sim {

// Handles a write into the image/encoder blocks; true when it finished an
// encode (the dispatcher then raises the interrupt).
bool h264_backend_write(uint32_t offset, uint32_t value);

}  // namespace board::sim
