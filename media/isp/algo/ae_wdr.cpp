// Auto-exposure measures over the per-block colour sums: the WDR exposure
// ratio chosen from the share of bright blocks (moved slowly so the long
// and short exposures do not pump), and the sensor-delay test, which sweeps
// one output (sensor or ISP ratio, lines, analog or digital gain) up and
// down and counts the frames between a turn of the sweep and the turn of
// the measured luminance. Called by the AE decision and its fixed-exposure
// path.
#include <algorithm>
#include <cstdlib>

#include "ae.h"
#include "isp_log.h"
#include "isp_math.h"

namespace {

constexpr int kRatioMin = 160, kRatioMax = 304, kShareLow = 100, kShareHigh = 9300;

constexpr uint8_t kWdrStep[128] = {
    0,  1,  1,  1,  2,  2,  3,  3,  4,  4,  5,  5,  6,  6,  7,  7,  8,  9,  9,  10, 10, 11, 11, 12, 12, 13,
    13, 14, 14, 15, 15, 16, 17, 17, 18, 18, 19, 19, 20, 20, 21, 21, 22, 22, 23, 23, 24, 24, 25, 26, 26, 27,
    27, 28, 28, 29, 29, 30, 30, 31, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 38, 38, 39, 39, 40, 40,
    41, 41, 42, 43, 43, 44, 44, 45, 45, 46, 46, 47, 47, 48, 48, 49, 49, 50, 51, 51, 52, 52, 53, 53, 54, 54,
    55, 55, 56, 56, 57, 57, 58, 58, 59, 60, 60, 61, 61, 62, 62, 63, 63, 64, 64, 65, 65, 66, 66, 67};

uint16_t share_of(int count) {
  const int s = count * 10000 / 192;
  return static_cast<uint16_t>(std::clamp(s, kShareLow, 10000));
}

// Sweep limits and step of each tested output.
struct SweepItem {
  int step, upper, lower;  // turn down above `upper`, up at or below `lower`
};
constexpr SweepItem kSweep[5] = {
    {10, 304, 159},     // 0 sensor ratio
    {500, 16000, 999},  // 1 exposure lines (below 1000)
    {256, 10240, 255},  // 2 analog gain
    {10, 304, 159},     // 3 ISP ratio
    {256, 15360, 255},  // 4 digital gain (output x 4)
};
const char* const kSweepName[5] = {"ratio sensor", "exp_line", "again", "ratio isp", "dg"};

}  // namespace

int32_t ae_block_value(const ae_entity* e, const isp_ae_stats_s* st, int b) {
  const int64_t area = static_cast<int64_t>(e->p.sensor.stat_w) * e->p.sensor.stat_h / 192 + 1;
  const int64_t v = (3 * (static_cast<int64_t>(st->R[b]) + st->G[b]) + st->B[b]) / std::max<int64_t>(1, area);
  return static_cast<int32_t>(std::min<int64_t>(255, v));
}

void ae_wdr_ratio(ae_entity* e, const isp_ae_stats_s* st, ae_result_t* r) {
  int last = r->wdr_ratio_cur ? r->wdr_ratio_cur : 256;
  int hist[256] = {};
  for (int i = 0; i < ISP_AE_WINS / 2; ++i)
    ++hist[std::min(255, ae_block_value(e, st, i) + ae_block_value(e, st, i + ISP_AE_WINS / 2))];
  int dark = 0, mid = 0, bright = 0;
  for (int i = 0; i < 256; ++i) (i <= 9 ? dark : i <= 245 ? mid : bright) += hist[i];
  r->hist_share[0] = share_of(dark);
  r->hist_share[1] = share_of(mid);
  r->hist_share[2] = share_of(bright);
  const int ratio =
      std::clamp(isp_interp(r->hist_share[2], kShareLow, kShareHigh, kRatioMin, kRatioMax), kRatioMin, kRatioMax);
  const int prev = r->wdr_ratio_cur;
  const int diff = std::abs(last - ratio);
  if (diff > 4) {
    if (++e->wdr_change_cnt > 3) last += (ratio > last ? 1 : -1) * kWdrStep[std::min(diff, 127)];
  } else {
    e->wdr_change_cnt = 0;
  }
  ISP_LIB_DBG(0x1,
              "WDR ratio_min:%d, ratio_max:%d, hi_per_down:%d, hi_per_up:%d, last ratio:%d, tmp ratio:%d, cur "
              "ratio:%d, hist_hi:%ld, entity->wdr_change_cnt:%d!!!\n",
              kRatioMin, kRatioMax, kShareLow, kShareHigh, prev, ratio, last, static_cast<long>(r->hist_share[2]),
              e->wdr_change_cnt);
  r->wdr_ratio_last = prev;
  r->wdr_ratio_cur = last;
  if (e->p.wdr_switch == 0) {  // WDR tuning off: the sensor's own ratio
    r->wdr_ratio_cur = e->p.wdr_ratio * 16;
    e->wdr_change_cnt = 0;
  }
}

void ae_delay_test(ae_entity* e, const isp_ae_stats_s* st, ae_result_t* r) {
  ae_delay_state& d = e->delay;
  const int item = e->p.delay_test_item;
  if (item < 0 || item > 4) {
    isp::log_line("[ISP_WARN]Open daley detect, but nothing to do.");
    return;
  }
  r->wdr_ratio_sensor = r->wdr_ratio_isp = r->wdr_ratio_cur = kRatioMax;
  int32_t sum = 0;
  const int from = item == 0 ? ISP_AE_WINS / 2 : 0;
  for (int b = from; b < from + ISP_AE_WINS / 2; ++b) sum += ae_block_value(e, st, b);
  d.sums[d.test_delay_cnt] = sum;
  if (item == 0) ISP_LIB_DBG(0x1, "ae_get_delay_info sum_short_avg:%d.\n", sum);
  else ISP_LIB_DBG(0x1, "ae_get_delay_info sum_long_avg:%d.\n", sum);
  ++d.frame_count;
  const int32_t s0 = d.sums[d.test_delay_cnt], s1 = d.sums[(d.test_delay_cnt + 9) % 10],
                s2 = d.sums[(d.test_delay_cnt + 8) % 10];
  d.pre_pre_frame = s2;
  d.pre_frame = s1;
  // The luminance turned one frame ago: count from the sweep's last turn.
  if (d.frame_count >= 3 && ((s1 < s2 && s1 < s0) || (s1 > s2 && s1 > s0))) {
    d.delay_cnt = d.frame_count - 1 - d.point_value;
    d.point_flag = 1;
  }
  const int32_t out = item == 4 ? d.test * 4 : d.test;
  switch (item) {
    case 0: r->wdr_ratio_sensor = out; break;
    case 1: r->ev_set.exp_line = static_cast<uint32_t>(out); break;
    case 2: r->ev_set.again = static_cast<uint32_t>(out); break;
    case 3: r->wdr_ratio_isp = out; break;
    case 4: r->ev_set.dgain = static_cast<uint32_t>(out); break;
  }
  const SweepItem& sw = kSweep[item];
  d.test += d.dir_flag == 0 ? sw.step : -sw.step;
  if (d.dir_flag == 0 && d.test > sw.upper) {
    d.dir_flag = 1;
    d.point_value = d.frame_count;
  } else if (d.dir_flag == 1 && d.test <= sw.lower) {
    d.dir_flag = 0;
    d.point_value = d.frame_count;
  }
  ISP_LIB_DBG(0x1,
              "__check_ae_delay avg_pre_pre_frame:%d, avg_pre_frame:%d, avg_cur_frame:%d, %s:%d, delay_cnt:%d, "
              "frame_count:%d, point_value:%d, point_flag:%d!!!\n",
              s2, s1, s0, kSweepName[item], out, d.delay_cnt, d.frame_count, d.point_value, d.point_flag);
  d.point_flag = 0;
  d.test_delay_cnt = (d.test_delay_cnt + 1) % 10;
}
