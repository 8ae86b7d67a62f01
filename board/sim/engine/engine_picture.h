// One NV12 picture as the simulated engine's coders see it: a luma plane
// and an interleaved Cb/Cr plane of half height, not owning. Shared by the
// H.264 and H.265 slice coders (each says which size its planes must
// cover) and by the encode cores that point it at device memory.
#pragma once

#include <cstdint>

namespace board::sim {

struct EnginePicture {
  uint8_t* y = nullptr;
  int y_stride = 0;
  uint8_t* uv = nullptr;
  int uv_stride = 0;
  int width = 0;
  int height = 0;
};

}  // namespace board::sim
