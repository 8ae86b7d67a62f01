// Light model of the auto white balance: the tuning light entries turned
// into light records, the main table split into the AH, Fluo and Day lists,
// the light curves between their records, the 64-point Planck locus, and the
// speed table of the gain smoothing. Called by the AWB's SetParams and run.
#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstring>

#include "awb.h"
#include "isp_log.h"
#include "isp_math.h"

namespace {

// Fallback weights for the first ten positions of a tuning table, used by convert when an entry's
// own weight is above 128.
constexpr int32_t kDefaultWeight[10] = {64, 64, 64, 80, 96, 128, 96, 80, 32, 16};

// pos is the index inside the entry's own table, so it restarts at 0 for each of the four tables.
awb_light convert(const int32_t* w, int pos) {
  awb_light l{};
  l.r = w[0];
  l.g = w[1];
  l.b = w[2];
  l.rg = awb_ratio(l.r, l.g);
  l.bg = awb_ratio(l.b, l.g);
  l.pct = w[9];
  // Up to 100 percent, the distance of the light's ratios from 256 is scaled by 100 - pct: rg 356
  // with pct 80 gives cr = 256 + 20 * 100 / 100 = 276, and pct 100 gives 256. Above 100 the three
  // values come straight from the table.
  if (l.pct <= 100) {
    l.cr = 256 + (100 - l.pct) * (l.rg - 256) / 100;
    l.cg = 256;
    l.cb = 256 + (100 - l.pct) * (l.bg - 256) / 100;
  } else {
    l.cr = w[3];
    l.cg = w[4];
    l.cb = w[5];
  }
  l.zone = w[6];
  l.ct = w[7];
  // A weight of 200 becomes 96 at position 4 and 24 at position 12, while 128 is still kept as
  // given.
  l.weight = w[8] > 128 ? (pos < 10 ? kDefaultWeight[pos] : 24) : w[8];
  return l;
}

// Reads both records as 13 consecutive int32_t values starting at r, so the leading fields of
// awb_light must stay of that type and without gaps.
awb_light interp_light(int t, const awb_light& a, const awb_light& b) {
  const int32_t* pa = &a.r;
  const int32_t* pb = &b.r;
  awb_light out{};
  int32_t* po = &out.r;
  for (int i = 0; i < 13; ++i) po[i] = isp_interp(t, a.ct, b.ct, pa[i], pb[i]);
  // Written after the loop, so the temperature is exactly t whatever was interpolated.
  out.ct = t;
  return out;
}

// Curve of 16 points between the first and last record of a list.
void build_curve(const awb_light* list, int n, awb_light* curve) {
  // With an empty list the curve keeps its former contents.
  if (n <= 0) return;
  const int t0 = list[0].ct, t1 = list[n - 1].ct;
  // The list must not end colder than it starts; only its start is held to 1000..9000 K.
  if (t1 < t0 || t0 < 1000 || t0 > 9000) {
    ISP_ERR("__AwbBuildLightCurve error temp_low = %d, temp_high = %d!\n", t0, t1);
    return;
  }
  for (int k = 0; k < AWB_CURVE_POINTS; ++k) {
    // The step is a whole number, so the last point can fall short of t1: 2000 to 3000 K gives
    // steps of 66 and ends at 2990.
    const int t = t0 + k * ((t1 - t0) / 15);
    if (n == 1) {
      curve[k] = list[0];
      continue;
    }
    // Finds the segment holding t; j stops at n - 2 so that list[j + 1] exists. With records at
    // 2000, 2500 and 3000 K, t = 2600 selects j = 1.
    int j = 0;
    while (j + 2 < n && list[j + 1].ct <= t) ++j;
    curve[k] = interp_light(t, list[j], list[j + 1]);
  }
}

// Half-bell rows of the smoothing: exact for the rows the tuning fixes,
// otherwise a Gaussian whose width grows with the row.
struct SpeedTable {
  uint16_t w[AWB_SPEED_ROWS][AWB_SPEED_AGES] = {};
  SpeedTable() {
    // Pairs of row and width, interpolated linearly: row 3 lies a third of the way from row 2 to
    // row 5, so sigma is about 2.37. The last anchor must not lie below the table's last row, or
    // the search runs past the array.
    static const double kAnchor[][2] = {{0, 0.43}, {1, 0.9}, {2, 1.6}, {5, 3.9}, {10, 6.3}, {47, 150}};
    for (int s = 0; s < AWB_SPEED_ROWS; ++s) {
      int a = 0;
      while (kAnchor[a + 1][0] < s) ++a;
      const double f = (s - kAnchor[a][0]) / (kAnchor[a + 1][0] - kAnchor[a][0]);
      const double sigma = kAnchor[a][1] + f * (kAnchor[a + 1][1] - kAnchor[a][1]);
      // The peak falls as the bell widens, down to a floor of 33: row 10 with sigma 6.3 peaks at
      // about 162.
      const double peak = s >= 40 ? 33.0 : std::max(33.0, 520.0 / (1.0 + 0.35 * sigma));
      for (int age = 0; age < AWB_SPEED_AGES; ++age)
        w[s][age] = static_cast<uint16_t>(std::lround(peak * std::exp(-(age / sigma) * (age / sigma))));
    }
    const uint16_t r0[] = {216, 1}, r1[] = {484, 108, 9}, r2[] = {426, 219, 72, 15, 2},
                   r5[] = {252, 213, 161, 109, 66, 36, 17, 8, 3, 1};
    // Clears the whole row first, so no computed tail remains behind the fixed values; it must
    // therefore run after the Gaussian loop.
    auto put = [this](int s, const uint16_t* v, size_t n) {
      std::fill(std::begin(w[s]), std::end(w[s]), 0);
      std::copy(v, v + n, w[s]);
    };
    put(0, r0, 2);
    put(1, r1, 3);
    put(2, r2, 5);
    put(5, r5, 10);
    // Keeps a nonzero weight for every age in row 47, where rounding could otherwise give 0.
    for (int age = 0; age < AWB_SPEED_AGES; ++age) w[47][age] = std::max<uint16_t>(w[47][age], 1);
  }
};

}  // namespace

// Indexed by the class constants, so the order must follow them.
const char AwbLightClassName[AWB_CLASSES][32] = {"AH Light",       "Fluo Light",     "Day Light",
                                                 "AH2Fluo Light",  "Fluo2Day Light", "Green Zone",
                                                 "Shadow Light",   "Blue Sky Light", "Flash Light",
                                                 "Outlier Light"};

// Adding half of g rounds to nearest: x = 200, g = 300 gives 171. A g of zero or below yields 0.
int32_t awb_ratio(int32_t x, int32_t g) {
  if (g <= 0) return 0;
  return static_cast<int32_t>((static_cast<int64_t>(g) / 2 + static_cast<int64_t>(x) * 256) / g);
}

// The table is built once, on the first call. An age outside it weighs 0, whereas speed is clamped
// to the nearest row.
uint16_t awb_speed_weight(int speed, int age) {
  static const SpeedTable table;
  if (age < 0 || age >= AWB_SPEED_AGES) return 0;
  return table.w[std::clamp(speed, 0, AWB_SPEED_ROWS - 1)][age];
}

void awb_build_lights(awb_entity* e) {
  // Clamping turns a negative count into an empty table and keeps the loops inside the entity's
  // arrays.
  const int n_main = std::clamp(e->light_cnt[0], 0, AWB_MAIN_MAX);
  const int n_second = std::clamp(e->light_cnt[1], 0, AWB_MAIN_MAX);
  const int n_green = std::clamp(e->light_cnt[2], 0, AWB_GREEN_MAX);
  const int n_special = std::clamp(e->light_cnt[3], 0, AWB_SPECIAL_MAX);
  for (int i = 0; i < n_main; ++i) e->main[i] = convert(e->main_tbl + AWB_LIGHT_WORDS * i, i);
  for (int i = 0; i < n_second; ++i) e->second[i] = convert(e->second_tbl + AWB_LIGHT_WORDS * i, i);
  for (int i = 0; i < n_green; ++i) e->green[i] = convert(e->green_tbl + AWB_LIGHT_WORDS * i, i);
  for (int i = 0; i < n_special; ++i) e->special[i] = convert(e->special_tbl + AWB_LIGHT_WORDS * i, i);

  // Lists by temperature; a band holds five records, further lights of the
  // band are left out.
  std::fill(std::begin(e->list_cnt), std::end(e->list_cnt), 0);
  // Lights keep their table order within a band, and build_curve takes the first and last as its
  // ends, so the table should rise in temperature. Exactly 3500 K counts as Fluo and 4500 K as
  // Day.
  for (int i = 0; i < n_main; ++i) {
    const int t = e->main[i].ct;
    const int l = t < 3500 ? AWB_AH : t < 4500 ? AWB_FLUO : AWB_DAY;
    if (e->list_cnt[l] == AWB_LIST_MAX) {
      ISP_WARN("awb light %d (%d K) left out: band %s holds %d lights\n", i, t, AwbLightClassName[l], AWB_LIST_MAX);
      continue;
    }
    e->lists[l][e->list_cnt[l]++] = e->main[i];
  }
  // These three curves must come first, because both junctions start or end at point 0 of the Fluo
  // curve.
  for (int l = AWB_AH; l <= AWB_DAY; ++l) build_curve(e->lists[l], e->list_cnt[l], e->curves[l]);
  // Junctions: AH to the Fluo curve's start, the Fluo curve's start to Day.
  e->list_cnt[AWB_AH2FLUO] = e->list_cnt[AWB_FLUO2DAY] = 0;
  if (e->list_cnt[AWB_AH] > 0 && e->list_cnt[AWB_FLUO] > 0) {
    e->lists[AWB_AH2FLUO][0] = e->lists[AWB_AH][e->list_cnt[AWB_AH] - 1];
    e->lists[AWB_AH2FLUO][1] = e->curves[AWB_FLUO][0];
    e->list_cnt[AWB_AH2FLUO] = 2;
  }
  if (e->list_cnt[AWB_FLUO] > 0 && e->list_cnt[AWB_DAY] > 0) {
    e->lists[AWB_FLUO2DAY][0] = e->curves[AWB_FLUO][0];
    e->lists[AWB_FLUO2DAY][1] = e->lists[AWB_DAY][0];
    e->list_cnt[AWB_FLUO2DAY] = 2;
  }
  for (int l = AWB_AH2FLUO; l <= AWB_FLUO2DAY; ++l) build_curve(e->lists[l], e->list_cnt[l], e->curves[l]);
  // The locus passes from AH to Day through the two junctions; the Fluo curve itself is not
  // copied. Point 5 of the third curve lands at 2 * 16 + 5 = 37.
  const int order[4] = {AWB_AH, AWB_AH2FLUO, AWB_FLUO2DAY, AWB_DAY};
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < AWB_CURVE_POINTS; ++i) {
      awb_light& p = e->planck[k * AWB_CURVE_POINTS + i];
      p = e->curves[order[k]][i];
      ISP_LIB_DBG(0x8, "Planck AwbLightColorTemp = %d\n", p.ct);
    }
}

// Needs the locus from awb_build_lights. A zero R or B gain returns index 0, which is also a valid
// point.
int awb_nearest_planck(const awb_entity* e, const uint16_t gain[4]) {
  if (gain[0] == 0 || gain[3] == 0) return 0;
  // Gains are the inverse of the light's colour, so green gain over red gain gives its R/G ratio:
  // R 512 with Gr 256 gives 128.
  const int rg = (gain[1] * 256 + gain[0] / 2) / gain[0], bg = (gain[2] * 256 + gain[3] / 2) / gain[3];
  int best = 0;
  int64_t best_d = INT64_MAX;
  for (int i = 0; i < AWB_PLANCK_POINTS; ++i) {
    const int64_t dr = rg - e->planck[i].rg, db = bg - e->planck[i].bg;
    const int64_t d = dr * dr + db * db;
    // The strict comparison keeps the lowest index on a tie.
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}
