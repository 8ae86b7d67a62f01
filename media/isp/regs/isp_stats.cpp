// Statistics decode: hardware statistics buffer -> decoded statistics block.
#include "isp_stats.h"

#include <algorithm>
#include <cstring>

#include "isp_ctx.h"

namespace {

// Turns one raw hardware statistics buffer into the isp_stats_block of the context and points the
// inputs of the algorithms at its records. isp_stats_decode builds a short-lived Decode and runs
// one step for each block whose configuration switch is set; a step that is skipped leaves the
// earlier values in place. The steps share the output block: awb reads wb_gain, and pltm reads the
// averages awb wrote, so awb has to run first.
static_assert(sizeof(isp_stats_block) == ISP_STATS_BLOCK_SIZE, "context statistics block");

// Configuration switches that enable the statistics of each algorithm.
constexpr size_t kCfgAe = 33, kCfgAwb = 35, kCfgAf1 = 11, kCfgAf2 = 34, kCfgAfs = 23, kCfgPltm = 51, kCfgWdr = 52;

// Copies through memcpy, so an offset needs no alignment. No length is checked: the buffer must
// reach ISP_HW_STATS_END when all blocks are read (56384 + 2 * 768 = 57920).
template <typename T>
T rd(const uint8_t* b, size_t off) {
  T v;
  std::memcpy(&v, b + off, sizeof v);
  return v;
}

// Rounds to nearest, halves upwards: rdiv(7, 2) = (7 + 1) / 2 = 4. `b` must not be 0.
uint64_t rdiv(uint64_t a, uint64_t b) { return (a + b / 2) / b; }

// (v << s) with a shift of 32 or more giving 0.
uint64_t scale16(uint64_t v, int s) {
  if (s <= 0) return v;
  return s >= 32 ? 0 : v << s;
}

struct Decode {
  isp_ctx_t* ctx;
  isp_stats_block* out;
  const uint8_t* hw;
  bool wdr;
  int shift;  // scales a sensor value to 16 bits
  const uint16_t* decomp;

  // Looks up the mean sum / n, in sixteenths and scaled by `shift`, in the 4096-entry range of the
  // table. With shift 0, sum 5 and n 3 the index is 80 / 3, so 26 truncated or 27 rounded. `n`
  // must not be 0; ae and awb both rule that out before calling.
  uint32_t linearise(uint64_t sum, uint64_t n, bool rounded) const {
    const uint64_t num = scale16(sum * 16, shift);
    const uint64_t idx = std::min<uint64_t>(4095, rounded ? rdiv(num, n) : num / n);
    return decomp[idx];
  }

  void ae() {
    isp_ae_stats_s& a = out->ae;
    const isp_win& win = ctx->module_cfg.ae_win;
    const bool line_mode = ctx->sensor_info.wdr_mode == 1;
    // A quarter of the window's pixels, or half in line mode: 80 x 60 gives 1200 or 2400.
    const uint32_t n = (static_cast<uint32_t>(win.width) * win.height) >> (line_mode ? 1 : 2);
    // A window of no pixels measures nothing: no AE statistics this frame.
    if (n == 0) return;
    // Ages the history by one frame before row 0 is rewritten; the oldest row drops out. The
    // ranges overlap, hence memmove.
    std::memmove(out->lum_hist[1], out->lum_hist[0], 3 * sizeof out->lum_hist[0]);
    a.n = n;
    const bool decompand = ctx->module_cfg.ae_decomp && wdr;
    for (int i = 0; i < ISP_AE_WINS; ++i) {
      const size_t off = ISP_HW_AE_WIN + 12 * i;
      const uint32_t r = rd<uint32_t>(hw, off), g = rd<uint32_t>(hw, off + 4), b = rd<uint32_t>(hw, off + 8);
      uint64_t lr = r, lg = g, lb = b;
      if (decompand) {
        // Turns the table value back into a window sum, so later code can treat both paths alike:
        // entry 3200 with n 1200 gives 3200 * 1200 >> 4 = 240000, a mean of 200.
        lr = static_cast<uint64_t>(linearise(r, n, false)) * n >> 4;
        lg = static_cast<uint64_t>(linearise(g, n, false)) * n >> 4;
        lb = static_cast<uint64_t>(linearise(b, n, false)) * n >> 4;
      }
      a.R[i] = static_cast<uint32_t>(lr);
      a.G[i] = static_cast<uint32_t>(lg);
      a.B[i] = static_cast<uint32_t>(lb);
      out->lum_hist[0][i] = static_cast<uint32_t>((lr + 2 * lg + lb) >> 2);
      // Uses the raw sums, not the decompanded ones, with weights 10, 4 and 2 out of 16. Three
      // sums of 120000 with n 1200 give 100.
      const uint64_t weighted = (10ull * g + 4ull * r + 2ull * b) >> 4;
      a.lum[i] = static_cast<uint32_t>(std::min<uint64_t>(255, weighted / n));
    }
    // Spreads 128 hardware bins over 256 by halving each into a pair; an odd count loses one, so 7
    // becomes 3 and 3.
    for (int k = 0; k < 128; ++k) a.hist[2 * k] = a.hist[2 * k + 1] = rd<uint32_t>(hw, ISP_HW_AE_HIST + 4 * k) >> 1;
  }

  void awb() {
    isp_awb_stats_s& w = out->awb;
    // A gain of 0 (no white balance run yet) counts as 1x.
    const auto gain = [this](int i) -> uint64_t { return out->wb_gain[i] ? out->wb_gain[i] : 256; };
    // Red and blue gain relative to Gr, where 256 is 1x: gains 512 and 256 give 512, which halves
    // red below. The lower bound of 1 keeps the later divisions valid.
    const uint64_t gr = std::max<uint64_t>(1, rdiv(gain(0) * 256, gain(1)));
    const uint64_t gb = std::max<uint64_t>(1, rdiv(gain(3) * 256, gain(1)));
    for (int i = 0; i < ISP_AWB_WINS; ++i) {
      const size_t off = ISP_HW_AWB_WIN + 12 * i;
      const uint64_t r = rd<uint32_t>(hw, off), g = rd<uint32_t>(hw, off + 4), b = rd<uint32_t>(hw, off + 8);
      const uint32_t c = rd<uint16_t>(hw, ISP_HW_AWB_CNT + 2 * i);
      w.cnt[i] = c;
      // An empty window has no mean; zeros also keep pltm from counting it in the minimum.
      if (c == 0) {
        w.R[i] = w.G[i] = w.B[i] = w.R_avg[i] = w.G_avg[i] = w.B_avg[i] = 0;
        continue;
      }
      if (!wdr) {
        w.R[i] = static_cast<uint32_t>(rdiv(r * 256, gr));
        w.G[i] = static_cast<uint32_t>(g);
        w.B[i] = static_cast<uint32_t>(rdiv(b * 256, gb));
        w.R_avg[i] = static_cast<uint32_t>(rdiv(w.R[i], c));
        w.G_avg[i] = static_cast<uint32_t>(rdiv(w.G[i], c));
        w.B_avg[i] = static_cast<uint32_t>(rdiv(w.B[i], c));
      } else {
        // With WDR the sums stay as measured and only the averages are corrected: table first,
        // then gain. The shift by 4 brings a 16-bit entry to 12 bits, 65535 to 4095.
        w.R[i] = static_cast<uint32_t>(r);
        w.G[i] = static_cast<uint32_t>(g);
        w.B[i] = static_cast<uint32_t>(b);
        const uint64_t tr = linearise(r, c, true) >> 4, tg = linearise(g, c, true) >> 4,
                       tb = linearise(b, c, true) >> 4;
        w.R_avg[i] = static_cast<uint32_t>(rdiv(tr * 256, gr));
        w.G_avg[i] = static_cast<uint32_t>(tg);
        w.B_avg[i] = static_cast<uint32_t>(rdiv(tb * 256, gb));
      }
    }
  }

  void af() {
    isp_af_stats_s& f = out->af;
    for (int i = 0; i < ISP_AE_WINS; ++i) {
      // The five planes follow each other, 384 values of 8 bytes each, hence the step of 3072.
      for (int k = 0; k < 5; ++k) f.v[k][i] = rd<uint64_t>(hw, ISP_HW_AF + 3072 * k + 8 * i);
      f.v234[i] = f.v[2][i] + f.v[3][i] + f.v[4][i];
      f.v0[i] = f.v[0][i];
      f.v1[i] = f.v[1][i];
      f.zero[0][i] = f.zero[1][i] = 0;
    }
  }

  void afs() {
    out->afs.width = out->width;
    out->afs.height = out->height;
    for (int i = 0; i < 128; ++i) out->afs.values[i] = rd<uint32_t>(hw, ISP_HW_AFS + 4 * i);
  }

  void pltm() {
    isp_pltm_stats_s& p = out->pltm;
    uint32_t sum = 0, mn = 4095, mx = 0;
    for (int i = 0; i < ISP_PLTM_VALS; ++i) {
      const uint16_t v = rd<uint16_t>(hw, ISP_HW_PLTM + 2 * i);
      p.values[i] = v;
      sum += v;
      mn = std::min<uint32_t>(mn, v);
      mx = std::max<uint32_t>(mx, v);
    }
    isp_awb_stats_s& w = out->awb;
    uint64_t lsum = 0;
    uint32_t lmin = 4095, lmax = 0;
    for (int i = 0; i < ISP_AWB_WINS; ++i) {
      // Needs R_avg, G_avg and B_avg from awb; with AWB switched off these are the values of an
      // earlier decode. The weights add up to 16.
      w.lum[i] = 4 * w.R_avg[i] + 10 * w.G_avg[i] + 2 * w.B_avg[i];
      lsum += w.lum[i];
      lmax = std::max(lmax, w.lum[i]);
      if (w.lum[i] != 0) lmin = std::min(lmin, w.lum[i]);
    }
    p.mean = static_cast<uint16_t>(sum / ISP_PLTM_VALS);
    // The shift by 10 divides by the 1024 windows and has to follow ISP_AWB_WINS if that changes.
    p.awb_lum_mean = static_cast<uint16_t>(lsum >> 10);
    p.min = static_cast<uint16_t>(mn);
    p.max = static_cast<uint16_t>(mx);
    p.awb_lum_min = static_cast<uint16_t>(lmin);
    p.awb_lum_max = static_cast<uint16_t>(lmax);
  }
};

}  // namespace

// A null `stats` decodes nothing but still binds the inputs, so the algorithms see the previous
// records. The return value is 0 in every case.
int isp_stats_decode(isp_ctx_t* ctx, const void* stats) {
  if (ctx == nullptr) return 0;
  auto* out = reinterpret_cast<isp_stats_block*>(ctx->stats_block);
  if (stats != nullptr) {
    Decode d{ctx, out, static_cast<const uint8_t*>(stats), isp_cfg_word(ctx, kCfgWdr) != 0,
             16 - static_cast<int>(ctx->module_cfg.sensor_bits), ctx->module_cfg.decomp_table};
    if (isp_cfg_word(ctx, kCfgAe)) d.ae();
    if (isp_cfg_word(ctx, kCfgAwb)) d.awb();
    if (isp_cfg_word(ctx, kCfgAf1) || isp_cfg_word(ctx, kCfgAf2)) d.af();
    if (isp_cfg_word(ctx, kCfgAfs)) d.afs();
    if (isp_cfg_word(ctx, kCfgPltm)) d.pltm();
  }
  // Binding, always last: the algorithms read the decoded records.
  ctx->ae.input = &out->ae;
  ctx->gtm.input = &out->ae;
  ctx->spare.input = &out->ae;
  ctx->table.input = &out->ae;
  ctx->awb.input = &out->awb;
  ctx->af.input = &out->af;
  ctx->afs.input = &out->afs;
  ctx->pltm.input = &out->pltm;
  return 0;
}
