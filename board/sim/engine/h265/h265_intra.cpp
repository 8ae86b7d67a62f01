// Intra prediction of the H.265 slice coder.
#include "h265_intra.h"

#include <algorithm>
#include <cstddef>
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

template <int N>
constexpr int kLog2 = N == 4 ? 2 : N == 8 ? 3 : N == 16 ? 4 : 5;

}  // namespace

IntraBlock::IntraBlock(const PlaneRef& plane, const AvailMap& avail, int x0, int y0, int n,
                       bool luma)
    : n_(n), luma_(luma) {
  gather(plane, avail, x0, y0);
  if (luma && n >= 8) filter();
}

void IntraBlock::gather(const PlaneRef& plane, const AvailMap& avail, int x0, int y0) {
  // The reference line in the decoder's substitution order:
  // line[0] = p[-1][2n-1] ... line[2n-1] = p[-1][0], line[2n] = p[-1][-1],
  // line[2n+1+x] = p[x][-1]. Availability is per 4x4 luma block, so the
  // line falls into segments of `unit` samples (block positions are
  // aligned to that grid) around the corner sample.
  const int n = n_, unit = 4 >> plane.shift, units = 2 * n / unit;
  const int segments = 2 * units + 1, corner = units;
  const uint8_t* above = plane.data + static_cast<ptrdiff_t>(y0 - 1) * plane.stride;
  uint8_t line[129];
  bool ok[65];
  auto seg_start = [&](int k) { return k <= corner ? k * unit : 2 * n + 1 + (k - corner - 1) * unit; };
  auto seg_len = [&](int k) { return k == corner ? 1 : unit; };
  int first = -1;
  for (int k = 0; k < segments; ++k) {
    int x, y;  // plane position of the segment's first sample in line order
    if (k < corner) {
      x = x0 - 1;
      y = y0 + 2 * n - 1 - k * unit;
    } else if (k == corner) {
      x = x0 - 1;
      y = y0 - 1;
    } else {
      x = x0 + (k - corner - 1) * unit;
      y = y0 - 1;
    }
    ok[k] = usable(avail, plane.shift, x, y);
    if (!ok[k]) continue;
    if (first < 0) first = k;
    uint8_t* out = line + seg_start(k);
    if (k < corner) {
      for (int i = 0; i < unit; ++i) out[i] = above[static_cast<ptrdiff_t>(1 + y - y0 - i) * plane.stride + x * plane.step];
    } else {
      for (int i = 0; i < seg_len(k); ++i) out[i] = above[(x + i) * plane.step];
    }
  }
  if (first < 0) {
    std::fill(line, line + 4 * n + 1, uint8_t{128});
  } else {
    // Samples before the first available one take its value, every later
    // unavailable one its predecessor's.
    std::fill(line, line + seg_start(first), line[seg_start(first)]);
    for (int k = first + 1; k < segments; ++k)
      if (!ok[k]) std::fill_n(line + seg_start(k), seg_len(k), line[seg_start(k) - 1]);
  }
  for (int i = 0; i <= 2 * n; ++i) {
    top_[i] = line[2 * n + i];
    left_[i] = line[2 * n - i];
  }
}

void IntraBlock::filter() {
  // The [1 2 1] filter along the line; its two ends stay.
  const int n = n_;
  ftop_[0] = fleft_[0] = static_cast<uint8_t>((left_[1] + 2 * top_[0] + top_[1] + 2) >> 2);
  for (int i = 1; i < 2 * n; ++i) {
    ftop_[i] = static_cast<uint8_t>((top_[i - 1] + 2 * top_[i] + top_[i + 1] + 2) >> 2);
    fleft_[i] = static_cast<uint8_t>((left_[i - 1] + 2 * left_[i] + left_[i + 1] + 2) >> 2);
  }
  ftop_[2 * n] = top_[2 * n];
  fleft_[2 * n] = left_[2 * n];
}

void IntraBlock::predict(int mode, uint8_t* pred) const {
  switch (n_) {
    case 4: return predict_n<4>(mode, pred);
    case 8: return predict_n<8>(mode, pred);
    case 16: return predict_n<16>(mode, pred);
    default: return predict_n<32>(mode, pred);
  }
}

template <int N>
void IntraBlock::predict_n(int mode, uint8_t* pred) const {
  // top[x] = p[x][-1] and left[y] = p[-1][y] for 0..2N-1.
  const uint8_t* top = top_ + 1;
  const uint8_t* left = left_ + 1;
  const int corner = top_[0];

  switch (mode) {
    case kModePlanar: {
      // Planar takes the filtered line in every luma block of 8x8 and more.
      if (luma_ && N >= 8) {
        top = ftop_ + 1;
        left = fleft_ + 1;
      }
      int16_t t[N], right[N];
      for (int x = 0; x < N; ++x) {
        t[x] = top[x];
        right[x] = static_cast<int16_t>(x + 1);
      }
      const int top_right = top[N], bottom_left = left[N];
      for (int y = 0; y < N; ++y) {
        const int16_t l = left[y];
        const int16_t base = static_cast<int16_t>((y + 1) * bottom_left + N);
        uint8_t* row = pred + y * N;
        for (int x = 0; x < N; ++x)
          row[x] = static_cast<uint8_t>(
              ((N - 1 - x) * l + right[x] * top_right + (N - 1 - y) * t[x] + base) >> (kLog2<N> + 1));
      }
      break;
    }
    case kModeDc: {
      int sum = N;
      for (int i = 0; i < N; ++i) sum += top[i] + left[i];
      const int dc = sum >> (kLog2<N> + 1);
      for (int i = 0; i < N * N; ++i) pred[i] = static_cast<uint8_t>(dc);
      if (luma_ && N < 32) {
        pred[0] = static_cast<uint8_t>((left[0] + 2 * dc + top[0] + 2) >> 2);
        for (int x = 1; x < N; ++x) pred[x] = static_cast<uint8_t>((top[x] + 3 * dc + 2) >> 2);
        for (int y = 1; y < N; ++y) pred[y * N] = static_cast<uint8_t>((left[y] + 3 * dc + 2) >> 2);
      }
      break;
    }
    case kModeVer:
      for (int y = 0; y < N; ++y) std::copy(top, top + N, pred + y * N);
      if (luma_ && N < 32)
        for (int y = 0; y < N; ++y) pred[y * N] = clip8(top[0] + ((left[y] - corner) >> 1));
      break;
    case kModeHor:
      for (int y = 0; y < N; ++y) std::fill(pred + y * N, pred + (y + 1) * N, left[y]);
      if (luma_ && N < 32)
        for (int x = 0; x < N; ++x) pred[x] = clip8(left[0] + ((top[x] - corner) >> 1));
      break;
    default:
      predict_angular<N>(mode, pred);
      break;
  }
}

template <int N>
void IntraBlock::predict_angular(int mode, uint8_t* pred) const {
  // Displacement per row (or column) in 1/32 sample, and for the modes
  // that point back past the corner the inverse that projects the other
  // reference line onto the extension of this one.
  static constexpr int8_t kAngle[35] = {0,   0,   32,  26,  21,  17,  13,  9,   5,   2,  0,  -2,
                                        -5,  -9,  -13, -17, -21, -26, -32, -26, -21, -17, -13, -9,
                                        -5,  -2,  0,   2,   5,   9,   13,  17,  21,  26,  32};
  static constexpr int16_t kInvAngle[35] = {0,     0,     0,     0,    0,    0,    0,    0,    0,
                                            0,     0,     -4096, -1638, -910, -630, -482, -390, -315,
                                            -256,  -315,  -390,  -482, -630, -910, -1638, -4096};
  // Luma blocks of 8x8 and more take the filtered line unless the mode is
  // within a size-dependent distance of horizontal or vertical.
  const int dist = std::min(std::abs(mode - kModeVer), std::abs(mode - kModeHor));
  const bool filtered = luma_ && N >= 8 && dist > (N == 8 ? 7 : N == 16 ? 1 : 0);
  const uint8_t* t = filtered ? ftop_ : top_;   // [0] the corner, [1 + i] p[i][-1]
  const uint8_t* l = filtered ? fleft_ : left_; // [0] the corner, [1 + i] p[-1][i]
  const bool vertical = mode >= 18;
  const uint8_t* main = vertical ? t : l;
  const uint8_t* side = vertical ? l : t;
  const int angle = kAngle[mode];
  uint8_t line[3 * N + 1];
  uint8_t* ref = line + N;  // ref[-N .. 2N]
  std::copy(main, main + 2 * N + 1, ref);
  if (angle < 0 && ((N * angle) >> 5) < -1)
    for (int x = (N * angle) >> 5; x < 0; ++x) ref[x] = side[(x * kInvAngle[mode] + 128) >> 8];
  for (int j = 0; j < N; ++j) {  // rows of a vertical mode, columns of a horizontal one
    const int pos = (j + 1) * angle, idx = pos >> 5, fact = pos & 31;
    const uint8_t* r = ref + idx + 1;
    uint8_t out[N];
    if (fact)
      for (int i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(((32 - fact) * r[i] + fact * r[i + 1] + 16) >> 5);
    else
      std::copy(r, r + N, out);
    if (vertical)
      std::copy(out, out + N, pred + j * N);
    else
      for (int i = 0; i < N; ++i) pred[i * N + j] = out[i];
  }
}

void intra_predict(const PlaneRef& plane, const AvailMap& avail, int x0, int y0, int n,
                   int mode, bool luma, uint8_t* pred) {
  IntraBlock(plane, avail, x0, y0, n, luma).predict(mode, pred);
}

}  // namespace board::sim::h265
