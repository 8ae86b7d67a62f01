// The 3A and debug snapshots of the ISP context: byte images of the AE, AWB
// and AF results, parameter records and statistics, and of the register
// settings with the OTP data, copied out under the context mutex for the
// media platform's debug queries.
#include <cstring>
#include <mutex>

#include "isp_ctx.h"
#include "isp_stats.h"
#include "isp_tuning.h"

namespace {

constexpr size_t kAeParams = 4976, kAwbParams = 4824, kAfParams = 484, kIsoParamHead = 112;

// Writes `n` bytes at the cursor, or only steps over them when `src` is
// null (a record that does not exist stays as the caller had it).
struct Cursor {
  uint8_t* p;
  void put(const void* src, size_t n) {
    if (src) std::memcpy(p, src, n);
    p += n;
  }
};

const isp_stats_block* stats(const isp_ctx_t* ctx) {
  return reinterpret_cast<const isp_stats_block*>(ctx->stats_block);
}

}  // namespace

int isp_ctx_get_3a_snapshot(isp_ctx_t* ctx, void* buf) {
  if (ctx == nullptr || buf == nullptr || ctx->mutex == nullptr) return -1;
  std::lock_guard<std::mutex> guard(*ctx->mutex);
  Cursor c{static_cast<uint8_t*>(buf)};
  c.put(&ctx->ae.result, sizeof ctx->ae.result);
  c.put(ctx->ae.param, kAeParams);
  c.put(&stats(ctx)->ae, sizeof(isp_ae_stats_s));
  c.put(&ctx->awb.result, sizeof ctx->awb.result);
  c.put(ctx->awb.param, kAwbParams);
  c.put(&stats(ctx)->awb, sizeof(isp_awb_stats_s));
  c.put(ctx->af.result, sizeof ctx->af.result);
  c.put(ctx->af.param, kAfParams);
  c.put(&stats(ctx)->af, sizeof(isp_af_stats_s));
  return c.p - static_cast<uint8_t*>(buf) == static_cast<ptrdiff_t>(ISP_3A_SNAPSHOT_SIZE) ? 0 : -1;
}

int isp_ctx_get_debug_snapshot(isp_ctx_t* ctx, void* buf) {
  if (ctx == nullptr || buf == nullptr || ctx->mutex == nullptr) return -1;
  std::lock_guard<std::mutex> guard(*ctx->mutex);
  Cursor c{static_cast<uint8_t*>(buf)};
  c.put(&ctx->iso.input, sizeof ctx->iso.input);
  c.put(&ctx->iso.result[0], sizeof ctx->iso.result[0]);
  c.put(ctx->iso.param, kIsoParamHead);
  c.put(&ctx->module_cfg, sizeof ctx->module_cfg);
  c.put(&ctx->otp_status, sizeof ctx->otp_status);
  c.put(ctx->otp, ISP_OTP_MSC_VALUES * 2);
  c.put(ctx->otp_awb, 16);
  return c.p - static_cast<uint8_t*>(buf) == static_cast<ptrdiff_t>(ISP_DEBUG_SNAPSHOT_SIZE) ? 0 : -1;
}
