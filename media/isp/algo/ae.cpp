// Auto exposure: the entity's hooks (init, SetParams, GetParams, Run) and the
// per-frame decision: the step gate, the automatic walk over the P-line by
// the metered luminance, the manual and fixed exposures, the sensor-delay
// test, and the staging that releases exposure, analog and digital gain
// (and the WDR ratios) after the sensor delays.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ae.h"
#include "isp_log.h"

namespace {

// log[i] = round(1000 log2(i + 1)).
struct LogTable {
  // A doubling is worth 1000 units: v[1] is 1000 and v[255] is 8000. auto_step subtracts two
  // entries to get a luminance ratio as a logarithm.
  int32_t v[256];
  LogTable() {
    for (int i = 0; i < 256; ++i) v[i] = static_cast<int32_t>(std::lround(1000.0 * std::log2(i + 1.0)));
  }
};
const LogTable kLog;

// Smoothing rows: floor(c (32 - r) / 32), at least 1 for c >= 1, with the
// listed cells one less.
struct SmoothTable {
  // The row is the speed, 0 being the fastest, and the column the wanted move in steps; the cell
  // is the move made now. Row 16 turns 10 into 10 * 16 / 32 = 5. Row 31 turns 20 into 0, raised to
  // 1 so that a slow walk still arrives.
  int8_t v[32][128];
  SmoothTable() {
    for (int r = 0; r < 32; ++r)
      for (int c = 0; c < 128; ++c) v[r][c] = static_cast<int8_t>(c == 0 ? 0 : std::max(1, c * (32 - r) / 32));
    static const int kLess[][2] = {{2, 16},  {2, 32},   {2, 48},   {2, 64},  {2, 80},  {2, 96},  {2, 112}, {4, 8},
                                   {4, 16},  {4, 32},   {4, 56},   {4, 64},  {4, 72},  {4, 104}, {4, 112}, {4, 120},
                                   {6, 16},  {6, 32},   {6, 64},   {17, 32}, {17, 64}, {17, 96}, {18, 16}, {18, 32},
                                   {18, 64}, {18, 112}, {19, 32},  {19, 64}, {25, 32}, {25, 64}};
    // For row 2, column 16 the formula gives 16 * 30 / 32 = 15, and the cell ends up as 14.
    for (const auto& c : kLess) --v[c[0]][c[1]];
  }
};
const SmoothTable kSmooth;

constexpr int32_t kCentre[64] = {4, 4,  8,  8,  8,  8,  4,  4, 4, 24, 32, 32, 32, 32, 24, 4,
                                 8, 32, 48, 56, 56, 48, 32, 8, 8, 32, 56, 64, 64, 56, 32, 8,
                                 8, 32, 56, 64, 64, 56, 32, 8, 8, 32, 48, 56, 56, 48, 32, 8,
                                 4, 24, 32, 32, 32, 32, 24, 4, 4, 4,  8,  8,  8,  8,  4,  4};
constexpr int32_t kLower[64] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                2, 2, 2, 2, 2, 6, 6, 2, 2, 2, 2, 2, 4, 6, 6, 4, 2, 2, 2, 2, 4, 4,
                                4, 4, 2, 2, 2, 4, 4, 4, 4, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2, 2};

// Publishes a whole set in one go, without waiting for the sensor delays.
void copy_set(const ae_ev_set& s, ae_result_t* r) {
  r->EXP_TIME = s.exp_time;
  r->AGAIN = s.again;
  r->DGAIN = s.dgain;
  r->TGAIN = s.total_gain;
  r->EXP_LINES = s.exp_line;
  r->EXP_LINES_IDEAL = s.exp_line_ideal;
  r->FNO = s.fno;
  r->FNO_SQ = s.fno_sq;
  r->LV = s.lv;
  r->EV = s.ev;
  r->tbl_idx = s.ev_idx;
}

// Line counts are in sixteenths of a line. Above one line they are rounded to whole lines: 100
// becomes 108 / 16 * 16 = 96, and 104 becomes 112. Counts up to 16 keep their fraction.
uint32_t lines_rounded(const ae_entity* e, uint64_t t) {
  uint32_t l = ae_lines_for_time(e, t, false);
  if (l > 16) l = (l + 8) / 16 * 16;
  return l;
}

// Gives microseconds, rounded to nearest. With hts 2200 and pclk 74250000, a count of 1600 is 100
// lines and yields 2963. A pclk of 0 is taken as 1 to avoid dividing by zero.
uint32_t time_of_lines(const ae_entity* e, uint32_t lines) {
  const double pclk = std::max(1, e->p.sensor.pclk);
  return static_cast<uint32_t>(lines / 16.0 * 1000000.0 * e->p.sensor.hts / pclk + 0.5);
}

// Gain limit from the ISO setting (ISO mode 0), stored as the manual gain.
int32_t iso_gain(ae_entity* e) {
  // The settings themselves are changed here: the derived gain replaces st.gain, and an ISO below
  // 100 with no gain set becomes 100 with gain 16.
  ae_settings& st = e->p.settings;
  if (st.iso_sensitivity < 100) {
    isp::log_line("[ISP_WARN]iso_sensitivity = %d, iso_sensitivity must > 100!\n", st.iso_sensitivity);
    if (st.gain == 0) {
      st.iso_sensitivity = 100;
      st.gain = 16;
    }
    return st.gain;
  }
  // With a factor of 16, ISO 400 gives 400 * 16 / 100 = 64, four times the minimum of 16. The
  // inner max keeps the clamp bounds in order when gain_max is below 16.
  const int32_t g = std::clamp(st.iso_sensitivity * e->p.iso_gain_factor / 100, 16, std::max(16, e->p.sensor.gain_max));
  st.gain = g;
  return g;
}

// The exposure of step `i` into the result (also SetParams 2).
void apply_step(ae_entity* e, ae_result_t* r, int i) {
  const ae_param_t& p = e->p;
  int tbl = (p.settings.flicker_tbl == 1 || p.settings.flicker_tbl == 2) ? p.settings.flicker_tbl : 0;
  // At 59 frames per second or more, near_max gives up the flicker table for table 0 within 50
  // steps of the top. The position is read from ev_set_last before that is overwritten below.
  if (p.near_max && e->frame_rate_max >= 59 && r->tbl_max_idx - static_cast<int>(r->ev_set_last.ev_idx) < 50) tbl = 0;
  e->pline_used = e->pline[tbl];
  i = std::clamp(i, 0, std::max(0, r->tbl_max_idx - 1));
  // Kept from before the overwrite, so that the end of the function can tell whether the sensor
  // has anything new to take.
  const uint32_t prev_lines = r->ev_set.exp_line, prev_gain = r->ev_set.total_gain;
  r->ev_set_last = r->ev_set;
  // This copies the row, so the mode branches below can edit the set without touching the table.
  r->ev_set = e->pline_used[i];
  ae_ev_set& s = r->ev_set;
  const int lv_row = std::clamp(i + r->delta_exp_idx / 3, 0, r->tbl_max_idx);
  r->LV_adj = static_cast<int32_t>(e->pline_used[lv_row].lv);
  const uint64_t fsq = std::max<uint32_t>(1, s.fno_sq);
  const ae_ev_set& row0 = e->pline_used[0];
  if (p.settings.exp_mode == 2) {
    // Total gain is fsq * ev / 10000 / time with 256 as unity, so dividing by 2560000 gives the
    // time that needs no gain. With fsq 40000 and ev 640000 that is 10000; a limit of 5000 then
    // leaves a total gain of 512.
    uint64_t t = fsq * s.ev / 2560000;
    t = std::max<uint64_t>(t, row0.exp_time);
    if (p.settings.exp_time > 0) t = std::min<uint64_t>(t, static_cast<uint64_t>(p.settings.exp_time));
    s.exp_line = lines_rounded(e, t);
    s.exp_time = time_of_lines(e, s.exp_line);
    uint64_t total = fsq * s.ev / 10000 / std::max<uint32_t>(1, s.exp_time);
    total = std::clamp<uint64_t>(total, p.total_gain_range[0], std::max(p.total_gain_range[0], p.total_gain_range[1]));
    s.total_gain = static_cast<uint32_t>(total);
    // Splits the total gain between digital (unity 1024) and analog (unity 256). With gain_ratio 1
    // and a total of 4096, d is sqrt(4096 * 1024) = 2048 and the analog gain 4096 * 1024 / 2048 =
    // 2048.
    const uint64_t d = std::clamp<uint64_t>(static_cast<uint64_t>(std::sqrt(total * 1024.0 * p.gain_ratio)),
                                            p.dgain_range[0], p.dgain_range[1]);
    s.again = static_cast<uint32_t>(
        std::clamp<uint64_t>(total * 1024 / std::max<uint64_t>(1, d) / 16 * 16, p.again_range[0], p.again_range[1]));
    // Worked out again from the EV, so that digital gain takes up what the rounding of time and
    // analog gain left over.
    s.dgain = static_cast<uint32_t>(std::clamp<uint64_t>(
        s.ev / std::max<uint32_t>(1, s.exp_time) * fsq * 1024 / 10000 / std::max<uint32_t>(1, s.again),
        p.dgain_range[0], p.dgain_range[1]));
  } else if (p.settings.exp_mode == 3) {
    s.fno = ae_snap_fno(e, static_cast<uint32_t>(std::max(0, p.settings.fno)));
    s.fno_sq = s.fno * s.fno;
    const uint64_t f2 = std::max<uint32_t>(1, s.fno_sq);
    // The row's analog gain is kept, and the time makes up for the chosen aperture.
    const uint64_t t = f2 * s.ev / 10000 / std::max<uint32_t>(1, s.again);
    s.exp_line = lines_rounded(e, t);
    s.exp_time = time_of_lines(e, s.exp_line);
    s.total_gain = static_cast<uint32_t>(f2 * s.ev / 10000 / std::max<uint32_t>(1, s.exp_time));
  }
  if (p.settings.iso_mode == 0) {
    const uint64_t gain = static_cast<uint64_t>(iso_gain(e));
    // Caps the gain in bright scenes by how far the EV lies above the first row. With a gain of 64
    // the wish is 1024, but at twice the first row's EV the cap is 512, which keeps the time from
    // having to fall too short.
    const uint64_t by_ev = static_cast<uint64_t>(s.ev) * 256 / std::max<uint32_t>(1, row0.ev);
    s.again = static_cast<uint32_t>(std::min<uint64_t>(gain * 16, std::max<uint64_t>(256, by_ev)));
    const ae_ev_set& rowN = e->pline_used[std::max(0, r->tbl_max_idx - 1)];
    uint64_t t = fsq * s.ev / 10000 / std::max<uint32_t>(1, s.again);
    t = std::clamp<uint64_t>(t, row0.exp_time, std::max(row0.exp_time, rowN.exp_time));
    s.exp_time = static_cast<uint32_t>(t);
    s.exp_line = lines_rounded(e, t);
    s.dgain = 1024;
  }
  if (p.settings.wdr_flag) {
    // The long exposure becomes a multiple of the ratio in whole lines, so the short one is whole
    // lines too. With ratio 16 the unit is 256: 1000 drops to 768, and 768 / 16 = 48 is three
    // lines.
    const uint32_t ratio = p.wdr_ratio != 0 ? static_cast<uint32_t>(p.wdr_ratio) * 16 : 1;
    const uint32_t old_t = s.exp_time, old_d = s.dgain;
    s.exp_line = std::max(ratio, s.exp_line / ratio * ratio);
    s.exp_time = time_of_lines(e, s.exp_line);
    // Digital gain makes up for the time cut off: going from 1000 to 768 lifts 1024 to about 1365.
    s.dgain = std::max<uint32_t>(1024, static_cast<uint64_t>(old_t) * old_d / std::max<uint32_t>(1, s.exp_time));
  }
  const bool ratio_changed = p.settings.wdr_flag && r->wdr_ratio_cur != e->wdr_ratio_applied;
  e->wdr_ratio_applied = r->wdr_ratio_cur;
  // Restarting the count makes stage_outputs release the new set part by part. With no change it
  // is left alone, so the next decision is not held back.
  if (s.exp_line != prev_lines || s.total_gain != prev_gain || ratio_changed)
    e->sensor_delay_cnt = std::max({2, p.exp_delay, p.gain_delay});
}

void manual_step(ae_entity* e, ae_result_t* r) {
  const ae_param_t& p = e->p;
  const uint32_t prev_lines = r->ev_set.exp_line, prev_gain = r->ev_set.total_gain;
  r->ev_set_last = r->ev_set;
  ae_ev_set& s = r->ev_set;
  s.exp_time = static_cast<uint32_t>(std::max(1, p.settings.exp_time));
  s.again = static_cast<uint32_t>(std::clamp(p.settings.gain * 16, 256, 1536000));
  // fixed_total_gain acts as a floor for the reported total; the analog gain itself is not raised
  // by it.
  s.total_gain = static_cast<uint32_t>(std::max(p.fixed_total_gain, static_cast<int32_t>(s.again)));
  s.exp_line = lines_rounded(e, s.exp_time);
  s.fno = ae_snap_fno(e, static_cast<uint32_t>(std::max(0, p.settings.fno)));
  s.fno_sq = s.fno * s.fno;
  s.dgain = 1024;
  if (p.settings.wdr_flag) {
    const uint32_t ratio = p.wdr_ratio != 0 ? static_cast<uint32_t>(p.wdr_ratio) * 16 : 1;
    s.exp_line = std::max(ratio, s.exp_line / ratio * ratio);
    const uint32_t t = time_of_lines(e, s.exp_line);
    s.dgain = static_cast<uint32_t>(std::clamp<uint64_t>(
        static_cast<uint64_t>(p.settings.exp_time) * 1024 / std::max<uint32_t>(1, t), 1024, 16384));
    s.exp_time = t;
  }
  // The count starts at the exposure delay if the lines changed, at the gain delay if just the
  // gain did, and at 2 if neither, which still releases the digital gain.
  const bool lines_changed = s.exp_line != prev_lines, gain_changed = s.total_gain != prev_gain;
  if (!lines_changed && !gain_changed) e->sensor_delay_cnt = 2;
  else if (!lines_changed) e->sensor_delay_cnt = p.gain_delay;
  else e->sensor_delay_cnt = p.exp_delay;
}

// Line or gain sweep value for this frame; a sweep whose first and last are
// equal stays at its first value.
int32_t sweep_value(const ae_sweep& sw, uint32_t frame) {
  const int64_t span = static_cast<int64_t>(sw.last) - sw.first;
  if (span == 0) return sw.first;
  const int64_t per = std::max(1, sw.frames_per_step);
  // The sweep wraps before it reaches `last`. From 100 to 200 by 30, two frames per step, frame 9
  // gives 9 / 2 = 4 steps, 120 % 100 = 20 and so 120.
  int64_t off = (static_cast<int64_t>(frame) / per * sw.step) % span;
  return static_cast<int32_t>(sw.first + off);
}

void fixed_exposure(ae_entity* e, ae_result_t* r) {
  const ae_param_t& p = e->p;
  ae_ev_set s = r->ev_set;
  s.ev_idx = 10;
  s.again = s.total_gain = static_cast<uint32_t>(p.fixed_total_gain);
  s.exp_line = static_cast<uint32_t>(p.fixed_lines);
  s.dgain = 1024;
  if (p.line_sweep.enable) {
    s.exp_line = static_cast<uint32_t>(std::max(0, sweep_value(p.line_sweep, p.frame_id)));
    s.exp_time = time_of_lines(e, s.exp_line);
  }
  if (p.gain_sweep.enable) s.again = static_cast<uint32_t>(std::max(0, sweep_value(p.gain_sweep, p.frame_id)));
  // Both sets are made equal, so a later comparison of the two indices sees no move.
  r->ev_set = r->ev_set_last = s;
  copy_set(s, r);
}

int32_t auto_step(ae_entity* e, const isp_ae_stats_s* stats, ae_result_t* r) {
  ae_param_t& p = e->p;
  const ae_settings& st = p.settings;
  const uint32_t frame = p.frame_id;
  const uint32_t* factor = ae_factor_tbl();
  int32_t tol = st.tolerance ? st.tolerance : 3;
  // Starts at twice the tolerance and narrows over the first 80 frames: with 3 it is 5 at frame 40
  // and 3 from frame 80 on.
  if (frame < 80) tol = 2 * tol - static_cast<int32_t>(frame) * tol / 80;
  int64_t lum = ae_weighted_lum(e, stats, r);
  if (st.wdr_flag) {
    ae_wdr_ratio(e, stats, r);
  } else if (p.backlight_sw && st.metering_mode != 2) {
    // An empty histogram leaves its measure to the weighted average.
    const int64_t hist = ae_hist_mean(e, stats), back = ae_backlight_lum(e, stats, r);
    // The weighted average counts for half, the other two measures for a quarter each.
    lum = ((hist >= 0 ? hist : lum) + 2 * lum + (back >= 0 ? back : lum)) / 4;
  }
  r->weight_lum = static_cast<int32_t>(lum / 256);
  int64_t target = st.target;
  // Each unit of compensation moves comp_step entries in the factor table, whose values are
  // thousandths: a setting of 2 with the default 4 multiplies the target by factor[8] / 1000.
  // Settings beyond 4 either way are ignored.
  const int32_t cs = p.comp_step ? p.comp_step : 4;
  if (st.exp_comp > 0 && st.exp_comp <= 4) {
    target = target * factor[std::clamp(st.exp_comp * cs, 0, AE_PLINE_STEPS - 1)] / 1000;
  } else if (st.exp_comp < 0 && st.exp_comp >= -4) {
    target = target * 1000 / factor[std::clamp(-st.exp_comp * cs, 0, AE_PLINE_STEPS - 1)];
  }
  if (p.forced_target_word == 1) target = p.forced_target;
  if (target == 0) target = 128;
  r->ae_target = static_cast<int32_t>(std::clamp<int64_t>(target - p.target_offset, 0, target));
  // One table step is 40 log units, so 25 steps make a doubling. Target 127 against luminance 63
  // gives (7000 - 6000 + 20) / 40 = 25. A positive result means too dark. The division truncates
  // towards zero, so the reverse case gives -24.
  int32_t delta = (kLog.v[std::clamp(r->ae_target, 1, 255)] - kLog.v[std::clamp(r->weight_lum, 1, 255)] + 20) / 40;
  r->delta_exp_idx = delta;
  ISP_LIB_DBG(0x1, "isp%d ae_target %d, pic_lum %d, weight_lum %d, delta_exp_idx %d, ae_delay %d, AE_TOLERANCE %d\n",
              p.isp_id, r->ae_target, r->pic_lum, r->weight_lum, delta, p.ae_delay, tol);
  if (st.calib_switch != 1) {
    r->calib_sum = 0;
  } else if (st.calib_mode == 1 || st.calib_mode == 3) {
    if (st.calib_point == 1) e->calib_lum[0] = r->pic_lum;
    if (st.calib_point == 3) e->calib_lum[1] = r->pic_lum;
    r->calib_sum += delta;
  }
  if (std::abs(delta) < tol) {
    e->out_of_tol_cnt = 0;
    delta = 0;
  } else if (++e->out_of_tol_cnt < p.ae_delay) {
    delta = 0;
  }
  int32_t speed = st.metering_mode == 2 ? st.speed[3]
                  : st.scene_mode == 1  ? st.speed[1]
                  : st.scene_mode == 2  ? st.speed[2]
                                        : st.speed[0];
  speed = std::clamp(speed, 0, 31);
  // Early frames use a faster row to settle sooner: speed 10 becomes 10 + 3 - 8 = 5 at frame 35.
  if (frame < 80) speed = std::clamp(speed + static_cast<int32_t>(frame) / 10 - 8, 0, 31);
  const int32_t mag = kSmooth.v[speed][std::min(std::abs(delta), 127)];
  const int32_t smoothed = delta < 0 ? -mag : mag;
  const int32_t cur = static_cast<int32_t>(r->ev_set.ev_idx);
  const int32_t top = std::max(0, r->tbl_max_idx - 1);
  // target_idx records where the full move would end, while idx is the smoothed step applied now.
  r->target_idx = std::clamp(cur + delta, 0, top);
  const int32_t idx = std::clamp(cur + smoothed, 0, top);
  ISP_LIB_DBG(0x1, "delta_exp_idx_smooth = %d, ev_set_last.ev_idx = %d, ev_set.ev_idx = %d, exp_idx = %d\n", smoothed,
              r->ev_set_last.ev_idx, cur, idx);
  apply_step(e, r, idx);
  // At either end of the table the ratio is reported as 256, meaning no change.
  if (idx == 0 || idx == top || cur + smoothed < 0) return 256;
  const int32_t ratio = smoothed >= 0 ? static_cast<int32_t>(factor[std::min(smoothed, AE_PLINE_STEPS - 1)] * 256 / 1000)
                                      : static_cast<int32_t>(256000 / factor[std::min(-smoothed, AE_PLINE_STEPS - 1)]);
  // A factor of 2000 gives 512, twice the brightness; the clamp keeps the result between a quarter
  // and two and a half times.
  return std::clamp(ratio, 64, 640);
}

// The WDR words of the staging: the ratios start at the sensor's own for
// the first frames, the ISP takes the current ratio with the digital gain,
// and the short exposure follows the sensor's ratio.
void stage_wdr(ae_entity* e, ae_result_t* r, bool testing) {
  const ae_param_t& p = e->p;
  if (e->sensor_delay_cnt == 2 && !testing) r->wdr_ratio_isp = r->wdr_ratio_cur;
  r->sensor_wdr[0] = p.wdr_words[0] * 256;
  r->sensor_wdr[1] = p.wdr_words[1] * 256;
  if (p.frame_id <= 10) r->wdr_ratio_sensor = r->wdr_ratio_isp = r->wdr_ratio_cur = p.wdr_ratio * 16;
  // A ratio of 0 divides by 1: the short exposure is then the long one.
  const uint32_t div = std::max(1, r->wdr_ratio_sensor / 16);
  r->ev_set_short = r->ev_set;
  r->ev_set_short.exp_time /= div;
  r->ev_set_short.exp_line /= div;
}

// Releases each part of the exposure when the delay count reaches its delay.
void stage_outputs(ae_entity* e, ae_result_t* r, bool at_once) {
  const ae_param_t& p = e->p;
  const ae_ev_set& s = r->ev_set;
  // The slowest part goes first so that all take effect together. With delays of 4 for exposure
  // and 3 for gain, the count starts at 4: time goes out in the deciding frame, analog gain in the
  // next and digital gain in the one after.
  const int c = e->sensor_delay_cnt;
  const bool testing = p.delay_test_enable && p.frame_id >= 3 && p.ae_enable;
  // Has to run before the releases below, which copy the short exposure it prepares.
  if (p.settings.wdr_flag) stage_wdr(e, r, testing);
  if (at_once || c == 2) {
    r->DGAIN = s.dgain;
    r->short_dgain = s.dgain;
  }
  if (at_once || c == p.gain_delay) {
    r->AGAIN = s.again;
    r->short_again = s.again;
  }
  if (at_once || c == p.exp_delay) {
    r->EXP_TIME = s.exp_time;
    r->EXP_LINES = s.exp_line;
    r->EXP_LINES_IDEAL = s.exp_line_ideal;
    r->FNO = s.fno;
    r->FNO_SQ = s.fno_sq;
    r->short_exp_time = r->ev_set_short.exp_time;
    r->short_exp_line = r->ev_set_short.exp_line;
    if (p.settings.wdr_flag && !at_once && p.frame_id > 10) r->wdr_ratio_sensor = r->wdr_ratio_cur;
  }
  // These describe the set just decided, even while its parts are still being released.
  r->TGAIN = s.total_gain;
  r->LV = s.lv;
  r->EV = s.ev;
  r->tbl_idx = s.ev_idx;
  // Counts on below zero once everything is out; decision_due waits for that.
  --e->sensor_delay_cnt;
}

bool decision_due(ae_entity* e) {
  const ae_param_t& p = e->p;
  ISP_LIB_DBG(0x1, "ae_interval_frame: %d, sensor_delay_cnt: %d.\n", e->ae_interval_frame, e->sensor_delay_cnt);
  if (e->sensor_delay_cnt >= 0) return false;
  const int32_t t = p.sensor.frame_ms ? p.sensor.frame_ms : 1;
  // Spaces decisions about 15 ms apart, within 1 to 3 frames: 33 ms frames give 1, 10 ms frames (5
  // + 15) / 10 = 2. ae_delay can raise the interval further.
  e->ae_interval_frame = std::max(std::clamp((t / 2 + 15) / t, 1, 3), p.ae_delay);
  // The subtraction is unsigned and relies on __ZqAeRun calling this from frame 3 on.
  if ((p.frame_id - 3) % static_cast<uint32_t>(std::max(1, e->ae_interval_frame)) != 0) return false;
  return p.settings.ae_lock == 0;
}

// Leaves the caller usable gains, lines and ratios when a run cannot take place for want of an
// entity or statistics.
void safe_defaults(ae_result_t* r) {
  r->AGAIN = 256;
  r->EXP_LINES = 100;
  r->DGAIN = 1024;
  r->wdr_ratio_sensor = r->wdr_ratio_isp = r->wdr_ratio_cur = 96;
  r->ev_set_short = r->ev_set;
  r->ev_set_short.exp_time /= 96;
  r->ev_set_short.exp_line /= 96;
}

int __ZqAeSetParams(void* entity, void* params, void* result) {
  auto* e = static_cast<ae_entity*>(entity);
  if (e == nullptr || params == nullptr) return -1;
  // The request is read from the entity's own record, which callers reach through __ZqAeGetParams;
  // `params` is just tested for null.
  const uint32_t type = e->p.type;
  if (type >= 4) {
    ISP_ERR("param->type = %d, ISP_AE_PARAM_TYPE_MAX = %d\n,", type, 4);
    return -1;
  }
  auto* r = static_cast<ae_result_t*>(result);
  switch (type) {
    case 0:
      ae_check_tbl(e);
      break;
    case 1:
      if (r == nullptr) return -1;
      ae_set_tbl(e, r);
      break;
    case 2:
      if (r == nullptr) return -1;
      apply_step(e, r, e->p.requested_idx);
      break;
    case 3:
      ae_build_roi_map(e);
      break;
  }
  return 0;
}

// Hands out the live record, not a copy, so what the caller writes there is what the other hooks
// read. It stays valid until ae_exit.
int __ZqAeGetParams(void* entity, void** out) {
  if (entity == nullptr || out == nullptr) return -1;
  *out = &static_cast<ae_entity*>(entity)->p;
  return 0;
}

int __ZqAeRun(void* entity, void* stats, void* result) {
  auto* e = static_cast<ae_entity*>(entity);
  auto* r = static_cast<ae_result_t*>(result);
  if (r != nullptr && (e == nullptr || stats == nullptr)) safe_defaults(r);
  if (e == nullptr || stats == nullptr || r == nullptr) {
    ISP_ERR("ae_core_obj param is NULL!\n");
    return -1;
  }
  const auto* st = static_cast<const isp_ae_stats_s*>(stats);
  ae_param_t& p = e->p;
  bool at_once = false;
  if (p.ae_enable == 0) {
    fixed_exposure(e, r);
    r->ae_state = 0;
    at_once = true;
  } else if (p.frame_id < 3) {
    // The first three frames hold the step already in the result and make no decision from the
    // statistics.
    apply_step(e, r, r->tbl_idx);
    r->ae_state = 0;
    r->backlight_weight = 32;
  } else if (p.delay_test_enable) {
    fixed_exposure(e, r);
    ae_delay_test(e, st, r);
    r->ae_state = 0;
    at_once = true;
  } else {
    if (decision_due(e)) {
      if (p.settings.exp_mode == 1) {
        // Saved before manual_step overwrites them, to tell a held exposure from a changed one.
        const uint32_t lines = r->ev_set.exp_line, gain = r->ev_set.total_gain;
        manual_step(e, r);
        // A manual exposure that stays is as steady as a held automatic one.
        r->step_ratio = lines == r->ev_set.exp_line && gain == r->ev_set.total_gain ? 256 : 0;
        // Outside ISO mode 0 the manual gain is not used, and the analog gain goes back to 256,
        // its minimum.
        if (p.settings.iso_mode != 0) {
          r->ev_set.again = 256;
          isp::log_line("[ISP_WARN]when exposure mode is manual, you must set manual gain.");
        }
      } else {
        r->step_ratio = auto_step(e, st, r);
      }
    }
    // 2 means the index has settled and 1 that it moved. Between decisions both sets stay as they
    // are, so the state holds too.
    r->ae_state = r->ev_set.ev_idx == r->ev_set_last.ev_idx ? 2 : 1;
  }
  // Runs every frame, with or without a decision, because the delay count advances only here.
  stage_outputs(e, r, at_once);
  ISP_LIB_DBG(0x1,
              "isp%d frame %d, EXP_LINES: %d, EXP_TIME: %d, AGAIN: %d, DGAIN: %d, TGAIN: %d, tbl_idx: %d, "
              "tbl_max_idx: %d, LV: %d, LV_adj:%d.\n",
              p.isp_id, p.frame_id, r->EXP_LINES, r->EXP_TIME, r->AGAIN, r->DGAIN, r->TGAIN, r->tbl_idx,
              r->tbl_max_idx, r->LV, r->LV_adj);
  return 0;
}

const isp_algo_ops kAeOps = {__ZqAeSetParams, __ZqAeGetParams, __ZqAeRun};

}  // namespace

void* ae_init(const isp_algo_ops** ops) {
  // Zeroed memory gives the fields not set below their starting value; calloc pairs with the free
  // in ae_exit.
  auto* e = static_cast<ae_entity*>(std::calloc(1, sizeof(ae_entity)));
  if (e == nullptr) {
    isp::log_line("[ISP_ERR]%s, line: %d,Ae Entity No memory!", "__IspAllocAeEntity", __LINE__);
    ISP_ERR("ae_init Error!\n");
    // `ops` is left untouched on failure, so callers must test the returned pointer first.
    return nullptr;
  }
  e->p.initialised = 1;
  e->p.ae_enable = 1;
  for (int32_t& w : e->bl_weight) w = 8;
  e->sensor_delay_cnt = 0;
  e->delay.test = 160;
  std::memcpy(e->map_centre, kCentre, sizeof kCentre);
  for (int32_t& w : e->map_uniform) w = 2;
  std::memcpy(e->map_lower, kLower, sizeof kLower);
  e->p.target_offset = 0;
  ae_factor_tbl();
  if (ops) *ops = &kAeOps;
  return e;
}

void ae_exit(void* entity) { std::free(entity); }

// The tuning tables 0..2 of the parameter record, from which SetParams 0
// takes the working tables.
ae_tbl* ae_working_tbls(void* entity) { return entity ? static_cast<ae_entity*>(entity)->p.scene_tbl : nullptr; }
