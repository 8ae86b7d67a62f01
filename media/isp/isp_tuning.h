// The tuning record of one ISP (the editable copy of its configuration), the
// built-in configuration table `cfg_arr` and its lookup by sensor, access to
// the configuration by group and item bits, the sensor's OTP calibration and
// configuration, and the application of a configuration to the context.
// Used by the ISP API (isp_init, isp_reset, isp_update, isp_get_cfg,
// isp_set_cfg) and by the context configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "isp_ctx.h"
#include "isp_dev.h"

constexpr size_t ISP_CFG_SETTINGS_OFF = 0, ISP_CFG_SETTINGS_SIZE = 216;
constexpr size_t ISP_CFG_3A_OFF = 216, ISP_CFG_3A_SIZE = 5836;
constexpr size_t ISP_CFG_TUNING_OFF = 6052, ISP_CFG_TUNING_SIZE = 118596;
constexpr size_t ISP_CFG_ISO_OFF = 124648, ISP_CFG_ISO_SIZE = 8468;
constexpr size_t ISP_OTP_BYTES = 2904;   // 1,452 16-bit values
constexpr size_t ISP_OTP_MSC_VALUES = 768;

struct isp_tuning {
  isp_dev* dev;
  isp_ctx_t* ctx;
  uint8_t cfg[ISP_CFG_AREA_SIZE];
  std::mutex mutex;
};

extern isp_tuning* tuning[HW_ISP_DEVICE_NUM];

// One row of the built-in configuration table.
struct isp_cfg_row {
  char sensor_name[20];
  char isp_cfg_name[52];
  int32_t width, height, fps, wdr, ir;
  const uint8_t* const* blocks;  // settings, 3A, tuning, ISO
};
extern const isp_cfg_row cfg_arr[];
extern const int cfg_arr_rows;

int isp_cfg_find(uint8_t* area, const char* sensor, int width, int height, int fps, int wdr, int ir, int override_on,
                 int isp_id);
isp_tuning* isp_tuning_init(isp_dev* dev, const uint8_t* cfg);
void isp_tuning_exit(isp_dev* dev);
int isp_tuning_update(isp_dev* dev);
int isp_tuning_reset(isp_dev* dev, const uint8_t* cfg);
// Byte count moved, -1 for a null buffer or device or another group, -4
// without a tuning record (or, for the set form, without a context).
int isp_tuning_get_cfg(isp_dev* dev, int group, uint32_t bits, void* buf);
int isp_tuning_set_cfg(isp_dev* dev, int group, uint32_t bits, void* buf);
// The same moves on a bare configuration area (the record's copy).
int isp_cfg_get_items(const uint8_t* cfg, int group, uint32_t bits, void* buf);
int isp_cfg_set_items(uint8_t* cfg, int group, uint32_t bits, void* buf);

int isp_sensor_otp_init(isp_dev* dev);
void isp_sensor_otp_exit(isp_dev* dev);
void isp_sensor_cfg_init(isp_dev* dev);

// Applies the context's active configuration to its module configuration
// (called by the context configuration with the context mutex held).
void isp_cfg_apply(isp_ctx_t* ctx);
// Writes the gamma, LSC, first CEM, PLTM and WDR tables of the context's
// configuration as "<dir>/gamma_tbl.bin" and so on (dir a board path);
// 0, or -1 at the first file that cannot be written.
int isp_cfg_save_tables(const isp_ctx_t* ctx, const char* dir);
// Merges "/mnt/sdcard/<configuration>_<id>.bin" into a configuration area.
int parser_sync_info(uint8_t* area, const char* cfg_name, int isp_id);
