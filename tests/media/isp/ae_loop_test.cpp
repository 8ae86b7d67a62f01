// Auto exposure and anti-flicker in the closed loop of the simulated camera:
// the ISP thread tunes the sensor from the statistics while the test reads
// the captured pictures, judged by their luma and by the exposure the
// sensor reports with each frame.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "ae.h"
#include "board/dev.h"
#include "afs.h"
#include "isp/isp.h"
#include "isp_ctx.h"
#include "isp_test_support.h"

namespace {

constexpr uint32_t kNM12 = v4l2_fourcc('N', 'M', '1', '2');
constexpr int kW = 640, kH = 480;

struct Frame {
  uint32_t seq;
  uint32_t exposure;  // lines x 16 the frame was taken with
  double y;           // mean luma
  double band;        // banding: spread of the row means / their mean
};

// Copies of the AE result and the anti-flicker entity under the context mutex.
ae_result_t ae_result() {
  std::lock_guard<std::mutex> g(*isp_ctx[0].mutex);
  return isp_ctx[0].ae.result;
}
uint32_t afs_last_detected() {
  std::lock_guard<std::mutex> g(*isp_ctx[0].mutex);
  return static_cast<afs_entity*>(isp_ctx[0].afs.entity)->last_detected;
}

class AeLoop : public BoardRoot {
 protected:
  void start(const std::string& sim, unsigned fps = 25) {
    write_sim(sim);
    ASSERT_EQ(isp_init(0), 0);
    ASSERT_EQ(isp_run(0), 0);
    ASSERT_EQ(cap_.open(0, kNM12, kW, kH, fps, 4), 0);
  }
  void TearDown() override {
    cap_.close();
    while (isp_exit(0) == 0 && isp_get_temp(0) >= 0) {
    }
    isp_media_exit();
    BoardRoot::TearDown();
  }
  Frame next() {
    video_buffer b{};
    // A generous wait: a sanitizer build on two loaded cores renders
    // pictures far below the frame rate.
    if (cap_.next(&b, 10000) != 0) {
      ADD_FAILURE() << "no camera picture within 10 s";
      return Frame{};
    }
    Frame f{b.frame_cnt, b.exp_time, 0, 0};
    const auto* y = static_cast<const uint8_t*>(b.planes[0].mem);
    double sum = 0, lo = 1e9, hi = 0;
    for (int r = 0; r < kH; r += 4) {
      double row = 0;
      for (int x = 0; x < kW; x += 4) row += y[r * kW + x];
      row /= kW / 4;
      sum += row;
      lo = std::min(lo, row);
      hi = std::max(hi, row);
    }
    f.y = sum / (kH / 4);
    f.band = f.y > 0 ? (hi - lo) / f.y : 0;
    EXPECT_EQ(video_queue_buffer(cap_.video, b.index), 0);
    return f;
  }
  std::vector<Frame> frames(int n) {
    std::vector<Frame> v;
    for (int i = 0; i < n; ++i) v.push_back(next());
    return v;
  }
  Capture cap_;
};

// Frames from `from` until the luma stays within `tol` of `want` for good.
int settle_frames(const std::vector<Frame>& v, size_t from, double want, double tol) {
  size_t last_out = from;
  bool any_out = false;
  for (size_t i = from; i < v.size(); ++i)
    if (std::fabs(v[i].y - want) > tol) {
      last_out = i;
      any_out = true;
    }
  return any_out ? static_cast<int>(last_out + 1 - from) : 0;
}

// The luma the loop settles at on the current scene (after `n` frames).
double settled_luma(const std::vector<Frame>& v, size_t n = 10) {
  double sum = 0;
  for (size_t i = v.size() - n; i < v.size(); ++i) sum += v[i].y;
  return sum / n;
}

// The AE's own measure lies within its dead zone around the target.
void expect_on_target(const ae_result_t& r) {
  EXPECT_EQ(r.ae_state, 2);
  // Steps of 0.04 EV between target and measure, as the AE counts them
  // (a tolerance of 3 steps).
  const auto mlog = [](int v) { return std::lround(1000 * std::log2(std::clamp(v, 1, 255) + 1.0)); };
  const long steps = (mlog(r.ae_target) - mlog(r.weight_lum) + 20) / 40;
  EXPECT_LT(std::labs(steps), 3) << r.ae_target << " " << r.weight_lum;
}

TEST_F(AeLoop, SceneFiveEvDarkerOrBrighterConvergesWithinNinetyFrames) {
  for (const char* step : {"-5", "5"}) {
    SCOPED_TRACE(step);
    start("source=chart\nev=0\nexp_delay=2\ngain_delay=2\n");
    std::vector<Frame> before = frames(120);
    expect_on_target(ae_result());
    const double ref = settled_luma(before);
    board::camsim::set("ev", step);
    std::vector<Frame> after = frames(180);
    // The step shows in the pictures before the loop answers.
    size_t hit = 0;
    while (hit < after.size() && std::fabs(after[hit].y - ref) < 40) ++hit;
    ASSERT_LT(hit, size_t{10}) << "the scene change did not reach the pictures";
    const double tol = 0.1 * (ref - 16);
    const int settle = settle_frames(after, hit, ref, tol);
    EXPECT_LE(settle, 90) << "ref " << ref << " last " << after.back().y;
    EXPECT_NEAR(settled_luma(after), ref, tol);
    expect_on_target(ae_result());
    TearDown();
    BoardRoot::SetUp();
  }
}

TEST_F(AeLoop, SensorTakesEachRequestAfterItsDelay) {
  for (int delay : {2, 3}) {
    SCOPED_TRACE(delay);
    start("source=chart\nev=-2\nexp_delay=" + std::to_string(delay) + "\ngain_delay=" + std::to_string(delay) + "\n");
    frames(60);
    const std::vector<board::camsim::SensorChange> log = board::camsim::sensor_log();
    ASSERT_GE(log.size(), 2u) << "the AE changed nothing";
    for (const auto& c : log) EXPECT_EQ(c.applied_at - c.requested_at, static_cast<uint64_t>(delay)) << c.value;
    TearDown();
    BoardRoot::SetUp();
  }
}

TEST_F(AeLoop, ManualExposureControlReachesTheSensor) {
  start("source=chart\n");
  frames(20);
  const int fd = cap_.video->entity.fd;
  v4l2_control mode{V4L2_CID_EXPOSURE_AUTO, 1};
  ASSERT_EQ(board_ioctl(fd, VIDIOC_S_CTRL, &mode), 0);
  v4l2_control time{V4L2_CID_EXPOSURE_ABSOLUTE, 15000};
  ASSERT_EQ(board_ioctl(fd, VIDIOC_S_CTRL, &time), 0);
  std::vector<Frame> v = frames(20);
  // 15 ms is 506 lines of 2200 pixel clocks at 74.25 MHz.
  EXPECT_EQ(board::camsim::sensor_state().exposure, 506u * 16);
  EXPECT_NEAR(v.back().exposure, 15000, 30);
  // Back to automatic: the AE takes over again.
  mode.value = 0;
  ASSERT_EQ(board_ioctl(fd, VIDIOC_S_CTRL, &mode), 0);
  frames(60);
  EXPECT_NE(board::camsim::sensor_state().exposure, 506u * 16);
  expect_on_target(ae_result());
}

// Banding of a flat grey under 50 Hz light: detected while the exposure is
// a steady 7 ms, then gone once the AE runs on the 50 Hz table.
TEST_F(AeLoop, FiftyHertzBandingIsDetectedAndRemoved) {
  start("source=grey\ngrey=100\nflicker=50\nflicker_amp=20\nev=-1\n", 30);
  {
    std::lock_guard<std::mutex> g(*isp_ctx[0].mutex);
    isp_ctx[0].settings.exp_mode = 1;
    isp_ctx[0].settings.exp_time = 7000;
    isp_ctx[0].settings.gain = 32;
  }
  std::vector<Frame> manual = frames(12);
  EXPECT_GT(manual.back().band, 0.04) << "no banding at 7 ms";
  EXPECT_EQ(afs_last_detected(), 255u);
  // A steady window of 16 frames finds it (the entity checks show it takes
  // one; here a frame the ISP thread misses under load may cost a window).
  int waited = 0;
  while (afs_last_detected() == 255u && waited < 80) {
    next();
    ++waited;
  }
  EXPECT_EQ(afs_last_detected(), 1u);
  EXPECT_GE(waited, 4) << "detected before a window was complete";
  {
    std::lock_guard<std::mutex> g(*isp_ctx[0].mutex);
    EXPECT_EQ(isp_ctx[0].flicker_detected, 1u);
    isp_ctx[0].settings.exp_mode = 0;
  }
  std::vector<Frame> v = frames(90);
  const uint32_t t = v.back().exposure;
  EXPECT_GE(t, 10000u);
  EXPECT_NEAR(t % 10000 < 5000 ? t % 10000 : 10000 - t % 10000, 0, 150) << t;
  for (size_t i = v.size() - 10; i < v.size(); ++i) EXPECT_LT(v[i].band, 0.02) << v[i].exposure;
}

}  // namespace
