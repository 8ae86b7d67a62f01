// The device "video encoder h265": open, init, uninit, close and the
// encoded-frame hand-out of the H.265 encoder.
#include <algorithm>
#include <new>

#include "board/ve_regs.h"
#include "h265_context.h"
#include "venc/venc_log.h"
#include "venc_device.h"

namespace {

// Creates, sets up and tears down one encoder channel and hands its coded frames to the caller.
// Open allocates the context that every other entry receives as an opaque handle; init then copies
// the configuration, derives sizes, settles conflicting switches and sets up memory, headers and
// rate state, each step reading what earlier ones left. Coded frames wait in the bitstream
// manager, from which they are taken and later returned by id. Uninit releases the buffers but
// keeps the context, which close deletes.
h265_ctx* ctx_of(void* handle) { return static_cast<h265_ctx*>(handle); }

// Rounds up by division, so `a` need not be a power of two: 1080 to 16 gives 1095 / 16 * 16 =
// 1088. Expects v >= 0 and a > 0.
int align(int v, int a) { return (v + a - 1) / a * a; }

// A null pConfig is accepted: the operation tables then stay null until init supplies them. Null
// comes back when allocation fails or the chip has no capability row.
void* H265EncOpen(VencInitConfig* pConfig, uint32_t nIcVersion) {
  h265_ctx* ctx = new (std::nothrow) h265_ctx();
  if (ctx == nullptr) {
    loge("Create h265_ctx error.");
    return nullptr;
  }
  logd("init mutex_overlay");
  if (pConfig != nullptr) {
    ctx->memops = pConfig->memops;
    ctx->veOps = pConfig->veOpsS;
    ctx->veCtx = pConfig->pVeOpsSelf;
  }
  ctx->ic_version = nIcVersion;
  const H265Capability* cap = h265FindCapability(nIcVersion);
  if (cap == nullptr) {
    loge("error: the driver do not support the ic %04x", nIcVersion);
    delete ctx;
    return nullptr;
  }
  ctx->cap = *cap;
  // Provisional: resolve_switches sets both values again from the chip version at init, so a
  // change must be made in both places.
  const bool newer = nIcVersion >= 0x21010;
  ctx->max_tu_depth_intra = newer ? 1 : 0;
  ctx->merge_cand = newer ? 5 : 2;
  ctx->rc.i_qp = 28;
  ctx->rc.p_qp = 30;
  ctx->rc.swing = 10;
  ctx->eGopMode = nIcVersion == 0x20010 ? 1 : 3;
  return ctx;
}

// Reads ctx->base, so the configuration must be copied first. Output sizes follow the rotation,
// input sizes do not. 1920x1080 unrotated gives 120x68 macroblocks (8160) and 60x34 CTUs.
void derive_sizes(h265_ctx* ctx) {
  const VencInitConfig& b = ctx->base;
  ctx->in_h_mult16 = b.nInputHeight % 16 == 0;
  ctx->in_h_mult8 = b.nInputHeight % 8 == 0;
  ctx->out_w = static_cast<int>(b.nDstWidth);
  ctx->out_h = static_cast<int>(b.nDstHeight);
  // Has to precede the alignments and block counts below, which all use the rotated shape.
  if (ctx->rotage_angle == 90 || ctx->rotage_angle == 270) std::swap(ctx->out_w, ctx->out_h);
  ctx->out_size = ctx->out_w * ctx->out_h;
  ctx->w8 = align(ctx->out_w, 8);
  ctx->h8 = align(ctx->out_h, 8);
  ctx->w16 = align(ctx->out_w, 16);
  ctx->h16 = align(ctx->out_h, 16);
  ctx->w32 = align(ctx->out_w, 32);
  ctx->h32 = align(ctx->out_h, 32);
  ctx->coded_w = ctx->w8;
  ctx->coded_h = ctx->h8;
  ctx->mb_cols = (ctx->out_w + 15) / 16;
  ctx->mb_rows = (ctx->out_h + 15) / 16;
  ctx->in_mb_cols = (static_cast<int>(b.nInputWidth) + 15) / 16;
  ctx->in_mb_rows = (static_cast<int>(b.nInputHeight) + 15) / 16;
  ctx->mb_count = ctx->mb_cols * ctx->mb_rows;
  ctx->ctu_cols = (ctx->out_w + 31) / 32;
  ctx->ctu_rows = (ctx->out_h + 31) / 32;
  // Row lengths in CTUs for per-CTU buffers, at least ctu_cols: a width of 2592 has 81 CTUs, but
  // c64 is 2624 / 32 = 82 and c128 is 2688 / 32 = 84. The frame encoder sizes the 3D filter state
  // with c64 and walks the CTU records with c128.
  ctx->c64 = align(ctx->out_w, 64) / 32;
  ctx->c128 = align(ctx->out_w, 128) / 32;
  ctx->first_frame = true;
}

// The order of the rules matters: later ones see, and may override, what earlier ones decided.
void resolve_switches(h265_ctx* ctx) {
  // With the smart function on, the frame encoder programs only the smart regions, and an enabled
  // alter-frame record replaces the caller's regions; both give way so that the caller's regions
  // reach the engine.
  if (ctx->roi_flag) {
    ctx->smart_flag = 0;
    ctx->alter_flag = 0;
  }
  if (ctx->rc_mode == 3) {
    ctx->alter_flag = 0;
    ctx->smart_flag = 0;
    ctx->intra_refresh[0] = 0;
  }
  // Tested after mode 3 has cleared the refresh, so that mode keeps its intra blocks in P frames.
  if (ctx->intra_refresh[0]) ctx->intra_in_p_flag = 0;
  // Must come before the smart block below, which would otherwise still force its companion
  // switches on.
  if (ctx->no_smart_at_init) ctx->smart_flag = 0;
  // De-flicker runs where the 3D filter does not.
  ctx->deflicker = ctx->filter3d_level > 0 ? 0 : 1;
  const bool fixed = ctx->fixQp_flag || ctx->rc_mode == 4;
  // AVBR sets its QPs per block through its own map.
  ctx->mb_rc_on = fixed || ctx->rc_mode == 2 ? 0 : 1;
  if (ctx->smart_flag) {
    ctx->bin_flag = 1;
    ctx->enable_mv_info = 1;
    ctx->ctu_info_on = 1;
  }
  if (ctx->rc_mode == 3 && ctx->is_ipc_case) {
    ctx->bin_flag = 1;
    ctx->ctu_info_on = 1;
  }
  // The chip has the last word: below 0x21010 ctu_info_on ends at 0 even where the smart function
  // or the camera case asked for it above.
  if (ctx->ic_version >= 0x21010) {
    ctx->max_tu_depth_intra = 1;
    ctx->merge_cand = 5;
    ctx->ctu_info_on = 1;
  } else {
    ctx->max_tu_depth_intra = 0;
    ctx->merge_cand = 2;
    ctx->ctu_info_on = 0;
  }
  if (ctx->mb_info_out != nullptr || ctx->mb_sum_on) ctx->ctu_info_on = ctx->ic_version >= 0x21010 ? 1 : 0;
}

void log_summary(h265_ctx* ctx) {
  logd("*******h265 basic params********");
  logd("profile:%d, level:%d, frameRate:%d, bitRate:%d, 3d_filter:%d", ctx->profile, ctx->level,
       ctx->frame_rate / 1000, ctx->bit_rate, ctx->filter3d_level);
  logd("idr_period:%d, intra_period:%d, gop_size:%d, virtual_i_period:%d", ctx->idr_period, ctx->intra_period,
       ctx->gop_size, ctx->virtual_i_period);
  logd("init_qp:%d, color_format:%d, rotage_angle:%d, longTerm ref:%d", ctx->init_qp, ctx->base.eInputFormat,
       ctx->rotage_angle, ctx->use_lt_ref_flag);
  logd("input_size[%dx%d],output_size[%dx%d]", ctx->base.nInputWidth, ctx->base.nInputHeight, ctx->out_w,
       ctx->out_h);
  if (ctx->rc_mode == 2) {
    logd("bitRate mode: AVBR, max_bit_rate:%d, enc_quality:%d, qp:%d", ctx->max_bit_rate, ctx->enc_quality,
         ctx->avbr_base_qp);
  } else if (ctx->rc_mode == 1) {
    logd("bitRate mode: VBR: maxBitRate = %d, movingTh = %d, quality = %d", ctx->max_bit_rate, ctx->movingTh,
         ctx->quality);
  } else {
    logd("bitRate mode: CBR");
    logd("bitRate:%d, fixQp:%d, fix_qp_i;%d, fix_qp_p:%d, qp_min:%d, qp_max:%d, i_offset:%d", ctx->bit_rate,
         ctx->fixQp_flag, ctx->fix_qp_i, ctx->fix_qp_p, ctx->qp_min, ctx->qp_max, ctx->i_offset);
  }
  logd("vbv_size:%d, maxFrameLen:%d", ctx->vbv_size, ctx->maxFrameLen);
  logd("smart_flag:%d, bin_flag:%d, bin_th:%d, shift_bit:%d", ctx->smart_flag, ctx->bin_flag, ctx->bin_th,
       ctx->shift_bit);
  logd("rc_mode:%d, set_mad_th:%d", ctx->rc_mode, ctx->set_mad_th);
  logd("hpf_flag:%d, coef_shift;%d, coef_th:%d, contrast_th:%d, mad_th:%d", ctx->hpf_flag, ctx->coef_shift,
       ctx->coef_th, ctx->contrast_th, ctx->mad_th);
  logd("intra4x4_flag:%d, intra_in_p_flag:%d, adaptive_intra_in_p_flag:%d", ctx->intra4x4_flag,
       ctx->intra_in_p_flag, ctx->adaptive_intra_in_p_flag);
  logd("intraCoef:[%d,%d,%d], intraCoef:%d, mergeCoef:%d, skipCoef:%d", ctx->intraCoef[0], ctx->intraCoef[1],
       ctx->intraCoef[2], ctx->intraCoef1, ctx->mergeCoef, ctx->skipCoef);
  logd("is_night_case = %d, is_ipc_case = %d, VENCODER_TMP_RATIO = %d", ctx->is_night_case, ctx->is_ipc_case, 14);
}

// Clearing the pointer matters because init creates an image block only where it is null.
void release_isp(h265_ctx* ctx) {
  IspDestroy(ctx->isp);
  ctx->isp = nullptr;
}

// Returns 3 for a null argument, 6 without registers or image block, otherwise the code of the
// capability check or memory setup. A failed init leaves the context itself for close to delete.
int H265Init(void* handle, VencInitConfig* pConfig) {
  h265_ctx* ctx = ctx_of(handle);
  if (ctx == nullptr || pConfig == nullptr) return 3;
  ctx->transform_skip = 0;
  ctx->memops = pConfig->memops;
  // Operations given at open are kept; only a context opened without them takes these.
  if (ctx->veOps == nullptr) {
    ctx->veOps = pConfig->veOpsS;
    ctx->veCtx = pConfig->pVeOpsSelf;
  }
  ctx->top_regs = ctx->veOps->veGetGroupRegAddr(ctx->veCtx, 0);
  // An overlay set before init made the image block already: it is kept.
  if (ctx->top_regs != nullptr && ctx->isp == nullptr) ctx->isp = IspCreate();
  if (ctx->top_regs == nullptr || ctx->isp == nullptr) {
    loge("p_enc->isp is NULL");
    release_isp(ctx);
    return 6;
  }
  ctx->enc_regs = static_cast<char*>(ctx->top_regs) + VE_ENC_REG_BASE;
  IspSetRegisterBase(ctx->isp, static_cast<char*>(ctx->top_regs) + VE_ISP_REG_BASE);
  ctx->isp_param.lbc_2x = pConfig->nOption[1];
  ctx->isp_param.lbc_2_5x = pConfig->nOption[2];

  ctx->base = *pConfig;
  derive_sizes(ctx);
  resolve_switches(ctx);
  h265InitMotionAnalysis(ctx);
  ctx->isp_param.mode_field1 = 1;
  int ret = h265CheckCapability(ctx);
  if (ret != 0) {
    release_isp(ctx);
    return ret;
  }
  // A GOP structure set by the caller before init must not be replaced by the built-in one.
  if (!ctx->gop_struct_set) h265InitGop(ctx, nullptr);
  ret = h265InitMemory(ctx);
  if (ret != 0) {
    release_isp(ctx);
    return ret;
  }
  h265InitHeaderInfo(ctx);
  // One slot per picture buffer, sharing its index, so this has to follow the memory setup.
  ctx->ref_slots.assign(ctx->pic_addr_vir.size(), {});
  ctx->rec_slots = ctx->ref_slots;
  ctx->frame_qp = ctx->init_qp;
  ctx->frame_total = 0;
  ctx->frames_since_idr = 0;
  ctx->gop_cycles = 0;
  // Only the GOP length and the window length survive the reset, the latter raised to at least 1.
  // The emptied weight table makes the first frame without fixed QP start a new rate-control GOP.
  const int R = ctx->rc.R, win_len = ctx->rc.win_len_init;
  ctx->rc = H265Rc{};
  ctx->rc.R = R;  // from the H.265 parameter record
  ctx->rc.win_len = ctx->rc.win_len_init = std::max(win_len, 1);
  ctx->ipc = H265Ipc{};
  // Zero makes the next uncropped frame count its input rows afresh.
  ctx->in_mb_rows_enc = 0;
  log_summary(ctx);
  return 0;
}

int H265UnInit(void* handle) {
  h265_ctx* ctx = ctx_of(handle);
  if (ctx == nullptr) return 0;
  h265FreeMemory(ctx);
  ctx->smart = H265SmartState{};
  if (ctx->memops != nullptr) {
    // h265Pfree takes a void* by reference, so the typed members go through a local and are
    // cleared by hand afterwards.
    void* p = ctx->pOverlayBlkVir;
    h265Pfree(ctx, p);
    p = ctx->pOverlayHeaderVir;
    h265Pfree(ctx, p);
  }
  ctx->pOverlayBlkVir = ctx->pOverlayHeaderVir = nullptr;
  // This row buffer comes from the host heap, unlike the two overlay buffers above, which go back
  // through the memory operations.
  delete[] ctx->pOverlayRowVir;
  ctx->pOverlayRowVir = nullptr;
  ctx->save_stream.close();
  release_isp(ctx);
  // The report is stopped once: uninit runs again when the device closes.
  if (ctx->proc_active && ctx->veOps != nullptr) ctx->veOps->veStopProcInfo(ctx->veCtx, ctx->proc_channel);
  ctx->proc_active = false;
  ctx->header_len = 0;
  return 0;
}

// Runs uninit itself, so the caller need not have done so. The overlay mutex dies with the
// context, so no other call may still be using the handle.
void H265EncClose(void* handle) {
  h265_ctx* ctx = ctx_of(handle);
  if (ctx == nullptr) return;
  logd("destroy mutex_overlay");
  H265UnInit(ctx);
  delete ctx;
}

int H265ValidFrameNum(void* handle) {
  h265_ctx* ctx = ctx_of(handle);
  if (ctx == nullptr || ctx->bs_manager == nullptr) return 0;
  return BitStreamFrameNum(ctx->bs_manager);
}

// A frame may come in two pieces, each flushed only if present. Uncached stream memory needs no
// cache maintenance.
void flush_parts(h265_ctx* ctx, VencOutputBuffer* out) {
  if (ctx->bs_manager->bUncached) return;
  if (out->pData0 != nullptr && out->nSize0) ctx->memops->flush_cache(out->pData0, static_cast<int>(out->nSize0));
  if (out->pData1 != nullptr && out->nSize1) ctx->memops->flush_cache(out->pData1, static_cast<int>(out->nSize1));
}

// Returns -1 both for bad arguments and when no frame is waiting. The flush follows the fill
// because it needs the addresses and sizes written there.
int H265GetOneBitstream(void* handle, VencOutputBuffer* out) {
  h265_ctx* ctx = ctx_of(handle);
  if (ctx == nullptr || ctx->bs_manager == nullptr || out == nullptr) return -1;
  StreamInfo* info = BitStreamGetOneBitstream(ctx->bs_manager);
  if (info == nullptr) return -1;
  BitStreamFillOutput(ctx->bs_manager, info, out);
  flush_parts(ctx, out);
  return 0;
}

// The frame is identified by nID alone, but its addresses and sizes are flushed too, so the caller
// must hand the record back unchanged. Flushing comes first, while the space still belongs to this
// frame.
int H265FreeOneBitstream(void* handle, VencOutputBuffer* out) {
  h265_ctx* ctx = ctx_of(handle);
  if (ctx == nullptr || ctx->bs_manager == nullptr || out == nullptr) return -1;
  flush_parts(ctx, out);
  StreamInfo info{};
  info.nID = out->nID;
  BitStreamReturnOneBitstream(ctx->bs_manager, &info);
  return 0;
}

}  // namespace

// The initializers are positional. Get and set parameter share one signature, as do taking and
// freeing a frame, so a swapped pair would compile without complaint.
const VENC_DEVICE video_encoder_h265 = {
    "video encoder h265", H265EncOpen,        H265Init,           H265UnInit,
    H265EncClose,         H265EncEncode,      H265GetParameter,   H265SetParameter,
    H265ValidFrameNum,    H265GetOneBitstream, H265FreeOneBitstream, nullptr,
};
