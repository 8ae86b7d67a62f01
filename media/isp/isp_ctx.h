// The ISP context `isp_ctx_t`: everything the ISP knows about the current
// picture (user settings, sensor timing, tuning configuration, decoded
// statistics, the algorithm slots with their entities, the load buffer and
// the frame counters), its set-up and tear-down, the per-frame run, the
// configuration initialisation, the save file and the 3A and debug
// snapshots. Used by the ISP API and thread and by the tuning code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <mutex>

#include "board/devmem.h"
#include "isp_algo.h"
#include "isp_module_cfg.h"

constexpr size_t ISP_CFG_AREA_SIZE = 133116;
constexpr size_t ISP_STATS_BLOCK_SIZE = 79088;
constexpr size_t ISP_3A_SNAPSHOT_SIZE = 81428;
constexpr size_t ISP_DEBUG_SNAPSHOT_SIZE = 38716;
constexpr size_t ISP_MSC_OTP_VALUES = 1452;  // the whole OTP buffer in 16-bit values

// Change flags of the user settings groups.
enum : uint32_t {
  ISP_CHANGE_SCENE = 0x1,
  ISP_CHANGE_WB = 0x2,
  ISP_CHANGE_FLICKER = 0x4,
  ISP_CHANGE_SHARP = 0x8,
  ISP_CHANGE_BRIGHT = 0x10,
  ISP_CHANGE_SATU = 0x20,
  ISP_CHANGE_IR = 0x40,
  ISP_CHANGE_AF_METER = 0x80,
  ISP_CHANGE_AE_METER = 0x100,
  ISP_CHANGE_CONTRAST = 0x200,
  ISP_CHANGE_HUE = 0x400,
  ISP_CHANGE_ATTR8 = 0x800,
};

// Frame counters, one per consumer.
enum isp_frame_counter { FRM_AWB, FRM_AE, FRM_AFS, FRM_GTM, FRM_ISO, FRM_AF, FRM_PLTM, FRM_SPARE1, FRM_SPARE2, FRM_NUM };

// User settings block: what the control events and attribute calls set
// (isp_settings.cpp owns the defaults and setters); the per-frame run reads
// them under the context mutex.
struct isp_user_settings {
  int32_t image_params[2];
  int32_t ev_bias;           // -4..4
  int32_t exp_time;          // microseconds
  int32_t gain;              // manual gain
  int32_t iso;               // 100..6400
  int32_t wdr_mode1;
  int32_t flash_mode;
  int32_t exp_mode;
  int32_t ae_metering_mode;
  int32_t ae_window[4];      // x1, y1, x2, y2 in -1000..1000
  int32_t iso_mode;
  int32_t scene_mode;
  int32_t ae_metering_state;
  int32_t focus_pos, focus_step;
  int32_t focus_mode;
  int32_t af_metering_mode;
  int32_t focus_range;
  int32_t af_stop;
  int32_t af_window[4];
  int32_t wb_mode;           // 0 manual, 1 automatic, 2..9 preset
  int32_t color_temp;
  uint16_t manual_gain[4];   // R, Gr, Gb, B
  int32_t third_window[4];
  int32_t contrast, saturation, sharpness, brightness;
  int32_t denoise;
  int32_t hue;               // degrees
  int32_t wdr_level;
  int32_t denoise_3d;
  int32_t attr_words[2];     // attributes 5 and 6
  int32_t attr8[5];          // AE tuning word, analog gain min/max, digital gain min/max
  int32_t ir_mode;           // colour effect
  int32_t spare[6];
  // Picture words of the configuration the per-frame processing reads.
  int32_t color_space;       // 0..5
  int32_t defog_enable, defog_mode, defog_level, defog_max;
  int32_t fixed_ct_enable, fixed_ct;
};

struct isp_sensor_attr {
  uint32_t width, height;
  uint32_t word_1023, word_20;
  char name[32];
  uint32_t hts, vts, pclk, fps, bin_factor;
  uint32_t gain_min, gain_max;
  uint32_t sensor_width, sensor_height;
  uint32_t hoffset, voffset;
  uint32_t bayer_order;
  uint32_t wdr_mode;
  uint32_t sensor_state;  // 1 once the sensor configuration is read
};

// AE output block the register layer reads.
struct isp_ae_output {
  int32_t exp_lines, again, dgain, tgain, word4, word5;
  int32_t fps;        // 1..1000
  int32_t frame_ms;
  int32_t word6;
  int32_t stable;     // 1 while the AE state is 2
  int32_t byte0;
  int32_t lv_adj;
};

// The AE result `ae_result_t` is the AE algorithm's record (isp_algo.h).

// The AWB result `awb_result_t` is the AWB algorithm's record (isp_algo.h).

template <size_t N>
struct isp_algo_slot {
  void* param;
  void* input;
  uint8_t result[N];
  const isp_algo_ops* ops;
  void* entity;
};

struct isp_ae_slot {
  void* param;
  void* input;
  ae_result_t result;
  const isp_algo_ops* ops;
  void* entity;
};

struct isp_awb_slot {
  void* param;
  void* input;
  awb_result_t result;
  const isp_algo_ops* ops;
  void* entity;
};

struct isp_iso_slot {
  void* param;
  uint32_t input;      // holds the first of the two result words
  uint32_t result[2];  // gain index, light index
  const isp_algo_ops* ops;
  void* entity;
};

struct isp_ctx_t;

struct isp_ctx_hooks {
  int (*after_ae)(isp_ctx_t* ctx, void* result);
  int (*after_af)(isp_ctx_t* ctx, void* result);
  int (*after_awb)(isp_ctx_t* ctx, void* result);
  int (*after_afs)(isp_ctx_t* ctx, void* result);
  int (*after_spare)(isp_ctx_t* ctx, void* result);
  int (*after_pltm)(isp_ctx_t* ctx, void* result);
};

struct isp_ctx_t {
  int isp_id;
  // Change bits of the settings: setters on any thread raise them with
  // fetch_or; the per-frame processing takes them with exchange.
  std::atomic<uint32_t> isp_3a_change_flags;
  isp_user_settings settings;
  uint64_t frame_cnt[FRM_NUM];
  isp_sensor_attr sensor_info;
  isp_ae_output ae_out;
  isp_module_cfg module_cfg;
  alignas(4) uint8_t cfg_area[ISP_CFG_AREA_SIZE];
  uint32_t status_words[8];
  alignas(8) uint8_t stats_block[ISP_STATS_BLOCK_SIZE];
  isp_algo_slot<24> af;
  isp_algo_slot<4> afs;
  isp_algo_slot<8> spare;
  isp_awb_slot awb;
  isp_ae_slot ae;
  isp_algo_slot<24> gtm;
  isp_algo_slot<1580> pltm;
  isp_iso_slot iso;
  isp_algo_slot<1536> table;
  const isp_ctx_hooks* hooks;
  std::mutex* mutex;  // the context mutex, made by isp_ctx_algo_init
  const void* stats_buf;
  uint8_t* load_reg_base;  // 78,400 bytes in device memory
  board::DevMemBlock load_blk;
  int otp_status;
  uint16_t* otp;
  int ir_flag;
  int32_t flicker_mode;  // anti-flicker mode: 0 off, 1 50 Hz, 2 60 Hz, 3 automatic
  uint32_t flicker_detected;
  int32_t last_af_pos;
  const uint16_t* otp_awb;  // AWB part of the OTP buffer (null without OTP)
  // Mesh-shading gains from the OTP against the golden module, applied by
  // the lens-shading code; all 1 without OTP.
  float msc_otp_gain[ISP_MSC_OTP_VALUES];
  float msc_corner_ratio;
  int32_t msc_adjust[ISP_MSC_OTP_VALUES];
  float msc_const[12];
  uint16_t msc_recip[2][11];  // reciprocal step tables of the mesh grid (x, y)
  float awb_otp_ratio[3];  // r, g, b
  // State of the per-frame processing (regs/isp_frame*.cpp).
  int32_t defog_last, defog_applied, defog_changing;
  uint16_t dg_unadjusted[4];
  int32_t ae_companding;     // the AE statistics are companded (WDR mode 2)
  int32_t motion_prev;       // last motion value
  int32_t motion_out[6];     // motion-adapted parameters for the ISO engine
  int32_t motion_thr[6];
  int32_t motion_coef[6][4];
  // Hardware shading tables the lens-shading code builds (channel 0, 1, 2,
  // reserved per entry).
  uint16_t lsc_table[256 * 4];
  uint16_t msc_table[ISP_MSC_TBL_SIZE / 2];  // 484 points used
  uint16_t wdr_built[2][4096];  // the default WDR curves when the tuning has none
};

extern isp_ctx_t isp_ctx[1];

// Word `n` of the configuration area (32-bit words from its start).
uint32_t isp_cfg_word(const isp_ctx_t* ctx, size_t n);

// The context's side of the exposure algorithms (isp_ctx_ae.cpp): the AE
// tuning words from the configuration, and the per-frame words of the AE
// and anti-flicker records (settings, sensor timing, previous outputs).
void isp_ctx_ae_tuning(isp_ctx_t* ctx);
void isp_ctx_ae_frame(isp_ctx_t* ctx);
void isp_ctx_afs_frame(isp_ctx_t* ctx);
// The context's side of auto white balance (isp_ctx_awb.cpp): the light
// tables and tuning words before SetParams 0, the header and AE words
// before each run.
void isp_ctx_awb_tuning(isp_ctx_t* ctx);
void isp_ctx_awb_frame(isp_ctx_t* ctx);
// The colour temperature in use: the configuration's fixed one when set,
// else the last AWB result (16 bits).
int isp_ctx_color_temp(const isp_ctx_t* ctx);
// Applies an exposure or anti-flicker control (isp_ctrl.cpp); -1 for a
// control it does not know.
int isp_ctrl_exposure(isp_ctx_t* ctx, uint32_t id, int32_t value);

int isp_ctx_algo_init(isp_ctx_t* ctx, const isp_ctx_hooks* hooks);
int isp_ctx_algo_exit(isp_ctx_t* ctx);
int isp_ctx_run(isp_ctx_t* ctx);
int isp_ctx_stats_process(isp_ctx_t* ctx, const void* stats);
int isp_ctx_config_init(isp_ctx_t* ctx);
int isp_ctx_update(isp_ctx_t* ctx);
int isp_ctx_set_fps(isp_ctx_t* ctx, int fps);
int isp_ctx_save(isp_ctx_t* ctx);
int __isp_alloc_reg_tbl(isp_ctx_t* ctx);
void isp_ctx_dump_regs(isp_ctx_t* ctx);
int isp_ctx_get_3a_snapshot(isp_ctx_t* ctx, void* buf);
int isp_ctx_get_debug_snapshot(isp_ctx_t* ctx, void* buf);
