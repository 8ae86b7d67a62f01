// The ISP context's side of auto white balance: the light tables and tuning
// words of the active configuration written into the AWB entity before
// SetParams 0, and before each run the header (frame, mode, manual gains,
// window) and the AE words (table index, stability, light value).
#include <algorithm>
#include <iterator>
#include <cstring>

#include "awb.h"
#include "isp_ctx.h"

namespace {

// Configuration words (32-bit words from the configuration start).
constexpr size_t kCfgStartCt = 19, kCfgAwbEnable = 35, kCfgCounts = 300;
constexpr size_t kCfgTables[4] = {304, 624, 944, 1104};
// AWB tuning words: interval, speed, base temperature, green-zone and
// blue-sky thresholds, eight preset pairs (R, B), final scales (R | B << 16).
constexpr size_t kCfgInterval = 1424, kCfgSpeed = 1425, kCfgBase = 1426, kCfgGreenTh = 1427, kCfgBlueTh = 1428,
                 kCfgPreset = 1429, kCfgFinalScale = 1445;

int32_t word(const isp_ctx_t* ctx, size_t n) { return static_cast<int32_t>(isp_cfg_word(ctx, n)); }

}  // namespace

void isp_ctx_awb_tuning(isp_ctx_t* ctx) {
  auto* e = static_cast<awb_entity*>(ctx->awb.param);
  if (e == nullptr) return;
  const int max[4] = {AWB_MAIN_MAX, AWB_MAIN_MAX, AWB_GREEN_MAX, AWB_SPECIAL_MAX};
  int32_t* tables[4] = {e->main_tbl, e->second_tbl, e->green_tbl, e->special_tbl};
  for (int t = 0; t < 4; ++t) {
    e->light_cnt[t] = std::clamp(word(ctx, kCfgCounts + t), 0, max[t]);
    for (int i = 0; i < max[t] * AWB_LIGHT_WORDS; ++i) tables[t][i] = word(ctx, kCfgTables[t] + i);
  }
  e->interval = static_cast<uint16_t>(word(ctx, kCfgInterval));
  e->speed = word(ctx, kCfgSpeed);
  e->base_ct = word(ctx, kCfgBase);
  e->green_th = word(ctx, kCfgGreenTh);
  e->blue_th = word(ctx, kCfgBlueTh);
  for (int m = 0; m < 8; ++m) {
    e->preset[m][0] = word(ctx, kCfgPreset + 2 * m);
    e->preset[m][1] = word(ctx, kCfgPreset + 2 * m + 1);
  }
  const uint32_t scale = isp_cfg_word(ctx, kCfgFinalScale);
  e->final_scale[0] = static_cast<int32_t>(scale & 0xFFFF);
  e->final_scale[1] = static_cast<int32_t>(scale >> 16);
  e->default_ct = word(ctx, kCfgStartCt);
  e->enable = word(ctx, kCfgAwbEnable) != 0;
  e->type = 0;
}

void isp_ctx_awb_frame(isp_ctx_t* ctx) {
  auto* e = static_cast<awb_entity*>(ctx->awb.param);
  if (e == nullptr) return;
  const isp_user_settings& u = ctx->settings;
  e->tables_ready = ctx->module_cfg.tables_ready;
  e->frame_id = static_cast<uint32_t>(ctx->frame_cnt[FRM_AWB]);
  e->mode = u.wb_mode;
  e->ct_setting = u.color_temp;
  e->lock = 0;
  std::copy(std::begin(u.manual_gain), std::end(u.manual_gain), e->manual_gain);
  std::copy(std::begin(u.third_window), std::end(u.third_window), e->window);
  e->ae.tbl_idx = ctx->ae.result.tbl_idx;
  e->ae.tbl_max_idx = ctx->ae.result.tbl_max_idx;
  e->ae.stable = ctx->ae_out.stable;
  e->ae.lv = ctx->ae.result.LV;
}

int isp_ctx_color_temp(const isp_ctx_t* ctx) {
  if (ctx->settings.fixed_ct_enable) return ctx->settings.fixed_ct;
  return static_cast<uint16_t>(ctx->awb.result.color_temp);
}
