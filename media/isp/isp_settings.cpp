// User settings of the ISP context: their defaults, one setter per control
// of the capture node (dispatched from the ISP thread's control events) and
// the attribute calls of the media platform. Setters store a value and,
// where the value changes, raise the change bit the next per-frame run
// applies; bits are raised with an atomic fetch_or, so setters on the media
// platform's threads and on the ISP thread never lose each other's bits.
#include "isp_settings.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "ae.h"
#include "awb.h"
#include "isp_log.h"

namespace {

// Control ids the standard header may lack.
constexpr uint32_t kCidAutoFocusRange = 0x9A091F;

// Callers write the setting before raising its bit. The release here pairs with the acquire in
// isp_take_changes, so a run that sees the bit also sees the new value.
void raise(isp_ctx_t* ctx, uint32_t bit) { ctx->isp_3a_change_flags.fetch_or(bit, std::memory_order_acq_rel); }

// Stores v; raises `bit` only when the value changed.
void store(isp_ctx_t* ctx, int32_t& field, int32_t v, uint32_t bit) {
  if (field == v) return;
  field = v;
  if (bit) raise(ctx, bit);
}

// Names the function by hand, because __func__ would print this helper's name in the log.
void unknown() { isp::log_line("[ISP_ERR]%s, line: %d,Unknown ctrl.\n", "__isp_ctrl_process", __LINE__); }

// Starts a focus run at once through the AF's SetParams instead of waiting for the next per-frame
// run, so callers set their focus fields first.
void af_trigger(isp_ctx_t* ctx) {
  if (ctx->af.param == nullptr || ctx->af.ops == nullptr || ctx->af.ops->SetParams == nullptr) {
    isp::log_line("[ISP_ERR]%s, line: %d,af is not init, please init first!\n", __func__, __LINE__);
    return;
  }
  const uint32_t group = 1, trigger = 1;
  // Only the words at bytes 0 and 12 of the AF record are changed; the others reach SetParams as
  // they were.
  std::memcpy(ctx->af.param, &group, 4);
  std::memcpy(static_cast<uint8_t*>(ctx->af.param) + 12, &trigger, 4);
  ctx->af.ops->SetParams(ctx->af.entity, ctx->af.param, ctx->af.result);
}

}  // namespace

// Writes the fields directly and raises no change bits. Settings not listed, such as hue, iso,
// scene_mode and color_temp, keep what the context held.
void isp_settings_defaults(isp_ctx_t* ctx) {
  isp_user_settings& s = ctx->settings;
  s.ev_bias = 0;
  s.flash_mode = 5;
  s.exp_mode = 0;
  s.ae_metering_mode = 3;
  const int32_t full[4] = {-1000, -1000, 1000, 1000};
  std::copy(full, full + 4, s.ae_window);
  std::copy(full, full + 4, s.af_window);
  std::copy(full, full + 4, s.third_window);
  s.iso_mode = 1;
  ctx->flicker_mode = 3;
  s.ae_metering_state = 0;
  s.focus_mode = 1;
  s.af_metering_mode = 1;
  s.focus_range = 0;
  s.af_stop = 0;
  s.wb_mode = 1;
  std::fill(std::begin(s.manual_gain), std::end(s.manual_gain), 256);
  s.contrast = 0;
  s.saturation = 100;
  s.sharpness = 100;
  s.brightness = 0;
  s.denoise = 50;
  s.wdr_level = 0;
  s.denoise_3d = 50;
  // Only a flag of exactly 1 selects mode 1, so ir_flag has to be set before the defaults are
  // loaded.
  s.ir_mode = ctx->ir_flag == 1 ? 1 : 0;
  std::fill(std::begin(s.spare), std::end(s.spare), 0);
  // The picture words this configuration has no entries for: BT.601
  // limited-range output, no defog, the AWB's colour temperature.
  s.color_space = 3;
  s.defog_enable = s.defog_mode = s.defog_level = s.defog_max = 0;
  s.fixed_ct_enable = s.fixed_ct = 0;
  ctx->sensor_info.word_1023 = 1023;
  ctx->sensor_info.word_20 = 20;
  static const int32_t kThr[6] = {1540, 3080, 4928, 7392, 9240, 19712};
  // One row of four coefficients per threshold. The memcpy below copies all 24 values as one
  // block, so motion_coef must keep this 6 by 4 shape.
  static const int32_t kCoef[6][4] = {{52, 26, -26, -77}, {39, 26, 0, 0},     {52, 26, -26, -52},
                                      {52, 26, -26, -52}, {26, 13, -13, -26}, {-77, -26, 13, 26}};
  std::copy(kThr, kThr + 6, ctx->motion_thr);
  std::memcpy(ctx->motion_coef, kCoef, sizeof kCoef);
  std::fill(std::begin(ctx->motion_out), std::end(ctx->motion_out), 0);
  ctx->motion_prev = 0;
  std::memset(ctx->stats_block + ISP_STATS_BLOCK_SIZE - 4, 0, 4);
  // Skipped while the context has no AWB record, so last_gain is preset only when the record is
  // attached before this call.
  if (auto* awb = static_cast<awb_entity*>(ctx->awb.param))
    std::fill(std::begin(awb->last_gain), std::end(awb->last_gain), 256);
}

// These setters store v without a range check. Moving contrast from 0 to 10 raises its bit;
// sending 10 again raises nothing.
void isp_s_brightness(isp_ctx_t* c, int32_t v) { store(c, c->settings.brightness, v, ISP_CHANGE_BRIGHT); }
void isp_s_contrast(isp_ctx_t* c, int32_t v) { store(c, c->settings.contrast, v, ISP_CHANGE_CONTRAST); }
void isp_s_saturation(isp_ctx_t* c, int32_t v) { store(c, c->settings.saturation, v, ISP_CHANGE_SATU); }
void isp_s_hue(isp_ctx_t* c, int32_t v) { store(c, c->settings.hue, v, ISP_CHANGE_HUE); }
void isp_s_sharpness(isp_ctx_t* c, int32_t v) { store(c, c->settings.sharpness, v, ISP_CHANGE_SHARP); }
void isp_s_wb_mode(isp_ctx_t* c, int32_t v) { store(c, c->settings.wb_mode, v, ISP_CHANGE_WB); }
void isp_s_scene_mode(isp_ctx_t* c, int32_t v) { store(c, c->settings.scene_mode, v, ISP_CHANGE_SCENE); }

// Selects mode 0 along with the temperature. If the mode is 0 already, no bit is raised, yet the
// new temperature still gets through, because isp_ctx_awb_frame copies color_temp before each run.
void isp_s_wb_temperature(isp_ctx_t* c, int32_t v) {
  c->settings.color_temp = v;
  store(c, c->settings.wb_mode, 0, ISP_CHANGE_WB);
}

// Raises the bit even when the mode is unchanged and puts the state back to 0, so repeating a
// request restarts the metering.
void isp_s_ae_metering_mode(isp_ctx_t* c, int32_t v) {
  c->settings.ae_metering_mode = v;
  c->settings.ae_metering_state = 0;
  raise(c, ISP_CHANGE_AE_METER);
}

// Turning auto focus off only records mode 0; neither the AF nor the per-frame run is notified.
// Turning it on clears an earlier stop before the trigger, since SetParams runs inside this call.
void isp_s_focus_auto(isp_ctx_t* c, int32_t v) {
  if (v == 0) {
    c->settings.focus_mode = 0;
    return;
  }
  c->settings.af_stop = 0;
  c->settings.focus_mode = 1;
  raise(c, ISP_CHANGE_AF_METER);
  af_trigger(c);
}

// Mode 2 marks the single start request. No change bit is raised; the direct trigger does the
// work.
void isp_s_auto_focus_start(isp_ctx_t* c) {
  c->settings.af_stop = 0;
  c->settings.focus_mode = 2;
  af_trigger(c);
}

void isp_s_af_metering_mode(isp_ctx_t* c, const int32_t* req) {
  isp::log_line("[ISP]isp_s_af_metering_mode");
  c->settings.af_metering_mode = req[0];
  // The four window words are read only for mode 2, so for other modes req may hold a single word
  // and the previous window stays.
  if (req[0] == 2) std::copy(req + 1, req + 5, c->settings.af_window);
  raise(c, ISP_CHANGE_AF_METER);
}

// A return of 0 means the id was recognised, not that the value took effect: an ISO index out of
// range, for instance, is dropped and still returns 0.
int isp_ctrl_process(isp_ctx_t* ctx, uint32_t id, int32_t value) {
  if (ctx == nullptr) return -1;
  isp_user_settings& s = ctx->settings;
  switch (id) {
    case V4L2_CID_BRIGHTNESS: isp_s_brightness(ctx, value); return 0;
    case V4L2_CID_CONTRAST: isp_s_contrast(ctx, value); return 0;
    case V4L2_CID_SATURATION: isp_s_saturation(ctx, value); return 0;
    case V4L2_CID_HUE: isp_s_hue(ctx, value); return 0;
    // Both controls write the same mode number, so switching automatic white balance off (0) gives
    // the mode that isp_s_wb_temperature also selects.
    case V4L2_CID_AUTO_WHITE_BALANCE:
    case V4L2_CID_AUTO_N_PRESET_WHITE_BALANCE: isp_s_wb_mode(ctx, value); return 0;
    case V4L2_CID_WHITE_BALANCE_TEMPERATURE: isp_s_wb_temperature(ctx, value); return 0;
    case V4L2_CID_SHARPNESS: isp_s_sharpness(ctx, value); return 0;
    case V4L2_CID_AUTOGAIN:
    case V4L2_CID_ISO_SENSITIVITY_AUTO: s.iso_mode = value; return 0;
    // Only switching it on has an effect, which is to return the brightness to 0; switching it off
    // leaves the level alone.
    case V4L2_CID_AUTOBRIGHTNESS:
      if (value == 1) isp_s_brightness(ctx, 0);
      return 0;
    case V4L2_CID_ILLUMINATORS_1: s.flash_mode = value ? 2 : 0; return 0;
    // Accepted without effect, so that they do not end in the unknown-control error.
    case V4L2_CID_ILLUMINATORS_2:
    case V4L2_CID_3A_LOCK: return 0;
    case V4L2_CID_FOCUS_ABSOLUTE: s.focus_pos = value; return 0;
    case V4L2_CID_FOCUS_RELATIVE: s.focus_step = value; return 0;
    case V4L2_CID_FOCUS_AUTO: isp_s_focus_auto(ctx, value); return 0;
    // The value is a menu index, not a sensitivity: index 3 selects ISO 800.
    case V4L2_CID_ISO_SENSITIVITY: {
      static const int32_t kIso[7] = {100, 200, 400, 800, 1600, 3200, 6400};
      if (value >= 0 && value < 7) s.iso = kIso[value];
      return 0;
    }
    case V4L2_CID_EXPOSURE_METERING: isp_s_ae_metering_mode(ctx, value); return 0;
    case V4L2_CID_SCENE_MODE: isp_s_scene_mode(ctx, value); return 0;
    case V4L2_CID_AUTO_FOCUS_START: isp_s_auto_focus_start(ctx); return 0;
    // The flag stays up until auto focus is switched on or started again. Nothing is triggered
    // here.
    case V4L2_CID_AUTO_FOCUS_STOP:
      s.af_stop = 1;
      s.focus_mode = 1;
      return 0;
    case kCidAutoFocusRange: s.focus_range = value; return 0;
    default:
      // Remaining ids are offered to the exposure handler first; only what it refuses is reported
      // as unknown.
      if (isp_ctrl_exposure(ctx, id, value) == 0) return 0;
      unknown();
      return -1;
  }
}

// The caller's buffer must fit the type: 4 bytes for single words, 8 for type 7, and the full
// array for types 8 and 10. Type 0 succeeds and leaves the buffer untouched.
int isp_attr_get(isp_ctx_t* ctx, int type, void* buf) {
  if (ctx == nullptr || buf == nullptr) return -1;
  const isp_user_settings& s = ctx->settings;
  auto put = [buf](const void* src, size_t n) { std::memcpy(buf, src, n); };
  switch (type) {
    case 0: return 0;
    case 1: put(&ctx->ae.result.DGAIN, 4); return 0;
    case 2: put(&s.wdr_level, 4); return 0;
    case 3: put(&s.denoise, 4); return 0;
    case 4: put(&s.denoise_3d, 4); return 0;
    case 5: case 6: put(&s.attr_words[type - 5], 4); return 0;
    // Reads the gains the AWB computed, whereas a write of type 7 goes to manual_gain; a value
    // written need not read back.
    case 7: put(ctx->awb.result.wb_gain, 8); return 0;
    case 8: put(s.attr8, sizeof s.attr8); return 0;
    case 9: put(&s.ir_mode, 4); return 0;
    case 10: put(s.ae_window, sizeof s.ae_window); return 0;
    case 12: put(&ctx->awb.result.color_temp, 4); return 0;
    case 13: put(&ctx->ae.result.ev_set.ev_idx, 4); return 0;
    default:
      isp::log_line("[ISP_ERR]%s, line: %d,Unknown ctrl.\n", "isp_get_attr_cfg", __LINE__);
      return -1;
  }
}

int isp_attr_set(isp_ctx_t* ctx, int type, const void* buf) {
  if (ctx == nullptr || buf == nullptr) return -1;
  isp_user_settings& s = ctx->settings;
  // Buffer bytes each type carries (window requests: mode and four words).
  const size_t size = type == 8 || type == 11 ? 20 : type == 10 ? 16 : type == 7 ? 8 : 4;
  int32_t v[5] = {};
  // The buffer is read only for known types, as the length behind any other is not known. Type 12
  // therefore reaches the error case without a read.
  if (type >= 0 && type <= 11) std::memcpy(v, buf, size);
  switch (type) {
    case 0: case 1: return 0;
    case 2: s.wdr_level = v[0]; return 0;
    case 3: s.denoise = v[0]; return 0;
    case 4: s.denoise_3d = v[0]; return 0;
    case 5: case 6: s.attr_words[type - 5] = v[0]; return 0;
    case 7: std::memcpy(s.manual_gain, buf, 8); return 0;
    // The same rule as store(), applied to a whole array: equal contents raise no bit. The array
    // must fit in the 20 bytes of v.
    case 8:
      if (std::memcmp(s.attr8, v, sizeof s.attr8) != 0) {
        std::memcpy(s.attr8, v, sizeof s.attr8);
        raise(ctx, ISP_CHANGE_ATTR8);
      }
      return 0;
    case 9: store(ctx, s.ir_mode, v[0], ISP_CHANGE_IR); return 0;
    // A new window also forces metering mode 2. Sending the current window again changes nothing,
    // so it does not bring mode 2 back after another mode was chosen.
    case 10:
      if (std::memcmp(s.ae_window, v, sizeof s.ae_window) != 0) {
        s.ae_metering_mode = 2;
        std::memcpy(s.ae_window, v, sizeof s.ae_window);
        s.ae_metering_state = 0;
        raise(ctx, ISP_CHANGE_AE_METER);
      }
      return 0;
    // The five words of v match the request layout: the mode, then the window.
    case 11: isp_s_af_metering_mode(ctx, v); return 0;
    default:
      isp::log_line("[ISP_ERR]%s, line: %d,Unknown ctrl.\n", "isp_set_attr_cfg", __LINE__);
      return -1;
  }
}

// Clearing and reading are one atomic step, so a bit raised meanwhile is either returned now or
// kept for the next call. Flags of 0x1003 return 0x003 and leave 0x1000.
uint32_t isp_take_changes(isp_ctx_t* ctx) {
  // Bits above 0x800 belong to nobody here: they stay.
  return ctx->isp_3a_change_flags.fetch_and(~ISP_CHANGE_ALL, std::memory_order_acq_rel) & ISP_CHANGE_ALL;
}
