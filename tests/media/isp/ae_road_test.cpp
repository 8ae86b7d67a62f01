// Auto exposure over the whole video road: mpp_video runs the simulated
// camera's own rendered chart through capture, ISP and H.264 encoding at 1280x720,
// and ffmpeg decodes the stream; the mean luma of every decoded picture
// shows where the exposure went.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "road_test_support.h"

namespace {

class AeRoad : public RoadRoot {
 protected:
  // Mean luma of each picture of a run of `seconds` on the camera's test
  // chart with the settings `sim`; `frames` gets each picture's camera
  // frame, counted from the stream's first. (The moving colour-bar pattern
  // is no scene for this: fully lit bars average about the AE target, so any
  // exposure above it saturates them without raising the mean.)
  std::vector<double> run(const std::string& sim, int seconds, std::vector<long>* frames) {
    std::vector<double> means;
    std::vector<int64_t> pts;
    for (const std::vector<unsigned char>& pic : run_road(sim + "source=chart\n", seconds, "gray", &pts)) {
      double sum = 0;
      for (unsigned char v : pic) sum += v;
      means.push_back(sum / pic.size());
    }
    // The time stamps are the camera's frame times, 40 ms apart at 25 fps.
    frames->clear();
    for (int64_t t : pts) frames->push_back(static_cast<long>((t - pts.front() + 20000) / 40000));
    return means;
  }
};

double mean_of(const std::vector<double>& v, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; ++i) s += v[i];
  return s / (to - from);
}

// The first picture from `from` on (up to picture `to`, the end when 0)
// after which the luma stays within `tol` of `want`; `to` when there is none.
size_t settled_at(const std::vector<double>& v, size_t from, double want, double tol, size_t to = 0) {
  to = to ? to : v.size();
  size_t at = from;
  for (size_t i = from; i < to; ++i)
    if (std::fabs(v[i] - want) > tol) at = i + 1;
  return at;
}

// The first picture of camera frame `frame` or later.
size_t picture_of(const std::vector<long>& frames, long frame) {
  size_t i = 0;
  while (i < frames.size() && frames[i] < frame) ++i;
  return i;
}

// A machine slower than the camera (a sanitizer build) drops pictures
// before the encoder, while the loop runs on every camera frame: the step
// and the times to settle are counted in camera frames, read from the
// pictures' time stamps.
TEST_F(AeRoad, CameraSceneConvergesFromFiveEvOffAndAfterAFiveEvStep) {
  // At the nominal light, then 5 EV brighter from the camera's frame 170.
  std::vector<long> f;
  const std::vector<double> step = run("ev=0\nev_step_at=170\nev_step=5\n", 12, &f);
  ASSERT_EQ(f.size(), step.size());
  // Pictures the camera made before the encoder was bound never reach the
  // stream (a slow machine binds later), so the step is found in it: the
  // first picture 40 above the one before it once the start has settled
  // (the loop's own first steps are as large). Never after frame 170, and
  // late enough for the start to have settled.
  size_t at = std::max<size_t>(1, picture_of(f, 90));
  while (at < step.size() && step[at] - step[at - 1] < 40) ++at;
  ASSERT_LT(at, step.size()) << "the step did not reach the stream";
  // The camera counts the frames it made; a frame it missed (its thread
  // ran late) is not counted but takes its place on the time stamps' grid,
  // a picture dropped before the encoder is counted but not in the stream.
  // So the step's picture is at most 170 and its time stamp at least 120
  // frames from the start.
  ASSERT_LE(at, size_t{170}) << "the step at camera frame " << f[at];
  ASSERT_GE(f[at], 120) << "the step at camera frame " << f[at] << ": the stream began too late";
  ASSERT_GE(f.back() - f[at], 115);
  const double ref = mean_of(step, picture_of(f, f[at] - 30), at);
  const double tol = 0.1 * (ref - 16);
  ASSERT_GT(ref, 60) << "the loop did not light the scene";
  const size_t start = settled_at(step, 0, ref, tol, at);
  ASSERT_LT(start, at) << "the start never settled";
  EXPECT_LE(f[start], 90) << "from the start";
  const size_t after = settled_at(step, at, ref, tol);
  ASSERT_LT(after, step.size()) << "never settled after the step at camera frame " << f[at];
  EXPECT_LE(f[after] - f[at], 90) << "after the step at camera frame " << f[at];
  EXPECT_NEAR(mean_of(step, step.size() - 25, step.size()), ref, tol);

  // Starts with the exposure the AE begins from 5 EV or more off the one the
  // scene needs (the table's middle step against the converged one).
  struct Start {
    const char* sim;
    bool dark;
  };
  for (const Start s : {Start{"ev=-5\n", true}, Start{"ev=6.5\n", false}}) {
    SCOPED_TRACE(s.sim);
    std::vector<long> fs;
    const std::vector<double> v = run(s.sim, 6, &fs);
    ASSERT_GE(v.size(), 140u);
    ASSERT_EQ(fs.size(), v.size());
    EXPECT_TRUE(s.dark ? v[0] < ref - 40 : v[0] > ref + 40) << v[0];
    const size_t n = settled_at(v, 0, ref, tol);
    ASSERT_LT(n, v.size()) << "never settled; last " << v.back();
    EXPECT_LE(fs[n], 90) << "last " << v.back();
    for (size_t i = n; i < v.size(); ++i) EXPECT_NEAR(v[i], ref, tol) << "picture " << i;
  }
}

}  // namespace
