// Capability check and engine buffers of the second-generation H.264
// encoder.
#include <cstring>

#include "h264_context.h"
#include "venc/venc_log.h"

namespace {

const H264Capability kCapabilities[] = {
    {0x1623, 0, {0, 1, 0, 0, 0}, 4096, 4096},  {0x1625, 0, {0, 1, 0, 0, 0}, 4096, 4096},
    {0x1633, 0, {0, 1, 0, 0, 0}, 4096, 4096},  {0x1651, 0, {0, 1, 0, 0, 0}, 4096, 4096},
    {0x1639, 0, {0, 0, 0, 0, 0}, 4096, 4096},  {0x1650, 0, {0, 0, 0, 0, 0}, 4096, 4096},
    {0x1663, 0, {1, 0, 0, 0, 0}, 4096, 4096},  {0x1667, 1, {1, 1, 1, 1, 0}, 4096, 4096},
    {0x1673, 1, {1, 1, 1, 1, 0}, 4096, 4096},  {0x1680, 1, {1, 1, 1, 1, 0}, 4096, 4096},
    {0x1689, 1, {1, 1, 1, 1, 0}, 4096, 4096},  {0x1701, 1, {1, 1, 1, 1, 0}, 4096, 4096},
    {0x1681, 1, {1, 1, 1, 1, 1}, 4096, 4096},  {0x1718, 1, {1, 1, 0, 1, 1}, 4096, 4096},
    {0x12010, 1, {1, 1, 0, 1, 1}, 4096, 4096}, {0x20010, 1, {1, 1, 0, 1, 1}, 4096, 4096},
    {0x21010, 0, {1, 1, 0, 1, 1}, 4096, 4096}, {0x21110, 0, {1, 1, 0, 1, 1}, 4096, 4096},
    {0x21210, 0, {1, 1, 0, 1, 1}, 4096, 4096},
};

int align(int v, int a) { return (v + a - 1) / a * a; }

bool alloc(h264Context* ctx, int size, int fill, const char* what, void** slot = nullptr) {
  void* p = ctx->memops->palloc(size, ctx->veOps, ctx->veCtx);
  if (p == nullptr) {
    loge("%s", what);
    return false;
  }
  if (fill >= 0) {
    std::memset(p, fill, static_cast<size_t>(size));
    ctx->memops->flush_cache(p, size);
  }
  ctx->engine_buffers.push_back({p, size});
  if (slot != nullptr) *slot = p;
  return true;
}

}  // namespace

const H264Capability* h264FindCapability(uint32_t ic) {
  for (const H264Capability& c : kCapabilities) {
    if (c.ic_version == ic) return &c;
  }
  return nullptr;
}

int h264CheckCapability(h264Context* ctx) {
  const VencInitConfig& b = ctx->base;
  int w = ctx->out_width, h = ctx->out_height;
  if (w > ctx->cap.max_width || h > ctx->cap.max_height) {
    loge("error: the request size is %ux%u, but the ve support max size is %ux%u...",
         static_cast<unsigned>(w), static_cast<unsigned>(h), static_cast<unsigned>(ctx->cap.max_width),
         static_cast<unsigned>(ctx->cap.max_height));
    return 3;
  }
  if (w < 96 || h < 48) {
    logw("the request size is %ux%u, maybe less than ve support min size ...",
         static_cast<unsigned>(w), static_cast<unsigned>(h));
    return 3;
  }
  double sx = ctx->in_mb_cols > 0 ? static_cast<double>(ctx->mb_cols) / ctx->in_mb_cols : 0;
  double sy = ctx->in_mb_rows > 0 ? static_cast<double>(ctx->mb_rows) / ctx->in_mb_rows : 0;
  if (ctx->rotage == 90 || ctx->rotage == 270) {
    sx = ctx->in_mb_rows > 0 ? static_cast<double>(ctx->mb_cols) / ctx->in_mb_rows : 0;
    sy = ctx->in_mb_cols > 0 ? static_cast<double>(ctx->mb_rows) / ctx->in_mb_cols : 0;
  }
  if (sx < 0.25 || sx > 8.0 || sy < 0.25 || sy > 8.0) {
    loge("error:scaler range is 0.25-8.0, but the request scaler[%f,%f]", sx, sy);
    return 3;
  }
  int f = b.eInputFormat;
  if (f == 18 && ctx->ic_version != 0x21010) {
    loge("the ic do not support the format VENC_PIXEL_AFBC_ZQ\n");
    return 3;
  }
  if (f == 19 && ctx->ic_version != 0x21110) {
    loge("the ic do not support the format VENC_PIXEL_LBC_ZQ\n");
    return 3;
  }
  if (f > 19 || f < 0) {
    loge("error: ve do not support the color_format %d...", f);
    return 3;
  }
  ctx->reg_generation = ctx->ic_version < 0x1708 ? 0 : 1;
  return 0;
}

int h264InitMemory(h264Context* ctx) {
  const int uncached = ctx->base.nOption[3] != 0;
  ctx->pBSMamager = BitStreamCreate(uncached, ctx->vbv_size, ctx->memops, ctx->veOps, ctx->veCtx);
  if (ctx->pBSMamager == nullptr) {
    loge("h264Context->pBSMamager == NULL");
    return 6;
  }
  const int W = ctx->width16, H = ctx->height16;
  const int cols = ctx->mb_cols, rows = ctx->mb_rows;
  bool ok = true;
  if (ctx->gray_chroma) {
    int size = align(static_cast<int>(ctx->base.nStride), 128) * align(static_cast<int>(ctx->base.nInputHeight), 32) / 2;
    ok = alloc(ctx, size, 128, "EncAdapterMemPalloc encPicAddrCVirGray fail");
  }
  for (int i = 0; ok && i < ctx->ref_pic_num; ++i) {
    int size = align(W, 32) * align(H + 8, 64) + align(W, 32) * align(H, 128) / 2;
    ok = alloc(ctx, size, -1, "palloc failed for encPicAddr");
  }
  if (ctx->ic_version >= 0x1667) {
    for (int i = 0; ok && i < ctx->ref_pic_num; ++i) {
      int size = ((H + 72) / 8) * (((cols + 47) / 48) * 32 + align(cols, 32) * 2);
      ok = alloc(ctx, size, -1, "palloc failed for sub_encPicAddr");
    }
  }
  ctx->tmv_len = rows * 8 * align(cols, 4);
  if (ok) ok = alloc(ctx, ctx->tmv_len, 0, "pEnc->mvAddrVir == NULL", &ctx->mvAddrVir);
  if (ok) ok = alloc(ctx, W * 8, 0, "pEnc->encPicAddr[i] == NULL");
  if (ok && (W > 2047 || ctx->ic_version >= 0x20010)) ok = alloc(ctx, W * 8, 0, "pEnc->dblkAddrVir == NULL");
  if (ok) ok = alloc(ctx, rows * 12 + 500, 0, "pEnc->mbRateCtrlAddVir == NULL", &ctx->mbRateCtrlAddVir);
  for (int i = 0; ok && i < 2; ++i) {
    ok = alloc(ctx, rows * 12 * align(cols, 8), 0xFF, "palloc failed for _3dFilterAddVir", &ctx->_3dFilterAddVir[i]);
  }
  if (ok && ctx->mb_mode_ctrl[0]) {
    ok = alloc(ctx, ctx->mb_count, 0, "ctu_mode_ctrl_addr_vir == NULL", &ctx->ctu_mode_ctrl_addr_vir);
  }
  if (ok && ctx->mb_sum_on) {
    ok = alloc(ctx, rows * 6 * ((W + 127) / 128) * 8, 0, "ctu_info_output_addr_vir == NULL",
               &ctx->ctu_info_output_addr_vir);
  }
  if (!ok) {
    h264FreeMemory(ctx);
    return 6;
  }
  return 0;
}

void h264FreeMemory(h264Context* ctx) {
  for (H264EngineBuffer& b : ctx->engine_buffers) ctx->memops->pfree(b.vir, ctx->veOps, ctx->veCtx);
  ctx->engine_buffers.clear();
  ctx->mvAddrVir = ctx->mbRateCtrlAddVir = ctx->ctu_mode_ctrl_addr_vir = nullptr;
  ctx->_3dFilterAddVir[0] = ctx->_3dFilterAddVir[1] = nullptr;
  ctx->ctu_info_output_addr_vir = ctx->img_binary_addr_vir = nullptr;
  ctx->tmv_len = ctx->img_bin_buf_len = 0;
  if (ctx->pBSMamager != nullptr) {
    BitStreamDestroy(ctx->pBSMamager);
    ctx->pBSMamager = nullptr;
  }
}
