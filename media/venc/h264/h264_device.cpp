// The device "video encoder h264 version2": open, init, uninit, close and
// the encoded-frame hand-out of the second-generation H.264 encoder.
#include <new>

#include "board/ve_regs.h"
#include "h264_context.h"
#include "h264_smart.h"
#include "venc/venc_regs.h"
#include "venc/venc_log.h"
#include "venc_device.h"

namespace {

// H264GetOneBitstreamVer2 warns about frames longer than this, so the shortest frame reported is
// 716800 bytes, which is 700 KiB.
constexpr int kBigFrame = 716799;

h264Context* ctx_of(void* handle) { return static_cast<h264Context*>(handle); }

// Allocates the context and copies in what later calls need; no register is touched until
// H264InitVer2. Returns null for a null config, an unknown IC version or a failed allocation.
// Otherwise the handle lives until H264EncCloseVer2 deletes it.
void* H264EncOpenVer2(VencInitConfig* pConfig, uint32_t nIcVersion) {
  if (pConfig == nullptr) return nullptr;
  const H264Capability* cap = h264FindCapability(nIcVersion);
  if (cap == nullptr) {
    loge("error: the driver do not support the ic %04x", nIcVersion);
    return nullptr;
  }
  h264Context* ctx = new (std::nothrow) h264Context();
  if (ctx == nullptr) {
    loge("Create h264Context error.");
    return nullptr;
  }
  ctx->ic_version = nIcVersion;
  ctx->cap = *cap;
  ctx->memops = pConfig->memops;
  ctx->veOps = pConfig->veOpsS;
  ctx->veCtx = pConfig->pVeOpsSelf;
  // ICs from 0x20011 on start with the 8x8 transform, GOP mode 3 and lt. The last two can each
  // cost one more reference picture in reference_counts.
  ctx->transform8x8 = nIcVersion >= 0x20011 ? 1 : 0;
  ctx->eGopMode = nIcVersion >= 0x20011 ? 3 : 1;
  ctx->lt = nIcVersion >= 0x20011 ? 1 : 0;
  ctx->maxBitRate = ctx->bitRate;
  return ctx;
}

// Reads ctx->base, so the config must be copied there first. Sizes round up to whole blocks: a
// 1920x1080 output gives width16 1920, height16 1088, 120x68 macroblocks and mb_count 8160.
void derive_sizes(h264Context* ctx) {
  const VencInitConfig& b = ctx->base;
  ctx->height_mult8 = b.nInputHeight % 8 == 0;
  ctx->out_width = static_cast<int>(b.nDstWidth);
  ctx->out_height = static_cast<int>(b.nDstHeight);
  // A quarter turn swaps the output sides before the block counts are taken, so 1920x1080 becomes
  // 68x120 macroblocks. The input counts keep the unrotated size.
  if (ctx->rotage == 90 || ctx->rotage == 270) std::swap(ctx->out_width, ctx->out_height);
  ctx->width16 = (ctx->out_width + 15) / 16 * 16;
  ctx->height16 = (ctx->out_height + 15) / 16 * 16;
  ctx->mb_cols = (ctx->out_width + 15) / 16;
  ctx->mb_rows = (ctx->out_height + 15) / 16;
  ctx->in_mb_cols = (static_cast<int>(b.nInputWidth) + 15) / 16;
  ctx->in_mb_rows = (static_cast<int>(b.nInputHeight) + 15) / 16;
  ctx->b8_cols = (ctx->out_width + 7) / 8;
  ctx->b8_rows = (ctx->out_height + 7) / 8;
  ctx->mb_count = ctx->mb_cols * ctx->mb_rows;
  ctx->mb_count_minus1 = ctx->mb_count - 1;
}

// Adds one reference picture per enabled feature to the base count of the skip structure.
// SkipFrame 4 with only lt on gives 3 + 1 = 4. The stream's reference fields are raised in place,
// which is why the caller keeps copies.
void reference_counts(h264Context* ctx) {
  int n = ctx->SkipFrame == 8 ? 4 : ctx->SkipFrame == 4 ? 3 : 2;
  const bool layered = ctx->SkipFrame == 2 || ctx->SkipFrame == 4 || ctx->SkipFrame == 8;
  if (layered && ctx->virtual_period > 0) {
    // The layered structure's sliding window would drop the IDR frame that
    // virtual I frames point back to: the layers win.
    logw("virtual I frames do not combine with the skip structure %d, virtual_period %d ignored", ctx->SkipFrame,
         ctx->virtual_period);
    ctx->virtual_period = 0;
  }
  int extra = 0;
  if (ctx->lt) ++extra;
  if (ctx->virtual_period > 0) ++extra;
  if (ctx->eGopMode == 3 && ctx->base_period > 0) ++extra;
  if (ctx->adv_ref) ++extra;
  ctx->ref_pic_num = n + extra;
  ctx->num_ref_frames = static_cast<uint8_t>(ctx->num_ref_frames + extra);
  ctx->ref_l0_default = static_cast<uint8_t>(ctx->ref_l0_default + extra);
  ctx->ref_l1_default = static_cast<uint8_t>(ctx->ref_l1_default + extra);
  // Short periods are raised to 5 before the comparison with idr. A period of 3 with idr 5 becomes
  // 5 and is then switched off, because the IDR frame already falls there.
  if (ctx->virtual_period >= 1 && ctx->virtual_period <= 4) ctx->virtual_period = 5;
  if (ctx->virtual_period >= ctx->idr && ctx->idr > 0) ctx->virtual_period = 0;
  // This has to be settled before program_fixed_registers reads smart_enable.
  if (ctx->rc_mode == 3) {
    ctx->alter_frame = 0;
    ctx->smart_enable = 0;
  }
}

// The encoder settings that stay fixed for the whole stream.
void program_fixed_registers(h264Context* ctx) {
  auto wr = [ctx](uint32_t reg, uint32_t v) { ve_reg_write(ctx->enc_regs, reg, v); };
  auto u8 = [](int v) { return static_cast<uint32_t>(v) & 0xFFu; };
  const bool mb_rc = !ctx->fixQp_flag && ctx->out_height <= 4096;
  wr(H264_REG_INIT_MODE, (ctx->cabac ? H264_INIT_CABAC : 0u) | (ctx->transform8x8 ? H264_INIT_8X8 : 0u) |
                             (ctx->intra4x4_off ? H264_INIT_INTRA4X4_OFF : 0u) |
                             (ctx->constrained_intra ? H264_INIT_CONSTRAINED_INTRA : 0u) |
                             (mb_rc ? H264_INIT_MB_RC : 0u) |
                             (static_cast<uint32_t>(ctx->intra4x4_mode_bits) & 7u) << H264_INIT_INTRA_MODES_SHIFT |
                             static_cast<uint32_t>(ctx->engine_mode_switch) << H264_INIT_ENGINE_MODE_SHIFT);
  // The masks keep negative offsets as two's complement in their four bits, so -2 is written as
  // 0xE and does not spill into the neighbouring field.
  wr(H264_REG_INIT_DBLK, (static_cast<uint32_t>(ctx->disable_deblocking_filter_idc) & 3u) |
                             (static_cast<uint32_t>(ctx->slice_alpha_c0_offset_div2) & 0xFu) << 4 |
                             (static_cast<uint32_t>(ctx->slice_beta_offset_div2) & 0xFu) << 8);
  wr(H264_REG_INIT_QP, (static_cast<uint32_t>(ctx->init_qp) & 0x3Fu) | (static_cast<uint32_t>(ctx->qp_min) & 0x3Fu) << 8 |
                           (static_cast<uint32_t>(ctx->qp_max) & 0x3Fu) << 16 |
                           (static_cast<uint32_t>(ctx->chroma_qp_index_offset) & 0x1Fu) << 24);
  // Output columns go in the low half and input columns in the high half, ten bits each, so 1023
  // macroblocks is the widest picture the fields can express.
  wr(H264_REG_INIT_MBS, (static_cast<uint32_t>(ctx->mb_cols) & 0x3FFu) |
                            (static_cast<uint32_t>(ctx->in_mb_cols) & 0x3FFu) << 16);
  wr(H264_REG_INIT_3DF, static_cast<uint32_t>(ctx->filter3d_level) & 7u);
  wr(H264_REG_INIT_HPF, (ctx->hp_filter_flag ? 1u : 0u) | (static_cast<uint32_t>(ctx->coef_shift) & 0xFu) << 4 |
                            u8(ctx->coef_th) << 8 | u8(ctx->contrast_th) << 16 | u8(ctx->mad_th) << 24);
  h264ProgramSmartThresholds(ctx, ctx->smart_enable != 0);
}

// Shared by the failure paths of H264InitVer2 and by H264UnInitVer2. Both pointers are cleared so
// that a later init or uninit does not meet a stale one.
void release_isp(h264Context* ctx) {
  IspDestroy(ctx->isp);
  ctx->isp = nullptr;
  delete[] ctx->pskip_output_buf;
  ctx->pskip_output_buf = nullptr;
}

// Returns 8 for a null argument, 6 when the ISP, the registers or the skip buffer cannot be had,
// and otherwise the code of the failing step. Each failure after the argument check goes through
// release_isp and leaves before initialised is set.
int H264InitVer2(void* handle, VencInitConfig* pConfig) {
  h264Context* ctx = ctx_of(handle);
  if (ctx == nullptr || pConfig == nullptr) return 8;
  ctx->top_regs = ctx->veOps->veGetGroupRegAddr(ctx->veCtx, 0);
  ctx->isp = IspCreate();
  if (ctx->isp == nullptr || ctx->top_regs == nullptr) {
    loge("h264Context->isp is NULL");
    release_isp(ctx);
    return 6;
  }
  ctx->enc_regs = static_cast<char*>(ctx->top_regs) + VE_ENC_REG_BASE;
  IspSetRegisterBase(ctx->isp, static_cast<char*>(ctx->top_regs) + VE_ISP_REG_BASE);
  ctx->isp_param.lbc_2x = pConfig->nOption[1];
  ctx->isp_param.lbc_2_5x = pConfig->nOption[2];

  ctx->base = *pConfig;
  derive_sizes(ctx);
  ctx->pskip_output_buf = new (std::nothrow) uint8_t[1024]();
  if (ctx->pskip_output_buf == nullptr) {
    loge("pskip_output_buf malloc error!");
    release_isp(ctx);
    return 6;
  }
  // The check needs the derived sizes, and it runs before the reference counts are raised, so a
  // refusal here has no counts to restore.
  int ret = h264CheckCapability(ctx);
  if (ret != 0) {
    release_isp(ctx);
    return ret;
  }
  // Reference counts are raised from the configured values at every init.
  const uint8_t saved_refs[3] = {ctx->num_ref_frames, ctx->ref_l0_default, ctx->ref_l1_default};
  reference_counts(ctx);
  ret = h264InitMemory(ctx);
  if (ret != 0) {
    // Without the restore a repeated init would add the extras twice: 1 raised to 2 would become 3
    // instead of 2.
    ctx->num_ref_frames = saved_refs[0];
    ctx->ref_l0_default = saved_refs[1];
    ctx->ref_l1_default = saved_refs[2];
    release_isp(ctx);
    return ret;
  }
  // Only the low byte of flags0 counts, and only the value 1 selects length prefixes: 0x101 does,
  // 2 does not.
  ctx->pBSMamager->bLengthPrefixed = static_cast<uint8_t>(pConfig->flags0 & 0xFF) == 1 ? 1 : 0;
  if (ctx->ic_version >= 0x1708) ctx->isp_param.mode_field1 = 1;

  ctx->cur_qp = ctx->init_qp;
  ctx->frame_num = 0;
  ctx->gop_index = 0;
  ctx->frame_type = 18;
  ctx->slice_type = 2;
  ctx->idr_pic_id = 0;

  // The lock spans enabling, programming and disabling, so another user of the engine cannot get
  // between the register writes.
  ctx->veOps->veLock(ctx->veCtx);
  ctx->veOps->veEnableEncoder(ctx->veCtx);
  program_fixed_registers(ctx);
  h264InitSpsPps(ctx);
  ctx->veOps->veDisableEncoder(ctx->veCtx);
  ctx->veOps->veUnLock(ctx->veCtx);

  h264SceneInit(ctx);
  logd("h264Init: input_size[%dx%d], output_size[%dx%d], virtual_period:%d, color_format:%d",
       pConfig->nInputWidth, pConfig->nInputHeight, ctx->out_width, ctx->out_height,
       ctx->virtual_period, pConfig->eInputFormat);
  logd("h264Init: hp_filter_flag:%d, coef_shift:%d, contrast_th:%d, mad_th:%d", ctx->hp_filter_flag,
       ctx->coef_shift, ctx->contrast_th, ctx->mad_th);
  logd("h264Init: , is_night_case:%d, is_ipc_case:%d", ctx->is_night_case, ctx->is_ipc_case);
  ctx->initialised = 1;
  return 0;
}

// Releases what init set up but keeps the context itself, so the handle stays valid for
// H264EncCloseVer2. A null handle counts as success.
int H264UnInitVer2(void* handle) {
  h264Context* ctx = ctx_of(handle);
  if (ctx == nullptr) return 0;
  h264FreeMemory(ctx);
  release_isp(ctx);
  ctx->save_stream.close();
  if (ctx->proc_active) ctx->veOps->veStopProcInfo(ctx->veCtx, ctx->proc_channel);
  ctx->proc_active = false;
  ctx->initialised = 0;
  return 0;
}

// Ends the life of the handle, so H264UnInitVer2, which still needs the context, has to come
// first.
void H264EncCloseVer2(void* handle) {
  h264Context* ctx = ctx_of(handle);
  if (ctx == nullptr) return;
  h264FreeOverlay(ctx);
  delete ctx;
}

int H264EncEncodeVer2(void* handle, VencInputBuffer* in) {
  h264Context* ctx = ctx_of(handle);
  if (ctx == nullptr || !ctx->initialised || in == nullptr) return -1;
  return H264EncEncodeVer2Impl(ctx, in);
}

int H264ValidBitstreamFrameNumVer2(void* handle) {
  h264Context* ctx = ctx_of(handle);
  if (ctx == nullptr || ctx->pBSMamager == nullptr) return 0;
  return BitStreamFrameNum(ctx->pBSMamager);
}

// A frame can lie in two pieces, so each non-null piece is flushed separately. An uncached buffer
// needs no flush.
void flush_parts(h264Context* ctx, VencOutputBuffer* out) {
  if (ctx->pBSMamager->bUncached) return;
  if (out->pData0 != nullptr) ctx->memops->flush_cache(out->pData0, static_cast<int>(out->nSize0));
  if (out->pData1 != nullptr) ctx->memops->flush_cache(out->pData1, static_cast<int>(out->nSize1));
}

int H264GetOneBitstreamVer2(void* handle, VencOutputBuffer* out) {
  h264Context* ctx = ctx_of(handle);
  if (ctx == nullptr || ctx->pBSMamager == nullptr || out == nullptr) return -1;
  StreamInfo* info = BitStreamGetOneBitstream(ctx->pBSMamager);
  if (info == nullptr) return -1;
  BitStreamFillOutput(ctx->pBSMamager, info, out);
  // The flush needs the addresses and sizes that BitStreamFillOutput has just stored in out.
  flush_parts(ctx, out);
  if (info->nStreamLength > kBigFrame) logw("big bitstream data[%d]: %d", info->nID, info->nStreamLength);
  return 0;
}

int H264FreeOneBitstreamVer2(void* handle, VencOutputBuffer* out) {
  h264Context* ctx = ctx_of(handle);
  if (ctx == nullptr || ctx->pBSMamager == nullptr || out == nullptr) return -1;
  // The flush comes before the return because the space may be written again once the manager has
  // it back. The frame is identified by nID alone.
  flush_parts(ctx, out);
  StreamInfo info{};
  info.nID = out->nID;
  return BitStreamReturnOneBitstream(ctx->pBSMamager, &info);
}

int H264ResetVer2(void* handle) {
  h264Context* ctx = ctx_of(handle);
  if (ctx == nullptr || ctx->pBSMamager == nullptr) return -1;
  return BitStreamReset(ctx->pBSMamager, ctx->memops);
}

}  // namespace

// The entries are positional and must follow the member order of VENC_DEVICE. Several functions
// share a signature, such as the get and free operations, so a swap would still compile.
const VENC_DEVICE video_encoder_h264_ver2 = {
    "video encoder h264 version2", H264EncOpenVer2,      H264InitVer2,
    H264UnInitVer2,                H264EncCloseVer2,     H264EncEncodeVer2,
    H264GetParameterVer2,          H264SetParameterVer2, H264ValidBitstreamFrameNumVer2,
    H264GetOneBitstreamVer2,       H264FreeOneBitstreamVer2, H264ResetVer2,
};
