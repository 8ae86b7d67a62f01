// In-loop deblocking of the H.265 slice coder: boundary strengths on the
// 8x8 grid from the CU map (intra, coded luma, the motion of inter CUs,
// all of reference index 0), the luma strong/weak filters and the chroma filter with the
// slice's beta/tc offsets. Called once per picture after the last CTU.
#pragma once

#include <cstdint>
#include <vector>

namespace board::sim::h265 {

// What the deblocking filter needs of the 8x8 block at each grid position.
struct DeblockBlock {
  int32_t tb = -1;     // transform block it belongs to (edges inside one are not filtered)
  uint8_t qp = 0;      // QpY of that CU
  uint8_t intra = 0;
  uint8_t cbf = 0;     // its transform block has coded luma levels
  int16_t mv_x = 0;    // motion of an inter block, quarter samples
  int16_t mv_y = 0;
};

struct DeblockParams {
  int width, height;         // coded size, multiples of 8
  int beta_offset_div2;
  int tc_offset_div2;
  int chroma_qp_offset;      // pps_cb_qp_offset (= pps_cr_qp_offset)
};

// Filters the planar 4:2:0 reconstruction in place: all vertical edges of the
// picture, then all horizontal ones. `blocks` has (width/8)*(height/8)
// entries in raster order.
void deblock_picture(const DeblockParams& p, const std::vector<DeblockBlock>& blocks,
                     uint8_t* y, int y_stride, uint8_t* u, uint8_t* v, int c_stride);

}  // namespace board::sim::h265
