// Context initialisation values of the CABAC coder, used by the CABAC
// module (the coding engine's own tables are in cabac_engine.h).
#pragma once

#include <cstdint>

#include "h264_cabac.h"

namespace board::sim::h264 {

// [0]: I slices, [1 + cabac_init_idc]: P slices; per context (m, n).
extern const int8_t kCabacInit[4][kCabacContexts][2];

}  // namespace board::sim::h264
