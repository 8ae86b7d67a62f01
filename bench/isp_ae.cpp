// Auto exposure and anti-flicker figures on a model of the camera loop: the
// AE entity walks its P-line over the statistics of a grey chart whose
// block luminance follows the exposure the sensor took two frames after
// the request; the anti-flicker entity watches rows that start banding.
// Prints one JSON line per figure: frames to converge after a -5 EV and a
// +5 EV scene step, frames from the onset of 100 Hz banding to its
// detection, and CPU per frame of each algorithm run.
// Usage: bench_isp_ae [iterations (2000)]
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>

#include "ae.h"
#include "afs.h"

namespace {

double now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

struct AeDeleter {
  void operator()(void* e) const { ae_exit(e); }
};
struct AfsDeleter {
  void operator()(void* e) const { afs_exit(e); }
};

// The loop model: 2-megapixel sensor timing, the station's AE table, chart blocks of 16..240 at the
// nominal exposure of 23.7 ms at 1x, the sensor's 2-frame latency.
class Loop {
 public:
  Loop() {
    e_.reset(ae_init(&ops_));
    void* p = nullptr;
    ops_->GetParams(e_.get(), &p);
    p_ = static_cast<ae_param_t*>(p);
    p_->sensor = ae_sensor{};
    p_->sensor.hts = 2200;
    p_->sensor.vts = 1350;
    p_->sensor.pclk = 74250000;
    p_->sensor.gain_min = 16;
    p_->sensor.gain_max = 1024;
    p_->sensor.frame_ms = 40;
    p_->exp_delay = p_->gain_delay = 2;
    p_->ae_delay = 1;
    p_->settings.target = 120;
    p_->settings.tolerance = 3;
    p_->settings.iso_mode = 1;
    for (int32_t& s : p_->settings.speed) s = 8;
    p_->settings.bright_block_w = p_->settings.dark_block_w = 256;
    p_->settings.bright_end_w = p_->settings.dark_end_w = 256;
    p_->settings.flicker_tbl = 1;
    // The station's tuning table: 1/8000 s to one frame at 1x, then 64x.
    const ae_tbl tbl = {{{8000, 25, 256, 256, 266, 266}, {25, 25, 256, 16384, 266, 266}}, 2, 0, 0};
    p_->tbl_mode = 1;
    for (int t = 0; t < 3; ++t) p_->scene_tbl[t] = tbl;
    for (uint32_t t : {0u, 1u}) {
      p_->type = t;
      ops_->SetParams(e_.get(), p_, &r_);
    }
    for (int b = 0; b < ISP_AE_WINS; ++b) chart_[b] = (b % 3 == 0) ? 16 : 20 + 20 * (b % 12);
  }
  // One frame at scene brightness `ev`; returns true while the AE is on target.
  bool frame(double ev) {
    applied_.push_back({r_.EXP_TIME, r_.AGAIN});
    const auto taken = applied_.size() > 2 ? applied_[applied_.size() - 3] : applied_.front();
    if (applied_.size() > 8) applied_.pop_front();
    const double k = taken.first * (taken.second / 256.0) / 23703.0 * std::pow(2.0, ev);
    for (int b = 0; b < ISP_AE_WINS; ++b)
      stats_.lum[b] = static_cast<uint32_t>(std::clamp(chart_[b] * k, 0.0, 255.0));
    p_->frame_id = frame_++;
    const double t0 = now_us();
    ops_->Run(e_.get(), &stats_, &r_);
    cpu_us_ += now_us() - t0;
    ++runs_;
    return r_.ae_state == 2 && std::abs(r_.delta_exp_idx) < 3;
  }
  // Frames until the AE stays on target for 30 frames (at most `limit`).
  int converge(double ev, int limit) {
    int steady = 0;
    for (int n = 1; n <= limit; ++n) {
      steady = frame(ev) ? steady + 1 : 0;
      if (steady == 30) return n - 29;
    }
    return -1;
  }
  double cpu_per_run() const { return runs_ ? cpu_us_ / runs_ : 0; }

 private:
  const isp_algo_ops* ops_ = nullptr;
  std::unique_ptr<void, AeDeleter> e_;
  ae_param_t* p_ = nullptr;
  ae_result_t r_{};
  isp_ae_stats_s stats_{};
  double chart_[ISP_AE_WINS];
  std::deque<std::pair<int32_t, int32_t>> applied_;
  uint32_t frame_ = 0;
  double cpu_us_ = 0;
  long runs_ = 0;
};

// Frames from the onset of banding to the detection, and CPU per run.
void anti_flicker(int iterations) {
  const isp_algo_ops* ops = nullptr;
  std::unique_ptr<void, AfsDeleter> e(afs_init(&ops));
  auto* a = static_cast<afs_entity*>(e.get());
  a->detect_enable = 1;
  a->flicker_ratio = 30;
  a->mode = 3;
  a->preferred = 0;
  a->ae.stat_width = 1;
  a->ae.step_ratio = 256;
  isp_afs_stats_s s{};
  uint32_t out = 0;
  const int onset = 37;  // mid-window
  int latency = -1;
  double cpu = 0;
  for (int f = 0; f < std::max(iterations, 200); ++f) {
    const double amp = f >= onset ? 150 : 0;
    for (int r = 0; r < AFS_ROWS; ++r)
      s.values[r] = static_cast<uint32_t>(2000 + amp * std::cos(2 * M_PI * (f / 3.0 + r / 8.0)));
    a->frame_id = static_cast<uint32_t>(f);
    const double t0 = now_us();
    ops->Run(e.get(), &s, &out);
    cpu += now_us() - t0;
    if (latency < 0 && a->last_detected != 255) latency = f - onset + 1;
  }
  std::printf("{\"figure\":\"afs_detection_latency\",\"frames\":%d,\"onset_frame\":%d}\n", latency, onset);
  std::printf("{\"figure\":\"afs_cpu_per_frame\",\"us\":%.2f,\"frame_budget_us\":40000}\n",
              cpu / std::max(iterations, 200));
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  for (double step : {-5.0, 5.0}) {
    Loop loop;
    const int start = loop.converge(0, 300);
    const int after = loop.converge(step, 300);
    std::printf("{\"figure\":\"ae_frames_to_converge\",\"step_ev\":%+.0f,\"frames\":%d,\"from_start\":%d}\n", step,
                after, start);
  }
  Loop loop;
  for (int i = 0; i < iterations; ++i) loop.frame(i % 200 < 100 ? 0 : -3);
  std::printf("{\"figure\":\"ae_cpu_per_frame\",\"us\":%.2f,\"frame_budget_us\":40000}\n", loop.cpu_per_run());
  anti_flicker(iterations);
  return 0;
}
