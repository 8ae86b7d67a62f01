// Parameters of the second-generation H.264 encoder: what each index of
// VENC_INDEXTYPE sets or reads in the context.
#include <cstring>

#include "h264_context.h"
#include "h264_smart.h"
#include "venc/venc_log.h"

namespace {

constexpr int kQualityQp[13] = {44, 41, 38, 35, 32, 30, 28, 26, 24, 22, 20, 17, 14};

int as_int(const void* p) {
  int v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool refuse_csc(h264Context* ctx) {
  if (ctx->cap.csc) return false;
  loge("error: the ic %04x do not support to config color_space", ctx->ic_version);
  return true;
}

void set_h264_param(h264Context* ctx, const VencH264Param* p) {
  ctx->profile = p->nProfile;
  ctx->level = p->nLevel;
  ctx->pic_coding_mode = p->nCodingMode;
  ctx->frameRate = p->nFramerate * 1000;
  ctx->srcFrameRate = p->nSrcFramerate * 1000;
  ctx->bitRate = p->nBitrate;
  ctx->idr = p->nMaxKeyInterval;
  ctx->qp_min = p->nMinqp;
  ctx->qp_max = p->nMaxqp;
  ctx->rc_mode = p->eRcMode;
  if (ctx->frameRate > 0) {
    ctx->bits_per_frame = static_cast<int>(static_cast<int64_t>(ctx->bitRate) * 1000 / ctx->frameRate);
  }
  ctx->cabac = (ctx->profile == 66) ? 0 : (p->bEntropyCodingCABAC ? 1 : 0);
  const VencH264GopBlock& g = p->sGop;
  if (g.bValid) {
    ctx->eGopMode = g.eGopMode;
    ctx->virtual_period = g.nVirtualIPeriod;
    ctx->base_period = g.nBasePeriod;
    ctx->adv_ref = g.bAdvancedRef;
    ctx->adv_base = g.nBase;
    ctx->adv_enhance = g.nEnhance;
    ctx->adv_word8 = g.bRefBaseEn;
  }
  ctx->maxBitRate = p->nMaxBitRate > 0 ? p->nMaxBitRate : ctx->bitRate;
  if (ctx->rc_mode == 2) {
    ctx->quality = (p->nQuality < 1 || p->nQuality > 13) ? 8 : p->nQuality;
    ctx->quality_qp = kQualityQp[ctx->quality - 1];
    int qp = ctx->quality_qp < 30 ? ctx->quality_qp + 4 : ctx->quality_qp;
    ctx->init_qp = qp;
    ctx->avbr_base_qp = qp;
    ctx->super_mode = 0;
    ctx->super_max_i_bits = static_cast<int>(static_cast<int64_t>(ctx->maxBitRate) * 55 / 100);
    ctx->super_max_p_bits = static_cast<int>(static_cast<int64_t>(ctx->maxBitRate) * 20 / 100);
    ctx->smart_enable = 1;
    ctx->smart_th1 = 9;
    ctx->smart_th2 = 2;
    ctx->mb_mode_ctrl[0] = 1;
  } else if (ctx->rc_mode == 1) {
    ctx->movingTh = p->nMovingTh == 0 ? 20 : (p->nMovingTh > 40 ? 40 : p->nMovingTh);
    ctx->quality = p->nQuality < 1 ? 5 : (p->nQuality > 10 ? 10 : p->nQuality);
    ctx->use_img_bin_flag = 1;
    ctx->moving_th = ctx->movingTh;
  }
  if (ctx->ic_version < 0x21010) {
    ctx->eGopMode = 1;
    ctx->lt = 0;
    ctx->base_period = 0;
  } else if (ctx->eGopMode == 3) {
    ctx->lt = 1;
    ctx->adv_ref = 0;
  } else if (ctx->eGopMode == 6) {
    ctx->lt = 1;
    ctx->adv_ref = 0;
  }
  if (ctx->adv_ref && (ctx->adv_base == 0 || ctx->adv_enhance == 0)) {
    loge("the set base:%d, enhance:%d is error,so disable advanced ref", ctx->adv_base, ctx->adv_enhance);
    ctx->adv_ref = 0;
  }
  logd("**********H264SetParameter**********");
  logd("profile:%d, level:%d, cabac:%d, fps:%d, bitrate:%d, idr:%d, qp:[%d,%d], rc_mode:%d",
       ctx->profile, ctx->level, ctx->cabac, ctx->frameRate, ctx->bitRate, ctx->idr, ctx->qp_min,
       ctx->qp_max, ctx->rc_mode);
  if (ctx->rc_mode == 1) {
    logd("vbr info: maxBitRate = %d, movingTh = %d, quality = %d", ctx->maxBitRate, ctx->movingTh,
         ctx->quality);
  }
}

int set_overlay(h264Context* ctx, VencOverlayInfo* info) {
  if (!IspCheckOverlay(ctx->ic_version, info)) return -1;
  std::lock_guard<std::mutex> lock(ctx->mutex);
  const IspOverlayBuffers bufs{ctx->pOverlayHeaderVir, ctx->pOverlayBlkVir, ctx->overlay_blk_size,
                               &ctx->pOverlayRowVir, static_cast<int>(ctx->base.nInputWidth),
                               "pEnc->pOverlayHeaderVir == NULL"};
  return IspSetOverlayBuffers(&ctx->isp, bufs, {ctx->memops, ctx->veOps, ctx->veCtx}, ctx->ic_version, info,
                              &ctx->isp_param);
}


void print_summary(h264Context* ctx) {
  logd("*******basconfig params********");
  logd("input:%ux%u, output:%ux%u, stride:%u, color_format:%d", ctx->base.nInputWidth,
       ctx->base.nInputHeight, ctx->base.nDstWidth, ctx->base.nDstHeight, ctx->base.nStride,
       ctx->base.eInputFormat);
  logd("*******h264 params********");
  logd("profile:%d, level:%d, cabac:%d, bitRate:%d, frameRate:%d, idr:%d, qp:[%d,%d], rc_mode:%d",
       ctx->profile, ctx->level, ctx->cabac, ctx->bitRate, ctx->frameRate, ctx->idr, ctx->qp_min,
       ctx->qp_max, ctx->rc_mode);
  logd("*******motion detect params********");
  logd("enable:%d, m_ratio:%d, s_ratio:%d", ctx->motion.enable, ctx->motion.m_ratio, ctx->motion.s_ratio);
  logd("*******vbv params********");
  logd("vbv_size:%d, maxFrameLen:%d", ctx->vbv_size, ctx->maxFrameLen);
  logd("*******svc params********");
  logd("TemporalSVC:%d, SkipFrame:%d", ctx->TemporalSVC, ctx->SkipFrame);
  logd("*******vui params********");
  logd("vui_flag:%d, aspect_flag:%d, video_signal_flag:%d, timing_flag:%d", ctx->vui.vui_flag,
       ctx->vui.aspect_flag, ctx->vui.video_signal_flag, ctx->vui.timing_flag);
  logd("*******basic params********");
  logd("rotation:%d, slice_height:%d, filter3d_level:%d", ctx->rotage, ctx->slice_height,
       ctx->filter3d_level);
}

}  // namespace

void h264FreeOverlay(h264Context* ctx) {
  uint8_t** bufs[3] = {&ctx->pOverlayBlkVir, &ctx->pOverlayHeaderVir, &ctx->pOverlayRowVir};
  for (uint8_t** b : bufs) {
    if (*b != nullptr) ctx->memops->pfree(*b, ctx->veOps, ctx->veCtx);
    *b = nullptr;
  }
  ctx->overlay_blk_size = 0;
  if (!ctx->initialised) {
    IspDestroy(ctx->isp);
    ctx->isp = nullptr;
  }
}


int H264SetParameterVer2(void* handle, int indexType, void* p) {
  h264Context* ctx = static_cast<h264Context*>(handle);
  if (ctx == nullptr) return -1;
  const bool no_data = indexType == VENC_IndexParamForceKeyFrame || indexType == VENC_IndexParamIntra4x4On ||
                       indexType == VENC_IndexParamMBInfoOutput;
  if (p == nullptr && !no_data) {
    loge("h264 set parameter %d without data", indexType);
    return -1;
  }
  switch (indexType) {
    case VENC_IndexParamBitrate: ctx->bitRate = as_int(p); return 0;
    case VENC_IndexParamFramerate: ctx->frameRate = as_int(p) * 1000; return 0;
    case VENC_IndexParamMaxKeyInterval: ctx->idr = as_int(p); return 0;
    case VENC_IndexParamIfilter: ctx->iqp_reduce = as_int(p); return 0;
    case VENC_IndexParamRotation: {
      int a = as_int(p);
      if (a != 0 && a != 90 && a != 180 && a != 270) {
        loge("h264 do not support rotation %d", a);
        return -1;
      }
      ctx->rotage = a;
      return 0;
    }
    case VENC_IndexParamSliceHeight: ctx->slice_height = as_int(p); return 0;
    case VENC_IndexParamForceKeyFrame: ctx->force_idr = 1; return 0;
    case VENC_IndexParamMotionDetectEnable:
    case VENC_IndexParamMotionDetectStatus:
      std::memcpy(&ctx->motion, p, sizeof ctx->motion);
      return 0;
    case VENC_IndexParamRgb2Yuv: {
      if (refuse_csc(ctx)) return -1;
      int cs = as_int(p);
      if (cs == 5) ctx->rgb2yuv = 0;
      else if (cs == 1) ctx->rgb2yuv = 1;
      else if (cs == 8) ctx->rgb2yuv = 2;
      else {
        loge("the encoder does not support the color space:%d", cs);
        return -1;
      }
      return 0;
    }
    case VENC_IndexParamYuv2Yuv:
      if (refuse_csc(ctx)) return -1;
      ctx->yuv2yuv = as_int(p);
      return 0;
    case VENC_IndexParamROIConfig: {
      H264RoiRecord r;
      std::memcpy(&r, p, sizeof r);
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
    case VENC_IndexParamSuperFrameConfig: {
      const int32_t* w = static_cast<const int32_t*>(p);
      ctx->super_mode = w[0];
      ctx->super_max_i_bits = w[1];
      ctx->super_max_p_bits = w[2];
      return 0;
    }
    case VENC_IndexParamSetPSkip: ctx->pskip_on = as_int(p) ? 1 : 0; return 0;
    case VENC_IndexParamSaveBSFile:
      return ctx->save_stream.configure(*static_cast<const VencSaveBSFile*>(p), VencSaveStream::Layout::kNameIsRequest);
    case VENC_IndexParamIspWord: ctx->isp_word = as_int(p); return 0;
    case VENC_IndexParamH264Param: set_h264_param(ctx, static_cast<const VencH264Param*>(p)); return 0;
    case VENC_IndexParamH264QPRange: {
      const VencQPRange* r = static_cast<const VencQPRange*>(p);
      ctx->qp_max = r->nMaxqp;
      ctx->qp_min = r->nMinqp;
      return 0;
    }
    case VENC_IndexParamH264ProfileLevel: {
      const int32_t* w = static_cast<const int32_t*>(p);
      ctx->profile = w[0];
      ctx->level = w[1];
      if (ctx->profile == 66) ctx->cabac = 0;
      return 0;
    }
    case VENC_IndexParamH264EntropyCodingCABAC:
      ctx->cabac = ctx->profile == 66 ? 0 : (as_int(p) ? 1 : 0);
      return 0;
    case VENC_IndexParamH264CyclicIntraRefresh: {
      const int32_t* w = static_cast<const int32_t*>(p);
      ctx->intra_refresh_en = w[0];
      ctx->intra_refresh_stripes = w[1];
      return 0;
    }
    case VENC_IndexParamH264FixQP: {
      const VencFixQP* f = static_cast<const VencFixQP*>(p);
      ctx->fixQp_flag = f->bEnable;
      ctx->fix_qp_i = f->nIQp;
      ctx->fix_qp_p = f->nPQp;
      return 0;
    }
    case VENC_IndexParamH264SVCSkip: {
      const int32_t* w = static_cast<const int32_t*>(p);
      ctx->TemporalSVC = w[0];
      ctx->SkipFrame = w[1];
      std::memcpy(ctx->svc_words, w + 2, sizeof ctx->svc_words);
      int refs = ctx->SkipFrame == 8 ? 4 : ctx->SkipFrame == 4 ? 2 : 1;
      if (ctx->pskip_on && ctx->SkipFrame) refs *= 2;
      ctx->num_ref_frames = static_cast<uint8_t>(refs);
      return 0;
    }
    case VENC_IndexParamH264AspectRatio: {
      const VencH264AspectRatio* a = static_cast<const VencH264AspectRatio*>(p);
      ctx->vui.aspect_ratio_idc = a->aspect_ratio_idc;
      ctx->vui.sar_width = a->sar_width;
      ctx->vui.sar_height = a->sar_height;
      ctx->vui.vui_flag = 1;
      ctx->vui.aspect_flag = 1;
      return 0;
    }
    case VENC_IndexParamFastEnc: ctx->intra4x4_off = as_int(p) ? 1 : 0; return 0;
    case VENC_IndexParamH264VideoSignal: {
      const VencH264VideoSignal* v = static_cast<const VencH264VideoSignal*>(p);
      ctx->vui.video_format = v->video_format;
      ctx->vui.full_range_flag = v->full_range_flag;
      ctx->vui.src_colour_primaries = v->src_colour_primaries;
      ctx->vui.dst_colour_primaries = v->dst_colour_primaries;
      ctx->vui.vui_flag = 1;
      ctx->vui.video_signal_flag = 1;
      if (ctx->cap.csc) {
        if (v->src_colour_primaries == 5 && v->dst_colour_primaries == 8) ctx->yuv2yuv = 1;
        else if (v->src_colour_primaries == 8 && v->dst_colour_primaries == 5) ctx->yuv2yuv = 2;
        else ctx->yuv2yuv = 0;
      }
      if (ctx->vui.dst_colour_primaries == 8) {
        ctx->vui.dst_colour_primaries = 5;
        ctx->vui.full_range_flag = 1;
      }
      return 0;
    }
    case VENC_IndexParamH264VideoTiming: {
      const VencH264VideoTiming* t = static_cast<const VencH264VideoTiming*>(p);
      if (t->time_scale == 0) loge("time_scale error");
      if (t->num_units_in_tick == 0) loge("num_units error");
      ctx->vui.num_units_in_tick = t->num_units_in_tick;
      ctx->vui.time_scale = t->time_scale;
      ctx->vui.fixed_frame_rate_flag = t->fixed_frame_rate_flag ? 1 : 0;
      ctx->vui.vui_flag = 1;
      ctx->vui.timing_flag = 1;
      return 0;
    }
    case VENC_IndexParamChmoraGray: ctx->gray_chroma = *static_cast<const uint8_t*>(p); return 0;
    case VENC_IndexParamIQpOffset: ctx->qp_offset = as_int(p); return 0;
    case VENC_IndexParamSetFrameLenThreshold: ctx->maxFrameLen = as_int(p); return 0;
    case VENC_IndexParamSetKeepWord: ctx->keep_word = as_int(p); return 0;
    case VENC_IndexParamQPMap:
      std::memcpy(ctx->mb_mode_ctrl, p, sizeof ctx->mb_mode_ctrl);
      return 0;
    case VENC_IndexParamMBInfoOutput: {
      auto* out = static_cast<VencMBInfo*>(p);
      if (out == nullptr || out->p_para == nullptr) {
        loge("pointer of VencMBInfo can't be NULL");
        return -1;
      }
      ctx->mb_info_out = out;
      return 0;
    }
    case VENC_IndexParamVirtualIFrame: ctx->virtual_period = as_int(p); return 0;
    case VENC_IndexParamChannelNum: {
      int ch = as_int(p);
      if (ch < 0 || ch > 16) {
        loge("the set channel num is %d, is bigger than max num %d", ch, 16);
        return -1;
      }
      ctx->proc_channel = static_cast<unsigned>(ch);
      return 0;
    }
    case VENC_IndexParamProcSet: {
      const int32_t* w = static_cast<const int32_t*>(p);
      ctx->proc_enable = w[0];
      ctx->proc_period = w[1];
      ctx->proc_bitrate_win = w[2] == 0 ? 1000 : w[2];
      ctx->proc_framerate_win = w[3] == 0 ? 1000 : w[3];
      return 0;
    }
    case VENC_IndexParamSetOverlay: return set_overlay(ctx, static_cast<VencOverlayInfo*>(p));
    case VENC_IndexParamSmartFuntion: {
      const uint8_t* b = static_cast<const uint8_t*>(p);
      if (b[0] && (ctx->mb_mode_ctrl[0] || ctx->alter_frame)) {
        logw("AlterFrame or qp map has been used, SmartFuntion can't be enable");
        return -1;
      }
      int32_t th[2];
      std::memcpy(th, b + 4, sizeof th);
      ctx->smart_enable = b[0];
      ctx->smart_th1 = th[0];
      ctx->smart_th2 = th[1];
      return 0;
    }
    case VENC_IndexParamSmartEngine: {
      const uint8_t* b = static_cast<const uint8_t*>(p);
      ctx->smart_engine_flag = b[0];
      std::memcpy(ctx->smart_engine_words, b + 4, sizeof ctx->smart_engine_words);
      return 0;
    }
    case VENC_IndexParamEngineMode: ctx->engine_mode_switch = *static_cast<const uint8_t*>(p); return 0;
    case VENC_IndexParamHighPassFilter: {
      const uint8_t* b = static_cast<const uint8_t*>(p);
      int32_t w[4];
      std::memcpy(w, b + 4, sizeof w);
      ctx->hp_filter_flag = b[0];
      ctx->coef_shift = w[0];
      ctx->contrast_th = w[1];
      ctx->mad_th = w[2];
      ctx->coef_th = w[3];
      logd("hp filter: enable:%d, coef_shift:%d, contr_th:%d, mad_th:%d", ctx->hp_filter_flag,
           ctx->coef_shift, ctx->contrast_th, ctx->mad_th);
      return 0;
    }
    case VENC_IndexParamPFrameIntraEn:
      logd("set intra in P frame: %d", *static_cast<const uint8_t*>(p));
      ctx->use_intra_in_p_flag = 1;
      return 0;
    case VENC_IndexParam3DFilter: {
      int level = *static_cast<const uint8_t*>(p);
      if (level > 6) {
        loge("the 3d filter only support level [1,6],use default level 3");
        level = 3;
      }
      ctx->filter3d_level = level;
      return 0;
    }
    case VENC_IndexParamIntra4x4On:
      ctx->intra4x4_off = 0;
      ctx->intra4x4_mode_bits &= ~1;
      return 0;
    case VENC_IndexParamSetNullFrame: ctx->null_frame_on = as_int(p) ? 1 : 0; return 0;
    case VENC_IndexParamZeroStuffing: ctx->zero_stuffing = as_int(p); return 0;
    case VENC_IndexParamRoiSet: {
      std::memcpy(&ctx->isp_param.roi, p, sizeof ctx->isp_param.roi);
      const IspRoiSet& r = ctx->isp_param.roi;
      logd("ROI:bEnable=%d, num=%d", r.bEnable, r.num);
      for (int i = 0; i < r.num && i < 8; ++i) {
        logd("ROI[%d]: %d,%d %dx%d", i, r.rect[i].nLeft, r.rect[i].nTop, r.rect[i].nWidth, r.rect[i].nHeight);
      }
      return 0;
    }
    case VENC_IndexParamDropOverflowFrame: ctx->drop_overflow = as_int(p) ? 1 : 0; return 0;
    case VENC_IndexParamIsNightCaseFlag: ctx->is_night_case = as_int(p); return 0;
    case VENC_IndexParamProductCase: ctx->is_ipc_case = as_int(p) == 1 ? 1 : 0; return 0;
    case VENC_IndexParamSensorType: ctx->sensor_type = as_int(p); return 0;
    case VENC_IndexParamEnableGetBinImage: {
      const int32_t* w = static_cast<const int32_t*>(p);
      if (w[0] == 1) ctx->use_img_bin_flag = 1;
      if (w[1] >= 1 && w[1] <= 31) ctx->moving_th = w[1];
      return 0;
    }
    case VENC_IndexParamEnableMvInfo: ctx->enable_mv_info = as_int(p) == 1 ? 1 : 0; return 0;
    case VENC_IndexParamSetLVAdjTh: ctx->lv_adj_th = as_int(p); return 0;
    default:
      logw("h264 do not support this %d indexType", indexType);
      return -1;
  }
}

int H264GetParameterVer2(void* handle, int indexType, void* p) {
  h264Context* ctx = static_cast<h264Context*>(handle);
  if (ctx == nullptr) return -1;
  if (p == nullptr && indexType != VENC_IndexParamMBSumInfoOutput) {
    loge("h264 get parameter %d without a destination", indexType);
    return -1;
  }
  switch (indexType) {
    case VENC_IndexParamMotionDetectStatus: *static_cast<int*>(p) = ctx->motion_result; return 0;
    case VENC_IndexParamSize: {
      VencSize* s = static_cast<VencSize*>(p);
      s->nWidth = static_cast<int32_t>(ctx->base.nInputWidth);
      s->nHeight = static_cast<int32_t>(ctx->base.nInputHeight);
      return 0;
    }
    case VENC_IndexParamVbvInfo: {
      VencVbvInfo* v = static_cast<VencVbvInfo*>(p);
      BitStreamManager* m = ctx->pBSMamager;
      v->vbv_size = m != nullptr ? BitStreamBufferSize(m) : ctx->vbv_size;
      v->frames_waiting = m != nullptr ? BitStreamFrameNum(m) : 0;
      v->bytes_used = m != nullptr ? BitStreamBufferSize(m) - BitStreamFreeBufferSize(m) : 0;
      v->max_frame_len = ctx->maxFrameLen;
      return 0;
    }
    case VENC_IndexParamH264SPSPPS: {
      VencHeaderData* h = static_cast<VencHeaderData*>(p);
      h->pBuffer = ctx->header;
      h->nLength = static_cast<uint32_t>(ctx->header_len);
      return 0;
    }
    case VENC_IndexParamMBSumInfoOutput:
    case VENC_IndexParamGetBinImageData:
    case VENC_IndexParamGetMvInfoData:
      return h264SceneGetParameter(ctx, indexType, p);
    case VENC_IndexParamAllParams:
      if (*static_cast<const uint8_t*>(p)) print_summary(ctx);
      return 0;
    case VENC_IndexParamGetThumbYUV:
      // This device never writes thumbnails back, so there is nothing to copy.
      loge("the set thumb wb yuv buf is null, size is 0 please check");
      return -1;
    default:
      logw("h264 do not support this %d indexType", indexType);
      return -1;
  }
}
