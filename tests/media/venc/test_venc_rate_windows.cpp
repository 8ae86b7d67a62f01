// Rate control from the first second: four seconds of noisy colour bars
// (what a door camera sees at night, the hardest content for the model)
// encoded at a constant bit rate through the venc_encode driver; every
// one-second window from the first frame is measured in the stream itself.
// The first window may not burst past 1.5 times the target (the bursts a
// stream's first second used to carry overflowed the viewers' buffers) and
// no later window may starve below half of it. And H.264 on a still,
// detailed scene, where only I frames can spend the bits.
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "command_output.h"
#include "rate_windows_support.h"
#include "venc_fixture.h"

namespace {

constexpr int kFps = 25, kSeconds = 4;

struct RateCase {
  const char* name;
  const char* codec;
  int bitrate;
  double first_max = 1.5;  // the first window's limit, x target
  // The product case as the media platform sets it ("on"/"off"); null
  // leaves the encoder's own choice (H.265: the camera case up to 3 Mbit/s).
  const char* camera_case = nullptr;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class RateFixture : public VencTest {
 protected:
  static std::string driver() { return ratewin::venc_encode_driver("../../.."); }
  // Codes `frames` pictures of the lavfi graph `scene` (of `size`) through
  // the driver with `options` and gives the stream's one-second windows;
  // empty, with a failure added, when a step fails.
  std::vector<double> windows(const std::string& scene, const std::string& size, int frames,
                              const std::string& options) {
    const std::string src = root_ + "/src.yuv", stream = root_ + "/out.bin";
    int status = -1;
    std::string out = command_output("ffmpeg -nostdin -v error -y -f lavfi -i \"" + scene + "\" -frames:v " +
                                         std::to_string(frames) + " -pix_fmt nv12 -f rawvideo " + src + " 2>&1",
                                     &status);
    if (status != 0) {
      ADD_FAILURE() << out;
      return {};
    }
    out = command_output(driver() + " --size " + size + " --fps 25 --gop 25 " + options + " --input " + src +
                             " --output " + stream + " 2>&1",
                         &status);
    if (status != 0) {
      ADD_FAILURE() << out;
      return {};
    }
    return ratewin::window_bits(stream, kFps);
  }
};

class VencRateWindows : public RateFixture, public ::testing::WithParamInterface<RateCase> {};

TEST_P(VencRateWindows, EverySecondKeepsNearTheTarget) {
  const RateCase& c = GetParam();
  if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0)
    GTEST_FAIL() << "ffmpeg/ffprobe are not installed (scripts/setup installs them)";
  const std::vector<double> w =
      windows("smptehdbars=size=1280x720:rate=25,noise=alls=24:allf=t+u", "1280x720", kFps * kSeconds,
              std::string("--codec ") + c.codec + " --bitrate " + std::to_string(c.bitrate) +
                  (c.camera_case ? std::string(" --camera-case ") + c.camera_case : ""));
  ASSERT_EQ(w.size(), static_cast<size_t>(kSeconds));
  std::ostringstream figures;
  for (double b : w) figures << b / c.bitrate << " ";
  RecordProperty("windows_x_target", figures.str());
  EXPECT_LE(w[0], c.first_max * c.bitrate) << "first second: " << figures.str();
  for (size_t i = 1; i < w.size(); ++i) EXPECT_GE(w[i], 0.5 * c.bitrate) << "second " << i << ": " << figures.str();
  // What a start spends over the target the following seconds give back:
  // the first three seconds together keep it.
  EXPECT_NEAR((w[0] + w[1] + w[2]) / (3.0 * c.bitrate), 1.0, 0.1) << "first three seconds: " << figures.str();
}

// H.265 above 3 Mbit/s leaves the camera case for the plain R-lambda
// model, which starts this content from fixed rules: the first picture's QP
// by bits per pixel (29 at 4 Mbit/s: an IDR of 1.1 Mbit, seven pictures'
// share), the model's fixed starting alpha and beta (QP 32 for the first P
// pictures, several times their target on this noise) and its slow steps.
// The media platform sets the product case off, so its H.265 channels run
// the plain model at 2 Mbit/s too. On this noise a P picture's bits double
// with each QP step down, and at a high QP most of the picture is
// skipped: a picture far below its target made the model steer the next
// ones five steps down, each overshooting by as much, and the first second
// came to 1.6 to 2 times the rate at 3.2, 5, 6 and 8 Mbit/s. Held within
// three steps of the last P QP, the first seconds are 1.13x (2 Mbit/s,
// plain model), 1.25x, 1.35x, 1.28x and 1.28x (3.2, 4, 6 and 8 Mbit/s).
// The last position of the model's GOP holds the share kept for the next
// IDR; a P picture that took it (the last one before the IDR, at several
// times its neighbours' bits) brought the first second to 1.55x at 2
// Mbit/s and 1.77x at 4 Mbit/s. The camera case at 4 Mbit/s keeps the
// limits too.
const RateCase kCases[] = {
    {"H264At2M", "h264", 2000000},
    {"H264At4M", "h264", 4000000},
    {"H265At2M", "h265", 2000000},
    {"H265At3M2", "h265", 3200000},
    {"H265At4M", "h265", 4000000},
    {"H265At6M", "h265", 6000000},
    {"H265At8M", "h265", 8000000},
    {"H265At2MPlainModel", "h265", 2000000, 1.5, "off"},
    {"H265At4MCameraCase", "h265", 4000000, 1.5, "on"},
};

INSTANTIATE_TEST_SUITE_P(Rates, VencRateWindows, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RateCase>& i) { return std::string(i.param.name); });

// A door camera's usual picture: a still, detailed wall (bars under two
// sine gratings and fixed grain) that a small square walks across, ten
// seconds at 320x240. Its P frames cost next to nothing at any QP, so
// only the I frames can spend a GOP's bits. H.264 CBR must keep the rate
// over the run and every second near it, outside the camera case and in
// it. Once a GOP's bits were spent, the P QP used to go on falling frame
// after frame (outside the camera case by the rate model's small fallback
// target, in it by the camera case's step towards its P target), and each
// I frame and the first P frame after it, which codes the wall again at
// that QP, overran the GOP: runs of 1.78 and 1.37 times the rate outside
// the camera case, 1.57 and 1.79 in it. The camera case codes its I frames
// at QP 36, so a second there may reach 1.75 times the rate.
struct StillCase {
  const char* name;
  int bitrate;
  const char* camera_case;  // "on" / "off"
  double window_max;        // any second's limit, x target
};

void PrintTo(const StillCase& c, std::ostream* os) { *os << c.name; }

class VencStillScene : public RateFixture, public ::testing::WithParamInterface<StillCase> {};

TEST_P(VencStillScene, H264KeepsTheRate) {
  const StillCase& c = GetParam();
  if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0)
    GTEST_FAIL() << "ffmpeg/ffprobe are not installed (scripts/setup installs them)";
  constexpr int kStillSeconds = 10;
  const std::vector<double> w = windows(ratewin::camera_scene(320, 240, 24, 2), "320x240", kFps * kStillSeconds,
      "--codec h264 --bitrate " + std::to_string(c.bitrate) + " --camera-case " + c.camera_case);
  ASSERT_EQ(w.size(), static_cast<size_t>(kStillSeconds));
  std::ostringstream figures;
  double total = 0;
  for (double b : w) {
    figures << b / c.bitrate << " ";
    total += b;
  }
  EXPECT_NEAR(total / (kStillSeconds * static_cast<double>(c.bitrate)), 1.0, 0.1) << "seconds: " << figures.str();
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_GE(w[i], 0.5 * c.bitrate) << "second " << i << ": " << figures.str();
    EXPECT_LE(w[i], c.window_max * c.bitrate) << "second " << i << ": " << figures.str();
  }
}

const StillCase kStillCases[] = {
    {"At48k", 48000, "off", 1.5},
    {"At96k", 96000, "off", 1.5},
    {"At96kCameraCase", 96000, "on", 1.75},
    {"At192kCameraCase", 192000, "on", 1.75},
};

INSTANTIATE_TEST_SUITE_P(Rates, VencStillScene, ::testing::ValuesIn(kStillCases),
                         [](const ::testing::TestParamInfo<StillCase>& i) { return std::string(i.param.name); });

}  // namespace
