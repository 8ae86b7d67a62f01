// The simulated camera's "walker" scene: a textured figure walking across a
// still textured wall, the moving-object scene of the encoder's motion
// analysis. The figure keeps its step and its own texture, turns at the
// picture's edges and never leaves the picture; the wall does not change
// and holds texture in every block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../../board/sim/camera/cam_hub.h"
#include "../../board/sim/camera/cam_render.h"

namespace {

namespace cam = board::cam;

struct SizeCase {
  const char* name;
  int width, height;
};

const SizeCase kSizes[] = {{"Hd720", 1280, 720}, {"Hd1080", 1920, 1080}, {"Qvga", 320, 240}};

class WalkerScene : public ::testing::TestWithParam<SizeCase> {
 protected:
  cam::Settings walker() const {
    cam::Settings s;
    s.source = "walker";
    s.source_kind = 4;
    return s;
  }
};

TEST_P(WalkerScene, FigureWalksOverAStillWall) {
  const SizeCase& c = GetParam();
  const cam::Settings s = walker();
  const int frames = 2 * c.width / cam::kWalkerStep + 8;  // across and back
  int turns = 0, prev_dir = 0;
  for (int t = 1; t < frames; ++t) {
    int x0, y0, w0, h0, x1, y1, w1, h1;
    cam::walker_box(c.width, c.height, static_cast<uint64_t>(t - 1), &x0, &y0, &w0, &h0);
    cam::walker_box(c.width, c.height, static_cast<uint64_t>(t), &x1, &y1, &w1, &h1);
    ASSERT_GE(x1, 0);
    ASSERT_GE(y1, 0);
    ASSERT_LE(x1 + w1, c.width);
    ASSERT_LE(y1 + h1, c.height);
    ASSERT_GT(h1, c.height / 3);
    EXPECT_LE(std::abs(y1 - y0), 1);
    const int dir = x1 > x0 ? 1 : -1;
    if (prev_dir != 0 && dir != prev_dir) ++turns;
    prev_dir = dir;
    if (std::abs(x1 - x0) != cam::kWalkerStep) continue;  // the step that turns
    // Its texture goes along with it: the same place on the figure has the
    // same colour in both frames.
    for (int py : {h1 / 12, h1 / 3, h1 * 4 / 5})
      for (int px : {1, w1 / 2, w1 - 2})
        ASSERT_EQ(cam::scene_rgb(s, x1 + px, y1 + py, c.width, c.height, static_cast<uint64_t>(t)),
                  cam::scene_rgb(s, x0 + px, y0 + py, c.width, c.height, static_cast<uint64_t>(t - 1)))
            << "frame " << t;
    // Away from the figure the wall stays as it was.
    const int wx = x1 > c.width / 2 ? x1 / 2 : (x1 + w1 + c.width) / 2;
    for (int wy : {2, c.height / 2, c.height - 3})
      ASSERT_EQ(cam::scene_rgb(s, wx, wy, c.width, c.height, static_cast<uint64_t>(t)),
                cam::scene_rgb(s, wx, wy, c.width, c.height, static_cast<uint64_t>(t - 1)))
          << "frame " << t;
  }
  EXPECT_EQ(turns, 2);
}

TEST_P(WalkerScene, WallIsTexturedEverywhere) {
  const SizeCase& c = GetParam();
  const cam::Settings s = walker();
  int x, y, w, h;
  cam::walker_box(c.width, c.height, 0, &x, &y, &w, &h);
  for (int by = 0; by + 16 <= c.height; by += 16 * 5)
    for (int bx = 0; bx + 16 <= c.width; bx += 16 * 7) {
      if (bx + 16 > x && bx < x + w && by + 16 > y && by < y + h) continue;
      std::set<uint32_t> values;
      for (int yy = by; yy < by + 16; ++yy)
        for (int xx = bx; xx < bx + 16; ++xx) values.insert(cam::scene_rgb(s, xx, yy, c.width, c.height, 0));
      EXPECT_GE(values.size(), 12u) << "block " << bx << "," << by;
    }
}

// The rendered picture shows the scene point by point: each scene colour
// comes out as one luma wherever it lies (the figure's edges and texture
// sit where the scene has them), and a flipped picture is the plain one
// mirrored.
TEST_P(WalkerScene, PictureShowsTheScene) {
  const SizeCase& c = GetParam();
  const cam::Settings s = walker();
  const cam::Sensor sensor;
  cam::Pipe pipe;
  cam::derive_pipe({}, false, sensor, s, &pipe);
  int x, y, w, h;
  cam::walker_box(c.width, c.height, 0, &x, &y, &w, &h);
  const uint64_t at_right_edge = static_cast<uint64_t>((c.width - w) / cam::kWalkerStep);
  for (uint64_t seq : {uint64_t{0}, uint64_t{37}, at_right_edge}) {
    cam::Yuv420 plain, flipped;
    plain.resize(c.width, c.height);
    cam::render(s, pipe, seq, false, false, &plain);
    std::map<uint32_t, uint8_t> luma;
    for (int yy = 0; yy < c.height; ++yy)
      for (int xx = 0; xx < c.width; ++xx) {
        const uint8_t got = plain.y[static_cast<size_t>(yy) * c.width + xx];
        const auto seen = luma.emplace(cam::scene_rgb(s, xx, yy, c.width, c.height, seq), got);
        ASSERT_EQ(seen.first->second, got) << "frame " << seq << " at " << xx << "," << yy;
      }
    EXPECT_GE(luma.size(), 100u);
    for (int flip = 1; flip < 4; ++flip) {
      const bool hflip = flip & 1, vflip = flip & 2;
      flipped.resize(c.width, c.height);
      cam::render(s, pipe, seq, hflip, vflip, &flipped);
      for (int yy = 0; yy < c.height; ++yy)
        for (int xx = 0; xx < c.width; ++xx) {
          const int sx = hflip ? c.width - 1 - xx : xx, sy = vflip ? c.height - 1 - yy : yy;
          ASSERT_EQ(flipped.y[static_cast<size_t>(yy) * c.width + xx], plain.y[static_cast<size_t>(sy) * c.width + sx])
              << "frame " << seq << " flip " << flip << " at " << xx << "," << yy;
        }
      for (int yy = 0; yy < c.height / 2; ++yy)
        for (int xx = 0; xx < c.width / 2; ++xx) {
          const int sx = hflip ? c.width / 2 - 1 - xx : xx, sy = vflip ? c.height / 2 - 1 - yy : yy;
          const size_t at = static_cast<size_t>(yy) * (c.width / 2) + xx, from = static_cast<size_t>(sy) * (c.width / 2) + sx;
          ASSERT_EQ(flipped.u[at], plain.u[from]) << "frame " << seq << " flip " << flip;
          ASSERT_EQ(flipped.v[at], plain.v[from]) << "frame " << seq << " flip " << flip;
        }
    }
  }
}

// The 3A unit sees the same scene: with every module off at the nominal
// exposure each of the 24 x 16 AE windows holds the mean scene colour of
// the points it samples (every fourth pixel across and down), scaled to
// the window's pixel count.
TEST(WalkerStats, AeWindowsHoldTheSceneMeans) {
  cam::Settings s;
  s.source = "walker";
  s.source_kind = 4;
  const cam::Sensor sensor;
  const int W = static_cast<int>(sensor.width), H = static_cast<int>(sensor.height);
  cam::Pipe pipe;
  cam::derive_pipe({}, false, sensor, s, &pipe);
  int x, y, w, h;
  cam::walker_box(W, H, 0, &x, &y, &w, &h);
  for (uint64_t seq : {uint64_t{0}, uint64_t{37}, static_cast<uint64_t>((W - w) / cam::kWalkerStep)}) {
    std::vector<double> sum(384 * 3, 0), count(384, 0);
    for (int yy = 0; yy < H; yy += 4)
      for (int xx = 0; xx < W; xx += 4) {
        const uint32_t rgb = cam::scene_rgb(s, xx, yy, W, H, seq);
        const int win = (yy * 16 / H) * 24 + xx * 24 / W;
        for (int k = 0; k < 3; ++k) sum[win * 3 + k] += (rgb >> (16 - 8 * k)) & 0xFF;
        count[win] += 1;
      }
    std::vector<uint8_t> stats;
    cam::make_stats(s, pipe, {}, sensor, seq, &stats);
    const double pixels = (W / 24.0) * (H / 16.0) / 4.0;  // no window programmed
    for (int win = 0; win < 384; ++win)
      for (int k = 0; k < 3; ++k) {
        uint32_t got;
        std::memcpy(&got, stats.data() + 576 + win * 12 + k * 4, 4);
        ASSERT_NEAR(got, sum[win * 3 + k] / count[win] * pixels, 1.0) << "frame " << seq << " window " << win;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Camera, WalkerScene, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.name); });

}  // namespace
