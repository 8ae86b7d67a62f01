// residual_coding() of the H.265 slice coder.
#include "h265_residual.h"

#include <cstdlib>
#include <utility>

namespace board::sim::h265 {
namespace {

// Writes one block of levels as residual syntax through whichever coder it is given. The block is
// cut into 4x4 sub-blocks, and the scan tables order both the sub-blocks and the samples inside
// each. write_residual first finds the last non-zero level and codes its position, then walks
// backwards to the top left corner, coding flags, signs and remainders one sub-block at a time.
// Context choice depends on sub-blocks already coded, so the order of the calls is part of the
// format.
struct Scan {
  uint8_t x[64], y[64];  // scan order of a w x w grid, w <= 8
};

// Walks each anti-diagonal from bottom left to top right, skipping points outside the grid. For w
// = 2 the (x, y) order is (0,0), (0,1), (1,0), (1,1).
Scan make_diagonal(int w) {
  Scan s{};
  int i = 0, x = 0, y = 0;
  while (i < w * w) {
    while (y >= 0) {
      if (x < w && y < w) {
        s.x[i] = static_cast<uint8_t>(x);
        s.y[i] = static_cast<uint8_t>(y);
        ++i;
      }
      --y;
      ++x;
    }
    // x has run one past the diagonal just finished, which is the start row of the next.
    y = x;
    x = 0;
  }
  return s;
}

// Rows one after the other (horizontal) or columns (vertical).
Scan make_lines(int w, bool vertical) {
  Scan s{};
  for (int i = 0; i < w * w; ++i) {
    const int along = i % w, across = i / w;
    s.x[i] = static_cast<uint8_t>(vertical ? across : along);
    s.y[i] = static_cast<uint8_t>(vertical ? along : across);
  }
  return s;
}

// The order of a w x w grid (w 1, 2, 4 or 8; the line scans only up to 4).
const Scan& scan(int w, int scan_idx) {
  static const Scan d1 = make_diagonal(1), d2 = make_diagonal(2), d4 = make_diagonal(4), d8 = make_diagonal(8);
  static const Scan h1 = make_lines(1, false), h2 = make_lines(2, false), h4 = make_lines(4, false);
  static const Scan v1 = make_lines(1, true), v2 = make_lines(2, true), v4 = make_lines(4, true);
  if (scan_idx == kScanHorizontal) return w == 1 ? h1 : w == 2 ? h2 : h4;
  if (scan_idx == kScanVertical) return w == 1 ? v1 : w == 2 ? v2 : v4;
  return w == 1 ? d1 : w == 2 ? d2 : w == 4 ? d4 : d8;
}

// Position to prefix group; kMinInGroup holds each group's first position. Position 13 is in group
// 7, which starts at 12, so its suffix is 1 in (7 >> 1) - 1 = 2 bits.
constexpr uint8_t kGroupIdx[32] = {0, 1, 2, 3, 4, 4, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7,
                                   8, 8, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
constexpr uint8_t kMinInGroup[10] = {0, 1, 2, 3, 4, 6, 8, 12, 16, 24};
constexpr uint8_t kCtxIdxMap4x4[16] = {0, 1, 4, 5, 2, 3, 4, 5, 6, 6, 8, 8, 7, 7, 8, 8};

template <class C>
void write_last_prefix(C& c, int base, int prefix, int log2n, bool chroma) {
  const int offset = chroma ? 15 : 3 * (log2n - 2) + ((log2n - 1) >> 2);
  const int shift = chroma ? log2n - 2 : (log2n + 1) >> 2;
  const int cmax = (log2n << 1) - 1;
  for (int i = 0; i < prefix; ++i) c.decision(base + offset + (i >> shift), 1);
  // The longest prefix needs no closing zero: in an 8x8 block cmax is 5, so position 7 (group 5)
  // is five ones.
  if (prefix < cmax) c.decision(base + offset + (prefix >> shift), 0);
}

// Small values are a unary quotient plus `rice` low bits; larger ones switch to a suffix that
// widens by one bit per extra one in the prefix. Value 9 at rice 1 leaves 3 after the 6 is taken
// off, then 1 with len 2: 11110 followed by 01.
template <class C>
void write_remaining(C& c, uint32_t value, int rice) {
  if (value < (3u << rice)) {
    const int len = static_cast<int>(value >> rice);
    for (int i = 0; i < len; ++i) c.bypass(1);
    c.bypass(0);
    c.bypass_bits(value & ((1u << rice) - 1), rice);
    return;
  }
  int len = rice;
  value -= 3u << rice;
  while (value >= (1u << len)) value -= 1u << (len++);
  const int ones = 3 + len + 1 - rice - 1;
  for (int i = 0; i < ones; ++i) c.bypass(1);
  c.bypass(0);
  c.bypass_bits(value, len);
}

// Context of one significance flag. For luma 8x8 in the diagonal scan, (5, 0) with only the right
// neighbour coded gives 2 + 3 + 9 = 14.
int sig_ctx(int log2n, bool chroma, int xc, int yc, int prev_csbf, int scan_idx) {
  int sig;
  if (log2n == 2) {
    sig = kCtxIdxMap4x4[(yc << 2) + xc];
  } else if (xc + yc == 0) {
    sig = 0;
  } else {
    const int xp = xc & 3, yp = yc & 3;
    switch (prev_csbf) {
      case 0: sig = xp + yp == 0 ? 2 : xp + yp < 3 ? 1 : 0; break;
      case 1: sig = yp == 0 ? 2 : yp == 1 ? 1 : 0; break;
      case 2: sig = xp == 0 ? 2 : xp == 1 ? 1 : 0; break;
      default: sig = 2; break;
    }
    if (!chroma) {
      if ((xc >> 2) + (yc >> 2) > 0) sig += 3;
      sig += log2n == 3 ? (scan_idx == kScanDiagonal ? 9 : 15) : 21;
    } else {
      sig += log2n == 3 ? 9 : 12;
    }
  }
  return kCtxSig + (chroma ? 27 + sig : sig);
}

}  // namespace

int scan_for(int log2n, bool chroma, bool intra, int mode) {
  if (!intra || !(log2n == 2 || (log2n == 3 && !chroma))) return kScanDiagonal;
  if (mode >= 6 && mode <= 14) return kScanVertical;
  if (mode >= 22 && mode <= 30) return kScanHorizontal;
  return kScanDiagonal;
}

template <class C>
void write_residual(C& c, const int32_t* levels, int log2n, bool chroma, bool transform_skip_enabled,
                    int scan_idx) {
  const int n = 1 << log2n, wsb = n >> 2;
  const Scan& sb = scan(wsb, scan_idx);
  const Scan& s4 = scan(4, scan_idx);

  // Last significant position in scan order.
  int last_sb = -1, last_pos = -1;
  for (int s = wsb * wsb - 1; s >= 0 && last_sb < 0; --s)
    for (int k = 15; k >= 0; --k) {
      const int x = sb.x[s] * 4 + s4.x[k], y = sb.y[s] * 4 + s4.y[k];
      if (levels[y * n + x]) {
        last_sb = s;
        last_pos = k;
        break;
      }
    }
  // An all-zero block writes nothing, so the caller's coded block flag must already say so.
  if (last_sb < 0) return;
  if (transform_skip_enabled && log2n == 2) c.decision(kCtxTransformSkip + (chroma ? 1 : 0), 0);
  int last_x = sb.x[last_sb] * 4 + s4.x[last_pos];
  int last_y = sb.y[last_sb] * 4 + s4.y[last_pos];
  // The vertical scan codes the position with its coordinates swapped.
  if (scan_idx == kScanVertical) std::swap(last_x, last_y);

  const int px = kGroupIdx[last_x], py = kGroupIdx[last_y];
  write_last_prefix(c, kCtxLastX, px, log2n, chroma);
  write_last_prefix(c, kCtxLastY, py, log2n, chroma);
  // Both suffixes follow both prefixes. Groups 0 to 3 hold a single position and need none.
  if (px > 3) c.bypass_bits(last_x - kMinInGroup[px], (px >> 1) - 1);
  if (py > 3) c.bypass_bits(last_y - kMinInGroup[py], (py >> 1) - 1);

  uint8_t csbf[8][8] = {};
  int greater1_ctx = 1;  // carried between sub-blocks
  for (int i = last_sb; i >= 0; --i) {
    const int xs = sb.x[i], ys = sb.y[i];
    int vals[16];
    bool any = false;
    for (int k = 0; k < 16; ++k) {
      vals[k] = levels[(ys * 4 + s4.y[k]) * n + xs * 4 + s4.x[k]];
      any = any || vals[k] != 0;
    }
    bool infer_dc = false;
    // The flag is written only between the last and the first sub-block; those two are taken as
    // coded, even if the first is all zero.
    if (i < last_sb && i > 0) {
      int ctx = 0;
      if (xs + 1 < wsb) ctx |= csbf[xs + 1][ys];
      if (ys + 1 < wsb) ctx |= csbf[xs][ys + 1];
      c.decision(kCtxCsbf + (chroma ? 2 : 0) + ctx, any);
      csbf[xs][ys] = any;
      // Skipping here leaves greater1_ctx as the previous coded sub-block set it.
      if (!any) continue;
      infer_dc = true;
    } else {
      csbf[xs][ys] = 1;
    }
    // Bit 0 is the right neighbour, bit 1 the one below; both come earlier in the backward walk.
    int prev_csbf = 0;
    if (xs + 1 < wsb) prev_csbf |= csbf[xs + 1][ys];
    if (ys + 1 < wsb) prev_csbf |= csbf[xs][ys + 1] << 1;

    // Significance, highest scan position first.
    int sig_pos[16], nsig = 0;
    // The last position is already known to be significant, so its flag is not sent.
    const int start = i == last_sb ? last_pos - 1 : 15;
    if (i == last_sb) sig_pos[nsig++] = last_pos;
    for (int k = start; k >= 0; --k) {
      const int xc = xs * 4 + s4.x[k], yc = ys * 4 + s4.y[k];
      const bool sig = vals[k] != 0;
      if (k == 0 && infer_dc) {
        // Inferred significant when nothing else in the sub-block was.
        sig_pos[nsig++] = 0;
        break;
      }
      c.decision(sig_ctx(log2n, chroma, xc, yc, prev_csbf, scan_idx), sig);
      if (sig) {
        sig_pos[nsig++] = k;
        infer_dc = false;
      }
    }

    // Greater-1 flags for the first eight, greater-2 for the first above 1.
    int ctx_set = (i == 0 || chroma) ? 0 : 2;
    // Zero means the previous coded sub-block had a level above 1 among its flagged ones, which
    // moves this one to the next context set. This must be read before the reset below.
    if (greater1_ctx == 0) ++ctx_set;
    greater1_ctx = 1;
    int first_g2 = -1;
    const int ng1 = nsig < 8 ? nsig : 8;
    for (int j = 0; j < ng1; ++j) {
      const int a = std::abs(vals[sig_pos[j]]);
      const int bin = a > 1;
      c.decision(kCtxGt1 + (chroma ? 16 : 0) + ctx_set * 4 + greater1_ctx, bin);
      if (bin) {
        greater1_ctx = 0;
        if (first_g2 < 0) first_g2 = j;
      } else if (greater1_ctx > 0 && greater1_ctx < 3) {
        ++greater1_ctx;
      }
    }
    if (first_g2 >= 0)
      c.decision(kCtxGt2 + (chroma ? 4 : 0) + ctx_set, std::abs(vals[sig_pos[first_g2]]) > 2);

    for (int j = 0; j < nsig; ++j) c.bypass(vals[sig_pos[j]] < 0);

    int rice = 0;
    for (int j = 0; j < nsig; ++j) {
      const int a = std::abs(vals[sig_pos[j]]);
      // base is the magnitude the flags have already proved. A remainder follows only if they ran
      // out: with levels 3, 2, 1, the 3 and the 2 each send remainder 0 and the 1 sends nothing.
      int base = 1;
      if (j < 8) {
        base += a > 1;
        if (j == first_g2) base += a > 2;
        if (base != (j == first_g2 ? 3 : 2)) continue;  // the flags say it all
      }
      write_remaining(c, static_cast<uint32_t>(a - base), rice);
      // Adapts on the whole level, not the remainder: at rice 0 a level of 4 raises it to 1, a 3
      // does not.
      if (a > 3 * (1 << rice) && rice < 4) ++rice;
    }
  }
}

// The template body lives in this source file, so other files can link only against these two
// coders.
template void write_residual<Cabac>(Cabac&, const int32_t*, int, bool, bool, int);
template void write_residual<CabacBits>(CabacBits&, const int32_t*, int, bool, bool, int);

}  // namespace board::sim::h265
