// Frame-level rate control of the H.264 encoder: a quadratic
// rate-distortion model fitted over a sliding window of past P frames, a
// linear predictor of the frame's mean absolute difference, and bit
// budgets tracked per rate-control GOP. The frame encoder refreshes the
// inputs of the record, asks for a QP before each frame and reports the
// frame's bits after it.
#include <algorithm>
#include <cmath>

#include "h264_context.h"

namespace {

// The fits read at most kWindowMax slots, so the last slot serves just mean_history_qp.
constexpr int kHist = 21;
constexpr int kWindowMax = 20;

int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Runs from the old end so that a value is copied before it is overwritten. Slot 0 keeps the
// previous sample until the caller stores the new one.
void shift(double* h) {
  for (int i = kHist - 1; i > 0; --i) h[i] = h[i - 1];
}

// Works from bits per pixel: 4,000,000 bit/s at 1920x1080 and 30 fps give about 0.064, so 35 -
// 0.014 * 40 is 34.4 and the QP 34. The caller limits the result to min_qp..max_qp.
int initial_qp(const H264Rc& rc) {
  double e = rc.bit_rate / (static_cast<double>(rc.width) * rc.frame_rate * rc.height);
  int qp;
  if (e <= 0.05) qp = 35;
  else if (e <= 0.3) qp = static_cast<int>(35 - (e - 0.05) * 40);
  else if (e <= 0.6) qp = 20;
  else qp = 10;
  if (rc.width == 3840 && rc.height == 2160) qp += e > 0.21 ? 6 : e > 0.12 ? 5 : 4;
  return qp;
}

int ipc_first_qp(const H264Rc& rc) {
  double bpp = rc.bit_rate / rc.frame_rate / rc.width / rc.height;
  // Rows must stay in falling order, since the first one reached wins: 0.25 bits per pixel fails
  // 0.4 and takes QP 32.
  static const struct {
    double bpp;
    int qp;
  } kTable[] = {{2.4, 15}, {1.4, 25}, {0.6, 27}, {0.4, 29}, {0.2, 32},
                {0.1, 33}, {0.05, 35}, {0.03, 37}, {0.01, 39}};
  for (const auto& r : kTable)
    if (bpp >= r.bpp) return r.qp;
  return 40;
}

void gop_init(H264Rc* rc, int frames) {
  double br = rc->bit_rate;
  rc->lower_bound = static_cast<int>(rc->remaining_bits + br / frames);
  rc->upper_bound1 = static_cast<int>(rc->remaining_bits + br * 2.048);
  int64_t lim = static_cast<int64_t>(2 * br);
  // The balance of the last GOP carries over, but by no more than two seconds of bits either way.
  rc->remaining_bits = std::clamp<int64_t>(rc->remaining_bits, -lim, lim);
  rc->remaining_bits += static_cast<int64_t>(br);
  rc->Nb = 0;
  rc->Np = (frames - 2) / (rc->Nb + 1) + 1;
  rc->frames_left = frames;
}

// Rounded mean QP of the newest P-frame Qsteps that are set.
int mean_history_qp(const H264Rc& rc, int frames) {
  int n = std::min(frames, kHist), count = 0, sum = 0;
  for (int i = 0; i < n; ++i) {
    // Slots not filled yet hold 0, which h264QpOfQstep would turn into QP 0 and so pull the mean
    // down.
    if (rc.qstep_hist[i] == 0) continue;
    sum += h264QpOfQstep(rc.qstep_hist[i]);
    ++count;
  }
  return count ? static_cast<int>(std::lround(static_cast<double>(sum) / count)) : rc.last_p_qp;
}

// The cut grows as the QP falls, from 1 at 32..35 to 4 below 23: QP 28 becomes 26.
int reduce_i_qp(const H264Rc& rc, int qp) {
  if (qp > 35) return qp;
  int d = qp >= 32 ? 1 : qp >= 27 ? 2 : qp >= 23 ? 3 : 4;
  if (d == 4 && qp - rc.min_qp <= 3) return rc.min_qp;
  return std::max(qp - d, rc.min_qp);
}

// Solves bits / m = X1 / Qstep + X2 / Qstep^2 for Qstep. Without a usable positive root the linear
// term stands alone: X1 4,000,000, m 1 and 100,000 bits give Qstep 40, QP 36. bits must be above
// 0.
int quadratic_qp(const H264Rc& rc, double m, double bits) {
  double qstep;
  double d = 4 * rc.X2 * m * bits + (m * rc.X1) * (m * rc.X1);
  if (rc.X2 != 0 && d >= 0 && std::sqrt(d) - rc.X1 * m > 0) {
    qstep = 2 * rc.X2 * m / (std::sqrt(d) - rc.X1 * m);
  } else {
    qstep = rc.X1 * m / bits;
  }
  return h264QpOfQstep(qstep);
}

// Least-squares fit of X1, X2 over the first `n` samples not rejected.
void fit_rate_model(H264Rc* rc, int n, const bool* rejected) {
  // Multiplied by q the model reads q * r = X1 + X2 / q, a straight line in 1 / q; these are the
  // sums of its normal equations.
  double a00 = 0, a01 = 0, a11 = 0, b0 = 0, b1 = 0;
  for (int i = 0; i < n; ++i) {
    if (rejected[i]) continue;
    double q = rc->qstep_hist[i], r = rc->rate_hist[i];
    a00 += 1;
    a01 += 1.0 / q;
    a11 += 1.0 / (q * q);
    b0 += q * r;
    b1 += r;
  }
  double M = a00 * a11 - a01 * a01;
  // A single sample, or samples of one Qstep, fix no line. The coefficients then keep the values
  // the caller loaded.
  if (std::fabs(M) > 0.000001) {
    rc->X1 = (a11 * b0 - a01 * b1) / M;
    rc->X2 = (a00 * b1 - a01 * b0) / M;
  }
}

// Marks samples whose squared error exceeds the mean squared error; the
// newest sample is always kept.
template <typename Err>
void reject_outliers(int n, bool* rejected, Err err) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += err(i) * err(i);
  // With two samples the threshold is 0, so the older one goes unless the model meets it exactly.
  double th2 = n == 2 ? 0 : sum / n;
  for (int i = 1; i < n; ++i) rejected[i] = err(i) * err(i) > th2;
}

// Adds the frame's sample, fits over the window, then fits again without the outliers. pX1 and pX2
// carry the result to the next h264RcFrameQp.
void update_rate_model(H264Rc* rc, double rate_qstep, double bits) {
  shift(rc->qstep_hist);
  shift(rc->rate_hist);
  rc->qstep_hist[0] = rate_qstep;
  rc->rate_hist[0] = bits / rc->mad;
  rc->X1 = rc->pX1;
  rc->X2 = rc->pX2;
  double lo = std::min(rc->mad, rc->prev_mad), hi = std::max(rc->mad, rc->prev_mad);
  // A change of content shortens the window: MADs of 4 and 8 give 20 * 0.5 = 10 samples.
  int w = hi > 0 ? static_cast<int>(kWindowMax * lo / hi) : 1;
  // The window grows by at most one sample per P frame and stays within Nc, so the fit never
  // divides by an empty Qstep slot.
  w = std::min({std::max(w, 1), rc->Nc, rc->window + 1, kWindowMax});
  rc->window = std::max(w, 1);
  const int n = rc->window;
  bool rejected[kHist] = {};
  fit_rate_model(rc, n, rejected);
  reject_outliers(n, rejected, [rc](int i) {
    double q = rc->qstep_hist[i];
    return rc->X1 / q + rc->X2 / (q * q) - rc->rate_hist[i];
  });
  fit_rate_model(rc, n, rejected);
  rc->pX1 = rc->X1;
  rc->pX2 = rc->X2;
}

// Fits pic_mad = C1 * ref_mad + C2. References 2 and 3 with pictures 4 and 5 give M = 1, C2 = 2
// and C1 = 1. If the picture MADs are equal, C1 is the mean ratio and C2 stays as loaded.
void fit_mad_model(H264Rc* rc, int n, const bool* rejected) {
  double a00 = 0, a01 = 0, a11 = 0, b0 = 0, b1 = 0, ratio = 0;
  bool all_equal = true;
  double first = -1;
  for (int i = 0; i < n; ++i) {
    if (rejected[i]) continue;
    double p = rc->pic_mad[i], r = rc->ref_mad[i];
    if (first < 0) first = p;
    if (p != first) all_equal = false;
    a00 += 1;
    a01 += r;
    a11 += r * r;
    b0 += p;
    b1 += p * r;
    ratio += r != 0 ? p / r : 0;
  }
  if (a00 == 0) return;
  rc->C1 = ratio / a00;
  if (all_equal) return;
  double M = a00 * a11 - a01 * a01;
  if (std::fabs(M) > 0.000001) {
    rc->C2 = (a11 * b0 - a01 * b1) / M;
    rc->C1 = (a00 * b1 - a01 * b0) / M;
  } else if (a01 != 0) {
    rc->C1 = b0 / a01;
    rc->C2 = 0;
  }
}

void update_mad_model(H264Rc* rc) {
  if (rc->Nc <= 1) {
    rc->pp_mad[0] = rc->mad;
    return;
  }
  shift(rc->pp_mad);
  shift(rc->pic_mad);
  shift(rc->ref_mad);
  rc->pp_mad[0] = rc->pic_mad[0] = rc->mad;
  // prev_mad must still be the old value here and in the window size below, so it is replaced
  // after both.
  rc->ref_mad[0] = rc->prev_mad;
  rc->C1 = rc->pC1;
  rc->C2 = rc->pC2;
  double lo = std::min(rc->mad, rc->prev_mad), hi = std::max(rc->mad, rc->prev_mad);
  int w = std::min(rc->window + 1, kWindowMax);
  w = std::min(w, std::max(hi > 0 ? static_cast<int>(kWindowMax * lo / hi) : 1, 1));
  // The first P frame added no pair, hence one sample fewer than Nc.
  w = std::min(w, rc->Nc - 1);
  rc->mad_window = std::max(w, 1);
  rc->prev_mad = rc->mad;
  const int n = rc->mad_window;
  bool rejected[kHist] = {};
  fit_mad_model(rc, n, rejected);
  reject_outliers(n, rejected, [rc](int i) { return rc->C1 * rc->ref_mad[i] + rc->C2 - rc->pic_mad[i]; });
  fit_mad_model(rc, n, rejected);
  rc->pC1 = rc->C1;
  rc->pC2 = rc->C2;
}

}  // namespace

// The step doubles every 6 QP: QP 28 is 1.0 * 16. The clamp keeps the table index and the shift in
// range.
double h264Qstep(int qp) {
  static const double kBase[6] = {0.625, 0.6875, 0.8125, 0.875, 1.0, 1.125};
  qp = clampi(qp, 0, 51);
  return kBase[qp % 6] * static_cast<double>(1 << (qp / 6));
}

int h264QpOfQstep(double q) {
  if (q <= h264Qstep(0)) return 0;
  if (q >= h264Qstep(51)) return 51;
  int c = 0;
  // Each halving stands for 6 QP; the thresholds below are midpoints between neighbouring steps.
  // 18 is halved four times to 1.125, so the QP is 6 * 4 + 5 = 29.
  while (q > h264Qstep(5)) {
    q /= 2;
    ++c;
  }
  int r = q <= 0.65625 ? 0 : q <= 0.75 ? 1 : q <= 0.84375 ? 2 : q <= 0.9375 ? 3 : q <= 1.0625 ? 4 : 5;
  return 6 * c + r;
}

// Run this before the first h264RcFrameQp. It does not set first_frame, which is left to the
// caller.
int h264RcInitSeq(H264Rc* rc) {
  if (!rc->enable) return rc->cur_qp;
  rc->mad = rc->prev_mad = 1.0;
  rc->upper_bound1 = rc->upper_bound2 = 2147483647;
  rc->target = rc->lower_bound = 0;
  rc->remaining_bits = rc->buffer_fullness = 0;
  rc->frame_index = rc->frames_left = rc->Np = rc->Nb = rc->Nc = rc->p_in_gop = 0;
  rc->window = rc->mad_window = 0;
  std::fill(std::begin(rc->qstep_hist), std::end(rc->qstep_hist), 0.0);
  std::fill(std::begin(rc->rate_hist), std::end(rc->rate_hist), 0.0);
  std::fill(std::begin(rc->pp_mad), std::end(rc->pp_mad), 0.0);
  std::fill(std::begin(rc->pic_mad), std::end(rc->pic_mad), 0.0);
  std::fill(std::begin(rc->ref_mad), std::end(rc->ref_mad), 0.0);
  rc->pX1 = rc->bit_rate;
  rc->pX2 = 0;
  rc->X1 = rc->pX1;
  rc->X2 = 0;
  rc->pC1 = rc->C1 = 1.0;
  rc->pC2 = rc->C2 = 0;
  rc->qp_sum = 0;
  rc->last_bit_rate = rc->bit_rate;
  rc->last_frame_rate = rc->frame_rate;
  rc->init_qp = clampi(initial_qp(*rc), rc->min_qp, rc->max_qp);
  rc->last_qp = rc->prev_qp = rc->last_p_qp = rc->saved_i_qp = rc->init_qp;
  return rc->init_qp;
}

// Settles the GOP budget, then the target, then the QP. Call it once per frame and h264RcUpdate
// after it: the budget, p_in_gop and the models move on there.
int h264RcFrameQp(H264Rc* rc) {
  if (!rc->enable) return rc->cur_qp;
  // Also the GOP length, so a GOP's budget is one second of bits. The minimum of 1 keeps the
  // modulo and the divisions defined.
  const int fr = std::max(1, static_cast<int>(rc->frame_rate * 1000 / 1000));
  const double br = rc->bit_rate;
  const bool changed = rc->bit_rate != rc->last_bit_rate || rc->frame_rate != rc->last_frame_rate;
  // Without vbr a rate change drops the balance and starts a new GOP. With vbr the balance is
  // scaled: 1,000,000 bits at 4 Mbit/s become 500,000 at 2 Mbit/s.
  if (changed && !rc->vbr) {
    rc->remaining_bits = 0;
    rc->frame_index = 0;
  } else if (changed && rc->last_bit_rate > 0) {
    rc->remaining_bits = static_cast<int64_t>(rc->remaining_bits * (br / rc->last_bit_rate));
  }
  rc->last_bit_rate = rc->bit_rate;
  rc->last_frame_rate = rc->frame_rate;
  if ((changed && !rc->vbr) || rc->frame_index % fr == 0) gop_init(rc, fr);

  // A P frame of a GOP whose bits are spent gets a small positive target
  // for the model's sake; its QP is then stepped up as for a negative one
  // (below). Left to the model, that target sent the QP down frame after
  // frame on a still scene, whose P frames stay far under any target,
  // and every I frame at those QPs overran its GOP: a CBR stream at three
  // to seven times its rate.
  rc->spent = false;
  if (rc->slice_type == 0) {
    // frames_left still counts this frame: 900,000 bits and 9 frames give 100,000.
    double t = std::floor(static_cast<double>(rc->remaining_bits) / std::max(rc->frames_left, 1) + 0.5);
    rc->spent = t < 1;
    rc->target = rc->spent ? static_cast<int>(br / (5 + fr - 1)) * 7 / 10 : static_cast<int>(t);
  }
  ++rc->frame_index;
  --rc->frames_left;

  int qp;
  if (rc->first_frame) {
    qp = rc->ipc ? ipc_first_qp(*rc) : rc->init_qp;
    // One below, so that a following P frame that takes last_qp + 1 lands on the same QP.
    rc->last_qp = qp - 1;
    rc->first_frame = 0;
    if (rc->slice_type == 2) rc->target = static_cast<int>(5 * br / fr);
    qp = clampi(qp, rc->min_qp, rc->max_qp);
    rc->prev_qp = rc->last_p_qp = qp;
    rc->last_i_qp = qp;
    return qp;
  }
  if (rc->slice_type == 2) {
    if (rc->ipc) {
      qp = rc->last_i_qp;
      double T = rc->ipc_i_target, B = rc->last_i_bits;
      // A miss within a tenth changes nothing. For a target of 100,000, 70,000 bits lower the QP
      // by 3 and 120,000 raise it by 2.
      if (T > 0 && std::fabs(B - T) > T / 10) {
        if (B < T) qp -= B < T - T / 2 ? 4 : B < T - T / 4 ? 3 : B < T - T / 6 ? 2 : 1;
        else qp += B > T + T / 2 ? 4 : B > T + T / 4 ? 3 : B > T + T / 6 ? 2 : 1;
      }
      qp = clampi(qp, 10, 50);
    } else {
      qp = rc->Nc < 11 ? rc->last_p_qp : mean_history_qp(*rc, fr);
    }
    if (rc->pskip_on) qp = rc->last_qp;
    if (rc->iqp_reduce) {
      // Saved before the cut, so that the next P frame can start from the uncut QP.
      rc->saved_i_qp = qp;
      qp = reduce_i_qp(*rc, qp);
    }
    qp += rc->qp_offset;
    rc->last_p_qp = qp;
    rc->qp_sum = 0;
    rc->p_in_gop = 0;
    rc->target = rc->ipc && rc->ipc_i_target > 0 ? static_cast<int>(rc->ipc_i_target) : static_cast<int>(5 * br / fr);
    rc->last_i_qp = qp;
  } else if (rc->p_in_gop == 0) {
    if (rc->ipc) {
      qp = rc->Nc < 11 ? rc->last_qp + 1 : mean_history_qp(*rc, fr);
    } else {
      qp = rc->iqp_reduce && rc->frame_counter != 1 ? rc->saved_i_qp : rc->last_qp + 1;
      if (rc->qp_offset && rc->frame_counter != 1) qp = static_cast<int>(qp - rc->qp_offset / 1.5);
    }
    rc->target = rc->ipc && rc->ipc_p_target > 0 ? static_cast<int>(rc->ipc_p_target)
                                                  : static_cast<int>(br / fr / 1.3);
  } else {
    rc->X1 = rc->pX1;
    rc->X2 = rc->pX2;
    rc->C1 = rc->pC1;
    rc->C2 = rc->pC2;
    double m = rc->C1 * rc->prev_mad + rc->C2;
    if (rc->target < 0 || rc->spent) {
      qp = std::min(std::max(rc->last_p_qp + rc->ddquant, rc->min_qp), rc->max_qp);
    } else {
      double target = rc->ipc && rc->ipc_p_target > 0 ? rc->ipc_p_target : rc->target;
      // The floor of 1/32 of an average frame keeps the model's divisor above 0.
      double bits = std::max(br / (32.0 * fr), target);
      qp = clampi(quadratic_qp(*rc, m, bits), rc->min_qp, rc->max_qp);
      qp = clampi(qp, rc->last_p_qp - rc->ddquant, rc->last_p_qp + rc->ddquant);
    }
  }
  // The ddquant range around last_p_qp can reach past min_qp or max_qp, so the limits are applied
  // again.
  qp = clampi(qp, rc->min_qp, rc->max_qp);
  if (rc->ipc && qp > 45) qp = 45;
  rc->prev_qp = rc->last_qp;
  rc->last_qp = qp;
  if (rc->slice_type == 0) rc->last_p_qp = qp;
  rc->qp_sum += qp;
  return qp;
}

void h264RcUpdate(H264Rc* rc, int64_t bits) {
  if (!rc->enable) return;
  const double fr = std::max(1, static_cast<int>(rc->frame_rate * 1000 / 1000));
  rc->mad = static_cast<double>(rc->mad_sum) / (static_cast<double>(rc->width) * rc->height);
  // update_rate_model divides by mad, so a perfectly predicted frame must not leave 0.
  if (rc->mad <= 0) rc->mad = 0.0001;
  const bool p = rc->slice_type == 0;
  if (p) {
    rc->Xp = std::floor(static_cast<double>(bits) * rc->last_qp + 0.5);
    --rc->Np;
    ++rc->Nc;
    ++rc->p_in_gop;
  }
  rc->remaining_bits -= bits;
  // The excess over an average frame: 130,000 bits at 3 Mbit/s and 30 fps are 30,000 over, which
  // fills the buffer and lowers the bounds.
  int64_t d = bits - static_cast<int64_t>(rc->bit_rate / fr + 0.5);
  int64_t lim = static_cast<int64_t>(rc->bit_rate);
  rc->buffer_fullness = std::clamp<int64_t>(rc->buffer_fullness + d, -lim, lim);
  rc->lower_bound = static_cast<int>(rc->lower_bound - d);
  rc->upper_bound1 = static_cast<int>(rc->upper_bound1 - d);
  rc->upper_bound2 = static_cast<int>(rc->upper_bound1 * 0.9);
  if (!p) return;
  // This order matters: the rate model sizes its window with prev_mad, which update_mad_model
  // replaces, and the latter reads the new window.
  update_rate_model(rc, h264Qstep(rc->last_qp), static_cast<double>(bits));
  update_mad_model(rc);
}
