// residual_coding() of the H.265 slice coder: last position, coded
// sub-block flags, significance, greater-1/greater-2 flags, signs and
// remaining levels with Rice parameter adaptation, all in the up-right
// diagonal scan (the only scan the coder's mode choices lead to). Used by
// the slice coder.
#pragma once

#include <cstdint>

#include "h265_cabac.h"

namespace board::sim::h265 {

// Codes an n x n block of levels (row-major, at least one non-zero);
// `chroma` selects the chroma contexts. `transform_skip_enabled`: the PPS
// allows transform skip, so a 4x4 block starts with transform_skip_flag 0.
void write_residual(Cabac& c, const int32_t* levels, int log2n, bool chroma,
                    bool transform_skip_enabled);

}  // namespace board::sim::h265
