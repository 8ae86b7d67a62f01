// Integer motion search of the simulated engine (see motion_search.h).
#include "motion_search.h"

#include "block_size.h"

#include <algorithm>
#include <cstddef>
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

// Sum of |a - b| over R rows of W samples.
template <int W, int R>
[[gnu::always_inline]] inline uint32_t sad_rows_n(const uint8_t* a, int as, const uint8_t* b, int bs) {
#if defined(__SSE2__)
  if constexpr (W == 16) {
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < R; ++y, a += as, b += bs) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
      acc = _mm_add_epi64(acc, _mm_sad_epu8(va, vb));
    }
    return static_cast<uint32_t>(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
  }
  if constexpr (W == 8 && R % 2 == 0) {  // two rows in one register
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < R; y += 2, a += 2 * as, b += 2 * bs) {
      const __m128i va = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + as)));
      const __m128i vb = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)),
                                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + bs)));
      acc = _mm_add_epi64(acc, _mm_sad_epu8(va, vb));
    }
    return static_cast<uint32_t>(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
  }
  if constexpr (W == 4 && R == 4) {  // the quarter-size blocks of the coarse stage: four rows in one register
    auto rows = [](const uint8_t* p, int stride) {
      auto row = [&](int y) {
        int32_t v;
        std::memcpy(&v, p + static_cast<ptrdiff_t>(y) * stride, 4);
        return _mm_cvtsi32_si128(v);
      };
      return _mm_unpacklo_epi64(_mm_unpacklo_epi32(row(0), row(1)), _mm_unpacklo_epi32(row(2), row(3)));
    };
    const __m128i sad = _mm_sad_epu8(rows(a, as), rows(b, bs));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sad) + _mm_cvtsi128_si32(_mm_srli_si128(sad, 8)));
  }
#endif
  uint32_t sad = 0;
  for (int y = 0; y < R; ++y, a += as, b += bs)
    for (int x = 0; x < W; ++x) sad += static_cast<uint32_t>(std::abs(a[x] - b[x]));
  return sad;
}

// Sum of |a - b| over N x N samples.
template <int N>
[[gnu::always_inline]] inline uint32_t sad_rows(const uint8_t* a, int as, const uint8_t* b, int bs) {
  return sad_rows_n<N, N>(a, as, b, bs);
}

// Sum of (a - b)^2 over N x N samples.
template <int N>
[[gnu::always_inline]] inline uint32_t sse_rows(const uint8_t* a, int as, const uint8_t* b, int bs) {
#if defined(__SSE2__)
  if constexpr (N == 8 || N == 16) {
    // Differences in 16 bits, squared and summed in pairs to 32 bits.
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = _mm_setzero_si128();
    auto add = [&](__m128i va, __m128i vb) {
      const __m128i d = _mm_sub_epi16(va, vb);
      acc = _mm_add_epi32(acc, _mm_madd_epi16(d, d));
    };
    for (int y = 0; y < N; ++y, a += as, b += bs) {
      if constexpr (N == 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        add(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
        add(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
      } else {
        add(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)), zero),
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)), zero));
      }
    }
    acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 8));
    acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 4));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
  }
#endif
  uint32_t sse = 0;
  for (int y = 0; y < N; ++y, a += as, b += bs)
    for (int x = 0; x < N; ++x) {
      const int d = a[x] - b[x];
      sse += static_cast<uint32_t>(d * d);
    }
  return sse;
}

// The SAD of the N x N blocks, or, once a group of rows has brought it to
// `limit` or beyond, that partial sum (at least `limit`).
template <int N>
uint32_t sad_rows_until(const uint8_t* a, int as, const uint8_t* b, int bs, uint32_t limit) {
  constexpr int kGroup = N < 4 ? N : 4;
  uint32_t sad = 0;
  for (int y = 0; y < N; y += kGroup, a += kGroup * as, b += kGroup * bs) {
    sad += sad_rows_n<N, kGroup>(a, as, b, bs);
    if (sad >= limit) break;
  }
  return sad;
}

// Copies the N x N block at (x, y) of `ref`, padded at the edges.
template <int N>
void fetch(const MePlane& ref, int x, int y, uint8_t* dst) {
  if (inside(ref, x, y, N)) {
    const uint8_t* row = ref.data + static_cast<size_t>(y) * ref.stride + x;
    for (int r = 0; r < N; ++r, row += ref.stride) std::memcpy(dst + r * N, row, N);
    return;
  }
  // Columns [0, left) repeat the first sample, [right, N) the last.
  const int left = std::clamp(-x, 0, N), right = std::clamp(ref.width - x, left, N);
  for (int r = 0; r < N; ++r) {
    const uint8_t* row = ref.data + static_cast<size_t>(std::clamp(y + r, 0, ref.height - 1)) * ref.stride;
    uint8_t* out = dst + r * N;
    std::memset(out, row[0], static_cast<size_t>(left));
    if (right > left) std::memcpy(out + left, row + x + left, static_cast<size_t>(right - left));
    std::memset(out + right, row[ref.width - 1], static_cast<size_t>(N - right));
  }
}

void column_sums(const uint8_t* __restrict r0, const uint8_t* __restrict r1, const uint8_t* __restrict r2,
                 const uint8_t* __restrict r3, uint16_t* __restrict out, int n) {
  for (int x = 0; x < n; ++x) out[x] = static_cast<uint16_t>(r0[x] + r1[x] + r2[x] + r3[x]);
}

// Applies `rows` (a SAD or SSE over N x N: a, its stride, b, its stride)
// to the block of `cur` at (x0, y0) and the block of `ref` the vector
// points at, padded at the edges.
template <int N, class Rows>
uint32_t block_error(const MePlane& cur, int x0, int y0, const MePlane& ref, IntMv mv, Rows rows) {
  const uint8_t* a = cur.data + static_cast<size_t>(y0) * cur.stride + x0;
  const int rx = x0 + mv.x, ry = y0 + mv.y;
  if (inside(ref, rx, ry, N)) return rows(a, cur.stride, ref.data + static_cast<size_t>(ry) * ref.stride + rx, ref.stride);
  uint8_t block[N * N];
  fetch<N>(ref, rx, ry, block);
  return rows(a, cur.stride, block, N);
}

template <int N>
MeResult search(const MePlane& cur, int x0, int y0, const MePlane& ref, IntMv pred, const IntMv* starts,
                int start_count, const MeParams& params) {
  // The window is the reference area around the block's own place that
  // the engine fetches: the programmed range around the zero vector,
  // wherever the predictor points. A vector never leaves it, so a wrong
  // predictor (new content entering the picture) cannot walk the vectors
  // of later blocks away from the scene's motion either.
  auto clip = [&](IntMv v) { return me_clip(params, v); };
  auto bits_cost = [&](IntMv v) {
    const int bits = me_mvd_bits(4 * (v.x - pred.x)) + me_mvd_bits(4 * (v.y - pred.y));
    return static_cast<uint32_t>(params.lambda16 * bits);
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
    // A vector wins with a SAD below `limit` only; the SAD stops once
    // it cannot.
    const uint32_t vector_cost = bits_cost(v);
    if (have && vector_cost >= best.cost) return false;
    const uint32_t limit = have ? (best.cost - vector_cost + 15) / 16 : ~0u;
    const uint32_t sad = block_error<N>(cur, x0, y0, ref, v, [&](const uint8_t* a, int as, const uint8_t* b, int bs) {
      return sad_rows_until<N>(a, as, b, bs, limit);
    });
    if (sad >= limit) return false;
    const uint32_t cost = sad * 16 + vector_cost;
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

}  // namespace

void me_fetch(const MePlane& ref, int x, int y, int n, uint8_t* dst) {
  with_size<2, 4, 8, 16>(n, [&](auto size) { fetch<size()>(ref, x, y, dst); });
}

uint32_t me_sad(const MePlane& cur, int x0, int y0, int n, const MePlane& ref, IntMv mv) {
  return with_size<2, 4, 8, 16>(n, [&](auto size) {
    return block_error<size()>(cur, x0, y0, ref, mv, [](const uint8_t* a, int as, const uint8_t* b, int bs) {
      return sad_rows<decltype(size)::value>(a, as, b, bs);
    });
  });
}

uint32_t me_block_sad(const uint8_t* a, int as, const uint8_t* b, int bs, int n) {
  return with_size<2, 4, 8, 16>(n, [&](auto size) { return sad_rows<size()>(a, as, b, bs); });
}

uint32_t me_block_sse(const uint8_t* a, int as, const uint8_t* b, int bs, int n) {
  return with_size<2, 4, 8, 16>(n, [&](auto size) { return sse_rows<size()>(a, as, b, bs); });
}

uint32_t me_sse(const MePlane& cur, int x0, int y0, int n, const MePlane& ref, IntMv mv) {
  return with_size<2, 4, 8, 16>(n, [&](auto size) {
    return block_error<size()>(cur, x0, y0, ref, mv, [](const uint8_t* a, int as, const uint8_t* b, int bs) {
      return sse_rows<decltype(size)::value>(a, as, b, bs);
    });
  });
}

void MeQuarter::build(const MePlane& f) {
  w_ = f.width / 4;
  h_ = f.height / 4;
  q_.resize(static_cast<size_t>(w_) * h_);
  cols_.resize(static_cast<size_t>(w_) * 4);
  for (int y = 0; y < h_; ++y) {
    // Column sums of the four rows, then the sums of four columns.
    const uint8_t* r0 = f.data + static_cast<size_t>(4 * y) * f.stride;
    column_sums(r0, r0 + f.stride, r0 + 2 * f.stride, r0 + 3 * f.stride, cols_.data(), 4 * w_);
    uint8_t* out = &q_[static_cast<size_t>(y) * w_];
    for (int x = 0; x < w_; ++x) {
      const uint16_t* c = &cols_[static_cast<size_t>(4 * x)];
      out[x] = static_cast<uint8_t>((c[0] + c[1] + c[2] + c[3] + 8) >> 4);
    }
  }
}

IntMv MeQuarter::search(const MeQuarter& ref, int x0, int y0, int n, IntMv centre, const MeParams& p) const {
  const int bx = x0 / 4, by = y0 / 4, bn = n / 4;
  if (bn < 2 || bx + bn > w_ || by + bn > h_) return centre;
  const int cx = centre.x / 4, cy = centre.y / 4;
  const int rx = (p.range_x + 3) / 4, ry = (p.range_y + 3) / 4;
  // The offsets of the window that keep the block inside the reference
  // and the vector within the limits, visited in the same raster order.
  const int lim_x = std::min(p.range_x, p.limit_x) / 4, lim_y = std::min(p.range_y, p.limit_y) / 4;
  const int dx0 = std::max({cx - rx, -lim_x, -bx}), dx1 = std::min({cx + rx, lim_x, ref.w_ - bn - bx});
  const int dy0 = std::max({cy - ry, -lim_y, -by}), dy1 = std::min({cy + ry, lim_y, ref.h_ - bn - by});
  const uint8_t* cur = &q_[static_cast<size_t>(by) * w_ + bx];
  uint32_t best = ~0u;
  IntMv mv = centre;
  with_size<2, 4, 8, 16>(bn, [&](auto size) {
    for (int dy = dy0; dy <= dy1; ++dy) {
      const uint8_t* row = &ref.q_[static_cast<size_t>(by + dy) * ref.w_ + bx];
      for (int dx = dx0; dx <= dx1; ++dx) {
        const uint32_t sad = sad_rows<size()>(cur, w_, row + dx, ref.w_);
        if (sad < best) {
          best = sad;
          mv = IntMv{4 * dx, 4 * dy};
        }
      }
    }
  });
  return mv;
}

MeResult me_search(const MePlane& cur, int x0, int y0, int n, const MePlane& ref, IntMv pred,
                   const IntMv* starts, int start_count, const MeParams& params) {
  return with_size<2, 4, 8, 16>(n, [&](auto size) { return search<size()>(cur, x0, y0, ref, pred, starts, start_count, params); });
}

}  // namespace board::sim
