// The algorithm entity interface of the ISP context: each algorithm's init
// function stores its operations table in the slot and returns the entity;
// the context fills the entity's parameter record in place, then calls Run
// once per frame. Implemented by each algorithm under media/isp/algo/.
#pragma once

#include <cstdint>

struct isp_algo_ops {
  int (*SetParams)(void* entity, void* params, void* result);
  int (*GetParams)(void* entity, void** params);
  int (*Run)(void* entity, void* input, void* result);
};

// Entity constructors and destructors, one pair per algorithm.
void* iso_init(const isp_algo_ops** ops);
void iso_exit(void* entity);
void* afs_init(const isp_algo_ops** ops);
void afs_exit(void* entity);
void* awb_init(const isp_algo_ops** ops);
void awb_exit(void* entity);
void* ae_init(const isp_algo_ops** ops);
void ae_exit(void* entity);
void* gtm_init(const isp_algo_ops** ops);
void gtm_exit(void* entity);
void* pltm_init(const isp_algo_ops** ops);
void pltm_exit(void* entity);

// One AE exposure table (the shape of the P-line): rows of exposure range
// (denominators x of 1/x s, so also frame-rate limits), total gain range
// (1/256) and f-number range (1/100); `length` rows are in use.
struct ae_tbl_row {
  int32_t min_exp, max_exp;
  int32_t min_gain, max_gain;
  int32_t min_fno, max_fno;
};
struct ae_tbl {
  ae_tbl_row rows[10];
  int32_t length;
  int32_t reserved;
  int32_t time_unit;
};
static_assert(sizeof(ae_tbl) == 252, "AE table size");
constexpr int AE_WORKING_TBLS = 3;

// One exposure of the P-line, and the shape of the exposure sets of the AE
// result: time in microseconds, gains (analog and total 1/256, digital
// 1/1024), lines x 16, f-number 1/100, LV 1/100 EV, the step's EV and index.
struct ae_ev_set {
  uint32_t exp_time, again, dgain, total_gain;
  uint32_t exp_line, exp_line_ideal;
  uint32_t fno, fno_sq;
  uint32_t spare[3];
  uint32_t lv, ev, ev_idx;
};
static_assert(sizeof(ae_ev_set) == 56, "exposure set");

// The AE result the context owns and the AE run writes: the state (0
// initialising or fixed, 1 adjusting, 2 stable), the chosen and previous
// exposure, the values to program now (released after the sensor delays),
// the table size, the measures of the last decision and the WDR words.
struct ae_result_t {
  int32_t ae_state;
  ae_ev_set ev_set;
  ae_ev_set ev_set_last;
  int32_t EXP_TIME, AGAIN, DGAIN, TGAIN, EXP_LINES, EXP_LINES_IDEAL, FNO, FNO_SQ;
  int32_t spare[3];
  int32_t LV, EV, tbl_idx;
  int32_t tbl_max_idx;
  int32_t target_idx;
  ae_ev_set ev_set_short;
  int32_t short_exp_time, short_again, short_dgain, short_exp_line;
  int32_t step_ratio, ae_target, pic_lum, weight_lum, delta_exp_idx, LV_adj, calib_sum, dark_level, bright_level;
  int32_t wdr_ratio_sensor, wdr_ratio_isp, wdr_ratio_cur, wdr_ratio_last, sensor_wdr[2];
  uint16_t hist_share[3];
  uint8_t backlight_weight;
  uint8_t pad;
  double gain_ratio;
  uint8_t reserved[448 - 328];
};
static_assert(sizeof(ae_result_t) == 448, "AE result size");

// The AWB result: gains R, Gr, Gb, B (256 = 1x) and colour temperature (K).
struct awb_result_t {
  uint16_t wb_gain[4];
  uint32_t color_temp;
};
static_assert(sizeof(awb_result_t) == 12, "AWB result size");

// The AE entity's three working exposure tables (null for a null entity).
ae_tbl* ae_working_tbls(void* ae_entity);

// The anti-flicker output: 0 none, 1 50 Hz, 2 60 Hz.
enum afs_type : uint32_t { AFS_NONE = 0, AFS_50HZ = 1, AFS_60HZ = 2 };
