// The module configuration `isp_module_cfg` (the per-module register
// settings the register layer writes into the load buffer each frame), the
// register-layer entry points and the frame-processing steps the per-frame
// run calls. Used by the ISP context.
#pragma once

#include <cstdint>

constexpr uint32_t ISP_MODULE_CFG_SIZE = 37040;

struct isp_module_cfg {
  int32_t isp_id;
  uint32_t tables_ready;     // 1 once the register tables are set up
  uint32_t module_enable;    // feature flags of the enabled modules
  uint32_t table_update;     // pending table-update flags
  uint32_t word_1023;        // the word configuration switch 47 controls
  uint16_t wb_gain[4];       // R, Gr, Gb, B from AWB
  uint32_t flicker;
  uint8_t pltm_table[1536];
  int32_t pltm_values[7];
  uint8_t rest[ISP_MODULE_CFG_SIZE - 4 * 5 - 8 - 4 - 1536 - 28];
};
static_assert(sizeof(isp_module_cfg) == ISP_MODULE_CFG_SIZE, "module configuration size");

struct isp_ctx_t;

// Register layer.
void isp_map_reg_addr(int isp_id, uint8_t* load_buffer);
void isp_hardware_update(isp_module_cfg* cfg);
void isp_update_table(int isp_id, uint32_t flags);

// Statistics decode.
int isp_stats_decode(isp_ctx_t* ctx, const void* stats);

// Frame-processing steps of the per-frame run.
void isp_apply_changes(isp_ctx_t* ctx);
void config_gamma(isp_ctx_t* ctx);
void config_digital_gain(isp_ctx_t* ctx, int32_t gain);
void config_wdr(isp_ctx_t* ctx, int on);
void config_motion(isp_ctx_t* ctx);
void config_lsc_table(isp_ctx_t* ctx, int pos);
void config_msc_table(isp_ctx_t* ctx, int pos);
void config_color_matrix(isp_ctx_t* ctx);
