// Auto-exposure metering: the weighted average luminance of the 24 x 16
// statistics blocks under the metering weight map, the weighted histogram
// mean, and the region-of-interest weight map. Called by the AE decision.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ae.h"
#include "isp_log.h"
#include "isp_math.h"

namespace {

// Turns one frame's block luminances and histogram into brightness figures x 256, so that
// fractions of a grey level survive. ae_weighted_lum has metering_map copy one of the entity's
// four 8 x 8 maps, turned to the sensor's readout, and averages the blocks under it; ae_hist_mean
// works from the histogram alone. ae_build_roi_map has to have filled map_roi before metering mode
// 2 selects it. kBrightMap and kDarkMap are looked up without mirroring, which works because both
// are symmetric left to right and top to bottom.
constexpr int32_t kBrightMap[64] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 1, 1, 2, 4, 4, 4, 4,
                                    2, 1, 1, 2, 4, 4, 4, 4, 2, 1, 1, 2, 4, 4, 4, 4, 2, 1, 1, 2, 4, 4,
                                    4, 4, 2, 1, 1, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1};
constexpr int32_t kDarkMap[64] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3,
                                  2, 2, 2, 2, 3, 4, 4, 3, 2, 2, 2, 2, 3, 4, 4, 3, 2, 2, 2, 2, 3, 3,
                                  3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
// Weight by distance in cells from the region. Entries not listed are zero, so profile 0 meters
// the region alone.
constexpr int kRoiProfile[6][12] = {{32},
                                    {32, 7, 1},
                                    {32, 16, 5, 1},
                                    {32, 22, 12, 5, 2},
                                    {32, 25, 17, 10, 5, 2, 1},
                                    {32, 27, 21, 14, 8, 5, 2, 1}};

// The metering map of the mode, mirrored and flipped as the sensor reads out.
void metering_map(const ae_entity* e, int map[8][8]) {
  const int mode = e->p.settings.metering_mode;
  const int32_t* src = mode == 2 ? e->map_roi : mode == 0 ? e->map_uniform : mode == 1 ? e->map_lower : e->map_centre;
  // The copy is what gets turned, so the entity's map keeps its own orientation for the next
  // frame.
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) map[r][c] = src[r * 8 + c];
  if (e->p.sensor.mirror == 1) isp_mirror8x8(map);
  if (e->p.sensor.flip == 1) isp_flip8x8(map);
}

}  // namespace

int32_t ae_weighted_lum(ae_entity* e, const isp_ae_stats_s* s, ae_result_t* r) {
  const ae_settings& st = e->p.settings;
  const bool wdr = st.wdr_flag != 0;
  // With WDR on, only the first half of the blocks is read, as 8 rows of 24, so the row is not
  // halved to reach a map cell.
  const int blocks = wdr ? ISP_AE_WINS / 2 : ISP_AE_WINS;
  int map[8][8];
  metering_map(e, map);
  uint64_t plain = 0;
  int64_t wsum = 0, wcount = 0;
  for (int b = 0; b < blocks; ++b) {
    const int row = wdr ? b / 24 : (b / 24) / 2, col = (b % 24) / 3;
    const int64_t v = s->lum[b];
    const int64_t w = map[std::min(row, 7)][col];
    const int cell = std::min(row, 7) * 8 + col;
    plain += static_cast<uint64_t>(v) * 256;
    // The region mode gives bright and dark blocks no extra weighting. A unit of weight is 1 here
    // instead of 256, in both sums, so the quotient keeps the same scale.
    if (st.metering_mode == 2) {
      wsum += w * v * 256;
      wcount += w;
    } else if (v >= 236) {
      const int64_t t = kBrightMap[cell], bw = st.bright_block_w;
      // Luminance x 256 per 256 units of weight, as the mid-tone blocks:
      // a bright weight of 256 counts the block like any other.
      wsum += w * isp_interp(static_cast<int>(v), 235, 255, 256, static_cast<int>(bw)) * v * t * 256;
      wcount += w * t * bw;
    } else if (v < 10) {
      const int64_t t = kDarkMap[cell], dw = st.dark_block_w;
      wsum += w * isp_interp(static_cast<int>(v), 0, 10, static_cast<int>(dw), 256) * v * t * 256;
      wcount += w * t * dw;
    } else {
      // One unit of weight is 256 here, as for the bright and dark blocks
      // at a weight setting of 256.
      wsum += w * v * 256 * 256;
      wcount += w * 256;
    }
  }
  r->pic_lum = static_cast<int32_t>(plain / blocks / 256);
  // Rounded to nearest. When the weights add up to nothing, the plain mean stands in, without its
  // fraction.
  const int32_t avg = wcount > 0 ? static_cast<int32_t>((wsum + wcount / 2) / wcount) : r->pic_lum * 256;
  ISP_LIB_DBG(0x1, "avg_lum = %d, avg_lum_weighted = %d\n", r->pic_lum, avg);
  return avg;
}

// Histogram mean with bins 0 to 4 and those above 230 reweighted by the end settings; the bins
// between count 256. For example, 300 pixels at 100 and 100 at 200 give 50000 x 256 / 400 = 32000,
// a level of 125. A result of -1 means no weighted pixels, not a luminance.
int32_t ae_hist_mean(const ae_entity* e, const isp_ae_stats_s* s) {
  const ae_settings& st = e->p.settings;
  int64_t num = 0, den = 0, plain_num = 0, plain_den = 0;
  for (int i = 0; i < 256; ++i) {
    const int c = i <= 4 ? isp_interp(i, 0, 5, st.dark_end_w, 256)
                  : i <= 230 ? 256
                             : isp_interp(i, 230, 255, 256, st.bright_end_w);
    const int64_t h = s->hist[i];
    num += static_cast<int64_t>(i) * h * c * 256;
    den += h * c;
    plain_num += i * h;
    plain_den += h;
  }
  if (den <= 0) return -1;
  const int32_t mean = static_cast<int32_t>(num / den);
  ISP_LIB_DBG(0x1, "hist_lum_avg = %d, hist_lum_avg_weighted = %d\n",
              plain_den ? static_cast<int>(plain_num / plain_den) : 0, mean / 256);
  return mean;
}

void ae_build_roi_map(ae_entity* e) {
  const int32_t* roi = e->p.settings.roi;  // x1, y1, x2, y2
  const int x1 = roi[0], y1 = roi[1], x2 = roi[2], y2 = roi[3];
  // Maps -1000..1000 to cells 0..7, to the nearest: -1000 gives 0, 0 gives 4 and 1000 gives 7.
  const int rc = std::clamp(((y1 + y2) / 2 * 7 + 8000) / 2000, 0, 7);
  const int cc = std::clamp(((x1 + x2) / 2 * 7 + 8000) / 2000, 0, 7);
  // Half the region's size in cells, so a region from -500 to 500 is centred on cell 4 with extent
  // 2 and covers cells 2 to 6.
  const int eh = std::clamp(((y2 - y1) / 2 * 7 + 1000) / 2000, 0, 3);
  const int fw = std::clamp(((x2 - x1) / 2 * 7 + 1000) / 2000, 0, 3);
  const int profile = std::clamp(e->p.roi_profile, 0, 5);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      // Zero or negative inside the region's span, which leaves j at 0 and the full weight;
      // diagonal cells use the truncated straight-line distance.
      const int dr = std::abs(rc - r) - eh, dc = std::abs(cc - c) - fw;
      int j = 0;
      if (dr > 0 && dc > 0) j = static_cast<int>(std::sqrt(static_cast<double>(dr * dr + dc * dc)));
      else if (dr > 0) j = dr;
      else if (dc > 0) j = dc;
      e->map_roi[r * 8 + c] = kRoiProfile[profile][std::min(j, 11)];
    }
  }
}
