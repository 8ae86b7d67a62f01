// Exposure tables of the auto exposure: the choice of working AE tables from
// the tuning (SetParams 0) and the build of the three P-lines (normal, 50 Hz
// and 60 Hz anti-flicker) of 0.04 EV steps from the AE table (SetParams 1).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ae.h"
#include "isp_log.h"

namespace {

// Turns the rows of an AE table into steps that hold time, lines, f-number and gain split.
// ae_check_tbl has to run before ae_set_tbl, because it fills in empty scene tables and f-number
// steps that the build reads. For a step, ae_set_tbl finds the table row covering its exposure,
// fill_gains and finish_row complete the normal entry, and flicker_row derives the 50 Hz and 60 Hz
// entries from it. The digital gains are then rescaled and place_exposure loads a step into the
// result. Times are in microseconds, lines in 1/16 line, f-numbers in 1/100, and a digital gain of
// 1024 is unity.
constexpr int32_t kDefaultFnoStep[16] = {141, 145, 152, 163, 175, 190, 209, 233,
                                         266, 311, 379, 487, 657, 971, 1825, 3794};
// Mains lighting flickers at twice the mains frequency: 1/100 s and 1/120 s.
constexpr uint32_t kFlickerPeriodUs[2] = {10000, 8333};

// Twenty-five steps double the exposure, so v[25] is 2000. The 1e-6 keeps a power that lands a
// hair below a whole number from being truncated to one less.
struct FactorTable {
  uint32_t v[AE_PLINE_STEPS];
  FactorTable() {
    for (int k = 0; k < AE_PLINE_STEPS; ++k) v[k] = static_cast<uint32_t>(std::pow(2.0, 0.04 * k) * 1000.0 + 1e-6);
  }
};

// The first row lengthens the time at a fixed gain and the second raises the gain at a fixed time.
// The second starts where the first ends, which leaves no gap in exposure between them.
const ae_tbl kAeTblDef = {{{8000, 30, 256, 256, 266, 266}, {30, 30, 256, 6000, 266, 266}}, 2, 40, 0};

// The limit of 10 rows matches the array that ae_set_tbl converts into. Gains are compared in 64
// bits so that the scaled limit cannot overflow. With a gain_max of 0 no table passes, and
// ae_check_tbl falls back to the built-in one.
bool tbl_valid(const ae_tbl& t, int mode, int32_t gain_max) {
  if (t.length < 1 || t.length > 10) {
    isp::log_line("[ISP_ERR]%s, line: %d,AE table is invalid!\n", "ae_check_tbl", __LINE__);
    return false;
  }
  for (int i = 0; i < t.length; ++i) {
    const ae_tbl_row& r = t.rows[i];
    ISP_LIB_DBG(0x1, "AE table mode %d, ae_tbl[%d].min_exp = %d, %d, %d, %d\n", mode, i, r.min_exp, r.max_exp,
                r.min_gain, r.max_gain);
    if (r.min_exp <= 0 || r.max_exp <= 0 || r.min_gain <= 0 || r.max_gain <= 0 ||
        static_cast<int64_t>(r.min_gain) > static_cast<int64_t>(gain_max) * 256 ||
        static_cast<int64_t>(r.max_gain) > static_cast<int64_t>(gain_max) * 256) {
      isp::log_line("[ISP_ERR]%s, line: %d,AE table is invalid!\n", "ae_check_tbl", __LINE__);
      return false;
    }
  }
  return true;
}

// Table times are reciprocals: 30 gives 33333 us and 8000 gives 125 us. A time unit of 2 or more
// multiplies the result, and a zero or negative entry gives 0.
uint64_t row_time_us(int32_t x, int32_t time_unit) {
  const uint64_t unit = time_unit >= 2 ? static_cast<uint64_t>(time_unit) : 1;
  return x > 0 ? unit * 1000000 / static_cast<uint64_t>(x) : 0;
}

// The converted rows of a table: times in microseconds, f-numbers squared.
struct Row {
  uint64_t t0, t1;
  uint64_t g0, g1;
  uint64_t n0, n1;  // squared
  uint64_t ev0, ev1;
};

// The 10000 cancels the square of the 1/100 f-number unit. With 125 us, gain 256 and f-number 266
// it gives 320000000 / 70756 = 4522.
uint64_t ev_of(uint64_t t, uint64_t g, uint64_t n_sq) { return n_sq ? t * g * 10000 / n_sq : 0; }

// Sets only the analog gain; the digital share worked out here just steers the split, and
// fill_gains computes the stored one. With gain_ratio 1 and g 4096, d is 2048 and the analog gain
// 2048. Both gain ranges must already be filled and in ascending order for the clamps.
void split_gain(const ae_entity* e, uint64_t g, ae_ev_set* s) {
  const ae_param_t& p = e->p;
  const uint32_t amin = p.again_range[0], amax = p.again_range[1];
  const uint32_t dmin = p.dgain_range[0], dmax = p.dgain_range[1];
  uint64_t again;
  if (p.gain_ratio < 0.1) {
    again = g / 16 * 16;
  } else {
    const uint64_t d =
        std::clamp<uint64_t>(static_cast<uint64_t>(std::sqrt(static_cast<double>(g) * 1024 / p.gain_ratio)), dmin, dmax);
    again = g * 1024 / std::max<uint64_t>(1, d) / 16 * 16;
  }
  s->again = static_cast<uint32_t>(std::clamp<uint64_t>(again, amin, amax));
}

}  // namespace

const uint32_t* ae_factor_tbl() {
  static const FactorTable t;
  return t.v;
}

const ae_tbl& ae_default_tbl() { return kAeTblDef; }

// Rounds down to a step, so with the default steps 300 becomes 266. Values below the first step or
// from the last one up come back unchanged. The steps must ascend.
uint32_t ae_snap_fno(const ae_entity* e, uint32_t fno) {
  const int32_t* st = e->p.fno_step;
  for (int k = 0; k + 1 < 16; ++k)
    if (static_cast<uint32_t>(st[k]) <= fno && fno < static_cast<uint32_t>(st[k + 1])) return st[k];
  return fno;
}

// Result in 1/16 line, at least 1. With a pixel clock of 74250000 and 2200 pixels per line, 10000
// us gives 5400, or 337.5 lines; round_to_line cuts that to 5392, which is 337 whole lines. Values
// up to 16 are left alone, so an exposure shorter than a line keeps its fraction.
uint32_t ae_lines_for_time(const ae_entity* e, uint64_t t_us, bool round_to_line) {
  const uint64_t hts = std::max(1, e->p.sensor.hts);
  const uint64_t pclk = static_cast<uint32_t>(e->p.sensor.pclk);
  uint64_t l = (t_us * pclk * 16 / 1000000 + hts / 2) / hts;
  if (l == 0) l = 1;
  l = std::min<uint64_t>(l, 160000000);
  if (round_to_line && l > 16) l = l / 16 * 16;
  return static_cast<uint32_t>(l);
}

void ae_check_tbl(ae_entity* e) {
  ae_param_t& p = e->p;
  const ae_sensor& s = p.sensor;
  if (s.hts > 0 && s.vts > 0) {
    // Frame rate in 1/16 frame per second, which the next line rounds to the nearest whole number.
    const int64_t x = static_cast<int64_t>(static_cast<uint32_t>(s.pclk)) / s.hts * 16 / s.vts;
    e->frame_rate_max = static_cast<int32_t>(x / 16 + (x % 16 >= 8 ? 1 : 0));
  }
  const int32_t gain_max = s.gain_max;
  bool ok = false;
  // Mode 1 needs all three tables valid: one bad table sends every working table back to the
  // built-in one below, including those already copied.
  if (p.tbl_mode == 1) {
    ok = true;
    for (int t : {1, 0, 2}) {
      e->working[t] = p.scene_tbl[t];
      if (!tbl_valid(p.scene_tbl[t], p.tbl_mode, gain_max)) ok = false;
    }
    if (!ok) ISP_LIB_DBG(0x1, "frame_rate_max = %d, gain_max = %d\n", e->frame_rate_max, gain_max * 16);
  } else if (p.tbl_mode == 2 && p.scene_tbl[15].length != 0) {
    ok = tbl_valid(p.scene_tbl[15], p.tbl_mode, gain_max);
    for (ae_tbl& w : e->working) w = p.scene_tbl[15];
  }
  if (!ok)
    for (ae_tbl& w : e->working) w = kAeTblDef;
  bool any = false;
  for (int32_t w : p.weight_map) any = any || w != 0;
  // An all-zero tuning map leaves the current centre map in place.
  if (any) std::memcpy(e->map_centre, p.weight_map, sizeof e->map_centre);
  // ae_set_tbl builds from scene_tbl, not from working, so empty scene tables are filled from the
  // working ones here. Tables already present are kept.
  if (p.scene_tbl[0].rows[0].max_exp == 0)
    for (int t = 0; t < AE_WORKING_TBLS; ++t) p.scene_tbl[t] = e->working[t];
  if (p.fno_step[0] == 0) std::memcpy(p.fno_step, kDefaultFnoStep, sizeof kDefaultFnoStep);
  for (int i = 0; i < 16; ++i) ISP_LIB_DBG(0x1, "ae_fno_step[%d] = %d\n", i, p.fno_step[i]);
}

namespace {

// Lines, then the gain split that makes up for the rounding of the lines.
void finish_row(const ae_entity* e, uint64_t ev, uint64_t n_sq, ae_ev_set* s) {
  const ae_param_t& p = e->p;
  // exp_line is cut to whole lines and the gain makes up the loss: 40 sixteenths cut to 32 raise a
  // gain of 256 to 320.
  s->exp_line = ae_lines_for_time(e, s->exp_time, true);
  s->exp_line_ideal = ae_lines_for_time(e, s->exp_time, false);
  uint64_t tg = static_cast<uint64_t>(s->total_gain) * s->exp_line_ideal / std::max<uint32_t>(1, s->exp_line);
  s->total_gain = static_cast<uint32_t>(tg);
  const uint32_t dg = std::max<uint32_t>(1, s->dgain);
  // Uses the digital gain that fill_gains stored, so fill_gains has to run first. The digital gain
  // is then recomputed to absorb the analog rounding: a total of 330 at digital 1024 gives analog
  // 320 and digital 1056.
  s->again = static_cast<uint32_t>(
      std::clamp<uint64_t>(tg * 1024 / dg / 16 * 16, p.again_range[0], p.again_range[1]));
  s->dgain = static_cast<uint32_t>(
      std::clamp<uint64_t>(tg * 1024 / std::max<uint32_t>(1, s->again), p.dgain_range[0], p.dgain_range[1]));
  (void)ev;
  (void)n_sq;
}

void fill_gains(const ae_entity* e, uint64_t ev, uint64_t n_sq, ae_ev_set* s) {
  const ae_param_t& p = e->p;
  split_gain(e, s->total_gain, s);
  const uint64_t t = std::max<uint32_t>(1, s->exp_time);
  // The total gain is recovered from the exposure value, not taken from total_gain, so what the
  // time lost in truncation is made up here.
  const uint64_t d = ev * n_sq * 1024 / t / 10000 / std::max<uint32_t>(1, s->again);
  s->dgain = static_cast<uint32_t>(std::clamp<uint64_t>(d, p.dgain_range[0], p.dgain_range[1]));
  s->fno = static_cast<uint32_t>(std::sqrt(static_cast<double>(n_sq)));
  s->fno_sq = static_cast<uint32_t>(n_sq);
}

// The anti-flicker row of period `period` from the normal row.
void flicker_row(const ae_entity* e, const ae_ev_set& norm, uint64_t ev, uint32_t period, ae_ev_set* out) {
  const ae_param_t& p = e->p;
  *out = norm;
  uint64_t t = norm.exp_time;
  // Whole flicker periods only: 33333 us becomes 30000 at 50 Hz. Times shorter than one period
  // pass unchanged.
  if (t >= period) t = static_cast<uint64_t>(period) * (t / period);
  out->exp_line = ae_lines_for_time(e, t, true);
  out->exp_line_ideal = ae_lines_for_time(e, t, false);
  const double pclk = std::max(1, p.sensor.pclk);
  // The time is worked back from the rounded lines, so the gain below compensates for both the
  // flicker and the line rounding.
  out->exp_time = static_cast<uint32_t>(out->exp_line / 16.0 * 1000000.0 * p.sensor.hts / pclk + 0.5);
  out->fno = ae_snap_fno(e, norm.fno);
  const uint64_t n_sq = static_cast<uint64_t>(out->fno) * out->fno;
  out->fno_sq = static_cast<uint32_t>(n_sq);
  const uint64_t g = ev * n_sq / 10000 / std::max<uint32_t>(1, out->exp_time);
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
  // not allow.
  out->total_gain = static_cast<uint32_t>(
      std::clamp<uint64_t>(g, p.total_gain_range[0], std::max(p.total_gain_range[0], p.total_gain_range[1])));
  fill_gains(e, ev, n_sq, out);
}

void place_exposure(ae_entity* e, ae_result_t* r) {
  const ae_ev_set* tbl = e->pline[0];
  int idx;
  // No lines set yet means a first start: use the forced step if it is above 20, otherwise the
  // middle of the table. Later rebuilds keep the current step number.
  if (r->EXP_LINES == 0) {
    idx = e->p.forced_target_word > 20 ? e->p.forced_target_word : r->tbl_max_idx / 2;
  } else {
    idx = r->tbl_idx;
  }
  // Stays below tbl_max_idx, because ae_set_tbl rescales the digital gain only for the rows before
  // it.
  idx = std::clamp(idx, 0, std::max(0, r->tbl_max_idx - 1));
  const ae_ev_set& row = tbl[idx];
  r->ev_set = r->ev_set_last = row;
  r->EXP_TIME = row.exp_time;
  r->AGAIN = row.again;
  r->DGAIN = row.dgain;
  r->TGAIN = row.total_gain;
  r->EXP_LINES = row.exp_line;
  r->EXP_LINES_IDEAL = row.exp_line_ideal;
  r->FNO = row.fno;
  r->FNO_SQ = row.fno_sq;
  r->LV = row.lv;
  r->EV = row.ev;
  r->tbl_idx = idx;
  r->ev_set_short = row;
  // The ratio is in 1/16, so 64 makes the short exposure a quarter of the long one; anything below
  // 16 counts as 1. Only time and lines are divided, the gains stay the same.
  const uint32_t ratio = e->p.wdr_ratio / 16 ? e->p.wdr_ratio / 16 : 1;
  r->ev_set_short.exp_time /= ratio;
  r->ev_set_short.exp_line /= ratio;
  r->short_exp_time = r->ev_set_short.exp_time;
  r->short_exp_line = r->ev_set_short.exp_line;
  r->short_again = row.again;
  r->short_dgain = row.dgain;
}

}  // namespace

// Rebuilds all three P-lines from the scene's table, or from table 2 when the scene number is out
// of range, and then places the exposure in r. Gain ranges with a zero end are filled in first,
// since the splits clamp to them.
void ae_set_tbl(ae_entity* e, ae_result_t* r) {
  ae_param_t& p = e->p;
  const int scene = p.settings.scene_mode;
  const ae_tbl& src = (scene >= 0 && scene < AE_SCENE_TBLS) ? p.scene_tbl[scene] : p.scene_tbl[2];
  if (src.rows[0].min_gain == 0) ISP_ERR("SCENE_MODE[%d] invalid!\n", scene);
  // Steps that no table row covers are skipped below and must read as zero, not as remains of the
  // previous table.
  std::memset(e->pline, 0, sizeof e->pline);
  const int n = std::clamp(src.length, 1, 10);
  Row rows[10];
  for (int i = 0; i < n; ++i) {
    const ae_tbl_row& t = src.rows[i];
    Row& w = rows[i];
    w.t0 = row_time_us(t.min_exp, src.time_unit);
    w.t1 = row_time_us(t.max_exp, src.time_unit);
    w.g0 = static_cast<uint32_t>(t.min_gain);
    w.g1 = static_cast<uint32_t>(t.max_gain);
    w.n0 = static_cast<uint64_t>(t.min_fno) * t.min_fno;
    w.n1 = static_cast<uint64_t>(t.max_fno) * t.max_fno;
    w.ev0 = ev_of(w.t0, w.g0, w.n0);
    w.ev1 = ev_of(w.t1, w.g1, w.n1);
    ISP_LIB_DBG(0x1, "AE TABLE: %8lld %8lld %6d %6d %6d %6d %6d %6d\n", static_cast<long long>(w.ev0),
                static_cast<long long>(w.ev1), t.min_exp, t.max_exp, t.min_gain, t.max_gain, t.min_fno, t.max_fno);
  }
  if (p.again_range[0] == 0 || p.again_range[1] == 0) {
    p.again_range[0] = p.sensor.gain_min * 16;
    p.again_range[1] = p.sensor.gain_max * 16;
  }
  if (p.dgain_range[0] == 0 || p.dgain_range[1] == 0) {
    p.dgain_range[0] = 1024;
    p.dgain_range[1] = 3072;
  }
  p.total_gain_range[0] = src.rows[0].min_gain;
  p.total_gain_range[1] = src.rows[n - 1].max_gain;
  r->gain_ratio = p.gain_ratio;
  ISP_LIB_DBG(0x1,
              "ae_analog_gain_range %6d %6d, ae_digital_gain_range %6d %6d, ae_total_gain_range %6d %6d, "
              "gain_ratio:%6lf\n",
              p.again_range[0], p.again_range[1], p.dgain_range[0], p.dgain_range[1], p.total_gain_range[0],
              p.total_gain_range[1], p.gain_ratio);
  const uint32_t* factor = ae_factor_tbl();
  int last = -1;
  uint32_t dmin = 1024;
  for (int j = 0; j < AE_PLINE_STEPS; ++j) {
    const uint64_t ev = rows[0].ev0 * factor[j] / 1000;
    if (ev > rows[n - 1].ev1) break;
    int k = -1;
    for (int i = 0; i < n && k < 0; ++i)
      if (rows[i].ev0 <= ev && ev < rows[i].ev1) k = i;
    if (k < 0 && ev == rows[n - 1].ev1) k = n - 1;  // the table's last exposure
    if (k < 0) continue;
    const Row& w = rows[k];
    ae_ev_set s{};
    uint64_t t, g, n_sq;
    // One quantity moves per row: the gain if time and f-number are fixed, the f-number if only
    // the time is fixed, and the time otherwise. The others hold the row's starting values, and
    // the moving one is solved from the exposure value.
    if (w.t0 == w.t1 && w.n0 == w.n1 && w.g0 != w.g1) {
      t = w.t0;
      n_sq = w.n0;
      g = ev * n_sq / 10000 / std::max<uint64_t>(1, t);
    } else if (w.t0 == w.t1 && w.n0 != w.n1) {
      t = w.t0;
      g = w.g0;
      n_sq = ev ? t * g * 10000 / ev : w.n0;
    } else {
      g = w.g0;
      n_sq = w.n0;
      t = ev * n_sq / 10000 / std::max<uint64_t>(1, g);
    }
    s.exp_time = static_cast<uint32_t>(t);
    s.total_gain = static_cast<uint32_t>(g);
    fill_gains(e, ev, n_sq, &s);
    finish_row(e, ev, n_sq, &s);
    s.ev_idx = j;
    s.ev = static_cast<uint32_t>(ev);
    // A step is 0.04 EV and LV is in 1/100 EV, hence 4 per step: from an lv0 of 1500, step 25 has
    // 1400.
    s.lv = static_cast<uint32_t>(std::clamp(p.lv0 - 4 * j, 0, 3000));
    e->pline[0][j] = s;
    flicker_row(e, s, ev, kFlickerPeriodUs[0], &e->pline[1][j]);
    flicker_row(e, s, ev, kFlickerPeriodUs[1], &e->pline[2][j]);
    for (int t2 = 1; t2 < 3; ++t2) {
      e->pline[t2][j].ev_idx = j;
      e->pline[t2][j].ev = s.ev;
      e->pline[t2][j].lv = s.lv;
    }
    // Smallest digital gain over all three tables, starting at 1024 so that the rescaling below
    // never lowers a gain. The floor of 1 prevents a division by zero.
    for (int t2 = 0; t2 < 3; ++t2) dmin = std::min(dmin, std::max<uint32_t>(1, e->pline[t2][j].dgain));
    last = j;
  }
  r->tbl_max_idx = std::max(0, last);
  for (int t2 = 0; t2 < 3; ++t2)
    for (int j = 0; j < r->tbl_max_idx; ++j) e->pline[t2][j].dgain = e->pline[t2][j].dgain * 1024 / dmin;
  for (int j = 0; j < r->tbl_max_idx; ++j) {
    const ae_ev_set& a = e->pline[0][j];
    ISP_LIB_DBG(0x1, "Ae_PlineTbl_norm[%3d] = %6d %6d %6d %6d %6d %6d %6d %6d\n", j, a.exp_time, a.again, a.dgain,
                a.total_gain, a.exp_line, a.fno, a.lv, a.ev);
  }
  e->pline_used = e->pline[0];
  // Has to come last, as it reads tbl_max_idx and the rescaled rows of the normal table.
  place_exposure(e, r);
}
