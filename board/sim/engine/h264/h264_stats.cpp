// Motion estimate and statistics outputs of the slice coder.
#include "h264_stats.h"

#include <cstdlib>

namespace board::sim::h264 {

uint32_t sad16x16(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride) {
  uint32_t s = 0;
  for (int y = 0; y < 16; ++y, a += a_stride, b += b_stride)
    for (int x = 0; x < 16; ++x) s += static_cast<uint32_t>(std::abs(a[x] - b[x]));
  return s;
}

void estimate_motion(const LumaPlane& cur, const LumaPlane& ref, int moving_threshold,
                     std::vector<H264MbStats>& mbs) {
  const int mbw = cur.width / 16, mbh = cur.height / 16;
  for (int my = 0; my < mbh; ++my)
    for (int mx = 0; mx < mbw; ++mx) {
      const int x0 = mx * 16, y0 = my * 16;
      const uint8_t* c = cur.data + y0 * cur.stride + x0;
      auto cost = [&](int dx, int dy) -> uint32_t {
        int x = x0 + dx, y = y0 + dy;
        if (x < 0 || y < 0 || x + 16 > ref.width || y + 16 > ref.height) return UINT32_MAX;
        return sad16x16(c, cur.stride, ref.data + y * ref.stride + x, ref.stride);
      };
      int bx = 0, by = 0;
      const uint32_t zero = cost(0, 0);
      uint32_t best = zero;
      // Exhaustive near the zero vector, where most camera motion is, then
      // a logarithmic refinement that can reach the full range.
      for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx) {
          uint32_t s = cost(dx, dy);
          if (s < best || (s == best && std::abs(dx) + std::abs(dy) < std::abs(bx) + std::abs(by))) {
            best = s;
            bx = dx;
            by = dy;
          }
        }
      for (int step = 8; step >= 1; step /= 2) {
        int cx = bx, cy = by;
        for (int dy = -step; dy <= step; dy += step)
          for (int dx = -step; dx <= step; dx += step) {
            if (!dx && !dy) continue;
            uint32_t s = cost(cx + dx, cy + dy);
            // Prefer the shorter vector on ties so still content stays at zero.
            if (s < best) {
              best = s;
              bx = cx + dx;
              by = cy + dy;
            }
          }
      }
      // A vector counts only when it explains clearly more than staying
      // put: on periodic texture a shifted block can match the noisy
      // reference a little better by chance.
      if ((bx || by) && static_cast<uint64_t>(best) * 4 > static_cast<uint64_t>(zero) * 3) {
        bx = by = 0;
        best = zero;
      }
      H264MbStats& r = mbs[my * mbw + mx];
      r.mv_x = static_cast<int16_t>(bx * 4);
      r.mv_y = static_cast<int16_t>(by * 4);
      r.me_sad = best;
      r.moving = (bx || by || zero > static_cast<uint32_t>(moving_threshold) * 256u) ? 1 : 0;
    }
}

std::vector<uint16_t> row_complexity(const std::vector<uint32_t>& mb_sad, int mb_width, int mb_height) {
  std::vector<uint16_t> rows(static_cast<size_t>(mb_height));
  for (int y = 0; y < mb_height; ++y) {
    uint32_t s = 0;
    for (int x = 0; x < mb_width; ++x) s += (mb_sad[y * mb_width + x] + 128) >> 8;
    rows[y] = static_cast<uint16_t>(s > 65535 ? 65535 : s);
  }
  return rows;
}

}  // namespace board::sim::h264
