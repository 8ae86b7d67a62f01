// Intra prediction of the slice coder.
#include "h264_intra.h"

#include <cstring>

namespace board::sim::h264 {

namespace {
// Builds intra predictions from border samples that intra_edges copies out of the plane. The edges
// must be filled first and the mode checked with the availability functions, because the
// predictors do not check again; DC alone adapts to whichever edges exist. Plane modes fit a
// gradient to the edges, while the others repeat or average them.
uint8_t clip1(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
}  // namespace

void intra_edges(const uint8_t* plane, int stride, int x, int y, int n, bool has_top,
                 bool has_left, bool has_corner, IntraEdges* e) {
  e->has_top = has_top;
  e->has_left = has_left;
  e->has_corner = has_corner;
  // With its flag false, a neighbour is stored as 0 and the plane is not read, which keeps blocks
  // at the picture border from reaching outside it.
  e->corner = has_corner ? plane[(y - 1) * stride + x - 1] : 0;
  for (int i = 0; i < n; ++i) {
    e->top[i] = has_top ? plane[(y - 1) * stride + x + i] : 0;
    e->left[i] = has_left ? plane[(y + i) * stride + x - 1] : 0;
  }
}

bool intra16_mode_available(int mode, const IntraEdges& e) {
  switch (mode) {
    case kI16Vertical: return e.has_top;
    case kI16Horizontal: return e.has_left;
    case kI16Dc: return true;
    // Plane needs the corner too, as its outermost gradient pairs subtract it.
    default: return e.has_top && e.has_left && e.has_corner;
  }
}

bool chroma_mode_available(int mode, const IntraEdges& e) {
  switch (mode) {
    case kChromaDc: return true;
    case kChromaHorizontal: return e.has_left;
    case kChromaVertical: return e.has_top;
    default: return e.has_top && e.has_left && e.has_corner;
  }
}

void intra16_predict(int mode, const IntraEdges& e, uint8_t pred[256]) {
  if (mode == kI16Vertical) {
    for (int y = 0; y < 16; ++y) std::memcpy(pred + y * 16, e.top, 16);
  } else if (mode == kI16Horizontal) {
    for (int y = 0; y < 16; ++y) std::memset(pred + y * 16, e.left[y], 16);
  } else if (mode == kI16Dc) {
    int s = 0, dc = 128;
    // Rounded mean of 32 samples with both edges, of 16 with one; with neither, mid-grey 128
    // stays.
    if (e.has_top && e.has_left) {
      for (int i = 0; i < 16; ++i) s += e.top[i] + e.left[i];
      dc = (s + 16) >> 5;
    } else if (e.has_left) {
      for (int i = 0; i < 16; ++i) s += e.left[i];
      dc = (s + 8) >> 4;
    } else if (e.has_top) {
      for (int i = 0; i < 16; ++i) s += e.top[i];
      dc = (s + 8) >> 4;
    }
    for (int i = 0; i < 256; ++i) pred[i] = static_cast<uint8_t>(dc);
  } else {
    int h = 0, v = 0;
    for (int i = 0; i < 8; ++i) {
      // Pairs mirror around sample 7 with weights 1 to 8; at i = 7 the index falls to -1, which is
      // the corner.
      int tl = 6 - i >= 0 ? e.top[6 - i] : e.corner;
      int ll = 6 - i >= 0 ? e.left[6 - i] : e.corner;
      h += (i + 1) * (e.top[8 + i] - tl);
      v += (i + 1) * (e.left[8 + i] - ll);
    }
    int a = 16 * (e.left[15] + e.top[15]);
    int b = (5 * h + 32) >> 6;
    int c = (5 * v + 32) >> 6;
    // Flat edges of 100 give a = 3200 and b = c = 0, so 3216 >> 5 returns 100. Steep gradients can
    // leave 0..255, hence the clip.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) pred[y * 16 + x] = clip1((a + b * (x - 7) + c * (y - 7) + 16) >> 5);
  }
}

void chroma_predict(int mode, const IntraEdges& e, uint8_t pred[64]) {
  if (mode == kChromaVertical) {
    for (int y = 0; y < 8; ++y) std::memcpy(pred + y * 8, e.top, 8);
  } else if (mode == kChromaHorizontal) {
    for (int y = 0; y < 8; ++y) std::memset(pred + y * 8, e.left[y], 8);
  } else if (mode == kChromaDc) {
    for (int by = 0; by < 2; ++by)
      for (int bx = 0; bx < 2; ++bx) {
        int st = 0, sl = 0;
        // A missing edge sums to 0 here, and the flags below keep that sum out of the mean.
        for (int i = 0; i < 4; ++i) {
          st += e.top[bx * 4 + i];
          sl += e.left[by * 4 + i];
        }
        int dc = 128;
        if (bx == by) {  // blocks (0,0) and (1,1) use both edges
          if (e.has_top && e.has_left)
            dc = (st + sl + 4) >> 3;
          else if (e.has_left)
            dc = (sl + 2) >> 2;
          else if (e.has_top)
            dc = (st + 2) >> 2;
        } else if (bx == 1) {  // top-right block prefers the top edge
          if (e.has_top)
            dc = (st + 2) >> 2;
          else if (e.has_left)
            dc = (sl + 2) >> 2;
        } else {  // bottom-left block prefers the left edge
          if (e.has_left)
            dc = (sl + 2) >> 2;
          else if (e.has_top)
            dc = (st + 2) >> 2;
        }
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x) pred[(by * 4 + y) * 8 + bx * 4 + x] = static_cast<uint8_t>(dc);
      }
  } else {
    int h = 0, v = 0;
    for (int i = 0; i < 4; ++i) {
      // Same scheme at half size: pairs mirror around sample 3 with weights 1 to 4, and the corner
      // comes in at i = 3.
      int tl = 2 - i >= 0 ? e.top[2 - i] : e.corner;
      int ll = 2 - i >= 0 ? e.left[2 - i] : e.corner;
      h += (i + 1) * (e.top[4 + i] - tl);
      v += (i + 1) * (e.left[4 + i] - ll);
    }
    int a = 16 * (e.left[7] + e.top[7]);
    int b = (34 * h + 32) >> 6;
    int c = (34 * v + 32) >> 6;
    // Both gradients vanish at sample (3, 3), where the value is (a + 16) >> 5.
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) pred[y * 8 + x] = clip1((a + b * (x - 3) + c * (y - 3) + 16) >> 5);
  }
}

}  // namespace board::sim::h264
