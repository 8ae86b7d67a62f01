// The mpp_video driver end to end on a board root of its own: the options
// it refuses, its usage, the range the H.264 and H.265 streams signal and
// what a plain decode of them scores against the camera's source file, the
// camera's moving pattern with its frame counter, and a teardown that logs
// no error.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "command_output.h"
#include "sim_root.h"
#include "test_venc_support.h"

namespace {

std::string driver() {
  if (const char* b = std::getenv("BELLCAM_BINARY_DIR")) return std::string(b) + "/bin/mpp_video";
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path() / "../../../bin/mpp_video").lexically_normal().string();
}

bool have_ffmpeg() {
  return std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") == 0;
}

// Lines of a driver's log after the road's teardown began that report an
// error: the media platform's level E, the encoder library's "error" lines
// and the ISP's error lines.
std::vector<std::string> teardown_errors(const std::string& log) {
  std::vector<std::string> out;
  const size_t at = log.find("taking the road down");
  if (at == std::string::npos) return {"no teardown line in the log"};
  std::istringstream in(log.substr(at));
  std::string l;
  while (std::getline(in, l)) {
    if (l.find(" E] ") != std::string::npos || l.find("error  : ") != std::string::npos ||
        l.find("[ISP_ERR]") != std::string::npos)
      out.push_back(l);
  }
  return out;
}

class MppVideoDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_ffmpeg()) GTEST_FAIL() << "ffmpeg/ffprobe are not installed (scripts/setup installs them)";
  }
  // Runs the driver on the board root with `args`; its exit status, and
  // its standard output and standard error in *out and *log.
  int run(const std::string& args, std::string* out, std::string* log = nullptr) {
    const std::string err = root_.path() + "/driver.log";
    int status = -1;
    *out = command_output(driver() + " --root " + root_.path() + " " + args + " 2>" + err, &status);
    if (log != nullptr) *log = slurp(err);
    return status;
  }
  std::string file(const std::string& name) const { return root_.path() + "/" + name; }

  SimRoot root_;
};

struct Refusal {
  const char* name;
  const char* args;
  const char* message;  // expected on standard error
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

const char kGood[] = "--codec h264 --size 320x240 --fps 25 --bitrate 500000 --gop 25 --output ";

const Refusal kRefusals[] = {
    {"FpsZero", "--fps 0", "bad value for --fps: 0"},
    {"FpsText", "--fps abc", "bad value for --fps: abc"},
    {"SizeTrailing", "--size 1280x720x", "bad value for --size: 1280x720x"},
    {"SizeNegative", "--size -16x16", "bad value for --size: -16x16"},
    {"FramesZero", "--frames 0", "bad value for --frames: 0"},
    {"SecondsZero", "--seconds 0", "bad value for --seconds: 0"},
    {"SecondsUnderAFrame", "--seconds 0.01", "--seconds 0.01 at 25 fps makes 0 frames"},
    {"SecondsBeyondTheCount", "--seconds 1e300", "1 to 1000000 can be taken"},
    {"SecondsAndFrames", "--seconds 1 --frames 25", "give one of --seconds and --frames"},
    {"IdrAfterTheEnd", "--frames 25 --idr-at 1", "--idr-at 1 is past the run's 25 frames at 25 fps"},
    {"BitrateText", "--bitrate 2M", "bad value for --bitrate: 2M"},
    {"Codec", "--codec vp9 --seconds 1", "unknown codec vp9"},
    {"Unknown", "--speed 2", "unknown option --speed"},
    {"NoLength", "", "usage: mpp_video"},
};

class MppVideoRefusal : public MppVideoDriver, public ::testing::WithParamInterface<Refusal> {};

// Every refusal comes before the road is brought up: exit 2, the reason,
// and no stream written.
TEST_P(MppVideoRefusal, RefusesWithAMessageAndExitTwo) {
  const Refusal& r = GetParam();
  std::string out, log;
  const std::string stream = file("out.h264");
  EXPECT_EQ(run(std::string(kGood) + stream + " " + r.args, &out, &log), 2);
  EXPECT_NE(log.find(r.message), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(stream));
}

INSTANTIATE_TEST_SUITE_P(Options, MppVideoRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST_F(MppVideoDriver, HelpPrintsTheUsageAndExitsZero) {
  int status = -1;
  const std::string out = command_output(driver() + " --help 2>/dev/null", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.rfind("usage: mpp_video", 0), 0u) << out;
  EXPECT_NE(out.find("--source pattern|FILE.yuv"), std::string::npos) << out;
}

struct RangeCase {
  const char* name;
  const char* codec;
  const char* ext;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class MppVideoRange : public MppVideoDriver, public ::testing::WithParamInterface<RangeCase> {};

// Camera pictures are limited range: the stream says so (ffprobe "tv"), so
// a plain NV12 decode gives back the camera's own samples, every picture
// at least 30 dB from its source picture at 2 Mbit/s; and taking the road
// down logs no error.
TEST_P(MppVideoRange, StreamSignalsLimitedRangeAndDecodesToTheSource) {
  const RangeCase& c = GetParam();
  constexpr int kW = 1280, kH = 720, kSrc = 25, kFrames = 50;
  const std::string src = file("src.yuv"), stream = file(std::string("out.") + c.ext), dec = file("dec.nv12");
  std::string out;
  ASSERT_EQ(shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v 25 "
                  "-pix_fmt nv12 -f rawvideo " + src, &out), 0) << out;
  std::string log;
  ASSERT_EQ(run(std::string("--codec ") + c.codec + " --size 1280x720 --fps 25 --bitrate 2000000 --gop 25 --frames " +
                    std::to_string(kFrames) + " --source " + src + " --output " + stream,
                &out, &log),
            0)
      << log;
  EXPECT_EQ(teardown_errors(log), std::vector<std::string>{});
  EXPECT_EQ(command_output("ffprobe -v error -select_streams v:0 -show_entries stream=color_range -of csv=p=0 " +
                           stream),
            "tv\n");
  ASSERT_EQ(shell("ffmpeg -nostdin -v error -y -i " + stream + " -f rawvideo -pix_fmt nv12 " + dec, &out), 0) << out;
  const std::string pics = slurp(dec), source = slurp(src);
  const size_t fs = static_cast<size_t>(kW) * kH * 3 / 2;
  ASSERT_EQ(pics.size(), fs * kFrames);
  ASSERT_EQ(source.size(), fs * kSrc);
  // The camera loops its file from wherever capture started: the first
  // picture fixes the phase, the others follow one source picture each.
  size_t first = 0;
  double best = 0;
  for (size_t k = 0; k < kSrc; ++k) {
    const double p = psnr(pics.data(), source.data() + k * fs, fs);
    if (p > best) best = p, first = k;
  }
  for (size_t i = 0; i < kFrames; ++i) {
    const size_t k = (first + i) % kSrc;
    EXPECT_GE(psnr(pics.data() + i * fs, source.data() + k * fs, fs), 30.0) << "picture " << i;
  }
}

const RangeCase kRangeCases[] = {{"H264", "h264", "h264"}, {"H265", "h265", "h265"}};

INSTANTIATE_TEST_SUITE_P(Codecs, MppVideoRange, ::testing::ValuesIn(kRangeCases),
                         [](const ::testing::TestParamInfo<RangeCase>& i) { return std::string(i.param.name); });

// Mean luma of one NV12 picture, and the frame counter the pattern draws in
// 8x8 blocks along its top rows (bit 0 first).
double mean_luma(const char* pic, size_t luma) {
  double s = 0;
  for (size_t i = 0; i < luma; ++i) s += static_cast<unsigned char>(pic[i]);
  return s / static_cast<double>(luma);
}

long frame_counter(const char* pic, int w) {
  long v = 0;
  for (int b = 0; b < 16; ++b) {
    if (static_cast<unsigned char>(pic[4 * w + 8 * b + 4]) > 128) v |= 1L << b;
  }
  return v;
}

class MppVideoPattern : public MppVideoDriver, public ::testing::WithParamInterface<RangeCase> {};

// Ten seconds of the camera's own scene: the pictures keep their
// brightness (none falls to black), the box moves, and the frame counter
// counts up picture after picture.
TEST_P(MppVideoPattern, CameraPatternKeepsItsBrightnessAndCounts) {
  const RangeCase& c = GetParam();
  constexpr int kW = 1280, kH = 720;
  const std::string stream = file(std::string("pattern.") + c.ext), dec = file("pattern.nv12");
  std::string out, log;
  ASSERT_EQ(run(std::string("--codec ") + c.codec +
                    " --size 1280x720 --fps 25 --bitrate 2000000 --gop 25 --seconds 10 --source pattern --output " +
                    stream,
                &out, &log),
            0)
      << log;
  EXPECT_NE(slurp(file("sim/camera")).find("source=square"), std::string::npos);
  ASSERT_EQ(shell("ffmpeg -nostdin -v error -y -i " + stream + " -f rawvideo -pix_fmt nv12 " + dec, &out), 0) << out;
  const std::string pics = slurp(dec);
  const size_t luma = static_cast<size_t>(kW) * kH, fs = luma * 3 / 2;
  ASSERT_EQ(pics.size(), fs * 250);
  // Auto exposure settles within 90 pictures; none is ever black, and from
  // then on every picture keeps the settled brightness.
  constexpr size_t kSettled = 90;
  const double settled = mean_luma(pics.data() + kSettled * fs, luma);
  EXPECT_GT(settled, 40.0);
  // One line per kind of fault, naming the first picture that shows it.
  int dark = 0, first_dark = -1, off = 0, first_off = -1, stuck = 0, first_stuck = -1;
  for (size_t i = 0; i < 250; ++i) {
    const double m = mean_luma(pics.data() + i * fs, luma);
    if (m < 40.0 && dark++ == 0) first_dark = static_cast<int>(i);
    if (i >= kSettled && std::fabs(m - settled) > 20.0 && off++ == 0) first_off = static_cast<int>(i);
    if (i > 0 && frame_counter(pics.data() + i * fs, kW) <= frame_counter(pics.data() + (i - 1) * fs, kW)) {
      if (stuck++ == 0) first_stuck = static_cast<int>(i);
    }
  }
  EXPECT_EQ(dark, 0) << "pictures darker than mean luma 40, from picture " << first_dark;
  EXPECT_EQ(off, 0) << "settled pictures whose mean luma is more than 20 from picture " << kSettled << "'s ("
                    << settled << "), from picture " << first_off << " (mean "
                    << (first_off >= 0 ? mean_luma(pics.data() + first_off * fs, luma) : 0) << ")";
  // The counters either side of the first fault, and the counter as read
  // in the last rows (where a picture flipped top to bottom shows it), tell
  // a stale picture from a changed one.
  auto counters_at = [&](int i) {
    if (i < 1) return std::string();
    const char* pic = pics.data() + static_cast<size_t>(i) * fs;
    const char* last_rows = pic + static_cast<size_t>(kH - 8) * kW;
    return " (counter " + std::to_string(frame_counter(pic - fs, kW)) + " then " +
           std::to_string(frame_counter(pic, kW)) + ", in the last rows " +
           std::to_string(frame_counter(last_rows, kW)) + ", mean luma " + std::to_string(mean_luma(pic, luma)) +
           ")";
  };
  EXPECT_EQ(stuck, 0) << "pictures whose frame counter does not count up, from picture " << first_stuck
                      << counters_at(first_stuck);
  const long span = frame_counter(pics.data() + 249 * fs, kW) - frame_counter(pics.data(), kW);
  EXPECT_GE(span, 249);
  // The box moves 4 pixels a frame: consecutive pictures differ.
  EXPECT_NE(std::string(pics.data(), luma), std::string(pics.data() + fs, luma));
}

INSTANTIATE_TEST_SUITE_P(Codecs, MppVideoPattern, ::testing::ValuesIn(kRangeCases),
                         [](const ::testing::TestParamInfo<RangeCase>& i) { return std::string(i.param.name); });

}  // namespace
