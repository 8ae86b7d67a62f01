// The venc_encode driver over the encoder library: the options it refuses
// and its usage, each codec and entropy coder it offers judged by ffprobe
// and ffmpeg's header tracer and scored by ffmpeg's PSNR against the source,
// the QP range and IDR interval options, each input layout (packed YUYV at
// two bytes a pixel), and a log without errors at teardown.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command_output.h"
#include "rate_windows_support.h"
#include "venc_api_support.h"
#include "venc_fixture.h"

namespace {

class VencEncodeDriver : public VencTest {
 protected:
  void SetUp() override {
    VencTest::SetUp();
    if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0)
      GTEST_FAIL() << "ffmpeg/ffprobe are not installed (scripts/setup installs them)";
  }
  static std::string driver() { return ratewin::venc_encode_driver("../../.."); }
  std::string file(const std::string& name) const { return root_ + "/" + name; }
  // testsrc2 pictures in `pix_fmt` (nv12, yuyv422, ...); the file's path.
  std::string source(int w, int h, int frames, const std::string& pix_fmt = "nv12") {
    const std::string path = file("src." + pix_fmt);
    int status = -1;
    const std::string out = command_output("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) +
                                               "x" + std::to_string(h) + ":rate=25 -frames:v " +
                                               std::to_string(frames) + " -pix_fmt " + pix_fmt +
                                               " -f rawvideo " + path + " 2>&1",
                                           &status);
    EXPECT_EQ(status, 0) << out;
    return path;
  }
  // Runs the driver; exit status, standard output in *out, standard error in *err.
  int run(const std::string& args, std::string* out, std::string* err) {
    const std::string log = file("driver.err");
    int status = -1;
    *out = command_output(driver() + " " + args + " 2>" + log, &status);
    std::ifstream in(log);
    *err = std::string(std::istreambuf_iterator<char>(in), {});
    return status;
  }
  // ffmpeg's PSNR of the worst picture of `stream` against the raw 320x240
  // source `src` (in `pix_fmt`). The stream is first decoded to plain 4:2:0
  // samples, so that no range conversion comes between: a JPEG picture
  // carries the source's samples flagged full range, as JPEG does.
  double worst_psnr(const std::string& src, const std::string& pix_fmt, const std::string& stream) {
    const std::string dec = file("dec.yuv");
    const bool jpeg = probe(stream, "stream=codec_name").rfind("mjpeg", 0) == 0;
    int status = -1;
    std::string out = command_output("ffmpeg -nostdin -v error -y -i " + stream + " -f rawvideo -pix_fmt " +
                                         (jpeg ? "yuvj420p " : "yuv420p ") + dec + " 2>&1",
                                     &status);
    EXPECT_EQ(status, 0) << out;
    out = command_output("ffmpeg -nostdin -v info -f rawvideo -pix_fmt " + pix_fmt + " -s 320x240 -i " + src +
                         " -f rawvideo -pix_fmt yuv420p -s 320x240 -i " + dec +
                         " -lavfi \"[1:v][0:v]psnr\" -f null - 2>&1");
    const size_t at = out.find("PSNR y:");
    const size_t min = out.find(" min:", at == std::string::npos ? 0 : at);
    if (at == std::string::npos || min == std::string::npos) {
      ADD_FAILURE() << "no PSNR from ffmpeg: " << out;
      return 0;
    }
    return std::atof(out.c_str() + min + 5);
  }
  std::string probe(const std::string& stream, const std::string& entries) {
    return command_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries " + entries +
                          " -of csv=p=0 " + stream + " 2>&1");
  }
};

struct Refusal {
  const char* name;
  const char* args;
  const char* message;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

const Refusal kRefusals[] = {
    {"FpsZero", "--fps 0", "bad value for --fps: 0"},
    {"FpsText", "--fps abc", "bad value for --fps: abc"},
    {"SizeTrailing", "--size 1280x720x", "bad value for --size: 1280x720x"},
    {"SizeOdd", "--size 321x240", "size 321x240 not supported"},
    {"FramesZero", "--frames 0", "bad value for --frames: 0"},
    {"Format", "--format rgb24", "bad value for --format: rgb24"},
    {"Codec", "--codec vp9", "bad value for --codec: vp9"},
    {"Qp", "--qp 52", "bad value for --qp: 52"},
    {"QpRange", "--qp-min 40 --qp-max 20", "--qp-min 40 is above --qp-max 20"},
    {"Entropy", "--entropy huffman", "bad value for --entropy: huffman"},
    {"QualityForH264", "--quality 80", "--quality does not apply to h264"},
    {"EntropyForH265", "--codec h265 --entropy cavlc", "--entropy does not apply to h265"},
    {"QpForJpeg", "--codec jpeg --qp 30", "--qp does not apply to jpeg"},
    {"CameraCaseValue", "--camera-case yes", "bad value for --camera-case: yes"},
    {"CameraCaseForJpeg", "--codec jpeg --camera-case on", "--camera-case does not apply to jpeg"},
    {"TimingValue", "--timing yes", "bad value for --timing: yes"},
    {"QpAndBitrate", "--qp 30 --bitrate 100000", "give one of --bitrate and --qp"},
    {"BaselineCabac", "--profile baseline --entropy cabac", "--entropy cabac needs --profile main or high"},
    {"MissingValue", "--gop", "--gop needs a value"},
    {"Unknown", "--speed 2", "unknown option --speed"},
};

class VencEncodeRefusal : public VencEncodeDriver, public ::testing::WithParamInterface<Refusal> {};

TEST_P(VencEncodeRefusal, RefusesWithAMessageAndExitTwo) {
  const Refusal& r = GetParam();
  const std::string stream = file("out.bin");
  std::string out, err;
  EXPECT_EQ(run("--codec h264 --size 320x240 --input " + file("none.yuv") + " --output " + stream + " " + r.args, &out,
                &err),
            2);
  EXPECT_NE(err.find(r.message), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(stream));
}

INSTANTIATE_TEST_SUITE_P(Options, VencEncodeRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST_F(VencEncodeDriver, HelpPrintsTheUsageAndExitsZero) {
  std::string out, err;
  EXPECT_EQ(run("--help", &out, &err), 0);
  EXPECT_EQ(out.rfind("usage: venc_encode", 0), 0u) << out;
  EXPECT_NE(out.find("--codec h264|h265|jpeg"), std::string::npos);
}

// --timing on splits the encode call: the engine's runs are timed, so an
// H.265 picture shows engine time, and what is left to the library is the
// call less those runs, never below zero.
TEST_F(VencEncodeDriver, TimingSplitsTheEncodeCallBetweenLibraryAndEngine) {
  const std::string src = source(320, 240, 6), stream = file("out.bin");
  std::string out, err;
  ASSERT_EQ(run("--codec h265 --size 320x240 --bitrate 800000 --timing on --input " + src + " --output " + stream,
                &out, &err),
            0)
      << err;
  double library_us = -1, engine_us = -1;
  ASSERT_EQ(std::sscanf(out.c_str(), "frames=6 bytes=%*d avg_qp=%*f library_us=%lf engine_us=%lf", &library_us,
                        &engine_us),
            2)
      << out;
  EXPECT_GT(engine_us, 0) << out;
  EXPECT_GE(library_us, 0) << out;
  // Without the option the summary stays as it was.
  ASSERT_EQ(run("--codec h265 --size 320x240 --bitrate 800000 --input " + src + " --output " + stream, &out, &err), 0);
  EXPECT_EQ(out.find("_us="), std::string::npos) << out;
}

struct CodecCase {
  const char* name;
  const char* args;
  const char* probe;     // codec_name,profile,nb_read_frames
  int entropy;           // traced entropy_coding_mode_flag, -1: not H.264
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

const CodecCase kCodecs[] = {
    {"H264Cabac", "--codec h264 --entropy cabac", "h264,Main,12\n", 1},
    {"H264Cavlc", "--codec h264 --entropy cavlc", "h264,Main,12\n", 0},
    {"H264HighCavlc", "--codec h264 --profile high --entropy cavlc", "h264,High,12\n", 0},
    {"H265", "--codec h265", "hevc,Main,12\n", -1},
    {"Jpeg", "--codec jpeg --quality 80", "mjpeg,Baseline,12\n", -1},
};

class VencEncodeCodec : public VencEncodeDriver, public ::testing::WithParamInterface<CodecCase> {};

// Each codec gives a stream that ffmpeg decodes without a complaint, with
// every picture and the entropy coder asked for, each picture at least
// 30 dB from its source picture; the run logs no error, also not when the
// encoder is taken down.
TEST_P(VencEncodeCodec, EncodesADecodableStream) {
  const CodecCase& c = GetParam();
  const std::string src = source(320, 240, 12), stream = file("out.bin");
  std::string out, err;
  ASSERT_EQ(run(std::string(c.args) + " --size 320x240 --fps 25 --bitrate 800000 --gop 6 --input " + src +
                    " --output " + stream,
                &out, &err),
            0)
      << err;
  EXPECT_EQ(out.rfind("frames=12 ", 0), 0u) << out;
  EXPECT_EQ(err.find("error"), std::string::npos) << err;
  EXPECT_EQ(probe(stream, "stream=codec_name,profile,nb_read_frames"), c.probe);
  EXPECT_EQ(command_output("ffmpeg -v error -i " + stream + " -f null - 2>&1"), "");
  EXPECT_GE(worst_psnr(src, "nv12", stream), 30.0);
  if (c.entropy >= 0) {
    std::ifstream in(stream, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(traced(trace_headers(root_, bytes), "entropy_coding_mode_flag"), c.entropy);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, VencEncodeCodec, ::testing::ValuesIn(kCodecs),
                         [](const ::testing::TestParamInfo<CodecCase>& i) { return std::string(i.param.name); });

struct RangeCase {
  const char* name;
  const char* codec;
  const char* format;  // ffmpeg's name for the tracer
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class VencEncodeQp : public VencEncodeDriver, public ::testing::WithParamInterface<RangeCase> {};

// The QP range holds every slice (the stream's own slice_qp_delta) even at a
// rate far below what the pictures need, and the IDR interval sets the key
// frames.
TEST_P(VencEncodeQp, QpRangeAndIdrIntervalReachTheStream) {
  const RangeCase& c = GetParam();
  const std::string src = source(320, 240, 20), stream = file("out.bin");
  std::string out, err;
  ASSERT_EQ(run(std::string("--codec ") + c.codec + " --size 320x240 --fps 25 --bitrate 20000 --qp-min 30 --qp-max 33 "
                    "--gop 8 --input " + src + " --output " + stream,
                &out, &err),
            0)
      << err;
  std::ifstream in(stream, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const auto t = trace_headers(root_, bytes, c.format);
  int slices = 0;
  auto range = t.equal_range("slice_qp_delta");
  for (auto it = range.first; it != range.second; ++it, ++slices) {
    EXPECT_GE(26 + it->second, 30);
    EXPECT_LE(26 + it->second, 33);
  }
  EXPECT_EQ(slices, 20);
  EXPECT_EQ(probe(stream, "frame=key_frame"), "1\n0\n0\n0\n0\n0\n0\n0\n1\n0\n0\n0\n0\n0\n0\n0\n1\n0\n0\n0\n");
  EXPECT_EQ(command_output("ffmpeg -v error -i " + stream + " -f null - 2>&1"), "");
}

const RangeCase kQpCases[] = {{"H264", "h264", "h264"}, {"H265", "h265", "hevc"}};

INSTANTIATE_TEST_SUITE_P(Codecs, VencEncodeQp, ::testing::ValuesIn(kQpCases),
                         [](const ::testing::TestParamInfo<RangeCase>& i) { return std::string(i.param.name); });

struct LayoutCase {
  const char* name;
  const char* codec;
  const char* format;   // the driver's --format
  const char* pix_fmt;  // ffmpeg's name of the same layout
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class VencEncodeLayout : public VencEncodeDriver, public ::testing::WithParamInterface<LayoutCase> {};

// Each input layout is read as what it is: packed 4:2:2 at two bytes a
// pixel, the 4:2:0 layouts with their own plane and chroma order. The
// file's pictures are read whole and every picture scores against its
// source picture as an NV12 source does.
TEST_P(VencEncodeLayout, InputIsReadInItsLayout) {
  const LayoutCase& c = GetParam();
  const std::string src = source(320, 240, 10, c.pix_fmt), stream = file("out.bin");
  std::string out, err;
  ASSERT_EQ(run(std::string("--codec ") + c.codec + " --format " + c.format +
                    " --size 320x240 --fps 25 --bitrate 2000000 --input " + src + " --output " + stream,
                &out, &err),
            0)
      << err;
  EXPECT_EQ(out.rfind("frames=10 ", 0), 0u) << out;
  EXPECT_GE(worst_psnr(src, c.pix_fmt, stream), 30.0);
}

const LayoutCase kLayouts[] = {
    {"H264Yuyv", "h264", "yuyv", "yuyv422"}, {"H265Yuyv", "h265", "yuyv", "yuyv422"},
    {"JpegYuyv", "jpeg", "yuyv", "yuyv422"}, {"H264Nv21", "h264", "nv21", "nv21"},
    {"H264I420", "h264", "i420", "yuv420p"},
};

INSTANTIATE_TEST_SUITE_P(Layouts, VencEncodeLayout, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

// A file that ends in a part picture is not taken for a whole one.
TEST_F(VencEncodeDriver, PartPictureAtTheEndIsReported) {
  const std::string src = source(320, 240, 3);
  std::filesystem::resize_file(src, 320 * 240 * 3 / 2 * 2 + 1000);
  std::string out, err;
  EXPECT_EQ(run("--codec h264 --size 320x240 --input " + src + " --output " + file("out.h264"), &out, &err), 1);
  EXPECT_NE(err.find("ends in a part picture"), std::string::npos) << err;
}

}  // namespace
