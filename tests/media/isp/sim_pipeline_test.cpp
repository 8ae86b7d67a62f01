// The simulated camera's closed loop as the ISP device sees it: register
// images loaded through the ISP sub-device change the picture, sensor
// requests change the exposure after their delay, and the statistics buffer
// measures the frame.
#include <cstring>

#include "board/clock.h"
#include "board/dev.h"
#include "board/devmem.h"
#include "isp_dev.h"
#include "isp_test_support.h"

namespace {

constexpr uint32_t kNM12 = v4l2_fourcc('N', 'M', '1', '2');

class SimPipeline : public BoardRoot {
 protected:
  void SetUp() override {
    BoardRoot::SetUp();
    params_.mdev = media_open("/dev/media0", 0);
    ASSERT_NE(params_.mdev, nullptr);
    ASSERT_EQ(isp_dev_open(&params_, 0), 0);
    dev_ = params_.dev[0];
    ASSERT_EQ(board::devmem_alloc(ISP_LOAD_REG_SIZE, 4096, &load_), 0);
  }
  void TearDown() override {
    cap_.close();
    if (load_.phys) board::devmem_free(load_.phys);
    isp_dev_close(&params_, 0);
    media_close(params_.mdev);
    BoardRoot::TearDown();
  }
  void set_word(uint32_t off, uint32_t v) { std::memcpy(static_cast<uint8_t*>(load_.host) + off, &v, 4); }
  int load() {
    isp_load_reg r{load_.phys, ISP_LOAD_REG_SIZE};
    return isp_set_load_reg(dev_, &r);
  }
  // The board's monotonic time: a frame that starts after it is rendered
  // with every register image and sensor request sent before.
  static timeval board_now() {
    timespec ts{};
    board_clock_gettime(CLOCK_MONOTONIC, &ts);
    return timeval{ts.tv_sec, ts.tv_nsec / 1000};
  }
  static bool later(const timeval& a, const timeval& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_usec > b.tv_usec;
  }
  // Mean luma and mean U, V of the centre of the next frames' last one.
  void measure(int frames, double* y, double* u, double* v) { measure_after(timeval{}, frames, y, u, v); }
  // The same of the `frames`-th frame that starts after `after`. Frames the
  // sensor filled before (up to all the queued buffers on a busy host) are
  // passed over, however many there are.
  void measure_after(const timeval& after, int frames, double* y, double* u, double* v) {
    video_buffer b{};
    for (int i = 0; i < frames;) {
      ASSERT_EQ(cap_.next(&b), 0);
      if (later(b.timestamp, after)) ++i;
      if (i < frames) {
        ASSERT_EQ(video_queue_buffer(cap_.video, b.index), 0);
      }
    }
    const auto* py = static_cast<const uint8_t*>(b.planes[0].mem);
    const auto* puv = static_cast<const uint8_t*>(b.planes[1].mem);
    *y = py[240 * 640 + 320];
    *u = puv[120 * 640 + 320];
    *v = puv[120 * 640 + 321];
    ASSERT_EQ(video_queue_buffer(cap_.video, b.index), 0);
  }

  isp_lib_context params_{};
  isp_dev* dev_ = nullptr;
  board::DevMemBlock load_{};
  Capture cap_;
};

TEST_F(SimPipeline, RegisterImageDrivesThePicture) {
  write_sim("source=grey\ngrey=100\n");
  ASSERT_EQ(cap_.open(0, kNM12, 640, 480, 25, 4), 0);
  double y0, u0, v0;
  measure(2, &y0, &u0, &v0);
  EXPECT_NEAR(y0, 16 + 219 * 100 / 255.0, 1.5);
  EXPECT_NEAR(u0, 128, 1);
  // White balance on, red gain 2x: the grey turns reddish.
  set_word(0x1A0, 1u << 7);
  set_word(0x370, 0x100u << 16 | 0x200u);
  set_word(0x374, 0x100u << 16 | 0x100u);
  ASSERT_EQ(load(), 0);
  double y1, u1, v1;
  measure_after(board_now(), 1, &y1, &u1, &v1);
  EXPECT_GT(v1, v0 + 20);
  EXPECT_GT(y1, y0 + 5);
  // Digital gain 2x on top of neutral white balance doubles the signal.
  set_word(0x1A0, 1u << 19);
  set_word(0x360, 0x800u << 16 | 0x800u);
  set_word(0x364, 0x800u << 16 | 0x800u);
  ASSERT_EQ(load(), 0);
  double y2, u2, v2;
  measure_after(board_now(), 1, &y2, &u2, &v2);
  EXPECT_NEAR(y2, 16 + 219 * 200 / 255.0, 2);
  EXPECT_NEAR(u2, 128, 1);
  EXPECT_EQ(board::camsim::counters().last_load_size, ISP_LOAD_REG_SIZE);
}

TEST_F(SimPipeline, SensorExposureFollowsRequestsAfterItsDelay) {
  write_sim("source=grey\ngrey=50\nexp_delay=2\ngain_delay=2\n");
  ASSERT_EQ(cap_.open(0, kNM12, 640, 480, 25, 4), 0);
  double y0, u, v;
  measure(2, &y0, &u, &v);
  const board::camsim::SensorState before = board::camsim::sensor_state();
  sensor_exp_gain req{before.exposure, 32, 256, 256};  // gain 2x
  ASSERT_EQ(isp_sensor_set_exp_gain(dev_, &req), 0);
  const uint64_t sent = board::camsim::counters().sensor_requests;
  ASSERT_EQ(isp_sensor_set_exp_gain(dev_, &req), 0);  // unchanged: not sent again
  EXPECT_EQ(board::camsim::counters().sensor_requests, sent);
  const timeval sent_at = board_now();
  double y1;
  measure_after(sent_at, 8, &y1, &u, &v);
  EXPECT_EQ(board::camsim::sensor_state().gain, 32u);
  EXPECT_NEAR(y1 - 16, 2 * (y0 - 16), 2.0);
  // Requests outside the sensor's range are held to it.
  req.exp_val = 1;
  req.gain_val = 100000;
  ASSERT_EQ(isp_sensor_set_exp_gain(dev_, &req), 0);
  measure_after(board_now(), 6, &y1, &u, &v);
  EXPECT_EQ(board::camsim::sensor_state().exposure, 16u);
  EXPECT_EQ(board::camsim::sensor_state().gain, 16u * 64u);
}

// A request without an exposure result (zero lines or zero gain) leaves the
// sensor as it runs, both before the first real request and after one.
TEST_F(SimPipeline, ZeroExposureOrGainKeepsTheSensorsOwn) {
  write_sim("source=grey\ngrey=100\nexp_delay=1\ngain_delay=1\n");
  ASSERT_EQ(cap_.open(0, kNM12, 640, 480, 25, 4), 0);
  double y0, u, v;
  measure(2, &y0, &u, &v);
  const board::camsim::SensorState start = board::camsim::sensor_state();
  struct Case {
    uint32_t exp, gain;          // the request
    uint32_t want_exp, want_gain;  // the sensor afterwards
  };
  const Case cases[] = {
      {0, 0, start.exposure, start.gain},            // nothing sent yet: the sensor's own
      {0, 32, start.exposure, 32},                   // the gain alone
      {start.exposure, 0, start.exposure, 32},       // the exposure alone: the last gain stays
  };
  for (const Case& c : cases) {
    sensor_exp_gain req{c.exp, c.gain, 256, 256};
    ASSERT_EQ(isp_sensor_set_exp_gain(dev_, &req), 0);
    double y;
    measure_after(board_now(), 4, &y, &u, &v);
    const board::camsim::SensorState now = board::camsim::sensor_state();
    EXPECT_EQ(now.exposure, c.want_exp) << c.exp << " " << c.gain;
    EXPECT_EQ(now.gain, c.want_gain) << c.exp << " " << c.gain;
    EXPECT_GT(y, 40.0) << c.exp << " " << c.gain;
  }
  // After a real request the last one stays in force.
  sensor_exp_gain real{start.exposure / 2, 48, 256, 256};
  ASSERT_EQ(isp_sensor_set_exp_gain(dev_, &real), 0);
  sensor_exp_gain none{0, 0, 256, 256};
  ASSERT_EQ(isp_sensor_set_exp_gain(dev_, &none), 0);
  double y;
  measure_after(board_now(), 4, &y, &u, &v);
  EXPECT_EQ(board::camsim::sensor_state().exposure, start.exposure / 2);
  EXPECT_EQ(board::camsim::sensor_state().gain, 48u);
}

TEST_F(SimPipeline, StatisticsMeasureTheFrame) {
  write_sim("source=grey\ngrey=120\n");
  uint32_t on = 1;
  ASSERT_EQ(board_ioctl(dev_->stats.fd, VIDIOC_ISP_STAT_EN, &on), 0);
  v4l2_event_subscription sub{};
  sub.type = V4L2_EVENT_VIN_ISP_STAT;
  ASSERT_EQ(board_ioctl(dev_->stats.fd, VIDIOC_SUBSCRIBE_EVENT, &sub), 0);
  set_word(0x600, 0xF0013);  // AE windows of 40 x 32
  ASSERT_EQ(load(), 0);
  ASSERT_EQ(cap_.open(0, kNM12, 640, 480, 25, 4), 0);
  fd_set ex;
  FD_ZERO(&ex);
  FD_SET(dev_->stats.fd, &ex);
  timeval tv{2, 0};
  ASSERT_EQ(board_select(dev_->stats.fd + 1, nullptr, nullptr, &ex, &tv), 1) << "no exception on the stats node";
  v4l2_event ev{};
  ASSERT_EQ(board_ioctl(dev_->stats.fd, VIDIOC_DQEVENT, &ev), 0);
  EXPECT_EQ(ev.type, V4L2_EVENT_VIN_ISP_STAT);
  EXPECT_EQ(ev.u.data[6], 0);
  isp_stat_buf req{dev_->stat_buf.phys, dev_->stat_buf_size, 0, 0};
  ASSERT_EQ(board_ioctl(dev_->stats.fd, VIDIOC_ISP_STAT_DATA, &req), 0);
  const auto* s = static_cast<const uint8_t*>(dev_->stat_buf.host);
  auto u32 = [s](size_t off) {
    uint32_t v;
    std::memcpy(&v, s + off, 4);
    return v;
  };
  const uint32_t n = 40 * 32 / 4;
  for (int w : {0, 100, 383}) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(u32(576 + w * 12 + c * 4) / double(n), 120, 0.5) << w << " " << c;
  }
  // Flat grey: every AWB window passes with equal means, the histogram has one bin.
  const uint16_t count = static_cast<uint16_t>(s[53312] | s[53313] << 8);
  EXPECT_GT(count, 0);
  EXPECT_NEAR(u32(34880) / double(count), 120, 0.5);
  EXPECT_GT(u32(64 + 4 * 60), 0u);
  EXPECT_EQ(u32(64 + 4 * 10), 0u);
  // The error flag a test asks for reaches the event.
  board::camsim::set("stats_error", "1");
  bool flagged = false;
  for (int i = 0; i < 10 && !flagged; ++i) {
    FD_ZERO(&ex);
    FD_SET(dev_->stats.fd, &ex);
    tv = {2, 0};
    ASSERT_EQ(board_select(dev_->stats.fd + 1, nullptr, nullptr, &ex, &tv), 1);
    ASSERT_EQ(board_ioctl(dev_->stats.fd, VIDIOC_DQEVENT, &ev), 0);
    flagged = ev.u.data[6] != 0;
  }
  EXPECT_TRUE(flagged);
}

}  // namespace
