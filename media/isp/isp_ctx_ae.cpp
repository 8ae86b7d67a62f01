// The ISP context's side of auto exposure and anti-flicker: fills the AE
// record's tuning words from the active configuration (before SetParams 0
// and 1), and before each run the per-frame words of the AE and
// anti-flicker records (user settings, sensor timing, previous outputs,
// the anti-flicker result as the AE's flicker table).
#include <algorithm>
#include <cstring>

#include "ae.h"
#include "afs.h"
#include "isp_ctx.h"

namespace {

// Configuration words (32-bit words of the configuration area).
constexpr size_t kCfgTarget = 17, kCfgTolerance = 18, kCfgSpeed = 20, kCfgDelay = 21;
// The three row counts sit in words 56 to 58, one per table, directly before the first table. Each
// table fills 7 rows of 6 words, 42 in all, so the areas abut: 59 + 42 = 101, 101 + 42 = 143, and
// 143 + 42 = 185, where the weights begin. A change to kTblRowsMax or the row width shifts all of
// these.
constexpr size_t kCfgTblMode = 54, kCfgTblRows = 56, kCfgTblWords[3] = {59, 101, 143}, kCfgWeights = 185;
constexpr size_t kCfgWdrSwitch = 52;
constexpr size_t kCfgAfsEnable = 1513, kCfgAfsRatio = 1515, kCfgAfsPreferred = 1516;
constexpr int kTblRowsMax = 7;

// Sensor latencies of the board's sensor driver (frames).
constexpr int32_t kExposureDelay = 2, kGainDelay = 2;

// Reads the word as signed, so 0xFFFFFFFF arrives as -1; the clamp on the AE delay relies on this.
int32_t word(const isp_ctx_t* ctx, size_t n) { return static_cast<int32_t>(isp_cfg_word(ctx, n)); }

}  // namespace

void isp_ctx_ae_tuning(isp_ctx_t* ctx) {
  auto* p = static_cast<ae_param_t*>(ctx->ae.param);
  if (p == nullptr) return;
  p->tbl_mode = word(ctx, kCfgTblMode);
  p->lv0 = 1500;
  for (int t = 0; t < 3; ++t) {
    ae_tbl& tbl = p->scene_tbl[t];
    tbl = ae_tbl{};
    // A count above 7 is cut to 7, so length never exceeds the rows stored. All seven rows are
    // copied whatever the count says.
    tbl.length = std::min(word(ctx, kCfgTblRows + t), kTblRowsMax);
    for (int r = 0; r < kTblRowsMax; ++r) {
      // The row is written as six consecutive 32-bit words from min_exp on, so the row's fields
      // must stay in configuration order without gaps. Table 1, row 2, k = 3 reads word 101 + 12 +
      // 3 = 116.
      int32_t* row = &tbl.rows[r].min_exp;
      for (int k = 0; k < 6; ++k) row[k] = word(ctx, kCfgTblWords[t] + 6 * r + k);
    }
  }
  for (int i = 0; i < 64; ++i) p->weight_map[i] = word(ctx, kCfgWeights + i);
  p->ae_delay = std::max(0, word(ctx, kCfgDelay));
  p->exp_delay = kExposureDelay;
  p->gain_delay = kGainDelay;
  p->iso_gain_factor = 16;
  p->settings.target = word(ctx, kCfgTarget);
  p->settings.tolerance = word(ctx, kCfgTolerance);
  // One configuration word feeds every speed entry.
  for (int32_t& s : p->settings.speed) s = word(ctx, kCfgSpeed);
  p->settings.bright_block_w = p->settings.dark_block_w = 256;
  p->settings.bright_end_w = p->settings.dark_end_w = 256;
  p->settings.iso_mode = 1;
  // Fills the per-frame words as well, so that a single call leaves both halves of the record
  // written.
  isp_ctx_ae_frame(ctx);
}

// Must run before the AE does: the prev_ words are taken from ae_out and ae.result, which still
// hold the last run's outputs at that point.
void isp_ctx_ae_frame(isp_ctx_t* ctx) {
  auto* p = static_cast<ae_param_t*>(ctx->ae.param);
  if (p == nullptr) return;
  const isp_user_settings& u = ctx->settings;
  ae_settings& s = p->settings;
  s.exp_comp = u.ev_bias;
  s.exp_time = u.exp_time;
  s.gain = u.gain;
  s.iso_sensitivity = u.iso;
  s.exp_mode = u.exp_mode;
  s.flicker_tbl = static_cast<int32_t>(ctx->flicker_detected);
  s.wdr_flag = ctx->sensor_info.wdr_mode != 0 ? 1 : 0;
  p->wdr_switch = word(ctx, kCfgWdrSwitch) != 0 ? 1 : 0;
  const isp_sensor_attr& si = ctx->sensor_info;
  ae_sensor& w = p->sensor;
  w.hts = static_cast<int32_t>(si.hts);
  w.vts = static_cast<int32_t>(si.vts);
  w.pclk = static_cast<int32_t>(si.pclk);
  w.gain_min = static_cast<int32_t>(si.gain_min);
  w.gain_max = static_cast<int32_t>(si.gain_max);
  w.stat_w = ctx->module_cfg.ae_win.width;
  w.stat_h = ctx->module_cfg.ae_win.height;
  w.prev_exp_lines = ctx->ae_out.exp_lines;
  w.prev_again = ctx->ae_out.again;
  w.prev_dgain = ctx->ae_out.dgain;
  w.prev_tbl_idx = ctx->ae.result.tbl_idx;
  w.prev_tbl_len = ctx->ae.result.tbl_max_idx;
  w.prev_fps = ctx->ae_out.fps;
  w.frame_ms = ctx->ae_out.frame_ms;
  p->frame_id = static_cast<uint32_t>(ctx->frame_cnt[FRM_AE]);
  p->isp_id = static_cast<uint32_t>(ctx->isp_id);
}

// Reads the step ratio from the latest AE result, so the detection works with the exposure steps
// of the AE run before it.
void isp_ctx_afs_frame(isp_ctx_t* ctx) {
  auto* a = static_cast<afs_entity*>(ctx->afs.param);
  if (a == nullptr) return;
  a->tables_ready = ctx->module_cfg.tables_ready;
  a->frame_id = static_cast<uint32_t>(ctx->frame_cnt[FRM_AFS]);
  a->detect_enable = word(ctx, kCfgAfsEnable);
  // A ratio of 0 counts as not configured and becomes 50.
  a->flicker_ratio = word(ctx, kCfgAfsRatio) ? word(ctx, kCfgAfsRatio) : 50;
  a->preferred = word(ctx, kCfgAfsPreferred);
  a->mode = ctx->flicker_mode;
  // Keeps the width at 1 or more, even while the sensor information is still zero.
  a->ae.stat_width = std::max<int32_t>(1, static_cast<int32_t>(ctx->sensor_info.width));
  a->ae.step_ratio = ctx->ae.result.step_ratio;
}
