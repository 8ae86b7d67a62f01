// Parameters of the JPEG device: the setters and getters of the parameter
// index, the picture geometry derived from the base configuration, the
// thumbnail buffers that an EXIF record asks for, and the overlay buffers.
// Called through the device row (jpeg_device.cpp) and by its init.
#include <algorithm>
#include <cstring>

#include "jpeg_context.h"
#include "venc/venc_log.h"

namespace {

// Keeps the settings of one JPEG channel in its context and turns them into picture geometry and
// engine buffers. JpegSetParameter stores plain values directly and hands structured settings to
// the helpers above it. A new base configuration or rotation leads to jpegDeriveGeometry, whose
// output size jpegConfigThumbnail uses to choose a scale and buffer sizes, so the geometry has to
// be derived first. Settings that outdate the thumbnail buffers free them, and jpegConfigThumbnail
// allocates only when no base buffer exists.
constexpr int kMaxChannel = 16;

JpegContext* ctx_of(void* handle) { return static_cast<JpegContext*>(handle); }

int align_up(int v, int a) { return (v + a - 1) / a * a; }

// The IC check comes before the lock, so a rejected overlay leaves the context untouched. The
// header, block and column buffers are then handled under mutex_overlay.
int set_overlay(JpegContext* ctx, VencOverlayInfo* info) {
  if (!IspCheckOverlay(ctx->ic_version, info)) return -1;
  std::lock_guard<std::mutex> lock(ctx->mutex_overlay);
  const IspOverlayBuffers bufs{ctx->pOverlayHeaderVir, ctx->pOverlayBlkVir, ctx->overlay_blk_size,
                               nullptr, static_cast<int>(ctx->base.nInputWidth),
                               "jpegCtx->pOverlayHeaderVir == NULL"};
  if (IspSetOverlayBuffers(&ctx->isp, bufs, {ctx->memops, ctx->veOps, ctx->veCtx}, ctx->ic_version, info,
                           &ctx->isp_param) != 0) {
    return -1;
  }
  // Before init the input width is unknown: init allocates the column buffer.
  if (ctx->base.nInputWidth != 0 && !jpegOverlayColumnBuffer(ctx)) return -1;
  return 0;
}

// Stores a copy of the EXIF data and decides between a thumbnail and EXIF alone: both thumbnail
// sides must be nonzero, so 160x0 gives exif_only. Before init it only records the choice and
// returns 0; afterwards it allocates at once and can fail.
int set_exif(JpegContext* ctx, const EXIFInfo* info) {
  ctx->exif = *info;
  // The copied address and length describe the caller's thumbnail, so they are cleared in the
  // context's own copy.
  ctx->exif.thumbAddr = nullptr;
  ctx->exif.thumbLen = 0;
  const bool thumb = info->ThumbWidth != 0 && info->ThumbHeight != 0;
  // jpegConfigThumbnail returns early while a base buffer exists, so without this the buffers
  // would keep the size of the previous thumbnail.
  jpegFreeThumbnail(ctx);
  ctx->thumb_flag = thumb;
  ctx->exif_only = !thumb;
  return ctx->initialised ? jpegConfigThumbnail(ctx) : 0;
}

// Replaces the whole base configuration, then recomputes what depends on it. The thumbnail choice
// is dropped as well, so EXIF parameters have to be set again after this call to get a thumbnail.
void set_base_config(JpegContext* ctx, const VencInitConfig* cfg) {
  // The engine references of the current configuration stay.
  VencInitConfig next = *cfg;
  next.memops = ctx->base.memops;
  next.veOpsS = ctx->base.veOpsS;
  next.pVeOpsSelf = ctx->base.pVeOpsSelf;
  ctx->base = next;
  // Reads ctx->base, so it has to follow the assignment.
  jpegDeriveGeometry(ctx);
  ctx->thumb_flag = false;
  ctx->exif_only = false;
  jpegFreeThumbnail(ctx);
  ctx->min_free = 0;
}

void set_roi(JpegContext* ctx, const IspRoiSet* roi) {
  ctx->roi = *roi;
  // A count of 12 is stored as 8 and -1 as 0, which bounds the loop below. The log line after it
  // still shows the caller's count.
  ctx->roi.num = std::clamp(ctx->roi.num, 0, 8);
  logd("ROI:bEnable=%d, num=%d", roi->bEnable, roi->num);
  for (int i = 0; i < ctx->roi.num; ++i) {
    const IspRoiRect& r = ctx->roi.rect[i];
    logd("sRect[%d]:nTop=%d, nLeft=%d, nWidth=%d, nHeight=%d", i, r.nTop, r.nLeft, r.nWidth, r.nHeight);
  }
}

}  // namespace

// Derives the output size and the block counts, rounding up: a height of 1080 gives 68 rows of 16
// or 135 rows of 8. Needs ic_version, rotation and base to be set. It starts from base each time,
// so repeated calls do not swap the sides back.
void jpegDeriveGeometry(JpegContext* ctx) {
  const VencInitConfig& b = ctx->base;
  ctx->new_engine = ctx->ic_version > 0x1707;
  ctx->out_width = static_cast<int>(b.nDstWidth);
  ctx->out_height = static_cast<int>(b.nDstHeight);
  if (ctx->rotation == 90 || ctx->rotation == 270) std::swap(ctx->out_width, ctx->out_height);
  const int in_w = static_cast<int>(b.nInputWidth), in_h = static_cast<int>(b.nInputHeight);
  ctx->src_mb_w = (in_w + 15) / 16;
  ctx->src_mb_h = (in_h + 15) / 16;
  ctx->dst_mb_w = (ctx->out_width + 15) / 16;
  ctx->dst_mb_h = (ctx->out_height + 15) / 16;
  // The 8-pixel counts stay 0 on older engines, which work with the 16-pixel counts here.
  ctx->src_b8_w = ctx->src_b8_h = ctx->dst_b8_w = ctx->dst_b8_h = 0;
  if (ctx->new_engine) {
    ctx->src_b8_w = (in_w + 7) / 8;
    ctx->src_b8_h = (in_h + 7) / 8;
    ctx->dst_b8_w = (ctx->out_width + 7) / 8;
    ctx->dst_b8_h = (ctx->out_height + 7) / 8;
  }
  const int block = ctx->new_engine ? 8 : 16;
  ctx->src_height_aligned = in_h % block == 0;
  if (!ctx->src_height_aligned) {
    // A reference, so that the decrement below changes the row count of the block size this engine
    // uses.
    int& src_rows = ctx->new_engine ? ctx->src_b8_h : ctx->src_mb_h;
    const int dst_rows = ctx->new_engine ? ctx->dst_b8_h : ctx->dst_mb_h;
    const bool rotated = ctx->rotation == 90 || ctx->rotation == 180 || ctx->rotation == 270;
    // Drops the partial last source row when the picture is rotated or scaled to another row
    // count. On an older engine, 1080 lines scaled to 720 give 68 source rows against 45, so 67
    // remain; unrotated 1080 to 1080 keeps 68.
    if (rotated || src_rows != dst_rows) --src_rows;
  }
}

// Allocates the base buffer and, for a real thumbnail, the two write-back planes. Returns 0
// without work when jpeg_mode is not 0, when no EXIF data was set or when the base buffer exists.
// A failure sets status to -1 and leaves no buffer behind, so a later call can try again.
int jpegConfigThumbnail(JpegContext* ctx) {
  if (ctx->jpeg_mode != 0 || !(ctx->thumb_flag || ctx->exif_only)) return 0;
  if (ctx->thumbBaseAddVir != nullptr) return 0;
  MemOpsS* m = ctx->memops;
  if (ctx->thumb_flag) {
    // set_exif sets thumb_flag only when both thumbnail sides are nonzero, which keeps these
    // divisions valid.
    const int rx = ctx->out_width / static_cast<int>(ctx->exif.ThumbWidth);
    const int ry = ctx->out_height / static_cast<int>(ctx->exif.ThumbHeight);
    const bool eighth_ok = !(ctx->ic_version == 0x1651 || ctx->ic_version <= 0x1633);
    int div;
    // The ratios are whole numbers and must exceed the limit. 1920x1080 with a 320x240 thumbnail
    // gives 6 and 4, so one eighth is chosen, or one quarter where eighth_ok is false. The
    // thumb_scale codes do not follow the size: 1 is an eighth, 3 a quarter, 2 a half and 0 full
    // size.
    if ((rx > 4 || ry > 4) && eighth_ok) {
      ctx->thumb_scale = 1;
      div = 8;
    } else if (rx > 2 || ry > 2) {
      ctx->thumb_scale = 3;
      div = 4;
    } else if (rx > 1 || ry > 1) {
      ctx->thumb_scale = 2;
      div = 2;
    } else {
      ctx->thumb_scale = 0;
      div = 1;
    }
    ctx->wb_width = ctx->out_width / div;
    ctx->wb_height = ctx->out_height / div;
    // Lines of the write-back width the image block is given, rounded up to 32.
    const int w = ctx->out_width;
    const int line = ctx->thumb_scale == 1 ? (w * 2 + 15) / 16
                     : ctx->thumb_scale == 2 ? (w * 8 + 15) / 16
                     : ctx->thumb_scale == 3 ? (w * 4 + 15) / 16
                                             : w;
    // At one eighth of 1920, both values are 240 and the stride becomes 256. The mask can make
    // line smaller than the picture, as 1920 at full size becomes 896, so the maximum keeps the
    // stride at least wb_width.
    ctx->wb_stride = align_up(std::max(ctx->wb_width, line & 0x3FF), 32);
    const int h = align_up(ctx->wb_height, 32);
    ctx->thumb_wb_y = static_cast<uint8_t*>(m->palloc(ctx->wb_stride * h, ctx->veOps, ctx->veCtx));
    if (ctx->thumb_wb_y == nullptr) {
      loge("palloc failed for thumbWBbufferVir_y");
      ctx->status = -1;
      return -1;
    }
    // The chroma plane takes half the luma size: a stride of 256 and 160 aligned lines need 40960
    // bytes of luma and 20480 of chroma.
    ctx->thumb_wb_c = static_cast<uint8_t*>(m->palloc(ctx->wb_stride * h / 2, ctx->veOps, ctx->veCtx));
    if (ctx->thumb_wb_c == nullptr) {
      loge("palloc failed for thumbWBbufferVir_c");
      jpegFreeThumbnail(ctx);
      ctx->status = -1;
      return -1;
    }
    ctx->thumb_wb_y_phy = m->ve_get_phyaddr(ctx->thumb_wb_y);
    ctx->thumb_wb_c_phy = m->ve_get_phyaddr(ctx->thumb_wb_c);
  }
  // Computed in 64 bits so that large thumbnail sides do not overflow. 320x240 gives 57600 + 65536
  // = 123136, rounded up to 123904. With EXIF alone and both sides 0, 65536 bytes remain.
  const int64_t want = static_cast<int64_t>(ctx->exif.ThumbWidth) * ctx->exif.ThumbHeight * 3 / 4 + 65536;
  const int64_t size = (want + 1023) / 1024 * 1024;
  // The limit is the largest multiple of 1024 that fits an int. A bigger size skips palloc and
  // takes the same failure path.
  ctx->thumbBaseAddVir = size <= 0x7FFFFC00
                             ? static_cast<uint8_t*>(m->palloc(static_cast<int>(size), ctx->veOps, ctx->veCtx))
                             : nullptr;
  if (ctx->thumbBaseAddVir == nullptr) {
    loge("palloc failed for thumbBaseAddVir");
    jpegFreeThumbnail(ctx);
    ctx->status = -1;
    return -1;
  }
  ctx->thumb_base_size = static_cast<int>(size);
  ctx->thumb_base_phy = m->ve_get_phyaddr(ctx->thumbBaseAddVir);
  return 0;
}

// Frees whatever is allocated and clears the pointers, so it can be called repeatedly or on a
// partly built set. memops is used only for a non-null pointer. thumb_flag and exif_only stay,
// which lets jpegConfigThumbnail rebuild the buffers for a new size.
void jpegFreeThumbnail(JpegContext* ctx) {
  MemOpsS* m = ctx->memops;
  for (uint8_t** p : {&ctx->thumb_wb_y, &ctx->thumb_wb_c, &ctx->thumbBaseAddVir}) {
    if (*p != nullptr) m->pfree(*p, ctx->veOps, ctx->veCtx);
    *p = nullptr;
  }
  ctx->thumb_wb_y_phy = ctx->thumb_wb_c_phy = ctx->thumb_base_phy = 0;
  ctx->thumb_base_size = 0;
  ctx->exifLength = 0;
}

// Allocates 32 bytes for each 16-pixel column of the input, 3840 bytes for a width of 1920, and
// keeps a buffer that already exists. Needs the input width; on failure the overlay is switched
// off.
bool jpegOverlayColumnBuffer(JpegContext* ctx) {
  if (ctx->pOverlayColumnVir != nullptr) return true;
  const int cols = (static_cast<int>(ctx->base.nInputWidth) + 15) / 16;
  ctx->pOverlayColumnVir = static_cast<uint8_t*>(ctx->memops->palloc(cols * 32, ctx->veOps, ctx->veCtx));
  if (ctx->pOverlayColumnVir == nullptr) {
    loge("jpegCtx->pOverlayHeaderVir == NULL, close overlay function");
    ctx->isp_param.overlay_on = 0;
    return false;
  }
  // The address is stored in units of 256 bytes: 0x12345600 becomes 0x123456.
  ctx->isp_param.overlay_extra_addr = ctx->memops->ve_get_phyaddr(ctx->pOverlayColumnVir) >> 8;
  return true;
}

// Clears each pointer, so that a second call frees nothing and jpegOverlayColumnBuffer allocates
// anew. The overlay is switched off because its buffers are gone.
void jpegFreeOverlay(JpegContext* ctx) {
  for (uint8_t** p : {&ctx->pOverlayBlkVir, &ctx->pOverlayHeaderVir, &ctx->pOverlayColumnVir}) {
    if (*p != nullptr) ctx->memops->pfree(*p, ctx->veOps, ctx->veCtx);
    *p = nullptr;
  }
  ctx->overlay_blk_size = 0;
  ctx->isp_param.overlay_on = 0;
}

// The size reported is that of the input picture, not the scaled or rotated output. For EXIF data,
// paramData must have room for a whole EXIFInfo.
int JpegGetParameter(void* handle, int indexType, void* paramData) {
  JpegContext* ctx = ctx_of(handle);
  if (ctx == nullptr || paramData == nullptr) return -1;
  switch (indexType) {
    case VENC_IndexParamSize: {
      auto* size = static_cast<VencSize*>(paramData);
      size->nWidth = static_cast<int32_t>(ctx->base.nInputWidth);
      size->nHeight = static_cast<int32_t>(ctx->base.nInputHeight);
      logd("JpegGetParameter VENC_IndexParamSize..size->nWidth=%d, size->nHeight=%d.", size->nWidth,
           size->nHeight);
      return 0;
    }
    case VENC_IndexParamJpegExifInfo:
      std::memcpy(paramData, &ctx->exif, sizeof ctx->exif);
      return 0;
    default:
      logw("jpeg do not support this %d indexType", indexType);
      return -1;
  }
}

int JpegSetParameter(void* handle, int indexType, void* paramData) {
  JpegContext* ctx = ctx_of(handle);
  if (ctx == nullptr || paramData == nullptr) return -1;
  // Read before the index is known, so paramData must point to at least four readable bytes even
  // when it holds a structure.
  const int32_t v = *static_cast<const int32_t*>(paramData);
  switch (indexType) {
    case VENC_IndexParamBitrate:
      ctx->rc.bit_rate = v;
      // A positive rate switches rate control on; a rate of 0 or less is stored without switching
      // it off again.
      if (v >= 1) ctx->rc.enable = 1;
      return 0;
    case VENC_IndexParamFramerate:
      // Stored unchecked; jpegRcInit refuses a frame rate of 0 or less.
      ctx->rc.frame_rate = v;
      return 0;
    case VENC_IndexParamRotation:
      // The media platform passes a JPEG channel's rotation here.
      if (v != 0 && v != 90 && v != 180 && v != 270) {
        logw("jpeg do not support the rotation %d", v);
        return -1;
      }
      if (v != ctx->rotation) {
        ctx->rotation = v;
        // The write-back buffers follow the encoded size: made anew on use.
        jpegFreeThumbnail(ctx);
        // A zero output width means that no base configuration has arrived; set_base_config
        // derives the geometry then, using the rotation stored here.
        if (ctx->base.nDstWidth != 0) jpegDeriveGeometry(ctx);
      }
      return 0;
    case VENC_IndexParamSetVsize:
      ctx->vbv_size = v;
      return 0;
    case VENC_IndexParamJpegQuality:
      ctx->quality = std::clamp(v, 10, 99);
      return 0;
    case VENC_IndexParamJpegExifInfo:
      return set_exif(ctx, static_cast<const EXIFInfo*>(paramData));
    case VENC_IndexParamJpegEncMode:
      ctx->jpeg_mode = v;
      return 0;
    case VENC_IndexParamJpegVideoSignal: {
      const auto* cs = static_cast<const JpegColorSpace*>(paramData);
      // Only the conversions 5 to 8 and 8 to 5 get a code, 1 and 2; any other pair gives 0.
      ctx->csc_code = (cs->src == 5 && cs->dst == 8) ? 1 : (cs->src == 8 && cs->dst == 5) ? 2 : 0;
      return 0;
    }
    case VENC_IndexParamSetBitRateRange: {
      const auto* r = static_cast<const JpegBitRateRange*>(paramData);
      ctx->rc.max_bit_rate = r->bitRateMax;
      ctx->rc.min_bit_rate = r->bitRateMin;
      return 0;
    }
    case VENC_IndexParamChannelNum:
      if (v > kMaxChannel) {
        loge("the jpeg set channel num is %d, is bigger than max num %d", v, kMaxChannel);
        return -1;
      }
      ctx->channel = static_cast<unsigned>(v);
      return 0;
    case VENC_IndexParamProcSet:
      ctx->proc = *static_cast<const JpegProcSet*>(paramData);
      return 0;
    case VENC_IndexParamSetOverlay:
      return set_overlay(ctx, static_cast<VencOverlayInfo*>(paramData));
    case VENC_IndexParamUpdateBaseConfig:
      set_base_config(ctx, static_cast<const VencInitConfig*>(paramData));
      return 0;
    case VENC_IndexParamRoiSet:
      set_roi(ctx, static_cast<const IspRoiSet*>(paramData));
      return 0;
    default:
      logw("jpeg do not support this %d indexType", indexType);
      return -1;
  }
}
