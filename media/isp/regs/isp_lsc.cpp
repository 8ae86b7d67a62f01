// Lens shading: the radial LSC table and the MSC mesh computed from the
// configuration's calibrated tables by colour temperature (and focus
// position, and for LSC COMP the analog gain), and the lens centre with its
// distance shift. Called by the tuning update and, for enabled modules, by
// the per-frame run after auto white balance.
#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstring>

#include "isp_ctx.h"
#include "isp_log.h"
#include "isp_math.h"
#include "isp_module_cfg.h"

namespace {

// Configuration locations.
constexpr size_t kLscShift = 1579, kLscMode = 1580, kLscGainLimits = 1581, kLscCentre = 1582;
// Units differ between these constants: plain names index 32-bit words, the Half names index
// 16-bit halves and the Byte names are byte offsets. The twelve LSC tables of 768 halves fill
// 18,432 bytes from 6332 and so end at 24764, exactly where the LSC triggers (word 6191) start.
constexpr size_t kLscTablesByte = 6332, kLscTrigHalf = 6191 * 2;
constexpr size_t kMscMeshMode = 6194, kMscMode = 6195, kMscRatio = 6218, kMscRatioLess = 6224;
constexpr size_t kMscTrigHalf = 6230 * 2, kMscTablesByte = 24980;
constexpr int kLscLen = 768, kMscLen = 1452, kMscPlane = 484;
constexpr int kTrigDefault[6] = {2100, 2800, 4100, 5000, 5500, 6500};

const uint16_t* halves(const isp_ctx_t* ctx, size_t byte) {
  return reinterpret_cast<const uint16_t*>(ctx->cfg_area + byte);
}

float cfg_float(const isp_ctx_t* ctx, size_t word) {
  float f;
  std::memcpy(&f, ctx->cfg_area + 4 * word, 4);
  return f;
}

// The colour-temperature pair of the tables: (n - 1, n) at (t0, t1).
struct Pair {
  int t, n, t0, t1;
  bool equal() const { return t0 == t1; }
};

// Picks the two neighbouring tables for the current colour temperature, clamped into the trigger
// range. With the default triggers, 4500 is first below trigger 3 (5000), so n = 3 and the pair is
// tables 2 and 3 at 4100 and 5000. A temperature at the top trigger matches no test and keeps n =
// 5.
Pair choose(const isp_ctx_t* ctx, size_t trig_half, const char* what, const char* fn) {
  int trig[6];
  for (int i = 0; i < 6; ++i) trig[i] = halves(ctx, 0)[trig_half + i];
  if (trig[0] == 0) std::copy(kTrigDefault, kTrigDefault + 6, trig);
  const int t = std::clamp(isp_ctx_color_temp(ctx), trig[0], std::max(trig[0], trig[5]));
  int n = 5;
  for (int i = 1; i <= 5; ++i)
    if (t < trig[i]) {
      n = i;
      break;
    }
  ISP_LIB_DBG(0x400, "%s clamp COLOR TEMP = %5d, %s INDEX = %d.\n", fn, t, what, n);
  if (trig[n] < trig[n - 1]) isp::log_line("[ISP_ERR]%s, line: %d, ValueInterp!\n", fn, __LINE__);
  // A descending last pair is folded to t0 == t1, so by_temp takes the lower table alone instead
  // of interpolating over a reversed interval.
  return {t, n, trig[n - 1], std::max(trig[n - 1], trig[n])};
}

// Value by temperature between tables a and b (the first one when equal).
int by_temp(const Pair& p, int a, int b) { return p.equal() ? a : isp_interp(p.t, p.t0, p.t1, a, b); }

// With WDR on and AE not companding, gains go through a square root that keeps 1024 fixed: 4096
// becomes 2048. The largest input, 65535, gives 8191, so the result fits 16 bits. The fourth value
// of each group is left alone.
void wdr_adjust(const isp_ctx_t* ctx, uint16_t* tbl) {
  if (!(ctx->module_cfg.module_enable & ISP_FEATURES_WDR) || ctx->ae_companding) return;
  for (int i = 0; i < 256; ++i)
    for (int c = 0; c < 3; ++c)
      tbl[4 * i + c] = static_cast<uint16_t>(std::sqrt(static_cast<double>(tbl[4 * i + c]) * 1024.0));
}

}  // namespace

// Distance of mesh point i from the centre of an n x n mesh (n even).
double msc_distance_weight(int i, int n) {
  // An even mesh has no middle point, so the two middle rows and columns both count as distance 0.
  // For n = 16, indexes 7 and 8 give 0, 0 and 15 give 7, and a corner is sqrt(98), about 9.9.
  const int half = n / 2;
  const auto d = [half](int k) { return k < half ? half - 1 - k : k - half; };
  const int r = d(i / n), q = d(i % n);
  return std::sqrt(static_cast<double>(r * r + q * q));
}

void config_lsc_table(isp_ctx_t* ctx, int pos) {
  // When the module is off, the earlier table and the lsc_tbl pointer stay as they were.
  if (ctx == nullptr || !(ctx->module_cfg.module_enable & ISP_FEATURES_LSC)) return;
  const int mode = static_cast<int>(isp_cfg_word(ctx, kLscMode));
  const int shift = static_cast<int>(isp_cfg_word(ctx, kLscShift) & 31);
  const Pair p = choose(ctx, kLscTrigHalf, "LSC", mode == 2 ? "FF" : mode == 1 ? "COMP" : "AF");
  const uint16_t* tables = halves(ctx, kLscTablesByte);
  const uint16_t *A = tables + (p.n - 1) * kLscLen, *B = tables + p.n * kLscLen;
  uint16_t* out = ctx->lsc_table;
  if (mode == 1 || mode == 2) {
    // The calibration is planar (256 values per channel) while the output is interleaved in groups
    // of four, hence the two index forms. The shift is applied before interpolation.
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 256; ++i)
        out[4 * i + c] = static_cast<uint16_t>(by_temp(p, A[c * 256 + i] >> shift, B[c * 256 + i] >> shift));
    const uint32_t lim = isp_cfg_word(ctx, kLscGainLimits);
    // Both limits are 12-bit fields in units of 16, which puts them on the scale of AGAIN.
    const int lo = static_cast<int>(lim & 0xFFF) * 16, hi = static_cast<int>((lim >> 12) & 0xFFF) * 16;
    if (mode == 1 && !p.equal()) {
      if (hi < lo) {
        isp::log_line("[ISP_ERR]%s, line: %d, high_gain < low_gain!\n", "__conifg_lens_table_for_comp", __LINE__);
      } else {
        const int g = ctx->ae.result.AGAIN, flat = 1024 >> shift;
        ISP_LIB_DBG(0x400, "anagain = %d, low_gain = %d, high_gain = %d.\n", g, lo, hi);
        for (int i = 0; i < 256; ++i)
          for (int c = 0; c < 3; ++c) {
            // At or below the low limit the shading stays; above the high limit it is replaced by
            // the flat gain; between them it moves towards flat. With equal limits the middle
            // branch can't be reached, so no zero-width interval is interpolated.
            uint16_t& v = out[4 * i + c];
            if (g > hi) v = static_cast<uint16_t>(flat);
            else if (g > lo) v = static_cast<uint16_t>(isp_interp(g, lo, hi, v, flat));
          }
      }
    }
  } else {
    const int f = std::clamp(pos, 0, 1023);
    // The second set of six temperature tables belongs to the far end of the focus range, 1023.
    const uint16_t *A1 = A + 6 * kLscLen, *B1 = B + 6 * kLscLen;
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 256; ++i) {
        const int k = c * 256 + i;
        out[4 * i + c] = static_cast<uint16_t>(isp_interp(f, 0, 1023, by_temp(p, A[k], B[k]), by_temp(p, A1[k], B1[k])));
      }
  }
  wdr_adjust(ctx, out);
  // The configuration only borrows this buffer; up_lsc copies it out at the next hardware update,
  // so it has to stay in place until then.
  ctx->module_cfg.lsc_tbl = reinterpret_cast<const uint8_t*>(ctx->lsc_table);
}

void config_msc_table(isp_ctx_t* ctx, int pos) {
  if (ctx == nullptr || !(ctx->module_cfg.module_enable & ISP_FEATURES_MSC)) return;
  const bool ff = isp_cfg_word(ctx, kMscMode) == 2;
  const int n = isp_cfg_word(ctx, kMscMeshMode) < 4 ? 16 : 22, points = n * n;
  const Pair p = choose(ctx, kMscTrigHalf, "MSC", ff ? "FF" : "AF");
  const int f = std::clamp(pos, 0, 1023);
  // The ratios are stored as floats and lose their fraction here, before the interpolation.
  const int ratio = by_temp(p, static_cast<int>(cfg_float(ctx, kMscRatio + p.n - 1)),
                            static_cast<int>(cfg_float(ctx, kMscRatio + p.n)));
  const int ratio_less = ff ? by_temp(p, static_cast<int>(cfg_float(ctx, kMscRatioLess + p.n - 1)),
                                      static_cast<int>(cfg_float(ctx, kMscRatioLess + p.n)))
                            : 100;
  ISP_LIB_DBG(0x400,
              "msc_tmp_adjust_ratio:%f, msc_tmp_adjust_ratio_r:%f, msc_tmp_adjust_ratio_r_less:%f, color_temp:%d.\n",
              0.0, static_cast<double>(ratio), static_cast<double>(ratio_less), p.t);
  const uint16_t* tables = halves(ctx, kMscTablesByte);
  const uint16_t *A = tables + (p.n - 1) * kMscLen, *B = tables + p.n * kMscLen;
  const uint16_t *A1 = A + 6 * kMscLen, *B1 = B + 6 * kMscLen;
  const float corner = ctx->msc_corner_ratio;
  for (int i = 0; i < points; ++i) {
    // Calibration rows are always 22 wide, so the 16-wide mesh skips six values per row: point 16,
    // the start of row 1, reads entry 22.
    const int s = n == 16 ? i + 6 * (i / 16) : i;
    for (int c = 0; c < 3; ++c) {
      const int k = c * kMscPlane + s;
      int v = by_temp(p, A[k], B[k]);
      if (!ff) v = isp_interp(f, 0, 1023, v, by_temp(p, A1[k], B1[k]));
      const float gain = ctx->msc_otp_gain[c * points + i];
      double out = gain * v;
      if (c == 0 && !p.equal()) {
        const bool flagged = ctx->msc_adjust[i] != 0;
        // Channel 0 gets a correction growing with distance, upwards or downwards by flag. With
        // corner 0.98, a ratio of 100 and distance 5, an unflagged point is scaled by 0.9 and a
        // flagged one by 1.1. A corner of 1 changes nothing.
        const double kk = (flagged ? ratio : ratio_less) / 100.0, m = flagged ? corner - 1.0 : 1.0 - corner;
        out = (1.0 - kk * msc_distance_weight(i, n) * m) * v * gain;
      }
      // The clamp must precede the cast, since converting an out-of-range double to uint16_t is
      // undefined.
      ctx->msc_table[4 * i + c] = static_cast<uint16_t>(std::clamp(out, 0.0, 65535.0));
    }
  }
  wdr_adjust(ctx, ctx->msc_table);
  ctx->module_cfg.msc_tbl = reinterpret_cast<const uint8_t*>(ctx->msc_table);
}

void config_lens_center(isp_ctx_t* ctx) {
  if (ctx == nullptr) return;
  const uint32_t c = isp_cfg_word(ctx, kLscCentre);
  const int64_t W = ctx->sensor_info.width, H = ctx->sensor_info.height;
  // The centre is stored in 1/4096 of the sensor size: 2048 on a width of 1920 gives 960.
  const int64_t x = (c & 0xFFFF) * W / 4096, y = (c >> 16) * H / 4096;
  int64_t e = 0;
  // Finds the squared distance to the farthest corner, then the smallest shift that brings it to 8
  // bits. A centred 1920 x 1080 frame gives 1,213,200, which is 296 after 12 shifts and 148 after
  // 13, so 13 is stored.
  for (int64_t cx : {int64_t{0}, W})
    for (int64_t cy : {int64_t{0}, H}) e = std::max(e, (x - cx) * (x - cx) + (y - cy) * (y - cy));
  uint16_t* prm = ctx->module_cfg.lsc_param;
  prm[0] = static_cast<uint16_t>(x);
  prm[1] = static_cast<uint16_t>(y);
  for (int s = 0; s <= 19; ++s)
    if ((e >> s) <= 255) {
      prm[2] = static_cast<uint16_t>(s);
      return;
    }
}
