// Picture encoding of the JPEG device: the source set-up (format, crop,
// plane addresses) for the image block, the JPEG headers through the
// engine's byte port, the quantiser and the engine run, the main picture
// into the bitstream ring, the EXIF block with its thumbnail pass, and the
// copy of that block into the ring. Called by the encoder API through the
// device row with the engine locked.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "board/ve_jpeg_regs.h"
#include "board/ve_regs.h"
#include "jpeg_context.h"
#include "jpeg_tables.h"
#include "venc/venc_log.h"

namespace {

// Turns one source picture into one or two entries of the bitstream ring: the coded picture, then
// its EXIF block when one is wanted. Both engine passes take the same path: the image block is
// programmed first, then run_pass sends the headers and codes the picture into the window a Pass
// describes. The main pass can also write a scaled copy of the picture to memory, and the
// thumbnail pass uses that copy as its source, so the two cannot be swapped. JpegContext carries
// results between the steps: main_bytes goes into the EXIF header, and exifLength and the
// thumbnail area go to the ring copy. A return of 2 means the ring has too little room, -1 a
// failure.
constexpr int kPortPolls = 100000;
// Bit positions on engines before 0x21110 stop here.
constexpr uint32_t kOldEngineBitCap = 0xFFF0000u;
// Bytes kept free after the coded data for the EOI marker.
constexpr uint32_t kEoiBytes = 2;

void wr(JpegContext* ctx, uint32_t off, uint32_t v) { ve_reg_write(ctx->enc_regs, off, v); }
uint32_t rd(JpegContext* ctx, uint32_t off) { return ve_reg_read(ctx->enc_regs, off); }

// Rounds up by division, so `a` need not be a power of two; align_up(1080, 16) gives 1088.
int align_up(int v, int a) { return (v + a - 1) / a * a; }

// One engine pass: the picture the image block delivers, coded into a
// window of a ring from `offset` up to `end` (byte offsets from the ring
// start; `end` may pass the ring's end, the engine wraps).
struct Pass {
  int quality;
  int width, height;
  bool yuv422;
  bool app0;
  uint32_t ring_phy;
  uint32_t ring_size;
  uint32_t offset;
  uint32_t end;
};

enum class RunResult { Done, Overflow, Failed };

// Stores the byte, issues the put command and polls until the port can take the next one. The poll
// count bounds the wait, so an engine that hangs ends the pass with false instead of blocking the
// caller, which holds the engine.
bool put_byte(JpegContext* ctx, uint8_t b) {
  wr(ctx, JPEG_REG_PORT, b);
  wr(ctx, JPEG_REG_CMD, JPEG_CMD_PUT_BYTE);
  for (int i = 0; i < kPortPolls; ++i) {
    if (rd(ctx, JPEG_REG_STATUS) & JPEG_STATUS_PORT_READY) return true;
  }
  loge("jpeg byte port did not get ready, status 0x%x", rd(ctx, JPEG_REG_STATUS));
  return false;
}

// JPEG marker fields are big-endian, so the high byte goes first; 1080 (0x0438) is written as 04
// 38.
void put16(uint8_t* p, int* n, int v) {
  p[(*n)++] = static_cast<uint8_t>(v >> 8);
  p[(*n)++] = static_cast<uint8_t>(v);
}

// SOI, optional JFIF APP0, DQT, SOF0, DHT and SOS of a picture.
int build_headers(const Pass& p, const uint8_t quant[2][64], uint8_t* out) {
  int n = 0;
  out[n++] = 0xFF;
  out[n++] = 0xD8;
  if (p.app0) {
    static const uint8_t kApp0[18] = {0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00,
                                      0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    std::memcpy(out + n, kApp0, sizeof kApp0);
    n += sizeof kApp0;
  }
  for (int t = 0; t < 2; ++t) {
    out[n++] = 0xFF;
    out[n++] = 0xDB;
    // A DQT length counts itself: 2 bytes, 1 for the table id and 64 entries make 67. The entries
    // are stored in raster order and must leave in zigzag order, hence the index table.
    put16(out, &n, 67);
    out[n++] = static_cast<uint8_t>(t);
    for (int k = 0; k < 64; ++k) out[n++] = quant[t][kJpegZigzag[k]];
  }
  out[n++] = 0xFF;
  out[n++] = 0xC0;
  put16(out, &n, 17);
  out[n++] = 8;
  put16(out, &n, p.height);
  put16(out, &n, p.width);
  out[n++] = 3;
  // Three bytes per component: id, sampling factors, quantiser table. Luma 0x21 is twice the
  // chroma width at equal height (4:2:2), 0x22 is twice in both directions (4:2:0). Both chroma
  // components share table 1.
  const uint8_t comps[9] = {1, static_cast<uint8_t>(p.yuv422 ? 0x21 : 0x22), 0, 2, 0x11, 1, 3, 0x11, 1};
  std::memcpy(out + n, comps, sizeof comps);
  n += sizeof comps;
  n += JpegWriteDht(out + n);
  static const uint8_t kSos[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
  std::memcpy(out + n, kSos, sizeof kSos);
  n += sizeof kSos;
  return n;
}

void dump_registers(JpegContext* ctx) {
  EncAdapterPrintTopVEReg(ctx->top_regs);
  EncAdapterPrintEncReg(ctx->top_regs);
  EncAdapterPrintIspReg(ctx->top_regs);
}

// Programs the encoder block for `p` (the image block is already set),
// writes the headers and codes the picture. *length: bytes from p.offset
// to the end of the coded data.
RunResult run_pass(JpegContext* ctx, const Pass& p, uint32_t* length) {
  // The scaled tables feed both the DQT segments and the engine's own entries, so a decoder
  // dequantises with the steps the engine used. They have to be ready before build_headers reads
  // them. Luma fills engine entries 0 to 63, chroma starts at 64.
  JpegScaleTable(kJpegBaseLuma, p.quality, ctx->quant[0]);
  JpegScaleTable(kJpegBaseChroma, p.quality, ctx->quant[1]);
  for (int i = 0; i < 64; ++i) {
    ctx->quant_engine[i] = JpegEngineQuantEntry(ctx->quant[0][i]);
    ctx->quant_engine[64 + i] = JpegEngineQuantEntry(ctx->quant[1][i]);
  }
  wr(ctx, JPEG_REG_MODE, (p.yuv422 ? JPEG_MODE_422 : 0u) | (ctx->new_engine ? JPEG_MODE_ADDR_SHIFT8 : 0u));
  // With the shift the registers hold addresses in units of 256 bytes and the low 8 bits are
  // dropped, so the ring start and size have to be multiples of 256 there. The mode bit set above
  // must agree with this shift.
  const uint32_t shift = ctx->new_engine ? 8 : 0;
  wr(ctx, JPEG_REG_BS_START, p.ring_phy >> shift);
  wr(ctx, JPEG_REG_BS_END, (p.ring_phy + p.ring_size) >> shift);
  // Computed in 64 bits so the product cannot wrap before it is compared with the cap. The cap of
  // 0xFFF0000 bits is byte 33546240, so an older engine's window ends there even if the ring has
  // more room.
  uint64_t bit_end = static_cast<uint64_t>(p.end) * 8;
  if (ctx->ic_version < 0x21110) bit_end = std::min<uint64_t>(bit_end, kOldEngineBitCap);
  wr(ctx, JPEG_REG_BIT_START, p.offset * 8);
  wr(ctx, JPEG_REG_BIT_END, static_cast<uint32_t>(bit_end));

  // The headers go through the port after the bit window is set, so they land at p.offset and the
  // picture data follows them directly. They therefore count in *length.
  uint8_t headers[700];
  const int n = build_headers(p, ctx->quant, headers);
  for (int i = 0; i < n; ++i) {
    if (!put_byte(ctx, headers[i])) return RunResult::Failed;
  }
  // The DC terms are reciprocals of the first table entries in 1/1024 units: a step of 16 gives
  // 64. An entry of 0 would divide by zero, so the scaled tables must start at 1 or more.
  const uint32_t dc_luma = 1024u / ctx->quant[0][0], dc_chroma = 1024u / ctx->quant[1][0];
  wr(ctx, JPEG_REG_CTRL, JPEG_CTRL_ENABLE | (dc_luma & JPEG_CTRL_DC_MASK) << JPEG_CTRL_DC_LUMA_SHIFT |
                             (dc_chroma & JPEG_CTRL_DC_MASK) << JPEG_CTRL_DC_CHROMA_SHIFT);
  if (ctx->ic_version > 0x1662) wr(ctx, JPEG_REG_CTRL2, JPEG_CTRL_ENABLE);
  // The index is set once and the entries are then written in sequence to a single data register,
  // so nothing may come between these writes. The encode command comes last because the engine
  // starts on it with whatever is programmed.
  wr(ctx, JPEG_REG_QUANT_INDEX, 0);
  for (int i = 0; i < JPEG_QUANT_ENTRIES; ++i) wr(ctx, JPEG_REG_QUANT_DATA, ctx->quant_engine[i]);
  wr(ctx, JPEG_REG_CMD, JPEG_CMD_ENCODE);
  if (ctx->veOps->veWaitInterrupt(ctx->veCtx) != 0) {
    dump_registers(ctx);
    loge("jpeg encoder wait interrupt overtime");
    return RunResult::Failed;
  }
  const uint32_t st = rd(ctx, JPEG_REG_STATUS);
  if (st & JPEG_STATUS_ERROR) {
    loge("the engine refused the jpeg programming, status 0x%x", st);
    return RunResult::Failed;
  }
  *length = rd(ctx, JPEG_REG_BIT_POS) / 8 - p.offset;
  if (st & JPEG_STATUS_MB_OVERFLOW) loge("encoder mblevel encode overflow");
  if (st & JPEG_STATUS_SIZE_OVER) {
    loge("encoder size is [%d] large than valid size[%d]", static_cast<int>(*length),
         static_cast<int>(p.end - p.offset));
    return RunResult::Overflow;
  }
  return RunResult::Done;
}

// Copies `n` bytes to the ring at `offset`, continuing at its start.
void ring_write(uint8_t* ring, uint32_t size, uint32_t offset, const uint8_t* src, uint32_t n) {
  offset %= size;
  const uint32_t first = std::min(n, size - offset);
  std::memcpy(ring + offset, src, first);
  if (n > first) std::memcpy(ring, src + first, n - first);
}

// Splits the range the same way as ring_write, so both parts of a wrapped entry are flushed. An
// uncached ring needs no flush.
void ring_flush(JpegContext* ctx, uint32_t offset, uint32_t n) {
  if (ctx->pBSMamager->bUncached || n == 0) return;
  const uint32_t size = static_cast<uint32_t>(ctx->bs_size);
  offset %= size;
  const uint32_t first = std::min(n, size - offset);
  ctx->memops->flush_cache(ctx->bs_vir + offset, static_cast<int>(first));
  if (n > first) ctx->memops->flush_cache(ctx->bs_vir, static_cast<int>(n - first));
}

// Selects the 4:2:2 engine mode and the matching sampling factors in SOF0; any other input format
// is coded as 4:2:0.
bool pixel_422(int format) { return format == VENC_PIXEL_YUV422SP || format == VENC_PIXEL_YVU422SP; }

// The choice is not a plain version threshold: 0x1651 is above 0x1633 and still takes the old
// register layout.
void program_image_block(JpegContext* ctx, IspSettings* s) {
  if (ctx->ic_version > 0x1633 && ctx->ic_version != 0x1651) {
    SetIspRegister(ctx->isp, s);
  } else {
    SetIspRegister_old_version(ctx->isp, s);
  }
}

// Fills the source part of the image block settings; -1 for a crop the
// source cannot hold.
int setup_source(JpegContext* ctx, const VencInputBuffer& in, int format, IspSettings* s) {
  const int W = static_cast<int>(ctx->base.nInputWidth), H = static_cast<int>(ctx->base.nInputHeight);
  const int stride = ctx->base.nStride != 0 ? static_cast<int>(ctx->base.nStride) : W;
  uint32_t y = in.pAddrPhyY, c = in.pAddrPhyC;
  // The second chroma plane of a planar source lies a quarter of the aligned luma area behind the
  // first: for 1920x1080 that is 1920 * 1088 / 4 = 522240 bytes.
  uint32_t c2 = c + static_cast<uint32_t>(align_up(stride, 16) * align_up(H, 16) / 4);
  int src_w = W, src_h = H;
  s->crop_left_rem = s->crop_top_rem = 0;
  if (in.bEnableCorp) {
    const VencCropInfo& k = in.sCropInfo;
    // Besides the size limits the crop must lie inside the source: the
    // engine fetches from its corner on and must not read past the planes.
    if (k.nWidth > W || k.nHeight > H || k.nWidth < 32 || k.nHeight < 32 || k.nLeft < 0 || k.nTop < 0 ||
        k.nLeft > W || k.nTop > H || k.nLeft + k.nWidth > W || k.nTop + k.nHeight > H) {
      loge("[%s,%d],the crop parameter error!", __func__, __LINE__);
      return -1;
    }
    const int block = ctx->new_engine ? 8 : 16;
    // Fetching starts on a block boundary, and the remainder is left to the image block. A corner
    // of (100, 50) on a new engine gives L 96 and T 48 with remainders 4 and 2; at stride 1920 the
    // luma address moves by 48 * 1920 + 96 = 92256 bytes.
    const int L = k.nLeft / 16 * 16, T = k.nTop / block * block;
    s->crop_left_rem = k.nLeft - L;
    s->crop_top_rem = k.nTop - T;
    y += static_cast<uint32_t>(T * stride + L);
    switch (format) {
      case VENC_PIXEL_YUV420SP:
      case VENC_PIXEL_YVU420SP:
        // Interleaved 4:2:0 chroma has full-width lines but half as many, so T is halved and L is
        // not: 96 + 1920 * 48 / 2 = 46176 bytes for the corner above.
        c += static_cast<uint32_t>(L + stride * T / 2);
        break;
      case VENC_PIXEL_YUV420P:
      case VENC_PIXEL_YVU420P:
        c += static_cast<uint32_t>(L / 2 + stride * T / 4);
        c2 = c + static_cast<uint32_t>(stride * H / 4);
        break;
      case VENC_PIXEL_YUV422SP:
      case VENC_PIXEL_YVU422SP:
        // 4:2:2 keeps a chroma line for every luma line.
        c += static_cast<uint32_t>(L + stride * T);
        break;
      default:
        loge("this colorFormat can't allocate the correct phyAddress of chroma");
        break;
    }
    src_w = k.nWidth;
    src_h = k.nHeight;
  }
  s->src_width = src_w;
  s->src_height = src_h;
  s->stride = stride;
  s->src_y = y;
  s->src_c = c;
  s->src_c2 = c2;
  return 0;
}

// Returns 0 with the picture queued, 2 when the ring has no room for it, or -1 on failure. A
// non-zero result adds no entry to the ring. The lock is held for the whole pass and covers the
// copy of isp_param.
int JpegEncMainFrame(JpegContext* ctx, const VencInputBuffer& in) {
  std::lock_guard<std::mutex> lock(ctx->mutex_overlay);
  // Without a configured limit, a third of the output's pixel count is demanded in bytes, 691200
  // for 1920x1080. The value is stored, so later pictures use the same limit.
  if (ctx->min_free == 0) ctx->min_free = static_cast<int>(ctx->base.nDstWidth * ctx->base.nDstHeight / 3);
  const int free_size = BitStreamFreeBufferSize(ctx->pBSMamager);
  // The second test matters for a very small min_free: the window's end is free_size - 2 past its
  // start, and fewer free bytes would put it before the start.
  if (free_size < ctx->min_free || free_size <= static_cast<int>(kEoiBytes)) {
    logw("BitStreamFreeBufferSize %d is too small, total[%d]KB", free_size, ctx->bs_size / 1024);
    return 2;
  }
  const int format = in.bColorFormatOverride ? in.eColorFormat : ctx->base.eInputFormat;
  IspSettings s = ctx->isp_param;
  if (setup_source(ctx, in, format, &s) != 0) return -1;
  s.ic_version = ctx->ic_version;
  s.pixel_format = format;
  s.rotation = ctx->rotation / 90;
  s.dst_width = ctx->out_width;
  s.dst_height = ctx->out_height;
  s.csc_code = ctx->csc_code;
  s.roi = ctx->roi;
  s.wb_enable = 0;
  // The main pass also writes a scaled copy to the write-back buffer. JpegEncThumbFrame codes the
  // thumbnail from it, so both have to use the same addresses and the same condition on the
  // buffer.
  if (ctx->jpeg_mode == 0 && ctx->thumb_flag && ctx->thumb_wb_y != nullptr) {
    s.wb_enable = 1;
    s.wb_scale = ctx->thumb_scale;
    s.wb_y = ctx->thumb_wb_y_phy;
    s.wb_c = ctx->thumb_wb_c_phy;
  }
  program_image_block(ctx, &s);

  const uint32_t wo = static_cast<uint32_t>(BitStreamWriteOffset(ctx->pBSMamager));
  Pass p{};
  p.quality = ctx->quality;
  p.width = ctx->out_width;
  p.height = ctx->out_height;
  p.yuv422 = pixel_422(format);
  // With either flag set the picture carries no JFIF APP0, leaving the application segment to the
  // EXIF block.
  p.app0 = !ctx->thumb_flag && !ctx->exif_only;
  p.ring_phy = ctx->bs_phy_start;
  p.ring_size = static_cast<uint32_t>(ctx->bs_size);
  p.offset = wo;
  // The window may run past the ring's end, but it stays within the free space and keeps 2 bytes
  // back, so the EOI cannot overwrite data the reader still owns.
  p.end = wo + static_cast<uint32_t>(free_size) - kEoiBytes;
  uint32_t length = 0;
  const RunResult r = run_pass(ctx, p, &length);
  if (r == RunResult::Failed) return -1;
  if (r == RunResult::Overflow) {
    // The engine stopped at the window's end: the picture is cut, so it is
    // not delivered; the caller retries once the reader has made room.
    return 2;
  }
  static const uint8_t kEoi[2] = {0xFF, 0xD9};
  // The CPU adds the EOI behind the engine's data, possibly split across the ring's end. This and
  // the flush come before BitStreamAddOneBitstream, because from then on a reader can take the
  // entry.
  ring_write(ctx->bs_vir, p.ring_size, wo + length, kEoi, kEoiBytes);
  ring_flush(ctx, wo, length + kEoiBytes);
  StreamInfo info{};
  info.nStreamOffset = wo;
  info.nStreamLength = length + kEoiBytes;
  info.nPts = in.nPts;
  info.nFlag = 1;
  if (BitStreamAddOneBitstream(ctx->pBSMamager, &info) != 0) return -1;
  ctx->rc.last_bits = static_cast<int>(info.nStreamLength * 8);
  ctx->main_bytes = info.nStreamLength;
  return 0;
}

// Builds the EXIF block in its own buffer, not in the ring. The order is fixed: header, flush,
// engine pass, EOI, then JpegExifFinish, which needs the final thumbnail length. It takes
// mutex_overlay itself, so the caller must not hold it.
int JpegEncThumbFrame(JpegContext* ctx) {
  std::lock_guard<std::mutex> lock(ctx->mutex_overlay);
  // Cleared first so that a failure further down leaves 0 here, and copyExifDataToVbv then skips
  // the block instead of queuing the previous picture's.
  ctx->exifLength = 0;
  ctx->thumb_area_offset = ctx->thumb_area_length = 0;
  if (ctx->thumbBaseAddVir == nullptr) return -1;
  ctx->exif.width = static_cast<int16_t>(ctx->out_width);
  ctx->exif.height = static_cast<int16_t>(ctx->out_height);
  const bool thumb = ctx->thumb_flag && ctx->thumb_wb_y != nullptr;
  JpegExifLayout layout;
  const size_t cap = static_cast<size_t>(ctx->thumb_base_size);
  if (JpegExifBuildHeader(ctx->exif, ctx->out_width, ctx->out_height, ctx->main_bytes, thumb, ctx->thumbBaseAddVir,
                          cap, &layout) != 0) {
    loge("the exif header does not fit its buffer of %d bytes", ctx->thumb_base_size);
    return -1;
  }
  uint32_t thumb_len = 0;
  if (thumb) {
    IspSettings s{};
    s.ic_version = ctx->ic_version;
    s.pixel_format = VENC_PIXEL_YUV420SP;
    s.src_width = ctx->wb_width;
    s.src_height = ctx->wb_height;
    s.stride = ctx->wb_stride;
    s.src_y = ctx->thumb_wb_y_phy;
    s.src_c = ctx->thumb_wb_c_phy;
    s.dst_width = static_cast<int>(ctx->exif.ThumbWidth);
    s.dst_height = static_cast<int>(ctx->exif.ThumbHeight);
    program_image_block(ctx, &s);
    // The header is in memory before the engine writes behind it.
    ctx->memops->flush_cache(ctx->thumbBaseAddVir, ctx->thumb_base_size);
    Pass p{};
    // A quality outside 20 to 100 is replaced by 60, not clamped; 15 gives 60.
    p.quality = ctx->exif.ThumbQuality >= 20 && ctx->exif.ThumbQuality <= 100 ? ctx->exif.ThumbQuality : 60;
    p.width = s.dst_width;
    p.height = s.dst_height;
    p.ring_phy = ctx->thumb_base_phy;
    p.ring_size = static_cast<uint32_t>(ctx->thumb_base_size);
    p.offset = layout.thumb_offset;
    // The two bytes kept back let the EOI be stored below without a bounds check. This buffer is
    // not read as a ring, so the window stops before its end.
    p.end = p.ring_size - kEoiBytes;
    uint32_t length = 0;
    const RunResult r = run_pass(ctx, p, &length);
    // An overflow is a failure here, unlike in the main pass: waiting frees no space in this
    // buffer.
    if (r != RunResult::Done) return -1;
    ctx->thumbBaseAddVir[p.offset + length] = 0xFF;
    ctx->thumbBaseAddVir[p.offset + length + 1] = 0xD9;
    thumb_len = length + kEoiBytes;
  }
  const int padded = JpegExifFinish(ctx->thumbBaseAddVir, cap, layout, thumb_len);
  if (padded < 0) {
    logw("the exif block of %u bytes passes the APP1 limit of %u bytes, the picture goes without it",
         static_cast<unsigned>(layout.thumb_offset + thumb_len), static_cast<unsigned>(kJpegExifMaxBlock));
    return 0;
  }
  ctx->exifLength = padded;
  if (thumb) {
    ctx->thumb_area_offset = layout.thumb_offset;
    ctx->thumb_area_length = thumb_len;
  }
  // A second flush, for what the CPU wrote after the engine pass: the EOI, the length fields and
  // the padding.
  ctx->memops->flush_cache(ctx->thumbBaseAddVir, padded);
  return 0;
}

// Returns nothing because the main picture is already queued and stays valid without the block.
// The free space is read again since that picture has used part of it; a block exactly as large as
// the free space is still copied.
void copyExifDataToVbv(JpegContext* ctx) {
  if (ctx->thumbBaseAddVir == nullptr || ctx->exifLength <= 0) {
    logw("not need do copyExifDataToVbv: thumbBaseAddVir = %p, exifLength = %d",
         static_cast<void*>(ctx->thumbBaseAddVir), ctx->exifLength);
    return;
  }
  const int free_size = BitStreamFreeBufferSize(ctx->pBSMamager);
  if (free_size < ctx->exifLength) {
    logw("vbv buffer not enought when copy exif-data to vbv: validSize = %d, exifSize = %d", free_size,
         ctx->exifLength);
    return;
  }
  const uint32_t wo = static_cast<uint32_t>(BitStreamWriteOffset(ctx->pBSMamager));
  const uint32_t n = static_cast<uint32_t>(ctx->exifLength);
  ring_write(ctx->bs_vir, static_cast<uint32_t>(ctx->bs_size), wo, ctx->thumbBaseAddVir, n);
  ring_flush(ctx, wo, n);
  StreamInfo info{};
  info.nStreamOffset = wo;
  info.nStreamLength = n;
  info.nPts = -1;
  info.nFlag = kJpegFlagExif;
  // The thumbnail's length and its offset from the block start go with the entry, so a reader can
  // find it without parsing the TIFF structure. Both are 0 without a thumbnail.
  info.nCodecWords[0] = static_cast<int32_t>(ctx->thumb_area_length);
  info.nCodecWords[1] = static_cast<int32_t>(ctx->thumb_area_offset);
  if (BitStreamAddOneBitstream(ctx->pBSMamager, &info) != 0) logw("the exif block was not queued");
}

void report_status(JpegContext* ctx) {
  if (!ctx->proc.bProcEnable) return;
  char text[512];
  int n = std::snprintf(text, sizeof text,
                        "***************begin venc channel[%u]: jpeg enc info**********************\n"
                        "quality:%d, rotage:%d\n"
                        "inputWxH:%ux%u, outputWxH:%ux%u\n",
                        ctx->channel, ctx->quality, ctx->rotation, ctx->base.nInputWidth, ctx->base.nInputHeight,
                        static_cast<unsigned>(ctx->out_width), static_cast<unsigned>(ctx->out_height));
  // snprintf returns the length it wanted, which may exceed the buffer. The test keeps the
  // remaining size from wrapping, and the later min cuts the reported length to the 511 characters
  // that can be present.
  if (ctx->thumb_flag && n > 0 && n < static_cast<int>(sizeof text)) {
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "thumb_size:%dx%d\n",
                       static_cast<int>(ctx->exif.ThumbWidth), static_cast<int>(ctx->exif.ThumbHeight));
  }
  n = std::min(n, static_cast<int>(sizeof text) - 1);
  if (n > 0) ctx->veOps->veSetProcInfo(ctx->veCtx, text, n, ctx->channel);
}

}  // namespace

// Passes on JpegEncMainFrame's result, so 2 tells the caller to retry. A failed EXIF block is
// logged and the picture still counts as a success.
int JpegEncEncode(void* handle, VencInputBuffer* in) {
  JpegContext* ctx = static_cast<JpegContext*>(handle);
  if (ctx == nullptr || in == nullptr || !ctx->initialised) return -1;
  if (ctx->status != 0) {
    // Logs the first refusal and then one in 30, so a persistent error does not flood the log.
    if (ctx->status_count % 30 == 0) loge("jpeg encoder status is error: %d", ctx->status);
    ++ctx->status_count;
    return -1;
  }
  ctx->veOps->veReset(ctx->veCtx);
  ctx->veOps->veEnableEncoder(ctx->veCtx);
  // The destructor turns the encoder off on all the return paths below, including the early ones.
  struct Disable {
    JpegContext* c;
    ~Disable() { c->veOps->veDisableEncoder(c->veCtx); }
  } disable{ctx};

  if (ctx->jpeg_mode == 1 && ctx->rc.enable && ctx->rc.target > 0) ctx->quality = jpegRcUpdate(&ctx->rc, ctx->quality);
  const bool exif = ctx->jpeg_mode == 0 && (ctx->thumb_flag || ctx->exif_only);
  // The buffers are set up on first use. This must precede the main pass, which needs the
  // write-back buffer to produce the thumbnail's source.
  if (exif && ctx->thumbBaseAddVir == nullptr && jpegConfigThumbnail(ctx) != 0) return -1;
  const int ret = JpegEncMainFrame(ctx, *in);
  if (ret != 0) {
    loge("JpegEncMainFrame() failed!");
    return ret;
  }
  if (exif) {
    if (JpegEncThumbFrame(ctx) != 0) loge("JpegEncThumbFrame() failed!");
    copyExifDataToVbv(ctx);
  }
  ++ctx->frame_counter;
  report_status(ctx);
  return 0;
}
