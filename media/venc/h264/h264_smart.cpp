// Scene analysis and smart encoding of the second-generation H.264 encoder
// (see h264_smart.h): the per-frame hooks over the engine's statistics
// buffers and the encoder context.
#include "h264_smart.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "board/ve_regs.h"
#include "venc/venc_log.h"
#include "venc/venc_regs.h"

// Hooks run around each frame, turning the engine's output for earlier frames into settings for
// the next. Frame start prepares buffers and light state, the step before the QP derives moving
// regions and programs them, the QP step applies the camera and rc_mode 2 rules, and the
// programming step writes addresses and returns control bits. After the frame, statistics are read
// back. State lives in ctx->scene, and later hooks rely on flags set by earlier ones: roi_on and
// qp_map_frame must be settled before registers are programmed, and mv_out before the after-frame
// step reads vectors.
void H264SceneDeleter::operator()(H264Scene* s) const { delete s; }

namespace {

constexpr int kAvbrMovingRun = 2;  // moving after more than this many moving frames
constexpr int kAvbrStillRun = 9;   // still after more than this many still frames

void wr(h264Context* ctx, uint32_t off, uint32_t v) { ve_reg_write(ctx->enc_regs, off, v); }

// Created on first use without throwing, so a null result means out of memory and callers have to
// test for it.
H264Scene* scene(h264Context* ctx) {
  if (!ctx->scene) ctx->scene.reset(new (std::nothrow) H264Scene());
  return ctx->scene.get();
}

uint32_t phy(h264Context* ctx, void* vir) { return vir ? ctx->memops->ve_get_phyaddr(vir) : 0; }

// An engine buffer that lives until uninit; null (logged) when it cannot
// be had, which makes every later encode fail.
void* engine_alloc(h264Context* ctx, int size, const char* what) {
  void* p = ctx->memops->palloc(size, ctx->veOps, ctx->veCtx);
  if (p == nullptr) {
    loge("%s", what);
    ctx->status = -1;
    return nullptr;
  }
  // The buffer is cleared and flushed before anyone uses it, because some buffers are read before
  // the engine has written its first frame into them.
  std::memset(p, 0, static_cast<size_t>(size));
  ctx->memops->flush_cache(p, size);
  ctx->engine_buffers.push_back({p, size});
  return p;
}

double bits_per_frame(const h264Context* ctx) {
  return ctx->rc.frame_rate > 0 ? ctx->rc.bit_rate / ctx->rc.frame_rate : 0.0;
}

bool virtual_i_mode(const h264Context* ctx) {
  return (ctx->eGopMode == 5 || ctx->eGopMode == 6) && ctx->virtual_period > 0;
}
// With a period of 10, frames 10, 20 and so on of the GOP qualify; frame 0, the real start of the
// GOP, is excluded.
bool is_virtual_i(const h264Context* ctx) {
  return virtual_i_mode(ctx) && ctx->gop_index > 0 && ctx->gop_index % ctx->virtual_period == 0;
}
// With a period of 10 these are frames 11, 21 and so on. Index 1 would also satisfy the modulo, as
// it follows frame 0, hence the lower bound of 2.
bool after_virtual_i(const h264Context* ctx) {
  return virtual_i_mode(ctx) && ctx->gop_index > 1 && (ctx->gop_index - 1) % ctx->virtual_period == 0;
}

bool mv_wanted(const h264Context* ctx) {
  return ctx->enable_mv_info || ctx->is_ipc_case || ctx->motion.enable;
}
bool mask_wanted(const h264Context* ctx) { return ctx->use_img_bin_flag || ctx->smart_enable; }

// The coefficients are a cached result of the light state and the rate settings. A change to the
// light flag or mix factor has no effect on the targets until this runs again.
void recompute_coefficients(h264Context* ctx, H264Scene* s) {
  s->coef = h264SceneCoefficients(s->light.low_light, s->light.mix, ctx->rc_mode, ctx->bitRate,
                                  ctx->maxBitRate, ctx->quality);
}

// --- Regions of interest ---------------------------------------------

struct RoiOut {
  int enable;
  int qp;
  int mode;
  H264MbRect rect;
};

// Converts a pixel rectangle to inclusive MB bounds, rounding position and size down separately.
// Left 40 with width 50 gives MBs 2 to 4 (40/16 = 2, 50/16 = 3). Sizes under 16 would give an end
// before the start, so such regions are disabled.
RoiOut roi_of(int32_t enable, int32_t qp, int mode, int32_t left, int32_t top, int32_t width, int32_t height) {
  RoiOut r{};
  r.enable = enable != 0 && width >= 16 && height >= 16 && left >= 0 && top >= 0;
  r.qp = qp;
  r.mode = mode;
  r.rect.left = left / 16;
  r.rect.right = left / 16 + width / 16 - 1;
  r.rect.top = top / 16;
  r.rect.bottom = top / 16 + height / 16 - 1;
  return r;
}

// Programs the frame's regions; true when one is enabled.
bool program_roi(h264Context* ctx, H264Scene* s) {
  RoiOut out[8] = {};
  if (ctx->smart_enable) {
    // Smart regions replace the configured ones from the third frame on.
    if (ctx->frame_counter >= 2) {
      for (size_t i = 0; i < s->regions.size() && i < 8; ++i) out[i] = RoiOut{1, 0, 0, s->regions[i]};
    }
  } else if (ctx->input.bUseInputBufferRoi) {
    for (int i = 0; i < 8; ++i) {
      const VencRoiRegion& r = ctx->input.roi[i];
      out[i] = roi_of(r.bEnable, r.nQPoffset, r.bRoiMode, r.nLeft, r.nTop, r.nWidth, r.nHeight);
    }
  } else {
    for (int i = 0; i < 8; ++i) {
      const H264RoiRecord& r = ctx->roi[i];
      out[i] = roi_of(r.enable, r.qp, r.mode, r.left, r.top, r.width, r.height);
    }
  }
  const bool old_engine = ctx->ic_version < 0x21010;
  const int count = old_engine ? 4 : 8;
  uint32_t qp_words[2] = {0, 0}, enable = 0;
  for (int i = 0; i < count; ++i) {
    const RoiOut& r = out[i];
    // Ends are clipped to the picture, but starts are not: a region that begins beyond the last MB
    // ends up with start greater than end and is switched off by the next test.
    const int right = std::min(r.rect.right, ctx->mb_cols - 1), bottom = std::min(r.rect.bottom, ctx->mb_rows - 1);
    const bool on = r.enable && r.rect.left <= right && r.rect.top <= bottom;
    uint32_t byte = old_engine ? (static_cast<uint32_t>(r.qp) & 0x3Fu)
                               : ((static_cast<uint32_t>(r.qp) & 0x7Fu) | (r.mode ? 0x80u : 0u));
    // A delta of -3 masks to 0x3D; adding bit 6 gives 0x7D, the same low seven bits the newer
    // engine receives.
    if (old_engine && (r.qp & 0x20)) byte |= 0x40u;  // keep the sign of a 6-bit delta
    qp_words[i / 4] |= byte << (8 * (i % 4));
    uint32_t rect = 0;
    if (on) {
      enable |= 1u << i;
      rect = (static_cast<uint32_t>(r.rect.left) & 0xFFu) | (static_cast<uint32_t>(right) & 0xFFu) << 8 |
             (static_cast<uint32_t>(r.rect.top) & 0xFFu) << 16 | (static_cast<uint32_t>(bottom) & 0xFFu) << 24;
    }
    // The rectangle is written for disabled slots too, as zero, so no region of an earlier frame
    // stays in the registers.
    wr(ctx, H264_REG_ROI_RECT0 + 4 * static_cast<uint32_t>(i), rect);
  }
  for (int i = count; i < 8; ++i) wr(ctx, H264_REG_ROI_RECT0 + 4 * static_cast<uint32_t>(i), 0);
  wr(ctx, H264_REG_ROI_QP0, qp_words[0]);
  wr(ctx, H264_REG_ROI_QP1, qp_words[1]);
  wr(ctx, H264_REG_ROI_EN, enable);
  return enable != 0;
}

// --- Smart function ------------------------------------------------------

void update_smart_state(h264Context* ctx, H264Scene* s) {
  if (ctx->rc_mode != 2 || ctx->gop_index < 3 || ctx->mb_count <= 0) return;
  if (static_cast<double>(s->moving_area) / ctx->mb_count > 0.5) {
    ++s->smart_moving;
    s->smart_still = 0;
    if (s->smart_moving > kAvbrMovingRun) s->smart_state = 1;
  } else {
    ++s->smart_still;
    s->smart_moving = 0;
    if (s->smart_still > kAvbrStillRun) s->smart_state = 0;
  }
}

// Fills one byte per MB with the background value and then overwrites the moving regions. Both
// carry the same QP and, for QPs up to 51, differ only in bit 6: q = 30 gives 0xDE outside and
// 0x9E inside. Region ends are inclusive and are cut at the picture edge here.
void write_qp_map(h264Context* ctx, H264Scene* s, int q) {
  auto* map = static_cast<uint8_t*>(ctx->ctu_mode_ctrl_addr_vir);
  const int cols = ctx->mb_cols;
  std::memset(map, 0xC0 | (q & 0x3F), static_cast<size_t>(ctx->mb_count));
  for (const H264MbRect& r : s->regions)
    for (int y = r.top; y <= r.bottom && y < ctx->mb_rows; ++y)
      for (int x = r.left; x <= r.right && x < cols; ++x) map[y * cols + x] = static_cast<uint8_t>(0x80 | (q & 0x7F));
  ctx->memops->flush_cache(map, ctx->mb_count);
}

// Chooses between two ways of applying the QP in rc_mode 2. On a map frame the adjusted value goes
// into the per-MB map and the caller's QP is returned unchanged; on other frames the returned QP
// itself is replaced. Both ways store prev_avbr_qp, which limits the next frame in the moving
// state.
int avbr_qp(h264Context* ctx, H264Scene* s, int qp) {
  s->qp_map_frame = false;
  const bool map_frame = s->smart_state != 1 && ctx->gop_index > 1 && ctx->frame_counter != 2 && !is_virtual_i(ctx);
  if (map_frame) {
    if (ctx->ctu_mode_ctrl_addr_vir == nullptr) {
      ctx->ctu_mode_ctrl_addr_vir = engine_alloc(ctx, ctx->mb_count, "p_enc->ctu_mode_ctrl_addr_vir Palloc failed");
    }
    // Takes the highest of the rate control's QP, the minimum and the quality floor, which a
    // re-encode raises by its level. The maximum is applied last, so it wins over the floor.
    int q = std::max({qp, ctx->qp_min, ctx->quality_qp + (ctx->rencode ? ctx->rencode_level : 0)});
    q = std::min(q, ctx->qp_max);
    // If the map could not be allocated, qp_map_frame stays false and the engine is not pointed at
    // a null map.
    if (ctx->ctu_mode_ctrl_addr_vir != nullptr) {
      write_qp_map(ctx, s, q);
      s->qp_map_frame = true;
    }
    s->prev_avbr_qp = q;
    return qp;
  }
  if (s->smart_state == 1) {
    // While the scene moves, the QP may fall by at most 3 per frame. From 40 with a requested 30,
    // successive frames get 37, 34, 31 and 30, since each result becomes the next limit; increases
    // pass at once.
    qp = std::max(qp, s->prev_avbr_qp - 3);
  } else if (is_virtual_i(ctx)) {
    const int b = ctx->avbr_base_qp;
    qp = b - (b < 26 ? 1 : b < 30 ? 2 : b <= 34 ? 3 : 4);
  } else {
    qp = ctx->avbr_base_qp;
  }
  qp = std::clamp(qp, ctx->qp_min, ctx->qp_max);
  s->prev_avbr_qp = qp;
  return qp;
}

// --- Frame registers -----------------------------------------------------

void program_mb_rc(h264Context* ctx) {
  const bool enabled = !ctx->fixQp_flag && ctx->rc_mode != 4 && ctx->out_height <= 4096;
  const bool run = enabled && ctx->frame_counter > 0 && !(ctx->is_ipc_case && ctx->slice_type == 2) &&
                   ctx->mbRateCtrlAddVir != nullptr;
  auto* buf = static_cast<uint8_t*>(ctx->mbRateCtrlAddVir);
  wr(ctx, H264_REG_MBRC_ADDR, phy(ctx, buf));
  if (!run) {
    wr(ctx, H264_REG_MBRC_CTRL, 0);
    return;
  }
  int target = ctx->rc.target;
  if (ctx->TemporalSVC && ctx->svc_words[0]) {
    target = h264LayerTargetBits(target, ctx->TemporalSVC, ctx->svc_words, ctx->gop_index - ctx->pskip_in_gop);
    ctx->rc.target = target;
  }
  const int rows = ctx->mb_rows;
  // The table starts at byte 512 and holds rows - 1 entries of 12 bytes, so it ends at rows x 12 +
  // 500, the length flushed. This flush comes before the CPU reads the engine's complexities; the
  // one after the build makes the new table visible to the engine.
  ctx->memops->flush_cache(buf, rows * 12 + 500);
  uint16_t complexity[256];
  // The complexities are 16-bit little-endian values at the start of the buffer. 256 rows take
  // exactly the 512 bytes before the table, and a height of 4096 gives exactly 256 rows.
  const int n = std::min(rows, 256);
  for (int r = 0; r < n; ++r) complexity[r] = static_cast<uint16_t>(buf[2 * r] | buf[2 * r + 1] << 8);
  h264BuildRowTable(complexity, n, buf + kH264RowTableOffset);
  ctx->memops->flush_cache(buf, rows * 12 + 500);
  // A negative target is raised to 0 first, otherwise its low 24 bits would look like a very large
  // one.
  wr(ctx, H264_REG_MBRC_CTRL, (static_cast<uint32_t>(std::max(target, 0)) & 0xFFFFFFu) | H264_MBRC_ENABLE);
}

void program_3d_filter(h264Context* ctx) {
  const int level = ctx->filter3d_level;
  if (level <= 0) {
    const int c = ctx->mb_cols;
    // Thresholds are multiples of the MB column count, cut to ten bits. For 120 columns the four
    // values are 12, 72, 312 and 384.
    auto th = [c](double f) { return static_cast<uint32_t>(f * c) & 0x3FFu; };
    wr(ctx, H264_REG_3DF_READ, 0);
    wr(ctx, H264_REG_3DF_WRITE, 0);
    wr(ctx, H264_REG_3DF_STRENGTH, 0);
    wr(ctx, H264_REG_MOTION_TH0, th(0.1) | th(0.6) << 16);
    wr(ctx, H264_REG_MOTION_TH1, th(2.6) | th(3.2) << 16);
    return;
  }
  // Only two state buffers exist while up to four pictures take turns;
  // the paths with a long-term picture keep both sides on the first one.
  const bool first_only = ctx->lt || ctx->eGopMode == 3;
  const int read = first_only ? 0 : h264Filter3dBuffer(ctx->ref_idx);
  const int write = first_only ? 0 : h264Filter3dBuffer(ctx->rec_idx);
  void* rbuf = ctx->_3dFilterAddVir[read];
  void* wbuf = ctx->_3dFilterAddVir[write];
  // Only a P frame after the first one has a reference to filter against. Other frames get a read
  // address of 0 but still have a write buffer.
  const bool temporal = ctx->frame_counter > 0 && ctx->slice_type == 0;
  if (rbuf != nullptr && temporal) {
    // Twelve bytes per MB, with the column count rounded up to a multiple of 8: 45 columns are
    // stored as 48.
    const int size = ctx->mb_rows * 12 * ((ctx->mb_cols + 7) / 8 * 8);
    std::memset(rbuf, h264Filter3dFill(level), static_cast<size_t>(size));
    ctx->memops->flush_cache(rbuf, size);
  }
  wr(ctx, H264_REG_3DF_READ, temporal ? phy(ctx, rbuf) : 0);
  wr(ctx, H264_REG_3DF_WRITE, phy(ctx, wbuf));
  // The strength depends on cur_qp, so the frame's QP must be final before this runs.
  wr(ctx, H264_REG_3DF_STRENGTH, h264Filter3dStrength(level, ctx->cur_qp) & 0xFFFFu);
}

// --- IPC QP rules ------------------------------------------------------------

// The camera case's P QP: the last one, stepped by how far the last P
// frame missed its target. A frame under its target lowers it only while
// the GOP has bits left: on a still scene every P frame stays under, and
// the QP went on falling while the I frames and the first P frame after
// each (which codes the whole picture again at that QP) ran the stream to
// one and a half to five times its rate. `qp` is the rate control's
// choice, kept for the first P frame.
int ipc_qp(h264Context* ctx, H264Scene* s, int qp) {
  if (ctx->slice_type == 2) return 36;
  if (ctx->last_p_bits <= 0) return qp;
  qp = ctx->last_p_qp;
  const double target = s->ipc.p_target;
  if (target > 0 && ctx->last_p_bits > 0) {
    const double ratio = ctx->last_p_bits / target;
    if (ratio > 1.2 || (ratio < 0.8 && !ctx->rc.spent)) {
      // The step is five times the relative miss, truncated towards zero and capped at +10. A
      // ratio of 1.5 gives +2, 3.0 or more gives +10, and 0.5 gives -2. Ratios from 0.8 to 1.2
      // keep the last QP, and the 10 to 50 limits apply only when a step is taken.
      qp = std::clamp(qp + std::min(static_cast<int>((ratio - 1) * 5), 10), 10, 50);
    }
  }
  return qp;
}

}  // namespace

// Discards all scene state, including run counters, regions and camera targets, and then derives
// the coefficients from the reset light state. Engine buffers belong to the context and are not
// touched.
void h264SceneInit(h264Context* ctx) {
  H264Scene* s = scene(ctx);
  if (s == nullptr) return;
  *s = H264Scene();
  std::copy(cfg_moving, cfg_moving + 4, s->moving);
  recompute_coefficients(ctx, s);
}

// Safe to call on every frame: once the buffer exists it returns at once, and after a failure the
// next call tries again.
int palloc_for_img_bin_buf(h264Context* ctx) {
  if (ctx->img_binary_addr_vir != nullptr) return 0;
  ctx->img_bin_buf_len = h264MaskSize(ctx->mb_count);
  ctx->img_binary_addr_vir = engine_alloc(ctx, ctx->img_bin_buf_len, "h264Context->img_binary_addr_vir Palloc failed");
  return ctx->img_binary_addr_vir ? 0 : -1;
}

// The host MV list of 16 bytes per MB; false (logged) when it cannot be had.
static bool mv_list_ready(h264Context* ctx, H264Scene* s, const char* failure) {
  const size_t n = static_cast<size_t>(ctx->mb_count);
  // The list is reallocated only when the MB count differs from its current size, so normal frames
  // reuse it.
  if (s->mv_list.size() == n) return true;
  try {
    s->mv_list.assign(n, {});
  } catch (const std::bad_alloc&) {
    loge("%s", failure);
    return false;
  }
  return true;
}

int init_smart_func(h264Context* ctx) {
  H264Scene* s = scene(ctx);
  if (s == nullptr) return -1;
  // A map that cannot be had leaves the smart function without regions;
  // the frames are still encoded.
  if (!s->maps_ready) s->maps_ready = h264SmartMapsInit(&s->maps, ctx->mb_count);
  // The result is ignored on purpose: motion detection asks for the list again and reports the
  // failure itself.
  mv_list_ready(ctx, s, "malloc mv_list error");
  return 0;
}

int h264SceneFrameStart(h264Context* ctx) {
  H264Scene* s = scene(ctx);
  if (s == nullptr) return -1;
  if (ctx->is_ipc_case) {
    h264LightUpdate(&s->light, ctx->input.envInfo[0], ctx->lv_adj_th);
    if (ctx->slice_type == 2) {
      h264LightAtIFrame(&s->light, ctx->lv_adj_th);
      recompute_coefficients(ctx, s);
    }
  }
  if (mask_wanted(ctx)) {
    if (palloc_for_img_bin_buf(ctx) != 0) return -1;
    if (ctx->smart_enable && init_smart_func(ctx) != 0) return -1;
    if (ctx->rc_mode == 1) {
      ctx->memops->flush_cache(ctx->img_binary_addr_vir, ctx->img_bin_buf_len);
      // At this point the mask still holds the output of an earlier P frame, so the VBR motion
      // level lags the picture being encoded. It has to be read before the engine overwrites it.
      h264VbrMotionUpdate(&s->vbr, static_cast<const uint8_t*>(ctx->img_binary_addr_vir), ctx->img_bin_buf_len);
    }
  }
  // Allocated only once MB sums have been requested, which can happen in the middle of a stream.
  if (ctx->mb_sum_on && ctx->ctu_info_output_addr_vir == nullptr) {
    const int size = ctx->out_height * 6 * ((ctx->out_width + 127) / 128 * 128);
    ctx->ctu_info_output_addr_vir = engine_alloc(ctx, size, "p_enc->ctu_info_output_addr_vir Palloc failed");
    if (ctx->ctu_info_output_addr_vir == nullptr) return -1;
  }
  return 0;
}

// Rebuilds the regions from the latest mask: clean up and seed, grow boxes, keep the largest. On
// any failure it returns -1 and leaves the previous regions in place.
int h264MorphologyFilter(h264Context* ctx) {
  H264Scene* s = scene(ctx);
  if (s == nullptr || !s->maps_ready || ctx->img_binary_addr_vir == nullptr) return -1;
  ctx->memops->flush_cache(ctx->img_binary_addr_vir, ctx->img_bin_buf_len);
  if (h264MorphologyPass(&s->maps, static_cast<const uint8_t*>(ctx->img_binary_addr_vir), ctx->mb_cols,
                         ctx->mb_rows) != 0)
    return -1;
  s->regions = h264LargestRegions(h264GrowRegions(&s->maps, ctx->mb_cols, ctx->mb_rows));
  return 0;
}

void h264ProgramSmartThresholds(h264Context* ctx, bool on) {
  // Bit 0 is the switch, bits 8 to 15 hold the first threshold and bits 16 to 23 the second.
  wr(ctx, H264_REG_INIT_SMART, (on ? 1u : 0u) | (static_cast<uint32_t>(ctx->smart_th1) & 0xFFu) << 8 |
                                   (static_cast<uint32_t>(ctx->smart_th2) & 0xFFu) << 16);
  wr(ctx, H264_REG_MOTION_SEARCH0, ctx->smart_engine_flag);
  wr(ctx, H264_REG_MOTION_SEARCH0 + 4, static_cast<uint32_t>(ctx->smart_engine_words[0]));
  wr(ctx, H264_REG_MOTION_SEARCH0 + 8, static_cast<uint32_t>(ctx->smart_engine_words[1]));
}

void h264SceneBeforeQp(h264Context* ctx) {
  H264Scene* s = scene(ctx);
  if (s == nullptr) return;
  // A re-encode of the same frame skips this block, so the regions are not widened twice and the
  // moving and still runs do not count one frame twice.
  if (ctx->smart_enable && !ctx->rencode && ctx->gop_index > 1 && ctx->frame_counter != 2) {
    if (after_virtual_i(ctx)) {
      h264WidenRegions(&s->regions, ctx->mb_cols, ctx->mb_rows);
    } else if (h264MorphologyFilter(ctx) != 0) {
      loge("H264UpdateSmartFuntion error");
    }
    // The area must be refreshed before the state update that compares it with the MB count. After
    // a failed filter it is the area of the regions kept from before.
    s->moving_area = h264RegionsArea(s->regions);
    update_smart_state(ctx, s);
    h264ProgramSmartThresholds(ctx, true);
  }
  // Runs for every frame, smart or not, and after the region update, since the smart path programs
  // s->regions.
  s->roi_on = program_roi(ctx, s);
}

int h264SceneAdjustQp(h264Context* ctx, int qp) {
  H264Scene* s = scene(ctx);
  if (s == nullptr) return qp;
  // Cleared here because avbr_qp runs only in rc_mode 2; a flag left from an earlier frame would
  // enable an outdated map.
  s->qp_map_frame = false;
  if (ctx->is_ipc_case && !ctx->fixQp_flag && ctx->rc_mode != 4) qp = ipc_qp(ctx, s, qp);
  if (ctx->rc_mode == 2 && !ctx->fixQp_flag) qp = avbr_qp(ctx, s, qp);
  // 0 to 51 is the QP range of 8-bit H.264, enforced whichever rules ran above.
  return std::clamp(qp, 0, 51);
}

float h264VbrScaledBitRate(const h264Context* ctx, float bit_rate) {
  const H264Scene* s = ctx->scene.get();
  if (ctx->rc_mode != 1 || ctx->is_ipc_case || ctx->slice_type != 0 || s == nullptr) return bit_rate;
  static const float kLevel[4] = {0.0f, 1.0f, 1.2f, 1.6f};
  if (s->vbr.level == 0) {
    const int q = (ctx->quality >= 1 && ctx->quality <= 10) ? ctx->quality : 5;
    return bit_rate * static_cast<float>(q) / 10.0f;
  }
  return bit_rate * kLevel[std::clamp(s->vbr.level, 1, 3)];
}

// Writes each output address or 0, so an output that is off for this frame cannot reuse an old
// address. The returned bits are for the caller to merge into the control register.
uint32_t h264SceneProgramFrame(h264Context* ctx) {
  H264Scene* s = scene(ctx);
  uint32_t ctrl = 0;
  if (s == nullptr) return ctrl;
  // Remembers whether this frame really outputs vectors; the analysis after the frame trusts this
  // flag rather than the settings.
  s->mv_out = mv_wanted(ctx) && ctx->mvAddrVir != nullptr;
  wr(ctx, H264_REG_MV_ADDR, s->mv_out ? phy(ctx, ctx->mvAddrVir) : 0);
  const bool mask_out = ctx->slice_type == 0 && ctx->img_binary_addr_vir != nullptr;
  wr(ctx, H264_REG_BIN_ADDR, mask_out ? phy(ctx, ctx->img_binary_addr_vir) : 0);
  wr(ctx, H264_REG_MBINFO_ADDR, ctx->mb_sum_on ? phy(ctx, ctx->ctu_info_output_addr_vir) : 0);
  program_mb_rc(ctx);
  program_3d_filter(ctx);
  if (s->qp_map_frame) {
    wr(ctx, H264_REG_QPMAP_ADDR, phy(ctx, ctx->ctu_mode_ctrl_addr_vir));
    ctrl |= H264_CTRL_QPMAP_EN;
  }
  if (s->roi_on) ctrl |= H264_CTRL_ROI_EN;
  return ctrl;
}

void h264EncMotionAnalyse(h264Context* ctx) {
  H264Scene* s = scene(ctx);
  if (s == nullptr) return;
  // Reset before the checks, so that a frame without vectors leaves zero counts rather than those
  // of the previous frame.
  s->ipc.counts = H264MotionCounts();
  if (ctx->mvAddrVir == nullptr || !s->mv_out) {
    loge("pEnc->mvAddrVir == NULL, h264EncMotionAnalyse() function return");
    return;
  }
  ctx->memops->flush_cache(ctx->mvAddrVir, ctx->tmv_len);
  s->ipc.counts = h264CountMotion(static_cast<const uint8_t*>(ctx->mvAddrVir), ctx->mb_cols, ctx->mb_rows);
}

// Expects mvAddrVir to be present, which the caller ensures through mv_out. Results go to both
// s->md, which carries the still count between frames, and ctx->motion_result.
int h264EncMotionDetectVBR(h264Context* ctx) {
  H264Scene* s = scene(ctx);
  if (s == nullptr) return -1;
  if (!mv_list_ready(ctx, s, "malloc the mv_list error!")) {
    s->md.result = -1;
    ctx->motion_result = -1;
    return -1;
  }
  ctx->memops->flush_cache(ctx->mvAddrVir, ctx->tmv_len);
  const auto* mv = static_cast<const uint8_t*>(ctx->mvAddrVir);
  for (int y = 0; y < ctx->mb_rows; ++y)
    for (int x = 0; x < ctx->mb_cols; ++x)
      s->mv_list[static_cast<size_t>(y) * ctx->mb_cols + x] = h264DecodeMvEntry(h264MvEntryAt(mv, ctx->mb_cols, x, y));
  const H264MotionDetect& m = ctx->motion;
  H264MotionDetectParams p{m.m_ratio, m.s_ratio, m.max_s_frame, m.mv64x64_ratio, m.mvX_th, m.mvY_th};
  ctx->motion_result = h264MotionDetect(s->mv_list, ctx->mb_cols, ctx->mb_rows, ctx->pic_coding_mode, p, &s->md);
  return ctx->motion_result;
}

void h264SceneIpcIFrame(h264Context* ctx, uint32_t bytes) {
  H264Scene* s = scene(ctx);
  if (s == nullptr) return;
  const int64_t since = s->ipc.last_i_frame >= 0 ? ctx->frame_counter - s->ipc.last_i_frame : 0;
  h264IpcIFrame(&s->ipc, s->coef, bytes, ctx->bitRate, bits_per_frame(ctx), since, ctx->idr, ctx->sensor_type,
                s->light);
  s->ipc.last_i_frame = ctx->frame_counter;
  ctx->rc.ipc_i_target = s->ipc.i_target;
  ctx->rc.ipc_p_target = s->ipc.p_target;
}

void h264SceneAfterFrame(h264Context* ctx) {
  H264Scene* s = scene(ctx);
  if (s == nullptr) return;
  if (ctx->is_ipc_case) {
    s->ipc.gop_bits += ctx->frame_bits;
    if (ctx->slice_type == 2) {
      ctx->rc.last_i_bits = ctx->frame_bits;
    } else {
      // The counts must be fresh before the P allocation, which derives the motion class from
      // them.
      h264EncMotionAnalyse(ctx);
      const int dqp = h264IpcPFrame(&s->ipc, s->coef, bits_per_frame(ctx), ctx->rc_mode == 1 ? s->vbr.level : -1);
      // The change is 0, -1 or -2, so only the lower limit needs checking.
      ctx->cur_qp = std::max(ctx->cur_qp + dqp, ctx->qp_min);
      ctx->rc.ipc_i_target = s->ipc.i_target;
      ctx->rc.ipc_p_target = s->ipc.p_target;
    }
  }
  if (ctx->mb_sum_on && ctx->ctu_info_output_addr_vir != nullptr) {
    ctx->memops->flush_cache(ctx->ctu_info_output_addr_vir, ctx->mb_count * 6);
    auto* info = static_cast<VencMBInfo*>(ctx->mb_info_out);
    // The sums are wanted even when the caller supplied no record buffer, so the conversion then
    // runs with a null output.
    h264ConvertMbInfo(static_cast<const uint8_t*>(ctx->ctu_info_output_addr_vir), ctx->mb_count,
                      info ? info->p_para : nullptr, &s->sums);
    if (info) info->num_mb = static_cast<uint32_t>(ctx->mb_count);
  }
  if (ctx->slice_type == 0 && ctx->pic_coding_mode == 0 && ctx->motion.enable && s->mv_out) {
    h264EncMotionDetectVBR(ctx);
  }
}

int h264SceneGetParameter(h264Context* ctx, int index, void* p) {
  H264Scene* s = scene(ctx);
  switch (index) {
    case VENC_IndexParamMBSumInfoOutput:
      if (p == nullptr) {
        loge("pointer of VencMBSumInfo can't be NULL");
        return -1;
      }
      // The first query switches the collection on for later frames, so the sums it returns are
      // those held so far, not a measurement it triggered.
      ctx->mb_sum_on = 1;
      if (s != nullptr) {
        *static_cast<VencMBSumInfo*>(p) = s->sums;
      } else {
        *static_cast<VencMBSumInfo*>(p) = VencMBSumInfo{};
      }
      return 0;
    // Both requests copy raw engine data into the caller's buffer and return its length in bytes,
    // not 0. A buffer that is too small is refused rather than filled partly.
    case VENC_IndexParamGetBinImageData:
    case VENC_IndexParamGetMvInfoData: {
      const bool mask = index == VENC_IndexParamGetBinImageData;
      auto* out = static_cast<VencEngineDataBuf*>(p);
      void* src = mask ? ctx->img_binary_addr_vir : ctx->mvAddrVir;
      const int len = mask ? ctx->img_bin_buf_len : ctx->tmv_len;
      if (src == nullptr || len <= 0) {
        loge("h264 index %d: the engine has written no such data", index);
        return -1;
      }
      if (out->buf == nullptr || out->max_size < len) {
        if (mask) {
          loge("max_size[%d] is not enought than img_bin_buf_len[%d]", out->max_size, len);
        } else {
          loge("max_size[%d] is not enought than tmv_len[%d]", out->max_size, len);
        }
        return -1;
      }
      ctx->memops->flush_cache(src, len);
      std::memcpy(out->buf, src, static_cast<size_t>(len));
      return len;
    }
    default:
      return -1;
  }
}
