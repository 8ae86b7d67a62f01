// Statistics side of the simulated engine's H.264 coder: a small motion
// estimate (used only for the motion-vector output, never for coding),
// the moving-block mask and the per-row complexity. Called by the slice
// coder once per picture.
#pragma once

#include <cstdint>
#include <vector>

#include "h264_coder.h"

namespace board::sim::h264 {

// Farthest the motion estimate below reaches from the zero vector.
constexpr int kEstimateReach = 19;

struct LumaPlane {
  const uint8_t* data;
  int stride;
  int width;   // multiple of 16
  int height;  // multiple of 16
};

// Fills mv_x, mv_y, me_sad and moving of every record (one per MB) from a
// full search of +-4 pixels and a logarithmic refinement up to +-19. A
// vector other than zero is kept only when it lowers the SAD by more than
// a quarter, so that still texture does not show chance matches as motion.
// No vector leaves +-range_x, +-range_y (whole samples).
void estimate_motion(const LumaPlane& cur, const LumaPlane& ref, int moving_threshold,
                     std::vector<H264MbStats>& mbs, int range_x = kEstimateReach, int range_y = kEstimateReach);

// Sum of absolute differences of a 16x16 block.
uint32_t sad16x16(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride);

// Per MB row: sum over its MBs of the mean absolute prediction error,
// saturated to 16 bits. `mb_sad` holds one luma SAD per MB.
std::vector<uint16_t> row_complexity(const std::vector<uint32_t>& mb_sad, int mb_width, int mb_height);

}  // namespace board::sim::h264
