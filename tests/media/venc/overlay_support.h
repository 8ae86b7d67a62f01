// The overlay record the encoder tests set (JPEG and H.265): one solid
// cover over MB columns 2..5 and rows 1..3 (pixels 32..95 x 16..63) in
// Y 200, U and V 128.
#pragma once

#include "venc/venc_isp.h"

namespace venctest {

inline VencOverlayInfo solid_cover_overlay() {
  VencOverlayInfo ov{};
  ov.blk_num = 1;
  ov.argb_type = 0;
  VencOverlayRegion& r = ov.region[0];
  r.start_mb_x = 2;
  r.end_mb_x = 5;  // columns 32..95
  r.start_mb_y = 1;
  r.end_mb_y = 3;  // rows 16..63
  r.bYuv = 1;
  r.color[0] = 200;
  r.color[1] = 128;
  r.color[2] = 128;
  r.type = 1;
  return ov;
}

}  // namespace venctest
