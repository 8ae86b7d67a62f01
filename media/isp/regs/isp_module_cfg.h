// The module configuration `isp_module_cfg` (the per-module register
// settings the register layer writes into the load buffer each frame), the
// register-layer entry points, the statistics decode and the frame-processing
// steps the per-frame run calls. Kept current by the tuning, the algorithms
// and the per-frame processing; read by the register layer. Used by the ISP
// context.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t ISP_MODULE_CFG_SIZE = 37040;

// Module flags (bits of `module_enable`), as in the register layer's table.
enum : uint32_t {
  ISP_FEATURES_AE = 0x1,
  ISP_FEATURES_LINEAR = 0x2,
  ISP_FEATURES_WDR = 0x4,
  ISP_FEATURES_DPC = 0x8,
  ISP_FEATURES_D2D = 0x10,
  ISP_FEATURES_D3D = 0x20,
  ISP_FEATURES_AWB = 0x40,
  ISP_FEATURES_WB = 0x80,
  ISP_FEATURES_LSC = 0x100,
  ISP_FEATURES_GAMMA = 0x200,
  ISP_FEATURES_SHARP = 0x400,
  ISP_FEATURES_AF = 0x800,
  ISP_FEATURES_RGB2RGB = 0x1000,
  ISP_FEATURES_RGB_DRC = 0x2000,
  ISP_FEATURES_PLTM = 0x4000,
  ISP_FEATURES_CEM = 0x8000,
  ISP_FEATURES_AFS = 0x10000,
  ISP_FEATURES_HIST = 0x20000,
  ISP_FEATURES_BLC = 0x40000,
  ISP_FEATURES_DG = 0x80000,
  ISP_FEATURES_SO = 0x100000,
  ISP_FEATURES_CTC = 0x200000,
  ISP_FEATURES_CONTRAST = 0x400000,
  ISP_FEATURES_CNR = 0x800000,
  ISP_FEATURES_SATU = 0x1000000,
  ISP_FEATURES_CFA = 0x2000000,
  ISP_FEATURES_MODE = 0x4000000,
  ISP_FEATURES_LCA = 0x8000000,
  ISP_FEATURES_GCA = 0x10000000,
  ISP_FEATURES_MSC = 0x20000000,
  ISP_FEATURES_RGB2YUV = 0x40000000,
};

// Table-update flags (pending flags and bits of register 0x020).
enum : uint32_t {
  ISP_TBL_LINEAR = 0x2,
  ISP_TBL_LSC = 0x4,
  ISP_TBL_GAMMA = 0x8,
  ISP_TBL_RGB_DRC = 0x10,
  ISP_TBL_SATU = 0x20,
  ISP_TBL_WDR = 0x40,
  ISP_TBL_D3D = 0x80,
  ISP_TBL_PLTM = 0x100,
  ISP_TBL_CEM = 0x200,
  ISP_TBL_MSC = 0x400,
};

constexpr size_t ISP_CEM_TBL_SIZE = 5888;
constexpr size_t ISP_DRC_TBL_SIZE = 512;
constexpr size_t ISP_SATU_TBL_SIZE = 512;
constexpr size_t ISP_PLTM_TBL_SIZE = 1536;
constexpr size_t ISP_LINEAR_TBL_SIZE = 1536;
constexpr size_t ISP_WDR_TBL_SIZE = 16384;
constexpr size_t ISP_LSC_TBL_SIZE = 2048;
constexpr size_t ISP_MSC_TBL_SIZE = 3904;
constexpr size_t ISP_D3D_TBL_SIZE = 512;
constexpr size_t ISP_DECOMP_TBL_LEN = 4096;

// A statistics or measuring window: size and start in pixels.
struct isp_win {
  uint16_t width, height, hstart, vstart;
};

struct isp_module_cfg_fields {
  int32_t isp_id;
  uint32_t tables_ready;     // 1 once the register tables are set up
  uint32_t module_enable;    // feature flags of the enabled modules
  uint32_t table_update;     // pending table-update flags
  uint32_t word_1023;        // the word configuration switch 47 controls
  uint16_t wb_gain[4];       // R, Gr, Gb, B from AWB; 256 = 1x
  uint32_t flicker;
  uint8_t pltm_table[ISP_PLTM_TBL_SIZE];
  int32_t pltm_values[7];

  // Mode fields (0x000 and 0x1B0).
  uint8_t isp_mode;          // 0x000 bits 4-6
  uint8_t wdr_switch;        // 0x000 bit 24
  uint8_t wdr_mode_word;     // 1 for line-interleaved WDR sensors
  uint8_t wdr_out_mode;      // 1 linear, 2 WDR
  uint8_t satu_mode, cfa_mode, dg_mode, ae_mode, awb_mode, hist_mode, hist_sel, dpc_mode, d3d_mode, af_mode,
      lsc_mode, msc_mode;
  uint8_t bayer_order;
  uint8_t ae_decomp;         // AE statistics are decompanded (WDR sensors)
  uint8_t sensor_bits;       // sensor data width
  uint8_t ae_bits[2];        // AE parameter words (12, 15)
  uint8_t pad0[3];

  isp_win ae_win, awb_win, hist_win, af_win;   // ae_win/awb_win: one grid cell
  uint16_t blc[4];           // R, Gr, Gb, B black levels (13 bits)
  uint16_t so[4];            // sensor offsets (13 bits)
  uint16_t wb_clip;          // 0x378
  uint16_t dg_gain[4];       // 1024 = 1x
  uint16_t clip[3];          // output clip levels
  uint16_t cnr[4];           // offset, c, y and st thresholds
  uint16_t ctc[6];
  uint16_t gca[7];
  uint8_t dpc[4];            // hot, cold, nbhd_diff, nearest_diff ratios
  uint16_t dpc_slope_th, dpc_cold_abs_th;
  uint8_t d2d[14];           // 0x2A0-0x2AC byte fields in order
  uint16_t d2d_curve[4][33];
  uint8_t d3d_ratio[4];      // 0x2D0
  uint8_t d3d_st_2d, d3d_mv_ori, d3d_ltf_en, d3d_active;
  uint16_t d3d_c_weight[3], d3d_ltf_update;
  uint16_t d3d_curve[3][33];
  uint8_t d3d_fields[12][6]; // 0x83C-0x868: six 5-bit fields per word
  uint16_t sharp[19];        // 0x420-0x43C fields in register order
  uint16_t sharp_curve[4][33];
  uint8_t sharp_bytes[33];
  uint8_t pad1;
  uint16_t lca[11];
  uint8_t lca_curve[2][33];
  uint8_t satu_coef[3];
  uint8_t afs_param;         // 0x6E0 bits 0-5
  int16_t ccm[9];            // colour matrix, 1/256
  int16_t ccm_off[3];
  int16_t yuv[9];            // RGB to YUV, 1/1024
  int16_t yuv_off[3];
  uint16_t lsc_param[3];     // 0x390-0x398 fields
  uint16_t msc_param[48];    // 0xAD8-0xB14: three 10-bit fields per word
  uint32_t cfa_word;         // 0x400
  uint32_t pltm_regs[4];     // 0x3B0-0x3BC
  uint16_t wdr_param[4];     // 0x200, 0x204
  uint32_t wdr_word;         // 0x208
  uint8_t awb_th[8];         // 0x690, 0x694 byte fields
  uint8_t af_switch[12];
  uint8_t af_cols, af_rows;
  uint16_t af_filter[6];
  uint16_t af_th[4];
  int8_t af_sval[5];
  uint8_t af_mode2;          // 0x648 bits 0-1
  uint8_t af_bytes[8];       // 0x64C-0x658
  uint8_t af_nib[4];         // 0x65C
  uint8_t af_bytes2[4];      // 0x660, 0x664
  uint8_t af_nib2[2];        // 0x668
  uint8_t af_byte;           // 0x66C
  uint8_t af_curve[16];      // 0xAC8-0xAD4
  uint8_t pad2;
  uint16_t af_black[3];
  uint16_t pad3;

  // Table sources.
  uint16_t gamma[3 * 1024];  // R, G, B curves of 1,024 (or, in place, of 256) points
  uint8_t cem_table[ISP_CEM_TBL_SIZE];
  uint8_t drc_table[ISP_DRC_TBL_SIZE];
  uint8_t satu_table[ISP_SATU_TBL_SIZE];
  uint16_t decomp_table[ISP_DECOMP_TBL_LEN];  // decompanding of WDR statistics
  const uint8_t* wdr_src;       // 16,384 bytes, or null
  const uint8_t* linear_stage;  // staging copy of the linearisation table, or null
  const uint8_t* lsc_tbl;       // lens shading table, or null
  const uint8_t* msc_tbl;       // mesh shading table, or null
};

struct isp_module_cfg : isp_module_cfg_fields {
  uint8_t reserved[ISP_MODULE_CFG_SIZE - sizeof(isp_module_cfg_fields)];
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
void config_afs_step(isp_ctx_t* ctx);
void config_lens_center(isp_ctx_t* ctx);
// Parts of the steps above that callers and tests use alone.
void config_default_matrix(isp_ctx_t* ctx);
// Distance of point i of an n x n shading mesh from the mesh centre.
double msc_distance_weight(int i, int n);
// Index of the gamma trigger pair for light value lv (triggers descending).
int lv_index(const int* triggers, int lv);
// AWB window block (32 x 32 grid) from a window in -1000..1000 on W x H.
void config_awb_window(const int32_t window[4], uint32_t W, uint32_t H, isp_win* out);
