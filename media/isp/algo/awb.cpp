// The auto-white-balance entity: creation (LV/CT weight table, start gains,
// log file), the operations {SetParams, GetParams, Run} of the algorithm
// interface, the manual and preset modes and the per-run log record. The
// ISP context creates it at start-up and runs it after auto exposure.
#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "awb.h"
#include "board/path.h"
#include "isp_log.h"
#include "isp_math.h"
#include "isp_stats.h"

namespace {

// Owns the life of the entity and decides on each run whether the gains are computed anew or just
// repeated. awb_init zeroes the entity and builds the weight table; the tuning tables must then be
// filled in and SetParams called, because both the start gains and the automatic step read the
// Planck points built there. new_gain is the working copy, while last_gain holds the gains that
// are handed out until the next computation.
constexpr double kLvCt[10][10] = {
    {24, 24, 24, 24, 16, 8, 0, 0, 0, 0},     {24, 24, 24, 24, 16, 8, 0, 0, 0, 0},
    {24, 24, 24, 24, 16, 8, 0, 0, 0, 0},     {24, 24, 24, 24, 20, 16, 8, 0, 0, 0},
    {24, 24, 24, 24, 24, 24, 24, 24, 20, 16}, {24, 24, 24, 24, 24, 24, 24, 24, 16, 8},
    {0, 0, 2, 4, 8, 16, 24, 16, 8, 4},       {0, 0, 0, 0, 8, 16, 24, 16, 8, 0},
    {0, 0, 0, 0, 8, 16, 24, 16, 8, 0},       {0, 0, 0, 0, 8, 16, 24, 16, 8, 0}};

// Gain-ratio windows (B low, B high, R low, R high) of preset modes 2..9.
constexpr int kPresetWindow[8][4] = {{450, 500, 120, 170}, {320, 370, 200, 220}, {290, 305, 290, 305},
                                     {254, 256, 254, 256}, {250, 260, 250, 260}, {254, 256, 254, 256},
                                     {245, 250, 260, 270}, {254, 256, 254, 256}};

bool exists(const char* path) {
  FILE* f = std::fopen(board_path(path).c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// Logging is on only if one of the two marker files exists. Otherwise, or when the open fails,
// e->log stays null and write_log returns at once.
void open_log(awb_entity* e) {
  if (!exists("/mnt/extsd/awb_log_save_enable.bin") && !exists("/mnt/extsd/isp_log_save_enable.bin")) return;
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char name[96];
  std::snprintf(name, sizeof name, "/mnt/extsd/awb_%d_%d_%d_%d_%d_%d.log", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  e->log = std::fopen(board_path(name).c_str(), "w");
  if (e->log == nullptr) ISP_WARN("open %s failed!!!\n", name);
}

void write_log(const awb_entity* e) {
  if (e->log == nullptr) return;
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  std::fprintf(e->log, "%d/%d/%d %d:%d:%d\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
               t.tm_sec);
  std::fprintf(e->log, "AWB frame id %d\n", static_cast<int>(e->frame_id));
  for (int c = 0; c < AWB_CLASSES; ++c)
    std::fprintf(e->log, "%s num is %d, mean %d\n", AwbLightClassName[c], e->cls_cnt[c],
                 e->cls_w[c] ? static_cast<int>(e->cls_ct_sum[c] / e->cls_w[c]) : 0);
  std::fprintf(e->log, "ColorTemp Result: %d Target: %d Base: %d, LV = %d.\n", e->result_ct, e->target_ct,
               e->base_ct ? e->base_ct : 6500, e->ae.lv);
  std::fprintf(e->log, "WBGain = %d, %d, %d\n\n", e->last_gain[0], e->last_gain[1], e->last_gain[3]);
  // Flushed after each record, so the records written so far survive an abrupt end of the process.
  std::fflush(e->log);
}

// Takes the first locus point at or above the start temperature, or the last point if none is that
// warm. Only new_gain and the caller's result are set; last_gain keeps its value.
void default_start(awb_entity* e, awb_result_t* r) {
  const int ct = e->default_ct ? e->default_ct : 6500;
  int i = AWB_PLANCK_POINTS - 1;
  for (int k = 0; k < AWB_PLANCK_POINTS; ++k)
    if (e->planck[k].ct >= ct) {
      i = k;
      break;
    }
  const awb_light& p = e->planck[i];
  // Turns a ratio x 256 into the gain x 256 that cancels it: 128 gives 512. A ratio of 1 would
  // give 65536 and is held to 65535; zero or less gives 256.
  const auto inv = [](int ratio) { return static_cast<uint16_t>(ratio > 0 ? std::min(65535, (65536 + ratio / 2) / ratio) : 256); };
  e->new_gain[0] = inv(p.rg);
  e->new_gain[1] = e->new_gain[2] = 256;
  e->new_gain[3] = inv(p.bg);
  e->result_ct = ct;
  std::copy(std::begin(e->new_gain), std::end(e->new_gain), r->wb_gain);
  r->color_temp = static_cast<uint32_t>(ct);
}

// Expects the mode in 2..9, as mode - 2 indexes both tables, and a nonzero g[1], as it is the
// divisor.
void preset(awb_entity* e, int mode) {
  uint16_t* g = e->new_gain;
  const int gr = g[1];
  const int32_t* pair = e->preset[mode - 2];
  int rr, bb;
  // A tuned pair counts only if both ratios are set. Otherwise the measured ratios are pulled into
  // the window of the mode: in mode 2, gains of 512, 256, 256, 400 end as R 170 and B 450.
  if (pair[0] && pair[1]) {
    rr = pair[0];
    bb = pair[1];
  } else {
    const int* w = kPresetWindow[mode - 2];
    bb = std::clamp(g[3] ? (g[3] * 256 + gr / 2) / gr : 256, w[0], w[1]);
    rr = std::clamp(g[0] ? (g[0] * 256 + gr / 2) / gr : 256, w[2], w[3]);
  }
  g[0] = static_cast<uint16_t>(rr * gr / 256);
  g[3] = static_cast<uint16_t>(bb * gr / 256);
  g[2] = static_cast<uint16_t>(gr);
}

// Only the type is read from params; the light tables are taken from the entity itself. They must
// therefore be in place before the call, and a later change to them needs another call to reach
// the light records.
int awb_set_params(void* entity, void* params, void*) {
  auto* e = static_cast<awb_entity*>(entity);
  if (e == nullptr || params == nullptr) return -1;
  const int type = static_cast<awb_entity*>(params)->type;
  if (type != 0) {
    ISP_ERR("param->type = %d, ISP_AWB_PARAM_TYPE_MAX = %d\n", type, 1);
    return -1;
  }
  // The speed selects a row of the speed table, so it has to stay in 0..47.
  if (e->speed < 0 || e->speed >= AWB_SPEED_ROWS) {
    ISP_WARN("awb speed %d outside 0..%d, clamped\n", e->speed, AWB_SPEED_ROWS - 1);
    e->speed = std::clamp(e->speed, 0, AWB_SPEED_ROWS - 1);
  }
  awb_build_lights(e);
  return 0;
}

int awb_get_params(void* entity, void** out) {
  if (entity == nullptr || out == nullptr) return -1;
  *out = entity;
  return 0;
}

int awb_run(void* entity, void* input, void* result) {
  auto* e = static_cast<awb_entity*>(entity);
  auto* r = static_cast<awb_result_t*>(result);
  const auto* s = static_cast<const isp_awb_stats_s*>(input);
  if (e == nullptr || s == nullptr || r == nullptr) {
    // Even on failure a result with any zero gain gets usable start gains; a result with four
    // nonzero gains is left alone.
    if (r && (r->wb_gain[0] == 0 || r->wb_gain[1] == 0 || r->wb_gain[2] == 0 || r->wb_gain[3] == 0)) {
      const uint16_t g[4] = {570, 269, 269, 511};
      std::copy(g, g + 4, r->wb_gain);
      r->color_temp = 6500;
    }
    ISP_ERR("awb_core_obj param is NULL!\n");
    return -1;
  }
  const uint32_t frame = e->frame_id;
  const bool have = r->wb_gain[0] && r->wb_gain[1] && r->wb_gain[2] && r->wb_gain[3];
  // The first frames keep gains that the caller already has, and fall back to the start gains only
  // if one is zero.
  if (frame <= 2 && have) return 0;
  if (frame <= 2 || !e->enable) {
    default_start(e, r);
    return 0;
  }
  // Computes on every frame up to 32, then once per interval: an interval of 4 gives frames 33,
  // 37, 41. Zero is tested before the modulo. A lock skips the computation, but the last gains are
  // still handed out below.
  if ((frame <= 32 || e->interval == 0 || (frame - 1) % e->interval == 0) && !e->lock) {
    if (e->mode == 0) {
      std::copy(std::begin(e->manual_gain), std::end(e->manual_gain), e->last_gain);
    } else {
      // Runs for the presets too, since they may start from the measured gains.
      awb_auto_step(e, s);
      // When the step gives up early, new_gain is not its result, so it is reloaded from last_gain
      // before a preset changes it.
      std::copy(std::begin(e->last_gain), std::end(e->last_gain), e->new_gain);
      if (e->mode >= 2 && e->mode <= 9) preset(e, e->mode);
      else if (e->mode != 1) e->new_gain[0] = e->new_gain[2] = e->new_gain[3] = e->new_gain[1];
      if (e->mode != 1) std::copy(std::begin(e->new_gain), std::end(e->new_gain), e->last_gain);
    }
    write_log(e);
  }
  std::copy(std::begin(e->last_gain), std::end(e->last_gain), r->wb_gain);
  r->color_temp = static_cast<uint32_t>(e->result_ct);
  ISP_LIB_DBG(0x8, "frame %d, ColorTemp Result: %d Target: %d Base: %d, LV = %d, WB Gain: %d %d %d,\n",
              static_cast<int>(frame), e->result_ct, e->target_ct, e->base_ct ? e->base_ct : 6500, e->ae.lv,
              r->wb_gain[0], r->wb_gain[1], r->wb_gain[3]);
  return 0;
}

const isp_algo_ops kAwbOps = {awb_set_params, awb_get_params, awb_run};

}  // namespace

void* awb_init(const isp_algo_ops** ops) {
  auto* e = static_cast<awb_entity*>(std::calloc(1, sizeof(awb_entity)));
  if (e == nullptr) {
    ISP_ERR("awb Entity No memory!");
    isp::log_line("[ISP_ERR]%s, line: %d,alloc awb entity failed!\n", "awb_init", __LINE__);
    return nullptr;
  }
  e->initialised = 1;
  open_log(e);
  e->point_cnt = AWB_POINTS;
  std::fill(std::begin(e->new_gain), std::end(e->new_gain), 256);
  std::fill(std::begin(e->high_gain), std::end(e->high_gain), 256);
  if (e->history[0][0] == 0 && e->history[0][3] == 0) {
    for (auto& h : e->history) std::fill(std::begin(h), std::end(h), 256);
    // Neutral gains to fall back on when the first automatic step finds too few usable blocks.
    std::fill(std::begin(e->last_gain), std::end(e->last_gain), 256);
  }
  double table[100 * 20];
  // Stretches the 10 x 10 grid to 100 temperature rows by 20 LV columns, the layout that
  // classify() indexes in steps of 100. Adding 0.5 rounds before the cast cuts off the fraction.
  isp_resize_bilinear(&kLvCt[0][0], table, 10, 10, 20, 100);
  for (int i = 0; i < 100; ++i)
    for (int j = 0; j < 20; ++j) e->lvct[i][j] = static_cast<uint8_t>(std::clamp(table[i * 20 + j] + 0.5, 0.0, 255.0));
  if (ops) *ops = &kAwbOps;
  return e;
}

void awb_exit(void* entity) {
  auto* e = static_cast<awb_entity*>(entity);
  if (e == nullptr) return;
  e->initialised = 0;
  // The log handle lives in the entity, so it is closed before the memory goes.
  if (e->log) std::fclose(e->log);
  std::free(e);
}
