// Rate control of the H.265 encoder: a picture-level R-lambda model (lambda
// = alpha x bpp^beta, QP from ln lambda) over a per-GOP bit budget taken
// from a sliding window of frames, with an I-frame QP kept per GOP phase.
#include <algorithm>
#include <cmath>

#include "h265_context.h"
#include "venc/venc_log.h"

namespace {

int fps_of(const h265_ctx* ctx) { return std::max(1, ctx->frame_rate / 1000); }

double pixels(const h265_ctx* ctx) { return std::max(1.0, static_cast<double>(ctx->w8) * ctx->h8); }

bool at_idr(const h265_ctx* ctx) { return ctx->cur.type == 18; }

int rc_len(const h265_ctx* ctx) {
  // Without a periodic IDR the GOP budget spans the intra period (or one
  // second of frames), so the positions and weights always exist.
  if (ctx->rc.R > 0) return std::min(ctx->rc.R, 256);
  if (ctx->intra_period > 0) return std::min(ctx->intra_period, 256);
  return std::min(fps_of(ctx), 256);
}

// Position in the rate-control GOP (the GOP table's cycles are shorter
// than R): the frames after an IDR count from 0, so that the last position
// R - 1, whose weight is the share kept for the next IDR, is the one the
// next IDR takes (with R the IDR period) and no P frame spends that share.
// The IDR itself codes at position 0 of its own one-frame budget.
int position(const h265_ctx* ctx) {
  return at_idr(ctx) ? 0 : std::max(ctx->frames_since_idr - 1, 0) % rc_len(ctx);
}

double model_qp(double lambda) { return 4.2005 * std::log(lambda) + 13.7122; }

void steps_by_bpp(H265Rc& rc, double bpp) {
  if (bpp < 0.03) {
    rc.alpha_step = 0.01, rc.beta_step = 0.005;
  } else if (bpp < 0.08) {
    rc.alpha_step = 0.05, rc.beta_step = 0.025;
  } else if (bpp < 0.2) {
    rc.alpha_step = 0.1, rc.beta_step = 0.05;
  } else if (bpp < 0.5) {
    rc.alpha_step = 0.2, rc.beta_step = 0.1;
  } else {
    rc.alpha_step = 0.4, rc.beta_step = 0.2;
  }
}

// Camera-case coefficients: I and P bits per frame by scene class, and by
// motion class.
constexpr double kIpcSceneI[3] = {12, 16, 20};
constexpr double kIpcSceneP[3] = {0.25, 0.3, 0.5};
constexpr double kIpcMoveI[4] = {1.0, 1.0, 0.8, 0.5};
constexpr double kIpcMoveP[4] = {1.0, 2.4, 3.4, 4.4};
// Size-check tolerance of P frames by motion class.
constexpr double kIpcTolerance[4] = {0.35, 0.28, 0.2, 0.15};

// Chroma QP of the H.265 standard (4:2:0) for the index QP + offset.
int chroma_scale(int m) {
  static const int kMid[14] = {29, 30, 31, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37};
  if (m < 30) return m;
  if (m <= 43) return kMid[m - 30];
  return m - 6;
}

int motion_class_of(const h265_ctx* ctx) { return std::clamp(ctx->cam.motion_class, 0, 3); }

// Bits per frame of the camera case.
double ipc_frame_bits(const h265_ctx* ctx) { return static_cast<double>(ctx->bit_rate) / fps_of(ctx); }

// Frames of the camera case's period: the intra period, else a second.
int ipc_period(const h265_ctx* ctx) { return ctx->intra_period > 0 ? ctx->intra_period : fps_of(ctx); }

int target_rate_of(const h265_ctx* ctx) {
  if (ctx->rc_mode == 2) return static_cast<int>(static_cast<int64_t>(ctx->max_bit_rate) * 85 / 100);
  return ctx->bit_rate;
}

}  // namespace

bool h265RcGopStart(const h265_ctx* ctx) {
  return at_idr(ctx) || position(ctx) == 0;
}

int h265FirstFrameQp(int target_rate, int fps, int w8, int h8) {
  const double bpp = static_cast<double>(target_rate) / std::max(fps, 1) / std::max(1.0, static_cast<double>(w8) * h8);
  if (bpp >= 0.4) return 26;
  if (bpp >= 0.2) return 28;
  if (bpp >= 0.1) return 29;
  return 35;
}

void H265InitRcGop(h265_ctx* ctx) {
  H265Rc& rc = ctx->rc;
  const int R = rc_len(ctx);
  rc.G = at_idr(ctx) ? 1 : R;
  if (!rc.started) {
    const int keep_len = rc.win_len_init;
    const int keep_R = rc.R;
    rc = H265Rc{};
    rc.win_len_init = keep_len;
    rc.R = keep_R;
    rc.i_qp = ctx->init_qp;
    for (int& q : rc.hist_qp) q = ctx->init_qp;
    rc.started = true;
  }
  rc.target_rate = target_rate_of(ctx);
  rc.frame_target = static_cast<double>(rc.target_rate) / fps_of(ctx);
  int64_t n = ctx->frame_total - rc.win_start;
  if (n < 80 && rc.target_rate == rc.last_target_rate) {
    if (rc.win_len < n + R) rc.win_len += R;
  } else {
    rc.win_start = ctx->frame_total;
    rc.win_len = rc.win_len_init;
    rc.win_spent = 0;
    n = 0;
  }
  const double total = rc.frame_target * rc.win_len;
  const int64_t left = std::max<int64_t>(rc.win_len - n, 1);
  const int64_t smooth = std::min<int64_t>(left, 80);
  const double avg = total / rc.win_len;
  const double cur = (total - static_cast<double>(rc.win_spent) - avg * static_cast<double>(left - smooth)) / smooth;
  const int64_t frames = std::min<int64_t>(rc.G, left);
  double budget = cur * static_cast<double>(frames);
  if (budget < 0) budget = 0;
  if (budget >= 2147483648.0) {
    logw("frame:%d, get rc_gop_size is %lld, maybe wrong", static_cast<int>(ctx->frame_total),
         static_cast<long long>(budget));
    logw("p_enc->bit_rate:%d, p_enc->frame_rate:%d, act_bits_total:%lld, bits_accu_gops:%lld", ctx->bit_rate,
         ctx->frame_rate, static_cast<long long>(ctx->rate_stats.bits_total), static_cast<long long>(rc.win_spent));
    logw("bits_total:%lld, frame_total:%d, bits_avg:%lld, bits_cur:%lld", static_cast<long long>(total), rc.win_len,
         static_cast<long long>(avg), static_cast<long long>(cur));
    logw("frm_inf:%d, frm_left:%d, act_frame_count:%d, bits_left:%lld", static_cast<int>(n), static_cast<int>(left),
         static_cast<int>(ctx->frame_total), static_cast<long long>(total - static_cast<double>(rc.win_spent)));
    // The budget is a 32-bit quantity from here on: clamp it.
    budget = 2147483647.0;
  }
  rc.budget = std::max<int64_t>(static_cast<int64_t>(budget), 256);
  rc.weight.assign(static_cast<size_t>(R), 0);
  rc.target.assign(static_cast<size_t>(R), 0);
  rc.bits.assign(static_cast<size_t>(R), 0);
  rc.qp_chosen.assign(static_cast<size_t>(R), 0);
  rc.qp_measured.assign(static_cast<size_t>(R), 0);
  rc.gop_used = 0;
  rc.bpp = static_cast<double>(rc.budget) / rc.G / pixels(ctx);
  int lw;
  if (ctx->is_ipc_case) {
    lw = ctx->vbr_level >= 3 ? 5 : ctx->vbr_level == 2 ? 10 : ctx->vbr_level == 1 ? 14 : 17;
  } else {
    lw = rc.bpp <= 0.001 ? 25 : rc.bpp <= 0.01 ? 15 : rc.bpp <= 0.05 ? 7 : rc.bpp <= 0.1 ? 5 : rc.bpp <= 0.2 ? 4 : 3;
    if (R != ctx->intra_period && R > 0 && ctx->intra_period % R == 0) lw = 2;
    lw += 2;
  }
  rc.last_weight = lw;
  const int pos = position(ctx);
  if (frames == 1) {
    rc.weight[static_cast<size_t>(pos)] = lw;
    rc.weight_sum = lw;
  } else {
    rc.weight_sum = 0;
    for (int i = 0; i < frames && i < R; ++i) {
      rc.weight[static_cast<size_t>(i)] = (!ctx->is_ipc_case && (i + 2) % 5 == 0) ? 4 : 1;
    }
    rc.weight[static_cast<size_t>(R - 1)] = lw;
    for (int w : rc.weight) rc.weight_sum += w;
  }
  if (at_idr(ctx)) {
    rc.target[0] = static_cast<int64_t>(lw) * rc.budget;
  } else {
    for (int i = 0; i < R; ++i)
      rc.target[static_cast<size_t>(i)] = rc.budget * rc.weight[static_cast<size_t>(i)] / std::max(rc.weight_sum, 1);
  }
  if (ctx->frame_total == 0) {
    rc.alpha = 3.2003;
    rc.beta = -1.367;
  }
  steps_by_bpp(rc, rc.bpp);
  rc.last_target_rate = rc.target_rate;
}

int h265RcPictureQp(h265_ctx* ctx) {
  H265Rc& rc = ctx->rc;
  const int R = static_cast<int>(rc.weight.size());
  const int pos = position(ctx);
  const double px = pixels(ctx);
  const int type = ctx->cur.type;
  const bool ipc = ctx->is_ipc_case != 0;
  int qp;
  if (type == 1) {
    const int64_t f = rc.win_len - (ctx->frame_total - rc.win_start);
    int sum = 0;
    for (int i = pos; i < std::min<int64_t>(pos + std::max<int64_t>(f, 1), R); ++i) sum += rc.weight[static_cast<size_t>(i)];
    int64_t target = static_cast<int64_t>(rc.weight[static_cast<size_t>(pos)]) * (rc.budget - rc.gop_used) / std::max(sum, 1);
    if (f > 16) target = (target + 9 * rc.target[static_cast<size_t>(pos)]) / 10;
    rc.target[static_cast<size_t>(pos)] = target;
    if (ipc && ctx->ipc.p_target > 0) target = ctx->ipc.p_target;
    double t = static_cast<double>(std::max<int64_t>(target, 1));
    double lambda = rc.alpha * std::pow(t / px, rc.beta);
    // The model lambda is held only relative to the previous pictures (and
    // to the model's own range), so the QP can follow the target.
    lambda = std::clamp(lambda, 0.1, 10000.0);
    if (rc.last_level_lambda > 0) {
      const double l = std::clamp(rc.last_level_lambda, 0.1, 10000.0);
      lambda = std::clamp(lambda, l * 0.099213, l * 10.079368);
    }
    if (rc.last_pic_lambda > 0) {
      const double l = std::clamp(rc.last_pic_lambda, 0.1, 2000.0);
      lambda = std::clamp(lambda, l * 0.099213, l * 10.079368);
      lambda = std::max(lambda, 0.1);
    }
    rc.lambda = lambda;
    qp = static_cast<int>((ipc ? 3.6 * std::log(lambda) + 13.7122 : model_qp(lambda)) + 0.5);
    // Within 3 steps of the last P QP (the camera case: 1). On noisy
    // content a P frame's bits double with each step down, and a model
    // that steered 5 steps at a time after a frame far below its target
    // (at a high QP most of the picture is skipped) overshot the next ones
    // by as much: first seconds of 1.6 to 2 times the rate at 3.2 to 8
    // Mbit/s.
    const int hold = ipc ? 1 : 3;
    if (ctx->frames_since_idr != 1) qp = std::clamp(qp, rc.p_qp - hold, rc.p_qp + hold);
    qp = std::clamp(qp, ctx->frame_qp - rc.swing, ctx->frame_qp + rc.swing);
    qp = std::clamp(qp, 3, 51);
    if (ipc) qp = std::clamp(qp, std::min(rc.i_qp - 3, 50), 50);
    rc.p_qp = qp;
  } else if (type == 18 && ctx->frame_total == 0) {
    qp = h265FirstFrameQp(rc.target_rate, fps_of(ctx), ctx->w8, ctx->h8);
    ctx->init_qp = qp;
    rc.qp_chosen[0] = qp;
    rc.i_qp = qp;
  } else if (type == 18) {
    const double g = ipc && ctx->ipc.i_target > 0 ? static_cast<double>(ctx->ipc.i_target) : 3.5 * rc.frame_target;
    const int k = static_cast<int>(((ctx->frame_total - 1) / std::max(R, 1)) % 3);
    const double d = rc.hist_bits[k] - g;
    int q = rc.hist_qp[k];
    if (std::fabs(d) > g / 10) {
      if (d < -g / 2) q -= 4;
      else if (d < -g / 4) q -= 3;
      else if (d < -g / 6) q -= 2;
      else if (d < -g / 10) q -= 1;
      else if (d > g / 2) q += 4;
      else if (d > g / 4) q += 3;
      else if (d > g / 6) q += 2;
      else q += 1;
      q = std::clamp(q, 10, 40);
    }
    qp = q;
    rc.qp_chosen[0] = qp;
    rc.i_qp = qp;
  } else {
    double a = 0, b = 0;
    for (int i = 0; i < pos; ++i) {
      a += rc.qp_chosen[static_cast<size_t>(i)];
      b += rc.qp_measured[static_cast<size_t>(i)];
    }
    if (pos > 0) {
      a /= pos;
      b /= pos;
      qp = b < a ? static_cast<int>((a + b + 1) / 2) - 2 : static_cast<int>(b) - 2;
      const int prev = rc.qp_chosen[static_cast<size_t>(pos - 1)];
      qp = std::clamp(qp, prev - 5, prev + 5);
    } else {
      qp = rc.i_qp;
    }
    qp = std::clamp(qp, rc.i_qp - 3, rc.i_qp + 3);
    qp = std::clamp(qp, 3, 51);
    rc.i_qp = qp;
  }
  if (type != 1) {
    const double c = (R - 1) * 0.05;
    const double factor = c < 0 ? 1.0 : c < 0.5 ? 1.0 - c : 0.5;
    const int Q = type == 18 ? rc.qp_chosen[0] : qp;
    rc.lambda = std::clamp(factor * 0.57 * std::pow(2.0, (Q - 12) / 3.0), 32.0, 96.0);
  }
  rc.qp_chosen[static_cast<size_t>(pos)] = qp;
  int frame_qp = type == 1 ? rc.p_qp : rc.i_qp;
  frame_qp = std::clamp(frame_qp, ctx->qp_min, std::max(ctx->qp_min, ctx->qp_max));
  H265Ipc& ip = ctx->ipc;
  if (ipc && type == 1 && ctx->last_p_bits > 0) {
    // The camera case moves the P QP by one step at most: towards the
    // model when the P target moved, else it stays. A last P frame that
    // missed its target beyond the size check's tolerance sets the step
    // instead: still classes never code a frame again for being small,
    // and a P target that does not move would keep such frames at their
    // QP for good (a still, detailed scene at a fifth of its P target);
    // the engine's adjusted target says nothing here, as the engine aims
    // at the frame QP (after a small frame it is raised, and steered the
    // QP up, away from the target).
    const int q = ctx->last_p_qp;
    frame_qp = ip.p_target_changed ? std::clamp(frame_qp, q - 1, q + 1) : q;
    if (ip.coded_p_target > 0) {
      const double t = kIpcTolerance[motion_class_of(ctx)];
      const double r = static_cast<double>(ctx->last_p_bits) / static_cast<double>(ip.coded_p_target);
      if (r > 1 + t) frame_qp = q + 1;
      else if (r < 1 - t) frame_qp = q - 1;
    }
    // Far below the I frame's QP a P frame codes again what the I frame
    // left out.
    frame_qp = std::clamp(std::max(frame_qp, rc.i_qp - 3), 30, 49);
    rc.p_qp = frame_qp;
  }
  if (ipc && type == 1) ip.coded_p_target = ip.p_target;
  ip.p_target_changed = false;
  const int m = std::clamp(frame_qp + ctx->chroma_qp_offset, 0, 57);
  rc.chroma_lambda = rc.lambda / std::pow(2.0, (frame_qp - chroma_scale(m)) / 3.0);
  rc.sqrt_lambda = std::sqrt(rc.lambda);
  if (ipc) {
    if (type == 1 && ctx->vbr_motion) {
      const double x = ctx->move_percent;
      rc.sqrt_lambda = std::clamp(std::min(rc.sqrt_lambda, 13 + 3.183099 * std::atan(4 * x - 18)), 1.0, 24.0);
    } else {
      rc.sqrt_lambda = std::clamp(rc.sqrt_lambda, 1.0, 2.0);
    }
    rc.chroma_lambda = std::min(rc.chroma_lambda, 128.0);
  }
  rc.engine_target = type == 1 ? std::max<int64_t>(rc.target[static_cast<size_t>(pos)], 0)
                               : static_cast<int64_t>(6 * rc.frame_target);
  if (ipc) {
    // The engine aims at the camera-case target of the frame.
    const int64_t t = type == 1 ? ip.p_target : ip.i_target;
    if (t > 0) rc.engine_target = t;
    ip.prev_engine_target = ip.engine_target;
    ip.engine_target = rc.engine_target;
  }
  return frame_qp;
}

void h265RcUpdate(h265_ctx* ctx) {
  H265Rc& rc = ctx->rc;
  if (rc.weight.empty()) return;
  const int pos = position(ctx);
  const int measured =
      ctx->ctu_qp_sum > 0 ? static_cast<int>((ctx->ctu_qp_sum + ctx->ctu_rows * ctx->c128 / 2) /
                                             std::max(1, ctx->ctu_rows * ctx->c128))
                          : ctx->frame_qp;
  rc.qp_measured[static_cast<size_t>(pos)] = measured;
  rc.bits[static_cast<size_t>(pos)] = ctx->frame_bits;
  if (ctx->frames_since_idr == 0) {
    rc.gop_used = ctx->frame_bits;
  } else {
    rc.gop_used += ctx->frame_bits;
  }
  if (ctx->cur.type == 1) {
    rc.last_level_lambda = rc.last_pic_lambda = rc.lambda;
    double bpp = std::max(static_cast<double>(ctx->frame_bits) / pixels(ctx), 1e-6);
    if (ctx->is_ipc_case) {
      if (bpp < 0.01) {
        rc.alpha_step = 0.01, rc.beta_step = 0.005, bpp = 0.01;
      } else if (bpp >= 0.16) {
        rc.alpha_step = 0.1, rc.beta_step = 0.05, bpp = 0.16;
      } else {
        steps_by_bpp(rc, bpp);
      }
    }
    double m = rc.alpha * std::pow(bpp, rc.beta);
    m = std::clamp(m, rc.lambda / 10, rc.lambda * 10);
    const double diff = std::log(rc.lambda) - std::log(m);
    rc.alpha += rc.alpha_step * diff * rc.alpha * 2;
    rc.beta += rc.beta_step * diff * std::clamp(std::log(bpp), -5.0, -0.1) * 2;
    if (ctx->is_ipc_case) {
      rc.alpha = std::clamp(rc.alpha, 1.0, 15.0);
      rc.beta = std::clamp(rc.beta, -1.5, -0.3);
    } else {
      rc.alpha = std::clamp(rc.alpha, 0.05, 500.0);
      rc.beta = std::clamp(rc.beta, -3.0, -0.1);
    }
  } else {
    const int k = static_cast<int>((ctx->frame_total / std::max(1, rc_len(ctx))) % 3);
    rc.hist_bits[k] = ctx->frame_bits;
    rc.hist_qp[k] = rc.i_qp;
    rc.last_pic_lambda = 0;
  }
}

void h265RcWindow(h265_ctx* ctx) {
  H265Rc& rc = ctx->rc;
  const int pos = position(ctx);
  const int last = ctx->frames_since_idr == 0 ? 0 : pos;
  for (int i = 0; i <= last && i < static_cast<int>(rc.bits.size()); ++i) rc.win_spent += rc.bits[static_cast<size_t>(i)];
  // Bits once added are not added again when the same positions are
  // summed at a later point of the cycle.
  for (int i = 0; i <= last && i < static_cast<int>(rc.bits.size()); ++i) rc.bits[static_cast<size_t>(i)] = 0;
}

// --- Camera case ------------------------------------------------------------

int h265IpcSceneClass(uint32_t length) { return length < 107520 ? 0 : length < 138240 ? 1 : 2; }

namespace {

// The scene and motion classes set how the I and P frames of an intra
// period share its bits; the shares are scaled so that the period's
// targets together make its budget (frames of the period x bits per
// frame), whatever the classes.
void ipc_class_targets(const h265_ctx* ctx, double* it, double* pt) {
  const double M = ipc_frame_bits(ctx);
  const int k = motion_class_of(ctx), sc = ctx->ipc.scene;
  const double i_raw = M * kIpcSceneI[sc] * kIpcMoveI[k], p_raw = M * kIpcSceneP[sc] * kIpcMoveP[k];
  const int n = ipc_period(ctx);
  const double scale = n * M / (i_raw + (n - 1) * p_raw);
  *it = i_raw * scale;
  *pt = p_raw * scale;
}

// The P frames' bits of the period (its budget scaled by the correction
// `f`), given the split's P target `pt` (scaled likewise). Once the
// period's I frame is coded, the P frames share what it left: the split
// gave that I frame the share of the classes it was coded under, and the
// classes move on with the P frames' motion (a period that starts with
// large motion and settles would otherwise give its I frame the small
// share of large motion and its P frames the small share of a still
// scene), while the I frame's size check only brings it within a
// tolerance, in a few QP steps. The P frames keep the split's share at
// least: an I frame that took nearly the whole period did so because the
// P frames before it spent little (ipc_period_i_target), and a target
// below what they spend would only raise their QP, far above the I
// frame's, where the moving object of the picture is lost.
double ipc_period_p_target(const h265_ctx* ctx, double pt, double f) {
  const int n = ipc_period(ctx);
  const int64_t i_bits = ctx->ipc.period_i_bits;
  if (i_bits <= 0 || n < 2) return pt;
  const double left = n * ipc_frame_bits(ctx) * f - static_cast<double>(i_bits);
  return std::max(left / (n - 1), pt);
}

// The I target of a period: the split's (`it`, scaled by the correction
// `f`), or more when the period's P frames spend less than their share,
// as the P frames of a still scene do whatever their QP (coded mostly as
// skips): then the I frame takes what they leave of the period's budget,
// `p_mean` being their mean frame (negative: not known). A target from the
// split alone left such a period at 30 % of its budget at 2 Mbit/s, and
// swung with the motion class between the periods (the class moves the
// split's I share by half).
double ipc_period_i_target(const h265_ctx* ctx, double it, double f, double p_mean) {
  const int n = ipc_period(ctx);
  if (p_mean < 0 || n < 2) return it;
  return std::max(it, n * ipc_frame_bits(ctx) * f - (n - 1) * p_mean);
}

// The mean P frame of the period so far, else the last period's.
double ipc_p_mean(const H265Ipc& ip) {
  return ip.period_p_frames > 0 ? static_cast<double>(ip.period_p_bits) / ip.period_p_frames : ip.last_p_mean;
}

}  // namespace

void h265IpcCountP(h265_ctx* ctx) {
  ctx->ipc.period_p_bits += ctx->frame_bits;
  ++ctx->ipc.period_p_frames;
}

void h265IpcAllocI(h265_ctx* ctx, uint32_t length) {
  H265Ipc& ip = ctx->ipc;
  const double M = ipc_frame_bits(ctx);
  ip.scene = h265IpcSceneClass(length);
  ip.period_i_bits = 0;  // the frame is still being coded
  if (ip.period_p_frames > 0) ip.last_p_mean = static_cast<double>(ip.period_p_bits) / ip.period_p_frames;
  ip.period_p_bits = 0;
  ip.period_p_frames = 0;
  double it, pt;
  ipc_class_targets(ctx, &it, &pt);
  const int I = ctx->intra_period;
  if (I > 0 && ctx->frame_total > 0 && ctx->frame_total % I == 0) {
    const double u = static_cast<double>(ip.gop_bits) / (I * M);
    double f = 2 - u;
    if (ctx->sensor_type == 1 && u < 1) f *= 1.1;
    if (u == 1) f = 1;
    // A scene that the lowest QP allowed cannot make spend the period's
    // budget does not raise the targets further: they would stand at four
    // times the rate when the scene starts to move.
    if (f > 1 && ctx->rc.i_qp <= ctx->qp_min) f = 1;
    // Each period's correction builds on the last one: a scene that keeps
    // spending more than its targets (frames accepted within the size
    // check's tolerance) is brought to the rate, not only nearer to it.
    // The first period opens at fixed rules (QP 37, the large-motion
    // class): what it spent says nothing of the scene, and making its
    // miss up would burst the periods after it.
    ip.gop_step = ctx->frame_total == I ? 1.0 : std::clamp(f, 0.7, 1.3);
    ip.gop_factor = std::clamp(ip.gop_factor * ip.gop_step, 0.25, 4.0);
    ip.gop_bits = 0;
  }
  it = ipc_period_i_target(ctx, it * ip.gop_factor, ip.gop_factor, ip.last_p_mean);
  pt *= ip.gop_factor;
  ip.i_target = static_cast<int64_t>(it);
  const int64_t p = static_cast<int64_t>(pt);
  if (p != ip.p_target) ip.p_target_changed = true;
  ip.p_target = p;
}

void h265IpcAllocP(h265_ctx* ctx) {
  H265Ipc& ip = ctx->ipc;
  const double share = ctx->cam.mv.intra_share;
  const double s = share < 3 ? share * 2 : share < 6 ? share * 1.4 : share < 9 ? share * 1.8 : share * 2.2;
  double it, pt;
  ipc_class_targets(ctx, &it, &pt);
  const double f = ctx->intra_period > 0 && ctx->frame_total >= ctx->intra_period ? ip.gop_factor : 1.0;
  it = ipc_period_i_target(ctx, it * f, f, ipc_p_mean(ip));
  pt = ipc_period_p_target(ctx, pt * f, f);
  pt = static_cast<double>(static_cast<int64_t>(pt) * (static_cast<int64_t>(s) + 128) / 128);
  // A nearly still picture (the motion ratio's flag): half the P bits, and
  // intra blocks cost more.
  if (ctx->cam.nearly_still) {
    ip.intra_coef = 24;
    pt /= 2;
  } else {
    ip.intra_coef = 31;
  }
  int64_t p = static_cast<int64_t>(pt);
  const int64_t prev = ip.p_target;
  if (prev > 0) p = std::clamp(p, prev - prev / 8, prev + prev / 4);
  ip.i_target = static_cast<int64_t>(it);
  if (p != prev) ip.p_target_changed = true;
  ip.p_target = p;
}

void h265IpcAllocAfterI(h265_ctx* ctx) {
  H265Ipc& ip = ctx->ipc;
  ip.period_i_bits = std::max<int64_t>(ctx->frame_bits, 1);
  double it, pt;
  ipc_class_targets(ctx, &it, &pt);
  const int64_t p = static_cast<int64_t>(ipc_period_p_target(ctx, pt * ip.gop_factor, ip.gop_factor));
  if (p != ip.p_target) ip.p_target_changed = true;
  ip.p_target = p;
}

namespace {

// New engine target for a re-encode and the level held to what the
// target's miss allows.
void adjust_target(h265_ctx* ctx, uint32_t length) {
  H265Ipc& ip = ctx->ipc;
  const double bits = std::max(1.0, static_cast<double>(length) * 8);
  const double d = static_cast<double>(ip.engine_target) / bits;
  const int e = (d > 3 || d < 0.33) ? 3 : (d > 2 || d < 0.5) ? 2 : (d > 1.5 || d < 0.67) ? 1 : 0;
  ip.level = std::clamp(ip.level, -(e + 1), e);
  double g = d > 1 ? 1.05 : 0.95;
  if (ip.level != 0 && motion_class_of(ctx) <= 1) g = d > 1 ? 0.95 : 1.05;
  ip.engine_target = static_cast<int64_t>(std::min(static_cast<double>(ip.engine_target) * d * g, 4194303.0));
}

}  // namespace

int h265IpcSizeCheck(h265_ctx* ctx, uint32_t length) {
  H265Ipc& ip = ctx->ipc;
  bool again = false;
  double r = 0;
  if (ctx->cur.type != 1) {
    const double target = ctx->is_ipc_case && ip.i_target > 0
                              ? static_cast<double>(ip.i_target)
                              : ctx->rc.frame_target * ctx->rc.last_weight;
    r = static_cast<double>(length) / std::max(target / 8, 1.0);
    again = r <= 0.85 || r >= 1.17;
    if (again) {
      ip.level = static_cast<int>((r - 1) * 10 * 0.5);
      // The QP step follows the miss in QP terms (an I frame's bits halve
      // about every 6 QP): half the miss in tenths moved an I frame at a
      // third of its target by 3 QP where it needed 10, and one within 15 %
      // of it by none.
      const int by_bits = static_cast<int>(std::lround(6 * std::log2(std::max(r, 0.01))));
      ip.qp_step = std::clamp(std::abs(by_bits) > std::abs(ip.level) ? by_bits : ip.level, -6, 6);
      adjust_target(ctx, length);
    }
  } else if (ctx->is_ipc_case) {
    const int k = motion_class_of(ctx);
    const double t = kIpcTolerance[k];
    r = static_cast<double>(length) / std::max(static_cast<double>(ip.p_target) / 8, 1.0);
    again = ip.p_target > 0 && (r > 1 + t || (k > 0 && r < 1 - t));
    if (again) {
      ++ip.reencodes;
      ip.level = static_cast<int>((r - 1) * 10 * 0.5);
      // A P frame far below its target may still be one QP step from far
      // above it (where it starts coding again what its reference left
      // out): it steps down by one at a time.
      ip.qp_step = std::clamp(ip.level, -1, 6);
      adjust_target(ctx, length);
      ip.direction = r > 1 ? 1 : -1;
    } else {
      ip.direction = 0;
    }
  }
  ip.ratio = again ? r : 0;
  // The mode decision and the camera QP map read the verdict.
  ctx->cam.size_ratio = static_cast<float>(ip.ratio);
  ctx->cam.size_dir = again ? (r > 1 ? 1 : -1) : 0;
  return again ? 1 : 0;
}

bool h265IpcTooLarge(const h265_ctx* ctx, uint32_t length) {
  const double t = kIpcTolerance[motion_class_of(ctx)];
  return ctx->ipc.p_target > 0 && static_cast<double>(length) * 8 > static_cast<double>(ctx->ipc.p_target) * (1 + t);
}
