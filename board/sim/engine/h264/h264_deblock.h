// In-loop deblocking filter of the slice coder: filters a reconstructed
// picture in place, macroblock by macroblock, as a decoder does after the
// picture is decoded. Called by the slice coder once per picture.
#pragma once

#include <cstdint>
#include <vector>

#include "h264_mb.h"

namespace board::sim::h264 {

struct DeblockPlanes {
  uint8_t* y;
  int y_stride;
  uint8_t* u;
  uint8_t* v;
  int c_stride;
  int mb_width;
  int mb_height;
};

struct DeblockSettings {
  int idc = 0;          // disable_deblocking_filter_idc
  int offset_a = 0;     // slice_alpha_c0_offset_div2 * 2
  int offset_b = 0;     // slice_beta_offset_div2 * 2
  int chroma_qp_offset = 0;
};

// All macroblocks share one deblocking setting (the coder writes the same
// values into every slice header).
void deblock_picture(const DeblockPlanes& p, const std::vector<MbInfo>& mbs, const DeblockSettings& s);

}  // namespace board::sim::h264
