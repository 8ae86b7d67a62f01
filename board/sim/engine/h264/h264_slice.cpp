// Slice coder of the simulated engine: macroblock decisions, residual
// coding and reconstruction, slice headers and the picture loop.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "h264_cabac.h"
#include "h264_cavlc.h"
#include "h264_inter.h"
#include "h264_coder.h"
#include "h264_deblock.h"
#include "h264_intra.h"
#include "h264_mb.h"
#include "h264_stats.h"
#include "h264_tables.h"
#include "h264_transform.h"
#include "../motion_search.h"
#include "../../thread_scratch.h"

namespace board::sim::h264 {

namespace {

// Codes one NV12 picture as H.264 slices into a bit writer, returns the deblocked reconstruction
// and fills optional statistics. The entry point checks the parameters, then drives a per-call
// coder over planes kept per thread. Macroblocks go in raster order, because each one predicts
// from rebuilt samples and recorded syntax of its left and upper neighbours in the same slice. For
// each, the coder picks a prediction, quantises the residual, rebuilds the samples and records the
// outcome before the entropy coder writes it. Deblocking waits for the last slice, because intra
// prediction needs unfiltered samples.
int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }
uint8_t clip1(int v) { return static_cast<uint8_t>(clip3(0, 255, v)); }

// Planar 4:2:0 picture covering the macroblock area. alloc() keeps what
// the planes held before: every user writes a sample before reading it.
struct Frame {
  int w = 0, h = 0;  // luma size, multiples of 16
  std::vector<uint8_t> y, u, v;
  void alloc(int width, int height) {
    w = width;
    h = height;
    y.resize(static_cast<size_t>(w) * h);
    u.resize(static_cast<size_t>(w / 2) * (h / 2));
    v.resize(u.size());
  }
  int cw() const { return w / 2; }
};

// The planes and per-MB tables of one picture, kept from call to call
// (one set per calling thread) so that a picture does not allocate and
// fault in some megabytes of fresh memory.
struct Workspace {
  Frame src, ref, rec;
  std::vector<MbInfo> info;
  std::vector<uint32_t> mb_sad;
  MeQuarter src_quarter, ref_quarter;
};

// The workspace belongs to the calling thread, so two threads can code at once, but two coders
// alive on one thread would overwrite each other's planes.
Workspace& workspace() { return thread_scratch<Workspace>(); }

// Reads an NV12 picture; samples outside the visible size repeat the edge.
void load_nv12(const Picture& p, Frame& f) {
  // With a visible width of 100 the plane is 112 wide: 100 samples are copied and the last one is
  // repeated 12 times. When the picture is passed at macroblock size, as the reference is, nothing
  // is padded.
  const int vw = std::min(p.width, f.w);
  for (int y = 0; y < f.h; ++y) {
    const uint8_t* row = p.y + static_cast<size_t>(std::min(y, p.height - 1)) * p.y_stride;
    uint8_t* out = &f.y[static_cast<size_t>(y) * f.w];
    std::memcpy(out, row, static_cast<size_t>(vw));
    std::memset(out + vw, row[p.width - 1], static_cast<size_t>(f.w - vw));
  }
  // Odd sizes round up, since the last chroma sample covers a half-visible luma pair: width 101
  // gives 51 chroma samples per row, padded to 56.
  const int cw = f.cw(), chh = f.h / 2, cvw = std::min((p.width + 1) / 2, cw), vh = (p.height + 1) / 2;
  for (int y = 0; y < chh; ++y) {
    const uint8_t* row = p.uv + static_cast<size_t>(std::min(y, vh - 1)) * p.uv_stride;
    uint8_t* u = &f.u[static_cast<size_t>(y) * cw];
    uint8_t* v = &f.v[static_cast<size_t>(y) * cw];
    split_uv(row, u, v, cvw);
    std::memset(u + cvw, row[2 * (cvw - 1)], static_cast<size_t>(cw - cvw));
    std::memset(v + cvw, row[2 * (cvw - 1) + 1], static_cast<size_t>(cw - cvw));
  }
}

// Writes the whole macroblock area, not just the visible part, so the target needs f.h luma rows
// and f.h / 2 chroma rows. run() checks only that the strides are wide enough.
void store_nv12(const Frame& f, Picture& p) {
  for (int y = 0; y < f.h; ++y) std::memcpy(p.y + static_cast<size_t>(y) * p.y_stride, &f.y[static_cast<size_t>(y) * f.w], f.w);
  const int cw = f.cw();
  for (int y = 0; y < f.h / 2; ++y) {
    merge_uv(&f.u[static_cast<size_t>(y) * cw], &f.v[static_cast<size_t>(y) * cw], p.uv + static_cast<size_t>(y) * p.uv_stride, cw);
  }
}

// rec = clip1(pred + res) over a 4x4 block.
void add_residual4x4(const uint8_t* pred, int pred_stride, const int32_t res[16], uint8_t* rec, int rec_stride) {
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) rec[y * rec_stride + x] = clip1(pred[y * pred_stride + x] + res[y * 4 + x]);
}

// SAD of two blocks stored without gaps: one loop, one final reduction.
template <int N>
uint32_t sad_contiguous(const uint8_t* a, const uint8_t* b) {
  uint32_t s = 0;
  for (int i = 0; i < N; ++i) s += static_cast<uint32_t>(std::abs(a[i] - b[i]));
  return s;
}

// The largest SAD of the sixteen 4x4 blocks of two 16x16 blocks stored
// without gaps. Row by row into per-band column sums (at most 4 * 255),
// so that the row loop is a plain vector loop.
uint32_t max_sad4x4(const uint8_t* a, const uint8_t* b) {
  uint16_t band[4][16] = {};
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const uint8_t p = a[y * 16 + x], q = b[y * 16 + x];
      band[y >> 2][x] = static_cast<uint16_t>(band[y >> 2][x] + (p > q ? p - q : q - p));
    }
  uint32_t worst = 0;
  for (int by = 0; by < 4; ++by)
    for (int bx = 0; bx < 4; ++bx) {
      const uint16_t* c = &band[by][bx * 4];
      // One column sum is at most 1020, so a 4x4 block reaches at most 4080.
      worst = std::max<uint32_t>(worst, c[0] + c[1] + c[2] + c[3]);
    }
  return worst;
}

template <int N>
uint32_t sad_block(const uint8_t* a, int as, const uint8_t* b, int bs) {
  uint32_t s = 0;
  for (int y = 0; y < N; ++y, a += as, b += bs)
    for (int x = 0; x < N; ++x) s += static_cast<uint32_t>(std::abs(a[x] - b[x]));
  return s;
}

// Inter 8x8 luma blocks whose only levels are a couple of isolated +-1
// cost more bits than they are worth; they are dropped before coding.
bool negligible_8x8(const MbCoded& mb, int b8) {
  // Two isolated +-1 levels are dropped and three are kept. A single level of 2 or more keeps the
  // block at once, whatever the rest holds.
  int ones = 0;
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 16; ++k) {
      int l = std::abs(mb.luma[b8 * 4 + i][k]);
      if (l > 1) return false;
      ones += l;
    }
  return ones <= 2;
}

// Clears the record for the next macroblock except its level arrays, which
// are large: residual_luma() and residual_chroma() write every level they
// hold (the luma DC levels in intra MBs, the only ones that carry them),
// and an MB whose residual is not computed keeps every count and cbp zero,
// so no one reads its stale levels.
void reset_syntax(MbCoded& mb) {
  // PSkip is only the starting value; code_mb() sets the real kind. The vector differences are not
  // cleared here, so code_mb() has to set them right after this call.
  mb.kind = MbKind::PSkip;
  mb.i16_mode = 0;
  mb.chroma_mode = 0;
  mb.cbp_luma = 0;
  mb.cbp_chroma = 0;
  mb.qp_delta = 0;
  mb.nz_luma_dc = 0;
  std::memset(mb.nz_luma, 0, sizeof mb.nz_luma);
  std::memset(mb.nz_chroma_dc, 0, sizeof mb.nz_chroma_dc);
  std::memset(mb.nz_chroma, 0, sizeof mb.nz_chroma);
}

// Codes a single picture: run() prepares the planes and loops over slices, and code_mb() does
// everything for one macroblock except writing its bits. The parameters, writer and workspace are
// held by reference and must outlive the object. State passes between macroblocks through rec_
// (samples), info_ (syntax, vectors, QP) and mb_sad_, so a macroblock must be finished in all
// three before the next one starts.
class PictureCoder {
 public:
  PictureCoder(const H264SliceParams& p, BitWriter& out, Workspace& ws)
      : p_(p), out_(out), src_(ws.src), ref_(ws.ref), rec_(ws.rec), info_(ws.info), mb_sad_(ws.mb_sad),
        src_quarter_(ws.src_quarter), ref_quarter_(ws.ref_quarter) {
    me_.range_x = std::clamp(p.search_range_x, 0, 120);
    me_.range_y = std::clamp(p.search_range_y, 0, 60);
    // Without a programmed lambda: the square root of the usual SAD
    // lambda 0.85 x 2^((QP - 12) / 3).
    me_.lambda16 = p.lambda16 > 0 ? p.lambda16 : static_cast<int>(16 * 0.92 * std::exp2((p.qp - 12) / 6.0));
  }
  int run(const Picture& src, const Picture* ref, Picture* recon, H264Stats* stats);

 private:
  int mb_qp(int mb) const;
  void code_mb(int mbx, int mby, int slice, int& qp_pred, MbCoded& mb);
  void residual_luma(int mbx, int mby, const uint8_t* pred, bool intra, int qp, MbCoded& mb);
  void residual_chroma(int mbx, int mby, const uint8_t* pu, const uint8_t* pv, bool intra, int qpc, MbCoded& mb);
  void reconstruct(int mbx, int mby, const uint8_t* pred, const uint8_t* pu, const uint8_t* pv, int qp, int qpc,
                   const MbCoded& mb);
  void write_slice_header(int first_mb);
  uint32_t visible_sse(int mbx, int mby) const;
  bool skip_is_enough(const uint8_t* cur, const uint8_t* pred, int addr, int qp, int qpc, const uint8_t* pu,
                      const uint8_t* pv, int mbx, int mby) const;
  // The macroblock at `addr` as a vector predictor sees it.
  MvNeighbour neighbour(int addr, bool available) const {
    // Availability is tested before the index is used, since an unavailable neighbour's address
    // can be negative or belong to another row.
    if (!available) return MvNeighbour{};
    const MbInfo& m = info_[static_cast<size_t>(addr)];
    // An intra neighbour is reported as available but without a reference, which vector prediction
    // treats differently from a missing one.
    return MvNeighbour{true, !m.intra(), QMv{m.mv_x, m.mv_y}};
  }

  const H264SliceParams& p_;
  BitWriter& out_;
  int mbw_ = 0, mbh_ = 0;
  bool p_slice_ = false;
  Frame& src_;
  Frame& ref_;
  Frame& rec_;
  std::vector<MbInfo>& info_;
  std::vector<uint32_t>& mb_sad_;
  MeQuarter& src_quarter_;
  MeQuarter& ref_quarter_;
  MeParams me_;
  // Nothing resets this sum, so one object serves one run().
  uint64_t mad_sum_ = 0;
};

// A map entry other than 0xFF replaces the slice QP and ignores the delta table. An entry of 0xFF
// falls through to slice QP plus delta, if there is a delta table. The clamp keeps large deltas
// within 0..51, the range the QP table lookups rely on.
int PictureCoder::mb_qp(int mb) const {
  int qp = p_.qp;
  if (p_.mb_qp_map && p_.mb_qp_map[mb] != 0xFF)
    qp = p_.mb_qp_map[mb];
  else if (p_.mb_qp_delta)
    qp += p_.mb_qp_delta[mb];
  return clip3(0, 51, qp);
}

// Fills the luma levels, their counts and cbp_luma. Intra blocks set their DC coefficients aside
// for a second transform, while inter blocks keep all sixteen together. Only inter residuals are
// thinned out afterwards, first over the whole macroblock and then per 8x8 block.
void PictureCoder::residual_luma(int mbx, int mby, const uint8_t* pred, bool intra, int qp, MbCoded& mb) {
  const uint8_t* s = &src_.y[static_cast<size_t>(mby) * 16 * src_.w + mbx * 16];
  // The whole MB's residual in one pass (whole rows, which vectorise), then
  // the transform block by block.
  int16_t diff[256];
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) diff[y * 16 + x] = static_cast<int16_t>(s[y * src_.w + x] - pred[y * 16 + x]);
  int32_t dc[16];
  for (int blk = 0; blk < 16; ++blk) {
    int bx = blk_x(blk), by = blk_y(blk);
    int32_t coef[16];
    fdct4x4(diff + by * 4 * 16 + bx * 4, 16, coef);
    if (intra) {
      // DC values are stored by block position (row * 4 + column), whereas the levels follow the
      // coding order in blk. reconstruct() reads the DC values back with the same position index.
      dc[by * 4 + bx] = coef[0];
      mb.nz_luma[blk] = static_cast<uint8_t>(quant4x4(coef, qp, true, 1, mb.luma[blk]));
    } else {
      mb.nz_luma[blk] = static_cast<uint8_t>(quant4x4(coef, qp, false, 0, mb.luma[blk]));
    }
  }
  if (intra) {
    mb.nz_luma_dc = static_cast<uint8_t>(quant_luma_dc(dc, qp, mb.luma_dc));
    bool ac = false;
    for (int blk = 0; blk < 16; ++blk) ac |= mb.nz_luma[blk] != 0;
    // Intra 16x16 syntax can signal AC levels only for all four 8x8 blocks or for none, so one
    // nonzero block sets all the bits. The DC levels do not count here because they are coded in
    // any case.
    mb.cbp_luma = ac ? 15 : 0;
    return;
  }
  mb.cbp_luma = 0;
  int mb_ones = 0;
  bool only_ones = true;
  for (int blk = 0; blk < 16 && only_ones; ++blk)
    for (int k = 0; k < 16; ++k) {
      int l = std::abs(mb.luma[blk][k]);
      only_ones &= l <= 1;
      mb_ones += l;
    }
  // The levels have to be cleared along with the counts, as both describe the same blocks. Six
  // ones spread 2, 2, 1, 1 over the 8x8 blocks pass this test, but each block then fails the test
  // below, so the macroblock still ends without luma residual.
  if (only_ones && mb_ones <= 5) {  // scattered +-1 over the MB: noise, not detail
    std::memset(mb.luma, 0, sizeof mb.luma);
    std::memset(mb.nz_luma, 0, sizeof mb.nz_luma);
    return;
  }
  for (int b8 = 0; b8 < 4; ++b8) {
    if (negligible_8x8(mb, b8)) {
      for (int i = 0; i < 4; ++i) {
        std::memset(mb.luma[b8 * 4 + i], 0, sizeof mb.luma[0]);
        mb.nz_luma[b8 * 4 + i] = 0;
      }
    }
    // The bit is set from the counts after the thinning, so a dropped 8x8 block costs no
    // coefficient syntax.
    for (int i = 0; i < 4; ++i)
      if (mb.nz_luma[b8 * 4 + i]) mb.cbp_luma |= 1 << b8;
  }
}

// Works as residual_luma() does, but the four DC values of each plane always go through their own
// transform, for inter macroblocks too. The noise test covers both planes together, because
// cbp_chroma is shared between them.
void PictureCoder::residual_chroma(int mbx, int mby, const uint8_t* pu, const uint8_t* pv, bool intra, int qpc,
                                   MbCoded& mb) {
  const int cw = src_.cw();
  bool any_ac = false, any_dc = false;
  for (int c = 0; c < 2; ++c) {
    const uint8_t* s = (c == 0 ? src_.u.data() : src_.v.data()) + static_cast<size_t>(mby) * 8 * cw + mbx * 8;
    const uint8_t* pr = c == 0 ? pu : pv;
    int16_t diff[64];
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) diff[y * 8 + x] = static_cast<int16_t>(s[y * cw + x] - pr[y * 8 + x]);
    int32_t dc[4];
    for (int b = 0; b < 4; ++b) {
      int bx = b & 1, by = b >> 1;
      int32_t coef[16];
      fdct4x4(diff + by * 4 * 8 + bx * 4, 8, coef);
      dc[b] = coef[0];
      mb.nz_chroma[c][b] = static_cast<uint8_t>(quant4x4(coef, qpc, intra, 1, mb.chroma_ac[c][b]));
      any_ac |= mb.nz_chroma[c][b] != 0;
    }
    mb.nz_chroma_dc[c] = static_cast<uint8_t>(quant_chroma_dc(dc, qpc, intra, mb.chroma_dc[c]));
    any_dc |= mb.nz_chroma_dc[c] != 0;
  }
  // The value 2 means DC and AC are coded, 1 means DC only. One AC level in either plane therefore
  // makes both planes carry AC syntax.
  mb.cbp_chroma = any_ac ? 2 : any_dc ? 1 : 0;
  if (intra || mb.cbp_chroma == 0) return;
  int ones = 0;
  for (int c = 0; c < 2; ++c) {
    for (int k = 0; k < 4; ++k) {
      int l = std::abs(mb.chroma_dc[c][k]);
      if (l > 1) return;
      ones += l;
    }
    // Index 0 is skipped because the DC level was already counted from chroma_dc.
    for (int b = 0; b < 4; ++b)
      for (int k = 1; k < 16; ++k) {
        int l = std::abs(mb.chroma_ac[c][b][k]);
        if (l > 1) return;
        ones += l;
      }
  }
  if (ones <= 2) {  // as for luma: a couple of +-1 levels is noise
    std::memset(mb.chroma_dc, 0, sizeof mb.chroma_dc);
    std::memset(mb.chroma_ac, 0, sizeof mb.chroma_ac);
    std::memset(mb.nz_chroma_dc, 0, sizeof mb.nz_chroma_dc);
    std::memset(mb.nz_chroma, 0, sizeof mb.nz_chroma);
    mb.cbp_chroma = 0;
  }
}

// Rebuilds the samples a decoder would get from the same levels; later macroblocks and pictures
// predict from them, so any difference here would drift. It must run after the residual functions
// have dropped their noise levels, and it relies on zero counts for macroblocks whose residual was
// never computed.
void PictureCoder::reconstruct(int mbx, int mby, const uint8_t* pred, const uint8_t* pu, const uint8_t* pv, int qp,
                               int qpc, const MbCoded& mb) {
  const bool intra = mb.kind == MbKind::I16;
  int32_t dc[16] = {};
  if (intra) dequant_luma_dc(mb.luma_dc, qp, dc);
  uint8_t* r = &rec_.y[static_cast<size_t>(mby) * 16 * rec_.w + mbx * 16];
  for (int blk = 0; blk < 16; ++blk) {
    int bx = blk_x(blk), by = blk_y(blk);
    const uint8_t* pb = pred + by * 4 * 16 + bx * 4;
    uint8_t* rb = r + by * 4 * rec_.w + bx * 4;
    // An intra block without AC levels can still receive a DC value from the shared DC transform,
    // so the count alone does not decide.
    bool coded = intra ? (dc[by * 4 + bx] != 0 || mb.nz_luma[blk]) : mb.nz_luma[blk] != 0;
    if (!coded) {  // no residual: the prediction is the reconstruction
      for (int y = 0; y < 4; ++y) std::memcpy(rb + y * rec_.w, pb + y * 16, 4);
      continue;
    }
    int32_t coef[16] = {}, res[16];
    dequant4x4(mb.luma[blk], qp, intra ? 1 : 0, coef);
    // Dequantisation starts at index 1 for intra blocks, which leaves slot 0 free for the DC value
    // that is already scaled.
    if (intra) coef[0] = dc[by * 4 + bx];
    idct4x4(coef, res);
    add_residual4x4(pb, 16, res, rb, rec_.w);
  }
  const int cw = rec_.cw();
  for (int c = 0; c < 2; ++c) {
    uint8_t* rc = (c == 0 ? rec_.u.data() : rec_.v.data()) + static_cast<size_t>(mby) * 8 * cw + mbx * 8;
    const uint8_t* pr = c == 0 ? pu : pv;
    int32_t cdc[4] = {};
    if (mb.cbp_chroma) dequant_chroma_dc(mb.chroma_dc[c], qpc, cdc);
    for (int b = 0; b < 4; ++b) {
      int bx = b & 1, by = b >> 1;
      const uint8_t* pb = pr + by * 4 * 8 + bx * 4;
      uint8_t* rb = rc + by * 4 * cw + bx * 4;
      // A block with neither DC nor AC is copied from the prediction. With cbp_chroma at 1, only
      // the DC value can make a block coded.
      if (cdc[b] == 0 && !(mb.cbp_chroma == 2 && mb.nz_chroma[c][b])) {
        for (int y = 0; y < 4; ++y) std::memcpy(rb + y * cw, pb + y * 8, 4);
        continue;
      }
      int32_t coef[16] = {}, res[16];
      if (mb.cbp_chroma == 2) dequant4x4(mb.chroma_ac[c][b], qpc, 1, coef);
      coef[0] = cdc[b];
      idct4x4(coef, res);
      add_residual4x4(pb, 8, res, rb, cw);
    }
  }
}

// Quantiser step size times 16 for a QP (0.625 * 2^(qp / 6) in 1/16 units).
int qstep16(int qp) {
  static const int kBase[6] = {10, 11, 13, 14, 16, 18};
  return kBase[qp % 6] << (qp / 6);
}

// Early P_Skip: the zero-motion prediction is already within about half a
// quantiser step everywhere, so coding a residual would only spend bits on
// the previous picture's own quantisation noise.
bool PictureCoder::skip_is_enough(const uint8_t* cur, const uint8_t* pred, int addr, int qp, int qpc,
                                  const uint8_t* pu, const uint8_t* pv, int mbx, int mby) const {
  const uint32_t half_step16 = static_cast<uint32_t>(qstep16(qp)) / 2;  // 16 * step / 2
  // Both sides are scaled by 16. At QP 28 half_step16 is 128, so a SAD up to 2048 passes, a mean
  // of 8 per sample.
  if (mb_sad_[addr] * 16 > 256 * half_step16) return false;
  // One 4x4 block may reach one and a half times the mean limit: at QP 28 a SAD of 192, or 12 per
  // sample.
  if (max_sad4x4(cur, pred) * 16 > 16 * half_step16 * 3 / 2) return false;
  const int cw = src_.cw();
  const size_t o = static_cast<size_t>(mby) * 8 * cw + mbx * 8;
  const uint32_t c = sad_block<8>(&src_.u[o], cw, pu, 8) + sad_block<8>(&src_.v[o], cw, pv, 8);
  // The 128 samples are the two 8x8 chroma blocks together, held to half a step of the chroma QP.
  return c * 16 <= 128 * static_cast<uint32_t>(qstep16(qpc)) / 2;
}

// Takes one macroblock from decision to reconstruction and fills mb for the entropy coder. qp_pred
// is the QP last in force in this slice, and is updated only when the macroblock carries a QP
// delta.
void PictureCoder::code_mb(int mbx, int mby, int slice, int& qp_pred, MbCoded& mb) {
  const int addr = mby * mbw_ + mbx;
  const int qp = mb_qp(addr);
  const int qpc = kChromaQp[clip3(0, 51, qp + p_.chroma_qp_index_offset)];
  // Prediction must not cross a slice boundary, because slices decode independently. The position
  // test comes first, as addr - 1 in column 0 would be the end of the row above.
  const bool has_left = mbx > 0 && info_[addr - 1].slice == slice;
  const bool has_top = mby > 0 && info_[addr - mbw_].slice == slice;
  const bool has_corner = has_left && has_top && info_[addr - mbw_ - 1].slice == slice;
  const int cw = src_.cw();
  const uint8_t* s = &src_.y[static_cast<size_t>(mby) * 16 * src_.w + mbx * 16];

  // Best intra 16x16 luma mode and chroma mode by SAD.
  IntraEdges le, ue, ve;
  // These edges come from the reconstruction, not the source, since a decoder has only the former.
  // They are still unfiltered at this point, as the standard requires.
  intra_edges(rec_.y.data(), rec_.w, mbx * 16, mby * 16, 16, has_top, has_left, has_corner, &le);
  intra_edges(rec_.u.data(), cw, mbx * 8, mby * 8, 8, has_top, has_left, has_corner, &ue);
  intra_edges(rec_.v.data(), cw, mbx * 8, mby * 8, 8, has_top, has_left, has_corner, &ve);
  uint8_t ipred[256], best_ipred[256], cur[256];
  for (int y = 0; y < 16; ++y) std::memcpy(cur + y * 16, s + y * src_.w, 16);
  uint32_t intra_cost = UINT32_MAX;
  int i16_mode = kI16Dc;
  for (int m = 0; m < 4; ++m) {
    if (!intra16_mode_available(m, le)) continue;
    intra16_predict(m, le, ipred);
    uint32_t c = sad_contiguous<256>(cur, ipred);
    // The strict comparison keeps the lower mode number on a tie.
    if (c < intra_cost) {
      intra_cost = c;
      i16_mode = m;
      std::memcpy(best_ipred, ipred, sizeof ipred);
    }
  }

  uint8_t pred[256], pu[64], pv[64];
  bool intra = true;
  uint32_t cost = intra_cost;
  QMv mv, skip_mv;
  int mvd_x = 0, mvd_y = 0;
  if (p_slice_) {
    // Motion: the searched vector against the P_Skip vector; the inter
    // prediction goes to `pred` first, an intra MB replaces it below.
    const MvNeighbour na = neighbour(addr - 1, has_left);
    const MvNeighbour nb = neighbour(addr - mbw_, has_top);
    const bool has_right = mby > 0 && mbx + 1 < mbw_ && info_[addr - mbw_ + 1].slice == slice;
    // The third neighbour is the one above right. At the right picture edge or across a slice
    // boundary the one above left takes its place, as the standard defines.
    const MvNeighbour nc = has_right ? neighbour(addr - mbw_ + 1, true) : neighbour(addr - mbw_ - 1, has_corner);
    const QMv mvp = mv_predictor(na, nb, nc);
    skip_mv = skip_vector(na, nb, nc);
    const MePlane cur_plane{src_.y.data(), src_.w, src_.w, src_.h};
    const MePlane ref_plane{ref_.y.data(), ref_.w, ref_.w, ref_.h};
    // Vectors are kept in quarter samples but searched at whole samples, hence the division by 4
    // here and the multiplication by 4 on the result.
    const IntMv starts[5] = {IntMv{}, IntMv{skip_mv.x / 4, skip_mv.y / 4}, IntMv{na.mv.x / 4, na.mv.y / 4},
                             IntMv{nb.mv.x / 4, nb.mv.y / 4},
                             src_quarter_.search(ref_quarter_, mbx * 16, mby * 16, 16, IntMv{}, me_)};
    const MeResult me = me_search(cur_plane, mbx * 16, mby * 16, 16, ref_plane, IntMv{mvp.x / 4, mvp.y / 4},
                                  starts, 5, me_);
    const uint32_t skip_sad = me_sad(cur_plane, mbx * 16, mby * 16, 16, ref_plane, IntMv{skip_mv.x / 4, skip_mv.y / 4});
    // P_Skip costs about one bit; a coded vector its difference's bits
    // and the macroblock type.
    uint32_t inter_cost;
    // SAD is multiplied by 16 to match the search cost. With a lambda of 58, the skip vector may
    // cost 116 more in these units, about 7 in SAD, and still win, because it saves the vector and
    // type bits.
    if (skip_sad * 16 <= me.cost + static_cast<uint32_t>(me_.lambda16) * 2) {
      mv = skip_mv;
      inter_cost = skip_sad;
    } else {
      mv = QMv{4 * me.mv.x, 4 * me.mv.y};
      inter_cost = me.sad;
    }
    me_fetch(ref_plane, mbx * 16 + mv.x / 4, mby * 16 + mv.y / 4, 16, pred);
    // Intra only where it clearly wins: inter MBs are far cheaper to code.
    if (inter_cost <= intra_cost + intra_cost / 4 + 256) {
      intra = false;
      cost = inter_cost;
      chroma_inter_predict(ref_.u.data(), cw, cw, ref_.h / 2, mbx * 8, mby * 8, mv, pu);
      chroma_inter_predict(ref_.v.data(), cw, cw, ref_.h / 2, mbx * 8, mby * 8, mv, pv);
      mvd_x = mv.x - mvp.x;
      mvd_y = mv.y - mvp.y;
    }
  }
  // Must be stored before skip_is_enough(), which reads it.
  mb_sad_[addr] = cost;
  mad_sum_ += cost;

  reset_syntax(mb);
  mb.mvd_x = intra ? 0 : mvd_x;
  mb.mvd_y = intra ? 0 : mvd_y;
  if (intra) {
    mb.kind = MbKind::I16;
    mb.i16_mode = i16_mode;
    std::memcpy(pred, best_ipred, sizeof pred);
    uint32_t best = UINT32_MAX;
    const uint8_t* su = &src_.u[static_cast<size_t>(mby) * 8 * cw + mbx * 8];
    const uint8_t* sv = &src_.v[static_cast<size_t>(mby) * 8 * cw + mbx * 8];
    for (int m = 0; m < 4; ++m) {
      // Only the U edges are asked, since availability depends on the neighbours and is the same
      // for V. One mode serves both planes, so their SADs are added.
      if (!chroma_mode_available(m, ue)) continue;
      uint8_t tu[64], tv[64];
      chroma_predict(m, ue, tu);
      chroma_predict(m, ve, tv);
      uint32_t c = sad_block<8>(su, cw, tu, 8) + sad_block<8>(sv, cw, tv, 8);
      if (c < best) {
        best = c;
        mb.chroma_mode = m;
        std::memcpy(pu, tu, 64);
        std::memcpy(pv, tv, 64);
      }
    }
  } else {
    mb.kind = MbKind::P16x16;
  }
  if (!intra && mv == skip_mv && skip_is_enough(cur, pred, addr, qp, qpc, pu, pv, mbx, mby)) {
    // Leaves every level zero: the macroblock becomes P_Skip below.
  } else {
    residual_luma(mbx, mby, pred, intra, qp, mb);
    residual_chroma(mbx, mby, pu, pv, intra, qpc, mb);
  }

  int coded_qp = qp;
  // An intra 16x16 macroblock carries a QP delta even without coded blocks, so it always takes the
  // other branch.
  if (!intra && mb.cbp_luma == 0 && mb.cbp_chroma == 0) {
    // Without residual: P_Skip when the vector is the skip vector, else a
    // P_L0_16x16 without coded blocks; neither carries mb_qp_delta.
    if (mv == skip_mv) mb.kind = MbKind::PSkip;
    coded_qp = qp_pred;  // the QP carries over
  } else {
    int d = qp - qp_pred;
    // The delta is wrapped into -26..25, as QP arithmetic is modulo 52. Going from 51 to 10 gives
    // -41, sent as 11, and the decoder gets (51 + 11) mod 52 = 10.
    if (d > 25) d -= 52;
    if (d < -26) d += 52;
    mb.qp_delta = d;
    qp_pred = qp;
  }
  // The macroblock's own QP is passed even where the predicted one was recorded. That is harmless,
  // as those macroblocks have no levels to scale.
  reconstruct(mbx, mby, pred, pu, pv, qp, qpc, mb);

  MbInfo& in = info_[addr];
  in.slice = slice;
  in.kind = mb.kind;
  // Deblocking works from the QP a decoder would know, so a macroblock without residual records
  // the carried-over QP rather than the one chosen for it.
  in.qp = static_cast<uint8_t>(coded_qp);
  in.cbp_luma = static_cast<uint8_t>(mb.cbp_luma);
  in.cbp_chroma = static_cast<uint8_t>(mb.cbp_chroma);
  in.chroma_mode = static_cast<uint8_t>(mb.kind == MbKind::I16 ? mb.chroma_mode : 0);
  in.qp_delta = static_cast<int8_t>(mb.qp_delta);
  in.mv_x = static_cast<int16_t>(intra ? 0 : mv.x);
  in.mv_y = static_cast<int16_t>(intra ? 0 : mv.y);
  const bool coded_vector = mb.kind == MbKind::P16x16;
  // Only a coded vector has a difference; skipped and intra macroblocks count as zero. CABAC
  // context choice separates sums up to 32 from larger ones, so capping at 64 changes no choice
  // and fits a byte.
  in.abs_mvd_x = static_cast<uint8_t>(coded_vector ? std::min(std::abs(mb.mvd_x), 64) : 0);
  in.abs_mvd_y = static_cast<uint8_t>(coded_vector ? std::min(std::abs(mb.mvd_y), 64) : 0);
  in.nz_luma_dc = mb.nz_luma_dc;
  std::memcpy(in.nz_luma, mb.nz_luma, sizeof in.nz_luma);
  for (int c = 0; c < 2; ++c) {
    in.nz_chroma_dc[c] = mb.cbp_chroma ? mb.nz_chroma_dc[c] : 0;
    for (int b = 0; b < 4; ++b) in.nz_chroma[c][b] = mb.cbp_chroma == 2 ? mb.nz_chroma[c][b] : 0;
  }
}

// Luma squared error of one MB's final reconstruction, over the part of
// it inside the visible picture.
uint32_t PictureCoder::visible_sse(int mbx, int mby) const {
  // Padding samples are left out, so the error describes only what is shown. At height 1080 the
  // last macroblock row contributes 8 lines.
  const int xn = std::min(16, p_.width - mbx * 16), yn = std::min(16, p_.height - mby * 16);
  const size_t o = static_cast<size_t>(mby) * 16 * src_.w + mbx * 16;
  const uint8_t* s = &src_.y[o];
  const uint8_t* r = &rec_.y[o];
  uint32_t e = 0;
  if (xn == 16) {  // the common case as a fixed-length loop, which vectorises
    for (int y = 0; y < yn; ++y, s += src_.w, r += rec_.w)
      for (int x = 0; x < 16; ++x) {
        int d = s[x] - r[x];
        e += static_cast<uint32_t>(d * d);
      }
    return e;
  }
  for (int y = 0; y < yn; ++y, s += src_.w, r += rec_.w)
    for (int x = 0; x < xn; ++x) {
      int d = s[x] - r[x];
      e += static_cast<uint32_t>(d * d);
    }
  return e;
}

// Writes the fields in the fixed order of the standard. Some are written without a condition, so
// the parameter sets must agree: frames only, picture order count type 0 and deblocking control
// present in the slice header.
void PictureCoder::write_slice_header(int first_mb) {
  const bool idr = !p_slice_ && p_.idr;
  out_.start_nal(p_.nal_ref_idc, idr ? 5 : 1);
  out_.put_ue(static_cast<uint32_t>(first_mb));
  // Slice type 0 is P and 2 is I.
  out_.put_ue(p_slice_ ? 0 : 2);
  out_.put_ue(0);  // pic_parameter_set_id
  // Only the low bits are sent: with 4 bits, frame number 17 is written as 1. The field length
  // must match the sequence parameter set.
  out_.put_bits(p_.log2_max_frame_num, static_cast<uint32_t>(p_.frame_num) & ((1u << p_.log2_max_frame_num) - 1));
  if (idr) out_.put_ue(static_cast<uint32_t>(p_.idr_pic_id));
  out_.put_bits(p_.log2_max_poc_lsb, static_cast<uint32_t>(p_.poc_lsb) & ((1u << p_.log2_max_poc_lsb) - 1));
  if (p_slice_) {
    bool override_refs = p_.num_ref_idx_active != p_.num_ref_idx_default;
    out_.put_bit(override_refs);
    if (override_refs) out_.put_ue(static_cast<uint32_t>(p_.num_ref_idx_active - 1));
    out_.put_bit(0);  // ref_pic_list_modification_flag_l0
  }
  if (p_.nal_ref_idc != 0) {
    if (idr) {
      out_.put_bit(0);  // no_output_of_prior_pics_flag
      out_.put_bit(0);  // long_term_reference_flag
    } else {
      out_.put_bit(0);  // adaptive_ref_pic_marking_mode_flag
    }
  }
  if (p_.entropy == H264Entropy::CABAC && p_slice_) out_.put_ue(static_cast<uint32_t>(p_.cabac_init_idc));
  out_.put_se(p_.qp - p_.pic_init_qp);
  out_.put_ue(static_cast<uint32_t>(p_.disable_deblocking_filter_idc));
  if (p_.disable_deblocking_filter_idc != 1) {
    out_.put_se(p_.alpha_offset_div2);
    out_.put_se(p_.beta_offset_div2);
  }
}

// Checks the pictures before touching the writer or recon, so a rejected call leaves both as they
// were. After that the order is fixed: load planes, code all slices, deblock, store, then gather
// statistics from the filtered result.
int PictureCoder::run(const Picture& src, const Picture* ref, Picture* recon, H264Stats* stats) {
  mbw_ = (p_.width + 15) / 16;
  mbh_ = (p_.height + 15) / 16;
  p_slice_ = p_.type == H264FrameType::P;
  const int w16 = mbw_ * 16, h16 = mbh_ * 16;
  if (!src.y || !src.uv || src.width < p_.width || src.height < p_.height) return kH264ErrPicture;
  if (!recon || !recon->y || !recon->uv || recon->y_stride < w16 || recon->uv_stride < w16) return kH264ErrPicture;
  if (p_slice_) {
    if (!ref || !ref->y || !ref->uv || ref->y_stride < w16 || ref->uv_stride < w16 || ref->width < p_.width ||
        ref->height < p_.height)
      return kH264ErrNoRef;
  }
  src_.alloc(w16, h16);
  rec_.alloc(w16, h16);
  // The source is read at its visible size, so the macroblock area beyond it is filled by
  // repeating the edge.
  load_nv12(Picture{src.y, src.y_stride, src.uv, src.uv_stride, p_.width, p_.height}, src_);
  if (p_slice_) {
    ref_.alloc(w16, h16);
    // The reference is read at full macroblock size, because store_nv12() also wrote the decoded
    // samples outside the visible part, and prediction has to use those rather than a repeated
    // edge.
    load_nv12(Picture{ref->y, ref->y_stride, ref->uv, ref->uv_stride, w16, h16}, ref_);
    src_quarter_.build(MePlane{src_.y.data(), src_.w, src_.w, src_.h});
    ref_quarter_.build(MePlane{ref_.y.data(), ref_.w, ref_.w, ref_.h});
  }
  info_.assign(static_cast<size_t>(mbw_) * mbh_, MbInfo{});
  mb_sad_.assign(info_.size(), 0);

  const uint64_t start = out_.bit_position();
  const int rows_per_slice = p_.slice_mb_rows > 0 ? p_.slice_mb_rows : mbh_;
  int slices = 0, skipped = 0, intra_mbs = 0;
  MbCoded mb;
  // With 68 macroblock rows and 20 rows per slice, slices start at rows 0, 20, 40 and 60, and the
  // last one has 8 rows.
  for (int row0 = 0; row0 < mbh_; row0 += rows_per_slice, ++slices) {
    const int first = row0 * mbw_;
    const int end = std::min(mbh_, row0 + rows_per_slice) * mbw_;
    // The first header may already be in the writer, put there by the caller. Headers of later
    // slices are always written here.
    if (slices > 0 || p_.engine_writes_header) write_slice_header(first);
    const bool cabac = p_.entropy == H264Entropy::CABAC;
    CabacEncoder cab(out_);
    // CABAC data has to start on a byte boundary, and the header can end anywhere, so the gap is
    // filled with one bits before the coder starts.
    if (cabac) {
      while (!out_.byte_aligned()) out_.put_bit(1);
      cab.start_slice(p_.qp, p_slice_, p_.cabac_init_idc);
    }
    // Each slice starts again from the slice QP, as a decoder does; carrying the value over would
    // break the first QP delta.
    int qp_pred = p_.qp, skip_run = 0;
    bool prev_dqp = false;
    for (int addr = first; addr < end; ++addr) {
      const int mbx = addr % mbw_, mby = addr / mbw_;
      code_mb(mbx, mby, slices, qp_pred, mb);
      const MbInfo* a = mbx > 0 && info_[addr - 1].slice == slices ? &info_[addr - 1] : nullptr;
      const MbInfo* b = mby > 0 && info_[addr - mbw_].slice == slices ? &info_[addr - mbw_] : nullptr;
      const bool skip = mb.kind == MbKind::PSkip;
      skipped += skip;
      intra_mbs += mb.kind == MbKind::I16;
      if (cabac) {
        if (p_slice_) cabac_write_skip(cab, skip, a, b);
        if (!skip) cabac_write_mb(cab, mb, a, b, p_slice_, p_.num_ref_idx_active, p_.transform_8x8_mode, prev_dqp);
        // The context for the next QP delta depends on whether this macroblock had a nonzero one.
        // Skipped macroblocks have zero, so they reset it.
        prev_dqp = mb.qp_delta != 0;
        // The end-of-slice flag follows every macroblock, skipped ones included, and is set only
        // on the last.
        cab.terminate(addr + 1 == end);
      } else if (skip) {
        // CAVLC has no skip flag: skips are counted and the count is written in front of the next
        // coded macroblock.
        ++skip_run;
      } else {
        cavlc_write_mb(out_, mb, a, b, p_slice_, p_.num_ref_idx_active, p_.transform_8x8_mode, skip_run);
        skip_run = 0;
      }
    }
    if (cabac) {
      cab.finish();
    } else if (skip_run > 0) {
      // Skips at the end of a slice have no coded macroblock after them, so their count is written
      // alone. Without it a decoder would miss those macroblocks.
      out_.put_ue(static_cast<uint32_t>(skip_run));
    }
    out_.rbsp_trailing_bits();
  }

  DeblockPlanes dp{rec_.y.data(), rec_.w, rec_.u.data(), rec_.v.data(), rec_.cw(), mbw_, mbh_};
  DeblockSettings ds{p_.disable_deblocking_filter_idc, p_.alpha_offset_div2 * 2, p_.beta_offset_div2 * 2,
                     p_.chroma_qp_index_offset};
  // Runs only once all slices are coded, since filtering earlier would change the samples that
  // intra prediction reads.
  deblock_picture(dp, info_, ds);
  // Source and reference were copied into the workspace, so recon may share its memory with either
  // of them.
  store_nv12(rec_, *recon);

  if (stats) {
    H264Stats& st = *stats;
    st = H264Stats{};
    // Counts from the start of this call, so a first header written by the caller is not included.
    st.bits = out_.bit_position() - start;
    st.mad_sum = mad_sum_;
    st.slices = slices;
    st.skipped_mbs = skipped;
    st.intra_mbs = intra_mbs;
    st.mb.assign(info_.size(), H264MbStats{});
    if (p_slice_) {
      estimate_motion(LumaPlane{src_.y.data(), src_.w, w16, h16}, LumaPlane{ref_.y.data(), ref_.w, w16, h16},
                      p_.moving_threshold, st.mb, p_.estimate_in_window ? me_.range_x : kEstimateReach,
                      p_.estimate_in_window ? me_.range_y : kEstimateReach);
      // The coded vector of an inter MB replaces the estimate where it
      // matches better (the coding search reaches further).
      const MePlane cur{src_.y.data(), src_.w, src_.w, src_.h}, ref{ref_.y.data(), ref_.w, ref_.w, ref_.h};
      for (size_t i = 0; i < info_.size(); ++i) {
        const MbInfo& m = info_[i];
        H264MbStats& r = st.mb[i];
        // The estimate already covers an equal vector, and an intra macroblock has no vector to
        // offer.
        if (m.intra() || (m.mv_x == r.mv_x && m.mv_y == r.mv_y)) continue;
        const int mbx = static_cast<int>(i) % mbw_, mby = static_cast<int>(i) / mbw_;
        const uint32_t sad = me_sad(cur, mbx * 16, mby * 16, 16, ref, IntMv{m.mv_x / 4, m.mv_y / 4});
        // On a tie the estimate stays, as it favours short vectors.
        if (sad >= r.me_sad) continue;
        r.mv_x = m.mv_x;
        r.mv_y = m.mv_y;
        r.me_sad = sad;
        // The threshold is a mean difference per sample, hence the factor 256: a threshold of 4
        // marks a still block as moving above a SAD of 1024.
        r.moving = (m.mv_x || m.mv_y || sad > static_cast<uint32_t>(p_.moving_threshold) * 256u) ? 1 : 0;
      }
    }
    for (size_t i = 0; i < info_.size(); ++i) {
      H264MbStats& r = st.mb[i];
      r.intra = info_[i].intra();
      r.skip = info_[i].kind == MbKind::PSkip;
      // Intra macroblocks count as having a residual even when all their levels are zero.
      r.residual = info_[i].intra() || info_[i].cbp_luma || info_[i].cbp_chroma;
      r.qp = info_[i].qp;
      const int mbx = static_cast<int>(i) % mbw_, mby = static_cast<int>(i) / mbw_;
      r.sse = visible_sse(mbx, mby);
      st.sse_sum += r.sse;
    }
    st.row_complexity = row_complexity(mb_sad_, mbw_, mbh_);
  }
  return kH264Ok;
}

// Guards the ranges the coder relies on without further checks, such as the QP table index and the
// header field lengths. It also rejects combinations the standard forbids: CABAC or the 8x8
// transform in Baseline, an IDR picture of type P, and an IDR picture marked as non-reference.
bool valid(const H264SliceParams& p) {
  auto in = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
  return in(p.width, 16, 4096) && in(p.height, 16, 4096) && in(p.qp, 0, 51) && in(p.nal_ref_idc, 0, 3) &&
         in(p.chroma_qp_index_offset, -12, 12) && in(p.disable_deblocking_filter_idc, 0, 2) &&
         in(p.alpha_offset_div2, -6, 6) && in(p.beta_offset_div2, -6, 6) && p.slice_mb_rows >= 0 &&
         in(p.cabac_init_idc, 0, 2) && in(p.log2_max_frame_num, 4, 16) && in(p.log2_max_poc_lsb, 4, 16) &&
         in(p.pic_init_qp, 0, 51) && in(p.num_ref_idx_default, 1, 32) && in(p.num_ref_idx_active, 1, 32) &&
         p.frame_num >= 0 && in(p.idr_pic_id, 0, 65535) && p.poc_lsb >= 0 &&
         !(p.profile == H264Profile::Baseline && p.entropy == H264Entropy::CABAC) &&
         !(p.profile == H264Profile::Baseline && p.transform_8x8_mode) &&
         (p.profile == H264Profile::Baseline || p.profile == H264Profile::Main) &&
         !(p.type == H264FrameType::P && p.idr) && !(p.idr && p.nal_ref_idc == 0);
}

}  // namespace

int h264_encode_picture(const H264SliceParams& params, const Picture& src, const Picture* ref, Picture* recon,
                        BitWriter& out, H264Stats* stats) {
  if (!valid(params)) return kH264ErrParam;
  const uint64_t start = out.bit_position();
  PictureCoder coder(params, out, workspace());
  int rc = coder.run(src, ref, recon, stats);
  // On failure the writer returns to its position at entry, so the caller never sees part of a
  // picture.
  if (rc != kH264Ok) out.truncate(start);
  return rc;
}

}  // namespace board::sim::h264
