// Auto-exposure backlight metering: finds the dark and bright populations
// of the luminance histogram, classifies how strongly the scene is backlit
// from an 8 x 8 luminance picture (templates for moderate contrast, a small
// linear classifier for strong contrast) and returns the histogram mean under
// bell windows around the populations, weighted by that degree. Also the
// night weight that keeps a dark scene from reading as backlit. Called by
// the AE decision when the tuning's backlight switch is on.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ae.h"
#include "isp_log.h"
#include "isp_math.h"

namespace {

constexpr int kKernels = 20, kTaps = 31, kBins = 32, kMaxPeaks = 8;

// Smoothing kernels (1/1024): kernel 0 barely smooths, kernels 1 and 2 are
// narrow, the rest sampled Gaussians whose centre tap falls to 82.
struct Kernels {
  int k[kKernels][kTaps] = {};
  Kernels() {
    const int c = kTaps / 2;
    k[0][c - 1] = 1, k[0][c] = 1634, k[0][c + 1] = 1;
    k[1][c - 1] = 111, k[1][c] = 817, k[1][c + 1] = 111;
    const int k2[5] = {16, 224, 545, 224, 16};
    for (int i = 0; i < 5; ++i) k[2][c - 2 + i] = k2[i];
    for (int n = 3; n < kKernels; ++n) {
      // Width from about that of kernel 2 up to a centre tap of 82.
      const double sigma = 0.75 + (n - 2) * (4.98 - 0.75) / 17.0;
      for (int t = 0; t < kTaps; ++t) {
        const double x = t - c;
        k[n][t] = static_cast<int>(std::lround(1024.0 * std::exp(-x * x / (2 * sigma * sigma)) /
                                               (sigma * std::sqrt(2 * M_PI))));
      }
    }
  }
};
const Kernels kKernel;

// Backlight templates of the 8 x 8 picture, 1 where the scene is bright.
constexpr uint8_t kTemplate[3][8] = {
    {0x00, 0xFC, 0xFC, 0xFC, 0xFC, 0xFC, 0xFC, 0x00},
    {0x00, 0x00, 0x78, 0x78, 0xFC, 0xFD, 0xFF, 0xFF},
    {0xFF, 0xFE, 0xFC, 0xFC, 0x78, 0x78, 0x00, 0x00},
};

// The strong-contrast classifier: ten hidden sums over the +1/-1 picture.
// Each hidden sum weighs the border of the picture against its middle (a
// bright surround round a dark subject is the backlit case), with rings of
// growing width; two output rows and offsets turn them into the two scores.
struct Classifier {
  int w[10][64];
  int bias[10];
  static constexpr int out1[10] = {-217, -41, 378, 420, 330, -60, 520, 380, -30, 300};
  static constexpr int out2[10] = {218, 42, -379, -421, -331, 61, -521, -381, 31, -301};
  static constexpr int off1 = 3561, off2 = 6438;
  Classifier() {
    for (int h = 0; h < 10; ++h) {
      const int ring = 1 + h % 3;  // border rows and columns counted as surround
      const int mag = 1820 + 180 * h;
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
          const bool border = r < ring || c < ring || r > 7 - ring || c > 7 - ring;
          w[h][r * 8 + c] = border ? mag : -mag;
        }
      bias[h] = -9395 - 400 * h;
    }
  }
};
const Classifier kClassifier;

struct Peaks {
  int n = 0;
  int level[kMaxPeaks] = {}, height[kMaxPeaks] = {};
};

// Local peaks of the smoothed 32-bin histogram: at least the left neighbour
// and more than the right one; the level is the centre of the input bin
// under the output.
Peaks find_peaks(const int* count, const int* centre, int kernel) {
  int out[kBins + kTaps - 1] = {};
  isp_conv(count, kKernel.k[kernel], out, kBins, kTaps);
  Peaks p;
  const int n = kBins + kTaps - 1;
  for (int i = 0; i < n && p.n < kMaxPeaks; ++i) {
    const int left = i > 0 ? out[i - 1] : -1, right = i + 1 < n ? out[i + 1] : -1;
    if (out[i] <= 0 || out[i] < left || out[i] <= right) continue;
    const int bin = std::clamp(i - kTaps / 2, 0, kBins - 1);
    p.level[p.n] = centre[bin];
    p.height[p.n] = out[i];
    ++p.n;
  }
  return p;
}

struct Populations {
  int dark = 0, bright = 0, threshold = 0;
  int dark_w = 35, bright_w = 35, sat_w = 95;
  int spread = 0;
};

Populations single_peak(int level) {
  Populations s;
  const int p = std::clamp(level - 1, 0, 255);
  s.dark = s.bright = s.threshold = p;
  s.sat_w = std::clamp(std::abs(253 - p) / 2, 10, 95);
  return s;
}

Populations populations(const ae_entity* e, const isp_ae_stats_s* st) {
  int count[kBins], centre[kBins];
  for (int k = 0; k < kBins; ++k) {
    int64_t c = 0, m = 0;
    for (int j = 8 * k; j < 8 * k + 8; ++j) {
      c += st->hist[j];
      m += static_cast<int64_t>(j) * st->hist[j];
    }
    // Capped so that count x tap stays within an int in the convolution.
    count[k] = static_cast<int>(std::min<int64_t>(c, 1 << 20));
    centre[k] = c ? static_cast<int>(m / c) : 8 * k + 4;
  }
  const int base = std::clamp(e->p.hist_smooth_base, 0, kKernels - 1);
  const int last = std::max(1, kKernels - 1 - base);
  for (int s = 1;; ++s) {
    const Peaks pk = find_peaks(count, centre, std::min(s + base, kKernels - 1));
    if (pk.n == 0) {
      Populations none;
      none.sat_w = 95;
      return none;
    }
    if (pk.n == 1) return single_peak(pk.level[0]);
    if (pk.n == 2) {
      Populations t;
      const bool first_low = pk.level[0] <= pk.level[1];
      const int lo = first_low ? 0 : 1, hi = 1 - lo;
      t.dark = std::clamp(pk.level[lo] - 1, 0, 255);
      t.bright = std::clamp(pk.level[hi] - 1, 0, 255);
      const int64_t hd = pk.height[lo], hb = pk.height[hi];
      if (hd == hb) {
        t.threshold = (t.dark + t.bright) / 2;
      } else {
        t.threshold = static_cast<int>((t.dark * hd + t.bright * hb) / (hd + hb));
        t.dark_w = std::clamp(std::abs(t.threshold - t.dark) / 2, 10, 95);
        t.bright_w = std::clamp(std::abs(t.bright - t.threshold) / 2, 10, 95);
      }
      t.sat_w = std::clamp(std::abs(253 - t.bright) / 2, 10, 95);
      t.spread = t.bright - t.dark;
      return t;
    }
    if (s >= last) return single_peak(pk.level[0]);
  }
}

// Mean luminance of each cell of the 8 x 8 picture (3 x 2 blocks each).
void cell_picture(const isp_ae_stats_s* st, int cell[64]) {
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      int sum = 0;
      for (int br = 2 * r; br < 2 * r + 2; ++br)
        for (int bc = 3 * c; bc < 3 * c + 3; ++bc) sum += static_cast<int>(st->lum[br * 24 + bc]);
      cell[r * 8 + c] = sum / 6;
    }
}

int degree_by_templates(const int cell[64], int threshold, int night) {
  int sad[3] = {};
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < 64; ++i) {
      const int bit = (kTemplate[t][i / 8] >> (7 - i % 8)) & 1;
      sad[t] += std::abs((cell[i] >= threshold ? 1 : 0) - bit);
    }
  const int lo = isp_argmin(sad, 3), hi = isp_argmax(sad, 3);
  const int d = (std::abs(64 - sad[lo]) < sad[hi] ? sad[lo] : sad[hi]) - night;
  return std::clamp(d, 0, 64);
}

int degree_by_classifier(const int cell[64], int threshold) {
  int64_t s1 = 0, s2 = 0;
  for (int h = 0; h < 10; ++h) {
    int64_t sum = kClassifier.bias[h];
    for (int i = 0; i < 64; ++i) sum += static_cast<int64_t>(kClassifier.w[h][i]) * (cell[i] >= threshold ? 1 : -1);
    const int64_t hv = sum / 100;
    s1 += hv * Classifier::out1[h];
    s2 += hv * Classifier::out2[h];
  }
  s1 = s1 / 100 + Classifier::off1;
  s2 = s2 / 100 + Classifier::off2;
  if (s1 < s2) return static_cast<int>(std::clamp<int64_t>(40 - s2 / 800, 0, 32));
  return static_cast<int>(std::clamp<int64_t>(s1 / 800 + 20, 32, 64));
}

}  // namespace

int32_t ae_night_weight(const ae_result_t* r) {
  const int deta = std::clamp(r->tbl_max_idx - static_cast<int>(r->ev_set_last.ev_idx), 0, 256);
  const int w = deta < 25 ? 64 : deta < 50 ? (50 - deta) * 64 / 25 : 0;
  ISP_LIB_DBG(0x1, "LvNightWeight = %d, DetaLv = %d\n", w, deta);
  return w;
}

int32_t ae_backlight_lum(ae_entity* e, const isp_ae_stats_s* st, ae_result_t* r) {
  const Populations pop = populations(e, st);
  r->dark_level = pop.dark;
  r->bright_level = pop.bright;
  int degree = 32;
  if (pop.spread >= 21) {
    int cell[64];
    cell_picture(st, cell);
    degree = pop.spread <= 100 ? degree_by_templates(cell, pop.threshold, ae_night_weight(r))
                               : degree_by_classifier(cell, pop.threshold);
  }
  r->backlight_weight = static_cast<uint8_t>(degree);
  const ae_settings& s = e->p.settings;
  int dark_w = s.backlight_w[0] + degree * (s.backlight_w[1] - s.backlight_w[0]) / 64;
  int bright_w = pop.dark == pop.bright ? 0 : 10;
  const int sat_w = s.backlight_w[3] - degree * (s.backlight_w[3] - s.backlight_w[2]) / 64;
  if (s.backlight_shift == 1) bright_w += 16;
  if (s.backlight_shift == 2) dark_w += 16;
  e->bl_weight[0] = dark_w;
  e->bl_weight[1] = bright_w;
  e->bl_weight[2] = sat_w;
  int64_t num = 0, den = 0;
  for (int j = 0; j < 256; ++j) {
    const int64_t k = static_cast<int64_t>(dark_w) * isp_bell(pop.dark_w, j - pop.dark) +
                      static_cast<int64_t>(bright_w) * isp_bell(pop.bright_w, j - pop.bright) +
                      static_cast<int64_t>(sat_w) * isp_bell(pop.sat_w, j - 253);
    num += static_cast<int64_t>(j) * st->hist[j] * k;
    den += static_cast<int64_t>(st->hist[j]) * k;
  }
  const int32_t lum = den > 0 ? static_cast<int32_t>(256 * num / den) : -1;
  ISP_LIB_DBG(0x1, "back_light_lum = %d\n", lum / 256);
  return lum;
}
