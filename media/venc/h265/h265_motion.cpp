// Motion analysis and camera-case tuning of the H.265 encoder (see
// h265_motion.h): the moving share of the engine's mask with the VBR
// motion level, the co-located motion words with the motion class, and the
// camera-case mode decision.
#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "board/ve_h265_regs.h"
#include "board/ve_regs.h"
#include "h265_context.h"
#include "venc/venc_log.h"

const H265MovingClass cfg_moving_h265[5] = {
    {0, 6, 1, 80}, {6, 14, 4, 80}, {14, 22, 6, 80}, {22, 100, 8, 80}, {0, 0, 0, 0}};

namespace {

void wr(h265_ctx* ctx, uint32_t off, uint32_t v) { ve_reg_write(ctx->enc_regs, off, v); }
uint32_t rd(h265_ctx* ctx, uint32_t off) { return ve_reg_read(ctx->enc_regs, off); }
uint32_t u(int v) { return static_cast<uint32_t>(v); }

// Small-motion share of class row `r`: the mean of the shares that the
// row's first bins hold in the horizontal and the vertical histogram.
double small_motion_share(const H265MvStats& s, int r) {
  const int bins = cfg_moving_h265[r].bins;
  return (vencHistogramShare(s.hist_x, bins) + vencHistogramShare(s.hist_y, bins)) / 2;
}

bool histogram_empty(const int* h) {
  return std::all_of(h, h + 16, [](int v) { return v == 0; });
}

}  // namespace

// --- Engine output layouts ------------------------------------------------

uint16_t h265MaskEntry(const uint8_t* mask, int c128, int x, int y) {
  const uint8_t* e = mask + (static_cast<size_t>(y) * c128 + x) * 2;
  return static_cast<uint16_t>(e[0] | e[1] << 8);
}

void h265UnpackMask(const uint8_t* mask, int c128, int ctu_cols, int ctu_rows, uint8_t* bin_img) {
  const int c2 = 2 * ctu_cols;
  for (int y = 0; y < ctu_rows; ++y)
    for (int x = 0; x < ctu_cols; ++x) {
      const uint16_t e = h265MaskEntry(mask, c128, x, y);
      uint8_t* up = bin_img + static_cast<size_t>(2 * y) * c2 + 2 * x;
      uint8_t* low = up + c2;
      up[0] = (e & 0x33) ? 1 : 0;
      up[1] = (e & 0xCC) ? 1 : 0;
      low[0] = (e & 0x3300) ? 1 : 0;
      low[1] = (e & 0xCC00) ? 1 : 0;
    }
}

int palloc_for_img_bin_buf(h265_ctx* ctx) {
  if (ctx->img_binary_addr_vir == nullptr) {
    const int len = ((ctx->ctu_rows * ctx->c128 + 1) / 2 * 2) * 2;
    ctx->img_binary_addr_vir = h265Palloc(ctx, len, 0);
    if (ctx->img_binary_addr_vir == nullptr) {
      loge("p_enc->img_binary_addr_vir Palloc failed");
      ctx->img_bin_buf_len = 0;
      return -1;
    }
    ctx->img_bin_buf_len = len;
  }
  ctx->bin_flag = 1;
  return 0;
}

float h265MaskPercent(const uint8_t* mask, int bytes) {
  if (mask == nullptr || bytes <= 0) return 0;
  int64_t set = 0;
  for (int i = 0; i < bytes; ++i) set += static_cast<int64_t>(std::bitset<8>(mask[i]).count());
  return static_cast<float>(set * 100.0 / (static_cast<double>(bytes) * 8));
}

H265MvWord h265DecodeMvWord(uint32_t w) {
  H265MvWord m;
  m.intra = (w >> 19 & 1) != 0;
  m.mv_x = static_cast<int8_t>(w & 0xFF);
  const int mag = static_cast<int>(w >> 10 & 0x3F);
  m.mv_y = (w >> 16 & 1) ? -mag : mag;
  return m;
}

int h265MvRowCtus(int c128) { return (c128 + 15) / 16 * 16; }

void h265InitMotionAnalysis(h265_ctx* ctx) {
  ctx->cam = H265CameraTuning{};
  ctx->smart = H265SmartState{};
  ctx->moving_area = 0;
  ctx->roi_count = 0;
  h265InitIpcQpMap(ctx);
}

// --- Motion ratio ---------------------------------------------------------

void h265MotionLevel(h265_ctx* ctx, float x) {
  ctx->move_percent = x;
  ctx->move_count = x > 0.25f ? ctx->move_count + 1 : 0;
  if (ctx->move_count >= 1) {
    ctx->vbr_motion = 1;
    ctx->vbr_level = x > 20 ? 4 : x > 10 ? 3 : x > 5 ? 2 : 1;
  } else {
    ctx->vbr_motion = 0;
    ctx->vbr_level = 0;
  }
  if (!ctx->is_ipc_case) return;
  // The position about to be coded.
  const bool p = ctx->gop[ctx->gop_pos].frame_type == 1;
  ctx->cam.nearly_still = p && x > 0 && x < 0.1f;
  if (!p) return;
  // Intra blocks in P frames only while the scene moves; the lower P MAD
  // thresholds open up with the motion level.
  ctx->intra_in_p_flag = ctx->vbr_motion ? h265IntraInPOfPicture(ctx) : 0;
  static const uint8_t kLow[5] = {0, 4, 6, 10, 12};
  for (int i = 0; i < 5; ++i) ctx->mad_thP[i] = i < 5 - ctx->vbr_level ? 0 : kLow[i];
}

void h265MotionRatio(h265_ctx* ctx) {
  if (palloc_for_img_bin_buf(ctx) != 0) return;
  ctx->memops->flush_cache(ctx->img_binary_addr_vir, ctx->img_bin_buf_len);
  h265MotionLevel(ctx, h265MaskPercent(static_cast<const uint8_t*>(ctx->img_binary_addr_vir), ctx->img_bin_buf_len));
}

// --- Motion vectors and class --------------------------------------------

H265MvStats h265CountMvWords(const uint8_t* words, int row_ctus, int mb_cols, int mb_rows) {
  H265MvStats s;
  for (int by = 0; by < mb_rows; ++by)
    for (int bx = 0; bx < mb_cols; ++bx) {
      const size_t ctu = static_cast<size_t>(by / 2) * row_ctus + bx / 2;
      const H265MvWord m = h265DecodeMvWord(vencLe32(words + (ctu * 4 + (by % 2) * 2 + bx % 2) * 4));
      if (m.intra) {
        ++s.intra;
        continue;
      }
      ++s.inter;
      if (m.mv_x == 0 && m.mv_y == 0) {
        ++s.zero;
        continue;
      }
      const int ax = std::abs(m.mv_x), ay = std::abs(m.mv_y);
      s.sum_x += m.mv_x;
      s.sum_y += m.mv_y;
      s.sum_abs_x += ax;
      s.sum_abs_y += ay;
      ++s.hist_x[std::min(ax / 16, 15)];
      ++s.hist_y[std::min(ay / 16, 15)];
    }
  const int all = s.all();
  if (all > 0) {
    s.moving_share = static_cast<float>((s.inter - s.zero) * 100.0 / all);
    s.intra_share = static_cast<float>(s.intra * 100.0 / all);
  }
  return s;
}

H265MotionClass h265MotionClassOf(const H265MvStats& s, int prev_class) {
  const int all = s.all();
  const int F = all > 0 ? std::clamp(100 - s.zero * 100 / all, 0, 100) : 0;
  int e = 3;
  for (int r = 0; r < 4; ++r) {
    if (cfg_moving_h265[r].upper > static_cast<float>(F)) {
      e = r;
      break;
    }
  }
  // Large, coherent motion: most blocks move, fast on average, and mostly
  // in one direction along an axis that moves.
  const int64_t moving = s.inter - s.zero;
  if (moving > 0 && s.moving_share > 50) {
    const int64_t mx = s.sum_abs_x / moving, my = s.sum_abs_y / moving;
    const int64_t ax = std::llabs(s.sum_x / moving), ay = std::llabs(s.sum_y / moving);
    const bool fast = mx > 50 || my > 24;
    const bool coherent = ax > 50 || ay > 24 || (mx > 0 && ax >= mx * 3 / 4) || (my > 0 && ay >= my * 3 / 4);
    if (fast && coherent) return {e, true};
  }
  if (histogram_empty(s.hist_x) && histogram_empty(s.hist_y)) return {0, false};
  int a = 0;
  if (s.intra_share < 3) {
    for (int r = e - 1; r >= 1; --r) {
      if (small_motion_share(s, r) > cfg_moving_h265[r].share) --a;
    }
  }
  if (a == 0 && small_motion_share(s, e) <= cfg_moving_h265[e].share) a = 1;
  const int c = std::clamp(e + a, prev_class - 1, prev_class + 1);
  return {std::clamp(c, 0, 3), false};
}

void h265EncMvInfoAnalyse(h265_ctx* ctx) {
  if (!ctx->is_ipc_case || ctx->cur.type != 1) return;  // I frames keep the class
  H265CameraTuning& cam = ctx->cam;
  // The buffer the engine wrote this frame's motion words into (none for
  // a P frame whose vectors no later frame reads).
  const uint32_t mv_phy = rd(ctx, H265_REG_MV_ADDR);
  void* mv = nullptr;
  for (void* b : ctx->mv_addr_vir) {
    if (b != nullptr && mv_phy != 0 && h265Phy(ctx, b) == mv_phy) mv = b;
  }
  if (mv == nullptr) {
    logw("pEnc->mvAddrVir == NULL, h264EncMotionAnalyse() function return");
  } else {
    ctx->memops->flush_cache(mv, ctx->tmv_len);
    const uint8_t* words = static_cast<const uint8_t*>(mv);
    std::vector<uint8_t>& copy = ctx->smart.tmp_mv_addr_vir;
    if (copy.size() >= static_cast<size_t>(ctx->tmv_len)) {
      std::memcpy(copy.data(), mv, static_cast<size_t>(ctx->tmv_len));
      words = copy.data();
    }
    cam.mv = h265CountMvWords(words, h265MvRowCtus(ctx->c128), ctx->mb_cols, ctx->mb_rows);
  }
  const H265MotionClass c = h265MotionClassOf(cam.mv, cam.motion_class);
  cam.motion_class = c.motion_class;
  cam.large_motion = c.large_motion;
  cam.class_intra_coef = c.large_motion ? 24 : 31;
  cam.intra_switches = c.large_motion ? 3u : 0u;
}

// --- Camera-case mode decision -------------------------------------------

float h265SmoothIntraShare(int k, float s, float m) {
  static const float kLow[4] = {0, 0.5f, 1.2f, 3}, kHigh[4] = {0.5f, 1.2f, 3, 8};
  k = std::clamp(k, 0, 3);
  const bool in_band = s >= kLow[k] && s <= kHigh[k];
  if ((in_band && m < 22) || (k > 0 && s < m / 2 && m < 22)) return m;
  return 0.7f * m + 0.3f * std::min(std::max(s, m - m / 8), 50.0f);
}

int h265ModeDecisionCoef(int k, int qp, float size_ratio, bool nearly_still) {
  int o = k > 0 && qp > 39 ? static_cast<int>(std::floor((40 - qp) / 2.0)) : 0;
  if (size_ratio > 1) o += static_cast<int>(size_ratio) * 10 - static_cast<int>(size_ratio * 10);
  o = std::clamp(o, -5, 0);
  int c = nearly_still ? 18 + o : k > 0 ? 28 + o : 23 + o;
  if (nearly_still) c -= 2;
  return c;
}

int h265EngineChromaOffset(const h265_ctx* ctx) {
  // The PPS is written once at init and the slices carry no chroma
  // offsets of their own, so the engine must code chroma with exactly the
  // signalled offset at every QP.
  return ctx->chroma_qp_offset;
}

void h265ProgramCameraTuning(h265_ctx* ctx) {
  H265CameraTuning& cam = ctx->cam;
  cam.md_on = false;
  if (!ctx->is_ipc_case) return;
  const bool p = ctx->cur.type == 1;
  const bool first = ctx->attempts <= 1;
  int intra1 = ctx->intraCoef1, merge = ctx->mergeCoef, skip = ctx->skipCoef;
  uint32_t switches = cam.intra_switches;
  if (ctx->ic_version >= 0x21010) {
    if (p) {
      if (first) cam.smoothed_share = h265SmoothIntraShare(cam.motion_class, cam.mv.intra_share, cam.smoothed_share);
      cam.md_coef = h265ModeDecisionCoef(cam.motion_class, ctx->frame_qp, cam.size_ratio, cam.nearly_still);
      intra1 = skip = cam.md_coef;
      merge = cam.md_coef + 4;
      switches = (switches | 1u) & ~2u;
      cam.md_on = true;
    } else if (first) {
      cam.smoothed_share *= 0.75f;
    }
  }
  // The first two coefficients also take the rate control's lower value of
  // a nearly still picture.
  const uint32_t c = u(cam.class_intra_coef) & 0xFFu;
  const uint32_t c01 = u(std::min(cam.class_intra_coef, ctx->ipc.intra_coef)) & 0xFFu;
  wr(ctx, H265_REG_INTRA_COEF, c01 | c01 << 8 | c << 16 | (u(intra1) & 0xFFu) << 24);
  wr(ctx, H265_REG_MERGE_SKIP_COEF, (u(merge) & 0xFFu) | (u(skip) & 0xFFu) << 8 |
                                        (ctx->ic_version < 0x21010 ? (u(ctx->old_intra_coef[0]) & 0xFFu) << 16 |
                                                                         (u(ctx->old_intra_coef[1]) & 0xFFu) << 24
                                                                   : 0u));
  const uint32_t share = static_cast<uint32_t>(std::clamp(cam.smoothed_share * 100.0f, 0.0f, 65535.0f));
  wr(ctx, H265_REG_MODE_DECISION, (switches & 3u) | share << 8);
  if (p && cam.large_motion) {
    // Large motion: the P lambda grows by a quarter.
    const uint32_t l = rd(ctx, H265_REG_LAMBDA);
    const uint32_t sad = std::min<uint32_t>((l & 0xFFFFu) * 5 / 4, 0xFFFFu);
    const uint32_t sse = std::min<uint32_t>((l >> 16) * 5 / 4, 0xFFFFu);
    wr(ctx, H265_REG_LAMBDA, sad | sse << 16);
  }
}
