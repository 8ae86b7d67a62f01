// Parameters of the H.265 encoder: what each index of VENC_INDEXTYPE sets
// in the context or reads from it, and the H.265 parameter record.
#include <algorithm>
#include <cstring>

#include "h265_context.h"
#include "venc/venc_log.h"

namespace {

// Indexed by enc_quality - 1, so a higher quality picks a lower QP: quality 1 gives 44, 8 gives 26
// and 13 gives 14.
constexpr int kQualityQp[13] = {44, 41, 38, 35, 32, 30, 28, 26, 24, 22, 20, 17, 14};
// Fallback for mad_thI when the parameter record brings no table of its own. The copy is a fixed
// 12 bytes, so the length here has to match.
constexpr uint8_t kMadThI[12] = {0, 0, 8, 12, 18, 26, 36, 48, 255, 255, 255, 255};
constexpr uint8_t kMadThP[12] = {0, 4, 6, 10, 12, 16, 24, 255, 255, 255, 255, 255};

// Copying through memcpy puts no alignment demand on the caller's pointer.
int as_int(const void* p) {
  int v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Looks at the first byte only, so the indexes read this way take a one-byte flag or level.
uint8_t as_u8(const void* p) { return *static_cast<const uint8_t*>(p); }

// A direct view without a copy: the payload must be aligned for int32_t and hold as many words as
// the case reads.
const int32_t* words(const void* p) { return static_cast<const int32_t*>(p); }

// True means the request must be turned down. Callers test it before they write, so a refused
// setting leaves the context as it was.
bool refuse_csc(h265_ctx* ctx) {
  if (ctx->cap.caps[0]) return false;
  loge("error: the ic %04x do not support to config color_space....", ctx->ic_version);
  return true;
}

// The order matters: the plain fields come first because bit_rate then decides is_ipc_case and the
// fallback for max_bit_rate, and gop_size is needed by reference modes 4, 5 and 6 at the end.
void h265SetH265Param(h265_ctx* ctx, const VencH265Param* p) {
  logd("*************************** SetParameter idr_period: %d, nGopSize: %d ***************************",
       p->idr_period, p->nGopSize);
  ctx->profile = p->nProfile;
  ctx->level = p->nLevel;
  // Frame rates are held in thousandths, so 25 is stored as 25000; print_params divides by 1000
  // again.
  ctx->frame_rate = p->nFramerate * 1000;
  ctx->src_frame_rate = p->nSrcFramerate * 1000;
  // The bitrate index of H265SetParameter changes bit_rate alone, so bit_rate_copy still holds
  // this value after such a call.
  ctx->bit_rate = ctx->bit_rate_copy = p->nBitrate;
  // Limited from above only; a zero or negative size passes, which is why mode 4 below tests for
  // it before dividing.
  ctx->gop_size = std::min(p->nGopSize, kH265MaxGopSize);
  ctx->qp_min = p->nQPMin;
  ctx->qp_max = p->nQPMax;
  ctx->init_qp = p->nInitQp;
  if (ctx->ic_version < 0x21010) ctx->use_lt_ref_flag = 0;
  ctx->intra_period = p->idr_period;
  // intra_period keeps the full request while idr_period is capped: 300 gives an intra_period of
  // 300 but an idr_period and rc.R of 256.
  ctx->idr_period = std::min(p->idr_period, 256);
  ctx->rc.R = ctx->idr_period;

  // A private copy, because the quality and QP values are adjusted below and the caller's record
  // is const.
  VencH265RcBlock rc = p->sRc;
  // The limit is 3 * 1024 * 1024, and a rate exactly equal to it still counts.
  ctx->is_ipc_case = ctx->bit_rate <= 3145728 ? 1 : 0;
  // Overrides the caller's quality at these rates. In mode 2 this leads to a base QP of 22 and an
  // init_qp of 26.
  if (ctx->is_ipc_case) rc.nQuality = 10;
  // 51 is the highest QP of 8-bit H.265. Only the top is limited; smaller values pass unchanged.
  for (int32_t* q : {&rc.nAvbrMinIQp, &rc.nFixQpI, &rc.nFixQpP}) *q = std::min(*q, 51);
  ctx->rc_mode = rc.eRcMode;
  ctx->set_mad_th = rc.bSetMadTh;
  if (rc.bSetMadTh) {
    std::memcpy(ctx->mad_thI, rc.nMadThI, 12);
    std::memcpy(ctx->mad_thP, rc.nMadThP, 12);
  } else {
    std::memcpy(ctx->mad_thI, kMadThI, 12);
    std::memcpy(ctx->mad_thP, kMadThP, 12);
  }
  ctx->max_bit_rate = rc.nMaxBitRate;
  ctx->movingTh = rc.nMovingTh;
  ctx->quality = rc.nQuality;
  // A mode fills in just the fields it needs, and a mode not listed changes nothing here, so other
  // fields keep what earlier calls left in them.
  switch (ctx->rc_mode) {
    case 2: {
      // This is the start of the same record that VENC_IndexParamQPMap overwrites as a whole, so a
      // later call with that index replaces it.
      ctx->qpmap_record[0] = 1;
      // Without a maximum the target bitrate stands in. This has to come before the super frame
      // limits, which are shares of it.
      if (ctx->max_bit_rate <= 0) ctx->max_bit_rate = ctx->bit_rate;
      // Anything outside 1 to 13 becomes 8, which also keeps the table index on the next line
      // within 0 to 12.
      ctx->enc_quality = (rc.nQuality < 1 || rc.nQuality > 13) ? 8 : rc.nQuality;
      ctx->avbr_base_qp = kQualityQp[ctx->enc_quality - 1];
      // A base QP below 30 starts four steps higher: quality 8 has base 26 and starts at 30, while
      // quality 6 has base 30 and starts there unchanged.
      ctx->init_qp = ctx->avbr_base_qp < 30 ? ctx->avbr_base_qp + 4 : ctx->avbr_base_qp;
      ctx->avbr_i_qp = ctx->init_qp;
      ctx->super_mode = 2;
      ctx->super_max_i_bits = static_cast<int>(static_cast<int64_t>(ctx->max_bit_rate) * 55 / 100);
      ctx->super_max_p_bits = static_cast<int>(static_cast<int64_t>(ctx->max_bit_rate) * 20 / 100);
      ctx->smart_flag = ctx->bin_flag = 1;
      ctx->bin_th = 6;
      ctx->shift_bit = 2;
      break;
    }
    case 4:
      // Both QPs come from the adjusted copy, so they are at most 51 here.
      ctx->fixQp_flag = rc.bFixQp;
      ctx->fix_qp_i = rc.nFixQpI;
      ctx->fix_qp_p = rc.nFixQpP;
      break;
    case 1:
    case 3:
      if (ctx->max_bit_rate <= 0) ctx->max_bit_rate = ctx->bit_rate;
      // Kept within 10 to 20 because it also becomes bin_th below: 5 turns into 10 and 30 into 20.
      ctx->movingTh = std::clamp(ctx->movingTh, 10, 20);
      // Too low a quality goes to the middle value 5, not to the nearest bound, while too high a
      // one stops at 10.
      if (ctx->quality < 1) ctx->quality = 5;
      if (ctx->quality > 10) ctx->quality = 10;
      ctx->bin_flag = 1;
      ctx->bin_th = ctx->movingTh;
      break;
    default: break;
  }
  const VencH265RefBlock& r = p->sRef;
  // Without a valid block the reference fields keep their earlier values, for example a period set
  // through VENC_IndexParamVirtualIFrame.
  if (r.bValid) {
    ctx->eGopMode = r.eGopMode;
    ctx->virtual_i_period = r.nVirtualIPeriod;
    ctx->mode4_period = r.nMode4Period;
    std::memcpy(ctx->ref_block_words, r.nWords, sizeof ctx->ref_block_words);
  }
  // Has to follow the copy above, so that mode 1 wins over whatever the record asked for on these
  // chips.
  if (ctx->ic_version < 0x21010) ctx->eGopMode = 1;
  // Brings the long-term flag and the two periods into line with the mode, so that settings left
  // from another mode don't linger.
  switch (ctx->eGopMode) {
    case 1:
      ctx->use_lt_ref_flag = 0;
      ctx->mode4_period = 0;
      ctx->virtual_i_period = r.bValid ? r.nVirtualIPeriod : ctx->virtual_i_period;
      break;
    case 3:
      ctx->use_lt_ref_flag = 1;
      ctx->virtual_i_period = 0;
      ctx->mode4_period = 0;
      break;
    case 4:
      ctx->use_lt_ref_flag = 0;
      // The period survives only if it is at least 4 and divides the GOP evenly: with a gop_size
      // of 16, 4 stays and 5 becomes 0. The first test also keeps a zero period away from the
      // modulo.
      if (ctx->mode4_period < 4 || ctx->gop_size <= 0 || ctx->gop_size % ctx->mode4_period != 0) ctx->mode4_period = 0;
      break;
    case 5:
    case 6:
      ctx->use_lt_ref_flag = 1;
      ctx->mode4_period = 0;
      ctx->virtual_i_period = ctx->gop_size;
      break;
    default: break;
  }
  // Clears the low byte of the first word and keeps the rest: 0x1201 becomes 0x1200.
  if (ctx->eGopMode >= 3 && ctx->eGopMode <= 6) ctx->ref_block_words[0] &= ~0xFF;
}

// Overlay regions; before init the image block is made here and init
// keeps it, so regions set early reach the first frame.
int set_overlay(h265_ctx* ctx, VencOverlayInfo* info) {
  // Checked before the lock is taken, so a rejected overlay changes nothing in the context.
  if (!IspCheckOverlay(ctx->ic_version, info)) return -1;
  // Held until return, so that reading the buffer pointers and setting the regions is one step for
  // any other holder of this mutex.
  std::lock_guard<std::mutex> lock(ctx->mutex_overlay);
  if (ctx->memops == nullptr) {
    loge("the encoder has no memory operations, overlay can't be set");
    return -1;
  }
  const IspOverlayBuffers bufs{ctx->pOverlayHeaderVir, ctx->pOverlayBlkVir, ctx->overlay_blk_size, nullptr,
                               static_cast<int>(ctx->base.nInputWidth), "p_enc->pOverlayHeaderVir == NULL"};
  return IspSetOverlayBuffers(&ctx->isp, bufs, {ctx->memops, ctx->veOps, ctx->veCtx}, ctx->ic_version, info,
                              &ctx->isp_param);
}

// Only logs, and is reached through VENC_IndexParamAllParams in H265GetParameter.
void print_params(h265_ctx* ctx) {
  logd("*******h265 basic params********");
  logd("profile:%d, level:%d, frameRate:%d, bitRate:%d", ctx->profile, ctx->level, ctx->frame_rate / 1000,
       ctx->bit_rate);
  logd("idr_period:%d, intra_period:%d, gop_size:%d, virtual_i_period:%d", ctx->idr_period, ctx->intra_period,
       ctx->gop_size, ctx->virtual_i_period);
  logd("init_qp:%d, color_format:%d, rotage_angle:%d, longTerm ref:%d", ctx->init_qp, ctx->base.eInputFormat,
       ctx->rotage_angle, ctx->use_lt_ref_flag);
  logd("*******size params********");
  logd("input_size[%dx%d],output_size[%dx%d]", ctx->base.nInputWidth, ctx->base.nInputHeight, ctx->out_w, ctx->out_h);
  logd("*******bitRate qp params********");
  logd("bitRate:%d, fixQp_flag:%d, fix_qp_i;%d, fix_qp_p:%d, qp_min:%d, qp_max:%d", ctx->bit_rate, ctx->fixQp_flag,
       ctx->fix_qp_i, ctx->fix_qp_p, ctx->qp_min, ctx->qp_max);
  logd("*******vbv params********");
  logd("vbv_size:%d, coded_frame_num:%d, coded_size:%d, maxFrameLen:%d.", ctx->vbv_size,
       static_cast<int>(ctx->frame_total), static_cast<int>(ctx->rate_stats.bits_total / 8), ctx->maxFrameLen);
  logd("*******smart params********");
  logd("smart_flag:%d,bin_flag:%d, bin_th;%d, shift_bit:%d", ctx->smart_flag, ctx->bin_flag, ctx->bin_th,
       ctx->shift_bit);
}

// The common ending of both entry points for an index they don't handle: a warning and -1, with
// the context untouched.
int unsupported(int index) {
  logw("h265 do not support this %d indexType", index);
  return -1;
}

}  // namespace

// The index alone decides how paramData is read; no size is passed, so the caller must supply the
// full payload. -1 means refused, but 0 doesn't prove that a value was taken: some requests, such
// as SAO on older chips, are only logged and dropped.
int H265SetParameter(void* handle, int indexType, void* paramData) {
  h265_ctx* ctx = static_cast<h265_ctx*>(handle);
  if (ctx == nullptr) return -1;
  const void* p = paramData;
  // These three indexes never read a payload, so null is allowed for them.
  const bool needs_data = indexType != VENC_IndexParamForceKeyFrame && indexType != VENC_IndexParamH265LongTermRefresh &&
                          indexType != VENC_IndexParamDropOverflowFrame;
  if (needs_data && p == nullptr) {
    loge("the parameter of index %d is NULL", indexType);
    return -1;
  }
  switch (indexType) {
    case VENC_IndexParamBitrate: ctx->bit_rate = as_int(p); return 0;
    case VENC_IndexParamFramerate: ctx->frame_rate = as_int(p) * 1000; return 0;
    case VENC_IndexParamMaxKeyInterval: ctx->idr_period = as_int(p); return 0;
    case VENC_IndexParamRotation: ctx->rotage_angle = as_int(p); return 0;
    case VENC_IndexParamSliceHeight: ctx->no_slice_header = as_int(p); return 0;
    case VENC_IndexParamForceKeyFrame: ctx->force_idr = 1; return 0;
    case VENC_IndexParamRgb2Yuv:
      if (refuse_csc(ctx)) return -1;
      ctx->color_space = as_int(p);
      return 0;
    case VENC_IndexParamYuv2Yuv:
      if (refuse_csc(ctx)) return -1;
      ctx->color_conv = as_int(p);
      return 0;
    case VENC_IndexParamROIConfig: {
      // ROI gives way to the other two functions: the request is dropped with a warning and still
      // returns 0.
      if (ctx->alter_flag || ctx->smart_flag) {
        logw("already set AlterFrameRate or smartFunc, do not support roi again");
        return 0;
      }
      ctx->roi_flag = 1;
      ctx->alter_flag = 0;
      ctx->smart_flag = 0;
      VencRoiRegion r;
      std::memcpy(&r, p, sizeof r);
      // The index comes from the caller and selects the array slot, so only 0 to 7 may get
      // through.
      if (r.index < 0 || r.index > 7) {
        loge("set roi error index: %d", r.index);
        return 0;
      }
      ctx->roi[r.index] = r;
      return 0;
    }
    case VENC_IndexParamStride: ctx->base.nStride = static_cast<uint32_t>(as_int(p)); return 0;
    case VENC_IndexParamColorFormat: ctx->base.eInputFormat = as_int(p); return 0;
    case VENC_IndexParamSetVsize: ctx->vbv_size = as_int(p); return 0;
    case VENC_IndexParamSuperFrameConfig:
      // A later VENC_IndexParamH265Param with rate control mode 2 replaces all three values.
      ctx->super_mode = words(p)[0];
      ctx->super_max_i_bits = words(p)[1];
      ctx->super_max_p_bits = words(p)[2];
      return 0;
    case VENC_IndexParamSetPSkip: ctx->word18 = as_int(p); return 0;
    case VENC_IndexParamSaveBSFile:
      return ctx->save_stream.configure(*static_cast<const VencSaveBSFile*>(p), VencSaveStream::Layout::kEnableByte);
    case VENC_IndexParamIspWord: ctx->isp_word = as_int(p); return 0;
    case VENC_IndexParamH264QPRange:
      // The payload holds the maximum first and the minimum second.
      ctx->qp_max = words(p)[0];
      ctx->qp_min = words(p)[1];
      return 0;
    case VENC_IndexParamH264ProfileLevel:
      ctx->profile = words(p)[0];
      ctx->level = words(p)[1];
      return 0;
    case VENC_IndexParamH264EntropyCodingCABAC:
      // This can only switch the flag on; zero leaves it alone. The profile is tested as it stands
      // now, so it should be set before this index.
      if (as_int(p) != 0 && ctx->profile != 66) ctx->cabac_init_present = 1;
      return 0;
    case VENC_IndexParamH264CyclicIntraRefresh:
      ctx->intra_refresh[0] = words(p)[0];
      ctx->intra_refresh[1] = words(p)[1];
      return 0;
    case VENC_IndexParamH264FixQP:
      ctx->fixQp_flag = words(p)[0];
      ctx->fix_qp_i = words(p)[1];
      ctx->fix_qp_p = words(p)[2];
      return 0;
    case VENC_IndexParamFastEnc:
      // Zero changes nothing here; VENC_IndexParamIntra4x4On is the index that sets both fields
      // anew.
      if (as_u8(p)) {
        ctx->intra4x4_flag = 0;
        ctx->intra4x4_mode_bit = 1;
      }
      return 0;
    case VENC_IndexParamChmoraGray: ctx->gray_chroma = as_u8(p); return 0;
    case VENC_IndexParamIQpOffset: ctx->i_offset = as_int(p); return 0;
    case VENC_IndexParamSetFrameLenThreshold: ctx->maxFrameLen = as_int(p); return 0;
    case VENC_IndexParamH265Param: h265SetH265Param(ctx, static_cast<const VencH265Param*>(p)); return 0;
    case VENC_IndexParamH265Gop:
      // h265InitGop works on the context's own copy, so it isn't handed the caller's buffer.
      std::memcpy(&ctx->gop_given, p, sizeof ctx->gop_given);
      h265InitGop(ctx, &ctx->gop_given);
      return 0;
    // Zero and negative lengths become 1.
    case VENC_IndexParamRcWindow: ctx->rc.win_len_init = std::max(as_int(p), 1); return 0;
    case VENC_IndexParamH265LongTermRefresh:
      // h265SetH265Param sets this flag in reference modes 3, 5 and 6, and clears it in 1 and 4.
      if (!ctx->use_lt_ref_flag) {
        loge("it is not be set use_lt_ref_flag to 1 when init encoder");
        return -1;
      }
      // With a gop_size of 8 this is position 7; the request is then dropped and the state stays
      // as it is.
      if (ctx->gop_pos == ctx->gop_size - 1) {
        logw("current is the last frame of a gop");
        return 0;
      }
      // Only states 0 and 5 accept a request, moving to 1 and 3. A second call made while the
      // state is still 1 is just logged and returns 0.
      if (ctx->update_lt_ref_id == 0) {
        ctx->update_lt_ref_id = 1;
      } else if (ctx->update_lt_ref_id == 5) {
        ctx->update_lt_ref_id = 3;
      } else {
        logw("update_lt_ref_id is neither 0 nor 5");
      }
      return 0;
    case VENC_IndexParamH265Coef:
      for (int i = 0; i < 3; ++i) ctx->intraCoef[i] = words(p)[i];
      ctx->skipCoef = words(p)[3];
      ctx->mergeCoef = words(p)[4];
      return 0;
    case VENC_IndexParamH265TransformSkip:
      ctx->transform_skip = words(p)[0];
      ctx->chroma_qp_offset = words(p)[1];
      return 0;
    case VENC_IndexParamH265Sao:
      if (ctx->ic_version < 0x21010) {
        logw("not support H265Sao setting, encoder default enable luma and chroma sao");
        return 0;
      }
      std::memcpy(ctx->sao, p, sizeof ctx->sao);
      return 0;
    // The context's array sets the length copied, so the payload must be at least that large; the
    // SAO and timing cases work alike.
    case VENC_IndexParamH265Deblocking: std::memcpy(ctx->dblk, p, sizeof ctx->dblk); return 0;
    case VENC_IndexParamH265Timing: std::memcpy(ctx->timing, p, sizeof ctx->timing); return 0;
    case VENC_IndexParamH265IntraPeriod: ctx->intra_period = as_int(p); return 0;
    case VENC_IndexParamQPMap: std::memcpy(ctx->qpmap_record, p, sizeof ctx->qpmap_record); return 0;
    case VENC_IndexParamMBInfoOutput: {
      auto* out = static_cast<VencMBInfo*>(paramData);
      // The pointer itself is kept, not a copy, so the caller's structure must outlive its use by
      // the encoder.
      ctx->mb_info_out = out;
      // A record count given with the array is its size: nothing is
      // written past it.
      ctx->mb_info_cap = out->num_mb;
      ctx->ctu_info_on = 1;
      return 0;
    }
    case VENC_IndexParamH265AspectRatio: {
      const uint8_t* b = static_cast<const uint8_t*>(p);
      ctx->aspect_ratio_idc = b[0];
      uint16_t v[2];
      // Byte 1 is skipped: the two 16-bit sizes start at offset 2. H265GetParameter writes the
      // same layout back.
      std::memcpy(v, b + 2, sizeof v);
      ctx->sar_width = v[0];
      ctx->sar_height = v[1];
      // vui_flag is shared with the video signal, chroma location, display window and restriction
      // cases; each of them sets it and none clears it.
      ctx->aspect_flag = ctx->vui_flag = 1;
      return 0;
    }
    case VENC_IndexParamH265VideoSignal: {
      const int32_t* w = words(p);
      ctx->video_format = w[0];
      ctx->full_range = w[1];
      ctx->src_colour = w[2];
      ctx->dst_colour = w[3];
      ctx->signal_flag = ctx->vui_flag = 1;
      // Replaces a color_conv set through VENC_IndexParamYuv2Yuv: 5 to 8 gives 1, 8 to 5 gives 2
      // and other pairs give 0.
      if (ctx->cap.caps[0]) {
        ctx->color_conv = (ctx->src_colour == 5 && ctx->dst_colour == 8) ? 1
                          : (ctx->src_colour == 8 && ctx->dst_colour == 5) ? 2
                                                                            : 0;
      }
      // Must come after the choice above, which needs the requested value. A request for 5 to 8
      // ends with color_conv 1, dst_colour 5 and full_range 1, and the getter then reports 5.
      if (ctx->dst_colour == 8) {
        ctx->dst_colour = 5;
        ctx->full_range = 1;
      }
      return 0;
    }
    case VENC_IndexParamH265ChromaLoc:
      ctx->chroma_loc[0] = words(p)[0];
      ctx->chroma_loc[1] = words(p)[1];
      ctx->chroma_loc_flag = ctx->vui_flag = 1;
      return 0;
    case VENC_IndexParamH265DisplayWindow:
      std::memcpy(ctx->display_window, p, sizeof ctx->display_window);
      ctx->display_window_flag = ctx->vui_flag = 1;
      return 0;
    case VENC_IndexParamH265BitstreamRestriction: {
      const uint8_t* b = static_cast<const uint8_t*>(p);
      for (int i = 0; i < 3; ++i) ctx->restriction[i] = b[i];
      // Three single bytes come first, byte 3 is skipped, and five 32-bit words follow from offset
      // 4.
      std::memcpy(ctx->restriction + 3, b + 4, 5 * sizeof(int32_t));
      ctx->restriction_flag = ctx->vui_flag = 1;
      return 0;
    }
    case VENC_IndexParamAlterFrame: {
      const int32_t* w = static_cast<const int32_t*>(p);
      const int src = w[1], dst = w[2];
      // The source rate must be strictly higher: 30 to 25 goes on, while 25 to 25 is dropped with
      // a warning.
      if (src <= dst) {
        logw("the set srcFrameRate:%d is not large than                             dstFrameRate:%d, do not use alterFrame",
             src, dst);
        return 0;
      }
      ctx->alter_flag = as_u8(p);
      if (ctx->alter_flag) {
        logw("close SmartFuntion, use AlterFrame");
        // The two functions exclude each other. This one displaces the smart function, whereas
        // VENC_IndexParamSmartFuntion is ignored while alter_flag is set.
        ctx->smart_flag = 0;
        // Stored only when switching on, so H265GetParameter returns the last record that was
        // enabled.
        std::memcpy(&ctx->alter_record, p, sizeof ctx->alter_record);
      }
      return 0;
    }
    case VENC_IndexParamVirtualIFrame: {
      int v = as_int(p);
      // Compared with the idr_period in force now, so set that first. With an idr_period of 50, 25
      // is kept and 50 becomes 0.
      if (v >= ctx->idr_period) {
        logw("the set virtual_period[%d] is not less than idr_period[%d]", v, ctx->idr_period);
        v = 0;
      }
      ctx->virtual_i_period = v;
      if (v != 0) ctx->enable_mv_info = 0;
      return 0;
    }
    case VENC_IndexParamChannelNum: {
      const int v = as_int(p);
      ctx->proc_channel = static_cast<unsigned>(v);
      if (v > 16) {
        loge("the set channel num is %d, is bigger than max num %d", v, 16);
        return -1;
      }
      return 0;
    }
    case VENC_IndexParamProcSet: {
      const int32_t* w = words(p);
      ctx->proc_enable = w[0];
      ctx->proc_period = w[1];
      // Zero selects a window of 1000; other values are taken as given.
      ctx->proc_bitrate_win = w[2] == 0 ? 1000 : w[2];
      ctx->proc_framerate_win = w[3] == 0 ? 1000 : w[3];
      return 0;
    }
    case VENC_IndexParamSetOverlay: return set_overlay(ctx, static_cast<VencOverlayInfo*>(paramData));
    case VENC_IndexParamBrightness: {
      const int32_t* w = words(p);
      // Dark must be at most 127 and bright at least 128, so the stored pair can't cross. On
      // failure both old thresholds stay.
      if (w[0] > 127 || w[1] < 128) {
        loge("set the bright param error, dark_th:%d, bright_th:%d", w[0], w[1]);
        return -1;
      }
      ctx->dark_th = w[0];
      ctx->bright_th = w[1];
      return 0;
    }
    case VENC_IndexParamSmartFuntion: {
      const uint8_t* b = static_cast<const uint8_t*>(p);
      if (ctx->alter_flag) {
        logw("AlterFrame has been used, SmartFuntion can't be enable");
        return 0;
      }
      if (b[0] == 0) return 0;
      ctx->smart_flag = 1;
      ctx->bin_th = b[1];
      ctx->shift_bit = b[2];
      return 0;
    }
    case VENC_IndexParamSmartEngine: {
      const uint8_t* b = static_cast<const uint8_t*>(p);
      ctx->smart_search_on = b[0];
      std::memcpy(ctx->smart_search, b + 4, sizeof ctx->smart_search);
      return 0;
    }
    case VENC_IndexParamEngineMode: ctx->no_smart_at_init = as_u8(p); return 0;
    case VENC_IndexParamHighPassFilter: {
      const uint8_t* b = static_cast<const uint8_t*>(p);
      if (b[0]) {
        int32_t w[4];
        // The words start at offset 4, after the enable byte and three skipped bytes.
        std::memcpy(w, b + 4, sizeof w);
        ctx->hpf_flag = 1;
        ctx->coef_shift = w[0];
        ctx->coef_th = w[1];
        ctx->contrast_th = w[2];
        ctx->mad_th = w[3];
      }
      logd("VENC_IndexParamHighPassFilter: en = %d, coef_shift = %d, contr_th = %d, mad_th = %d", b[0],
           ctx->coef_shift, ctx->contrast_th, ctx->mad_th);
      return 0;
    }
    case VENC_IndexParamPFrameIntraEn:
      logd("VENC_IndexParamPFrameIntraEn: %d", as_u8(p));
      ctx->intra_in_p_flag = 1;
      return 0;
    case VENC_IndexParamEncodeTimeEn: ctx->timing_on = as_int(p) ? 1 : 0; return 0;
    case VENC_IndexParam3DFilter: {
      int level = as_u8(p);
      // Levels 0 to 6 are stored as given; 7 and above fall back to 3.
      if (level > 6) {
        logw("the 3d filter only support level [1,6],use default level 3");
        level = 3;
      }
      ctx->filter3d_level = level;
      return 0;
    }
    case VENC_IndexParamIntra4x4On:
      ctx->intra4x4_flag = as_u8(p) ? 1 : 0;
      ctx->intra4x4_mode_bit = 0;
      return 0;
    case VENC_IndexParamSetNullFrame: ctx->null_frame_on = as_int(p) ? 1 : 0; return 0;
    case VENC_IndexParamAdaptiveIntraInP: ctx->adaptive_intra_in_p_flag = as_int(p); return 0;
    case VENC_IndexParamRoiSet: {
      std::memcpy(&ctx->isp_param.roi, p, sizeof ctx->isp_param.roi);
      const IspRoiSet& r = ctx->isp_param.roi;
      logd("ROI:bEnable=%d, num=%d", r.bEnable, r.num);
      // num comes from the caller, so the second bound keeps the loop inside the eight rectangles.
      for (int i = 0; i < r.num && i < 8; ++i) {
        logd("sRect[%d]:nTop=%d, nLeft=%d, nWidth=%d, nHeight=%d", i, r.rect[i].nTop, r.rect[i].nLeft,
             r.rect[i].nWidth, r.rect[i].nHeight);
      }
      return 0;
    }
    // Always refused, with or without a payload, and without a log line.
    case VENC_IndexParamDropOverflowFrame: return -1;
    case VENC_IndexParamIsNightCaseFlag:
      ctx->is_night_case = as_int(p);
      logd("VENC_IndexParamIsNightCaseFlag: %d", ctx->is_night_case);
      return 0;
    case VENC_IndexParamProductCase:
      // Exactly 1 switches it on. The next VENC_IndexParamH265Param works the flag out again from
      // the bitrate and replaces this choice.
      ctx->is_ipc_case = as_int(p) == 1 ? 1 : 0;
      logd("VENC_IndexParamProductCase: %d", ctx->is_ipc_case);
      return 0;
    case VENC_IndexParamSensorType:
      ctx->sensor_type = as_int(p);
      logd("VENC_IndexParamSensorType: %d", ctx->sensor_type);
      return 0;
    case VENC_IndexParamEnableGetBinImage: {
      const int32_t* w = words(p);
      if (w[0] == 1) {
        ctx->bin_flag = 1;
        // A threshold outside 1 to 31 keeps the old bin_th, though bin_flag is already set.
        if (w[1] >= 1 && w[1] <= 31) ctx->bin_th = w[1];
      }
      logd("VENC_IndexParamEnableGetBinImage: enable = %d, moving_th = %d", w[0], w[1]);
      return 0;
    }
    case VENC_IndexParamEnableMvInfo:
      if (as_int(p) == 1) ctx->enable_mv_info = 1;
      logd("VENC_IndexParamEnableMvInfo: %d", as_int(p));
      return 0;
    default: return unsupported(indexType);
  }
}

// Results go into memory supplied by the caller. Success is 0 except for the binary image and
// motion vector data, which return the number of bytes copied; failure is -1.
int H265GetParameter(void* handle, int indexType, void* paramData) {
  h265_ctx* ctx = static_cast<h265_ctx*>(handle);
  if (ctx == nullptr) return -1;
  void* p = paramData;
  // These two are let through because their own cases deal with null: the first reports an error,
  // the second does nothing and returns 0.
  if (p == nullptr && indexType != VENC_IndexParamMBSumInfoOutput && indexType != VENC_IndexParamAllParams) {
    loge("the parameter of index %d is NULL", indexType);
    return -1;
  }
  switch (indexType) {
    case VENC_IndexParamSize: {
      auto* s = static_cast<VencSize*>(p);
      s->nWidth = static_cast<int32_t>(ctx->base.nInputWidth);
      s->nHeight = static_cast<int32_t>(ctx->base.nInputHeight);
      return 0;
    }
    case VENC_IndexParamVbvInfo: {
      auto* v = static_cast<VencVbvInfo*>(p);
      v->vbv_size = ctx->vbv_size;
      // Without a bitstream manager there is nothing to ask, so the two usage figures are reported
      // as 0.
      v->frames_waiting = ctx->bs_manager ? BitStreamFrameNum(ctx->bs_manager) : 0;
      v->bytes_used = ctx->bs_manager ? BitStreamBufferSize(ctx->bs_manager) - BitStreamFreeBufferSize(ctx->bs_manager) : 0;
      v->max_frame_len = ctx->maxFrameLen;
      return 0;
    }
    case VENC_IndexParamH265Header: {
      auto* h = static_cast<VencHeaderData*>(p);
      if (!ctx->header_ok) {
        // Cleared so that a caller who ignores the result doesn't go on with an old pointer.
        h->pBuffer = nullptr;
        h->nLength = 0;
        return -1;
      }
      // This hands out the context's own buffer rather than a copy; the caller must not free it or
      // use it after the context is gone.
      h->pBuffer = ctx->header;
      h->nLength = static_cast<uint32_t>(ctx->header_len);
      return 0;
    }
    case VENC_IndexParamH265TransformSkip:
      static_cast<int32_t*>(p)[0] = ctx->transform_skip;
      static_cast<int32_t*>(p)[1] = ctx->chroma_qp_offset;
      return 0;
    case VENC_IndexParamH265Sao: std::memcpy(p, ctx->sao, sizeof ctx->sao); return 0;
    case VENC_IndexParamH265Deblocking: std::memcpy(p, ctx->dblk, sizeof ctx->dblk); return 0;
    case VENC_IndexParamH265Timing: std::memcpy(p, ctx->timing, sizeof ctx->timing); return 0;
    case VENC_IndexParamMBSumInfoOutput:
      if (p == nullptr) {
        loge("pointer of VencMBSumInfo can't be NULL");
        return -1;
      }
      // Asking for the sums also switches mb_sum_on, so the first call returns whatever mb_sum
      // holds at that moment.
      ctx->mb_sum_on = 1;
      std::memcpy(p, &ctx->mb_sum, sizeof ctx->mb_sum);
      return 0;
    case VENC_IndexParamH265AspectRatio: {
      uint8_t* b = static_cast<uint8_t*>(p);
      b[0] = static_cast<uint8_t>(ctx->aspect_ratio_idc);
      uint16_t v[2] = {static_cast<uint16_t>(ctx->sar_width), static_cast<uint16_t>(ctx->sar_height)};
      std::memcpy(b + 2, v, sizeof v);
      return 0;
    }
    case VENC_IndexParamH265VideoSignal: {
      int32_t* w = static_cast<int32_t*>(p);
      w[0] = ctx->video_format;
      w[1] = ctx->full_range;
      w[2] = ctx->src_colour;
      w[3] = ctx->dst_colour;
      return 0;
    }
    case VENC_IndexParamH265ChromaLoc:
      static_cast<int32_t*>(p)[0] = ctx->chroma_loc[0];
      static_cast<int32_t*>(p)[1] = ctx->chroma_loc[1];
      return 0;
    case VENC_IndexParamH265DisplayWindow: std::memcpy(p, ctx->display_window, sizeof ctx->display_window); return 0;
    case VENC_IndexParamH265BitstreamRestriction: {
      uint8_t* b = static_cast<uint8_t*>(p);
      for (int i = 0; i < 3; ++i) b[i] = static_cast<uint8_t>(ctx->restriction[i]);
      std::memcpy(b + 4, ctx->restriction + 3, 5 * sizeof(int32_t));
      return 0;
    }
    case VENC_IndexParamAlterFrame: std::memcpy(p, &ctx->alter_record, sizeof ctx->alter_record); return 0;
    case VENC_IndexParamAllParams:
      // The first byte of the payload must be nonzero for anything to be printed.
      if (p != nullptr && as_u8(p)) print_params(ctx);
      return 0;
    case VENC_IndexParamGetEncodeStatistics: {
      VencEncodeTimeS t{};
      // The number of the latest frame counted from 0, which is -1 before the first one.
      t.frame_num = static_cast<int32_t>(ctx->frame_total - 1);
      t.curr_enc_time = ctx->t_last;
      t.curr_empty_time = ctx->t_interval;
      t.avr_enc_time = ctx->frame_total > 0 ? ctx->t_sum / ctx->frame_total : 0;
      // There is one gap fewer than there are frames: 5 frames with gaps summing to 400 average
      // 100. The test also avoids dividing by zero after a single frame.
      t.avr_empty_time = ctx->frame_total > 1 ? ctx->t_int_sum / (ctx->frame_total - 1) : 0;
      t.max_enc_time = ctx->t_max;
      t.max_enc_time_frame_id = ctx->t_max_frame;
      t.max_empty_time = ctx->t_int_max;
      t.max_empty_time_frame_id = ctx->t_int_max_frame;
      std::memcpy(p, &t, sizeof t);
      return 0;
    }
    case VENC_IndexParamGetBinImageData: {
      auto* b = static_cast<VencEngineDataBuf*>(p);
      if (ctx->img_binary_addr_vir == nullptr || b->max_size < ctx->img_bin_buf_len) {
        loge("max_size[%d] is not enought than img_bin_buf_len[%d]", b->max_size, ctx->img_bin_buf_len);
        return -1;
      }
      // Must come before the copy, so that the CPU doesn't read old cache lines in place of the
      // buffer's current content.
      ctx->memops->flush_cache(ctx->img_binary_addr_vir, ctx->img_bin_buf_len);
      std::memcpy(b->buf, ctx->img_binary_addr_vir, static_cast<size_t>(ctx->img_bin_buf_len));
      return ctx->img_bin_buf_len;
    }
    case VENC_IndexParamGetMvInfoData: {
      auto* b = static_cast<VencEngineDataBuf*>(p);
      const int slot = ctx->st_slot;
      // The slot test comes before the lookup and also covers an empty buffer list, where no slot
      // is valid.
      if (slot < 0 || slot >= static_cast<int>(ctx->mv_addr_vir.size()) || b->max_size < ctx->tmv_len) {
        loge("max_size[%d] is not enought than tmv_len[%d]", b->max_size, ctx->tmv_len);
        return -1;
      }
      void* src = ctx->mv_addr_vir[static_cast<size_t>(slot)];
      ctx->memops->flush_cache(src, ctx->tmv_len);
      std::memcpy(b->buf, src, static_cast<size_t>(ctx->tmv_len));
      // A byte count as in the binary image case, so callers should test for a negative result
      // rather than for nonzero.
      return ctx->tmv_len;
    }
    default: return unsupported(indexType);
  }
}
