// Capability check and engine buffers of the H.265 encoder.
#include <algorithm>
#include <cstring>

#include "h265_context.h"
#include "venc/venc_log.h"

namespace {

// Refuses picture sizes, scaling ratios and input formats the engine cannot take, then gives an
// accepted context its engine memory and takes it back. The check reads ctx->cap and the picture
// geometry, so both must be filled in beforehand. Set-up works through the buffers in order, stops
// allocating at the first failure and hands the half-filled context to h265FreeMemory. That works
// because a slot holds either a live buffer or null, and freeing skips null.
const H265Capability kCapabilities[] = {
    {0x20010, {1, 1, 1, 1, 1, 0}, 4096, 4096},
    {0x21010, {0, 1, 1, 1, 1, 0}, 4096, 4096},
    {0x21110, {0, 1, 1, 1, 1, 0}, 4096, 4096},
    {0x21210, {0, 1, 1, 1, 1, 0}, 4096, 4096},
};

// The divide and multiply form also suits steps that are not powers of two; align(1080, 64) gives
// 1143 / 64 * 64 = 1088.
int align(int v, int a) { return (v + a - 1) / a * a; }

bool alloc_into(h265_ctx* ctx, void** slot, int size, int fill, const char* what, int index = -1) {
  *slot = h265Palloc(ctx, size, fill);
  if (*slot != nullptr) return true;
  if (index >= 0) {
    // Here `what` is itself the format, so a caller passing an index must supply text with one %d.
    loge(what, index);
  } else {
    loge("%s", what);
  }
  return false;
}

bool alloc_list(h265_ctx* ctx, std::vector<void*>& list, int count, int size, int fill, const char* what) {
  // All entries become null before the first allocation, so a failure midway leaves a list that
  // free_list can walk. Old pointers are overwritten, not freed, so the list must hold no buffers
  // on entry.
  list.assign(static_cast<size_t>(count), nullptr);
  for (int i = 0; i < count; ++i) {
    if (!alloc_into(ctx, &list[static_cast<size_t>(i)], size, fill, what, i)) return false;
  }
  return true;
}

void free_list(h265_ctx* ctx, std::vector<void*>& list) {
  for (void*& p : list) h265Pfree(ctx, p);
  list.clear();
}

}  // namespace

// Matches the version exactly and returns null for an unlisted one; the result points into the
// static table and must not be freed.
const H265Capability* h265FindCapability(uint32_t ic) {
  for (const H265Capability& c : kCapabilities) {
    if (c.ic_version == ic) return &c;
  }
  return nullptr;
}

uint32_t h265Phy(h265_ctx* ctx, void* p) { return p == nullptr ? 0 : ctx->memops->ve_get_phyaddr(p); }

void* h265Palloc(h265_ctx* ctx, int size, int fill) {
  if (size <= 0) return nullptr;
  void* p = ctx->memops->palloc(size, ctx->veOps, ctx->veCtx);
  // A negative fill leaves the contents unset. Otherwise the flush pushes the filled bytes out of
  // the CPU cache, so the engine reads them and not stale memory.
  if (p != nullptr && fill >= 0) {
    std::memset(p, fill, static_cast<size_t>(size));
    ctx->memops->flush_cache(p, size);
  }
  return p;
}

// Takes the pointer by reference and clears it, so freeing the same slot twice does nothing the
// second time.
void h265Pfree(h265_ctx* ctx, void*& p) {
  if (p != nullptr) ctx->memops->pfree(p, ctx->veOps, ctx->veCtx);
  p = nullptr;
}

int h265CheckCapability(h265_ctx* ctx) {
  const int w = ctx->w16, h = ctx->h16;
  if (w > ctx->cap.max_width || h > ctx->cap.max_height) {
    loge("error: the request size is %ux%u, but the ve support max size is %ux%u...", static_cast<unsigned>(w),
         static_cast<unsigned>(h), static_cast<unsigned>(ctx->cap.max_width),
         static_cast<unsigned>(ctx->cap.max_height));
    return 3;
  }
  if (w < 96 || h < 48) {
    // The engine cannot code a picture below its minimum: the warning of
    // the check goes with a refusal.
    logw("warning: the request size is %ux%u, maybe less than ve support min size ...", static_cast<unsigned>(w),
         static_cast<unsigned>(h));
    return 3;
  }
  // A quarter turn swaps the input's axes: an input of 120x68 blocks turned by 90 degrees is
  // compared as 68x120.
  const int in_cols = (ctx->rotage_angle == 90 || ctx->rotage_angle == 270) ? ctx->in_mb_rows : ctx->in_mb_cols;
  const int in_rows = (ctx->rotage_angle == 90 || ctx->rotage_angle == 270) ? ctx->in_mb_cols : ctx->in_mb_rows;
  // An empty input dimension yields ratio 0, which the lower limit below then refuses. Both limits
  // are inclusive: 30 output columns from 120 give 0.25 and pass.
  const double sx = in_cols > 0 ? static_cast<double>(ctx->mb_cols) / in_cols : 0;
  const double sy = in_rows > 0 ? static_cast<double>(ctx->mb_rows) / in_rows : 0;
  if (sx < 0.25 || sx > 8.0 || sy < 0.25 || sy > 8.0) {
    loge("error: the support scaler range is 0.25-8.0, but the request width_scaler=%f,            height_scaler=%f...",
         sx, sy);
    return 3;
  }
  const int f = ctx->base.eInputFormat;
  if (f == VENC_PIXEL_AFBC_ZQ && ctx->ic_version < 0x21010) {
    loge("the ic do not support the format VENC_PIXEL_AFBC_ZQ");
    return 3;
  }
  if (f == VENC_PIXEL_LBC_ZQ && ctx->ic_version < 0x21110) {
    loge("the ic do not support the format VENC_PIXEL_LBC_ZQ");
    return 3;
  }
  if (f > VENC_PIXEL_LBC_ZQ || f < 0) {
    loge("error: ve do not support the color_format %d...", f);
    return 3;
  }
  return 0;
}

int h265InitMemory(h265_ctx* ctx) {
  const int uncached = ctx->base.nOption[3] != 0;
  ctx->bs_manager = BitStreamCreate(uncached, ctx->vbv_size, ctx->memops, ctx->veOps, ctx->veCtx);
  if (ctx->bs_manager == nullptr) {
    loge("p_enc->bs_manager == NULL");
    return 6;
  }
  const int P = ctx->max_dec_pic_buffering + 1;
  const int W16 = ctx->w16, H16 = ctx->h16;
  // Eight extra luma rows precede the chroma: 1920x1088 puts it at 1920 * 1096 = 2104320.
  ctx->pic_chroma_offset = W16 * (H16 + 8);
  ctx->pic_size = ctx->pic_chroma_offset + W16 * align(ctx->out_h, 64) / 2 + (ctx->out_h < 577 ? 3072 : 0);
  bool ok = alloc_list(ctx, ctx->pic_addr_vir, P, ctx->pic_size, -1, "p_enc->pic_addr_vir[%d] Palloc failed");
  // The mask applies after the doubling: 120 block columns give 302 & ~63 = 256, plus 3 * 32 = 96,
  // so 352 bytes for each of the (1080 + 72) / 8 = 144 rows.
  ctx->sub_pic_size = ((ctx->out_h + 72) / 8) * ((2 * (ctx->mb_cols + 31) & ~63) + ((ctx->mb_cols + 47) / 48) * 32);
  if (ok) ok = alloc_list(ctx, ctx->sub_pic_addr_vir, P, ctx->sub_pic_size, -1, "p_enc->sub_pic_addr_vir[%d] Palloc failed");
  if (ok && ctx->enable_mv_info) {
    // Sixteen bytes per CTU are four 32-bit motion words. The row pitch must equal h265MvRowCtus,
    // which h265EncMvInfoAnalyse uses to index this buffer.
    ctx->tmv_len = align(ctx->c128, 16) * ctx->ctu_rows * 16;
    logd("p_enc->tmv_len = %d, ctu_align_w&h = %d,%d", ctx->tmv_len, ctx->c128, ctx->ctu_rows);
    ok = alloc_list(ctx, ctx->mv_addr_vir, P, ctx->tmv_len, 0, "p_enc->mv_addr_vir[%d] Palloc failed");
    const size_t blocks = static_cast<size_t>(4 * ctx->c128 * ctx->ctu_rows);
    ctx->mv_list.assign(blocks * 12, 0);
    ctx->mv_list_bak.assign(blocks * 12, 0);
  }
  ctx->filter3d_len = ctx->ctu_rows * ctx->c64 * 48 + 1024;
  if (ok && ctx->filter3d_level > 0) {
    ok = alloc_list(ctx, ctx->filter3d_addr_vir, P, ctx->filter3d_len, 0xFF, "p_enc->filter3d_addr_vir[%d] Palloc failed");
  }
  ctx->mb_rc_len = ctx->ctu_rows * 12 + 500 + 512;
  if (ok) ok = alloc_into(ctx, &ctx->mb_rc_addr_vir, ctx->mb_rc_len, 0, "p_enc->mb_rc_addr_vir Palloc failed");
  if (ok) ok = alloc_into(ctx, &ctx->mb_info_addr_vir, W16 * 8, 0, "p_enc->mb_info_addr_vir Palloc failed");
  if (ok) ok = alloc_into(ctx, &ctx->dblk_addr_vir, align(ctx->out_w, 32) * 8, 0, "p_enc->dblk_addr_vir Palloc failed");
  ctx->ctu_mode_ctrl_len = ctx->ctu_rows * ctx->ctu_cols * 4;
  // A buffer already present is kept, since allocating again would lose its pointer.
  if (ok && (ctx->qpmap_record[0] || ctx->rc_mode == 2 || ctx->rc_mode == 3) && ctx->ctu_mode_ctrl_addr_vir == nullptr) {
    ok = alloc_into(ctx, &ctx->ctu_mode_ctrl_addr_vir, ctx->ctu_mode_ctrl_len, 0,
                    "p_enc->ctu_mode_ctrl_addr_vir Palloc failed");
  }
  ctx->ctu_info_len = ctx->ctu_rows * ctx->c128 * 24;
  if (ok && ctx->ctu_info_on && ctx->ctu_info_output_addr_vir == nullptr) {
    ok = alloc_into(ctx, &ctx->ctu_info_output_addr_vir, ctx->ctu_info_len, 0,
                    "p_enc->ctu_info_output_addr_vir Palloc failed");
  }
  if (ok && ctx->gray_chroma) {
    // Filling with 128, the neutral 8-bit chroma value, makes the picture colourless.
    ok = alloc_into(ctx, &ctx->encPicAddrCVirGray,
                    align(static_cast<int>(ctx->base.nInputHeight), 128) * align(static_cast<int>(ctx->base.nInputWidth), 32) / 2,
                    128, "EncAdapterMemPalloc encPicAddrCVirGray fail");
  }
  if (ok && ctx->bin_flag) {
    // Must match the size in palloc_for_img_bin_buf: two bytes per CTU entry, with the entry count
    // rounded up to even, so 15 entries take 32 bytes.
    ctx->img_bin_buf_len = ((ctx->ctu_rows * ctx->c128 + 1) / 2 * 2) * 2;
    ok = alloc_into(ctx, &ctx->img_binary_addr_vir, ctx->img_bin_buf_len, 0, "p_enc->img_binary_addr_vir Palloc failed");
  }
  if (!ok) {
    h265FreeMemory(ctx);
    return 6;
  }
  return 0;
}

void h265FreeMemory(h265_ctx* ctx) {
  // Engine buffers can only be returned through memops; the host lists and the bitstream manager
  // below are released even without it.
  if (ctx->memops != nullptr) {
    free_list(ctx, ctx->pic_addr_vir);
    free_list(ctx, ctx->sub_pic_addr_vir);
    free_list(ctx, ctx->mv_addr_vir);
    free_list(ctx, ctx->filter3d_addr_vir);
    h265Pfree(ctx, ctx->mb_rc_addr_vir);
    h265Pfree(ctx, ctx->mb_info_addr_vir);
    h265Pfree(ctx, ctx->dblk_addr_vir);
    h265Pfree(ctx, ctx->ctu_mode_ctrl_addr_vir);
    h265Pfree(ctx, ctx->ctu_info_output_addr_vir);
    h265Pfree(ctx, ctx->img_binary_addr_vir);
    h265Pfree(ctx, ctx->encPicAddrCVirGray);
  }
  ctx->mv_list.clear();
  ctx->mv_list_bak.clear();
  // Cleared along with its buffer, because h265MotionRatio flushes and counts this many bytes.
  ctx->img_bin_buf_len = 0;
  if (ctx->bs_manager != nullptr) {
    BitStreamDestroy(ctx->bs_manager);
    ctx->bs_manager = nullptr;
  }
}
