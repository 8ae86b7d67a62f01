// Motion analysis of the H.265 encoder: the moving share of the engine's
// moving-block mask, which drives the VBR motion state and level.
#include <bitset>

#include "h265_context.h"

void h265MotionRatio(h265_ctx* ctx) {
  if (ctx->img_binary_addr_vir == nullptr || ctx->img_bin_buf_len <= 0) return;
  ctx->memops->flush_cache(ctx->img_binary_addr_vir, ctx->img_bin_buf_len);
  const uint8_t* m = static_cast<const uint8_t*>(ctx->img_binary_addr_vir);
  int64_t set = 0;
  for (int i = 0; i < ctx->img_bin_buf_len; ++i) set += static_cast<int64_t>(std::bitset<8>(m[i]).count());
  const float x = static_cast<float>(set * 100.0 / (static_cast<double>(ctx->img_bin_buf_len) * 8));
  ctx->move_percent = x;
  ctx->move_count = x > 0.25f ? ctx->move_count + 1 : 0;
  if (ctx->move_count >= 1) {
    ctx->vbr_motion = 1;
    ctx->vbr_level = x > 20 ? 4 : x > 10 ? 3 : x > 5 ? 2 : 1;
  } else {
    ctx->vbr_motion = 0;
    ctx->vbr_level = 0;
  }
}
