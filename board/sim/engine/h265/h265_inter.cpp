// Inter prediction of the H.265 slice coder (see h265_inter.h).
#include "h265_inter.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace board::sim::h265 {

// Quarter samples are cut to whole ones, and the clamps keep each component within its bit field.
// Mv (-12, -20) becomes x = -3 (0xFD) and y = -5 (magnitude 5 and the sign bit), giving 0x114FD.
uint32_t motion_word(bool intra, Mv mv) {
  if (intra) return 1u << 19;
  const int x = std::clamp(mv.x / 4, -128, 127), y = std::clamp(mv.y / 4, -63, 63);
  const uint32_t mag = static_cast<uint32_t>(y < 0 ? -y : y);
  return (static_cast<uint32_t>(x) & 0xFFu) | mag << 10 | (y < 0 ? 1u << 16 : 0u);
}

// Returns the vector in quarter samples; for an intra word *mv is left untouched, so callers must
// check the result first.
bool motion_from_word(uint32_t w, Mv* mv) {
  if (w & (1u << 19)) return false;
  // The cast through int8_t restores the sign: 0xFD becomes -3, and -12 in quarter samples.
  const int x = static_cast<int8_t>(w & 0xFF);
  const int mag = static_cast<int>(w >> 10 & 0x3F);
  const int y = (w & (1u << 16)) ? -mag : mag;
  *mv = Mv{4 * x, 4 * y};
  return true;
}

// Null covers every reason a neighbour cannot be used: outside the picture, not yet coded, or
// intra.
const MotionCell* MotionPredictor::inter_at(int x, int y) const {
  // The negative test has to come before the division, since -1 / 8 is 0 and would pick the first
  // column or row.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return nullptr;
  const MotionCell& c = cells_[static_cast<size_t>(y / 8) * (width_ / 8) + x / 8];
  return (c.coded && c.inter) ? &c : nullptr;
}

bool MotionPredictor::col_at(int x, int y, Mv* mv) const {
  // Splits the position into a CTU and a 16x16 block in it: (48, 16) is CTU column 1, row 0, block
  // 3, which is byte offset 28. There is no bounds check; temporal() passes positions inside the
  // picture.
  const int cx = x >> 5, cy = y >> 5, k = ((y >> 4) & 1) * 2 + ((x >> 4) & 1);
  uint32_t w;
  std::memcpy(&w, col_->words + (static_cast<size_t>(cy) * col_->row_ctus + cx) * 16 + 4 * k, 4);
  return motion_from_word(w, mv);
}

bool MotionPredictor::temporal(int x0, int y0, int n, Mv* mv) const {
  if (!col_ || !col_->words) return false;
  const int xb = x0 + n, yb = y0 + n;
  // The block below and to the right is tried first, but only within the same CTU row. A 16x16 CU
  // at (16, 16) has yb = 32, in the next row, and so uses its centre. An intra word there also
  // falls through to the centre.
  if ((y0 >> 5) == (yb >> 5) && yb < height_ && xb < width_ && col_at(xb >> 4 << 4, yb >> 4 << 4, mv))
    return true;
  const int xc = x0 + n / 2, yc = y0 + n / 2;
  return col_at(xc >> 4 << 4, yc >> 4 << 4, mv);
}

// Candidate order and pruning must match the decoder's, because the stream carries only an index
// into this list. `out` needs room for max_merge_ entries, and the zero fill brings the count up
// to that.
int MotionPredictor::merge_list(int x0, int y0, int n, MergeCand* out) const {
  int count = 0;
  auto add = [&](Mv mv, int ref) {
    if (count < max_merge_) out[count++] = MergeCand{mv, ref};
  };
  const MotionCell* a1 = inter_at(x0 - 1, y0 + n - 1);
  const MotionCell* b1 = inter_at(x0 + n - 1, y0 - 1);
  const MotionCell* b0 = inter_at(x0 + n, y0 - 1);
  const MotionCell* a0 = inter_at(x0 - 1, y0 + n);
  const MotionCell* b2 = inter_at(x0 - 1, y0 - 1);
  int spatial = 0;
  // `spatial` counts found candidates even when add() drops them because the list is full.
  if (a1) add(a1->mv, 0), ++spatial;
  // Only these fixed pairs are compared, so equal vectors can remain, for example in a1 and b0.
  // Removing them would shift the later indices.
  if (b1 && !(a1 && a1->mv == b1->mv)) add(b1->mv, 0), ++spatial;
  if (b0 && !(b1 && b1->mv == b0->mv)) add(b0->mv, 0), ++spatial;
  if (a0 && !(a1 && a1->mv == a0->mv)) add(a0->mv, 0), ++spatial;
  // b2 is a reserve, used only when one of the other four is absent or a duplicate.
  if (spatial < 4 && b2 && !(a1 && a1->mv == b2->mv) && !(b1 && b1->mv == b2->mv)) add(b2->mv, 0);
  Mv t;
  // Not compared with the spatial candidates, so it may repeat one of them.
  if (count < max_merge_ && temporal(x0, y0, n, &t)) add(t, 0);
  // Zero vectors take rising reference indices, then 0 again: with two references 0, 1, 0, 0. An
  // entry can therefore carry reference index 1.
  for (int zero = 0; count < max_merge_; ++zero) add(Mv{}, zero < num_ref_ ? zero : 0);
  return count;
}

void MotionPredictor::amvp_list(int x0, int y0, int n, Mv out[2]) const {
  const MotionCell* a0 = inter_at(x0 - 1, y0 + n);
  const MotionCell* a1 = inter_at(x0 - 1, y0 + n - 1);
  const MotionCell* bs[3] = {inter_at(x0 + n, y0 - 1), inter_at(x0 + n - 1, y0 - 1), inter_at(x0 - 1, y0 - 1)};
  bool have_a = a0 || a1, have_b = false;
  Mv mva, mvb;
  // Here the block below left comes before the left one, the reverse of the merge order.
  if (have_a) mva = a0 ? a0->mv : a1->mv;
  for (const MotionCell* b : bs)
    if (b && !have_b) {
      have_b = true;
      mvb = b->mv;
    }
  // Without a left candidate the first upper one stands in for it (and is
  // found again, unscaled, as the upper candidate).
  if (!have_a && have_b) {
    // mva now equals mvb, so the test below keeps one entry and leaves the second slot to the
    // temporal candidate or zero.
    have_a = true;
    mva = mvb;
  }
  int count = 0;
  if (have_a) out[count++] = mva;
  if (have_b && !(have_a && mva == mvb)) out[count++] = mvb;
  Mv t;
  // Consulted only if a slot is left after pruning. Equal left and upper vectors (4, 0) with
  // temporal (8, 0) give (4, 0), (8, 0).
  if (count < 2 && temporal(x0, y0, n, &t)) out[count++] = t;
  while (count < 2) out[count++] = Mv{};
}

void predict_chroma(const uint8_t* ref, int stride, int cw, int ch, int xc, int yc, int nc, Mv mv,
                    uint8_t* dst) {
  // Chroma vectors are in eighth samples: mv (quarter luma) read as eighths.
  const int xi = xc + (mv.x >> 3), yi = yc + (mv.y >> 3);
  // The mask matches the rounding down of the shift for negative vectors too: -4 gives whole part
  // -1 and phase 4, that is -1/2. As mv is a multiple of 4, the phase is 0 or 4.
  const bool fx = (mv.x & 7) != 0, fy = (mv.y & 7) != 0;
  auto at = [&](int x, int y) -> int {
    return ref[static_cast<size_t>(std::clamp(y, 0, ch - 1)) * stride + std::clamp(x, 0, cw - 1)];
  };
  // The taps sum to 64, which the + 32 and >> 6 of clip divide out again.
  static constexpr int kTap[4] = {-4, 36, 36, -4};  // the filter at phase 4/8
  auto clip = [](int v) { return static_cast<uint8_t>(std::clamp((v + 32) >> 6, 0, 255)); };
  // The filter reads one sample before the block and two after it, hence the margins. The limit on
  // nc keeps the rows inside h below.
  if (xi >= 1 && yi >= 1 && xi + nc + 2 <= cw && yi + nc + 2 <= ch && nc <= 16) {
    // The filter's whole support lies inside the plane: no edge repeats,
    // and the two-dimensional case runs as its two passes.
    const uint8_t* base = ref + static_cast<size_t>(yi) * stride + xi;
    if (!fx && !fy) {
      for (int y = 0; y < nc; ++y) std::memcpy(dst + y * nc, base + static_cast<size_t>(y) * stride, static_cast<size_t>(nc));
      return;
    }
    // Returns the sum still scaled by 64, so the two-dimensional case rounds only once, at its
    // end.
    auto hor = [&](const uint8_t* r, int x) { return -4 * r[x - 1] + 36 * r[x] + 36 * r[x + 1] - 4 * r[x + 2]; };
    if (!fy) {
      for (int y = 0; y < nc; ++y) {
        const uint8_t* r = base + static_cast<size_t>(y) * stride;
        for (int x = 0; x < nc; ++x) dst[y * nc + x] = clip(hor(r, x));
      }
      return;
    }
    if (!fx) {
      for (int y = 0; y < nc; ++y) {
        const uint8_t* r = base + static_cast<size_t>(y) * stride;
        for (int x = 0; x < nc; ++x) {
          const int v = -4 * r[x - stride] + 36 * r[x] + 36 * r[x + stride] - 4 * r[x + 2 * stride];
          dst[y * nc + x] = clip(v);
        }
      }
      return;
    }
    // A 16-row block needs 19 filtered rows: one above it and two below.
    int h[19][16];
    for (int y = 0; y < nc + 3; ++y) {
      // Row 0 of h is the row above the block; the signed type keeps y - 1 = -1 from wrapping.
      const uint8_t* r = base + static_cast<ptrdiff_t>(y - 1) * stride;
      for (int x = 0; x < nc; ++x) h[y][x] = hor(r, x);
    }
    // Two passes scale by 64 twice: >> 6 removes one factor and clip the other. A flat area of 100
    // gives 6400 per row, 409600 in total, 6400 after the shift and 100 in the end.
    for (int y = 0; y < nc; ++y)
      for (int x = 0; x < nc; ++x)
        dst[y * nc + x] = clip((-4 * h[y][x] + 36 * h[y + 1][x] + 36 * h[y + 2][x] - 4 * h[y + 3][x]) >> 6);
    return;
  }
  // Blocks near or beyond the plane's edge take this slower path, with each coordinate clamped in
  // at(). Its arithmetic must stay the same as above, or the result would depend on a block's
  // position.
  for (int y = 0; y < nc; ++y)
    for (int x = 0; x < nc; ++x) {
      const int px = xi + x, py = yi + y;
      int v;
      if (!fx && !fy) {
        v = at(px, py);
        // Stored without clip, which would divide the unscaled sample by 64.
        dst[y * nc + x] = static_cast<uint8_t>(v);
        continue;
      }
      if (fx && !fy) {
        v = 0;
        for (int i = 0; i < 4; ++i) v += kTap[i] * at(px - 1 + i, py);
      } else if (!fx) {
        v = 0;
        for (int i = 0; i < 4; ++i) v += kTap[i] * at(px, py - 1 + i);
      } else {
        v = 0;
        for (int j = 0; j < 4; ++j) {
          int h = 0;
          for (int i = 0; i < 4; ++i) h += kTap[i] * at(px - 1 + i, py - 1 + j);
          v += kTap[j] * h;
        }
        v >>= 6;
      }
      dst[y * nc + x] = clip(v);
    }
}

}  // namespace board::sim::h265
