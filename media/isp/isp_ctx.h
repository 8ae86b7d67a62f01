// The ISP context `isp_ctx_t`: everything the ISP knows about the current
// picture (user settings, sensor timing, tuning configuration, decoded
// statistics, the algorithm slots with their entities, the load buffer and
// the frame counters), its set-up and tear-down, the per-frame run, the
// configuration initialisation, the save file and the 3A and debug
// snapshots. Used by the ISP API and thread and by the tuning code.
#pragma once

#include <cstddef>
#include <cstdint>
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

// User settings block (groups and defaults belong to the settings code).
struct isp_user_settings {
  int32_t image_params[2];
  int32_t ev_bias;
  int32_t exp_time;
  int32_t gain;
  int32_t iso;
  int32_t flash_mode;
  int32_t exp_mode;
  int32_t words[56];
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

// The AE result (the AE algorithm owns its full meaning).
struct ae_result_t {
  int32_t EXP_LINES;
  int32_t AGAIN;
  int32_t DGAIN;
  int32_t TGAIN;
  int32_t word4;
  int32_t word5;
  int32_t sensor_dgain;  // the word that follows the sensor gain
  int32_t word7;
  int32_t ae_state;
  int32_t LV_adj;
  int32_t stat2;
  uint8_t byte0;
  uint8_t pad[448 - 11 * 4 - 1];
};
static_assert(sizeof(ae_result_t) == 448, "AE result size");

struct awb_result_t {
  uint16_t wb_gain[4];  // R, Gr, Gb, B; 256 = 1x
  uint32_t color_temp;
};
static_assert(sizeof(awb_result_t) == 12, "AWB result size");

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
  uint32_t isp_3a_change_flags;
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
};

extern isp_ctx_t isp_ctx[1];

// Word `n` of the configuration area (32-bit words from its start).
uint32_t isp_cfg_word(const isp_ctx_t* ctx, size_t n);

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
