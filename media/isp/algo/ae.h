// The auto-exposure entity: its parameter record (tuning, per-frame settings
// and sensor words that the ISP context writes in place), the P-line tables
// built from the AE table, and the internal steps shared by the AE files:
// table build (ae_pline.cpp), metering (ae_meter.cpp) and the per-frame
// decision and staging (ae.cpp). Only the AE files and the context's
// per-frame run include it; tests use it to replay statistics.
#pragma once

#include <cstdint>

#include "isp_algo.h"
#include "isp_stats.h"

constexpr int AE_PLINE_STEPS = 1024;
constexpr int AE_SCENE_TBLS = 16;

// Settings copied from the context every frame (236 bytes).
struct ae_settings {
  int32_t exp_comp;         // -4..4
  int32_t exp_time;         // manual exposure, microseconds
  int32_t gain;             // manual gain, 1/16
  int32_t iso_sensitivity;
  int32_t fno;              // manual f-number, 1/100
  int32_t wdr_flag;
  int32_t calib_mode;
  int32_t exp_mode;         // 0 auto, 1 manual, 2 time priority, 3 f-number priority
  int32_t backlight_shift;  // 0, 1, 2
  int32_t metering_mode;    // 0 average, 1 lower centre, 2 region of interest, others centre
  int32_t roi[4];           // left, top, right, bottom in -1000..1000
  int32_t iso_mode;         // 0: gain from iso_sensitivity
  int32_t flicker_tbl;      // 0 normal, 1 50 Hz, 2 60 Hz
  int32_t scene_mode;
  uint8_t ae_lock;
  uint8_t pad[3];
  int32_t bright_block_w, dark_block_w, bright_end_w, dark_end_w;
  int32_t speed[4];         // normal, scene 1, scene 2, region of interest; 0..31
  int32_t tolerance;        // steps, 3 when 0
  int32_t target;           // target luminance
  int32_t backlight_w[4];
  int32_t iso_target[4];    // carried, not read
  int32_t calib_switch, calib_point;
  int32_t rest[21];
};
static_assert(sizeof(ae_settings) == 236, "AE settings block");

// Sensor and frame words copied from the context every frame (144 bytes).
struct ae_sensor {
  int32_t mirror, flip;
  int32_t hts, vts, pclk;
  int32_t gain_min, gain_max;  // 1/16
  int32_t stat_w, stat_h;
  int32_t prev_exp_lines, prev_again, prev_dgain, prev_tbl_idx, prev_tbl_len, prev_fps, frame_ms;
  int32_t rest[20];
};
static_assert(sizeof(ae_sensor) == 144, "AE sensor block");

struct ae_sweep {
  int32_t enable, first, step, last, frames_per_step;
};

// The parameter record the context fills (GetParams gives its address).
struct ae_param_t {
  // Header.
  uint32_t type;
  uint32_t tables_ready;
  uint32_t frame_id;
  uint32_t isp_id;
  // Tuning.
  int32_t tbl_mode;
  int32_t lv0;  // LV of step 0, 1/100 EV
  int32_t weight_map[64];
  int32_t backlight_sw;
  int32_t hist_smooth_base;
  int32_t ae_delay;
  int32_t exp_delay, gain_delay;
  int32_t comp_step;
  int32_t roi_profile;
  int32_t near_max;
  int32_t iso_gain_factor;
  int32_t fno_step[16];
  int32_t wdr_ratio, wdr_words[2];
  int32_t total_gain_range[2];
  int32_t dgain_range[2];
  int32_t again_range[2];
  ae_tbl scene_tbl[AE_SCENE_TBLS];
  double gain_ratio;
  // Per frame.
  ae_settings settings;
  int32_t requested_idx;  // step applied by SetParams 2
  ae_sensor sensor;
  // Fixed exposure and tests.
  int32_t fixed_total_gain, fixed_lines;
  int32_t forced_target_word, forced_target;
  ae_sweep line_sweep, gain_sweep;
  int32_t ae_enable;
  int32_t delay_test_item, delay_test_enable;
  int32_t target_offset;
  int32_t bit_depth[2];
  int32_t flag_byte;
  int32_t initialised;
  int32_t wdr_switch;  // the tuning's WDR switch: 0 keeps the sensor's own ratio
};
constexpr size_t AE_PARAM_BYTES = 4976;
static_assert(sizeof(ae_param_t) <= AE_PARAM_BYTES, "AE parameter record");

// The sensor-delay test's sweep and the luminance sums it watches.
struct ae_delay_state {
  int32_t test;        // the swept value, 160 at start
  int32_t dir_flag;    // 0 rising, 1 falling
  int32_t point_value; // frame at which the sweep last turned
  int32_t point_flag;
  int32_t frame_count;
  int32_t test_delay_cnt;  // 0..9
  int32_t sums[10];        // luminance sums, circular
  int32_t pre_pre_frame, pre_frame;
  int32_t delay_cnt;       // the measured delay
};

struct ae_entity {
  union {
    ae_param_t p;
    uint8_t bytes[AE_PARAM_BYTES];  // the record as the context and snapshots see it
  };
  ae_ev_set pline[3][AE_PLINE_STEPS];  // normal, 50 Hz, 60 Hz
  const ae_ev_set* pline_used;
  ae_tbl working[AE_WORKING_TBLS];
  int32_t ae_interval_frame;
  int32_t calib_lum[2];
  int32_t bl_weight[3];  // dark, bright, saturation window weights
  int32_t map_centre[64], map_uniform[64], map_lower[64], map_roi[64];
  int32_t frame_rate_max;
  int32_t sensor_delay_cnt;
  int32_t out_of_tol_cnt;
  int32_t wdr_change_cnt;
  int32_t wdr_ratio_applied;  // the WDR ratio of the last exposure decision
  ae_delay_state delay;
};

// Process-wide EV factor table: factor[k] = 2^(0.04 k) x 1000.
const uint32_t* ae_factor_tbl();
// The built-in AE table.
const ae_tbl& ae_default_tbl();

// SetParams 0 and 1 (ae_pline.cpp).
void ae_check_tbl(ae_entity* e);
void ae_set_tbl(ae_entity* e, ae_result_t* r);
// Row `i` of the table the flicker setting selects, lines rounded as the
// sensor takes them (ae_pline.cpp).
uint32_t ae_lines_for_time(const ae_entity* e, uint64_t t_us, bool round_to_line);
uint32_t ae_snap_fno(const ae_entity* e, uint32_t fno);

// Metering (ae_meter.cpp): luminance x 256.
int32_t ae_weighted_lum(ae_entity* e, const isp_ae_stats_s* s, ae_result_t* r);
int32_t ae_hist_mean(const ae_entity* e, const isp_ae_stats_s* s);
void ae_build_roi_map(ae_entity* e);
// Backlight metering (ae_backlight.cpp): luminance x 256, or -1 for an empty
// histogram; writes the backlight degree, the dark and bright levels and the
// window weights.
int32_t ae_backlight_lum(ae_entity* e, const isp_ae_stats_s* s, ae_result_t* r);
// 0..64: how far the exposure is from the table's end (64 near it).
int32_t ae_night_weight(const ae_result_t* r);
// WDR ratio and sensor-delay test (ae_wdr.cpp).
int32_t ae_block_value(const ae_entity* e, const isp_ae_stats_s* s, int block);
void ae_wdr_ratio(ae_entity* e, const isp_ae_stats_s* s, ae_result_t* r);
void ae_delay_test(ae_entity* e, const isp_ae_stats_s* s, ae_result_t* r);
