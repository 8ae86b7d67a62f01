// Per-frame processing, the change-apply step and the colour stage: user
// settings changed since the last frame turned into windows, the flicker
// mode, the colour effect and hue of the RGB-to-YUV matrix and the AE
// limits; the colour matrix chosen by colour temperature, with the defog
// correction. Called by the ISP context's per-frame run and configuration.
#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstring>

#include "ae.h"
#include "afs.h"
#include "isp_ctx.h"
#include "isp_log.h"
#include "isp_math.h"
#include "isp_module_cfg.h"
#include "isp_settings.h"

namespace {

// RGB-to-YUV matrices of the six colour spaces (1/1024; offsets 1/512).
constexpr int16_t kRgb2Yuv[6][12] = {
    {306, 601, 117, -173, -339, 512, 512, -429, -83, 0, 512, 512},
    {218, 732, 74, -117, -395, 512, 512, -465, -50, 0, 512, 512},
    {269, 694, 61, -143, -369, 512, 512, -471, -41, 0, 512, 512},
    {263, 516, 100, -152, -298, 450, 450, -377, -73, 64, 512, 512},
    {187, 629, 63, -103, -347, 450, 450, -408, -41, 64, 512, 512},
    {230, 594, 52, -125, -323, 448, 448, -412, -36, 64, 512, 512},
};

// Colour matrices of the configuration (12 int16 each) for 2700, 4000, 6500 K.
constexpr size_t kCfgCcmByte = 93118;

using Mat = double[3][3];

// Computes out = a * b. The result is written while the inputs are still being read, so out must
// not be the same array as a or b.
void mul(const Mat a, const Mat b, Mat out) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
}

// Turns the integer table row into real numbers. In row 0, 306 becomes about 0.299 and a chroma
// offset of 512 becomes 1.0, so the neutral chroma level is 1 in the maths below.
void colour_space(const isp_ctx_t* ctx, Mat m, double off[3]) {
  const int16_t* t = kRgb2Yuv[std::clamp(ctx->settings.color_space, 0, 5)];
  for (int i = 0; i < 9; ++i) m[i / 3][i % 3] = t[i] / 1024.0;
  for (int i = 0; i < 3; ++i) off[i] = t[9 + i] / 512.0;
}

// Truncates toward zero and saturates, so at scale 1024 a coefficient of 1.5 is stored as 1023
// instead of wrapping.
int16_t fix(double v, double scale) {
  return static_cast<int16_t>(std::clamp(static_cast<int>(v * scale), -1024, 1023));
}

void store_yuv(isp_ctx_t* ctx, const Mat m, const double off[3]) {
  for (int i = 0; i < 9; ++i) ctx->module_cfg.yuv[i] = fix(m[i / 3][i % 3], 1024.0);
  for (int i = 0; i < 3; ++i) ctx->module_cfg.yuv_off[i] = fix(off[i], 512.0);
}

// The effect is a 3x3 matrix e plus an offset o on RGB, folded into the RGB-to-YUV step: the
// stored matrix is m * e and the offset grows by m * o. Modes without a case keep e as identity
// and store the plain colour-space matrix.
void colour_effect(isp_ctx_t* ctx) {
  Mat m, e = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, out;
  double off[3], o[3] = {0, 0, 0};
  colour_space(ctx, m, off);
  const double a = 2.0 / 3.0;
  switch (ctx->settings.ir_mode) {
    case 1:
      // Three equal rows make R, G and B the same, and since the chroma rows of the tables sum to
      // about zero, the picture turns grey.
      for (auto& row : e) row[0] = 0.3, row[1] = 0.6, row[2] = 0.1;
      break;
    case 2:
      // Each channel becomes 2 - x. In colour space 0 the luma row sums to 1024, so the luma
      // offset becomes 2.0, stored as 1023 after saturation, while the chroma offsets stay at 512.
      for (int i = 0; i < 3; ++i) e[i][i] = -1, o[i] = 2;
      break;
    case 3: {
      const Mat sepia = {{0.393, 0.769, 0.189}, {0.349, 0.686, 0.168}, {0.272, 0.534, 0.131}};
      std::memcpy(e, sepia, sizeof e);
      break;
    }
    case 4: e[0][0] = 1.5, e[1][1] = e[2][2] = a; break;
    case 5: e[1][1] = 1.5, e[0][0] = e[2][2] = a; break;
    case 6: e[2][2] = 1.5, e[0][0] = e[1][1] = a; break;
    default: break;
  }
  mul(m, e, out);
  for (int r = 0; r < 3; ++r) off[r] += m[r][0] * o[0] + m[r][1] * o[1] + m[r][2] * o[2];
  store_yuv(ctx, out, off);
}

// Rotates the two chroma rows by the hue angle in degrees and leaves luma alone. It starts again
// from the colour-space table, so its result replaces what colour_effect stored and does not build
// on it.
void hue(isp_ctx_t* ctx) {
  Mat m, out;
  double off[3];
  colour_space(ctx, m, off);
  const double t = ctx->settings.hue * 3.1415926 / 180.0, c = std::cos(t), s = std::sin(t);
  const Mat h = {{1, 0, 0}, {0, c, s}, {0, -s, c}};
  // Moves the centre of rotation to the neutral chroma point (1, 1). At 90 degrees c = 0 and s =
  // 1, so u is (0, 0, 2) and chroma offsets of (1, 1) come out as (1, 1) again.
  const double u[3] = {0, 1 - c - s, 1 - c + s};
  mul(h, m, out);
  double o[3];
  for (int r = 0; r < 3; ++r) o[r] = h[r][0] * off[0] + h[r][1] * off[1] + h[r][2] * off[2] + u[r];
  store_yuv(ctx, out, o);
  ISP_LIB_DBG(0x20, "color_space:%d.", ctx->settings.color_space);
}

// The first four bytes of the parameter block select the group that SetParams handles. Callers
// fill the settings in the block first; with the AE missing or incomplete the call does nothing.
void ae_group(isp_ctx_t* ctx, uint32_t group) {
  if (ctx->ae.entity == nullptr || ctx->ae.ops == nullptr || ctx->ae.ops->SetParams == nullptr || !ctx->ae.param)
    return;
  std::memcpy(ctx->ae.param, &group, 4);
  ctx->ae.ops->SetParams(ctx->ae.entity, ctx->ae.param, &ctx->ae.result);
}

// Maps a window coordinate from -1000..1000 to 0..size. For a size of 1920, 0 gives 960 and 500
// gives 1440; multiplying before dividing keeps the precision.
uint32_t span(uint32_t size, int32_t a) { return size * static_cast<uint32_t>(a + 1000) / 2000; }

void ae_metering(isp_ctx_t* ctx) {
  isp_module_cfg& m = ctx->module_cfg;
  const isp_user_settings& s = ctx->settings;
  const uint32_t W = ctx->sensor_info.width, H = ctx->sensor_info.height;
  if (s.ae_metering_mode == 2) {
    auto* p = static_cast<ae_param_t*>(ctx->ae.param);
    if (p == nullptr) {
      isp::log_line("[ISP_ERR]%s, line: %d,ae is not init, please init first!\n", "__set_ae_metering_mode", __LINE__);
    } else {
      p->settings.metering_mode = s.ae_metering_mode;
      std::copy(std::begin(s.ae_window), std::end(s.ae_window), p->settings.roi);
      ae_group(ctx, 3);
    }
    // The hardware window is worked out even when the AE is missing and only the log line was
    // written above.
    const uint32_t a0 = span(W, s.ae_window[0]), a1 = span(W, s.ae_window[2]);
    const uint32_t b0 = span(H, s.ae_window[1]), b1 = span(H, s.ae_window[3]);
    // The area is split into 24 x 16 cells of limited size. With a width of 1920 and a window of
    // -500..500 the edges are 480 and 1440, the cell is 40 wide and the start is 1440 - 960 = 480.
    const uint32_t w = std::clamp<uint32_t>((a1 - a0) / 24, 4, 112), h = std::clamp<uint32_t>((b1 - b0) >> 4, 4, 168);
    m.ae_win = {static_cast<uint16_t>(w), static_cast<uint16_t>(h), static_cast<uint16_t>(std::min(W, a1 - 24 * w)),
                static_cast<uint16_t>(std::min(H, b1 - 16 * h))};
  } else {
    if (auto* p = static_cast<ae_param_t*>(ctx->ae.param)) p->settings.metering_mode = s.ae_metering_mode;
    m.ae_win = {static_cast<uint16_t>(W / 24), static_cast<uint16_t>(H >> 4), static_cast<uint16_t>((W % 24) / 2),
                static_cast<uint16_t>((H % 16) / 2)};
  }
  m.hist_win = {static_cast<uint16_t>(W), static_cast<uint16_t>(H), 0, 0};
  // config_wdr builds its companding tables only while this count is below 100, so zeroing it lets
  // them be built again.
  ctx->frame_cnt[FRM_AE] = 0;
}

void af_metering(isp_ctx_t* ctx) {
  isp_module_cfg& m = ctx->module_cfg;
  const isp_user_settings& s = ctx->settings;
  const uint32_t W = ctx->sensor_info.width, H = ctx->sensor_info.height;
  if (s.af_metering_mode == 2) {
    const uint32_t x = span(W, s.af_window[0]), y = span(H, s.af_window[1]);
    m.af_win = {static_cast<uint16_t>(span(W, s.af_window[2]) - x), static_cast<uint16_t>(span(H, s.af_window[3]) - y),
                static_cast<uint16_t>(x), static_cast<uint16_t>(y)};
    // A user window is measured as one single cell; otherwise the frame is covered by a 24 x 16
    // grid that starts at the origin.
    m.af_cols = m.af_rows = 1;
  } else {
    m.af_win = {static_cast<uint16_t>(W / 24), static_cast<uint16_t>(H / 16), 0, 0};
    m.af_cols = 24;
    m.af_rows = 16;
  }
  ctx->frame_cnt[FRM_AF] = 0;
}

void attr8(isp_ctx_t* ctx) {
  auto* p = static_cast<ae_param_t*>(ctx->ae.param);
  if (p == nullptr) return;
  const int32_t* a = ctx->settings.attr8;
  // The first word is the AE target luminance (0 keeps the tuned one).
  if (a[0] > 0) p->settings.target = a[0];
  p->again_range[0] = a[1];
  p->again_range[1] = a[2];
  p->dgain_range[0] = a[3] * 4;
  p->dgain_range[1] = a[4] * 4;
  // Group 1 is sent last so that SetParams sees the target and both gain ranges written above.
  ae_group(ctx, 1);
}

}  // namespace

void config_awb_window(const int32_t win[4], uint32_t W, uint32_t H, isp_win* out) {
  const auto axis = [](uint32_t size, int32_t lo, int32_t hi, uint32_t max_cell, uint16_t* cell, uint16_t* start) {
    const uint32_t a0 = span(size, lo), s = span(size, hi) - a0;
    const uint32_t c = std::clamp<uint32_t>(s >> 5, 4, max_cell);
    *cell = static_cast<uint16_t>(c);
    *start = static_cast<uint16_t>(std::min(size, a0 + (s - 32 * c) / 2));
  };
  axis(W, win[0], win[2], 112, &out->width, &out->hstart);
  axis(H, win[1], win[3], 168, &out->height, &out->vstart);
}

void isp_apply_changes(isp_ctx_t* ctx) {
  if (ctx == nullptr) return;
  // The pending bits are fetched once and all the tests below work on this copy.
  const uint32_t bits = isp_take_changes(ctx);
  if (bits & ISP_CHANGE_SCENE) ae_group(ctx, 1);
  if (bits & ISP_CHANGE_WB) {
    config_awb_window(ctx->settings.third_window, ctx->sensor_info.width, ctx->sensor_info.height,
                      &ctx->module_cfg.awb_win);
    ctx->frame_cnt[FRM_AWB] = 0;
  }
  if (bits & ISP_CHANGE_FLICKER) {
    if (auto* a = static_cast<afs_entity*>(ctx->afs.param)) a->mode = ctx->flicker_mode;
    else isp::log_line("[ISP_ERR]%s, line: %d,afs is not init, please init first!\n", "__set_flicker_mode", __LINE__);
  }
  if (bits & ISP_CHANGE_IR) colour_effect(ctx);
  if (bits & ISP_CHANGE_AF_METER) af_metering(ctx);
  if (bits & ISP_CHANGE_AE_METER) ae_metering(ctx);
  // Runs after the IR step, so when both bits are set the hue matrix is the one that stays in yuv.
  if (bits & ISP_CHANGE_HUE) hue(ctx);
  if (bits & ISP_CHANGE_ATTR8) attr8(ctx);
}

void config_default_matrix(isp_ctx_t* ctx) {
  isp_module_cfg& m = ctx->module_cfg;
  // The limits lie a little outside the 2700 and 6500 K matrices, which bounds how far the
  // interpolation can extend past them.
  const int t = std::clamp(isp_ctx_color_temp(ctx), 2500, 7000);
  int16_t cm[3][12];
  std::memcpy(cm, ctx->cfg_area + kCfgCcmByte, sizeof cm);
  const int lo = t < 4000 ? 0 : 1, t0 = t < 4000 ? 2700 : 4000, t1 = t < 4000 ? 4000 : 6500;
  int16_t v[12];
  // At 5000 K the 4000 and 6500 K matrices are used, two fifths of the way along: coefficients of
  // 200 and 300 give 240.
  for (int i = 0; i < 12; ++i) v[i] = static_cast<int16_t>(isp_interp(t, t0, t1, cm[lo][i], cm[lo + 1][i]));
  const bool wdr = m.module_enable & ISP_FEATURES_WDR, rgb2rgb = m.module_enable & ISP_FEATURES_RGB2RGB;
  // With WDR on, the matrix is scaled up by the bits that ae_bits[1] lacks to 16. A value of 12
  // gives a shift of 4, so a unit coefficient of 256 becomes 4096.
  const int shift = wdr ? std::max(0, 16 - static_cast<int>(m.ae_bits[1])) : 0;
  if (!rgb2rgb) {
    std::fill(std::begin(v), std::end(v), 0);
    v[0] = v[4] = v[8] = static_cast<int16_t>(256 << shift);
  } else if (shift) {
    // Coefficients can be negative, hence a multiplication and not a left shift.
    for (int16_t& x : v) x = static_cast<int16_t>(x * (1 << shift));
  }
  std::copy(v, v + 9, m.ccm);
  std::copy(v + 9, v + 12, m.ccm_off);
  ISP_LIB_DBG(0x20, "Default Matrix = %d %d %d %d %d %d %d %d %d. Offset = %d %d %d.\n", v[0], v[1], v[2], v[3],
              v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]);
}

void config_color_matrix(isp_ctx_t* ctx) {
  if (ctx == nullptr) return;
  // The defog step scales m.ccm in place, so the matrix is rebuilt on each call; otherwise the
  // gain would pile up from one call to the next.
  config_default_matrix(ctx);
  isp_module_cfg& m = ctx->module_cfg;
  const isp_user_settings& s = ctx->settings;
  if (!s.defog_enable || s.defog_max < 4) {
    ISP_LIB_DBG(0x20, "Saturation Matrix = %d %d %d %d %d %d %d %d %d. Offset = %d %d %d.\n", m.ccm[0], m.ccm[1],
                m.ccm[2], m.ccm[3], m.ccm[4], m.ccm[5], m.ccm[6], m.ccm[7], m.ccm[8], m.ccm_off[0], m.ccm_off[1],
                m.ccm_off[2]);
    return;
  }
  const int mx = s.defog_max, target = std::clamp(s.defog_level, 0, mx);
  int cur = ctx->defog_last;
  ctx->defog_changing = 0;
  // Moves by 6 per call and only while more than 16 away from the target, which prevents hunting.
  // From 100 towards 120 it steps to 106 and stops there.
  if (cur + 16 < target) cur += 6, ctx->defog_changing = 1;
  else if (target < cur - 16) cur -= 6, ctx->defog_changing = 1;
  cur = std::clamp(cur, 1, mx);
  // Mode 1 skips the ramp and takes the level directly, up to twice defog_max.
  if (s.defog_mode == 1) cur = std::min(std::max(s.defog_level, 1), 2 * mx);
  // While the AE step ratio differs from 256 the strength already applied is held.
  if (ctx->ae.result.step_ratio != 256) cur = ctx->defog_applied;
  // The strength divides by 1023 - value: keep it a positive divisor.
  cur = std::clamp(cur, 1, 1022);
  // This is 1023 * 256 / (1023 - cur), a gain with 8 fraction bits. For cur = 100 it is 283, so a
  // coefficient of 256 becomes 283 and each offset becomes -4 * 110 = -440.
  const int64_t k = 0x3FF00 / (1023 - cur);
  for (int16_t& c : m.ccm) c = static_cast<int16_t>((k * c) >> 8);
  // The offsets interpolated from the configuration are replaced here, not scaled.
  for (int16_t& o : m.ccm_off) o = static_cast<int16_t>(-4 * ((k * cur) >> 8));
  ctx->defog_last = ctx->defog_applied = cur;
  ISP_LIB_DBG(0x20, "Defog Matrix = %d %d %d %d %d %d %d %d %d. Offset = %d %d %d.\n", m.ccm[0], m.ccm[1], m.ccm[2],
              m.ccm[3], m.ccm[4], m.ccm[5], m.ccm[6], m.ccm[7], m.ccm[8], m.ccm_off[0], m.ccm_off[1], m.ccm_off[2]);
}
