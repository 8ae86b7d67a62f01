// Motion estimate and statistics outputs of the slice coder.
#include "h264_stats.h"

#include <cstdlib>
#include "../../thread_scratch.h"

namespace board::sim::h264 {

uint32_t sad16x16(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride) {
  uint32_t s = 0;
  for (int y = 0; y < 16; ++y, a += a_stride, b += b_stride)
    for (int x = 0; x < 16; ++x) s += static_cast<uint32_t>(std::abs(a[x] - b[x]));
  return s;
}

namespace {

// SAD of a 16x16 block that gives up once the partial sum exceeds `limit`:
// then it returns some value above `limit`, else the exact SAD. Checked
// every four rows so that the row sums stay plain vector loops.
uint32_t sad16x16_until(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, uint32_t limit) {
  uint32_t s = 0;
  for (int y = 0; y < 16; y += 4) {
    for (int r = 0; r < 4; ++r, a += a_stride, b += b_stride)
      for (int x = 0; x < 16; ++x) s += static_cast<uint32_t>(std::abs(a[x] - b[x]));
    if (s > limit) return s;
  }
  return s;
}

constexpr int kFullRange = 4;  // exhaustive search window: +-kFullRange in x and y

// Sums of 16 vertically adjacent samples: out[y * width + x] is the sum of
// the plane's column x over rows y .. y + 15, for every y a 16x16 block
// can start at. Updated row by row as a sliding window.
void column_sums16(const LumaPlane& p, std::vector<uint16_t>& out) {
  const int w = p.width, rows = p.height - 15;
  out.resize(static_cast<size_t>(rows) * w);
  uint16_t* o = out.data();
  for (int x = 0; x < w; ++x) o[x] = 0;
  for (int r = 0; r < 16; ++r) {
    const uint8_t* line = p.data + static_cast<size_t>(r) * p.stride;
    for (int x = 0; x < w; ++x) o[x] = static_cast<uint16_t>(o[x] + line[x]);
  }
  for (int y = 1; y < rows; ++y) {
    const uint16_t* prev = o + static_cast<size_t>(y - 1) * w;
    uint16_t* cur = o + static_cast<size_t>(y) * w;
    const uint8_t* in = p.data + static_cast<size_t>(y + 15) * p.stride;
    const uint8_t* out_row = p.data + static_cast<size_t>(y - 1) * p.stride;
    // In runs of 16 through a local copy: the compiler cannot prove the
    // rows apart, and vectorises the fixed-length runs without checks.
    for (int x0 = 0; x0 < w; x0 += 16) {
      uint16_t run[16];
      for (int x = 0; x < 16; ++x) run[x] = static_cast<uint16_t>(prev[x0 + x] + in[x0 + x] - out_row[x0 + x]);
      for (int x = 0; x < 16; ++x) cur[x0 + x] = run[x];
    }
  }
}

// A lower bound of the SAD of two 16x16 blocks from their 16 column sums:
// sum |sum(a - b)| <= sum sum |a - b|, column by column.
// Each sum is at most 16 * 255, so the total fits 16 bits.
uint32_t column_bound(const uint16_t* a, const uint16_t* b) {
  uint16_t s = 0;
  for (int x = 0; x < 16; ++x) s = static_cast<uint16_t>(s + (a[x] > b[x] ? a[x] - b[x] : b[x] - a[x]));
  return s;
}

}  // namespace

void estimate_motion(const LumaPlane& cur, const LumaPlane& ref, int moving_threshold,
                     std::vector<H264MbStats>& mbs, int range_x, int range_y) {
  const int mbw = cur.width / 16, mbh = cur.height / 16;
  std::vector<uint16_t>& ref_cols = thread_scratch<std::vector<uint16_t>, struct RefColumns>();
  column_sums16(ref, ref_cols);
  for (int my = 0; my < mbh; ++my)
    for (int mx = 0; mx < mbw; ++mx) {
      const int x0 = mx * 16, y0 = my * 16;
      const uint8_t* c = cur.data + y0 * cur.stride + x0;
      uint16_t cur_cols[16] = {};
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) cur_cols[x] = static_cast<uint16_t>(cur_cols[x] + c[y * cur.stride + x]);
      // Candidates that cannot win (their SAD is above `limit`) may come
      // back as any value above it: every comparison below only asks
      // whether a candidate is below, or equal to, the best so far.
      auto cost = [&](int dx, int dy, uint32_t limit) -> uint32_t {
        int x = x0 + dx, y = y0 + dy;
        if (std::abs(dx) > range_x || std::abs(dy) > range_y) return UINT32_MAX;
        if (x < 0 || y < 0 || x + 16 > ref.width || y + 16 > ref.height) return UINT32_MAX;
        const uint32_t bound = column_bound(cur_cols, &ref_cols[static_cast<size_t>(y) * ref.width + x]);
        if (bound > limit) return bound;
        return sad16x16_until(c, cur.stride, ref.data + y * ref.stride + x, ref.stride, limit);
      };
      int bx = 0, by = 0, best_len = 0;  // best_len: |bx| + |by|
      const uint32_t zero = cost(0, 0, UINT32_MAX);
      uint32_t best = zero;
      // Exhaustive near the zero vector, where most camera motion is, then
      // a logarithmic refinement that can reach the full range. A candidate
      // wins with a lower SAD, or an equal one and a shorter vector; one
      // that cannot win a tie gives up as soon as it reaches `best` (flat
      // areas are full of ties).
      for (int dy = -kFullRange; dy <= kFullRange; ++dy)
        for (int dx = -kFullRange; dx <= kFullRange; ++dx) {
          const int len = std::abs(dx) + std::abs(dy);
          const bool shorter = len < best_len;
          if (!shorter && best == 0) continue;
          uint32_t s = cost(dx, dy, shorter ? best : best - 1);
          if (s < best || (s == best && shorter)) {
            best = s;
            bx = dx;
            by = dy;
            best_len = len;
          }
        }
      // After the exhaustive pass `best` is the minimum over its window and
      // only falls from here, so the refinement never takes a vector inside
      // the window (it needs a strictly lower SAD): those are not measured.
      auto in_window = [](int dx, int dy) {
        return std::abs(dx) <= kFullRange && std::abs(dy) <= kFullRange;
      };
      for (int step = 8; step >= 1; step /= 2) {
        int cx = bx, cy = by;
        for (int dy = -step; dy <= step; dy += step)
          for (int dx = -step; dx <= step; dx += step) {
            if (!dx && !dy) continue;
            if (in_window(cx + dx, cy + dy)) continue;
            if (best == 0) break;  // only a lower SAD wins here
            uint32_t s = cost(cx + dx, cy + dy, best - 1);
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
