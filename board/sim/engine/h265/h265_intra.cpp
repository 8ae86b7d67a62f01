// Intra prediction of the H.265 slice coder.
#include "h265_intra.h"

#include <algorithm>
#include <cstdlib>

namespace board::sim::h265 {
namespace {

bool usable(const AvailMap& a, int shift, int x, int y) {
  if (x < 0 || y < 0) return false;
  const int lx = (x << shift) >> 2, ly = (y << shift) >> 2;
  if (lx >= a.w4 || ly >= a.h4) return false;
  return a.usable[ly * a.w4 + lx] != 0;
}

uint8_t clip8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

void intra_predict(const PlaneRef& plane, const AvailMap& avail, int x0, int y0, int n,
                   int mode, bool luma, uint8_t* pred) {
  // p[0] = p[-1][2n-1] ... p[2n-1] = p[-1][0], p[2n] = p[-1][-1],
  // p[2n+1+x] = p[x][-1].
  const int count = 4 * n + 1;
  int p[129] = {};
  bool ok[129] = {};
  bool any = false;
  for (int i = 0; i < count; ++i) {
    int x, y;
    if (i < 2 * n) {
      x = x0 - 1;
      y = y0 + 2 * n - 1 - i;
    } else if (i == 2 * n) {
      x = x0 - 1;
      y = y0 - 1;
    } else {
      x = x0 + (i - 2 * n - 1);
      y = y0 - 1;
    }
    ok[i] = usable(avail, plane.shift, x, y);
    p[i] = ok[i] ? plane.data[y * plane.stride + x * plane.step] : 0;
    any = any || ok[i];
  }
  if (!any) {
    for (int i = 0; i < count; ++i) p[i] = 128;
  } else {
    if (!ok[0]) {
      int i = 1;
      while (!ok[i]) ++i;
      p[0] = p[i];
    }
    for (int i = 1; i < count; ++i)
      if (!ok[i]) p[i] = p[i - 1];
  }

  if (luma && mode == kModePlanar && n >= 8) {
    // Planar is the only mode used here that is filtered (DC never is,
    // horizontal and vertical never are); 32x32 blocks are not used.
    int f[129];
    f[0] = p[0];
    f[count - 1] = p[count - 1];
    for (int i = 1; i < count - 1; ++i) f[i] = (p[i - 1] + 2 * p[i] + p[i + 1] + 2) >> 2;
    std::copy(f, f + count, p);
  }

  auto left = [&](int y) { return p[2 * n - 1 - y]; };  // p[-1][y], y -1..2n-1
  auto top = [&](int x) { return p[2 * n + 1 + x]; };   // p[x][-1], x -1..2n-1
  const int corner = p[2 * n];
  int lg = 0;
  while ((1 << lg) < n) ++lg;

  switch (mode) {
    case kModePlanar:
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
          pred[y * n + x] = static_cast<uint8_t>(
              ((n - 1 - x) * left(y) + (x + 1) * top(n) + (n - 1 - y) * top(x) +
               (y + 1) * left(n) + n) >> (lg + 1));
      break;
    case kModeDc: {
      int sum = n;
      for (int i = 0; i < n; ++i) sum += top(i) + left(i);
      const int dc = sum >> (lg + 1);
      for (int i = 0; i < n * n; ++i) pred[i] = static_cast<uint8_t>(dc);
      if (luma && n < 32) {
        pred[0] = static_cast<uint8_t>((left(0) + 2 * dc + top(0) + 2) >> 2);
        for (int x = 1; x < n; ++x) pred[x] = static_cast<uint8_t>((top(x) + 3 * dc + 2) >> 2);
        for (int y = 1; y < n; ++y)
          pred[y * n] = static_cast<uint8_t>((left(y) + 3 * dc + 2) >> 2);
      }
      break;
    }
    case kModeVer:
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) pred[y * n + x] = static_cast<uint8_t>(top(x));
      if (luma && n < 32)
        for (int y = 0; y < n; ++y) pred[y * n] = clip8(top(0) + ((left(y) - corner) >> 1));
      break;
    default:  // kModeHor
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) pred[y * n + x] = static_cast<uint8_t>(left(y));
      if (luma && n < 32)
        for (int x = 0; x < n; ++x) pred[x] = clip8(left(0) + ((top(x) - corner) >> 1));
      break;
  }
}

}  // namespace board::sim::h265
