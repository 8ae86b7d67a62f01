// The auto-white-balance entity: its parameter record (the header and AE
// words the ISP context writes every frame, the tuning light tables written
// before SetParams 0), the light records and curves built from the tables,
// the per-block points of the last run and the gain history. Only the AWB
// files, the context's AWB side and the tests include it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "isp_algo.h"

constexpr int AWB_LIGHT_WORDS = 10;  // R, G, B, R/G/B gain, zone, temperature, weight, percentage
constexpr int AWB_MAIN_MAX = 32, AWB_GREEN_MAX = 16, AWB_SPECIAL_MAX = 32;
constexpr int AWB_LIST_MAX = 5;      // records per temperature list
constexpr int AWB_LISTS = 5;         // AH, Fluo, Day, AH2Fluo, Fluo2Day
constexpr int AWB_CURVE_POINTS = 16;
constexpr int AWB_PLANCK_POINTS = 64;
constexpr int AWB_POINTS = 1024;     // 32 x 32 statistics blocks
constexpr int AWB_SPEED_ROWS = 48, AWB_SPEED_AGES = 64;
constexpr int AWB_HISTORY = 48;
constexpr int AWB_CLASSES = 10;

enum awb_class {
  AWB_AH = 0, AWB_FLUO, AWB_DAY, AWB_AH2FLUO, AWB_FLUO2DAY, AWB_GREEN_ZONE, AWB_SHADOW, AWB_BLUE_SKY,
  AWB_FLASH, AWB_OUTLIER
};
extern const char AwbLightClassName[AWB_CLASSES][32];

struct awb_light {
  int32_t r, g, b;        // grey response
  int32_t cr, cg, cb;     // correction factors, 256 = 1x
  int32_t zone;           // bell row of the distance weight
  int32_t ct;             // kelvin
  int32_t rg, bg;         // ratios x 256
  int32_t weight;         // 16..128
  int32_t pct;            // percentage (special lights: upper LV limit)
  int32_t spare;
};
static_assert(sizeof(awb_light) == 52, "light record");

struct awb_point {
  int32_t r, g, b, cnt, rg, bg, sum, dist, dist_w, ct, lv_w, admitted, spare, planck, green, special, cls;
};

// The AE and sensor words copied from the context each frame (144 bytes).
struct awb_ae_block {
  int32_t tbl_idx, tbl_max_idx, stable, lv;
  int32_t rest[32];
};
static_assert(sizeof(awb_ae_block) == 144, "AE block of the AWB");

struct awb_entity {
  // Header (the context writes it every frame).
  int32_t type;            // SetParams type
  uint32_t tables_ready;
  uint32_t frame_id;
  int32_t mode;            // 0 manual, 1 automatic, 2..9 preset
  int32_t ct_setting;
  uint8_t lock;
  uint8_t pad0;
  uint16_t manual_gain[4]; // R, Gr, Gb, B
  uint16_t pad1;
  int32_t window[4];
  // Tuning (the context writes it before SetParams 0).
  uint16_t interval;       // 0: every frame
  uint16_t pad2;
  int32_t speed;           // row of the speed table
  int32_t base_ct;         // 6500 when 0
  int32_t green_th, blue_th;
  int32_t light_cnt[4];    // main, second, green, special
  int32_t main_tbl[AWB_MAIN_MAX * AWB_LIGHT_WORDS];
  int32_t second_tbl[AWB_MAIN_MAX * AWB_LIGHT_WORDS];
  int32_t green_tbl[AWB_GREEN_MAX * AWB_LIGHT_WORDS];
  int32_t special_tbl[AWB_SPECIAL_MAX * AWB_LIGHT_WORDS];
  int32_t preset[8][2];    // R and B ratios of modes 2..9
  int32_t final_scale[2];  // R, B (1/256, 0 = off)
  awb_ae_block ae;
  // State.
  int32_t default_ct;      // 6500 when 0
  int32_t enable;
  int32_t initialised;
  int32_t result_ct, target_ct;
  int32_t dark;
  int32_t point_cnt;
  int32_t history_cnt;
  uint32_t sum_hist[765];
  uint32_t sum_hist_max;
  awb_point pts[AWB_POINTS];
  awb_light main[AWB_MAIN_MAX], second[AWB_MAIN_MAX], green[AWB_GREEN_MAX], special[AWB_SPECIAL_MAX];
  awb_light lists[AWB_LISTS][AWB_LIST_MAX];
  int32_t list_cnt[AWB_LISTS];
  awb_light curves[AWB_LISTS][AWB_CURVE_POINTS];
  awb_light planck[AWB_PLANCK_POINTS];
  uint8_t lvct[100][20];
  uint16_t new_gain[4];
  uint16_t history[AWB_HISTORY][4];  // newest first
  uint16_t high_gain[4];
  uint16_t last_gain[4];
  int32_t cls_cnt[AWB_CLASSES];
  int64_t cls_ct_sum[AWB_CLASSES], cls_w[AWB_CLASSES];
  int32_t list_dist[AWB_LISTS];
  FILE* log;
};

// Internal steps shared by the AWB files.
// Builds the light records, lists, curves and Planck locus from the tables.
void awb_build_lights(awb_entity* e);
// The automatic step: new gains into e->new_gain .. e->last_gain.
void awb_auto_step(awb_entity* e, const struct isp_awb_stats_s* s);
// Index of the locus point nearest to the ratios of gains (R, Gr, Gb, B).
int awb_nearest_planck(const awb_entity* e, const uint16_t gain[4]);
// Weight of the speed table row `speed` (0..47) at `age` (0..63).
uint16_t awb_speed_weight(int speed, int age);
// Ratio X / G x 256, rounded; 0 for G = 0.
int32_t awb_ratio(int32_t x, int32_t g);
