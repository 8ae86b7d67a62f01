// Slice coder of the simulated engine's H.265 path: the CTU loop with its
// CU decisions, the CU/TU syntax, reconstruction, cu_qp_delta and QP
// prediction, SAO syntax, deblocking, statistics and the emulation-
// prevented output.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "h265_cabac.h"
#include "h265_coder.h"
#include "h265_deblock.h"
#include "h265_inter.h"
#include "h265_intra.h"
#include "h265_residual.h"
#include "h265_transform.h"
#include "../block_size.h"
#include "../motion_search.h"
#include "../../thread_scratch.h"

namespace board::sim::h265 {
namespace {

constexpr int kCtuLog2 = 5;
constexpr int kCtu = 1 << kCtuLog2;

// res = s - pred over N x N samples (s a plane, the others packed). The
// pointers never overlap; saying so lets the compiler vectorise.
template <int N>
void subtract_block(const uint8_t* __restrict s, int stride, const uint8_t* __restrict pred,
                    int16_t* __restrict res) {
  for (int y = 0; y < N; ++y, s += stride, pred += N, res += N)
    for (int x = 0; x < N; ++x) res[x] = static_cast<int16_t>(s[x] - pred[x]);
}

// r = clip(pred + res) over N x N samples (r a plane).
template <int N>
void add_block(const uint8_t* __restrict pred, const int16_t* __restrict res, uint8_t* __restrict r,
               int stride) {
  for (int y = 0; y < N; ++y, r += stride, pred += N, res += N)
    for (int x = 0; x < N; ++x) r[x] = static_cast<uint8_t>(std::clamp(pred[x] + res[x], 0, 255));
}

// Planar 4:2:0 picture of the coded size.
struct Frame {
  int w = 0, h = 0;
  std::vector<uint8_t> y, u, v;
  void alloc(int width, int height) {
    w = width;
    h = height;
    y.resize(static_cast<size_t>(w) * h);
    u.resize(static_cast<size_t>(w / 2) * (h / 2));
    v.resize(u.size());
  }
  uint8_t* plane(int c) { return c == 0 ? y.data() : c == 1 ? u.data() : v.data(); }
  const uint8_t* plane(int c) const { return c == 0 ? y.data() : c == 1 ? u.data() : v.data(); }
  int stride(int c) const { return c == 0 ? w : w / 2; }
};

// Reads an NV12 picture into the coded size; samples beyond the visible
// size repeat the last column and row.
void load_nv12(const Picture& p, Frame& f) {
  const int vw = std::min(p.width, f.w), vh = std::min(p.height, f.h);
  for (int y = 0; y < f.h; ++y) {
    const uint8_t* row = p.y + static_cast<size_t>(std::min(y, vh - 1)) * p.y_stride;
    uint8_t* out = &f.y[static_cast<size_t>(y) * f.w];
    std::memcpy(out, row, static_cast<size_t>(vw));
    std::memset(out + vw, row[vw - 1], static_cast<size_t>(f.w - vw));
  }
  const int cw = f.w / 2, ch = f.h / 2;
  const int cvw = std::min((vw + 1) / 2, cw), cvh = std::min((vh + 1) / 2, ch);
  for (int y = 0; y < ch; ++y) {
    const uint8_t* row = p.uv + static_cast<size_t>(std::min(y, cvh - 1)) * p.uv_stride;
    uint8_t* u = &f.u[static_cast<size_t>(y) * cw];
    uint8_t* v = &f.v[static_cast<size_t>(y) * cw];
    split_uv(row, u, v, cvw);
    std::fill(u + cvw, u + cw, row[2 * (cvw - 1)]);
    std::fill(v + cvw, v + cw, row[2 * (cvw - 1) + 1]);
  }
}

void store_nv12(const Frame& f, Picture& p) {
  for (int y = 0; y < f.h; ++y)
    std::memcpy(p.y + static_cast<size_t>(y) * p.y_stride, &f.y[static_cast<size_t>(y) * f.w],
                static_cast<size_t>(f.w));
  const int cw = f.w / 2;
  for (int y = 0; y < f.h / 2; ++y) {
    merge_uv(&f.u[static_cast<size_t>(y) * cw], &f.v[static_cast<size_t>(y) * cw], p.uv + static_cast<size_t>(y) * p.uv_stride, cw);
  }
}

// What later CUs need to know about the CU covering each 8x8 block.
struct CuInfo {
  uint8_t depth = 0;
  uint8_t skip = 0;
  uint8_t intra = 0;
  uint8_t mode = kModeDc;
  uint8_t qp = 0;        // QpY (QP prediction, deblocking)
  uint8_t quant_qp = 0;  // QP its residual was quantised with
};

// One transform block's coding result.
struct Tb {
  int32_t levels[32 * 32];
  int nz = 0;
};

// A 16x16 CU's transform tree split once: four 8x8 luma blocks and their
// 4x4 chroma blocks, in z order.
struct SplitTree {
  struct Block {
    int32_t levels[64];
    int nz = 0;
  };
  Block y[4], u[4], v[4];
  bool any() const {
    for (int q = 0; q < 4; ++q)
      if (y[q].nz || u[q].nz || v[q].nz) return true;
    return false;
  }
};

// The coder's pictures, maps and entropy coder, kept per thread from one
// picture to the next so that a picture allocates nothing.
struct Workspace {
  Frame src, ref, rec;
  std::vector<CuInfo> cu;
  std::vector<DeblockBlock> dbk;
  std::vector<uint8_t> usable;
  std::vector<uint32_t> block_mad;
  std::vector<MotionCell> motion;
  MeQuarter src_quarter, ref_quarter;
  Cabac cabac;
  SplitTree split;
};

Workspace& workspace() { return thread_scratch<Workspace>(); }

class SliceCoder {
 public:
  SliceCoder(const H265SliceParams& p, Workspace& ws, const Frame* ref, H265Stats* stats)
      : p_(p), src_(ws.src), ref_(ref), rec_(ws.rec), stats_(stats), cabac_(ws.cabac), split_(ws.split),
        cu_(ws.cu), dbk_(ws.dbk), usable_(ws.usable), block_mad_(ws.block_mad), motion_(ws.motion),
        src_quarter_(ws.src_quarter), ref_quarter_(ws.ref_quarter),
        mvp_(ws.motion, p.width, p.height, p.temporal_mvp ? p.col : nullptr, p.num_ref_idx_active,
             p.max_num_merge_cand) {
    w8_ = p.width / 8;
    h8_ = p.height / 8;
    w4_ = p.width / 4;
    h4_ = p.height / 4;
    ctus_x_ = (p.width + kCtu - 1) / kCtu;
    ctus_y_ = (p.height + kCtu - 1) / kCtu;
    cu_.assign(static_cast<size_t>(w8_) * h8_, CuInfo{});
    dbk_.assign(cu_.size(), DeblockBlock{});
    motion_.assign(cu_.size(), MotionCell{});
    if (p.p_slice && ref) {
      ws.src_quarter.build(MePlane{ws.src.y.data(), ws.src.w, ws.src.w, ws.src.h});
      ws.ref_quarter.build(MePlane{ref->y.data(), ref->w, ref->w, ref->h});
    }
    me_.range_x = std::clamp(p.search_range_x, 0, 120);
    me_.range_y = std::clamp(p.search_range_y, 0, 60);
    // Without a programmed lambda: the square root of the HM's SAD lambda
    // 0.57 x 2^((QP - 12) / 3), which roughly doubles every 6 QP.
    me_.lambda16 = p.lambda16 > 0 ? p.lambda16 : static_cast<int>(16 * 0.755 * std::exp2((p.qp - 12) / 6.0));
    // And the HM's lambda itself for the mode decision, which weighs bits
    // against squared error.
    sse_lambda16_ = p.sse_lambda16 > 0 ? p.sse_lambda16 : static_cast<int>(16 * 0.57 * std::exp2((p.qp - 12) / 3.0));
    usable_.assign(static_cast<size_t>(w4_) * h4_, 0);
    qg_log2_ = kCtuLog2 - p.cu_qp_delta_depth;
    block_mad_.assign(static_cast<size_t>(ctus_x_) * ctus_y_ * 4, 0);
    if (stats_) {
      stats_->ctus_x = ctus_x_;
      stats_->ctus_y = ctus_y_;
      stats_->blocks.assign(block_mad_.size(), H265BlockStats{});
    }
  }

  void code() {
    cabac_.start(p_.qp, p_.p_slice);
    last_qp_ = p_.qp;
    for (int cy = 0; cy < ctus_y_; ++cy)
      for (int cx = 0; cx < ctus_x_; ++cx) {
        write_sao(cx, cy);
        quadtree(cx * kCtu, cy * kCtu, kCtuLog2, 0);
        const bool last = cx == ctus_x_ - 1 && cy == ctus_y_ - 1;
        cabac_.terminate(last ? 1 : 0);  // end_of_slice_segment_flag
      }
    cabac_.finish();
    if (!p_.deblocking_disabled) {
      const DeblockParams dp{p_.width, p_.height, p_.beta_offset_div2, p_.tc_offset_div2,
                             p_.chroma_qp_offset};
      deblock_picture(dp, dbk_, rec_.y.data(), rec_.w, rec_.u.data(), rec_.v.data(), rec_.w / 2);
    }
  }

  const std::vector<uint8_t>& rbsp() const { return cabac_.rbsp(); }
  const std::vector<CuInfo>& cus() const { return cu_; }
  const std::vector<uint32_t>& block_mad() const { return block_mad_; }
  const std::vector<MotionCell>& motion() const { return motion_; }
  uint64_t mad_sum() const { return mad_sum_; }

 private:
  // Index of the stats record of the 16x16 block holding luma (x, y).
  int block_index(int x, int y) const {
    const int ctu = (y / kCtu) * ctus_x_ + x / kCtu;
    return ctu * 4 + ((y % kCtu) / 16) * 2 + (x % kCtu) / 16;
  }

  const CuInfo* cu_at(int x, int y) const {
    if (x < 0 || y < 0 || x >= p_.width || y >= p_.height) return nullptr;
    return &cu_[static_cast<size_t>(y / 8) * w8_ + x / 8];
  }

  int target_qp(int x, int y) const {
    if (!p_.qp_map) return p_.qp;
    auto entry = [&](int bx, int by) {
      const uint8_t m = p_.qp_map[block_index(bx, by)];
      return (m & 0x80) ? std::min(m & 0x3F, 51) : p_.qp;
    };
    if (qg_log2_ == 4) return entry(x, y);
    int q = 51;
    for (int by = y; by < std::min(y + kCtu, p_.height); by += 16)
      for (int bx = x; bx < std::min(x + kCtu, p_.width); bx += 16) q = std::min(q, entry(bx, by));
    return q;
  }

  void write_sao(int cx, int cy) {
    if (!p_.sao_luma && !p_.sao_chroma) return;
    // Every CTU copies the first one, which applies no offset.
    if (cx > 0 || cy > 0) {
      cabac_.decision(kCtxSaoMerge, 1);  // sao_merge_left_flag or sao_merge_up_flag
      return;
    }
    if (p_.sao_luma) cabac_.decision(kCtxSaoType, 0);
    if (p_.sao_chroma) cabac_.decision(kCtxSaoType, 0);
  }

  void quadtree(int x0, int y0, int log2, int depth) {
    const int size = 1 << log2;
    if (log2 >= qg_log2_) {
      qp_delta_coded_ = false;
      qp_delta_ = 0;
      start_qg(x0, y0);
    }
    bool split;
    if (x0 + size <= p_.width && y0 + size <= p_.height && log2 > 3) {
      split = log2 > 4 || (!p_.p_slice && intra_split_pays(x0, y0, depth));
      int inc = 0;
      const CuInfo* l = cu_at(x0 - 1, y0);
      const CuInfo* a = cu_at(x0, y0 - 1);
      if (l && l->depth > depth) ++inc;
      if (a && a->depth > depth) ++inc;
      cabac_.decision(kCtxSplitCu + inc, split);
    } else {
      split = log2 > 3;
    }
    if (!split) {
      coding_unit(x0, y0, log2, depth);
      return;
    }
    const int half = size / 2;
    for (int i = 0; i < 4; ++i) {
      const int x = x0 + (i & 1) * half, y = y0 + (i >> 1) * half;
      if (x < p_.width && y < p_.height) quadtree(x, y, log2 - 1, depth + 1);
    }
  }

  // qPY_PRED of the quantisation group at (x, y).
  void start_qg(int x, int y) {
    const int prev = last_qp_;
    const int mask = kCtu - 1;
    const int qa = (x & mask) ? cu_at(x - 1, y)->qp : prev;
    const int qb = (y & mask) ? cu_at(x, y - 1)->qp : prev;
    qp_pred_ = (qa + qb + 1) >> 1;
    qg_target_ = target_qp(x, y);
  }

  int cu_qp() const { return (qp_pred_ + qp_delta_ + 52) % 52; }

  void coding_unit(int x0, int y0, int log2, int depth);
  struct InterChoice;
  InterChoice choose_inter(int x0, int y0, int n);
  void predict_inter(int x0, int y0, int n, Mv mv, uint8_t pred[3][32 * 32]);
  void write_mvd(Mv mvd);
  void write_merge_idx(int idx);
  void mpm_candidates(int x0, int y0, int cand[3]) const;
  void write_intra_mode(int x0, int y0, int mode);
  void write_qp_delta();
  int choose_intra(int x0, int y0, int n, int qp);
  int quick_intra(int x0, int y0, int n, uint64_t* sad_out);
  struct IntraCoding {
    int mode = kModeDc;
    bool split = false;  // transform tree split once
    uint64_t sad = 0;    // luma SAD of the prediction
    uint64_t cost = 0;   // squared error x 4096 + lambda x bits/256 (with want_cost)
  };
  IntraCoding code_intra(int x0, int y0, int log2, int qp, int qpc, int mode, int split, Tb tb[3], bool want_cost);
  bool intra_split_pays(int x0, int y0, int depth);
  // What the trials of intra_split_pays() chose (mode and transform
  // split) for the 16x16 CU at (tried_x_, tried_y_) and for its four 8x8
  // CUs: the CUs then coded take that again rather than searching again.
  struct Tried {
    int mode = -1, split = -1;
  };
  int tried_x_ = -1, tried_y_ = -1;
  Tried tried16_, tried8_[4];
  Tried tried(int x0, int y0, int log2) const {
    const int x = x0 & ~15, y = y0 & ~15;
    if (x != tried_x_ || y != tried_y_) return Tried{};
    return log2 == 4 ? tried16_ : tried8_[((y0 - y) / 8) * 2 + (x0 - x) / 8];
  }
  void mark_usable(int x0, int y0, int n, uint8_t use) {
    for (int y = y0 / 4; y < (y0 + n) / 4; ++y)
      std::memset(&usable_[static_cast<size_t>(y) * w4_ + x0 / 4], use, static_cast<size_t>(n / 4));
  }
  void predict_intra(int c, int x0, int y0, int n, int mode, uint8_t* pred);
  void residual_tb(int c, int x0, int y0, int n, const uint8_t* pred, int qp, bool intra, int32_t* levels,
                   int* nz);
  void reconstruct(int n, const uint8_t* pred, const int32_t* levels, int nz, int qp, uint8_t* r,
                   int stride, bool dst = false);
  uint8_t* rec_at(int c, int x, int y) {
    return rec_.plane(c) + static_cast<size_t>(y) * rec_.stride(c) + x;
  }
  bool choose_split(int x0, int y0, int log2, int mode, const uint8_t* const pred[3], int qp, int qpc,
                    const Tb tb[3], int forced, uint64_t* split_sad, uint64_t* cost);
  template <class C>
  void code_transform_tree(C& c, bool split, bool intra, int mode, int log2, const Tb tb[3], bool with_qp_delta);

  const H265SliceParams& p_;
  const Frame& src_;
  const Frame* ref_;
  Frame& rec_;
  H265Stats* stats_;
  Cabac& cabac_;
  SplitTree& split_;
  int w8_, h8_, w4_, h4_, ctus_x_, ctus_y_, qg_log2_;
  std::vector<CuInfo>& cu_;
  std::vector<DeblockBlock>& dbk_;
  std::vector<uint8_t>& usable_;
  std::vector<uint32_t>& block_mad_;
  std::vector<MotionCell>& motion_;
  const MeQuarter& src_quarter_;
  const MeQuarter& ref_quarter_;
  MotionPredictor mvp_;
  MeParams me_;
  int sse_lambda16_ = 0;
  int cu_count_ = 0;
  int last_qp_ = 0;     // QpY of the previous CU in decoding order
  int qp_pred_ = 0;
  int qg_target_ = 0;
  int qp_delta_ = 0;
  bool qp_delta_coded_ = false;
  uint64_t mad_sum_ = 0;
};

void SliceCoder::predict_intra(int c, int x0, int y0, int n, int mode, uint8_t* pred) {
  const PlaneRef plane{rec_.plane(c), rec_.stride(c), 1, c ? 1 : 0};
  const AvailMap avail{usable_.data(), w4_, h4_};
  intra_predict(plane, avail, x0, y0, n, mode, c == 0, pred);
}

// Bits of an intra mode's syntax: prev_intra_luma_pred_flag and the
// candidate's index, or the flag and five bits.
int mode_bits(int m, const int mpm[3]) { return m == mpm[0] ? 2 : (m == mpm[1] || m == mpm[2]) ? 3 : 6; }

// The intra mode of an I-slice CU: the few modes of least SAD plus the
// search's lambda times the mode's bits (planar, DC, every fourth angle
// and then the angles next to the best of those), and of those the one
// whose unsplit luma block costs least squared error plus lambda times
// its bits.
int SliceCoder::choose_intra(int x0, int y0, int n, int qp) {
  int mpm[3];
  mpm_candidates(x0, y0, mpm);
  const IntraBlock block(PlaneRef{rec_.y.data(), rec_.w, 1, 0}, AvailMap{usable_.data(), w4_, h4_},
                         x0, y0, n, true);
  const uint8_t* src = &src_.y[static_cast<size_t>(y0) * src_.w + x0];
  constexpr int kKeep = 2;
  int keep[kKeep];
  uint64_t keep_cost[kKeep];
  int kept = 0;
  bool tried[kIntraModes] = {};
  uint8_t cand[32 * 32];
  auto consider = [&](int m) {
    if (m < 0 || m >= kIntraModes || tried[m]) return;
    tried[m] = true;
    block.predict(m, cand);
    const uint64_t cost = uint64_t{me_block_sad(src, src_.w, cand, n, n)} * 16 +
                          static_cast<uint64_t>(me_.lambda16) * mode_bits(m, mpm);
    int at = kept;
    while (at > 0 && keep_cost[at - 1] > cost) --at;
    if (at >= kKeep) return;
    for (int k = std::min(kept, kKeep - 1); k > at; --k) {
      keep[k] = keep[k - 1];
      keep_cost[k] = keep_cost[k - 1];
    }
    keep[at] = m;
    keep_cost[at] = cost;
    kept = std::min(kept + 1, kKeep);
  };
  consider(kModePlanar);
  consider(kModeDc);
  for (int m = 2; m < kIntraModes; m += 4) consider(m);
  for (int i = 0; i < 3; ++i) consider(mpm[i]);
  int angle = -1;
  for (int k = 0; k < kept && angle < 0; ++k)
    if (keep[k] >= 2) angle = keep[k];
  if (angle >= 2)
    for (int d : {-2, 2, -1, 1}) consider(std::clamp(angle + d, 2, kIntraModes - 1));
  if (kept == 1) return keep[0];
  const int log2 = n == 16 ? 4 : 3;
  uint64_t best = ~0ull;
  int best_mode = keep[0];
  for (int k = 0; k < kept; ++k) {
    const int m = keep[k];
    int32_t levels[16 * 16];
    int nz = 0;
    uint8_t pred[16 * 16], rec[16 * 16];
    block.predict(m, pred);
    residual_tb(0, x0, y0, n, pred, qp, true, levels, &nz);
    reconstruct(n, pred, levels, nz, qp, rec, n);
    const uint64_t sse = me_block_sse(src, src_.w, rec, n, n);
    CabacBits bits(cabac_);
    bits.decision(kCtxCbfLuma + 1, nz > 0);
    if (nz) write_residual(bits, levels, log2, false, p_.transform_skip_enabled, scan_for(log2, false, true, m));
    const uint64_t cost = sse * 4096 + static_cast<uint64_t>(sse_lambda16_) * (bits.bits256() + 256 * mode_bits(m, mpm));
    if (cost < best) {
      best = cost;
      best_mode = m;
    }
  }
  return best_mode;
}

// The intra mode a P-slice CU weighs against its motion: planar, DC,
// horizontal or vertical, whichever predicts with least SAD (the first of
// equal ones); that SAD in *sad_out.
int SliceCoder::quick_intra(int x0, int y0, int n, uint64_t* sad_out) {
  static constexpr int kModes[4] = {kModePlanar, kModeDc, kModeHor, kModeVer};
  const IntraBlock block(PlaneRef{rec_.y.data(), rec_.w, 1, 0}, AvailMap{usable_.data(), w4_, h4_},
                         x0, y0, n, true);
  const uint8_t* src = &src_.y[static_cast<size_t>(y0) * src_.w + x0];
  uint8_t cand[32 * 32];
  uint64_t best = ~0ull;
  int best_mode = kModeDc;
  for (int m : kModes) {
    block.predict(m, cand);
    const uint64_t sad = me_block_sad(src, src_.w, cand, n, n);
    if (sad < best) {
      best = sad;
      best_mode = m;
    }
  }
  *sad_out = best;
  return best_mode;
}

// Codes an intra CU of 8x8 or 16x16 in `mode` (negative: choose_intra's):
// its luma and chroma predicted and quantised into `tb`, the transform
// split (`split` 0 or 1, or negative: choose_split's) where the SPS
// allows one, and the reconstruction written to rec_. With want_cost the
// result has the coding's cost, mode bits included.
SliceCoder::IntraCoding SliceCoder::code_intra(int x0, int y0, int log2, int qp, int qpc, int mode, int split,
                                               Tb tb[3], bool want_cost) {
  const int n = 1 << log2, nc = n / 2;
  IntraCoding ic;
  ic.mode = mode >= 0 ? mode : choose_intra(x0, y0, n, qp);
  uint8_t pred[3][16 * 16];
  for (int c = 0; c < 3; ++c)
    predict_intra(c, c ? x0 / 2 : x0, c ? y0 / 2 : y0, c ? nc : n, ic.mode, pred[c]);
  for (int c = 0; c < 3; ++c)
    residual_tb(c, c ? x0 / 2 : x0, c ? y0 / 2 : y0, c ? nc : n, pred[c], c ? qpc : qp, true, tb[c].levels,
                &tb[c].nz);
  ic.sad = me_block_sad(&src_.y[static_cast<size_t>(y0) * src_.w + x0], src_.w, pred[0], n, n);
  const uint8_t* const planes[3] = {pred[0], pred[1], pred[2]};
  if (p_.max_tu_depth_intra > 0) {
    uint64_t split_sad = 0;
    ic.split = choose_split(x0, y0, log2, ic.mode, planes, qp, qpc, tb, split, &split_sad, &ic.cost);
    if (ic.split) ic.sad = split_sad;
  } else {
    for (int c = 0; c < 3; ++c) {
      const int bn = c ? nc : n, x = c ? x0 / 2 : x0, y = c ? y0 / 2 : y0;
      reconstruct(bn, pred[c], tb[c].levels, tb[c].nz, c ? qpc : qp, rec_at(c, x, y), rec_.stride(c));
      if (want_cost)
        ic.cost += 4096 * static_cast<uint64_t>(me_block_sse(src_.plane(c) + static_cast<size_t>(y) * src_.stride(c) + x,
                                                             src_.stride(c), rec_at(c, x, y), rec_.stride(c), bn));
    }
    if (want_cost) {
      CabacBits bits(cabac_);
      code_transform_tree(bits, false, true, ic.mode, log2, tb, false);
      ic.cost += static_cast<uint64_t>(sse_lambda16_) * bits.bits256();
    }
  }
  mark_usable(x0, y0, n, 1);
  if (want_cost) {
    int mpm[3];
    mpm_candidates(x0, y0, mpm);
    ic.cost += static_cast<uint64_t>(sse_lambda16_) * 256 * mode_bits(ic.mode, mpm);
  }
  return ic;
}

// Whether an I-slice 16x16 CU costs more than four 8x8 CUs, each with its
// own mode and a transform tree that may split into 4x4 blocks: both are
// coded on trial (the second after the first, each 8x8 CU predicting
// from the ones before it) and priced; the CU is then coded for real.
bool SliceCoder::intra_split_pays(int x0, int y0, int depth) {
  const int qp = qg_target_, qpc = chroma_qp(qp, p_.chroma_qp_offset);
  Tb tb[3];
  mark_usable(x0, y0, 16, 0);
  const IntraCoding one = code_intra(x0, y0, 4, qp, qpc, -1, -1, tb, true);
  tried16_ = Tried{one.mode, one.split};
  const uint64_t whole = one.cost;
  mark_usable(x0, y0, 16, 0);
  tried_x_ = x0;
  tried_y_ = y0;
  // Predicted without a level to code, the CU could only pay more in
  // smaller ones.
  if (!tb[0].nz && !tb[1].nz && !tb[2].nz && !(one.split && split_.any())) {
    for (Tried& t : tried8_) t = Tried{};
    return false;
  }
  uint64_t parts = 0;
  for (int i = 0; i < 4; ++i) {
    const int x = x0 + (i & 1) * 8, y = y0 + (i >> 1) * 8;
    const IntraCoding ic = code_intra(x, y, 3, qp, qpc, -1, -1, tb, true);
    tried8_[i] = Tried{ic.mode, ic.split};
    parts += ic.cost + static_cast<uint64_t>(sse_lambda16_) * 256;  // part_mode
    CuInfo info;
    info.depth = static_cast<uint8_t>(depth + 1);
    info.intra = 1;
    info.mode = static_cast<uint8_t>(ic.mode);
    info.qp = info.quant_qp = static_cast<uint8_t>(qp);
    for (int r = y / 8; r < (y + 8) / 8; ++r) cu_[static_cast<size_t>(r) * w8_ + x / 8] = info;
  }
  mark_usable(x0, y0, 16, 0);
  return parts < whole;
}

void SliceCoder::residual_tb(int c, int x0, int y0, int n, const uint8_t* pred, int qp, bool intra,
                             int32_t* levels, int* nz) {
  const int stride = src_.stride(c);
  const uint8_t* s = src_.plane(c) + static_cast<size_t>(y0) * stride + x0;
  int16_t res[32 * 32];
  with_size<4, 8, 16, 32>(n, [&](auto size) { subtract_block<size()>(s, stride, pred, res); });
  // Intra 4x4 luma blocks take the sine transform.
  if (c == 0 && n == 4 && intra)
    forward_dst4(res, levels);
  else
    forward_dct(res, n, levels);
  *nz = quantize(levels, n, qp, intra);
}

// pred plus the dequantised residual of `levels` into r (`dst`: an intra
// 4x4 luma block's).
void SliceCoder::reconstruct(int n, const uint8_t* pred, const int32_t* levels, int nz, int qp, uint8_t* r,
                             int stride, bool dst) {
  if (!nz) {
    with_size<4, 8, 16, 32>(n, [&](auto size) {
      for (int y = 0; y < size(); ++y) std::memcpy(r + static_cast<size_t>(y) * stride, pred + y * size(), size());
    });
    return;
  }
  int32_t coeffs[32 * 32];
  int16_t res[32 * 32];
  dequantize(levels, n, qp, coeffs);
  if (dst)
    inverse_dst4(coeffs, res);
  else
    inverse_dct(coeffs, n, res);
  with_size<4, 8, 16, 32>(n, [&](auto size) { add_block<size()>(pred, res, r, stride); });
}

// transform_tree() of a CU from split_transform_flag on: unsplit with the
// blocks of `tb`, or split once into split_. Without `with_qp_delta` (the
// bit counter pricing the two) cu_qp_delta is left out: it is the same
// for both.
template <class C>
void SliceCoder::code_transform_tree(C& c, bool split, bool intra, int mode, int log2, const Tb tb[3],
                                     bool with_qp_delta) {
  const int max_depth = intra ? p_.max_tu_depth_intra : p_.max_tu_depth_inter;
  const bool ts = p_.transform_skip_enabled;
  if (max_depth > 0) c.decision(kCtxSplitTransform + 5 - log2, split);
  if (!split) {
    c.decision(kCtxCbfChroma, tb[1].nz > 0);
    c.decision(kCtxCbfChroma, tb[2].nz > 0);
    if (intra || tb[1].nz || tb[2].nz) c.decision(kCtxCbfLuma + 1, tb[0].nz > 0);
    if (with_qp_delta && (tb[0].nz || tb[1].nz || tb[2].nz) && !qp_delta_coded_) write_qp_delta();
    if (tb[0].nz) write_residual(c, tb[0].levels, log2, false, ts, scan_for(log2, false, intra, mode));
    if (tb[1].nz) write_residual(c, tb[1].levels, log2 - 1, true, ts, scan_for(log2 - 1, true, intra, mode));
    if (tb[2].nz) write_residual(c, tb[2].levels, log2 - 1, true, ts, scan_for(log2 - 1, true, intra, mode));
    return;
  }
  const SplitTree& t = split_;
  if (log2 == 3) {
    // Four 4x4 luma blocks; the CU's 4x4 chroma blocks follow the last.
    c.decision(kCtxCbfChroma, tb[1].nz > 0);
    c.decision(kCtxCbfChroma, tb[2].nz > 0);
    const int luma_scan = scan_for(2, false, intra, mode), chroma_scan = scan_for(2, true, intra, mode);
    for (int q = 0; q < 4; ++q) {
      c.decision(kCtxCbfLuma, t.y[q].nz > 0);
      // The chroma flags count in every block's test.
      if (with_qp_delta && (t.y[q].nz || tb[1].nz || tb[2].nz) && !qp_delta_coded_) write_qp_delta();
      if (t.y[q].nz) write_residual(c, t.y[q].levels, 2, false, ts, luma_scan);
    }
    if (tb[1].nz) write_residual(c, tb[1].levels, 2, true, ts, chroma_scan);
    if (tb[2].nz) write_residual(c, tb[2].levels, 2, true, ts, chroma_scan);
    return;
  }
  bool cb = false, cr = false;
  for (int q = 0; q < 4; ++q) {
    cb = cb || t.u[q].nz;
    cr = cr || t.v[q].nz;
  }
  c.decision(kCtxCbfChroma, cb);
  c.decision(kCtxCbfChroma, cr);
  const int luma_scan = scan_for(3, false, intra, mode), chroma_scan = scan_for(2, true, intra, mode);
  for (int q = 0; q < 4; ++q) {
    if (max_depth > 1) c.decision(kCtxSplitTransform + 2, 0);  // an 8x8 block splits no further
    if (cb) c.decision(kCtxCbfChroma + 1, t.u[q].nz > 0);
    if (cr) c.decision(kCtxCbfChroma + 1, t.v[q].nz > 0);
    c.decision(kCtxCbfLuma, t.y[q].nz > 0);
    if (with_qp_delta && (t.y[q].nz || t.u[q].nz || t.v[q].nz) && !qp_delta_coded_) write_qp_delta();
    if (t.y[q].nz) write_residual(c, t.y[q].levels, 3, false, ts, luma_scan);
    if (t.u[q].nz) write_residual(c, t.u[q].levels, 2, true, ts, chroma_scan);
    if (t.v[q].nz) write_residual(c, t.v[q].levels, 2, true, ts, chroma_scan);
  }
}

// Whether an intra CU codes its residual in four transform blocks of
// half its size rather than one (`tb`, quantised already): the form of
// less squared error plus lambda times its bits (priced by the bit counter
// from the coder's states), that cost in *cost. A 16x16 CU splits into
// 8x8 luma blocks with 4x4 chroma blocks each, an 8x8 CU into 4x4 luma
// blocks, its chroma staying whole. Each block is predicted from the
// reconstruction of the ones before it, as a decoder does. Either way the
// reconstruction of the choice is left in rec_ and, when split, its
// blocks in split_ and the SAD of its luma prediction in *split_sad.
// `forced` 0 or 1 codes that form without weighing the other (nor
// pricing it).
bool SliceCoder::choose_split(int x0, int y0, int log2, int mode, const uint8_t* const pred[3], int qp, int qpc,
                              const Tb tb[3], int forced, uint64_t* split_sad, uint64_t* cost) {
  const int n = 1 << log2, half = n / 2, cx0 = x0 / 2, cy0 = y0 / 2;
  auto src_at = [&](int c, int x, int y) { return src_.plane(c) + static_cast<size_t>(y) * src_.stride(c) + x; };
  auto whole_into = [&](int c, uint8_t* r, int stride) {
    reconstruct(c ? half : n, pred[c], tb[c].levels, tb[c].nz, c ? qpc : qp, r, stride);
  };
  if (forced == 0) {
    for (int c = 0; c < 3; ++c) whole_into(c, rec_at(c, c ? cx0 : x0, c ? cy0 : y0), rec_.stride(c));
    return false;
  }
  // Unsplit, reconstructed aside: the split form writes rec_.
  uint8_t whole[3][16 * 16];
  uint64_t whole_sse[3] = {};
  if (forced < 0)
    for (int c = 0; c < 3; ++c) {
      const int bn = c ? half : n;
      whole_into(c, whole[c], bn);
      whole_sse[c] = me_block_sse(c ? src_at(c, cx0, cy0) : src_at(0, x0, y0), src_.stride(c), whole[c], bn, bn);
    }

  // An 8x8 CU's chroma is the same either way.
  const int planes = log2 == 3 ? 1 : 3;
  uint64_t split_sse = 0;
  if (planes == 1)
    for (int c = 1; c < 3; ++c) {
      whole_into(c, rec_at(c, cx0, cy0), rec_.stride(c));
      split_sse += me_block_sse(src_at(c, cx0, cy0), src_.stride(c), rec_at(c, cx0, cy0), rec_.stride(c), half);
    }
  *split_sad = 0;
  for (int q = 0; q < 4; ++q) {
    const int dx = (q & 1) * half, dy = (q >> 1) * half;
    for (int c = 0; c < planes; ++c) {
      const int bn = c ? half / 2 : half;
      const int x = c ? cx0 + dx / 2 : x0 + dx, y = c ? cy0 + dy / 2 : y0 + dy;
      SplitTree::Block& b = c == 0 ? split_.y[q] : c == 1 ? split_.u[q] : split_.v[q];
      uint8_t p[64];
      predict_intra(c, x, y, bn, mode, p);
      if (c == 0) *split_sad += me_block_sad(src_at(0, x, y), src_.w, p, bn, bn);
      residual_tb(c, x, y, bn, p, c ? qpc : qp, true, b.levels, &b.nz);
      reconstruct(bn, p, b.levels, b.nz, c ? qpc : qp, rec_at(c, x, y), rec_.stride(c), c == 0 && bn == 4);
      if (forced < 0) split_sse += me_block_sse(src_at(c, x, y), src_.stride(c), rec_at(c, x, y), rec_.stride(c), bn);
    }
    // The next block predicts from this one (intra blocks are usable with
    // constrained intra prediction too).
    mark_usable(x0 + dx, y0 + dy, half, 1);
  }
  if (forced == 1) return true;
  const uint64_t lambda = static_cast<uint64_t>(sse_lambda16_);
  CabacBits whole_bits(cabac_), split_bits(cabac_);
  code_transform_tree(whole_bits, false, true, mode, log2, tb, false);
  code_transform_tree(split_bits, true, true, mode, log2, tb, false);
  const uint64_t whole_cost = (whole_sse[0] + whole_sse[1] + whole_sse[2]) * 4096 + lambda * whole_bits.bits256();
  const uint64_t split_cost = split_sse * 4096 + lambda * split_bits.bits256();
  const bool split = split_cost < whole_cost;
  *cost = split ? split_cost : whole_cost;
  if (!split)
    for (int c = 0; c < 3; ++c) {
      const int bn = c ? half : n;
      for (int r = 0; r < bn; ++r)
        std::memcpy(rec_at(c, c ? cx0 : x0, (c ? cy0 : y0) + r), whole[c] + r * bn, static_cast<size_t>(bn));
    }
  return split;
}

void SliceCoder::write_qp_delta() {
  int delta = qg_target_ - qp_pred_;
  if (delta > 25) delta -= 52;
  if (delta < -26) delta += 52;
  const int a = std::abs(delta);
  const int prefix = std::min(a, 5);
  for (int i = 0; i < prefix; ++i) cabac_.decision(kCtxQpDelta + (i ? 1 : 0), 1);
  if (prefix < 5) cabac_.decision(kCtxQpDelta + (prefix ? 1 : 0), 0);
  if (prefix >= 5) {
    // Exp-Golomb order 0 of the rest.
    uint32_t v = static_cast<uint32_t>(a - 5);
    int k = 0;
    while (v >= (1u << k)) {
      cabac_.bypass(1);
      v -= 1u << k;
      ++k;
    }
    cabac_.bypass(0);
    cabac_.bypass_bits(v, k);
  }
  if (a) cabac_.bypass(delta < 0);
  qp_delta_ = delta;
  qp_delta_coded_ = true;
}

// The three most probable modes of the CU at (x0, y0), from its left and
// upper neighbours (the upper one only inside the CTU).
void SliceCoder::mpm_candidates(int x0, int y0, int cand[3]) const {
  const CuInfo* l = cu_at(x0 - 1, y0);
  const CuInfo* a = (y0 & (kCtu - 1)) ? cu_at(x0, y0 - 1) : nullptr;
  const int ca = (l && l->intra) ? l->mode : kModeDc;
  const int cb = (a && a->intra) ? a->mode : kModeDc;
  if (ca == cb) {
    if (ca < 2) {
      cand[0] = kModePlanar;
      cand[1] = kModeDc;
      cand[2] = kModeVer;
    } else {
      cand[0] = ca;
      cand[1] = 2 + ((ca + 29) % 32);
      cand[2] = 2 + ((ca - 2 + 1) % 32);
    }
  } else {
    cand[0] = ca;
    cand[1] = cb;
    cand[2] = (ca != kModePlanar && cb != kModePlanar) ? kModePlanar
              : (ca != kModeDc && cb != kModeDc)       ? kModeDc
                                                       : kModeVer;
  }
}

void SliceCoder::write_intra_mode(int x0, int y0, int mode) {
  int cand[3];
  mpm_candidates(x0, y0, cand);
  int idx = -1;
  for (int i = 0; i < 3; ++i)
    if (cand[i] == mode) idx = i;
  cabac_.decision(kCtxPrevIntra, idx >= 0);
  if (idx >= 0) {
    cabac_.bypass(idx > 0);
    if (idx > 0) cabac_.bypass(idx > 1);
  } else {
    int rem = mode;
    for (int i = 0; i < 3; ++i)
      if (cand[i] < mode) --rem;
    cabac_.bypass_bits(static_cast<uint32_t>(rem), 5);
  }
  cabac_.decision(kCtxChromaMode, 0);  // intra_chroma_pred_mode 4: the luma mode
}


struct SliceCoder::InterChoice {
  Mv mv;
  uint32_t sad = 0;
  bool merge = false;
  int merge_idx = 0;
  int merge_count = 0;
  MergeCand cands[5];
  Mv amvp[2];
  int mvp_idx = 0;
};

// Motion of an inter CU. The search finds the vector of least SAD plus the
// square-root lambda times its bits; the CU then takes, of the merge
// candidates (priced by their index), the searched vector and the zero
// vector (priced by their difference to the nearer AMVP predictor), the
// one of least squared error plus the full lambda times its bits. SAD and
// the small lambda keep the search finding the motion; the squared error
// and the full lambda make the decision what it costs the picture: a
// vector's bits buy no more than the error they save, so a flat area whose
// reference is a level off keeps the zero vector rather than a distant
// match.
SliceCoder::InterChoice SliceCoder::choose_inter(int x0, int y0, int n) {
  InterChoice c;
  c.merge_count = mvp_.merge_list(x0, y0, n, c.cands);
  mvp_.amvp_list(x0, y0, n, c.amvp);
  const MePlane cur{src_.y.data(), src_.w, src_.w, src_.h};
  const MePlane ref{ref_->y.data(), ref_->w, ref_->w, ref_->h};
  auto whole = [](Mv v) { return IntMv{v.x / 4, v.y / 4}; };
  // Merge candidates often repeat a vector (the zero vector above all):
  // each vector's squared error is measured once.
  IntMv measured[8];
  uint32_t measured_sse[8];
  int measured_count = 0;
  auto sse_of = [&](IntMv v) {
    for (int i = 0; i < measured_count; ++i)
      if (measured[i] == v) return measured_sse[i];
    const uint32_t sse = me_sse(cur, x0, y0, n, ref, v);
    if (measured_count < 8) {
      measured[measured_count] = v;
      measured_sse[measured_count++] = sse;
    }
    return sse;
  };
  auto rd_cost = [&](IntMv v, int bits) {
    return static_cast<uint64_t>(sse_of(v)) * 16 + static_cast<uint64_t>(sse_lambda16_) * static_cast<uint64_t>(bits);
  };

  uint64_t best = ~0ull;
  for (int i = 0; i < c.merge_count; ++i) {
    const MergeCand& m = c.cands[i];
    if (m.ref_idx != 0 || !me_in_window(me_, whole(m.mv))) continue;
    const uint64_t cost = rd_cost(whole(m.mv), i + 1);
    if (cost < best) {
      best = cost;
      c.merge = true;
      c.merge_idx = i;
      c.mv = m.mv;
    }
  }
  IntMv starts[8];
  int ns = 0;
  starts[ns++] = IntMv{};
  starts[ns++] = src_quarter_.search(ref_quarter_, x0, y0, n, IntMv{}, me_);
  starts[ns++] = whole(c.amvp[1]);
  for (int i = 0; i < c.merge_count && ns < 8; ++i) starts[ns++] = whole(c.cands[i].mv);
  const MeResult me = me_search(cur, x0, y0, n, ref, whole(c.amvp[0]), starts, ns, me_);
  auto bits = [&](const Mv& v, const Mv& p) { return me_mvd_bits(v.x - p.x) + me_mvd_bits(v.y - p.y); };
  auto consider_amvp = [&](const Mv& v) {
    const int idx = bits(v, c.amvp[1]) < bits(v, c.amvp[0]) ? 1 : 0;
    // Merge flag and predictor index on top of the difference.
    const uint64_t cost = rd_cost(whole(v), bits(v, c.amvp[idx]) + 2);
    if (cost < best) {
      best = cost;
      c.merge = false;
      c.mv = v;
      c.mvp_idx = idx;
    }
  };
  const Mv found{4 * me.mv.x, 4 * me.mv.y};
  consider_amvp(found);
  if (found != Mv{}) consider_amvp(Mv{});
  c.sad = c.merge || c.mv != found ? me_sad(cur, x0, y0, n, ref, whole(c.mv)) : me.sad;
  return c;
}

void SliceCoder::predict_inter(int x0, int y0, int n, Mv mv, uint8_t pred[3][32 * 32]) {
  const MePlane ref{ref_->y.data(), ref_->w, ref_->w, ref_->h};
  me_fetch(ref, x0 + mv.x / 4, y0 + mv.y / 4, n, pred[0]);
  const int cw = ref_->w / 2, ch = ref_->h / 2;
  predict_chroma(ref_->u.data(), cw, cw, ch, x0 / 2, y0 / 2, n / 2, mv, pred[1]);
  predict_chroma(ref_->v.data(), cw, cw, ch, x0 / 2, y0 / 2, n / 2, mv, pred[2]);
}

void SliceCoder::write_merge_idx(int idx) {
  const int max = p_.max_num_merge_cand - 1;
  if (max <= 0) return;
  cabac_.decision(kCtxMergeIdx, idx > 0);
  for (int i = 1; i < max && i <= idx; ++i) cabac_.bypass(idx > i);
}

void SliceCoder::write_mvd(Mv mvd) {
  const int ax = std::abs(mvd.x), ay = std::abs(mvd.y);
  cabac_.decision(kCtxMvdGt0, ax > 0);
  cabac_.decision(kCtxMvdGt0, ay > 0);
  if (ax) cabac_.decision(kCtxMvdGt1, ax > 1);
  if (ay) cabac_.decision(kCtxMvdGt1, ay > 1);
  auto rest = [&](int a, int v) {
    if (!a) return;
    if (a > 1) {
      // abs_mvd_minus2: Exp-Golomb of order 1.
      uint32_t r = static_cast<uint32_t>(a - 2);
      int k = 1;
      while (r >= (1u << k)) {
        cabac_.bypass(1);
        r -= 1u << k;
        ++k;
      }
      cabac_.bypass(0);
      cabac_.bypass_bits(r, k);
    }
    cabac_.bypass(v < 0);
  };
  rest(ax, mvd.x);
  rest(ay, mvd.y);
}

void SliceCoder::coding_unit(int x0, int y0, int log2, int depth) {
  const int n = 1 << log2, nc = n / 2;
  const int cu_id = cu_count_++;
  uint8_t pred[3][32 * 32];
  const uint8_t* pred_y = pred[0];
  Tb tb[3];
  bool intra = !p_.p_slice;
  int mode = kModeDc;
  const int qp = qg_target_;
  const int qpc = chroma_qp(qp, p_.chroma_qp_offset);
  uint64_t pred_sad = 0;

  InterChoice inter;
  Tried given = p_.p_slice ? Tried{} : tried(x0, y0, log2);
  if (p_.p_slice) {
    inter = choose_inter(x0, y0, n);
    predict_inter(x0, y0, n, inter.mv, pred);
    pred_sad = inter.sad;
    const int col = x0 / kCtu;
    const bool refresh = col >= p_.intra_refresh_first &&
                         col < p_.intra_refresh_first + p_.intra_refresh_width;
    if (p_.intra_in_p || refresh) {
      uint64_t isad = 0;
      const int m = quick_intra(x0, y0, n, &isad);
      if (refresh || isad * 4 < pred_sad * 3) {
        intra = true;
        given.mode = m;
      }
    }
  }

  bool split = false;
  bool any;
  if (intra) {
    // Predicted, quantised and reconstructed (in rec_) here.
    const IntraCoding ic = code_intra(x0, y0, log2, qp, qpc, given.mode, given.split, tb, false);
    mode = ic.mode;
    split = ic.split;
    pred_sad = ic.sad;
    any = true;  // the transform tree is always coded
  } else {
    residual_tb(0, x0, y0, n, pred_y, qp, false, tb[0].levels, &tb[0].nz);
    residual_tb(1, x0 / 2, y0 / 2, nc, pred[1], qpc, false, tb[1].levels, &tb[1].nz);
    residual_tb(2, x0 / 2, y0 / 2, nc, pred[2], qpc, false, tb[2].levels, &tb[2].nz);
    any = tb[0].nz || tb[1].nz || tb[2].nz;
  }
  if (!intra && !any && !inter.merge) {
    // Nothing to code: a merge candidate with the same motion makes it a skip.
    for (int i = 0; i < inter.merge_count; ++i)
      if (inter.cands[i].ref_idx == 0 && inter.cands[i].mv == inter.mv) {
        inter.merge = true;
        inter.merge_idx = i;
        break;
      }
  }
  const bool skip = !intra && !any && inter.merge;

  // Syntax.
  if (p_.p_slice) {
    const CuInfo* l = cu_at(x0 - 1, y0);
    const CuInfo* a = cu_at(x0, y0 - 1);
    const int inc = (l && l->skip) + (a && a->skip);
    cabac_.decision(kCtxSkip + inc, skip);
  }
  if (skip) {
    write_merge_idx(inter.merge_idx);
  } else {
    if (p_.p_slice) cabac_.decision(kCtxPredMode, intra);
    if (!intra || log2 == 3) cabac_.decision(kCtxPartMode, 1);  // PART_2Nx2N
    if (intra) {
      write_intra_mode(x0, y0, mode);
    } else {
      cabac_.decision(kCtxMergeFlag, inter.merge);
      if (inter.merge) {
        write_merge_idx(inter.merge_idx);  // rqt_root_cbf is inferred 1
      } else {
        if (p_.num_ref_idx_active > 1) cabac_.decision(kCtxRefIdx, 0);
        write_mvd(Mv{inter.mv.x - inter.amvp[inter.mvp_idx].x, inter.mv.y - inter.amvp[inter.mvp_idx].y});
        cabac_.decision(kCtxMvpFlag, inter.mvp_idx);
        cabac_.decision(kCtxRqtRootCbf, any);
      }
    }
  }
  if (!skip && any) code_transform_tree(cabac_, split, intra, mode, log2, tb, true);
  const int qp_y = cu_qp();
  last_qp_ = qp_y;

  // Reconstruction (levels are zero wherever the CU codes none); an intra
  // or split CU's is in place already.
  if (!intra && !split) {
    reconstruct(n, pred_y, tb[0].levels, tb[0].nz, qp, rec_at(0, x0, y0), rec_.w);
    reconstruct(nc, pred[1], tb[1].levels, tb[1].nz, qpc, rec_at(1, x0 / 2, y0 / 2), rec_.w / 2);
    reconstruct(nc, pred[2], tb[2].levels, tb[2].nz, qpc, rec_at(2, x0 / 2, y0 / 2), rec_.w / 2);
  }

  // Maps.
  CuInfo info;
  info.depth = static_cast<uint8_t>(depth);
  info.skip = skip;
  info.intra = intra;
  info.mode = static_cast<uint8_t>(mode);
  info.qp = static_cast<uint8_t>(qp_y);
  info.quant_qp = static_cast<uint8_t>(qp);
  const Mv mv = intra ? Mv{} : inter.mv;
  for (int y = y0; y < y0 + n; y += 8)
    for (int x = x0; x < x0 + n; x += 8) {
      const size_t i = static_cast<size_t>(y / 8) * w8_ + x / 8;
      cu_[i] = info;
      // Each 8x8 transform block of a split CU has edges of its own.
      const int q = ((y - y0) / 8) * 2 + (x - x0) / 8;
      const bool coded = split ? split_.y[q].nz > 0 : tb[0].nz > 0;
      dbk_[i] = DeblockBlock{split ? 4 * cu_id + q : 4 * cu_id, info.qp, info.intra, static_cast<uint8_t>(coded),
                             static_cast<int16_t>(mv.x), static_cast<int16_t>(mv.y)};
      motion_[i] = MotionCell{1, static_cast<uint8_t>(!intra), mv};
    }
  const uint8_t use = (!p_.constrained_intra_pred || intra) ? 1 : 0;
  for (int y = y0 / 4; y < (y0 + n) / 4; ++y)
    std::memset(&usable_[static_cast<size_t>(y) * w4_ + x0 / 4], use, static_cast<size_t>(n / 4));

  mad_sum_ += pred_sad;
  block_mad_[block_index(x0, y0)] += static_cast<uint32_t>(pred_sad);
}

}  // namespace

namespace {

bool valid(const H265SliceParams& p) {
  auto in = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
  return in(p.width, 16, 4096) && in(p.height, 16, 4096) && p.width % 8 == 0 &&
         p.height % 8 == 0 && in(p.qp, 0, 51) && in(p.chroma_qp_offset, -12, 12) &&
         in(p.beta_offset_div2, -6, 6) && in(p.tc_offset_div2, -6, 6) &&
         in(p.cu_qp_delta_depth, 0, 1) && in(p.max_tu_depth_intra, 0, 3) &&
         in(p.max_tu_depth_inter, 0, 3) && in(p.max_num_merge_cand, 1, 5) &&
         in(p.num_ref_idx_active, 1, 2) && in(p.moving_threshold, 0, 255) && in(p.moving_shift, 0, 15) &&
         p.intra_refresh_first >= 0 && p.intra_refresh_width >= 0;
}

// A picture that holds at least w x h samples (chroma: half of each).
bool covers(const Picture& pic, int w, int h) {
  return pic.y && pic.uv && pic.width >= w && pic.height >= h && pic.y_stride >= w &&
         pic.uv_stride >= 2 * ((w + 1) / 2);
}

void append_with_emulation_prevention(const std::vector<uint8_t>& rbsp, std::vector<uint8_t>& out) {
  int zeros = 0;
  for (auto it = out.rbegin(); it != out.rend() && *it == 0 && zeros < 2; ++it) ++zeros;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

// The block measures below take the block size as int or, for whole 16x16
// blocks, as a constant: those go to the motion search's block kernels.
using Full = std::integral_constant<int, 16>;
template <class W, class H>
constexpr bool kWhole = std::is_same_v<W, Full> && std::is_same_v<H, Full>;

// Sum of op(a - b) over a w x h block.
template <class W, class H, class Op>
uint64_t sum_over(const uint8_t* a, int as, const uint8_t* b, int bs, W w, H h, Op op) {
  uint64_t total = 0;
  for (int y = 0; y < h; ++y) {
    uint32_t row = 0;
    for (int x = 0; x < w; ++x) row += op(a[static_cast<size_t>(y) * as + x] - b[static_cast<size_t>(y) * bs + x]);
    total += row;
  }
  return total;
}

// Sum of |a - b| over a w x h block (w <= 16; `bs` 0 repeats one row of b).
template <class W, class H>
uint32_t abs_diff_sum(const uint8_t* a, int as, const uint8_t* b, int bs, W w, H h) {
  if constexpr (kWhole<W, H>)
    return me_block_sad(a, as, b, bs, 16);
  else
    return static_cast<uint32_t>(sum_over(a, as, b, bs, w, h, [](int d) { return static_cast<uint32_t>(std::abs(d)); }));
}

constexpr uint8_t kZeros[16] = {};

// Mean absolute deviation of a w x h block from its mean.
template <class W, class H>
uint32_t block_activity(const uint8_t* s, int stride, W w, H h) {
  const uint32_t sum = abs_diff_sum(s, stride, kZeros, 0, w, h);
  const int area = w * h, mean = static_cast<int>((sum + static_cast<uint32_t>(area / 2)) / static_cast<uint32_t>(area));
  uint8_t means[16];
  std::memset(means, mean, sizeof means);
  const uint32_t dev = abs_diff_sum(s, stride, means, 0, w, h);
  return (dev + static_cast<uint32_t>(area / 2)) / static_cast<uint32_t>(area);
}

// Squared error of a w x h block against its reconstruction.
template <class W, class H>
uint64_t block_sse(const uint8_t* s, int ss, const uint8_t* r, int rs, W w, H h) {
  if constexpr (kWhole<W, H>)
    return me_block_sse(s, ss, r, rs, 16);
  else
    return sum_over(s, ss, r, rs, w, h, [](int d) { return static_cast<uint32_t>(d * d); });
}

struct BlockChange {
  uint32_t sad = 0;   // sum |source - reference|
  int changed = 0;    // samples whose difference, less the mean one, exceeds the threshold
};

// `threshold` is not negative.
template <class W, class H>
BlockChange block_change(const uint8_t* s, int ss, const uint8_t* r, int rs, W w, H h, int threshold) {
  BlockChange c;
  c.sad = abs_diff_sum(s, ss, r, rs, w, h);
  const int sum = static_cast<int>(abs_diff_sum(s, ss, kZeros, 0, w, h)) - static_cast<int>(abs_diff_sum(r, rs, kZeros, 0, w, h));
  const int area = w * h;
  const int mean = sum >= 0 ? (sum + area / 2) / area : -((-sum + area / 2) / area);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int e = s[static_cast<size_t>(y) * ss + x] - r[static_cast<size_t>(y) * rs + x] - mean;
      c.changed += (e > threshold) + (e < -threshold);
    }
  return c;
}

void fill_stats(const H265SliceParams& p, const Frame& src, const Frame* ref, const Frame& rec,
                const Picture& visible, const std::vector<CuInfo>& cus,
                const std::vector<uint32_t>& block_mad, H265Stats& st) {
  const int w8 = p.width / 8;
  const int vw = std::min(visible.width, p.width), vh = std::min(visible.height, p.height);
  st.sse_sum = 0;
  st.intra_blocks = 0;
  st.skipped_blocks = 0;
  for (int cy = 0; cy < st.ctus_y; ++cy)
    for (int cx = 0; cx < st.ctus_x; ++cx)
      for (int k = 0; k < 4; ++k) {
        const int x0 = cx * kCtu + (k & 1) * 16, y0 = cy * kCtu + (k >> 1) * 16;
        if (x0 >= p.width || y0 >= p.height) continue;
        const size_t idx = static_cast<size_t>(cy * st.ctus_x + cx) * 4 + k;
        H265BlockStats& b = st.blocks[idx];
        const int x1 = std::min(x0 + 16, p.width), y1 = std::min(y0 + 16, p.height);
        bool intra = false, skip = true;
        for (int y = y0; y < y1; y += 8)
          for (int x = x0; x < x1; x += 8) {
            const CuInfo& cu = cus[static_cast<size_t>(y / 8) * w8 + x / 8];
            intra = intra || cu.intra;
            skip = skip && cu.skip;
          }
        b.intra = intra;
        b.skip = skip;
        b.qp = cus[static_cast<size_t>(y0 / 8) * w8 + x0 / 8].quant_qp;
        const int area = (x1 - x0) * (y1 - y0);
        b.mad = block_mad[idx] / static_cast<uint32_t>(area);
        const uint8_t* s = &src.y[static_cast<size_t>(y0) * src.w + x0];
        const uint8_t* r = &rec.y[static_cast<size_t>(y0) * rec.w + x0];
        const uint8_t* f = ref ? &ref->y[static_cast<size_t>(y0) * ref->w + x0] : nullptr;
        const int threshold = p.moving_threshold << p.moving_shift;
        uint64_t sse = 0;
        BlockChange ch;
        if (x1 - x0 == 16 && y1 - y0 == 16 && x1 <= vw && y1 <= vh) {
          sse = block_sse(s, src.w, r, rec.w, Full{}, Full{});
          b.activity = block_activity(s, src.w, Full{}, Full{});
          if (f) ch = block_change(s, src.w, f, ref->w, Full{}, Full{}, threshold);
        } else {
          if (x0 < vw && y0 < vh) sse = block_sse(s, src.w, r, rec.w, std::min(x1, vw) - x0, std::min(y1, vh) - y0);
          b.activity = block_activity(s, src.w, x1 - x0, y1 - y0);
          if (f) ch = block_change(s, src.w, f, ref->w, x1 - x0, y1 - y0, threshold);
        }
        b.sse = static_cast<uint32_t>(sse);
        st.sse_sum += sse;
        if (f) {
          b.me_sad = ch.sad;
          b.moving = ch.changed * 16 >= area;
        }
        st.intra_blocks += intra;
        st.skipped_blocks += skip;
      }
}

}  // namespace

int h265_encode_slice_data(const H265SliceParams& params, const Picture& src, const Picture* ref,
                           Picture* recon, std::vector<uint8_t>& out, H265Stats* stats) {
  if (!valid(params)) return kH265ErrParam;
  if (params.p_slice && (!ref || !ref->y || !ref->uv)) return kH265ErrNoRef;
  if (!src.y || !src.uv || src.width < 1 || src.height < 1 ||
      src.y_stride < std::min(src.width, params.width) ||
      src.uv_stride < 2 * ((std::min(src.width, params.width) + 1) / 2))
    return kH265ErrPicture;
  if (!recon || !covers(*recon, params.width, params.height)) return kH265ErrPicture;
  if (ref && !covers(*ref, params.width, params.height)) {
    if (params.p_slice) return kH265ErrPicture;
    ref = nullptr;  // an I slice only reports against a usable reference
  }

  Workspace& ws = workspace();
  ws.src.alloc(params.width, params.height);
  ws.rec.alloc(params.width, params.height);
  load_nv12(src, ws.src);
  const Frame* ref_frame = nullptr;
  if (ref) {
    ws.ref.alloc(params.width, params.height);
    load_nv12(*ref, ws.ref);
    ref_frame = &ws.ref;
  }

  SliceCoder coder(params, ws, ref_frame, stats);
  coder.code();
  const size_t before = out.size();
  append_with_emulation_prevention(coder.rbsp(), out);
  store_nv12(ws.rec, *recon);
  if (stats) {
    stats->bits = static_cast<uint64_t>(out.size() - before) * 8;
    stats->mad_sum = coder.mad_sum();
    fill_stats(params, ws.src, ref_frame, ws.rec, src, coder.cus(), coder.block_mad(), *stats);
    const int w8 = params.width / 8;
    for (int cy = 0; cy < stats->ctus_y; ++cy)
      for (int cx = 0; cx < stats->ctus_x; ++cx)
        for (int k = 0; k < 4; ++k) {
          const int x0 = cx * kCtu + (k & 1) * 16, y0 = cy * kCtu + (k >> 1) * 16;
          if (x0 >= params.width || y0 >= params.height) continue;
          const MotionCell& m = coder.motion()[static_cast<size_t>(y0 / 8) * w8 + x0 / 8];
          H265BlockStats& b = stats->blocks[static_cast<size_t>(cy * stats->ctus_x + cx) * 4 + k];
          b.mv_x = static_cast<int16_t>(m.mv.x);
          b.mv_y = static_cast<int16_t>(m.mv.y);
        }
  }
  return kH265Ok;
}

void h265_motion_words(const H265Stats& st, int row_ctus, uint8_t* out) {
  for (int cy = 0; cy < st.ctus_y; ++cy)
    for (int cx = 0; cx < st.ctus_x; ++cx)
      for (int k = 0; k < 4; ++k) {
        const H265BlockStats& b = st.blocks[static_cast<size_t>(cy * st.ctus_x + cx) * 4 + k];
        const uint32_t w = motion_word(b.intra != 0, Mv{b.mv_x, b.mv_y});
        std::memcpy(out + (static_cast<size_t>(cy) * row_ctus + cx) * 16 + 4 * k, &w, 4);
      }
}

}  // namespace board::sim::h265
