// Integer motion search of the simulated engine (see motion_search.h).
#include "motion_search.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace board::sim {
namespace {

bool inside(const MePlane& p, int x, int y, int n) {
  return x >= 0 && y >= 0 && x + n <= p.width && y + n <= p.height;
}

uint32_t sad_rows(const uint8_t* a, int as, const uint8_t* b, int bs, int n) {
#if defined(__SSE2__)
  if (n == 16) {
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < 16; ++y, a += as, b += bs) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
      acc = _mm_add_epi64(acc, _mm_sad_epu8(va, vb));
    }
    return static_cast<uint32_t>(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
  }
  if (n == 4) {  // the quarter-size blocks of the coarse stage: four rows in one register
    int32_t ra[4], rb[4];
    for (int y = 0; y < 4; ++y, a += as, b += bs) {
      std::memcpy(&ra[y], a, 4);
      std::memcpy(&rb[y], b, 4);
    }
    const __m128i va = _mm_setr_epi32(ra[0], ra[1], ra[2], ra[3]);
    const __m128i vb = _mm_setr_epi32(rb[0], rb[1], rb[2], rb[3]);
    const __m128i sad = _mm_sad_epu8(va, vb);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sad) + _mm_cvtsi128_si32(_mm_srli_si128(sad, 8)));
  }
#endif
  uint32_t sad = 0;
  for (int y = 0; y < n; ++y, a += as, b += bs)
    for (int x = 0; x < n; ++x) sad += static_cast<uint32_t>(std::abs(a[x] - b[x]));
  return sad;
}

uint32_t sse_rows(const uint8_t* a, int as, const uint8_t* b, int bs, int n) {
  uint32_t sse = 0;
  for (int y = 0; y < n; ++y, a += as, b += bs)
    for (int x = 0; x < n; ++x) {
      const int d = a[x] - b[x];
      sse += static_cast<uint32_t>(d * d);
    }
  return sse;
}

// Applies `rows` (a SAD or SSE over n x n) to the block of `cur` at (x0,
// y0) and the block of `ref` the vector points at, padded at the edges.
template <class Rows>
uint32_t block_error(const MePlane& cur, int x0, int y0, int n, const MePlane& ref, IntMv mv, Rows rows) {
  const uint8_t* a = cur.data + static_cast<size_t>(y0) * cur.stride + x0;
  const int rx = x0 + mv.x, ry = y0 + mv.y;
  if (inside(ref, rx, ry, n)) return rows(a, cur.stride, ref.data + static_cast<size_t>(ry) * ref.stride + rx, ref.stride, n);
  uint8_t block[16 * 16];
  me_fetch(ref, rx, ry, n, block);
  return rows(a, cur.stride, block, n, n);
}

int ilog2(unsigned v) {
  int r = 0;
  while (v >>= 1) ++r;
  return r;
}

}  // namespace

void me_fetch(const MePlane& ref, int x, int y, int n, uint8_t* dst) {
  if (inside(ref, x, y, n)) {
    for (int r = 0; r < n; ++r)
      std::copy_n(ref.data + static_cast<size_t>(y + r) * ref.stride + x, n, dst + r * n);
    return;
  }
  for (int r = 0; r < n; ++r) {
    const uint8_t* row = ref.data + static_cast<size_t>(std::clamp(y + r, 0, ref.height - 1)) * ref.stride;
    for (int c = 0; c < n; ++c) dst[r * n + c] = row[std::clamp(x + c, 0, ref.width - 1)];
  }
}

uint32_t me_sad(const MePlane& cur, int x0, int y0, int n, const MePlane& ref, IntMv mv) {
  return block_error(cur, x0, y0, n, ref, mv, sad_rows);
}

uint32_t me_sse(const MePlane& cur, int x0, int y0, int n, const MePlane& ref, IntMv mv) {
  return block_error(cur, x0, y0, n, ref, mv, sse_rows);
}

IntMv me_clip(const MeParams& p, IntMv v) {
  const int rx = std::min(p.range_x, p.limit_x), ry = std::min(p.range_y, p.limit_y);
  return IntMv{std::clamp(v.x, -rx, rx), std::clamp(v.y, -ry, ry)};
}

bool me_in_window(const MeParams& p, IntMv v) { return me_clip(p, v) == v; }

int me_mvd_bits(int quarter) {
  if (quarter == 0) return 1;
  return 2 * ilog2(static_cast<unsigned>(std::abs(quarter))) + 3;
}

void MeQuarter::build(const MePlane& f) {
  w_ = f.width / 4;
  h_ = f.height / 4;
  q_.resize(static_cast<size_t>(w_) * h_);
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x) {
      int sum = 0;
      for (int r = 0; r < 4; ++r) {
        const uint8_t* row = f.data + static_cast<size_t>(4 * y + r) * f.stride + 4 * x;
        sum += row[0] + row[1] + row[2] + row[3];
      }
      q_[static_cast<size_t>(y) * w_ + x] = static_cast<uint8_t>((sum + 8) >> 4);
    }
}

IntMv MeQuarter::search(const MeQuarter& ref, int x0, int y0, int n, IntMv centre, const MeParams& p) const {
  const int bx = x0 / 4, by = y0 / 4, bn = n / 4;
  if (bn < 2 || bx + bn > w_ || by + bn > h_) return centre;
  const int cx = centre.x / 4, cy = centre.y / 4;
  const int rx = (p.range_x + 3) / 4, ry = (p.range_y + 3) / 4;
  uint32_t best = ~0u;
  IntMv mv = centre;
  for (int dy = cy - ry; dy <= cy + ry; ++dy) {
    if (std::abs(4 * dy) > std::min(p.range_y, p.limit_y) || by + dy < 0 || by + dy + bn > ref.h_) continue;
    for (int dx = cx - rx; dx <= cx + rx; ++dx) {
      if (std::abs(4 * dx) > std::min(p.range_x, p.limit_x) || bx + dx < 0 || bx + dx + bn > ref.w_) continue;
      const uint32_t sad = sad_rows(&q_[static_cast<size_t>(by) * w_ + bx], w_,
                                    &ref.q_[static_cast<size_t>(by + dy) * ref.w_ + bx + dx], ref.w_, bn);
      if (sad < best) {
        best = sad;
        mv = IntMv{4 * dx, 4 * dy};
      }
    }
  }
  return mv;
}

MeResult me_search(const MePlane& cur, int x0, int y0, int n, const MePlane& ref, IntMv pred,
                   const IntMv* starts, int start_count, const MeParams& params) {
  // The window is the reference area around the block's own place that
  // the engine fetches: the programmed range around the zero vector,
  // wherever the predictor points. A vector never leaves it, so a wrong
  // predictor (new content entering the picture) cannot walk the vectors
  // of later blocks away from the scene's motion either.
  auto clip = [&](IntMv v) { return me_clip(params, v); };
  auto cost_of = [&](IntMv v, uint32_t sad) {
    const int bits = me_mvd_bits(4 * (v.x - pred.x)) + me_mvd_bits(4 * (v.y - pred.y));
    return sad * 16 + static_cast<uint32_t>(params.lambda16 * bits);
  };
  MeResult best;
  bool have = false;
  // Vectors already priced (a later visit could not win: it costs the
  // same): a direct-mapped table on the low bits of the vector.
  IntMv seen[256];
  bool used[256] = {};
  auto consider = [&](IntMv v) {
    const int slot = (v.x & 15) | (v.y & 15) << 4;
    if (used[slot] && seen[slot] == v) return false;
    used[slot] = true;
    seen[slot] = v;
    const uint32_t sad = me_sad(cur, x0, y0, n, ref, v);
    const uint32_t cost = cost_of(v, sad);
    if (!have || cost < best.cost) {
      best = MeResult{v, sad, cost};
      have = true;
      return true;
    }
    return false;
  };
  consider(clip(pred));
  for (int i = 0; i < start_count; ++i)
    if (clip(starts[i]) != best.mv) consider(clip(starts[i]));

  // Coarse stage: the eight neighbours at halving steps around the best.
  int first = 2;
  while (first * 4 <= std::max(params.range_x, params.range_y)) first *= 2;
  for (int step = first; step >= 2; step /= 2) {
    const IntMv centre = best.mv;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        if (!dx && !dy) continue;
        const IntMv v = clip(IntMv{centre.x + dx * step, centre.y + dy * step});
        if (v != centre) consider(v);
      }
  }
  // Small diamond until it settles (bounded: the window is finite, but a
  // walk along a flat valley should not cost a picture's worth of SADs).
  static constexpr int kDx[4] = {1, -1, 0, 0}, kDy[4] = {0, 0, 1, -1};
  for (int round = 0; round < 16; ++round) {
    const IntMv centre = best.mv;
    bool moved = false;
    for (int k = 0; k < 4; ++k) {
      const IntMv v = clip(IntMv{centre.x + kDx[k], centre.y + kDy[k]});
      if (v != centre && consider(v)) moved = true;
    }
    if (!moved) break;
  }
  return best;
}

}  // namespace board::sim
