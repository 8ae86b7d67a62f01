// Auto exposure over the whole video road: mpp_video runs the simulated
// camera's own rendered chart through capture, ISP and H.264 encoding at 1280x720,
// and ffmpeg decodes the stream; the mean luma of every decoded picture
// shows where the exposure went.
#include <cmath>
#include <string>
#include <vector>

#include "road_test_support.h"

namespace {

class AeRoad : public RoadRoot {
 protected:
  // Mean luma of each picture of a run of `seconds` on the camera's test
  // chart with the settings `sim`. (The moving colour-bar pattern is no
  // scene for this: fully lit bars average about the AE target, so any
  // exposure above it saturates them without raising the mean.)
  std::vector<double> run(const std::string& sim, int seconds) {
    std::vector<double> means;
    for (const std::vector<unsigned char>& pic : run_road(sim + "source=chart\n", seconds, "gray")) {
      double sum = 0;
      for (unsigned char v : pic) sum += v;
      means.push_back(sum / pic.size());
    }
    return means;
  }
};

double mean_of(const std::vector<double>& v, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; ++i) s += v[i];
  return s / (to - from);
}

// Pictures from `from` until the luma stays within `tol` of `want` (up to
// picture `to`, the end when 0).
size_t settle(const std::vector<double>& v, size_t from, double want, double tol, size_t to = 0) {
  size_t n = 0;
  for (size_t i = from; i < (to ? to : v.size()); ++i)
    if (std::fabs(v[i] - want) > tol) n = i + 1 - from;
  return n;
}

TEST_F(AeRoad, CameraSceneConvergesFromFiveEvOffAndAfterAFiveEvStep) {
  // At the nominal light, then 5 EV brighter from the camera's frame 170.
  const std::vector<double> step = run("ev=0\nev_step_at=170\nev_step=5\n", 12);
  // Pictures the camera made before the encoder was bound never reach the
  // stream (a slow machine binds later), so the step is found in it: the
  // first picture 40 above the one before it once the start has settled
  // (the loop's own first steps are as large). Never after frame 170, and
  // late enough for the start to have settled.
  size_t at = 90;
  while (at < step.size() && step[at] - step[at - 1] < 40) ++at;
  ASSERT_LE(at, size_t{170}) << "the step did not reach the stream";
  ASSERT_GE(at, size_t{120}) << "the step at picture " << at << ": the stream began too late";
  ASSERT_GE(step.size(), at + 115);
  const double ref = mean_of(step, at - 30, at);
  const double tol = 0.1 * (ref - 16);
  ASSERT_GT(ref, 60) << "the loop did not light the scene";
  EXPECT_LE(settle(step, 0, ref, tol, at), 90u) << "from the start";
  EXPECT_LE(settle(step, at, ref, tol), 90u) << "after the step at picture " << at;
  EXPECT_NEAR(mean_of(step, step.size() - 25, step.size()), ref, tol);

  // Starts with the exposure the AE begins from 5 EV or more off the one the
  // scene needs (the table's middle step against the converged one).
  struct Start {
    const char* sim;
    bool dark;
  };
  for (const Start s : {Start{"ev=-5\n", true}, Start{"ev=6.5\n", false}}) {
    SCOPED_TRACE(s.sim);
    const std::vector<double> v = run(s.sim, 6);
    ASSERT_GE(v.size(), 140u);
    EXPECT_TRUE(s.dark ? v[0] < ref - 40 : v[0] > ref + 40) << v[0];
    const size_t n = settle(v, 0, ref, tol);
    EXPECT_LE(n, 90u) << "last " << v.back();
    for (size_t i = n; i < v.size(); ++i) EXPECT_NEAR(v[i], ref, tol) << "picture " << i;
  }
}

}  // namespace
