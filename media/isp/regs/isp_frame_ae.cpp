// Per-frame processing after each auto-exposure run: the gamma curves
// chosen by light value, the digital gains, the WDR set-up with its tables,
// the motion measure of the luminance history and the anti-flicker step.
// Called by the ISP context's per-frame run and the tuning update.
#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstring>

#include "isp_ctx.h"
#include "isp_log.h"
#include "isp_math.h"
#include "isp_module_cfg.h"
#include "isp_stats.h"

namespace {

// Configuration locations.
constexpr size_t kCfgGammaByte = 59828, kCfgGammaTrigHalf = 45274;
// Names ending in Byte are byte offsets into cfg_area, names ending in Half count 16-bit values,
// and the rest are indexes for isp_cfg_word. The gamma triggers start right behind the five gamma
// tables (59828 + 5 * 6144 = 2 * 45274) and the linear table follows them.
constexpr size_t kCfgTuningGain = 1575, kCfgLinearByte = 90558, kCfgWdrByte = 108264;
constexpr size_t kCfgAeStats = 33, kCfgMotion = 42, kCfgAf1 = 11, kCfgAf2 = 34;
constexpr int kGammaLen = 3 * 1024;
// Triggers run from high to low light value; the search in lv_index depends on that order.
constexpr int kDefaultTrig[5] = {1300, 1100, 900, 600, 400};

// Decompanding of square-root companded statistics (12-bit in, 16-bit out).
struct AntiGamma {
  uint16_t v[ISP_DECOMP_TBL_LEN];
  AntiGamma() {
    // Squares the companded value and widens it to 16 bits: 4095 gives 65520 and 2047 gives 16372.
    for (int i = 0; i < static_cast<int>(ISP_DECOMP_TBL_LEN); ++i) v[i] = static_cast<uint16_t>(std::min(65535, i * i * 16 / 4095));
  }
};
const AntiGamma anti_gamma_table;

uint16_t half(const isp_ctx_t* ctx, size_t h) {
  uint16_t v;
  std::memcpy(&v, ctx->cfg_area + 2 * h, 2);
  return v;
}

const uint16_t* gamma_table(const isp_ctx_t* ctx, int t) {
  return reinterpret_cast<const uint16_t*>(ctx->cfg_area + kCfgGammaByte) + t * kGammaLen;
}

bool on(const isp_ctx_t* ctx, uint32_t bit) { return ctx->module_cfg.module_enable & bit; }

uint32_t isqrt(uint64_t v) { return static_cast<uint32_t>(std::sqrt(static_cast<double>(v))); }

}  // namespace

// Finds the interval i with trig[i] <= lv < trig[i - 1]. With the default triggers 950 gives 2;
// whatever fits none of the first three intervals gives 4.
int lv_index(const int* trig, int lv) {
  for (int i = 1; i <= 3; ++i)
    if (trig[i] <= lv && lv < trig[i - 1]) return i;
  return 4;
}

// Blends the two gamma tables whose triggers enclose the light value, then adapts the curve for
// WDR. With the default triggers, 950 uses tables 1 and 2 at three quarters of the way from 1100
// to 900, so entries of 1000 and 2000 give 1750.
void config_gamma(isp_ctx_t* ctx) {
  if (ctx == nullptr) return;
  const int lv = ctx->ae_out.word5;
  int trig[5];
  for (int i = 0; i < 5; ++i) trig[i] = half(ctx, kCfgGammaTrigHalf + i);
  if (trig[0] == 0) std::copy(kDefaultTrig, kDefaultTrig + 5, trig);
  int index, a, b;
  // Beyond either end the outermost pair is still used, so the curve carries on along its slope
  // there.
  if (lv >= trig[0]) index = 0, a = 0, b = 1;
  else if (lv <= trig[4]) index = 4, a = 3, b = 4;
  else index = lv_index(trig, lv), a = index - 1, b = index;
  const uint16_t *A = gamma_table(ctx, a), *B = gamma_table(ctx, b);
  uint16_t* out = ctx->module_cfg.gamma;
  const int t0 = trig[a], t1 = trig[b];
  if (t0 > t1) {
    for (int i = 0; i < kGammaLen; ++i) {
      if (A[i] > 4095 || B[i] > 4095) ISP_LIB_DBG(0x10, "entity_per[i] err = %d, %d, %d\n", i, A[i], B[i]);
      // Extrapolation outside the pair can leave the 12-bit range.
      out[i] = static_cast<uint16_t>(std::clamp(isp_interp(lv, t0, t1, A[i], B[i]), 0, 4095));
    }
  } else {
    if (t0 < t1) isp::log_line("[ISP_ERR]%s, line: %d, ValueInterp!\n", "config_gamma", __LINE__);
    // Equal triggers leave no distance to interpolate over, so the first table of the pair is
    // taken unchanged apart from the 12-bit limit.
    for (int i = 0; i < kGammaLen; ++i) out[i] = std::min<uint16_t>(A[i], 4095);
  }
  if (on(ctx, ISP_FEATURES_WDR)) {
    if (!on(ctx, ISP_FEATURES_GAMMA)) {
      // With gamma off, a plain square curve cancels the square-root companding of WDR: entry 512
      // becomes 1025.
      for (int i = 0; i < 1024; ++i) out[i] = static_cast<uint16_t>(4095.0 * (i / 1023.0) * (i / 1023.0));
    } else {
      uint16_t first[1024];
      // Looks the curve up at the squared position to undo the square root, so entry 512 reads
      // entry 256. The separate buffer is needed because out is both source and target.
      for (int i = 0; i < 1024; ++i) first[i] = out[i * i / 1023];
      std::copy(first, first + 1024, out);
    }
    // Under WDR the second and third sections are overwritten with the first one.
    std::copy(out, out + 1024, out + 1024);
    std::copy(out, out + 1024, out + 2048);
  }
  ISP_LIB_DBG(0x10, "GAMMA INDEX = %d  lv = %d.\n", index, lv);
}

// Turns the exposure's digital gain into four hardware gains, each correction working on the
// result of the one before. A gain of 1024 leaves the tuned values unchanged, and adding 512
// before the shift rounds to nearest.
void config_digital_gain(isp_ctx_t* ctx, int32_t g) {
  if (ctx == nullptr || !(on(ctx, ISP_FEATURES_DG) || on(ctx, ISP_FEATURES_WDR))) return;
  isp_module_cfg& m = ctx->module_cfg;
  ISP_LIB_DBG(0x100, "exp_digital_gain = %d\n", g);
  uint32_t gain[4];
  for (int i = 0; i < 4; ++i)
    gain[i] = static_cast<uint16_t>((static_cast<uint64_t>(isp_cfg_word(ctx, kCfgTuningGain + i)) * g + 512) >> 10);
  // Points into the context's own configuration area; nothing is copied.
  if (on(ctx, ISP_FEATURES_LINEAR)) m.linear_stage = ctx->cfg_area + kCfgLinearByte;
  for (int i = 0; i < 4; ++i) ctx->dg_unadjusted[i] = static_cast<uint16_t>(gain[i]);
  // A gain on square-root companded data has to be the root of the linear gain: 4096 becomes 2048
  // and 1024 stays 1024. config_wdr sets ae_companding, which skips this.
  if (on(ctx, ISP_FEATURES_WDR) && !ctx->ae_companding)
    for (uint32_t& x : gain) x = isqrt(static_cast<uint64_t>(x) * 1024);
  // Rescales the gains for a sensor or black level offset. A level of -256 gives k = 240 and
  // raises 1024 to 1092; the lower limit of 1 keeps the divisor positive.
  const auto offset = [&gain](int level) {
    const int k = std::max(1, 256 + (static_cast<int16_t>(level) >> 4));
    for (uint32_t& x : gain) x = (x * 256 + k / 2) / k;
  };
  if (on(ctx, ISP_FEATURES_SO)) {
    offset(m.so[1]);
    if (on(ctx, ISP_FEATURES_BLC)) offset(m.blc[1]);
  }
  // With white balance computed but its own stage switched off, the outer two gains take it over,
  // where 256 means a factor of one.
  if (on(ctx, ISP_FEATURES_LINEAR) && on(ctx, ISP_FEATURES_WDR) && on(ctx, ISP_FEATURES_AWB) &&
      !on(ctx, ISP_FEATURES_WB)) {
    gain[0] = (ctx->awb.result.wb_gain[0] * gain[0] + 128) >> 8;
    gain[3] = (ctx->awb.result.wb_gain[3] * gain[3] + 128) >> 8;
  }
  for (int i = 0; i < 4; ++i) m.dg_gain[i] = static_cast<uint16_t>(std::min<uint32_t>(gain[i], 65535));
  ISP_LIB_DBG(0x100, "Tunning Gain = %d, %d ,%d, %d.\n", ctx->dg_unadjusted[0], ctx->dg_unadjusted[1],
              ctx->dg_unadjusted[2], ctx->dg_unadjusted[3]);
  ISP_LIB_DBG(0x100, "Hardware Gain = %d, %d ,%d, %d.\n", m.dg_gain[0], m.dg_gain[1], m.dg_gain[2], m.dg_gain[3]);
}

// Sets the WDR thresholds on each call and, when build is set, chooses the tables: those in the
// configuration if present, otherwise generated ones. Sensor WDR mode 2 without configured tables
// takes a separate companding path that returns before the thresholds.
void config_wdr(isp_ctx_t* ctx, int build) {
  if (ctx == nullptr) return;
  isp_module_cfg& m = ctx->module_cfg;
  const uint16_t* src = reinterpret_cast<const uint16_t*>(ctx->cfg_area + kCfgWdrByte);
  // Three samples, at the start, middle and end of the first table, decide whether the
  // configuration holds tables at all.
  const bool zero_src = src[0] == 0 && src[2048] == 0 && src[4095] == 0;
  // These limits keep the shift counts below from going negative.
  const int bits = std::clamp<int>(m.ae_bits[1], 1, 16), in_bits = std::clamp<int>(m.ae_bits[0], 1, 12);
  uint16_t (*built)[4096] = ctx->wdr_built;
  if (ctx->sensor_info.wdr_mode == 2 && zero_src) {
    ctx->ae_companding = 1;
    if (build && ctx->frame_cnt[FRM_AE] < 100) {
      built[0][0] = 0;
      for (int i = 1; i < 4095; ++i) built[0][i] = static_cast<uint16_t>(i >> (12 - in_bits));
      built[0][4095] = static_cast<uint16_t>((1 << in_bits) - 1);
      // A square-root curve up to the full output range; for 12 bits entry 1024 becomes 2047, and
      // the decompanding table brings it back to about 16 times 1024.
      for (int i = 0; i < 4096; ++i) built[1][i] = static_cast<uint16_t>(((1 << bits) - 1) * std::sqrt(i / 4095.0));
      m.wdr_src = reinterpret_cast<const uint8_t*>(built);
      std::copy(std::begin(anti_gamma_table.v), std::end(anti_gamma_table.v), m.decomp_table);
    }
    return;
  }
  if (!on(ctx, ISP_FEATURES_WDR)) {
    m.wdr_mode_word = 0;
    return;
  }
  ae_result_t& r = ctx->ae.result;
  const bool was_zero = r.wdr_ratio_isp == 0;
  // Missing ratios become 256 in the AE result itself, which also keeps the divisions below away
  // from zero.
  if (was_zero) r.wdr_ratio_isp = 256;
  if (r.wdr_ratio_sensor == 0) r.wdr_ratio_sensor = 256;
  if (r.wdr_ratio_cur == 0) r.wdr_ratio_cur = 256;
  const int ratio = r.wdr_ratio_isp;
  const int exp_ratio = was_zero ? 4096 : 0x100000 / ratio;
  int hi = r.sensor_wdr[0] / ratio, lo = r.sensor_wdr[1] / ratio;
  r.sensor_wdr[0] = hi;
  r.sensor_wdr[1] = lo;
  // Only the local threshold is overridden; sensor_wdr[0] keeps the quotient stored above.
  if (ctx->iso.result[1] >= 130) hi = exp_ratio;
  // The slope spreads 65536 over the threshold distance: 4096 and 3072 give 65536 / 65 = 1008.
  const int slope = 65536 / std::max(1, (hi >> 4) - (lo >> 4) + 1);
  m.wdr_param[0] = static_cast<uint16_t>(lo);
  m.wdr_param[1] = static_cast<uint16_t>(hi);
  m.wdr_param[2] = static_cast<uint16_t>(exp_ratio);
  m.wdr_param[3] = static_cast<uint16_t>(slope);
  m.wdr_word = 3072u | 60u << 16 | static_cast<uint32_t>(ctx->settings.wdr_level & 0xFF) << 24;
  ISP_LIB_DBG(0x1,
              "wdr_cfg wdr_exp_ratio = %d, wdr_hi_th:%d, wdr_low_th:%d, wdr_slope:%d, ae_wdr_ratio isp_hardware:%d.\n",
              exp_ratio, hi, lo, slope, ratio);
  if (!build) return;
  if (!zero_src) {
    m.wdr_src = ctx->cfg_area + kCfgWdrByte;
    return;
  }
  for (int k = 0; k < 4096; ++k) built[0][k] = static_cast<uint16_t>(isqrt(4096ull * k));
  for (int k = 0; k < 4095; ++k) built[1][k] = static_cast<uint16_t>((16 * k) >> (16 - bits));
  // The shift alone would end short of full scale, at 65520 for 16 bits, so the last entry is set
  // to the maximum.
  built[1][4095] = static_cast<uint16_t>((1 << bits) - 1);
  m.wdr_src = reinterpret_cast<const uint8_t*>(built);
  std::copy(std::begin(anti_gamma_table.v), std::end(anti_gamma_table.v), m.decomp_table);
}

// Measures motion from the luminance windows, smooths it over time and maps it to six outputs
// through per-output curves.
void config_motion(isp_ctx_t* ctx) {
  if (ctx == nullptr) return;
  if (!isp_cfg_word(ctx, kCfgMotion) || !isp_cfg_word(ctx, kCfgAeStats)) {
    std::fill(std::begin(ctx->motion_out), std::end(ctx->motion_out), 0);
    return;
  }
  auto* st = reinterpret_cast<isp_stats_block*>(ctx->stats_block);
  int diff[3][ISP_AE_WINS];
  uint64_t sum = 0;
  for (int i = 0; i < ISP_AE_WINS; ++i) {
    const int64_t cur = st->lum_hist[0][i];
    sum += static_cast<uint64_t>(cur);
    for (int k = 0; k < 3; ++k)
      diff[k][i] = static_cast<int>(std::min<int64_t>(INT32_MAX, std::llabs(cur - st->lum_hist[k + 1][i])));
  }
  const int64_t n = std::max<uint32_t>(1, st->ae.n);
  const int lum = static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(sum / n) * 25 / 3840, 0, 255));
  int64_t S = INT64_MAX;
  // Each inner window counts with the smallest difference in its 3 x 3 neighbourhood, so one
  // isolated changed window adds nothing. The loops skip the border of the 24 x 16 grid to keep
  // the neighbours inside it. The smallest sum of the three older frames is kept, so motion has to
  // show against all of them.
  for (int k = 0; k < 3; ++k) {
    int64_t s = 0;
    for (int r = 1; r <= 14; ++r)
      for (int c = 1; c <= 22; ++c) {
        int mn = INT32_MAX;
        for (int dr = -1; dr <= 1; ++dr)
          for (int dc = -1; dc <= 1; ++dc) mn = std::min(mn, diff[k][(r + dr) * 24 + c + dc]);
        s += mn;
      }
    S = std::min(S, s);
  }
  int32_t* hist = st->motion;
  std::memmove(hist, hist + 1, 6 * sizeof *hist);
  // Dark scenes get a boost between 1 and 4 times: a luminance of 17 doubles the value, and 8 or
  // less reaches the limit of 4.
  const int64_t boosted = lum < 37 ? std::min(std::max(S * 36 / (lum + 1), S), 4 * S) : S;
  hist[6] = static_cast<int32_t>(std::min<int64_t>(boosted, INT32_MAX));
  int32_t sorted[7];
  std::copy(hist, hist + 7, sorted);
  std::sort(sorted, sorted + 7);
  // The median of the last seven values ignores up to three outliers.
  const int64_t median = sorted[3], prev = ctx->motion_prev;
  // Limits the change per call, with more room to fall than to rise. From 1000 towards a median of
  // 5000 the rise is held to 2464, giving 3464.
  const int64_t mv = std::clamp(median, prev - std::max<int64_t>(6160, median / 4),
                                prev + std::max<int64_t>(308, std::min<int64_t>(2 * median, 2464)));
  const int* t = ctx->motion_thr;
  const int v = static_cast<int>(mv);
  for (int p = 0; p < 6; ++p) {
    const int* c = ctx->motion_coef[p];
    int out;
    // The curve runs from c[0] through c[1] down to zero at t[2], stays there until t[3], then
    // goes through c[2] to c[3]. An interpolating branch is reached only when v lies above its
    // lower threshold, so its two thresholds always differ.
    if (v <= t[0]) out = c[0];
    else if (v <= t[1]) out = isp_interp(v, t[0], t[1], c[0], c[1]);
    else if (v <= t[2]) out = isp_interp(v, t[1], t[2], c[1], 0);
    else if (v <= t[3]) out = 0;
    else if (v <= t[4]) out = isp_interp(v, t[3], t[4], 0, c[2]);
    else if (v <= t[5]) out = isp_interp(v, t[4], t[5], c[2], c[3]);
    else out = c[3];
    ctx->motion_out[p] = out;
  }
  if (isp_cfg_word(ctx, kCfgAf1) || isp_cfg_word(ctx, kCfgAf2)) ISP_LIB_DBG(0x4, "mv = %d.\n", v);
  ctx->motion_prev = v;
}

void config_afs_step(isp_ctx_t* ctx) {
  if (ctx == nullptr) return;
  const uint32_t h = ctx->sensor_info.height;
  // One step per 128 lines, kept within 1 to 63; a height of 1080 gives 8.
  ctx->module_cfg.afs_param = static_cast<uint8_t>(h < 128 ? 1 : std::clamp<uint32_t>(h / 128, 1, 63));
}
