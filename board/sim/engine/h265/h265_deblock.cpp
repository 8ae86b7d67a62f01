// In-loop deblocking of the H.265 slice coder.
#include "h265_deblock.h"

#include <algorithm>
#include <cstdlib>

namespace board::sim::h265 {
namespace {

// Indexed by the edge QP plus the slice's offset. The entries below index 16 are 0, and since d >=
// 0 always holds, filter_luma leaves such edges untouched.
constexpr uint8_t kBeta[52] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
                               0,  0,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                               18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 44,
                               46, 48, 50, 52, 54, 56, 58, 60, 62, 64};
// Has 54 entries rather than 52 because strength 2 raises the index by 2. Where the entry is 0
// (index below 18), the clamps and the delta test leave the samples unchanged.
constexpr uint8_t kTc[54] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,
                             1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2,  3,  3,  3,  3,  4,
                             4, 4, 5, 5, 6, 6, 7, 8, 9, 10, 11, 13, 14, 16, 18, 20, 22, 24};

uint8_t clip8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Chroma QP of the edge (the mapping without the clipping of the
// quantiser's index).
int edge_chroma_qp(int qpi) {
  // Covers 30..43, for example 35 gives kMap[5] = 33. The ends join the two straight ranges: 29
  // maps to 29 and 30 to 29, 43 to 37 and 44 to 38.
  static constexpr int kMap[14] = {29, 30, 31, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37};
  // Negative values, possible with a negative chroma offset, pass through here; chroma_tc clamps
  // the table index afterwards.
  if (qpi < 30) return qpi;
  if (qpi > 43) return qpi - 6;
  return kMap[qpi - 30];
}

// Four lines of a luma edge. s points at q0 of the first line; `step`
// moves across the edge, `line` along it.
void filter_luma(uint8_t* s, int step, int line, int bs, int qp, const DeblockParams& p) {
  const int qb = std::clamp(qp + 2 * p.beta_offset_div2, 0, 51);
  const int beta = kBeta[qb];
  // Strength 2 adds 2 to the index: QP 51 without offset reads kTc[53] = 24, while strength 1
  // reads kTc[51] = 20.
  const int qt = std::clamp(qp + 2 * (bs - 1) + 2 * p.tc_offset_div2, 0, 53);
  const int tc = kTc[qt];
  auto P = [&](int l, int i) -> uint8_t& { return s[l * line - (i + 1) * step]; };
  auto Q = [&](int l, int i) -> uint8_t& { return s[l * line + i * step]; };
  const int dp0 = std::abs(P(0, 2) - 2 * P(0, 1) + P(0, 0));
  const int dp3 = std::abs(P(3, 2) - 2 * P(3, 1) + P(3, 0));
  const int dq0 = std::abs(Q(0, 2) - 2 * Q(0, 1) + Q(0, 0));
  const int dq3 = std::abs(Q(3, 2) - 2 * Q(3, 1) + Q(3, 0));
  const int dpq0 = dp0 + dq0, dpq3 = dp3 + dq3;
  const int dp = dp0 + dp3, dq = dq0 + dq3, d = dpq0 + dpq3;
  // Too much texture beside the edge: smoothing would remove detail, so all four lines stay as
  // they are.
  if (d >= beta) return;
  auto strong = [&](int l, int dpq) {
    return 2 * dpq < (beta >> 2) &&
           std::abs(P(l, 3) - P(l, 0)) + std::abs(Q(l, 0) - Q(l, 3)) < (beta >> 3) &&
           std::abs(P(l, 0) - Q(l, 0)) < ((5 * tc + 1) >> 1);
  };
  // Both measured lines must qualify, so the four lines share one filter type.
  const bool strong_filter = strong(0, dpq0) && strong(3, dpq3);
  // Per side: a smooth side also gets its second sample corrected in the normal filter. With beta
  // 64 the side's activity must be below 96 >> 3 = 12.
  const bool dep = dp < ((beta + (beta >> 1)) >> 3);
  const bool deq = dq < ((beta + (beta >> 1)) >> 3);
  for (int l = 0; l < 4; ++l) {
    // P and Q refer to the picture itself, so the samples are copied first; every formula below
    // needs the unfiltered values.
    const int p0 = P(l, 0), p1 = P(l, 1), p2 = P(l, 2), p3 = P(l, 3);
    const int q0 = Q(l, 0), q1 = Q(l, 1), q2 = Q(l, 2), q3 = Q(l, 3);
    if (strong_filter) {
      // Each result stays within 2 * tc of the old sample. It needs no clip8: it lies between the
      // old sample and an average of 8-bit samples.
      const int t2 = 2 * tc;
      P(l, 0) = static_cast<uint8_t>(std::clamp((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3, p0 - t2, p0 + t2));
      P(l, 1) = static_cast<uint8_t>(std::clamp((p2 + p1 + p0 + q0 + 2) >> 2, p1 - t2, p1 + t2));
      P(l, 2) = static_cast<uint8_t>(std::clamp((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3, p2 - t2, p2 + t2));
      Q(l, 0) = static_cast<uint8_t>(std::clamp((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3, q0 - t2, q0 + t2));
      Q(l, 1) = static_cast<uint8_t>(std::clamp((p0 + q0 + q1 + q2 + 2) >> 2, q1 - t2, q1 + t2));
      Q(l, 2) = static_cast<uint8_t>(std::clamp((p0 + q0 + q1 + 3 * q2 + 2 * q3 + 4) >> 3, q2 - t2, q2 + t2));
      continue;
    }
    // For a step from 100, 100 to 108, 108 this is (72 - 24 + 8) >> 4 = 3, so with tc of at least
    // 3 the samples at the edge become 103 and 105.
    int delta = (9 * (q0 - p0) - 3 * (q1 - p1) + 8) >> 4;
    // A step this large is taken as picture content and kept. With tc 0 the test holds for every
    // delta, so nothing changes.
    if (std::abs(delta) >= tc * 10) continue;
    delta = std::clamp(delta, -tc, tc);
    P(l, 0) = clip8(p0 + delta);
    Q(l, 0) = clip8(q0 - delta);
    if (dep) {
      // Moves p1 towards the mean of its neighbours plus delta, by at most tc / 2. With p0 = p1 =
      // p2 = 100 and delta 3 it adds 3 >> 1 = 1.
      const int dlt = std::clamp((((p2 + p0 + 1) >> 1) - p1 + delta) >> 1, -(tc >> 1), tc >> 1);
      P(l, 1) = clip8(p1 + dlt);
    }
    if (deq) {
      // Mirror of the P side; delta is subtracted because q0 moved the other way.
      const int dlt = std::clamp((((q2 + q0 + 1) >> 1) - q1 - delta) >> 1, -(tc >> 1), tc >> 1);
      Q(l, 1) = clip8(q1 + dlt);
    }
  }
}

// Four lines of a chroma edge (one component; step/line in bytes).
void filter_chroma(uint8_t* s, int step, int line, int tc) {
  for (int l = 0; l < 4; ++l) {
    uint8_t* q = s + l * line;
    const int p0 = q[-step], p1 = q[-2 * step], q0 = q[0], q1 = q[step];
    // Changes one sample on each side and only reads p1 and q1. A step from 100, 100 to 108, 108
    // gives (32 - 8 + 4) >> 3 = 3 before the tc limit.
    const int delta = std::clamp((((q0 - p0) * 4) + p1 - q1 + 4) >> 3, -tc, tc);
    q[-step] = clip8(p0 + delta);
    q[0] = clip8(q0 - delta);
  }
}

// The + 2 is the strength term 2 * (bs - 1) for strength 2, the only one the callers filter chroma
// for. QPs 34 and 35 with offset -4: mean 35, then 31, mapped to 30, index 32, tc 3.
int chroma_tc(int qp_p, int qp_q, const DeblockParams& p) {
  const int qpc = edge_chroma_qp(((qp_p + qp_q + 1) >> 1) + p.chroma_qp_offset);
  return kTc[std::clamp(qpc + 2 + 2 * p.tc_offset_div2, 0, 53)];
}

// The tests run from strongest to weakest, and the first match decides. Motion needs no reference
// comparison because inter blocks all use index 0; a difference of 4 quarter samples, one whole
// sample, in either component is enough.
int strength(const DeblockBlock& a, const DeblockBlock& b) {
  if (a.tb == b.tb) return 0;
  if (a.intra || b.intra) return 2;
  if (a.cbf || b.cbf) return 1;
  return (std::abs(a.mv_x - b.mv_x) >= 4 || std::abs(a.mv_y - b.mv_y) >= 4) ? 1 : 0;
}

}  // namespace

// The horizontal edges must wait until the vertical pass is done for the whole picture, since they
// decide on and filter its output. Within one pass the order is free: an edge reads four samples
// and changes at most three on each side, and edges are 8 apart.
void deblock_picture(const DeblockParams& p, const std::vector<DeblockBlock>& blocks,
                     uint8_t* y, int y_stride, uint8_t* u, uint8_t* v, int c_stride) {
  const int w8 = p.width / 8, h8 = p.height / 8;
  auto at = [&](int bx, int by) -> const DeblockBlock& { return blocks[by * w8 + bx]; };
  // Vertical edges.
  for (int by = 0; by < h8; ++by)
    for (int bx = 1; bx < w8; ++bx) {
      // bx starts at 1, so the left neighbour exists and the picture border is not filtered.
      const DeblockBlock &a = at(bx - 1, by), &b = at(bx, by);
      const int bs = strength(a, b);
      if (!bs) continue;
      const int qp = (a.qp + b.qp + 1) >> 1;
      uint8_t* s = y + by * 8 * y_stride + bx * 8;
      filter_luma(s, 1, y_stride, bs, qp, p);
      // The 8-sample edge is two segments of four lines, each making its own filter decisions.
      filter_luma(s + 4 * y_stride, 1, y_stride, bs, qp, p);
      // Chroma is filtered on an 8-sample chroma grid, which is every second 8x8 luma column: bx =
      // 2 is chroma column 8. Four chroma lines span the whole block edge.
      if (bs == 2 && (bx & 1) == 0) {
        const int tc = chroma_tc(a.qp, b.qp, p);
        const int off = by * 4 * c_stride + bx * 4;
        filter_chroma(u + off, 1, c_stride, tc);
        filter_chroma(v + off, 1, c_stride, tc);
      }
    }
  // Horizontal edges.
  for (int by = 1; by < h8; ++by)
    for (int bx = 0; bx < w8; ++bx) {
      const DeblockBlock &a = at(bx, by - 1), &b = at(bx, by);
      const int bs = strength(a, b);
      if (!bs) continue;
      const int qp = (a.qp + b.qp + 1) >> 1;
      uint8_t* s = y + by * 8 * y_stride + bx * 8;
      // Step and line swap roles here: the filter now crosses rows and walks along columns.
      filter_luma(s, y_stride, 1, bs, qp, p);
      filter_luma(s + 4, y_stride, 1, bs, qp, p);
      if (bs == 2 && (by & 1) == 0) {
        const int tc = chroma_tc(a.qp, b.qp, p);
        const int off = by * 4 * c_stride + bx * 4;
        filter_chroma(u + off, c_stride, 1, tc);
        filter_chroma(v + off, c_stride, 1, tc);
      }
    }
}

}  // namespace board::sim::h265
