// Auto white balance in the closed loop of the simulated camera: the grey
// chart under lights of different colour temperature comes out neutral in
// the captured pictures, and the colour controls (hue, white-balance mode and
// temperature, IR mode) and attributes reach the picture through the change
// bits of the next frame.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "board/dev.h"
#include "isp/isp.h"
#include "isp_ctx.h"
#include "isp_test_support.h"

namespace {

constexpr uint32_t kNM12 = v4l2_fourcc('N', 'M', '1', '2');
constexpr int kW = 640, kH = 480;

struct Patch {
  int level;
  double y, u, v;
};

awb_result_t awb_result() {
  std::lock_guard<std::mutex> g(*isp_ctx[0].mutex);
  return isp_ctx[0].awb.result;
}

class AwbLoop : public BoardRoot {
 protected:
  void start(const std::string& sim) {
    write_sim(sim);
    ASSERT_EQ(isp_init(0), 0);
    ASSERT_EQ(isp_run(0), 0);
    ASSERT_EQ(cap_.open(0, kNM12, kW, kH, 25, 4), 0);
  }
  void TearDown() override {
    cap_.close();
    while (isp_exit(0) == 0 && isp_get_temp(0) >= 0) {
    }
    isp_media_exit();
    BoardRoot::TearDown();
  }
  // The chart patches of the next frame (centre half of each patch).
  std::vector<Patch> next() {
    video_buffer b{};
    EXPECT_EQ(cap_.next(&b, 3000), 0);
    const auto* y = static_cast<const uint8_t*>(b.planes[0].mem);
    const auto* uv = static_cast<const uint8_t*>(b.planes[1].mem);
    std::vector<Patch> out;
    for (int i = 0; i < 12; ++i) {
      int px, py, pw, ph, level;
      if (!board::camsim::chart_patch(kW, kH, i, &px, &py, &pw, &ph, &level)) break;
      double sy = 0, su = 0, sv = 0, n = 0, nc = 0;
      for (int r = py + ph / 4; r < py + 3 * ph / 4; ++r)
        for (int c = px + pw / 4; c < px + 3 * pw / 4; ++c) {
          sy += y[r * kW + c];
          ++n;
          if ((r & 1) == 0 && (c & 1) == 0) {
            su += uv[(r / 2) * kW + c];
            sv += uv[(r / 2) * kW + c + 1];
            ++nc;
          }
        }
      out.push_back({level, sy / n, su / nc, sv / nc});
    }
    EXPECT_EQ(video_queue_buffer(cap_.video, b.index), 0);
    return out;
  }
  std::vector<Patch> frames(int n) {
    std::vector<Patch> last;
    for (int i = 0; i < n; ++i) last = next();
    return last;
  }
  // Patches that neither clip nor drown in the dark carry the judgement.
  static void expect_neutral(const std::vector<Patch>& p, double tol) {
    int judged = 0;
    for (const Patch& q : p) {
      if (q.y < 40 || q.y > 225) continue;
      ++judged;
      EXPECT_NEAR(q.u, 128, tol) << "patch level " << q.level << " luma " << q.y;
      EXPECT_NEAR(q.v, 128, tol) << "patch level " << q.level << " luma " << q.y;
    }
    EXPECT_GE(judged, 4) << "too few patches in range";
  }
  int fd() const { return cap_.video->entity.fd; }
  Capture cap_;
};

TEST_F(AwbLoop, GreyChartIsNeutralUnderEachLightWithinSixtyFrames) {
  for (int kelvin : {2800, 5000, 6500}) {
    SCOPED_TRACE(kelvin);
    // The sensor's pedestal is the black level the tuning removes.
    start("source=chart\nblack=32\nilluminant=" + std::to_string(kelvin) + "\n");
    const std::vector<Patch> p = frames(60);
    expect_neutral(p, 3.0);
    EXPECT_NEAR(static_cast<int>(awb_result().color_temp), kelvin, 500);
    TearDown();
    BoardRoot::SetUp();
  }
}

TEST_F(AwbLoop, WarmLightWithoutWhiteBalanceIsNotNeutral) {
  // The check above means something: the same light with the manual gains
  // of 1x leaves the chart orange.
  start("source=chart\nilluminant=2800\n");
  frames(10);
  v4l2_control manual{V4L2_CID_AUTO_WHITE_BALANCE, 0};
  ASSERT_EQ(board_ioctl(fd(), VIDIOC_S_CTRL, &manual), 0);
  const std::vector<Patch> p = frames(20);
  double worst = 0;
  for (const Patch& q : p)
    if (q.y > 40 && q.y < 225) worst = std::max(worst, std::fabs(q.v - 128));
  EXPECT_GT(worst, 10) << "manual 1x gains under 2800 K should tint the chart";
}

TEST_F(AwbLoop, IrModeOneGivesAGreyPictureOnTheNextFrames) {
  start("source=bars\nilluminant=5000\n");
  frames(5);
  int ir = 1;
  ASSERT_EQ(isp_set_attr_cfg(0, 9, &ir), 0);
  frames(4);
  video_buffer b{};
  ASSERT_EQ(cap_.next(&b, 3000), 0);
  const auto* uv = static_cast<const uint8_t*>(b.planes[1].mem);
  int worst = 0;
  for (int r = kH / 4; r < kH / 2; r += 7)
    for (int c = 0; c < kW; c += 2) worst = std::max(worst, std::abs(uv[r * kW + c] - 128));
  EXPECT_LE(worst, 1) << "colour bars keep colour in IR mode";
  EXPECT_EQ(video_queue_buffer(cap_.video, b.index), 0);
  int got = -1;
  ASSERT_EQ(isp_get_attr_cfg(0, 9, &got), 0);
  EXPECT_EQ(got, 1);
}

// Chroma (U, V) of sample points across the colour bars of the next frame.
std::vector<std::pair<int, int>> bar_chroma(Capture& cap) {
  video_buffer b{};
  EXPECT_EQ(cap.next(&b, 3000), 0);
  const auto* uv = static_cast<const uint8_t*>(b.planes[1].mem);
  std::vector<std::pair<int, int>> out;
  for (int r = kH / 8; r < kH / 4; r += 9)
    for (int c = 4; c < kW - 4; c += 10) out.emplace_back(uv[r * kW + c], uv[r * kW + c + 1]);
  EXPECT_EQ(video_queue_buffer(cap.video, b.index), 0);
  return out;
}

TEST_F(AwbLoop, HueControlTurnsTheChromaOnTheNextFrames) {
  start("source=bars\nilluminant=5000\n");
  frames(30);
  const auto before = bar_chroma(cap_);
  int coloured = 0;
  for (const auto& [u, v] : before) coloured += std::abs(u - 128) > 20 || std::abs(v - 128) > 20;
  ASSERT_GT(coloured, 10) << "the bars should carry colour";
  struct Case {
    int hue;
    int u_sign;  // chroma kept (+1) or mirrored about 128 (-1)
  };
  for (const Case& k : {Case{180, -1}, Case{0, 1}}) {
    SCOPED_TRACE(k.hue);
    v4l2_control hue{V4L2_CID_HUE, k.hue};
    ASSERT_EQ(board_ioctl(fd(), VIDIOC_S_CTRL, &hue), 0);
    frames(6);  // frames already queued before the change pass first
    const auto after = bar_chroma(cap_);
    ASSERT_EQ(after.size(), before.size());
    int worst = 0;
    for (size_t i = 0; i < after.size(); ++i) {
      worst = std::max(worst, std::abs((after[i].first - 128) - k.u_sign * (before[i].first - 128)));
      worst = std::max(worst, std::abs((after[i].second - 128) - k.u_sign * (before[i].second - 128)));
    }
    EXPECT_LE(worst, 3);
  }
}

TEST_F(AwbLoop, ControlEventsAreTakenByTheNextFrames) {
  start("source=chart\nblack=32\nilluminant=2800\n");
  expect_neutral(frames(60), 3.0);
  const std::pair<uint32_t, int32_t> controls[] = {
      {V4L2_CID_BRIGHTNESS, 20}, {V4L2_CID_CONTRAST, 30}, {V4L2_CID_SATURATION, 140},
      {V4L2_CID_SHARPNESS, 60},  {V4L2_CID_WHITE_BALANCE_TEMPERATURE, 2800}};
  for (const auto& [id, value] : controls) {
    v4l2_control c{id, value};
    ASSERT_EQ(board_ioctl(fd(), VIDIOC_S_CTRL, &c), 0) << std::hex << id;
  }
  const std::vector<Patch> p = frames(10);
  {
    std::lock_guard<std::mutex> g(*isp_ctx[0].mutex);
    const isp_user_settings& s = isp_ctx[0].settings;
    EXPECT_EQ(s.brightness, 20);
    EXPECT_EQ(s.contrast, 30);
    EXPECT_EQ(s.saturation, 140);
    EXPECT_EQ(s.sharpness, 60);
    EXPECT_EQ(s.color_temp, 2800);
    EXPECT_EQ(s.wb_mode, 0);
    EXPECT_EQ(isp_ctx[0].isp_3a_change_flags.load() & 0xFFF, 0u) << "change bits left untaken";
  }
  // A colour temperature selects the manual gains (1x): the warm light
  // tints the chart again.
  const awb_result_t r = awb_result();
  for (int c = 0; c < 4; ++c) EXPECT_EQ(r.wb_gain[c], 256) << c;
  double worst = 0;
  for (const Patch& q : p)
    if (q.y > 40 && q.y < 225) worst = std::max(worst, std::fabs(q.v - 128));
  EXPECT_GT(worst, 10);
}

}  // namespace
