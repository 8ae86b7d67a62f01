// The automatic step of the auto white balance: block points from the
// statistics, their placement on the light curves and classification, the
// dark-scene, blue-sky, special-light, green-zone and high-temperature
// corrections, the weighted white point, the smoothing over the gain
// history and the preferred rendering. Called by the AWB run.
#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstring>

#include "awb.h"
#include "isp_log.h"
#include "isp_math.h"
#include "isp_stats.h"

namespace {

// Turns the block averages into one set of white balance gains. Step fills e->pts, then lets each
// correction move points onto the locus, reweight them or drop them, and sums what is left into
// new_gain. Smoothing, rendering preference and normalising follow on new_gain, and the result
// lands in last_gain. The steps share the points and class counts in the entity, so their order
// matters. With too many outliers the run ends early and last_gain stays as it was.
int64_t sq_dist(int rg, int bg, const awb_light& l) {
  const int64_t a = rg - l.rg, b = bg - l.bg;
  return a * a + b * b;
}

int clamp_dist(int64_t sq) { return std::clamp(static_cast<int>(std::sqrt(static_cast<double>(sq))), 0, 255); }

// First locus point at or above temperature t (the last one when none).
int planck_at(const awb_entity* e, int t) {
  // Gives the nearest point above t only if the locus is sorted by rising temperature.
  for (int i = 0; i < AWB_PLANCK_POINTS; ++i)
    if (e->planck[i].ct >= t) return i;
  return AWB_PLANCK_POINTS - 1;
}

uint16_t u16(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535)); }

// A view of one run: it owns neither pointer and keeps its results in the entity.
struct Step {
  awb_entity* e;
  const isp_awb_stats_s* s;
  int lv;

  void points() {
    std::fill(std::begin(e->sum_hist), std::end(e->sum_hist), 0);
    e->sum_hist_max = 0;
    for (int i = 0; i < AWB_POINTS; ++i) {
      awb_point& p = e->pts[i];
      // Clears the flags and weights of the previous run; later steps set only some of them.
      p = awb_point{};
      const int r = static_cast<int>(s->R_avg[i]), g = static_cast<int>(s->G_avg[i]), b = static_cast<int>(s->B_avg[i]);
      // Very dark and nearly clipped averages have no reliable colour ratio; 2 and 250 themselves
      // still pass.
      if (r < 2 || r > 250 || g < 2 || g > 250 || b < 2 || b > 250) {
        p.cls = AWB_OUTLIER;
        p.spare = 1;  // no valid colour: left out of every step
        continue;
      }
      p.r = r;
      p.g = g;
      p.b = b;
      p.cnt = static_cast<int>(s->cnt[i]);
      p.rg = awb_ratio(r, g);
      p.bg = awb_ratio(b, g);
      p.sum = r + g + b;
      ++e->sum_hist[std::min(p.sum, 764)];
      e->sum_hist_max = std::max(e->sum_hist_max, e->sum_hist[std::min(p.sum, 764)]);
    }
  }

  void classify(awb_point& p) {
    // The lists are ranked by their nearest light record, in squared distance. An empty list gets
    // INT32_MAX so that it ranks last.
    for (int l = 0; l < AWB_LISTS; ++l) {
      int64_t best = 65535;
      for (int k = 0; k < e->list_cnt[l]; ++k) best = std::min(best, sq_dist(p.rg, p.bg, e->lists[l][k]));
      e->list_dist[l] = e->list_cnt[l] ? static_cast<int32_t>(std::min<int64_t>(best, INT32_MAX)) : INT32_MAX;
    }
    const int a = isp_argmin(e->list_dist, AWB_LISTS), b = isp_argmin_except(e->list_dist, AWB_LISTS, a);
    const awb_light* match = nullptr;
    int64_t best = INT64_MAX;
    // Only the curves of the two nearest lists are searched. The strict comparison lets the
    // earlier list and point win a tie.
    for (int l : {a, b}) {
      if (l < 0 || e->list_cnt[l] == 0) continue;
      for (int k = 0; k < AWB_CURVE_POINTS; ++k) {
        const int64_t d = sq_dist(p.rg, p.bg, e->curves[l][k]);
        if (d < best) {
          best = d;
          match = &e->curves[l][k];
          p.cls = l;
        }
      }
    }
    if (match == nullptr) {
      p.cls = AWB_OUTLIER;
      return;
    }
    p.dist = clamp_dist(best);
    p.ct = match->ct;
    p.planck = planck_at(e, p.ct);
    p.dist_w = isp_bell(match->zone, p.dist);
    // At 6500 K and LV 600 this is row 55 and column 6; values beyond the table use its edge.
    const int row = std::clamp((p.ct - 950) / 100, 0, 99), col = std::clamp((lv + 50) / 100, 0, 19);
    // A light weight of 16 leaves the table value as it is and 128 makes it eight times as large:
    // 24 with weight 64 gives 96.
    p.lv_w = e->lvct[row][col] * std::clamp(match->weight, 16, 128) / 16;
    p.admitted = p.dist_w != 0 && p.lv_w != 0;
    // Both ratios below the curve mean too much green. The sky test below needs B/G above the
    // curve, so a point cannot meet both.
    if (p.dist > e->green_th && p.rg < match->rg && p.bg < match->bg && p.ct > 4000 && p.ct < 7500)
      p.cls = AWB_GREEN_ZONE;
    if (p.dist > e->blue_th && std::abs(p.rg - match->rg) < e->blue_th && p.bg > match->bg && p.ct > 7300)
      p.cls = AWB_BLUE_SKY;
  }

  void classes() {
    std::fill(std::begin(e->cls_cnt), std::end(e->cls_cnt), 0);
    std::fill(std::begin(e->cls_ct_sum), std::end(e->cls_ct_sum), 0);
    std::fill(std::begin(e->cls_w), std::end(e->cls_w), 0);
    for (awb_point& p : e->pts) {
      if (!p.spare) classify(p);
      // Points without weight count as outliers too, and white_point() later holds that count
      // against its limit.
      if (!p.admitted) p.cls = AWB_OUTLIER;
      ++e->cls_cnt[p.cls];
      e->cls_w[p.cls] += p.dist_w;
      e->cls_ct_sum[p.cls] += static_cast<int64_t>(p.dist_w) * p.ct;
    }
    for (int c = 0; c < AWB_CLASSES; ++c)
      ISP_LIB_DBG(0x8, "AWB %s num is %d, mean %d\n", AwbLightClassName[c], e->cls_cnt[c], class_mean(c));
  }

  int class_mean(int c) const { return e->cls_w[c] ? static_cast<int>(e->cls_ct_sum[c] / e->cls_w[c]) : 0; }

  void dark_scene() {
    int dark = 0;
    for (int i = 0; i < AWB_POINTS; ++i) {
      const int r = static_cast<int>(s->R_avg[i]), g = static_cast<int>(s->G_avg[i]), b = static_cast<int>(s->B_avg[i]);
      // The sum is four times a luminance with green counted double, so 84 stands for a level of
      // 21.
      if (r + 2 * g + b < 84) ++dark;
    }
    // More than 70 percent of the blocks, so at least 717 of 1024, and an LV of at most 600.
    e->dark = lv <= 600 && dark * 10 > AWB_POINTS * 7;
    // A dark scene keeps its isolated points, as the filter below is skipped.
    if (e->dark) return;
    // Isolated points: too few neighbours of a like temperature.
    bool keep[AWB_POINTS];
    for (int i = 0; i < AWB_POINTS; ++i) {
      const awb_point& p = e->pts[i];
      keep[i] = p.admitted;
      if (!p.admitted) continue;
      const int y = i / 32, x = i % 32;
      int near = 0, all = 0;
      for (int yy = std::max(0, y - 1); yy <= std::min(31, y + 1); ++yy)
        for (int xx = std::max(0, x - 1); xx <= std::min(31, x + 1); ++xx) {
          const awb_point& q = e->pts[yy * 32 + xx];
          ++all;
          if (!q.spare && std::abs(q.ct - p.ct) <= 500) ++near;
        }
      // The point counts itself. An inner block needs 4 of 9 (4 * 256 >= 900), an edge block 3 of
      // 6 and a corner block 2 of 4.
      keep[i] = near * 256 >= 100 * all;
    }
    for (int i = 0; i < AWB_POINTS; ++i) e->pts[i].admitted = keep[i];
  }

  // Shifts sky points along the locus to 5500 K by scaling red and blue with the ratio of the two
  // locus points. They are admitted again even if the isolation filter dropped them.
  void blue_sky() {
    const awb_light& d55 = e->planck[planck_at(e, 5500)];
    for (awb_point& p : e->pts) {
      if (p.spare || p.cls != AWB_BLUE_SKY) continue;
      const awb_light& own = e->planck[p.planck];
      if (own.rg == 0 || own.bg == 0) continue;
      p.r = static_cast<int>(static_cast<int64_t>(p.r) * d55.rg / own.rg);
      p.b = static_cast<int>(static_cast<int64_t>(p.b) * d55.bg / own.bg);
      p.rg = d55.rg;
      p.bg = d55.bg;
      p.ct = d55.ct;
      p.admitted = 1;
    }
  }

  void special_lights() {
    const int n = std::clamp(e->light_cnt[3], 0, AWB_SPECIAL_MAX);
    if (n == 0) return;
    for (awb_point& p : e->pts) {
      if (p.spare) continue;
      int best = 0;
      int64_t best_d = INT64_MAX;
      for (int k = 0; k < n; ++k) {
        const int64_t d = sq_dist(p.rg, p.bg, e->special[k]);
        if (d < best_d) best_d = d, best = k;
      }
      const awb_light& l = e->special[best];
      const int d = clamp_dist(best_d), w = isp_bell(l.zone, d);
      if (w == 0) {
        p.special = 0;
        continue;
      }
      p.special = 1;
      const int l1 = l.weight, l2 = l.pct;
      int fr = 256, fb = 256, strength = 0;
      // Up to 100, the second value is a percentage and the light acts only above LV 700. Above
      // 100, both values are LV limits.
      if (l2 <= 100) {
        strength = lv > 700 ? 32 : 0;
      } else {
        fr = l.cr ? 256 * l.cg / l.cr : 256;
        fb = l.cb ? 256 * l.cg / l.cb : 256;
        // The order of the limits sets the direction. With 200 and 600, LV 300 gives 100 * 32 /
        // 400 = 8; with 600 and 200 it gives 32 - 8 = 24.
        if (l1 < l2) strength = lv < l1 ? 0 : lv <= l2 ? (lv - l1) * 32 / (l2 - l1) : 32;
        else if (l2 < l1) strength = lv < l2 ? 32 : lv <= l1 ? 32 - (lv - l2) * 32 / (l1 - l2) : 0;
        else strength = lv > l1 ? 32 : 0;
      }
      if (strength == 0) continue;
      const awb_light& P = e->planck[planck_at(e, l.ct)];
      // Green stays and red and blue are rebuilt from the locus ratios, so the block looks as if
      // lit by the light's temperature.
      p.r = p.g * ((P.rg * fr + 128) / 256) / 256;
      p.b = p.g * ((P.bg * fb + 128) / 256) / 256;
      p.rg = P.rg;
      p.bg = P.bg;
      p.ct = P.ct;
      p.dist = d;
      // The strength fades the point's weight, not its colour: 8 leaves a quarter of w.
      p.dist_w = w * strength / 32;
    }
  }

  void green_zone() {
    for (awb_point& p : e->pts) {
      if (p.spare || p.cls != AWB_GREEN_ZONE) continue;
      const awb_light& P = e->planck[p.planck];
      p.rg = P.rg;
      p.bg = P.bg;
      p.r = p.g * P.rg / 256;
      p.b = p.g * P.bg / 256;
      // Foliage and the like must not pull the white point, so these points drop out of the sums.
      // They still count in cls_cnt.
      p.admitted = 0;
    }
  }

  void high_temp_and_green() {
    const int day = e->cls_cnt[AWB_DAY] + e->cls_cnt[AWB_FLUO2DAY];
    // Takes at least 41 daylight blocks (41 * 25 = 1025). With fewer, high_gain keeps its earlier
    // value and the green lights are skipped.
    if (day * 25 <= AWB_POINTS) return;
    int64_t sr = 0, sg = 0, sb = 0;
    for (const awb_point& p : e->pts)
      if (p.cls == AWB_DAY || p.cls == AWB_FLUO2DAY) sr += p.r, sg += p.g, sb += p.b;
    // The sums are divided by 16 before they serve as divisors, so they must not be small enough
    // to become zero.
    if (sr >= 17 && sg >= 17 && sb >= 17) {
      e->high_gain[0] = u16(16 * sg / (sr / 16));
      e->high_gain[3] = u16(16 * sg / (sb / 16));
      e->high_gain[1] = e->high_gain[2] = 256;
      ISP_LIB_DBG(0x8, "AwbHighTempGain = %d, %d\n", e->high_gain[0], e->high_gain[3]);
    } else {
      std::fill(std::begin(e->high_gain), std::end(e->high_gain), 256);
    }
    const int n = std::clamp(e->light_cnt[2], 0, AWB_GREEN_MAX);
    if (n == 0) return;
    for (awb_point& p : e->pts) {
      if (!p.admitted) continue;
      // Compares the point as it would look under the daylight gains, so the green records are
      // matched independently of the light.
      const int crg = p.rg * e->high_gain[0] / std::max<int>(1, e->high_gain[1]);
      const int cbg = p.bg * e->high_gain[3] / std::max<int>(1, e->high_gain[1]);
      int best = 0;
      int64_t best_d = INT64_MAX;
      for (int k = 0; k < n; ++k) {
        const int64_t d = sq_dist(crg, cbg, e->green[k]);
        if (d < best_d) best_d = d, best = k;
      }
      const int d = clamp_dist(best_d), w = isp_bell(e->green[best].zone, d);
      if (w == 0 || crg == 0 || cbg == 0) {
        p.green = 0;
        continue;
      }
      p.green = 1;
      const auto div = [](int v, int c) { return static_cast<int>((static_cast<int64_t>(v) * 256 + c / 2) / c); };
      // Moves the point to the daylight white: a ratio of 160 with gain 512 gives crg 320, and 160
      // * 256 / 320 = 128, which that gain brings back to 256.
      p.r = div(p.r, crg);
      p.b = div(p.b, cbg);
      p.rg = div(p.rg, crg);
      p.bg = div(p.bg, cbg);
      p.dist = d;
      p.dist_w = w;
    }
  }

  void class_weights(int w[AWB_CLASSES]) const {
    std::fill(w, w + AWB_CLASSES, 0);
    // Shadow, flash and outlier stay at zero.
    const auto base = [w] { for (int c : {0, 1, 2, 3, 4, 5, 7}) w[c] = 16; };
    if (!e->dark) return base();
    const int64_t n = AWB_POINTS;
    const int* c = e->cls_cnt;
    auto set = [w](std::initializer_list<int> v) {
      int i = 0;
      for (int x : v) w[i++] = x;
      w[AWB_BLUE_SKY] = 16;  // blue sky keeps its normal weight in a dark scene
    };
    // In a dark scene the dominant class picks the weights, and classes far from it count less. A
    // list of five leaves the green zone at zero.
    if (c[0] * 2 > n) set({16, 12, 1, 12, 2});
    else if ((c[0] + c[3]) * 4 > n * 3) set({16, 12, 2, 16, 8});
    else if ((c[3] + c[4]) * 10 > n * 7) set({12, 16, 2, 16, 16});
    else if (c[4] * 10 > n * 7) {
      set({8, 12, 16, 8, 16, 8});
      // Has to follow set(), which writes 16 here.
      w[AWB_BLUE_SKY] = 8;
    } else base();
  }

  // Returns false when there are too many outliers (no change).
  bool white_point() {
    int w[AWB_CLASSES];
    class_weights(w);
    // The weights are in quarters: 16 multiplies lv_w by 4, while 2 halves it.
    for (awb_point& p : e->pts)
      if (p.admitted) p.lv_w = p.lv_w * w[p.cls] / 4;
    const int outliers = e->cls_cnt[AWB_OUTLIER];
    // The limit is 80 percent, or 90 in a dark scene. The count dates from classes(), so points
    // dropped since then are not in it.
    if (outliers * 10 > AWB_POINTS * (e->dark ? 9 : 8)) {
      ISP_LIB_DBG(0x8, "AWB_END!");
      return false;
    }
    int64_t sr = 0, sg = 0, sb = 0;
    for (const awb_point& p : e->pts) {
      if (!p.admitted) continue;
      const int64_t W = static_cast<int64_t>(p.lv_w) * p.dist_w;
      sr += W * p.r;
      sg += W * p.g;
      sb += W * p.b;
    }
    const int64_t y = (sr + 2) / 4 + (sg + 1) / 2 + (sb + 2) / 4;
    // A missing channel would divide by zero. The last gains stand in, and the smoothing still
    // runs.
    if (sr == 0 || sg == 0 || sb == 0 || y == 0) {
      std::copy(std::begin(e->last_gain), std::end(e->last_gain), e->new_gain);
      return true;
    }
    // Brings each channel to the common luminance: sums of 100, 200, 100 give y = 150 and gains of
    // 384, 192, 384.
    e->new_gain[0] = u16((256 * y + sr / 2) / sr);
    e->new_gain[1] = e->new_gain[2] = u16((256 * y + sg / 2) / sg);
    e->new_gain[3] = u16((256 * y + sb / 2) / sb);
    // Taken before the smoothing, so it shows where the gains are heading; result_ct is taken
    // afterwards.
    e->target_ct = e->planck[awb_nearest_planck(e, e->new_gain)].ct;
    return true;
  }
};

bool gate(const awb_entity* e) {
  // True means the points need not be evaluated. That takes a stable exposure away from both ends
  // of its table, and every tenth frame is evaluated regardless.
  const int idx = e->ae.tbl_idx;
  return idx > 1 && idx < e->ae.tbl_max_idx - 1 && e->interval == 0 && e->ae.stable && e->frame_id > 33 &&
         e->frame_id % 10 != 0;
}

void smooth(awb_entity* e) {
  // The ranges overlap, hence memmove. The oldest entry falls out and slot 0 becomes free.
  std::memmove(e->history[1], e->history[0], sizeof e->history - sizeof e->history[0]);
  std::copy(std::begin(e->new_gain), std::end(e->new_gain), e->history[0]);
  e->history_cnt = std::min(e->history_cnt + 1, AWB_HISTORY);
  const int frame = static_cast<int>(e->frame_id);
  const int speed = std::clamp(e->speed, 0, AWB_SPEED_ROWS - 1);
  int s = speed;
  // Starts on a lower row and approaches the set speed by frame 32: speed 10 goes from row 1 at
  // frame 3 to row 10, speed 20 from 5 to 19.
  if (frame <= 32) s = speed < 16 ? speed * (frame - 3) / 30 + 1 : speed + (frame - 3) / 2 - 15;
  s = std::clamp(s, 0, AWB_SPEED_ROWS - 1);
  uint16_t out[4];
  for (int c = 0; c < 4; ++c) {
    int64_t acc = 0, sum = 0;
    // Only filled entries take part, and dividing by their own weight sum keeps a short history
    // from pulling the gains down.
    for (int age = 0; age < e->history_cnt; ++age) {
      const int64_t w = awb_speed_weight(s, age);
      acc += w * e->history[age][c];
      sum += w;
    }
    const int64_t g = sum ? (acc + sum / 2) / sum : e->new_gain[c];
    out[c] = static_cast<uint16_t>(std::clamp<int64_t>(g, 32, 2048));
  }
  std::copy(out, out + 4, e->new_gain);
  ISP_LIB_DBG(0x8, "AwbNewGain r gr gb b = %d, %d, %d, %d. awb_speed = %d\n", out[0], out[1], out[2], out[3], s);
}

void prefer(awb_entity* e) {
  uint16_t* g = e->new_gain;
  const awb_light& P = e->planck[planck_at(e, e->result_ct)];
  const int cg = P.cg ? P.cg : 256;
  int64_t r = g[0], b = g[3];
  // Up to 100, pct is the degree of correction, and the rest of the light's tint against the base
  // light is left in. With pct 80, red gain 205, green 256, a base ratio of 256 and equal factors,
  // ratio_r is 320, kr is 12 and red rises to 214. Above 100, the factors apply directly.
  if (P.pct <= 100) {
    const awb_light& B0 = e->planck[planck_at(e, e->base_ct ? e->base_ct : 6500)];
    const int64_t ratio_r = g[0] ? (g[1] * 256 + g[0] / 2) / g[0] : 256;
    const int64_t ratio_b = g[3] ? (g[1] * 256 + g[3] / 2) / g[3] : 256;
    const int64_t kr = B0.rg ? (100 - P.pct) * (ratio_r * 256 / B0.rg - 256) / 100 : 0;
    const int64_t kb = B0.bg ? (100 - P.pct) * (ratio_b * 256 / B0.bg - 256) / 100 : 0;
    r = g[0] * (256 + P.cr * kr / cg) / 256;
    b = g[3] * (256 + P.cb * kb / cg) / 256;
  } else {
    r = g[0] * P.cr / cg;
    b = g[3] * P.cb / cg;
  }
  if (e->final_scale[0] && e->final_scale[1]) {
    r = (e->final_scale[0] * r + 128) / 256;
    b = (e->final_scale[1] * b + 128) / 256;
  }
  g[0] = u16(std::max<int64_t>(r, 1));
  g[3] = u16(std::max<int64_t>(b, 1));
}

void normalise(awb_entity* e) {
  uint16_t* g = e->new_gain;
  // Scales the smallest gain to 256 so that none of the compared channels falls below 1x: 384,
  // 192, 192, 384 become 512, 256, 256, 512.
  const int m = std::max<int>(1, std::min({g[0], g[2], g[3]}));
  for (int c = 0; c < 4; ++c) g[c] = u16(static_cast<int64_t>(g[c]) * 256 / m);
  ISP_LIB_DBG(0x8, "GetAwbGain = %d, %d, %d.\n", g[0], g[1], g[3]);
  std::copy(g, g + 4, e->last_gain);
}

}  // namespace

void awb_auto_step(awb_entity* e, const isp_awb_stats_s* s) {
  if (gate(e)) {
    std::copy(std::begin(e->last_gain), std::end(e->last_gain), e->new_gain);
  } else {
    Step st{e, s, e->ae.lv};
    // points() must come first, as it resets what the others read, and classes() must precede the
    // corrections, which go by its classes and counts.
    st.points();
    st.classes();
    st.dark_scene();
    st.blue_sky();
    st.special_lights();
    st.green_zone();
    st.high_temp_and_green();
    if (!st.white_point()) return;
  }
  smooth(e);
  // prefer() looks up its locus point by result_ct, so this has to be set from the smoothed gains
  // first.
  e->result_ct = e->planck[awb_nearest_planck(e, e->new_gain)].ct;
  prefer(e);
  normalise(e);
}
