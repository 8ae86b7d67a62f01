// The simulated camera's "walker" scene: a textured figure walking across a
// still textured wall, the moving-object scene of the encoder's motion
// analysis. The figure keeps its step and its own texture, turns at the
// picture's edges and never leaves the picture; the wall does not change
// and holds texture in every block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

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

INSTANTIATE_TEST_SUITE_P(Camera, WalkerScene, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.name); });

}  // namespace
