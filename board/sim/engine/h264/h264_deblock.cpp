// In-loop deblocking filter.
#include "h264_deblock.h"

#include <cstdlib>

#include "h264_tables.h"

namespace board::sim::h264 {

namespace {

int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }
uint8_t clip1(int v) { return static_cast<uint8_t>(clip3(0, 255, v)); }

int chroma_qp(int qp, int offset) { return kChromaQp[clip3(0, 51, qp + offset)]; }

// Filters one line of samples across an edge. `p` points at q0, `step`
// goes across the edge (p0 = p[-step]). `tc0` is the clipping value of
// bS 1..3 (unused for bS 4). A template so that each of the edge loops
// gets its own inlined copy.
template <bool luma>
inline void filter_line(uint8_t* q, int step, int bs, int tc0, int alpha, int beta) {
  int p0 = q[-step], p1 = q[-2 * step], q0 = q[0], q1 = q[step];
  if (!(std::abs(p0 - q0) < alpha && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta)) return;
  if (bs < 4) {
    int tc;
    if (luma) {
      int p2 = q[-3 * step], q2 = q[2 * step];
      bool ap = std::abs(p2 - p0) < beta, aq = std::abs(q2 - q0) < beta;
      tc = tc0 + ap + aq;
      if (ap) q[-2 * step] = static_cast<uint8_t>(p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1));
      if (aq) q[step] = static_cast<uint8_t>(q1 + clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1));
    } else {
      tc = tc0 + 1;
    }
    int delta = clip3(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3);
    q[-step] = clip1(p0 + delta);
    q[0] = clip1(q0 - delta);
    return;
  }
  if (luma) {
    int p2 = q[-3 * step], q2 = q[2 * step], p3 = q[-4 * step], q3 = q[3 * step];
    bool strong = std::abs(p0 - q0) < ((alpha >> 2) + 2);
    if (std::abs(p2 - p0) < beta && strong) {
      q[-step] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
      q[-2 * step] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
      q[-3 * step] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
      q[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (std::abs(q2 - q0) < beta && strong) {
      q[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
      q[step] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
      q[2 * step] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
      q[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
    }
  } else {
    q[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    q[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
  }
}

// Boundary strength between 4x4 block `bq` of macroblock q and block `bp`
// of macroblock p (the same macroblock for inner edges).
int strength(const MbInfo& p, int bp, const MbInfo& q, int bq, bool mb_edge) {
  if (p.intra() || q.intra()) return mb_edge ? 4 : 3;
  if (p.nz_luma[bp] || q.nz_luma[bq]) return 2;
  // One reference picture for all: only the vectors tell the blocks apart.
  return (std::abs(p.mv_x - q.mv_x) >= 4 || std::abs(p.mv_y - q.mv_y) >= 4) ? 1 : 0;
}

struct EdgeFilter {
  const DeblockPlanes& pl;
  const DeblockSettings& s;

  // Filters the luma and chroma of one edge. dir 0: vertical edge at x =
  // 4 * e, dir 1: horizontal edge at y = 4 * e.
  void edge(int mbx, int mby, const MbInfo& q, const MbInfo& p, int dir, int e, const int bs[4]) {
    bool any = bs[0] | bs[1] | bs[2] | bs[3];
    if (!any) return;
    int qpav = (p.qp + q.qp + 1) >> 1;
    int ia = clip3(0, 51, qpav + s.offset_a), ib = clip3(0, 51, qpav + s.offset_b);
    int alpha = kAlpha[ia], beta = kBeta[ib];
    if (alpha != 0 && beta != 0) {
      // `step` crosses the edge, `along` goes from one line to the next.
      const int step = dir == 0 ? 1 : pl.y_stride, along = dir == 0 ? pl.y_stride : 1;
      uint8_t* at = pl.y + (mby * 16) * pl.y_stride + mbx * 16 + e * 4 * step;
      for (int seg = 0; seg < 4; ++seg, at += 4 * along) {  // 4 lines per bS value
        const int b = bs[seg];
        if (!b) continue;
        const int tc0 = b < 4 ? kTc0[ia][b - 1] : 0;
        for (int k = 0; k < 4; ++k) filter_line<true>(at + k * along, step, b, tc0, alpha, beta);
      }
    }
    if (e & 1) return;  // chroma has edges at 0 and 4 only (luma 0 and 8)
    int cqp = (chroma_qp(p.qp, s.chroma_qp_offset) + chroma_qp(q.qp, s.chroma_qp_offset) + 1) >> 1;
    ia = clip3(0, 51, cqp + s.offset_a);
    ib = clip3(0, 51, cqp + s.offset_b);
    alpha = kAlpha[ia];
    beta = kBeta[ib];
    if (alpha == 0 || beta == 0) return;
    const int step = dir == 0 ? 1 : pl.c_stride, along = dir == 0 ? pl.c_stride : 1;
    for (uint8_t* plane : {pl.u, pl.v}) {
      uint8_t* at = plane + (mby * 8) * pl.c_stride + mbx * 8 + e * 2 * step;
      for (int seg = 0; seg < 4; ++seg, at += 2 * along) {  // 2 lines per bS value
        const int b = bs[seg];
        if (!b) continue;
        const int tc0 = b < 4 ? kTc0[ia][b - 1] : 0;
        for (int k = 0; k < 2; ++k) filter_line<false>(at + k * along, step, b, tc0, alpha, beta);
      }
    }
  }
};

}  // namespace

void deblock_picture(const DeblockPlanes& pl, const std::vector<MbInfo>& mbs, const DeblockSettings& s) {
  if (s.idc == 1) return;
  EdgeFilter f{pl, s};
  for (int mby = 0; mby < pl.mb_height; ++mby)
    for (int mbx = 0; mbx < pl.mb_width; ++mbx) {
      const MbInfo& q = mbs[mby * pl.mb_width + mbx];
      const MbInfo* left = mbx > 0 ? &mbs[mby * pl.mb_width + mbx - 1] : nullptr;
      const MbInfo* top = mby > 0 ? &mbs[(mby - 1) * pl.mb_width + mbx] : nullptr;
      if (s.idc == 2) {
        if (left && left->slice != q.slice) left = nullptr;
        if (top && top->slice != q.slice) top = nullptr;
      }
      int bs[4];
      for (int dir = 0; dir < 2; ++dir) {
        const MbInfo* nb = dir == 0 ? left : top;
        for (int e = 0; e < 4; ++e) {
          if (e == 0 && !nb) continue;
          const MbInfo& p = e == 0 ? *nb : q;
          for (int k = 0; k < 4; ++k) {
            int bq = dir == 0 ? blk_at(e, k) : blk_at(k, e);
            int bp = dir == 0 ? blk_at(e == 0 ? 3 : e - 1, k) : blk_at(k, e == 0 ? 3 : e - 1);
            bs[k] = strength(p, bp, q, bq, e == 0);
          }
          f.edge(mbx, mby, q, p, dir, e, bs);
        }
      }
    }
}

}  // namespace board::sim::h264
