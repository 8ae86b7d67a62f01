// Per-frame encoding of the H.265 encoder: the encode operation, the
// reference slots, the QP choice, the engine programming and run, super
// frames, null frames for input gaps and the queueing of encoded frames.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "board/ve_h265_regs.h"
#include "board/ve_regs.h"
#include "h265_context.h"
#include "venc/venc_log.h"

namespace {

void wr(h265_ctx* ctx, uint32_t off, uint32_t v) { ve_reg_write(ctx->enc_regs, off, v); }
uint32_t rd(h265_ctx* ctx, uint32_t off) { return ve_reg_read(ctx->enc_regs, off); }
int fps_of(const h265_ctx* ctx) { return std::max(1, ctx->frame_rate / 1000); }
bool fixed_qp(const h265_ctx* ctx) { return ctx->fixQp_flag || ctx->rc_mode == 4; }
int64_t interval_us(const h265_ctx* ctx) {
  return ctx->frame_rate > 0 ? static_cast<int64_t>(1000000000LL / ctx->frame_rate) : 33333;
}
int64_t now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}
uint32_t u(int v) { return static_cast<uint32_t>(v); }

// --- Picture input ------------------------------------------------------

}  // namespace

int h265InputMbRows(const h265_ctx* ctx) {
  const int h = static_cast<int>(ctx->base.nInputHeight);
  int rows = (h + 15) / 16;
  if (h % 16 != 0 && (ctx->rotage_angle != 0 || rows != ctx->mb_rows)) --rows;
  return std::max(rows, 1);
}

namespace {

int set_isp_info(h265_ctx* ctx) {
  const VencInputBuffer& in = ctx->input;
  IspSettings s = ctx->isp_param;
  s.ic_version = ctx->ic_version;
  s.pixel_format = in.bColorFormatOverride ? in.eColorFormat : ctx->base.eInputFormat;
  int src_w = static_cast<int>(ctx->base.nInputWidth), src_h = static_cast<int>(ctx->base.nInputHeight);
  const int stride = static_cast<int>(ctx->base.nStride ? ctx->base.nStride : ctx->base.nInputWidth);
  uint32_t y = in.pAddrPhyY, c = in.pAddrPhyC;
  if (ctx->gray_chroma && ctx->encPicAddrCVirGray != nullptr) c = h265Phy(ctx, ctx->encPicAddrCVirGray);
  uint32_t c2 = c + static_cast<uint32_t>(stride * src_h / 4);
  s.crop_left_rem = s.crop_top_rem = 0;
  const VencCropInfo& k = in.sCropInfo;
  const bool crop = in.bEnableCorp && !(k.nLeft == 0 && k.nTop == 0 && k.nWidth == src_w && k.nHeight == src_h);
  if (crop) {
    if (k.nLeft < 0 || k.nTop < 0 || k.nLeft + k.nWidth > src_w || k.nTop + k.nHeight > src_h || k.nWidth < 32 ||
        k.nHeight < 32) {
      loge("[%s,%d],the crop parameter error!    crop_left=%d,crop_top=%d,crop_width=%d,                "
           "crop_height=%d,input_width=%d,input_height=%d..",
           __func__, __LINE__, k.nLeft, k.nTop, k.nWidth, k.nHeight, src_w, src_h);
      return -1;
    }
    const int L = k.nLeft / 16 * 16, T = k.nTop / 8 * 8;
    s.crop_left_rem = k.nLeft - L;
    s.crop_top_rem = k.nTop - T;
    y += u(T * stride + L);
    switch (s.pixel_format) {
      case VENC_PIXEL_YUV420SP:
      case VENC_PIXEL_YVU420SP: c += u(stride * (T / 2) + L); break;
      case VENC_PIXEL_YUV420P:
      case VENC_PIXEL_YVU420P:
        c += u(stride / 2 * (T / 2) + L / 2);
        c2 += u(stride / 2 * (T / 2) + L / 2);
        break;
      default: loge("this colorFormat can't allocate the correct phyAddress of chroma"); break;
    }
    src_w = k.nWidth / 8 * 8;
    src_h = k.nHeight / 8 * 8;
  }
  if (!crop) {
    // The engine reads whole MB rows of the input: a scaled or rotated
    // picture is given the rows before a partial last one, counted afresh
    // from the input height at every IDR.
    if (ctx->cur.type == 18 || ctx->in_mb_rows_enc == 0) ctx->in_mb_rows_enc = h265InputMbRows(ctx);
    src_h = std::min(src_h, ctx->in_mb_rows_enc * 16);
  }
  s.src_width = src_w;
  s.src_height = src_h;
  s.dst_width = ctx->out_w;
  s.dst_height = ctx->out_h;
  s.stride = stride;
  s.rotation = ctx->rotage_angle / 90;
  s.src_y = y;
  s.src_c = c;
  s.src_c2 = c2;
  s.option_word = u(ctx->isp_word);
  if (ctx->color_conv) s.csc_code = ctx->color_conv;
  SetIspRegister(ctx->isp, &s);
  return 0;
}

// --- Reference slots ----------------------------------------------------

using Slot = h265_ctx::Slot;

void set_slot(h265_ctx* ctx, int i, Slot s) {
  ctx->ref_slots[static_cast<size_t>(i)] = s;
  ctx->rec_slots[static_cast<size_t>(i)] = s;
}

void set_status(h265_ctx* ctx, int i, int status) {
  ctx->ref_slots[static_cast<size_t>(i)].status = status;
  ctx->rec_slots[static_cast<size_t>(i)].status = status;
}

// Slots in use holding `poc`; only the first one for POC 0.
template <typename F>
void for_poc(h265_ctx* ctx, int poc, F f) {
  for (int i = 0; i < static_cast<int>(ctx->ref_slots.size()); ++i) {
    const Slot& s = ctx->ref_slots[static_cast<size_t>(i)];
    if (s.status == 0 || s.poc != poc) continue;
    f(i);
    if (poc == 0) return;
  }
}

void init_slots(h265_ctx* ctx) {
  const int n = static_cast<int>(ctx->ref_slots.size());
  const VencH265GopEntry& e = ctx->gop[ctx->cur.position];
  const int poc = ctx->cur.poc, type = ctx->cur.type;
  if (ctx->frame_total == 0 && ctx->first_frame) {
    for (int i = 0; i < n; ++i) set_slot(ctx, i, {});
    set_slot(ctx, 0, {0, 1, 18});
    ctx->rec_slot = 0;
    ctx->st_slot = 0;
    ctx->lt_slot = -1;
    return;
  }
  const int prev_rec = ctx->rec_slot;
  if (type == 18) {
    for (int i = 0; i < n; ++i) set_status(ctx, i, 0);
    ctx->lt_slot = -1;
  } else {
    for (int k = 0; k < std::clamp(e.num_pairs, 0, 5); ++k) {
      const int target = poc + e.pairs[k].delta_poc;
      const int use = e.pairs[k].use;
      if (use == 0) {
        // A structure may drop and name as its long-term picture the same
        // POC (mode 6 where P mod I is 2): the picture stays, as it does for
        // the decoder, whose set lists it as long-term.
        if (e.lt_flag && target == e.lt_poc) continue;
        bool done = false;
        for_poc(ctx, target, [&](int i) {
          if (!done) set_status(ctx, i, 0);
          done = true;
        });
      } else if (use == 1 || (use == 4 && (ctx->eGopMode == 5 || ctx->eGopMode == 6))) {
        for_poc(ctx, target, [&](int i) {
          set_status(ctx, i, 1);
          ctx->st_slot = i;
        });
      } else if (use == 2) {
        for_poc(ctx, target, [&](int i) { set_status(ctx, i, 2); });
      }
    }
    if (e.lt_flag && type == 1) {
      int found = -1;
      for_poc(ctx, e.lt_poc, [&](int i) {
        found = i;
        if (i != ctx->st_slot) set_status(ctx, i, 4);
      });
      for (int i = 0; i < n; ++i) {
        if (i != found && ctx->ref_slots[static_cast<size_t>(i)].status == 4) set_status(ctx, i, 0);
      }
      ctx->lt_slot = found;
    } else {
      ctx->lt_slot = -1;
    }
  }
  int rec = -1;
  for (int i = 0; i < n && rec < 0; ++i) {
    const Slot& s = ctx->ref_slots[static_cast<size_t>(i)];
    if (s.status != 0) continue;
    if (type != 1 && (s.poc == poc - 1 || s.poc == ctx->idr_period - 1) && n > 1) continue;
    rec = i;
  }
  // A frame coded again (a dropped super frame or a failed attempt) finds
  // its own slot in use: it takes any slot that is not a reference.
  for (int i = 0; i < n && rec < 0; ++i) {
    if (i != ctx->st_slot && i != ctx->lt_slot) rec = i;
  }
  if (rec < 0) rec = 0;
  if (type == 18) ctx->st_slot = prev_rec;
  ctx->rec_slot = rec;
  set_slot(ctx, rec, {poc, 1, type});
}

// --- QP -----------------------------------------------------------------

// The frame QP stays within the configured range whatever path chose it
// (the camera case's fixed I-frame QP, a re-encode's raise, a dropped super
// frame's step): a rate the content cannot reach must not take the stream
// outside what its user allowed. Fixed QP keeps its own values.
int hold_qp(const h265_ctx* ctx, int q) {
  q = std::clamp(q, 0, 51);
  if (fixed_qp(ctx)) return q;
  const int lo = std::clamp(ctx->qp_min, 0, 51);
  return std::clamp(q, lo, std::clamp(ctx->qp_max, lo, 51));
}

// Lowest QP of a camera-case frame coded again: P frames stay at 30 and
// up, I frames go down to the configured minimum. A detailed still scene
// at 2 Mbit/s needs I frames below 30, as its P frames, coded mostly as
// skips, cannot spend the rate.
int ipc_qp_floor(const h265_ctx* ctx) { return ctx->cur.type == 1 ? 30 : std::min(ctx->qp_min, 30); }

int choose_qp(h265_ctx* ctx) {
  const int type = ctx->cur.type;
  if (ctx->discarded) return std::min(ctx->last_qp + 1, 51);
  if (ctx->reencode) {
    int q = ctx->last_qp + ctx->reencode_level;
    q = q < 1 ? 30 : std::min(q, 51);
    if (ctx->is_ipc_case) q = std::clamp(q, ipc_qp_floor(ctx), 49);
    return q;
  }
  if (fixed_qp(ctx)) return type == 1 ? ctx->fix_qp_p : ctx->fix_qp_i;
  const bool rate_changed = ctx->rc_mode != 2 && ctx->rc.target_rate != ctx->bit_rate;
  if (ctx->rc.weight.empty() || h265RcGopStart(ctx) || rate_changed) {
    H265InitRcGop(ctx);
  }
  int q = h265RcPictureQp(ctx);
  // The camera case opens at QP 37; its later I frames start from the QP
  // the I frame of the last period ended at, moved by how far that one
  // missed its target (the rate control's I QP history): from a fixed 37
  // the size check's few attempts, a QP step or two each, left a textured
  // scene's I frames at 30 % of their target.
  if (ctx->is_ipc_case && type != 1 && ctx->frame_total == 0) q = ctx->rc.i_qp = 37;
  return q;
}

// The AVBR QP map or, where it is off, the frame's QP of that mode.
int avbr_qp(h265_ctx* ctx, int q) {
  ctx->avbr_qpmap_on = 0;
  ctx->avbr_regions_off = 0;
  if (ctx->rc_mode != 2 || fixed_qp(ctx)) return q;
  if (h265AvbrQpMap(ctx, &q)) {
    ctx->avbr_qpmap_on = 1;
  } else {
    ctx->avbr_regions_off = 1;
  }
  if (ctx->reencode && ctx->cur.type == 18) ctx->avbr_i_qp = q;
  return q;
}

// --- Engine run -----------------------------------------------------------

uint32_t pic_y(h265_ctx* ctx, int slot) {
  if (slot < 0 || slot >= static_cast<int>(ctx->pic_addr_vir.size())) return 0;
  return h265Phy(ctx, ctx->pic_addr_vir[static_cast<size_t>(slot)]);
}
uint32_t pic_c(h265_ctx* ctx, int slot) {
  uint32_t y = pic_y(ctx, slot);
  return y ? y + u(ctx->pic_chroma_offset) : 0;
}
uint32_t list_addr(h265_ctx* ctx, const std::vector<void*>& list, int slot) {
  if (slot < 0 || slot >= static_cast<int>(list.size())) return 0;
  return h265Phy(ctx, list[static_cast<size_t>(slot)]);
}

void program_rois(h265_ctx* ctx, uint32_t* tools) {
  if (ctx->smart_flag) {
    if (h265ProgramSmartRegions(ctx)) *tools |= H265_TOOLS_ROI_EN;
    return;
  }
  // The region set of the alter-frame record (its enable byte kept with
  // it) comes first, then the picture's own regions, then the records set
  // one by one.
  const VencAlterFrame& alter = ctx->alter_record;
  const bool from_alter = ctx->alter_flag && alter.bEnable;
  const bool from_input = !from_alter && ctx->input.bUseInputBufferRoi;
  const VencRoiRegion* set = from_alter ? alter.roi : from_input ? ctx->input.roi : ctx->roi;
  const bool any = from_alter || from_input || ctx->roi_flag;
  uint32_t enable = 0, qp0 = 0, qp1 = 0;
  for (int i = 0; i < 8; ++i) {
    const VencRoiRegion& r = set[i];
    if (!any || !r.bEnable || r.nWidth < 16 || r.nHeight < 16) {
      wr(ctx, H265_REG_ROI_RECT0 + 4 * u(i), 0);
      continue;
    }
    const int l = r.nLeft / 16, t = r.nTop / 16;
    const int rr = l + r.nWidth / 16 - 1, b = t + r.nHeight / 16 - 1;
    wr(ctx, H265_REG_ROI_RECT0 + 4 * u(i), (u(l) & 0xFF) | (u(rr) & 0xFF) << 8 | (u(t) & 0xFF) << 16 | (u(b) & 0xFF) << 24);
    const uint32_t byte = (u(r.nQPoffset) & 0x7F) | (r.bRoiMode ? 0x80u : 0u);
    if (i < 4) {
      qp0 |= byte << (8 * i);
    } else {
      qp1 |= byte << (8 * (i - 4));
    }
    enable |= 1u << i;
  }
  wr(ctx, H265_REG_ROI_QP0, qp0);
  wr(ctx, H265_REG_ROI_QP1, qp1);
  wr(ctx, H265_REG_ROI_EN, enable);
  if (enable) *tools |= H265_TOOLS_ROI_EN;
}

void build_mbrc_table(h265_ctx* ctx) {
  if (ctx->mb_rc_addr_vir == nullptr || ctx->frame_total == 0) return;
  uint8_t* buf = static_cast<uint8_t*>(ctx->mb_rc_addr_vir);
  ctx->memops->flush_cache(buf, ctx->mb_rc_len);
  const int rows = ctx->ctu_rows;
  uint16_t cx[256] = {};
  int64_t total = 0;
  for (int r = 0; r < rows && r < 256; ++r) {
    std::memcpy(&cx[r], buf + 2 * r, 2);
    total += cx[r];
  }
  int64_t b = 0;
  for (int r = 0; r + 1 < rows && r < 256; ++r) {
    b += total == 0 ? 1 : static_cast<int64_t>(cx[r]) * 2048 / total;
    const int64_t v[6] = {b * 38 / 32, b * 45 / 32, b * 51 / 32, b * 26 / 32, b * 19 / 32, b * 13 / 32};
    for (int k = 0; k < 6; ++k) {
      const uint16_t w = static_cast<uint16_t>(std::min<int64_t>(v[k], 0xFFFF));
      std::memcpy(buf + 512 + 12 * r + 2 * k, &w, 2);
    }
  }
  ctx->memops->flush_cache(buf, ctx->mb_rc_len);
}

}  // namespace

void h265DeflickerThresholds(const h265_ctx* ctx, int th[4]) {
  th[0] = th[1] = th[2] = th[3] = 0;
  if (ctx->filter3d_level > 0 || !ctx->deflicker || ctx->ctu_cols <= 7) return;
  static const double kShare[4] = {0.1, 0.6, 2.6, 3.2};
  for (int i = 0; i < 4; ++i) th[i] = std::min(static_cast<int>(kShare[i] * ctx->ctu_cols), 0x3FF);
}

int h265AlterFrameSkip(const h265_ctx* ctx) {
  if (!ctx->alter_flag) return 0;
  const int32_t src = ctx->alter_record.nSrcFrameRate, dst = ctx->alter_record.nDstFrameRate;
  if (dst <= 0 || src <= dst) return 0;
  return static_cast<int>(ctx->frame_total / (src / dst));
}

bool h265WideOutput(const h265_ctx* ctx) { return ctx->out_w >= 3840 || ctx->out_h >= 2160; }

int h265IntraInPOfPicture(const h265_ctx* ctx) {
  if (!ctx->intra_in_p_saved) return 0;
  return h265WideOutput(ctx) ? (ctx->input.envInfo[1] > 100 ? 1 : 0) : 1;
}

void h265LargePictureCoefs(int64_t us, int coef[4], int* intra4x4) {
  static const int kSlow[4] = {20, 18, 16, 20}, kMid[4] = {25, 23, 21, 25}, kFast[4] = {31, 29, 27, 30};
  const int* c = us >= 36000 ? kSlow : us >= 32000 ? kMid : kFast;
  std::copy(c, c + 4, coef);
  *intra4x4 = us < 32000 ? 1 : 0;
}

void h265AvbrMotionState(h265_ctx* ctx) {
  if (ctx->rc_mode != 2 || !ctx->smart_flag || ctx->frames_since_idr <= 2) return;
  const double share = static_cast<double>(ctx->moving_area) / std::max(ctx->mb_count, 1);
  if (share > 0.5) {
    ++ctx->avbr_move_cnt;
    ctx->avbr_still_cnt = 0;
  } else {
    ++ctx->avbr_still_cnt;
    ctx->avbr_move_cnt = 0;
  }
  if (!ctx->avbr_moving && ctx->avbr_move_cnt > 2) ctx->avbr_moving = 1;
  else if (ctx->avbr_moving && ctx->avbr_still_cnt > 9) ctx->avbr_moving = 0;
}

bool h265AvbrQpMap(h265_ctx* ctx, int* qp) {
  const bool modes56 = ctx->eGopMode == 5 || ctx->eGopMode == 6;
  const bool virtual_i = modes56 && ctx->virtual_i_period > 0 && ctx->frames_since_idr >= 2 &&
                         ctx->frames_since_idr % ctx->virtual_i_period == 0;
  const int lo = ctx->qp_min, hi = std::max(ctx->qp_min, ctx->qp_max);
  if (ctx->avbr_moving || ctx->frames_since_idr < 2 || ctx->frame_total == 2 || virtual_i) {
    int q = *qp;
    if (ctx->avbr_moving) {
      q = std::max(q, ctx->last_avbr_qp - 3);
    } else if (virtual_i) {
      const int i = ctx->avbr_i_qp;
      q = i - (i <= 25 ? 1 : i <= 29 ? 2 : i <= 34 ? 3 : 4);
      ctx->rc.engine_target = static_cast<int64_t>(ctx->rc.frame_target);
    } else {
      q = ctx->avbr_i_qp;
    }
    q = std::clamp(q, lo, hi);
    ctx->last_avbr_qp = q;
    *qp = q;
    return false;
  }
  int q = std::max({*qp, ctx->qp_min, ctx->avbr_base_qp + (ctx->reencode ? ctx->reencode_level : 0)});
  q = std::min(q, hi);
  ctx->last_avbr_qp = q;
  if (ctx->ctu_mode_ctrl_addr_vir != nullptr) {
    uint8_t* map = static_cast<uint8_t*>(ctx->ctu_mode_ctrl_addr_vir);
    for (int cy = 0; cy < ctx->ctu_rows; ++cy)
      for (int cx = 0; cx < ctx->ctu_cols; ++cx)
        for (int k = 0; k < 4; ++k) {
          const int bx = 2 * cx + k % 2, by = 2 * cy + k / 2;
          bool inside = false;
          for (int r = 0; r < std::min(ctx->roi_count, 8) && !inside; ++r) {
            const int* b = ctx->roi_boxes[r];
            inside = bx >= b[0] && bx <= b[1] && by >= b[2] && by <= b[3];
          }
          map[(static_cast<size_t>(cy) * ctx->ctu_cols + cx) * 4 + k] =
              static_cast<uint8_t>(inside ? 0x80 | (q & 0x7F) : 0xC0 | (q & 0x3F));
        }
  }
  return true;
}

namespace {

void program_frame(h265_ctx* ctx, uint32_t wo, int free_size) {
  const VencH265GopEntry& e = ctx->gop[ctx->cur.position];
  const int type = ctx->cur.type;
  const bool p = type == 1;
  const int active = p ? std::clamp(e.num_ref_active, 1, 2) : 1;
  const bool lt = p && ctx->lt_slot >= 0 && e.lt_flag;
  const int st = ctx->st_slot;
  uint32_t frame = (p ? H265_FRAME_P : 0u) | (type == 18 ? H265_FRAME_IDR : 0u) | (lt ? H265_FRAME_LT_REF : 0u) |
                   (u(active - 1) & 3u) << H265_FRAME_REFS_SHIFT | (u(ctx->cur.poc) & 0xFFu) << H265_FRAME_POC_SHIFT;
  wr(ctx, H265_REG_FRAME, frame);
  wr(ctx, H265_REG_QP, (u(ctx->frame_qp) & 0x3Fu) | (u(h265EngineChromaOffset(ctx)) & 0x1Fu) << H265_QP_CHROMA_SHIFT |
                           (u(ctx->qp_min) & 0x3Fu) << H265_QP_MIN_SHIFT | (u(ctx->qp_max) & 0x3Fu) << H265_QP_MAX_SHIFT);
  const bool control = ctx->dblk[0] == 0;
  wr(ctx, H265_REG_DBLK, control ? ((u(ctx->gop[0].tc_offset_div2) & 0xFu) | (u(ctx->gop[0].beta_offset_div2) & 0xFu) << 4)
                                 : H265_DBLK_NO_CONTROL);
  const bool sps_tmvp = ctx->enable_mv_info && ctx->virtual_i_period == 0 && ctx->eGopMode != 5 && ctx->eGopMode != 6;
  uint32_t tools = (ctx->constrained_intra ? H265_TOOLS_CONSTRAINED_INTRA : 0u) |
                   (ctx->strong_smoothing ? H265_TOOLS_STRONG_SMOOTHING : 0u) |
                   (ctx->sao[0] || ctx->sao[1] ? H265_TOOLS_SAO_LUMA | H265_TOOLS_SAO_CHROMA : 0u) |
                   (sps_tmvp && type != 18 ? H265_TOOLS_TMVP : 0u) |
                   (ctx->transform_skip ? H265_TOOLS_TRANSFORM_SKIP : 0u) |
                   (p && ctx->intra_in_p_flag ? H265_TOOLS_INTRA_IN_P : 0u) |
                   (ctx->intra4x4_flag ? H265_TOOLS_INTRA4X4 : 0u) |
                   (u(ctx->merge_cand) & 7u) << H265_TOOLS_MERGE_SHIFT |
                   (ctx->ic_version == 0x20010 ? 0u : 1u) << H265_TOOLS_CUQP_DEPTH_SHIFT |
                   (u(ctx->max_tu_depth_intra) & 3u) << H265_TOOLS_TU_INTRA_SHIFT |
                   (u(ctx->max_tu_depth_inter) & 3u) << H265_TOOLS_TU_INTER_SHIFT |
                   (ctx->smart_flag ? H265_TOOLS_SMART_EN : 0u) |
                   (ctx->ctu_info_output_addr_vir != nullptr ? H265_TOOLS_CTU_INFO_EN : 0u);
  if (ctx->avbr_regions_off) {
    wr(ctx, H265_REG_ROI_EN, 0);
  } else {
    program_rois(ctx, &tools);
  }
  wr(ctx, H265_REG_TOOLS, tools);
  wr(ctx, H265_REG_REF_Y, p ? pic_y(ctx, st) : 0);
  wr(ctx, H265_REG_REF_C, p ? pic_c(ctx, st) : 0);
  wr(ctx, H265_REG_REC_Y, pic_y(ctx, ctx->rec_slot));
  wr(ctx, H265_REG_REC_C, pic_c(ctx, ctx->rec_slot));
  wr(ctx, H265_REG_REF2_Y, lt ? pic_y(ctx, ctx->lt_slot) : 0);
  wr(ctx, H265_REG_REF2_C, lt ? pic_c(ctx, ctx->lt_slot) : 0);
  wr(ctx, H265_REG_PIC_STRIDE, u(ctx->w16));
  wr(ctx, H265_REG_PIC_SIZE, (u(ctx->coded_w) & 0x1FFFu) | (u(ctx->coded_h) & 0x1FFFu) << 16);
  if (ctx->avbr_qpmap_on && ctx->ctu_mode_ctrl_addr_vir != nullptr) {
    ctx->memops->flush_cache(ctx->ctu_mode_ctrl_addr_vir, ctx->ctu_mode_ctrl_len);
    wr(ctx, H265_REG_QPMAP_ADDR, h265Phy(ctx, ctx->ctu_mode_ctrl_addr_vir));
    tools |= H265_TOOLS_QPMAP_EN;
    wr(ctx, H265_REG_TOOLS, tools);
  } else {
    wr(ctx, H265_REG_QPMAP_ADDR, 0);
    h265IpcQpMapFrame(ctx);
  }
  // Co-located motion: read for P frames that follow a P frame of the
  // same intra period, written where a later P frame may read it. Without
  // an intra period the stream has no intra boundaries: every P frame but
  // the one after the IDR reads, and every P frame writes.
  const int I = ctx->intra_period;
  const int pos = I > 0 ? ctx->cur.poc % I : ctx->cur.poc;
  const bool ends_period = I > 0 && (ctx->cur.poc + 1) % I == 0;
  const bool modes56 = ctx->eGopMode == 5 || ctx->eGopMode == 6;
  const bool read_mv = ctx->enable_mv_info && p && pos != 1 && ctx->virtual_i_period == 0 &&
                       (!modes56 || ctx->lt_slot != st);
  const bool write_mv = ctx->enable_mv_info && p && !ends_period;
  wr(ctx, H265_REG_TMV_READ, read_mv ? list_addr(ctx, ctx->mv_addr_vir, st) : 0);
  wr(ctx, H265_REG_TMV_WRITE, write_mv ? list_addr(ctx, ctx->mv_addr_vir, ctx->rec_slot) : 0);
  wr(ctx, H265_REG_MV_ADDR, write_mv ? list_addr(ctx, ctx->mv_addr_vir, ctx->rec_slot) : 0);
  wr(ctx, H265_REG_BIN_ADDR, ctx->bin_flag ? h265Phy(ctx, ctx->img_binary_addr_vir) : 0);
  wr(ctx, H265_REG_CTU_INFO_ADDR, h265Phy(ctx, ctx->ctu_info_output_addr_vir));
  wr(ctx, H265_REG_MBINFO_ADDR, h265Phy(ctx, ctx->mb_info_addr_vir));
  wr(ctx, H265_REG_DBLK_ADDR, h265Phy(ctx, ctx->dblk_addr_vir));
  wr(ctx, H265_REG_SUBPIC_REF, p ? list_addr(ctx, ctx->sub_pic_addr_vir, st) : 0);
  wr(ctx, H265_REG_SUBPIC_REC, list_addr(ctx, ctx->sub_pic_addr_vir, ctx->rec_slot));
  // Output window.
  wr(ctx, H265_REG_RING_START, BitStreamBasePhyAddress(ctx->bs_manager));
  wr(ctx, H265_REG_RING_END, BitStreamEndPhyAddress(ctx->bs_manager));
  wr(ctx, H265_REG_STREAM_START, wo * 8);
  uint64_t limit = (static_cast<uint64_t>(wo) + static_cast<uint64_t>(free_size)) * 8;
  if (limit > 0xFFF0000u && ctx->ic_version < 0x21110) limit = 0xFFF0000u;
  wr(ctx, H265_REG_STREAM_END, static_cast<uint32_t>(limit));
  // MB-level rate control.
  if (ctx->mb_rc_on && !fixed_qp(ctx)) build_mbrc_table(ctx);
  wr(ctx, H265_REG_MBRC_ADDR, h265Phy(ctx, ctx->mb_rc_addr_vir));
  const int64_t frame_target = ctx->is_ipc_case ? ctx->ipc.engine_target : ctx->rc.engine_target;
  const uint32_t target = static_cast<uint32_t>(std::clamp<int64_t>(frame_target, 0, 0x3FFFFF));
  wr(ctx, H265_REG_MBRC_CTRL, (target & H265_MBRC_TARGET_MASK) | (ctx->mb_rc_on && !fixed_qp(ctx) ? H265_MBRC_ENABLE : 0u));
  wr(ctx, H265_REG_FRAME_TARGET, target);
  const uint8_t* th = type == 18 ? ctx->mad_thI : ctx->mad_thP;
  for (int w = 0; w < 3; ++w) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= u(th[4 * w + k]) << (8 * k);
    wr(ctx, H265_REG_MAD_TH0 + 4 * u(w), v);
  }
  // 3D filter.
  uint32_t f3d = 0;
  if (ctx->filter3d_level > 0 && !ctx->filter3d_addr_vir.empty()) {
    f3d = u(ctx->filter3d_level) & 7u;
    if (p) {
      const int lv = ctx->filter3d_level;
      const int strength = ctx->frame_qp < 20 ? lv : ctx->frame_qp <= 30 ? 2 * lv : 3;
      f3d |= H265_3DF_TEMPORAL | (u(strength * 128) & 0xFFFFu) << H265_3DF_STRENGTH_SHIFT;
    }
    // The reference's state is refreshed before each frame, and every
    // sixth frame after an IDR all states restart (outside the camera case).
    const int len = ctx->ctu_rows * ctx->c64 * 48;
    if (st >= 0 && st < static_cast<int>(ctx->filter3d_addr_vir.size())) {
      void* ref = ctx->filter3d_addr_vir[static_cast<size_t>(st)];
      std::memset(ref, std::max((16 - ctx->filter3d_level) * 17, 0xCC), static_cast<size_t>(len));
      ctx->memops->flush_cache(ref, len);
    }
    if (!ctx->is_ipc_case && ctx->frames_since_idr > 0 && ctx->frames_since_idr % 6 == 0) {
      for (void* b : ctx->filter3d_addr_vir) {
        std::memset(b, 0x0F, static_cast<size_t>(len));
        ctx->memops->flush_cache(b, len);
      }
    }
    wr(ctx, H265_REG_3DF_READ, p ? list_addr(ctx, ctx->filter3d_addr_vir, st) : 0);
    wr(ctx, H265_REG_3DF_WRITE, list_addr(ctx, ctx->filter3d_addr_vir, ctx->rec_slot));
  }
  wr(ctx, H265_REG_3DF_CTRL, f3d);
  wr(ctx, H265_REG_HPF, (ctx->hpf_flag ? 1u : 0u) | (u(ctx->coef_shift) & 0xFu) << 4 | (u(ctx->coef_th) & 0xFFu) << 8 |
                            (u(ctx->contrast_th) & 0xFFu) << 16 | (u(ctx->mad_th) & 0xFFu) << 24);
  // The camera case keeps its own intra coefficients (lower on a nearly
  // still picture).
  const int c0 = ctx->is_ipc_case ? ctx->ipc.intra_coef : ctx->intraCoef[0];
  const int c1 = ctx->is_ipc_case ? ctx->ipc.intra_coef : ctx->intraCoef[1];
  const int c2 = ctx->is_ipc_case ? 31 : ctx->intraCoef[2];
  wr(ctx, H265_REG_INTRA_COEF, (u(c0) & 0xFFu) | (u(c1) & 0xFFu) << 8 | (u(c2) & 0xFFu) << 16 | (u(ctx->intraCoef1) & 0xFFu) << 24);
  wr(ctx, H265_REG_MERGE_SKIP_COEF, (u(ctx->mergeCoef) & 0xFFu) | (u(ctx->skipCoef) & 0xFFu) << 8 |
                                        (ctx->ic_version < 0x21010 ? (u(ctx->old_intra_coef[0]) & 0xFFu) << 16 |
                                                                         (u(ctx->old_intra_coef[1]) & 0xFFu) << 24
                                                                   : 0u));
  const uint32_t sad_l = static_cast<uint32_t>(std::min(ctx->rc.sqrt_lambda * 16, 65535.0));
  // The engine's mode decision weighs bits against squared error with the
  // SSE lambda. The picture lambda follows the model, while the frame's QP
  // is held to its neighbours' and to the camera case's range: where the
  // lambda fell below the one of the QP the frame is coded at, the
  // decision would buy vectors with bits for errors the QP leaves uncoded
  // anyway. It takes at least the lambda of that QP.
  const double qp_lambda = 0.57 * std::exp2((ctx->frame_qp - 12) / 3.0);
  const uint32_t sse_l = static_cast<uint32_t>(std::min(std::max(ctx->rc.lambda, qp_lambda) * 16, 65535.0));
  wr(ctx, H265_REG_LAMBDA, sad_l | sse_l << 16);
  // Intra refresh: one stripe of CTU columns per frame.
  uint32_t ir = 0;
  if (ctx->intra_refresh[0] == 1 && ctx->intra_refresh[1] > 0 && ctx->ctu_cols >= ctx->intra_refresh[1]) {
    const int S = ctx->intra_refresh[1];
    const int k = static_cast<int>(ctx->frame_total % S);
    const int base = ctx->ctu_cols / S, extra = ctx->ctu_cols % S;
    const int first = k * base + std::min(k, extra);
    const int width = base + (k < extra ? 1 : 0);
    ir = H265_INTRA_REFRESH_EN | (u(first) & 0xFFu) | (u(width) & 0xFFu) << 8;
  }
  wr(ctx, H265_REG_INTRA_REFRESH, ir);
  wr(ctx, H265_REG_SMART, (u(ctx->bin_th) & 0xFFu) | (u(ctx->shift_bit) & 0xFu) << 8 |
                              (u(h265AlterFrameSkip(ctx)) & 0xFFu) << 16 | (ctx->bin_flag ? H265_SMART_BIN_EN : 0u));
  // The motion-search words go with the smart words on every frame of the
  // smart function, whether or not its regions are programmed.
  if (ctx->smart_flag) {
    wr(ctx, H265_REG_MOTION_SEARCH0, ctx->smart_search_on);
    wr(ctx, H265_REG_MOTION_SEARCH0 + 4, u(ctx->smart_search[0]));
    wr(ctx, H265_REG_MOTION_SEARCH0 + 8, u(ctx->smart_search[1]));
  }
  int df[4];
  h265DeflickerThresholds(ctx, df);
  wr(ctx, H265_REG_DEFLICKER0, (u(df[0]) & 0x3FFu) | (u(df[1]) & 0x3FFu) << 16);
  wr(ctx, H265_REG_DEFLICKER1, (u(df[2]) & 0x3FFu) | (u(df[3]) & 0x3FFu) << 16);
  h265ProgramCameraTuning(ctx);
}

enum class Run { Done, Overflow, Failed };

Run run_engine(h265_ctx* ctx, uint32_t wo, int free_size, uint32_t* length) {
  program_frame(ctx, wo, free_size);
  if (h265WriteSliceHeader(ctx) < 0) return Run::Failed;
  const int64_t t0 = now_us();
  wr(ctx, H265_REG_CTRL, H265_CMD_ENCODE);
  if (ctx->veOps->veWaitInterrupt(ctx->veCtx) != 0) {
    loge("h265 encoder wait interrupt overtime");
    return Run::Failed;
  }
  if (ctx->timing_on || ctx->large_picture) {
    ctx->t_last = now_us() - t0;
    ctx->t_sum += ctx->t_last;
    if (ctx->t_last > ctx->t_max) {
      ctx->t_max = ctx->t_last;
      ctx->t_max_frame = static_cast<int>(ctx->frame_total);
    }
  }
  const uint32_t st = rd(ctx, H265_REG_STATUS);
  ctx->status = st;
  const uint32_t pos = rd(ctx, H265_REG_BIT_POS);
  *length = pos / 8 > wo ? pos / 8 - wo : 0;
  ctx->mad_sum = rd(ctx, H265_REG_MAD_SUM);
  ctx->sse_sum = rd(ctx, H265_REG_SSE_LO) | static_cast<uint64_t>(rd(ctx, H265_REG_SSE_HI)) << 32;
  wr(ctx, H265_REG_STATUS, 0);
  if (st & H265_STATUS_ERROR) {
    loge("the engine refused the frame programming, status 0x%x", st);
    return Run::Failed;
  }
  if (st & H265_STATUS_MB_OVERFLOW) loge("encoder mblevel encode overflow");
  if (st & H265_STATUS_OVERFLOW) {
    loge("encoder size is [%d] large than valid size[%d]", static_cast<int>(*length), free_size);
    return Run::Overflow;
  }
  return Run::Done;
}

// --- Queueing -------------------------------------------------------------

int64_t output_pts(h265_ctx* ctx) {
  if (ctx->null_frame_on && ctx->frame_total > 0) return ctx->last_pts + interval_us(ctx) * (ctx->pending_null + 1);
  return ctx->input.nPts;
}

void fill_info(h265_ctx* ctx, StreamInfo* info, uint32_t offset, uint32_t length, int64_t pts, uint32_t flags) {
  info->nStreamOffset = offset;
  info->nStreamLength = length;
  info->nPts = pts;
  info->nFlag = flags;
  info->frameInfo[0] = ctx->frame_qp;
  info->frameInfo[1] = static_cast<int32_t>(std::lround(static_cast<double>(ctx->qp_sum) / (ctx->cur.poc + 1)));
  info->frameInfo[2] = ctx->gop_cycles;
  info->frameInfo[3] = ctx->frames_since_idr;
  info->frameInfo[4] = ctx->cur.poc;
}


// 0 queued, 1 dropped, 2 re-encode, -1 queue failure.
int h265SwitchSuperFrame(h265_ctx* ctx, uint32_t wo, int free_size, uint32_t length) {
  const bool p = ctx->cur.type == 1;
  if (static_cast<int64_t>(length) > free_size) logw("encoder size is error[%d][%d]", static_cast<int>(length), free_size);
  if (ctx->super_mode == 1) {
    const int64_t limit = (p ? ctx->super_max_p_bits : ctx->super_max_i_bits) / 8;
    if (limit > 0 && static_cast<int64_t>(length) >= limit) return 1;
  } else if (ctx->super_mode == 2 && !ctx->reencode) {
    const bool idr = ctx->cur.type == 18;
    const int64_t limit = (idr ? ctx->super_max_i_bits : ctx->super_max_p_bits) / 8;
    if (limit > 0 && static_cast<int64_t>(length) >= limit) {
      if (ctx->rc_mode == 2) {
        const double r = static_cast<double>(length) / std::max<int64_t>(ctx->super_max_i_bits / 8, 1);
        ctx->reencode_level = idr ? (r >= 1.25 ? 6 : r >= 1.18 ? 4 : r >= 1.1 ? 2 : 1) : (r >= 1.18 ? 6 : r >= 1.1 ? 4 : 2);
      } else {
        ctx->reencode_level = 2;
      }
      return 2;
    }
  }
  StreamInfo info{};
  const int64_t pts = output_pts(ctx);
  ctx->qp_sum += ctx->frame_qp;
  fill_info(ctx, &info, wo, length, pts, ctx->input.nFlag | (ctx->cur.type == 18 ? 1u : 0u));
  if (BitStreamAddOneBitstream(ctx->bs_manager, &info) != 0) {
    ctx->qp_sum -= ctx->frame_qp;
    return -1;
  }
  ctx->rate_stats.add(pts, ctx->first_pts, static_cast<int>(length * 8), ctx->frame_total, ctx->proc_bitrate_win,
                      ctx->proc_framerate_win);
  ctx->last_pts = pts;
  ctx->pending_null = 0;
  return 0;
}

void save_frame(h265_ctx* ctx, uint32_t wo, uint32_t length) {
  ctx->save_stream.write(BitStreamBaseAddress(ctx->bs_manager),
                         static_cast<uint32_t>(BitStreamBufferSize(ctx->bs_manager)), wo, length);
}

void ctu_statistics(h265_ctx* ctx) {
  if (ctx->ctu_info_output_addr_vir == nullptr) return;
  ctx->memops->flush_cache(ctx->ctu_info_output_addr_vir, ctx->ctu_info_len);
  const uint8_t* b = static_cast<const uint8_t*>(ctx->ctu_info_output_addr_vir);
  const int count = ctx->ctu_rows * ctx->c128;
  int64_t qp_sum = 0;
  uint64_t err_total = 0;
  uint32_t first_total = 0, qp_avg_total = 0;
  VencMBInfoPara* out = ctx->mb_info_out != nullptr ? ctx->mb_info_out->p_para : nullptr;
  for (int c = 0; c < count; ++c) {
    const uint8_t* r = b + 24 * c;
    uint32_t first = 0, qps = 0, err = 0;
    for (int k = 0; k < 4; ++k) {
      const uint8_t* q = r + 6 * k;
      first += q[0];
      qps += q[1] & 0x3Fu;
      err += static_cast<uint32_t>(q[3]) << 16 | static_cast<uint32_t>(q[4]) << 8 | q[5];
    }
    qp_sum += qps;
    first_total += first;
    qp_avg_total += qps / 4;
    err_total += err;
    if (out != nullptr && (ctx->mb_info_cap == 0 || static_cast<uint32_t>(c) < ctx->mb_info_cap)) {
      VencMBInfoPara& m = out[c];
      m.mb_qp = static_cast<uint8_t>(first & 0xFF);
      m.mb_type = static_cast<uint8_t>(qps / 4);
      m.mb_sse = err;
      m.mb_psnr = err == 0 ? 99.99 : 10 * std::log10(66585600.0 / err);
    }
  }
  ctx->ctu_qp_sum = qp_sum / 4;
  if (ctx->mb_info_out != nullptr) ctx->mb_info_out->num_mb = static_cast<uint32_t>(count);
  if (ctx->mb_sum_on || ctx->mb_info_out != nullptr) {
    ctx->mb_sum.sum_mb_qp = first_total;
    ctx->mb_sum.sum_mb_type = qp_avg_total;
    ctx->mb_sum.sum_sse = err_total;
    ctx->mb_sum.reserved[0] = static_cast<uint32_t>(count > 0 ? err_total / static_cast<uint64_t>(count) : 0);
    const double mean = static_cast<double>(err_total) / std::max(1, ctx->out_w * ctx->out_h);
    ctx->mb_sum_psnr = mean > 0 ? 10 * std::log10(66585600.0 / mean) : 99.99;
  }
}


// The processing report handed to the engine driver every `proc_period`
// frames.
void h265UpdatProcInfo(h265_ctx* ctx) {
  if (!ctx->proc_enable || ctx->proc_period <= 0 || ctx->frame_total % ctx->proc_period != 0) return;
  VencProcText text(ctx->proc_text, sizeof ctx->proc_text);
  const int ch = static_cast<int>(ctx->proc_channel);
  text.put("***************begin venc channel[%d]: h265 enc info**********************\n", ch);
  if (ctx->profile == 2) {
    text.put("profile:%s%u, level:%u, bitRate:%d, frameRate:%d\n", "Mp", 10u, static_cast<unsigned>(ctx->level),
        ctx->bit_rate, ctx->frame_rate / 1000);
  } else {
    text.put("profile:%s, level:%u, bitRate:%d, frameRate:%d\n", "Mp", static_cast<unsigned>(ctx->level), ctx->bit_rate,
        ctx->frame_rate / 1000);
  }
  text.put("inputWxH:%ux%u, outputWxH:%ux%u\n", ctx->base.nInputWidth, ctx->base.nInputHeight,
      static_cast<unsigned>(ctx->out_w), static_cast<unsigned>(ctx->out_h));
  text.put("idr_period:%d, intra_period:%d, gop_size:%d, virtual_i_period:%u\n", ctx->idr_period, ctx->intra_period,
      ctx->gop_size, static_cast<unsigned>(ctx->virtual_i_period));
  if (ctx->rc_mode == 2) {
    text.put("bitRate mode: AVBR, max_bit_rate:%d, enc_quality:%d", ctx->max_bit_rate, ctx->enc_quality);
  } else {
    text.put("bitRate mode: %s\n", venc_rc_mode_name(ctx->rc_mode));
  }
  text.put("fixQp:%d, fix_qp_i;%d, fix_qp_p:%d, qp_min:%d, qp_max:%d, i_offset:%d\n", ctx->fixQp_flag, ctx->fix_qp_i,
      ctx->fix_qp_p, ctx->qp_min, ctx->qp_max, ctx->i_offset);
  text.put("the average bitRate:%dKbits, real bitRate:%dKbits\n", ctx->rate_stats.avg_bitrate, ctx->rate_stats.real_bitrate);
  text.put("the average frameRate:%dfps, real FrameRate:%dfps\n", ctx->rate_stats.avg_framerate, ctx->rate_stats.real_framerate);
  const int type = ctx->cur.type;
  const char* slice = type == 0 ? "B" : type == 1 ? "P" : type == 2 ? "I" : type == 18 ? "IDR" : nullptr;
  if (slice == nullptr) {
    loge("h265 not support this slice:%d", type);
    slice = "";
  }
  text.put("slice:%s, qp:%d, frameNum:%u, lt_ref:%d, i_qp_offset:%d\n", slice, ctx->frame_qp,
      static_cast<unsigned>(ctx->frame_total), ctx->use_lt_ref_flag, ctx->i_offset);
  text.put("AFBC:%d, rot_angle:%d, filter3d_level:%d\n", ctx->base.eInputFormat == VENC_PIXEL_AFBC_ZQ ? 1 : 0,
      ctx->rotage_angle, ctx->filter3d_level);
  text.put(" LBC:%d, lossy2x:%d, lossy2.5x:%d, y&yc_stride:%d,%d \n", ctx->base.eInputFormat == VENC_PIXEL_LBC_ZQ ? 1 : 0,
      ctx->isp_param.lbc_2x, ctx->isp_param.lbc_2_5x, ctx->isp_param.lbc_y_stride, ctx->isp_param.lbc_c_stride);
  text.put("smart:%d, intra4x4:%d, intraInPFrame:%d\n", ctx->smart_flag, ctx->intra4x4_flag, ctx->intra_in_p_flag);
  const VencCropInfo& k = ctx->input.sCropInfo;
  text.put("crop_left:%d, crop_top:%d, crop_width:%d, crop_height:%d\n", k.nLeft, k.nTop, k.nWidth, k.nHeight);
  text.put("qp_offset1:%d, qp_offset2:%d, qp_offset3:%d, qp_offset4:%d\n", ctx->roi[0].nQPoffset, ctx->roi[1].nQPoffset,
      ctx->roi[2].nQPoffset, ctx->roi[3].nQPoffset);
  text.put("qp_offset5:%d, qp_offset6:%d, qp_offset7:%d, qp_offset8:%d\n", ctx->roi[4].nQPoffset, ctx->roi[5].nQPoffset,
      ctx->roi[6].nQPoffset, ctx->roi[7].nQPoffset);
  const int total = BitStreamBufferSize(ctx->bs_manager), free_size = BitStreamFreeBufferSize(ctx->bs_manager);
  text.put("vbv_size:%dBytes, UnusedBufferSize:%dBytes, UsedBufferSize:%dBytes, ValidFrameNum:%d\n", ctx->vbv_size,
      free_size, total - free_size, BitStreamFrameNum(ctx->bs_manager));
  text.put("***************end channel[%d]: h265 enc info**********************\n", ch);
  if (ctx->veOps->veSetProcInfo(ctx->veCtx, ctx->proc_text, static_cast<int>(text.size()), ctx->proc_channel) == 0)
    ctx->proc_active = true;
}

// Camera case after an attempt: the targets from an I frame's first
// attempt, then the size check (P frames on their first attempt, I frames
// up to their third). True: code the frame again.
bool ipc_size_check(h265_ctx* ctx, uint32_t length) {
  if (!ctx->is_ipc_case || fixed_qp(ctx)) return false;
  const bool p = ctx->cur.type == 1;
  if (!p && ctx->attempts == 1) h265IpcAllocI(ctx, length);
  if (p && ctx->attempts == 2) {
    // A frame coded again at a lower QP for being too small that came out
    // too large goes back to its first QP (a third and last attempt): on
    // fine texture a QP step can multiply the bits.
    if (ctx->ipc.direction >= 0 || !h265IpcTooLarge(ctx, length)) return false;
    ctx->ipc.direction = 0;
    ctx->ipc.qp_step = ctx->ipc.first_qp - ctx->frame_qp;
    return ctx->ipc.qp_step != 0;
  }
  if (p ? ctx->attempts > 1 : ctx->attempts > 2) return false;
  if (ctx->attempts == 1) {
    ctx->ipc.first_qp = ctx->frame_qp;
    ctx->ipc.first_length = length;
  }
  if (h265IpcSizeCheck(ctx, length) != 1) return false;
  if (!p && ctx->attempts == 2 && ctx->ipc.i_target > 0 && length > 0 && ctx->ipc.first_length > 0 &&
      ctx->ipc.first_length != length && ctx->ipc.first_qp != ctx->frame_qp) {
    // The last attempt of an I frame: the QP where the two attempts so far
    // put the target, bits taken as exponential in the QP (how steeply
    // depends on the content: noise doubles its bits in 3 QP, a smooth
    // texture in 6 or more).
    const double per_qp = std::log(static_cast<double>(length) / ctx->ipc.first_length) /
                          (ctx->frame_qp - ctx->ipc.first_qp);
    if (per_qp < 0) {
      // Three quarters of the way: the slope between two QPs holds only
      // roughly beyond them, and this attempt is queued whatever its size.
      // At most 10 steps: on a detailed, grained wall an I picture may gain
      // as little as 7 % a step, and a last attempt held to 6 left it at
      // two thirds of its target.
      const double want = 0.75 * std::log(static_cast<double>(ctx->ipc.i_target) / 8 / length) / per_qp;
      ctx->ipc.qp_step = std::clamp(static_cast<int>(want), -10, 10);
    }
  }
  // A second attempt at the same QP would code the same frame.
  const int next = hold_qp(ctx, std::clamp(ctx->frame_qp + ctx->ipc.qp_step, ipc_qp_floor(ctx), 49));
  if (next == ctx->frame_qp) return false;
  if (!p) ctx->rc.i_qp = next;
  return true;
}

// One frame with its attempts: 0 done (queued or dropped), -1 failure.
int h265EncFrame(h265_ctx* ctx, bool* dropped) {
  *dropped = false;
  ctx->reencode = 0;
  ctx->reencode_level = 0;
  ctx->attempts = 0;
  bool slots_done = false;
  for (;;) {
    ++ctx->attempts;
    const uint32_t wo = static_cast<uint32_t>(BitStreamWriteOffset(ctx->bs_manager));
    const int free_size = BitStreamFreeBufferSize(ctx->bs_manager);
    if (set_isp_info(ctx) != 0) return -1;
    if (!slots_done) {
      init_slots(ctx);
      slots_done = true;
    }
    h265SmartFrame(ctx);
    ctx->frame_qp = hold_qp(ctx, avbr_qp(ctx, choose_qp(ctx)));
    ctx->discarded = 0;
    uint32_t length = 0;
    const Run r = run_engine(ctx, wo, free_size, &length);
    // A frame that did not fit is truncated: it is never queued.
    if (r != Run::Done) return -1;
    ctx->frame_bits = static_cast<int>(length * 8);
    if (ipc_size_check(ctx, length)) {
      ctx->last_qp = ctx->frame_qp;
      ctx->reencode = 1;
      ctx->reencode_level = ctx->ipc.qp_step;
      ctx->veOps->veReset(ctx->veCtx);
      ctx->veOps->veEnableEncoder(ctx->veCtx);
      continue;
    }
    const int q = h265SwitchSuperFrame(ctx, wo, free_size, length);
    if (q == 1) {
      logw("F%d is super frame, would be discarded!", static_cast<int>(ctx->frame_total));
      ctx->discarded = 1;
      ctx->last_qp = ctx->frame_qp;
      *dropped = true;
      return 0;
    }
    if (q == 2 && ctx->attempts < 3) {
      logw("F%d is super frame, would be reencoded!", static_cast<int>(ctx->frame_total));
      ctx->last_qp = ctx->frame_qp;
      ctx->reencode = 1;
      ctx->veOps->veReset(ctx->veCtx);
      ctx->veOps->veEnableEncoder(ctx->veCtx);
      continue;
    }
    if (q == 2) {
      // The last attempt is queued whatever its size.
      ctx->reencode = 1;
      if (h265SwitchSuperFrame(ctx, wo, free_size, length) != 0) return -1;
    } else if (q < 0) {
      loge("add one bitstream error");
      return -1;
    }
    save_frame(ctx, wo, length);
    h265UpdatProcInfo(ctx);
    ctu_statistics(ctx);
    h265EncMvInfoAnalyse(ctx);
    ctx->last_qp = ctx->frame_qp;
    if (ctx->cur.type == 1) {
      ctx->last_p_bits = ctx->frame_bits;
      ctx->last_p_qp = ctx->frame_qp;
    }
    if (ctx->is_ipc_case) {
      ctx->ipc.gop_bits += ctx->frame_bits;
      // The motion analysis of the frame has set the motion class and the
      // intra share: the targets of the next frames follow them.
      if (ctx->cur.type == 1) {
        h265IpcCountP(ctx);
        h265IpcAllocP(ctx);
      } else {
        h265IpcAllocAfterI(ctx);
      }
    }
    return 0;
  }
}

// --- Null frames ------------------------------------------------------------

int missing_frames(h265_ctx* ctx) {
  const double iv = static_cast<double>(interval_us(ctx));
  const double gap = static_cast<double>(ctx->input.nPts - ctx->last_pts) - iv;
  if (gap <= 0) return 0;
  const double q = gap / iv;
  int n = static_cast<int>(std::floor(q));
  if (q - n >= 0.8 - 1e-9) ++n;
  return n;
}

int h265InsertNullFrame(h265_ctx* ctx) {
  if (ctx->frame_total == 0) return 0;
  const int missing = missing_frames(ctx);
  const int fps = fps_of(ctx);
  if (ctx->null_suspended) {
    const int src_fps = std::max(1, ctx->src_frame_rate / 1000);
    const int64_t d = ctx->input.nPts - ctx->last_pts;
    const int64_t iv = 1000000 / src_fps;
    if (d * 4 > iv * 3 && d * 4 < iv * 5) {
      if (++ctx->null_normal_run > 5 * src_fps) {
        logd("h265_null_frm_back_to_normal:%d-%d-%d-%d", ctx->base.nInputWidth, ctx->null_normal_run,
             ctx->src_frame_rate, ctx->frame_rate);
        ctx->null_suspended = 0;
        ctx->null_normal_run = 0;
      }
    } else {
      ctx->null_normal_run = 0;
    }
    ctx->pending_null = 0;
    ctx->last_pts = ctx->input.nPts - interval_us(ctx);
    return 0;
  }
  if (missing > 10) {
    const int capacity = ctx->bs_manager->nBSListQ.nMaxFrameNum;
    const int waiting = BitStreamFrameNum(ctx->bs_manager);
    if (capacity < missing + waiting + fps * 5) {
      ctx->null_suspended = 1;
      ctx->null_normal_run = 0;
      ctx->pending_null = 0;
      ctx->last_pts = ctx->input.nPts - interval_us(ctx);
      return 0;
    }
  }
  ctx->pending_null = missing;
  for (int i = 0; i < missing; ++i) {
    StreamInfo info{};
    ctx->last_pts += interval_us(ctx);
    fill_info(ctx, &info, static_cast<uint32_t>(BitStreamWriteOffset(ctx->bs_manager)), 0, ctx->last_pts,
              ctx->input.nFlag & ~1u);
    if (BitStreamAddOneBitstream(ctx->bs_manager, &info) != 0) {
      loge("add skip frame error");
      return -1;
    }
    --ctx->pending_null;
  }
  return 0;
}

// --- Encode operation -------------------------------------------------------

bool space_ok(h265_ctx* ctx) {
  const int free_size = BitStreamFreeBufferSize(ctx->bs_manager);
  const int total_kb = BitStreamBufferSize(ctx->bs_manager) / 1024;
  const int need = std::min(ctx->maxFrameLen, BitStreamBufferSize(ctx->bs_manager));
  if (free_size < need) {
    if (ctx->vbv_full == 0) logw("BitStreamFreeBufferSize %d is too small, total[%d]KB", free_size, total_kb);
    ++ctx->vbv_full;
    return false;
  }
  if (ctx->vbv_full > 0) {
    logw("BitStreamFreeBufferSize %d is enough now, vbvFull [%d]times, total[%d]KB", free_size, ctx->vbv_full, total_kb);
    ctx->vbv_full = 0;
  }
  return true;
}

void first_frame_defaults(h265_ctx* ctx) {
  if (ctx->bit_rate < 1) {
    const int h = ctx->h16;
    ctx->bit_rate = h >= 2160 ? 10485760 : h >= 1080 ? 6291456 : h >= 720 ? 4194304 : h >= 480 ? 2097152 : 1048576;
    logw("the set bit_rate is 0, use the encoder default bitRate:%d", ctx->bit_rate);
  }
  if (ctx->qp_max == 0) {
    ctx->qp_max = 51;
    logw("the set qp_max is 0, please check, use default 51");
  }
  if (ctx->rc_mode == 2 && !ctx->smart_flag) {
    ctx->smart_flag = ctx->bin_flag = 1;
    ctx->bin_th = 6;
    ctx->shift_bit = 2;
  }
  if (ctx->adaptive_intra_in_p_flag && ctx->out_size >= 8294400) ctx->large_picture = 1;
  ctx->intra_in_p_saved = ctx->intra_in_p_flag;
}

// A large picture with intra blocks in P frames trades intra search for
// time: the coefficients follow the last engine run.
void large_picture_coefs(h265_ctx* ctx) {
  if (!ctx->intra_in_p_flag || !ctx->large_picture || ctx->cur.type == 18) return;
  int c[4], on = 1;
  h265LargePictureCoefs(ctx->t_last, c, &on);
  std::copy(c, c + 3, ctx->intraCoef);
  ctx->intraCoef1 = c[3];
  ctx->intra4x4_flag = on;
}

int save_bitstream_window(h265_ctx* ctx) {
  return ctx->save_stream.frame_start(ctx->input.nPts, ctx->first_pts, ctx->cur.type == 18, ctx->header,
                                      ctx->header_len);
}

}  // namespace

int H265EncEncode(void* handle, VencInputBuffer* in) {
  h265_ctx* ctx = static_cast<h265_ctx*>(handle);
  if (ctx == nullptr || in == nullptr || ctx->bs_manager == nullptr) return -1;
  if (ctx->first_frame && ctx->frame_total == 0) first_frame_defaults(ctx);
  if (ctx->filter3d_level > 0 && ctx->filter3d_addr_vir.empty()) {
    ctx->filter3d_addr_vir.assign(ctx->pic_addr_vir.size(), nullptr);
    for (size_t i = 0; i < ctx->filter3d_addr_vir.size(); ++i) {
      ctx->filter3d_addr_vir[i] = h265Palloc(ctx, ctx->filter3d_len, 0xFF);
      if (ctx->filter3d_addr_vir[i] == nullptr) {
        loge("p_enc->filter3d_addr_vir[%d] Palloc failed", static_cast<int>(i));
        for (void*& p : ctx->filter3d_addr_vir) h265Pfree(ctx, p);
        ctx->filter3d_addr_vir.clear();
        return -1;
      }
    }
  }
  if (!space_ok(ctx)) return 2;
  ctx->input = *in;
  ctx->veOps->veReset(ctx->veCtx);
  ctx->veOps->veEnableEncoder(ctx->veCtx);
  struct Disable {
    h265_ctx* c;
    ~Disable() { c->veOps->veDisableEncoder(c->veCtx); }
  } disable{ctx};
  // Intra blocks in P frames of a wide output follow the picture's capture
  // value; the camera case's motion rules come after and may take them out.
  if (ctx->intra_in_p_saved && h265WideOutput(ctx)) ctx->intra_in_p_flag = h265IntraInPOfPicture(ctx);
  if (ctx->null_frame_on && h265InsertNullFrame(ctx) != 0) {
    ctx->pending_null = 0;
    return -1;
  }
  if (ctx->frame_total == 0) ctx->first_pts = ctx->last_pts = ctx->ref_pts = in->nPts;
  if (ctx->force_idr.exchange(0) != 0 && ctx->frames_since_idr > 0) h265StartIdr(ctx);
  if (ctx->rc_mode == 1 || ctx->is_ipc_case) h265MotionRatio(ctx);
  ctx->cur.position = ctx->gop_pos;
  ctx->cur.type = ctx->gop[ctx->gop_pos].frame_type;
  ctx->cur.poc = ctx->cur.type == 18 ? 0 : ctx->gop[ctx->gop_pos].poc;
  large_picture_coefs(ctx);
  h265AvbrMotionState(ctx);
  if (save_bitstream_window(ctx) != 0) return -1;
  bool dropped = false;
  int ret;
  {
    std::lock_guard<std::mutex> lock(ctx->mutex_overlay);
    ret = h265EncFrame(ctx, &dropped);
  }
  if (ret < 0) return -1;
  if (dropped) return 0;
  if (!fixed_qp(ctx)) {
    h265RcUpdate(ctx);
    const int n = ctx->frames_since_idr;
    if (n == 0 || (ctx->gop_size > 0 && n % ctx->gop_size == 0) || n == ctx->idr_period - 1) h265RcWindow(ctx);
  }
  h265AdvanceGop(ctx);
  return 0;
}
