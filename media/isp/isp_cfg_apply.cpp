// Application of the active tuning configuration to the module
// configuration: fixed module defaults, Bayer order and WDR mode, window
// grids from the sensor size, clip levels, the white-balance OTP correction
// of the AWB light table, and the configuration-driven tables.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "isp_log.h"
#include "isp_tuning.h"

namespace {

constexpr size_t kSwWb = 39, kSwGamma = 31, kSwLsc = 29, kSwMsc = 30, kSwWdr = 52;
constexpr size_t kAwbLightCount = 300, kAwbLightTable = 304, kAwbLightWords = 10, kAwbLightMax = 32;
constexpr size_t kCemTable = 94952;
constexpr size_t kMscStepsX = 6196, kMscStepsY = 6207, kMscSteps = 11;

// Readings of the golden module that the OTP values are compared with.
const float kMscGolden[ISP_MSC_OTP_VALUES] = {
#include "tuning/gc2053_mipi_msc_golden.inc"
};

void set_cfg_word(isp_ctx_t* ctx, size_t n, uint32_t v) { std::memcpy(ctx->cfg_area + 4 * n, &v, 4); }

void fixed_defaults(isp_ctx_t* ctx) {
  isp_module_cfg& m = ctx->module_cfg;
  const isp_sensor_attr& s = ctx->sensor_info;
  m.isp_mode = 7;
  m.ae_mode = 2;
  m.hist_mode = 1;
  m.hist_sel = 0;
  m.wb_clip = 4095;
  std::fill(std::begin(m.blc), std::end(m.blc), 32);
  std::fill(std::begin(m.so), std::end(m.so), 32);
  std::fill(std::begin(m.dg_gain), std::end(m.dg_gain), 1024);
  static const int16_t kYuv[9] = {263, 516, 100, -152, -298, 450, 450, -377, -73};
  static const int16_t kYuvOff[3] = {64, 512, 512};
  std::copy(std::begin(kYuv), std::end(kYuv), m.yuv);
  std::copy(std::begin(kYuvOff), std::end(kYuvOff), m.yuv_off);
  static const int16_t kCcm[9] = {256, 0, 0, 0, 256, 0, 0, 0, 256};
  std::copy(std::begin(kCcm), std::end(kCcm), m.ccm);
  std::fill(std::begin(m.ccm_off), std::end(m.ccm_off), 0);
  for (auto& c : m.sharp_curve) std::fill(std::begin(c), std::end(c), 256);
  std::fill(std::begin(m.sharp_bytes), std::end(m.sharp_bytes), 0x80);
  for (auto& c : m.d2d_curve) std::fill(std::begin(c), std::end(c), 8);
  for (auto& c : m.d3d_curve) std::fill(std::begin(c), std::end(c), 8);
  m.satu_coef[0] = 4;
  m.satu_coef[1] = 8;
  m.satu_coef[2] = 4;
  m.cfa_word = 0x80;
  static const uint8_t kAwbTh[8] = {0xFF, 0, 0xFF, 0, 0xFF, 0, 0, 0};
  std::copy(std::begin(kAwbTh), std::end(kAwbTh), m.awb_th);
  m.afs_param = 8;
  m.sensor_bits = 12;
  m.bayer_order = static_cast<uint8_t>(s.bayer_order);
  // Window grids over the whole picture: AE 24 x 16, AWB 32 x 32 cells.
  const auto even = [](uint32_t v) { return static_cast<uint16_t>(v & ~1u); };
  m.ae_win = {even(s.width / 24), even(s.height / 16), 0, 0};
  m.awb_win = {even(s.width / 32), even(s.height / 32), 0, 0};
  m.hist_win = {even(s.width), even(s.height), 0, 0};
  m.af_win = {even(s.width / 24), even(s.height / 16), 0, 0};
}

// Corrects the AWB light table by the module's white-point readings.
void awb_otp(isp_ctx_t* ctx) {
  const uint16_t* a = ctx->otp + ISP_OTP_MSC_VALUES;  // R, Gr, Gb, B, golden R, Gr, Gb, B
  const double r = std::max(a[0], uint16_t{1}) / static_cast<double>(std::max(a[4], uint16_t{1}));
  const double g = std::max(a[1] + a[2], 1) / static_cast<double>(std::max(a[5] + a[6], 1));
  const double b = std::max(a[3], uint16_t{1}) / static_cast<double>(std::max(a[7], uint16_t{1}));
  if (isp_lib_log_param & 0x2) {
    for (int i = 0; i < 3; ++i) isp::log_line("[ISP_DEBUG]: awb corner :%5d, golden: %d. \n", a[i], a[4 + i]);
    isp::log_line("[ISP_DEBUG]: awb otp ratio r :%5f, g: %5f, b: %5f. \n", r, g, b);
  }
  const uint32_t count = std::min<uint32_t>(isp_cfg_word(ctx, kAwbLightCount), kAwbLightMax);
  for (uint32_t e = 0; e < count; ++e) {
    const size_t w = kAwbLightTable + kAwbLightWords * e;
    const uint32_t v[3] = {isp_cfg_word(ctx, w), isp_cfg_word(ctx, w + 1), isp_cfg_word(ctx, w + 2)};
    ISP_LIB_DBG(0x2, "Before awb otp adjust %5d %5d %5d \n", v[0], v[1], v[2]);
    set_cfg_word(ctx, w, static_cast<uint32_t>(v[0] * r));
    set_cfg_word(ctx, w + 1, static_cast<uint32_t>(v[1] * g));
    set_cfg_word(ctx, w + 2, static_cast<uint32_t>(v[2] * b));
    ISP_LIB_DBG(0x2, "Before awb otp adjust %5d %5d %5d \n", isp_cfg_word(ctx, w), isp_cfg_word(ctx, w + 1),
                isp_cfg_word(ctx, w + 2));
  }
}

// Reciprocals of the mesh grid's step sizes: 4096 / first step, then
// 8192 / (step + next step); at most 4095 (a zero step gives the maximum).
void msc_recip_steps(isp_ctx_t* ctx) {
  const size_t first[2] = {kMscStepsX, kMscStepsY};
  for (int axis = 0; axis < 2; ++axis) {
    uint16_t* r = ctx->msc_recip[axis];
    const auto step = [&](size_t i) { return isp_cfg_word(ctx, first[axis] + i); };
    const auto recip = [](uint32_t num, uint64_t den) {
      return static_cast<uint16_t>(den == 0 ? 4095 : std::min<uint64_t>(num / den, 4095));
    };
    r[0] = recip(4096, step(0));
    for (size_t i = 1; i < kMscSteps; ++i) r[i] = recip(8192, uint64_t{step(i - 1)} + step(i));
  }
}

// Mesh-shading gains of this module against the golden one.
void msc_otp_gains(isp_ctx_t* ctx) {
  if (ctx->otp_status == 1 && ctx->otp) {
    const uint16_t* v = ctx->otp;
    for (size_t k = 0; k < ISP_MSC_OTP_VALUES; ++k)
      ctx->msc_otp_gain[k] = (v[k] ? v[k] : 1) / std::max(kMscGolden[k], 1.0f);
    const uint32_t corners = uint32_t{v[0]} + v[15] + v[240] + v[255];
    ctx->msc_corner_ratio = std::max(corners, 1u) / 7864.0f;
    const int32_t flag = ctx->msc_corner_ratio > 1.0f ? 1 : 0;
    for (size_t k = 0; k < ISP_MSC_OTP_VALUES; ++k) ctx->msc_adjust[k] = k < 256 ? flag : 0;
    static const float kConst[12] = {5, 5, 0, 10, 11, 11, -5, -5, 0, 0, -6, -8.0f};
    std::copy(std::begin(kConst), std::end(kConst), ctx->msc_const);
  } else {
    std::fill(std::begin(ctx->msc_otp_gain), std::end(ctx->msc_otp_gain), 1.0f);
    ctx->msc_corner_ratio = 1.0f;  // neutral: no corner correction
    std::fill(std::begin(ctx->msc_adjust), std::end(ctx->msc_adjust), 1);
    std::fill(std::begin(ctx->msc_const), std::end(ctx->msc_const), 0.0f);
  }
}

}  // namespace

void isp_cfg_apply(isp_ctx_t* ctx) {
  if (ctx == nullptr) return;
  isp_module_cfg& m = ctx->module_cfg;
  // 1. White-balance gains.
  if (isp_cfg_word(ctx, kSwWb) == 0 || std::find(std::begin(m.wb_gain), std::end(m.wb_gain), 0) != std::end(m.wb_gain))
    std::fill(std::begin(m.wb_gain), std::end(m.wb_gain), 256);
  // 2. Fixed defaults, Bayer order and WDR mode.
  fixed_defaults(ctx);
  const uint32_t wdr = ctx->sensor_info.wdr_mode;
  if (wdr == 2) m.wdr_mode_word = 1;
  else if (wdr == 1) m.wdr_mode_word = 0;
  // 3. AE bit depths, output mode, digital gain.
  m.ae_bits[0] = 12;
  m.ae_bits[1] = 15;
  config_wdr(ctx, 1);
  m.wdr_out_mode = wdr == 1 ? 2 : 1;
  config_digital_gain(ctx, 1024);
  // 4. Clip levels.
  const bool wdr_on = isp_cfg_word(ctx, kSwWdr) != 0;
  for (uint16_t& c : m.clip) c = static_cast<uint16_t>(wdr_on ? 255 >> std::max(0, 16 - m.ae_bits[1]) : 255);
  // 5. Mesh-shading grid and OTP gains.
  if (isp_cfg_word(ctx, kSwMsc)) {
    msc_recip_steps(ctx);
    msc_otp_gains(ctx);
  }
  // 6. OTP correction of the AWB light table.
  if (ctx->otp_status == 1 && ctx->otp) awb_otp(ctx);
  // 7. Configuration-driven steps.
  config_afs_step(ctx);
  if (isp_cfg_word(ctx, kSwGamma)) config_gamma(ctx);
  if (isp_cfg_word(ctx, kSwLsc)) {
    config_lsc_table(ctx, 512);
    config_lens_center(ctx);
  }
  if (isp_cfg_word(ctx, kSwMsc)) config_msc_table(ctx, 512);
  // 8. The first CEM table.
  std::memcpy(m.cem_table, ctx->cfg_area + kCemTable, ISP_CEM_TBL_SIZE);
}
