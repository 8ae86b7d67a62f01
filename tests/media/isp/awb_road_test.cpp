// Auto white balance over the whole video road: mpp_video runs the camera's
// own chart under a warm and a cool light through capture, ISP and H.264
// encoding, and ffmpeg decodes the stream; the grey patches of the decoded
// pictures carry no colour once the white balance has settled.
#include <cmath>
#include <string>
#include <vector>

#include "board/camera_sim.h"
#include "road_test_support.h"

namespace {

constexpr int kW = RoadRoot::kW, kH = RoadRoot::kH;

class AwbRoad : public RoadRoot {
 protected:
  // The decoded 4:2:0 pictures of a run on the chart under `kelvin`.
  std::vector<std::vector<unsigned char>> run(int kelvin, int seconds) {
    // The sensor's pedestal is the black level the tuning removes.
    return run_road("source=chart\nblack=32\nilluminant=" + std::to_string(kelvin) + "\n", seconds, "yuv420p");
  }
};

struct Colour {
  double y, u, v;
};

Colour patch_colour(const std::vector<unsigned char>& pic, int index) {
  int x, y, w, h, level;
  board::camsim::chart_patch(kW, kH, index, &x, &y, &w, &h, &level);
  const unsigned char* U = pic.data() + kW * kH;
  const unsigned char* V = U + kW * kH / 4;
  double sy = 0, su = 0, sv = 0, n = 0, nc = 0;
  for (int r = y + h / 4; r < y + 3 * h / 4; ++r)
    for (int c = x + w / 4; c < x + 3 * w / 4; ++c) {
      sy += pic[static_cast<size_t>(r) * kW + c];
      ++n;
      if ((r & 1) == 0 && (c & 1) == 0) {
        su += U[(r / 2) * (kW / 2) + c / 2];
        sv += V[(r / 2) * (kW / 2) + c / 2];
        ++nc;
      }
    }
  return {sy / n, su / nc, sv / nc};
}

TEST_F(AwbRoad, GreyPatchesOfTheDecodedStreamAreNeutralWithinSixtyPictures) {
  for (int kelvin : {2800, 6500}) {
    SCOPED_TRACE(kelvin);
    const std::vector<std::vector<unsigned char>> pics = run(kelvin, 3);
    ASSERT_GE(pics.size(), 70u);
    int judged = 0;
    for (size_t p = 60; p < pics.size(); p += 5)
      for (int i = 0; i < 12; ++i) {
        const Colour c = patch_colour(pics[p], i);
        if (c.y < 40 || c.y > 225) continue;  // dark or clipped patches carry no judgement
        ++judged;
        EXPECT_NEAR(c.u, 128, 3) << "picture " << p << " patch " << i << " luma " << c.y;
        EXPECT_NEAR(c.v, 128, 3) << "picture " << p << " patch " << i << " luma " << c.y;
      }
    EXPECT_GE(judged, 8);
  }
}

}  // namespace
