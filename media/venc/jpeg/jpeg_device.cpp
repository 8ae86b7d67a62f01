// The device "video encoder jpeg": open, init, uninit and close of the JPEG
// encoder, and the hand-out of its encoded pictures (a still picture comes
// with its EXIF block first). The encoder API calls it through the row
// `video_encoder_jpeg`.
#include <cstring>
#include <new>

#include "board/ve_regs.h"
#include "jpeg_context.h"
#include "venc/venc_log.h"
#include "venc_device.h"

namespace {

// Manages the life of a JPEG encoder context and passes its finished pictures from the ring buffer
// to the caller. Open stores the configuration, JpegInit makes the ring and the ISP, and uninit
// undoes that while the context lives on until close. A fetch takes a picture's record, plus the
// EXIF record if one follows, and describes them as up to three pieces pointing straight into the
// ring. The caller hands the same output buffer back to JpegFreeOneBitstream when done with those
// bytes.
constexpr int kRingAlign = 4096;

JpegContext* ctx_of(void* handle) { return static_cast<JpegContext*>(handle); }

// Touches no hardware. The memory and engine operations are stored already here because setters
// may allocate buffers before JpegInit replaces base as a whole.
void* JpegEncOpen(VencInitConfig* pConfig, uint32_t nIcVersion) {
  if (pConfig == nullptr) return nullptr;
  JpegContext* ctx = new (std::nothrow) JpegContext();
  if (ctx == nullptr) {
    loge("Create jpegContext error.");
    return nullptr;
  }
  logd("init mutex_overlay");
  ctx->vbv_size = 0x800000;
  ctx->quality = kJpegDefaultQuality;
  ctx->memops = pConfig->memops;
  ctx->veOps = pConfig->veOpsS;
  ctx->veCtx = pConfig->pVeOpsSelf;
  ctx->base.memops = pConfig->memops;
  ctx->base.veOpsS = pConfig->veOpsS;
  ctx->base.pVeOpsSelf = pConfig->pVeOpsSelf;
  ctx->ic_version = nIcVersion;
  ctx->isp_param.ic_version = nIcVersion;
  return ctx;
}

// Returns 0, 8 for a null argument, or 6 when the registers, the ring or the ISP cannot be had.
int JpegInit(void* handle, VencInitConfig* pConfig) {
  JpegContext* ctx = ctx_of(handle);
  if (ctx == nullptr || pConfig == nullptr) return 8;
  ctx->top_regs = ctx->veOps->veGetGroupRegAddr(ctx->veCtx, 0);
  if (ctx->top_regs == nullptr) {
    loge("jpegCtx->isp is NULL");
    return 6;
  }
  ctx->enc_regs = static_cast<char*>(ctx->top_regs) + VE_ENC_REG_BASE;
  ctx->base = *pConfig;
  // The engine is given the ring's end address (>> 8 on newer engines), so
  // the ring holds whole 4 KiB pages: a ring end the engine cannot name
  // would make it wrap at another byte than the reader.
  const int vbv = ctx->vbv_size > 0 ? (ctx->vbv_size + kRingAlign - 1) / kRingAlign * kRingAlign : ctx->vbv_size;
  ctx->pBSMamager = BitStreamCreate(pConfig->nOption[3], vbv, ctx->memops, ctx->veOps, ctx->veCtx);
  if (ctx->pBSMamager == nullptr) {
    loge("jpegContext->pBSMamager == NULL");
    ctx->status = -1;
    return 6;
  }
  if (ctx->isp == nullptr) ctx->isp = IspCreate();
  if (ctx->isp == nullptr) {
    loge("jpegCtx->isp is NULL");
    // The ring is undone so that a failed init leaves no manager behind and the fetch functions
    // keep refusing the handle.
    BitStreamDestroy(ctx->pBSMamager);
    ctx->pBSMamager = nullptr;
    return 6;
  }
  IspSetRegisterBase(ctx->isp, static_cast<char*>(ctx->top_regs) + VE_ISP_REG_BASE);
  ctx->bs_vir = BitStreamBaseAddress(ctx->pBSMamager);
  ctx->bs_phy_start = BitStreamBasePhyAddress(ctx->pBSMamager);
  ctx->bs_phy_end = BitStreamEndPhyAddress(ctx->pBSMamager);
  ctx->bs_size = BitStreamBufferSize(ctx->pBSMamager);
  // Has to follow the copy into base, from which the block sizes are derived; the overlay's column
  // buffer below likewise needs the input width.
  jpegDeriveGeometry(ctx);
  if (ctx->jpeg_mode == 1 && ctx->rc.enable) jpegRcInit(&ctx->rc, ctx->quality);
  if (ctx->isp_param.overlay_on) jpegOverlayColumnBuffer(ctx);
  ctx->isp_param.lbc_2x = pConfig->nOption[1];
  ctx->isp_param.lbc_2_5x = pConfig->nOption[2];
  ctx->min_free = 0;
  ctx->initialised = 1;
  logd("jpegInit: input_size[%dx%d], output_size[%dx%d], color_format:%d", pConfig->nInputWidth,
       pConfig->nInputHeight, ctx->out_width, ctx->out_height, pConfig->eInputFormat);
  return 0;
}

// Clears the pointers it releases, so later fetches fail cleanly and the context can be
// initialised again.
int JpegEncUninit(void* handle) {
  JpegContext* ctx = ctx_of(handle);
  if (ctx == nullptr) return 0;
  jpegFreeThumbnail(ctx);
  jpegFreeOverlay(ctx);
  IspDestroy(ctx->isp);
  ctx->isp = nullptr;
  BitStreamDestroy(ctx->pBSMamager);
  ctx->pBSMamager = nullptr;
  if (ctx->proc.bProcEnable) ctx->veOps->veStopProcInfo(ctx->veCtx, ctx->channel);
  ctx->initialised = 0;
  return 0;
}

// Does not destroy the ring, so an initialised context must go through JpegEncUninit first. After
// that the calls below run a second time, with a null isp, and must tolerate it.
void JpegEncClose(void* handle) {
  JpegContext* ctx = ctx_of(handle);
  if (ctx == nullptr) return;
  // Buffers made by setters before any init.
  jpegFreeThumbnail(ctx);
  jpegFreeOverlay(ctx);
  IspDestroy(ctx->isp);
  delete ctx;
}

int JpegValidFrameNum(void* handle) {
  JpegContext* ctx = ctx_of(handle);
  if (ctx == nullptr || ctx->pBSMamager == nullptr) return 0;
  return BitStreamFrameNum(ctx->pBSMamager);
}

// Relies on unused pieces being null or zero-sized. An uncached ring needs no flush.
void flush_pieces(JpegContext* ctx, const VencOutputBuffer* out) {
  if (ctx->pBSMamager->bUncached) return;
  const std::pair<uint8_t*, uint32_t> pieces[3] = {
      {out->pData0, out->nSize0}, {out->pData1, out->nSize1}, {out->pData2, out->nSize2}};
  for (const auto& p : pieces) {
    if (p.first != nullptr && p.second != 0) ctx->memops->flush_cache(p.first, static_cast<int>(p.second));
  }
}

// Sets the thumbnail position of a delivered EXIF block in the stored
// record. A thumbnail split by the ring end has no single address.
void record_thumbnail(JpegContext* ctx, const StreamInfo& exif) {
  const uint32_t size = static_cast<uint32_t>(ctx->bs_size);
  const uint32_t len = static_cast<uint32_t>(exif.nCodecWords[0]);
  const uint32_t start = (exif.nStreamOffset + static_cast<uint32_t>(exif.nCodecWords[1])) % size;
  if (len == 0) {
    ctx->exif.thumbAddr = nullptr;
    ctx->exif.thumbLen = 0;
  } else if (start + len > size) {
    logw("the thumbnail of %u bytes is split by the ring end, no thumbnail address", len);
    ctx->exif.thumbAddr = nullptr;
    ctx->exif.thumbLen = 0;
  } else {
    ctx->exif.thumbAddr = ctx->bs_vir + start;
    ctx->exif.thumbLen = len;
  }
}

// Returns -1 when no picture is waiting. The data is not copied, so the pointers hold until the
// picture is given back.
int JpegGetOneBitstream(void* handle, VencOutputBuffer* out) {
  JpegContext* ctx = ctx_of(handle);
  if (ctx == nullptr || ctx->pBSMamager == nullptr || out == nullptr) return -1;
  StreamInfo* info = BitStreamGetOneBitstream(ctx->pBSMamager);
  if (info == nullptr) return -1;
  // Pieces not filled in below stay null with size 0, which flush_pieces depends on.
  std::memset(out, 0, sizeof *out);
  out->nID = info->nID;
  out->nPts = info->nPts;
  out->nFlag = info->nFlag;
  std::memcpy(out->frameInfo, info->frameInfo, sizeof out->frameInfo);
  // The EXIF block of a still picture is the record after it; take it
  // whenever it is there, so it never comes out as a picture of its own.
  StreamInfo* exif = nullptr;
  if (StreamInfo* next = BitStreamGetOneBitstreamInfo(ctx->pBSMamager); next != nullptr && (next->nFlag & kJpegFlagExif)) {
    exif = BitStreamGetOneBitstream(ctx->pBSMamager);
  }
  uint8_t* base = ctx->bs_vir;
  const uint32_t size = static_cast<uint32_t>(ctx->bs_size);
  // With a ring of 8388608 bytes, a picture of 1000 bytes at 8388000 wraps: 608 bytes lie before
  // the end and the other 392 at the base.
  const bool main_wraps = info->nStreamOffset + info->nStreamLength > size;
  const uint32_t main_first = main_wraps ? size - info->nStreamOffset : info->nStreamLength;
  if (exif == nullptr) {
    out->pData0 = base + info->nStreamOffset;
    out->nSize0 = main_first;
    if (main_wraps) {
      out->pData1 = base;
      out->nSize1 = info->nStreamLength - main_first;
    }
  } else {
    out->nFlag |= kJpegFlagExif;
    record_thumbnail(ctx, *exif);
    const bool exif_wraps = exif->nStreamOffset + exif->nStreamLength > size;
    out->pData0 = base + exif->nStreamOffset;
    // The EXIF block goes out first although it lies after the picture in the ring. As neighbours
    // in the ring, at most one of the two crosses its end, so three pieces are enough: EXIF and a
    // split picture, or a split EXIF and the picture.
    if (main_wraps) {
      out->nSize0 = exif->nStreamLength;
      out->pData1 = base + info->nStreamOffset;
      out->nSize1 = main_first;
      out->pData2 = base;
      out->nSize2 = info->nStreamLength - main_first;
    } else if (exif_wraps) {
      out->nSize0 = size - exif->nStreamOffset;
      out->pData1 = base;
      out->nSize1 = exif->nStreamLength - out->nSize0;
      out->pData2 = base + info->nStreamOffset;
      out->nSize2 = info->nStreamLength;
    } else {
      out->nSize0 = exif->nStreamLength;
      out->pData1 = base + info->nStreamOffset;
      out->nSize1 = info->nStreamLength;
    }
  }
  flush_pieces(ctx, out);
  return 0;
}

// Needs nID and nFlag as JpegGetOneBitstream set them, since the flag tells whether a second
// record was taken.
int JpegFreeOneBitstream(void* handle, VencOutputBuffer* out) {
  JpegContext* ctx = ctx_of(handle);
  if (ctx == nullptr || ctx->pBSMamager == nullptr || out == nullptr) return -1;
  flush_pieces(ctx, out);
  StreamInfo info{};
  info.nID = out->nID;
  int ret = BitStreamReturnOneBitstream(ctx->pBSMamager, &info);
  if (out->nFlag & kJpegFlagExif) {
    // The EXIF record has the ID after the picture's, and IDs wrap: kBitStreamMaxFrames - 1 is
    // followed by 0. It is returned even if the picture's return failed, and either failure gives
    // -1.
    info.nID = (out->nID + 1) % kBitStreamMaxFrames;
    if (BitStreamReturnOneBitstream(ctx->pBSMamager, &info) != 0) ret = -1;
  }
  return ret == 0 ? 0 : -1;
}

int JpegReset(void* handle) {
  JpegContext* ctx = ctx_of(handle);
  if (ctx == nullptr || ctx->pBSMamager == nullptr) return -1;
  return BitStreamReset(ctx->pBSMamager, ctx->memops);
}

}  // namespace

// The entries are matched by position, so their order must follow the fields of VENC_DEVICE.
const VENC_DEVICE video_encoder_jpeg = {
    "video encoder jpeg", JpegEncOpen,      JpegInit,          JpegEncUninit,
    JpegEncClose,         JpegEncEncode,    JpegGetParameter,  JpegSetParameter,
    JpegValidFrameNum,    JpegGetOneBitstream, JpegFreeOneBitstream, JpegReset,
};
