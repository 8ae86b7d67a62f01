// Constant tables of the CABAC coder: context initialisation values, the
// LPS range table and the LPS state transitions. Used by the CABAC module.
#pragma once

#include <cstdint>

#include "h264_cabac.h"

namespace board::sim::h264 {

// [0]: I slices, [1 + cabac_init_idc]: P slices; per context (m, n).
extern const int8_t kCabacInit[4][kCabacContexts][2];
extern const uint8_t kRangeLps[64][4];
extern const uint8_t kTransIdxLps[64];

}  // namespace board::sim::h264
