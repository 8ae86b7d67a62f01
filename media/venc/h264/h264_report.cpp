// Processing report of the H.264 encoder: the bit-rate and frame-rate
// statistics of the frames handed out and, every report period, the
// "h264 enc info" text handed to the engine driver for the channel.
#include <cstdint>

#include "h264_context.h"
#include "venc/venc_log.h"

namespace {

// A profile other than 66 and 100 is printed as Mp.
const char* profile_name(int profile) { return profile == 66 ? "Baseline" : profile == 100 ? "Hp" : "Mp"; }

// frame_type is tested first, so an IDR frame is not reported by its slice type. An unknown slice
// type is logged and still yields a string, never null, because the result goes to a %s.
const char* slice_name(const h264Context* ctx) {
  if (ctx->frame_type == 18) return "IDR";
  switch (ctx->slice_type) {
    case 0: return "P";
    case 1: return "B";
    case 2: return "I";
    default:
      loge("h264 not support this slice:%d", ctx->slice_type);
      return "";
  }
}

// Writes the report from the context as it stands at the call. The casts to unsigned and int make
// the arguments match their format specifiers, so a field whose type changes needs its specifier
// checked too.
void compose(h264Context* ctx, VencProcText* t) {
  const unsigned ch = ctx->proc_channel;
  const VencRateStats& r = ctx->rate_stats;
  t->put("***************begin venc channel[%u]: h264 enc info**********************\n", ch);
  // frameRate is held in thousandths and the division drops the rest: 29970 prints as 29.
  t->put("profile:%s, level:%u, bitRate:%d, frameRate:%d\n", profile_name(ctx->profile),
         static_cast<unsigned>(ctx->level), ctx->bitRate, ctx->frameRate / 1000);
  t->put("inputWxH:%ux%u, outputWxH:%ux%u\n", ctx->base.nInputWidth, ctx->base.nInputHeight,
         static_cast<unsigned>(ctx->out_width), static_cast<unsigned>(ctx->out_height));
  t->put("idr_period:%d, virtual_i_period:%u\n", ctx->idr, static_cast<unsigned>(ctx->virtual_period));
  t->put("bitRate mode: %s\n", venc_rc_mode_name(ctx->rc_mode));
  t->put("slice:%s, qp:%d, frameNum:%d, lt_ref:%u\n", slice_name(ctx), ctx->cur_qp, static_cast<int>(ctx->frame_counter),
         static_cast<unsigned>(ctx->lt));
  t->put("the average bitRate:%dKbits, real bitRate:%dKbits\n", r.avg_bitrate, r.real_bitrate);
  t->put("the average frameRate:%dfps, real FrameRate:%dfps\n", r.avg_framerate, r.real_framerate);
  t->put("AFBC:%d, rot_angle:%d, filter3d_level:%d\n", ctx->base.eInputFormat == VENC_PIXEL_AFBC_ZQ ? 1 : 0,
         ctx->rotage, ctx->filter3d_level);
  t->put(" LBC:%d, lossy2x:%d, lossy2.5x:%d, y&yc_stride:%d,%d \n", ctx->base.eInputFormat == VENC_PIXEL_LBC_ZQ ? 1 : 0,
         ctx->isp_param.lbc_2x, ctx->isp_param.lbc_2_5x, ctx->isp_param.lbc_y_stride, ctx->isp_param.lbc_c_stride);
  // The context stores the 4x4 switch as "off", so it is inverted for the report.
  t->put("smart:%d, intra4x4:%d, intraInPFrame:%d\n", ctx->smart_enable, ctx->intra4x4_off ? 0 : 1,
         ctx->use_intra_in_p_flag);
  const VencCropInfo& k = ctx->input.sCropInfo;
  t->put("crop_left:%d, crop_top:%d, crop_width:%d, crop_height:%d\n", k.nLeft, k.nTop, k.nWidth, k.nHeight);
  t->put("qp_offset1:%d, qp_offset2:%d, qp_offset3:%d, qp_offset4:%d\n", ctx->roi[0].qp, ctx->roi[1].qp,
         ctx->roi[2].qp, ctx->roi[3].qp);
  t->put("qp_offset5:%d, qp_offset6:%d, qp_offset7:%d, qp_offset8:%d\n", ctx->roi[4].qp, ctx->roi[5].qp,
         ctx->roi[6].qp, ctx->roi[7].qp);
  BitStreamManager* m = ctx->pBSMamager;
  // Used space comes from the manager's own total, not from vbv_size: 1,000,000 bytes with 300,000
  // free give 700,000 used.
  const int total = BitStreamBufferSize(m), free_size = BitStreamFreeBufferSize(m);
  t->put("vbv_size:%dBytes, UnusedBufferSize:%dBytes, UsedBufferSize:%dBytes, ValidFrameNum:%d\n", ctx->vbv_size,
         free_size, total - free_size, BitStreamFrameNum(m));
  t->put("***************end channel[%u]: h264 enc info**********************\n", ch);
}

}  // namespace

void h264UpdatProcInfo(h264Context* ctx, int bits, int64_t pts) {
  // Runs on every call, ahead of the period test, so the statistics also cover the frames between
  // two reports.
  ctx->rate_stats.add(pts, ctx->first_pts, bits, ctx->frame_counter, ctx->proc_bitrate_win, ctx->proc_framerate_win);
  // proc_period is checked before the modulo to avoid a division by zero. With a period of 30 the
  // report goes out at frame_counter 29, 59 and so on.
  if (!ctx->proc_enable || ctx->proc_period <= 0 || (ctx->frame_counter + 1) % ctx->proc_period != 0) return;
  VencProcText text(ctx->proc_text, sizeof ctx->proc_text);
  compose(ctx, &text);
  // proc_active is set once the driver has accepted a text; a failed call leaves it as it was.
  if (ctx->veOps->veSetProcInfo(ctx->veCtx, ctx->proc_text, static_cast<int>(text.size()), ctx->proc_channel) == 0)
    ctx->proc_active = true;
}
