// Integer motion search of the simulated engine, shared by its H.264 and
// H.265 slice coders: block fetch from a reference plane whose samples
// outside the picture repeat the nearest edge sample (the reference
// padding both standards decode with), 16x16 and 8x8 SADs, and a pattern
// search (coarse square steps from the best start, then a small diamond)
// that keeps to the search window: the programmed range around the zero
// vector (the reference area around the block that the engine fetches).
// The cost of a vector is its SAD plus the programmed lambda times the bits
// its difference to the predictor takes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace board::sim {

// A luma plane of `width` x `height` samples.
struct MePlane {
  const uint8_t* data = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
};

// Whole-sample motion vector.
struct IntMv {
  int x = 0;
  int y = 0;
  bool operator==(const IntMv& o) const { return x == o.x && y == o.y; }
  bool operator!=(const IntMv& o) const { return !(*this == o); }
};

// Copies the n x n block of `ref` whose top-left sample is (x, y), which
// may lie outside the plane: such samples take the value of the nearest
// sample inside. n is 8 or 16.
void me_fetch(const MePlane& ref, int x, int y, int n, uint8_t* dst);

// SAD of the n x n block of `cur` at (x0, y0) (inside the plane) against
// the block of `ref` at (x0 + mv.x, y0 + mv.y), padded as me_fetch does.
// n is 8 or 16.
uint32_t me_sad(const MePlane& cur, int x0, int y0, int n, const MePlane& ref, IntMv mv);
// Sum of squared differences of the same blocks (n is 8 or 16).
uint32_t me_sse(const MePlane& cur, int x0, int y0, int n, const MePlane& ref, IntMv mv);
// SAD and squared error of the n x n blocks at `a` and `b` (rows `as` and
// `bs` apart); n is 4, 8 or 16.
uint32_t me_block_sad(const uint8_t* a, int as, const uint8_t* b, int bs, int n);
uint32_t me_block_sse(const uint8_t* a, int as, const uint8_t* b, int bs, int n);

// Bits an Exp-Golomb-like code takes for a vector difference component in
// quarter samples (the estimate both coders' searches price vectors with).
inline int me_mvd_bits(int quarter) {
  if (quarter == 0) return 1;
  unsigned v = static_cast<unsigned>(quarter < 0 ? -quarter : quarter);
  int log2 = 0;
  while (v >>= 1) ++log2;
  return 2 * log2 + 3;
}

struct MeParams {
  int range_x = 16;   // window around the zero vector, whole samples (0:
  int range_y = 16;   // that component stays 0)
  int limit_x = 120;  // |vector| bounds the motion outputs can hold
  int limit_y = 60;
  int lambda16 = 16;  // cost of one bit in SAD units x 16
};

// `v` held inside the search window of `p`, and whether it lies there.
inline IntMv me_clip(const MeParams& p, IntMv v) {
  const int rx = std::min(p.range_x, p.limit_x), ry = std::min(p.range_y, p.limit_y);
  return IntMv{std::clamp(v.x, -rx, rx), std::clamp(v.y, -ry, ry)};
}
inline bool me_in_window(const MeParams& p, IntMv v) { return me_clip(p, v) == v; }

struct MeResult {
  IntMv mv;
  uint32_t sad = 0;
  uint32_t cost = 0;  // SAD x 16 + lambda16 x vector bits
};

// A plane at a quarter of the size each way (4x4 means), for the coarse
// stage that finds large motion over texture the pattern search cannot
// descend (its SAD surface has no slope until close to the match).
class MeQuarter {
 public:
  void build(const MePlane& full);
  // Best whole-sample vector (a multiple of 4) of the n x n block at
  // (x0, y0) within the window around `centre`, by SAD at quarter size.
  IntMv search(const MeQuarter& ref, int x0, int y0, int n, IntMv centre, const MeParams& p) const;

 private:
  std::vector<uint8_t> q_;
  std::vector<uint16_t> cols_;  // column sums of one row of 4x4 blocks
  int w_ = 0, h_ = 0;
};

// Best vector for the n x n block at (x0, y0): the cheapest of the start
// vectors (clipped into the window), refined by the pattern search. `pred`
// is the predictor the difference is priced against.
MeResult me_search(const MePlane& cur, int x0, int y0, int n, const MePlane& ref, IntMv pred,
                   const IntMv* starts, int start_count, const MeParams& params);

}  // namespace board::sim
