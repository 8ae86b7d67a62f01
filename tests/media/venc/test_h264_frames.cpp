// Frames of the H.264 encoder end to end on the simulated engine: streams
// from the encoder API and from the venc_encode driver, judged by ffprobe
// and ffmpeg (frame count, key frames, error-free decoding, bit rate,
// PSNR), plus the frame encoder's refusals.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "venc/ion_alloc.h"
#include "h264_encode_support.h"
#include "rate_windows_support.h"
#include "venc_api_support.h"

namespace {

using h264test::decode_errors;
using h264test::Encoder;
using h264test::have_ffmpeg;
using h264test::run;

// Writes NV12 pictures of w * h * 3 / 2 bytes each to src.yuv and returns the same bytes. Driver
// tests use the file and API tests the vector. The name is fixed, so a second call in the same
// directory replaces the first source.
std::vector<uint8_t> testsrc(const std::string& dir, int w, int h, int frames) {
  std::string f = dir + "/src.yuv";
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
                    ":rate=25 -frames:v " + std::to_string(frames) + " -pix_fmt nv12 -f rawvideo " + f;
  // An ASSERT cannot be used in a function that returns a value, so a failed ffmpeg run is
  // recorded here and the function goes on.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(f, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Blank lines are dropped, so an index in the result counts printed values. atoi stops at the
// first character that is not a digit, which tolerates a trailing separator.
std::vector<int> lines_as_ints(const std::string& text) {
  std::vector<int> v;
  std::istringstream s(text);
  std::string l;
  while (std::getline(s, l))
    if (!l.empty()) v.push_back(std::atoi(l.c_str()));
  return v;
}

// Turns one flag per decoded frame into frame positions: flags 1, 0, 0, 1 give 0 and 3.
std::vector<int> key_frames(const std::string& stream) {
  std::vector<int> k = lines_as_ints(run("ffprobe -v error -show_frames -show_entries frame=key_frame -of csv=p=0 " + stream));
  std::vector<int> at;
  for (size_t i = 0; i < k.size(); ++i)
    if (k[i]) at.push_back(static_cast<int>(i));
  return at;
}


// Compares the stream with raw NV12 pictures, which must have the stream's own size. The filter
// prints its summary at the info level, hence the louder setting than in the other commands. A
// missing summary gives 0, which fails the callers' lower bound.
double psnr(const std::string& raw, int w, int h, const std::string& stream) {
  std::string out = run("ffmpeg -v info -f rawvideo -pix_fmt nv12 -s " + std::to_string(w) + "x" + std::to_string(h) +
                        " -r 25 -i " + raw + " -i " + stream + " -lavfi \"[1:v][0:v]psnr\" -f null - 2>&1");
  size_t at = out.find("average:");
  return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 8);
}

// Only the key interval is set here. A constant QP needs a separate set_fixed_qp call, and the
// default rate test relies on its absence.
VencH264Param fixed_param(int gop) {
  VencH264Param p = main_profile_param();
  p.nMaxKeyInterval = gop;
  return p;
}

// The path given to the driver helper is relative to the directory of the test program and counts
// only when BELLCAM_BINARY_DIR is not set.
class H264FramesTest : public VencTest {
 protected:
  void SetUp() override {
    VencTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so a missing tool shows as a
    // failure and not as a skipped test.
    if (!have_ffmpeg()) GTEST_FAIL() << "ffmpeg/ffprobe are not installed (scripts/setup installs them)";
  }
  std::string dir() { return root_; }
  static std::string driver() { return ratewin::venc_encode_driver("../../.."); }
};

// Rate control through the driver: ten seconds of 720p25 at CBR 768 kbit/s.
TEST_F(H264FramesTest, CbrStreamHitsTheRateWithKeyFramesEveryGop) {
  testsrc(dir(), 1280, 720, 250);
  std::string out = dir() + "/cbr.h264";
  std::string cmd = driver() + " --codec h264 --size 1280x720 --format nv12 --fps 25 --bitrate 768000 --gop 25 "
                    "--frames 250 --input " + dir() + "/src.yuv --output " + out + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // ffprobe prints the fields in its own order, not in the order they are asked for, so the
  // profile comes first.
  EXPECT_EQ(run("ffprobe -v error -count_frames -show_entries stream=nb_read_frames,width,height,profile -of csv=p=0 " + out),
            "Main,1280,720,250\n");
  std::vector<int> keys = key_frames(out);
  std::vector<int> want;
  for (int i = 0; i < 250; i += 25) want.push_back(i);
  EXPECT_EQ(keys, want);
  EXPECT_EQ(decode_errors(out), "");
  std::vector<int> sizes = lines_as_ints(run("ffprobe -v error -show_frames -show_entries frame=pkt_size -of csv=p=0 " + out));
  ASSERT_EQ(sizes.size(), 250u);
  double bits = 0;
  // The first 50 frames, two seconds and two key intervals, are left out so that the start of rate
  // control does not weigh on the average. The other 200 frames last eight seconds, hence the
  // factor 25 / 200. The tolerance is a tenth of the asked rate.
  for (size_t i = 50; i < 250; ++i) bits += sizes[i] * 8.0;
  double rate = bits * 25 / 200;
  EXPECT_NEAR(rate, 768000, 76800) << rate;
  EXPECT_GE(psnr(dir() + "/src.yuv", 1280, 720, out), 30.0);
}

TEST_F(H264FramesTest, FixedQpSizesFallAsQpRises) {
  testsrc(dir(), 320, 240, 20);
  // The start value is far above the size of such a short stream, so the first QP passes and each
  // later one is compared with the QP before it.
  int64_t last = int64_t{1} << 40;  // long is 32 bits on the board
  for (int qp : {24, 30, 36}) {
    std::string out = dir() + "/q" + std::to_string(qp) + ".h264";
    std::string cmd = driver() + " --codec h264 --size 320x240 --format nv12 --fps 25 --qp " + std::to_string(qp) +
                      " --gop 10 --frames 20 --input " + dir() + "/src.yuv --output " + out + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(decode_errors(out), "") << qp;
    EXPECT_EQ(key_frames(out), (std::vector<int>{0, 10})) << qp;
    // The file is opened at its end, so the read position is its size.
    std::ifstream f(out, std::ios::binary | std::ios::ate);
    int64_t size = static_cast<int64_t>(f.tellg());
    EXPECT_LT(size, last) << qp;
    last = size;
  }
}

// The keys are the positions, among twelve encoded pictures, at which a key frame must appear.
struct GopCase {
  const char* name;
  int gop;
  int idr_request_at;  // -1: none
  std::vector<int> keys;
};

class H264GopTest : public H264FramesTest, public ::testing::WithParamInterface<GopCase> {};

TEST_P(H264GopTest, KeyFramesFollowPeriodAndRequests) {
  const GopCase& c = GetParam();
  std::vector<uint8_t> src = testsrc(dir(), 160, 96, 12);
  Encoder e(160, 96, fixed_param(c.gop));
  ASSERT_EQ(h264test::set_fixed_qp(e, 30), 0);
  ASSERT_TRUE(e.init()) << all_lines();
  const size_t frame = 160 * 96 * 3 / 2;
  for (int i = 0; i < 12; ++i) {
    // The request is made before the picture is handed over, so that very picture has to become
    // the key frame.
    if (i == c.idr_request_at) {
      ASSERT_EQ(VideoEncSetParameter(e.get(), VENC_IndexParamForceKeyFrame, nullptr), 0);
    }
    ASSERT_EQ(e.encode(src.data() + frame * static_cast<size_t>(i), i * 40000), 0) << all_lines();
  }
  std::string s = e.save(dir() + "/gop.h264");
  EXPECT_EQ(key_frames(s), c.keys);
  EXPECT_EQ(decode_errors(s), "");
}

// A request restarts the period: with period 5 and a request at 3, the next key frame is at 8 and
// the one after would be at 13, past the end. A request at 5 meets a key frame that was due anyway
// and adds none. Period 0 leaves only the first.
INSTANTIATE_TEST_SUITE_P(
    H264, H264GopTest,
    ::testing::Values(GopCase{"Period5", 5, -1, {0, 5, 10}}, GopCase{"RequestMidGop", 5, 3, {0, 3, 8}},
                      GopCase{"RequestAtGopStart", 5, 5, {0, 5, 10}}, GopCase{"PeriodZero", 0, -1, {0}}),
    [](const auto& i) { return std::string(i.param.name); });

struct CropFormatCase {
  const char* name;
  int format;
  const char* pix_fmt;  // ffmpeg's name of the layout (4:2:2 planar for the two-plane 4:2:2 case)
  bool interleave;      // pack the 4:2:2 chroma planes into one (ffmpeg writes no such layout)
};

// yuv422p pictures of w x h to the two-plane layout (U and V alternate).
std::vector<uint8_t> to_nv16(const std::vector<uint8_t>& planar, int w, int h) {
  // A 4:2:2 picture has as many chroma bytes as luma bytes, so it takes twice the luma size and
  // each chroma plane half of it.
  const size_t luma = static_cast<size_t>(w) * h, frame = luma * 2;
  std::vector<uint8_t> out(planar.size());
  for (size_t f = 0; f + frame <= planar.size(); f += frame) {
    std::copy(planar.begin() + static_cast<long>(f), planar.begin() + static_cast<long>(f + luma),
              out.begin() + static_cast<long>(f));
    const uint8_t* u = planar.data() + f + luma;
    const uint8_t* v = u + luma / 2;
    // For a 4 x 2 picture the luma fills bytes 0 to 7, U is read from 8 to 11 and V from 12 to 15.
    // The output from byte 8 on is then U0, V0, U1, V1 and so forth.
    for (size_t i = 0; i < luma / 2; ++i) {
      out[f + luma + 2 * i] = u[i];
      out[f + luma + 2 * i + 1] = v[i];
    }
  }
  return out;
}

class H264CropFormatTest : public H264FramesTest, public ::testing::WithParamInterface<CropFormatCase> {};

// The crop window moves the luma and the chroma planes alike in every
// layout: two-plane 4:2:0 (chroma a line per two luma lines), three-plane
// 4:2:0 (two half-width planes) and two-plane 4:2:2 (a chroma line per
// luma line). A chroma plane taken from the wrong line or column shows as
// a colour shift far below the quality of the luma.
TEST_P(H264CropFormatTest, CroppedInputDecodesToTheCrop) {
  const CropFormatCase& c = GetParam();
  const int W = 672, H = 384;
  const std::string raw = dir() + "/src_fmt.yuv";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=672x384:rate=25 -frames:v 3 -pix_fmt " +
                         std::string(c.pix_fmt) + " -f rawvideo " + raw)
                            .c_str()),
            0);
  std::ifstream in(raw, std::ios::binary);
  std::vector<uint8_t> src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (c.interleave) src = to_nv16(src, W, H);
  // The encoded size comes first and the source size last. The encoded size equals the crop
  // window, so no scaling blurs the comparison.
  Encoder e(640, 360, fixed_param(25), W, H);
  e.format = c.format;
  ASSERT_EQ(h264test::set_fixed_qp(e, 26), 0);
  ASSERT_TRUE(e.init()) << all_lines();
  const size_t frame = e.frame_bytes();
  // Checks that ffmpeg's layout and the encoder's format agree on the picture size before the loop
  // steps through the source by that size.
  ASSERT_EQ(src.size(), frame * 3);
  VencInputBuffer t{};
  t.bEnableCorp = 1;
  // The window is given as left, top, width, height, while ffmpeg's crop filter below takes width,
  // height, left, top. It fits the source: 16 + 640 is 656 of 672 columns, and 8 + 360 is 368 of
  // 384 lines.
  t.sCropInfo = {16, 8, 640, 360};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(e.encode(src.data() + frame * i, i * 40000, t), 0) << all_lines();
  std::string s = e.save(dir() + "/crop.h264");
  EXPECT_EQ(decode_errors(s), "");
  std::string cropped = dir() + "/crop.yuv";
  // The reference is cut from ffmpeg's own planar file and not from the repacked source, so a
  // mistake in the repacking would show too. It is converted to NV12 because psnr reads that
  // layout.
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f rawvideo -pix_fmt " + std::string(c.pix_fmt) + " -s 672x384 -i " +
                         raw + " -vf crop=640:360:16:8 -pix_fmt nv12 -f rawvideo " + cropped)
                            .c_str()),
            0);
  EXPECT_GE(psnr(cropped, 640, 360, s), 30.0);
}

INSTANTIATE_TEST_SUITE_P(H264, H264CropFormatTest,
                         ::testing::Values(CropFormatCase{"Nv12", VENC_PIXEL_YUV420SP, "nv12", false},
                                           CropFormatCase{"I420", VENC_PIXEL_YUV420P, "yuv420p", false},
                                           CropFormatCase{"Nv16", VENC_PIXEL_YUV422SP, "yuv422p", true}),
                         [](const auto& i) { return std::string(i.param.name); });

struct CropCase {
  const char* name;
  VencCropInfo crop;
};

class H264BadCropTest : public H264FramesTest, public ::testing::WithParamInterface<CropCase> {};

TEST_P(H264BadCropTest, RefusedWithThree) {
  // A flat picture is enough, since the crop must be refused and no frame may come out.
  std::vector<uint8_t> src(320 * 240 * 3 / 2, 100);
  Encoder e(160, 96, fixed_param(25), 320, 240);
  ASSERT_EQ(h264test::set_fixed_qp(e, 30), 0);
  ASSERT_TRUE(e.init());
  VencInputBuffer t{};
  t.bEnableCorp = 1;
  t.sCropInfo = GetParam().crop;
  EXPECT_EQ(e.encode(src.data(), 0, t), 3);
  EXPECT_TRUE(logged("crop param error!")) << all_lines();
  EXPECT_TRUE(e.frames.empty());
}

// Each row breaks one rule: a width of 16, a height of 24, a right edge at 200 + 160 = 360 of 320
// columns, and a bottom edge at 200 + 96 = 296 of 240 lines.
INSTANTIATE_TEST_SUITE_P(H264, H264BadCropTest,
                         ::testing::Values(CropCase{"TooNarrow", {0, 0, 16, 96}}, CropCase{"TooShort", {0, 0, 160, 24}},
                                           CropCase{"OutsideRight", {200, 0, 160, 96}},
                                           CropCase{"OutsideBottom", {0, 200, 160, 96}}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(H264FramesTest, FieldCodingIsRefusedWithoutAdvancing) {
  std::vector<uint8_t> src(160 * 96 * 3 / 2, 90);
  VencH264Param p = fixed_param(25);
  p.nCodingMode = 1;
  Encoder e(160, 96, p);
  ASSERT_EQ(h264test::set_fixed_qp(e, 30), 0);
  ASSERT_TRUE(e.init());
  EXPECT_EQ(e.encode(src.data(), 0), -1);
  EXPECT_TRUE(logged("the encoder do not support the picEncmode:1"));
  EXPECT_TRUE(e.frames.empty());
  // The refused frame left the counters alone: back on frame coding, the
  // next frame is the stream's first (key frame, frame counter 0).
  p.nCodingMode = 0;
  ASSERT_EQ(e.set(VENC_IndexParamH264Param, &p), 0);
  ASSERT_EQ(e.encode(src.data(), 40000), 0) << all_lines();
  ASSERT_EQ(e.counter, (std::vector<int>{0}));
  // The length is given because the text starts with zero bytes, which would otherwise end it at
  // once. The low five bits of 0x65 are 5, the NAL type of an IDR slice.
  EXPECT_NE(e.frames[0].find(std::string("\0\0\0\1\x65", 5)), std::string::npos);  // an IDR slice
}

struct DefaultRateCase {
  int w, h, rate;
};

class H264DefaultRateTest : public H264FramesTest, public ::testing::WithParamInterface<DefaultRateCase> {};

TEST_P(H264DefaultRateTest, ZeroBitRateTakesTheDefaultOfTheHeight) {
  const DefaultRateCase& c = GetParam();
  std::vector<uint8_t> src(static_cast<size_t>(c.w) * c.h * 3 / 2, 120);
  VencH264Param p = fixed_param(25);
  // Zero in these two fields asks for the defaults. The log lines are looked for only after a
  // picture has been encoded.
  p.nBitrate = 0;
  p.nMaxqp = 0;
  Encoder e(c.w, c.h, p);
  ASSERT_TRUE(e.init());
  ASSERT_EQ(e.encode(src.data(), 0), 0) << all_lines();
  EXPECT_TRUE(logged("the set bit_rate is 0, use the encoder default bitRate:" + std::to_string(c.rate))) << all_lines();
  EXPECT_TRUE(logged("the set qpMax is 0, please check, use default 51"));
}

INSTANTIATE_TEST_SUITE_P(H264, H264DefaultRateTest,
                         ::testing::Values(DefaultRateCase{1920, 1080, 6291456}, DefaultRateCase{640, 360, 1048576}));

TEST_F(H264FramesTest, FullBufferRefusesWithTwoAndLogsOnce) {
  std::vector<uint8_t> src = testsrc(dir(), 320, 240, 1);
  // With a key interval of 1 and a low QP every picture is coded as a large key frame, so the 512
  // KiB buffer fills within the loop's bound.
  Encoder e(320, 240, fixed_param(1));
  ASSERT_EQ(h264test::set_fixed_qp(e, 20), 0);
  int vbv = 512 * 1024;
  ASSERT_EQ(VideoEncSetParameter(e.get(), VENC_IndexParamSetVsize, &vbv), 0);
  ASSERT_TRUE(e.init());
  // Finished frames must stay in the buffer, otherwise it would never run full.
  e.auto_drain = false;
  int rc = 0, n = 0;
  // The counter also steps past the refused picture, so the next attempts carry later timestamps.
  // The bound keeps the test from running forever if no refusal comes.
  for (; n < 1000 && rc == 0; ++n) rc = e.encode(src.data(), n * 40000);
  ASSERT_EQ(rc, 2) << all_lines();
  EXPECT_EQ(e.encode(src.data(), n * 40000), 2);
  std::string lines = all_lines();
  size_t first = lines.find("is too small, total[");
  ASSERT_NE(first, std::string::npos) << lines;
  // The second refusal must return 2 again without repeating the message. The later line that
  // there is room again counts both refusals.
  EXPECT_EQ(lines.find("is too small, total[", first + 1), std::string::npos);
  e.drain();
  EXPECT_EQ(e.encode(src.data(), (n + 1) * 40000), 0);
  EXPECT_TRUE(logged("is enough now, vbvFull [2]times")) << all_lines();
}

// The gap is the extra delay of the third picture, in frame intervals, and inserted is the number
// of skip frames expected to fill it.
struct SkipCase {
  const char* name;
  int cabac;
  double gap;  // intervals beyond the expected one
  int inserted;
};


// The slice data (from the byte after cabac_alignment) of an all-skip CABAC
// P slice with 8-bit frame_num and poc lsb and nal_ref_idc 0.
std::string skip_slice_data(const std::string& frame) {
  // The first start code must belong to the slice. The byte after it is the NAL header, so the
  // payload starts four bytes on.
  size_t at = frame.find(std::string("\0\0\1", 3));
  if (at == std::string::npos) return "";
  std::string rbsp;
  int zeros = 0;
  for (size_t i = at + 4; i < frame.size(); ++i) {
    uint8_t v = static_cast<uint8_t>(frame[i]);
    // A 3 after two zero bytes is the emulation prevention byte of H.264. It is dropped, since it
    // would shift every bit that follows.
    if (zeros >= 2 && v == 3) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(static_cast<char>(v));
    zeros = v == 0 ? zeros + 1 : 0;
  }
  size_t pos = 0;
  auto u = [&](int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) v = v << 1 | ((static_cast<uint8_t>(rbsp[pos / 8]) >> (7 - pos % 8)) & 1u);
    return v;
  };
  // Reads an Exp-Golomb code: the bits 00101 have two leading zeros, so the value is 3 plus the
  // last two bits, 01, which makes 4.
  auto ue = [&]() {
    int lz = 0;
    while (pos < rbsp.size() * 8 && u(1) == 0) ++lz;
    return (1u << lz) - 1 + u(lz);
  };
  ue();  // first_mb_in_slice
  ue();  // slice_type
  ue();  // pic_parameter_set_id
  u(8);  // frame_num
  u(8);  // pic_order_cnt_lsb
  if (u(1)) ue();  // num_ref_idx_active_override
  u(1);            // ref_pic_list_modification_flag_l0
  ue();            // cabac_init_idc
  ue();            // slice_qp_delta
  // The value 1 turns deblocking off and no offsets follow, otherwise two more codes must be
  // skipped. Signed codes have the same length as unsigned ones, so the same reader serves where
  // the value is not used.
  if (ue() != 1) {
    ue();
    ue();
  }
  // Rounds up to the next whole byte, past the alignment bits: position 41 gives byte 6, and
  // position 40 gives byte 5.
  return rbsp.substr((pos + 7) / 8);
}

class H264PskipGapTest : public H264FramesTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(H264PskipGapTest, GapIsFilledWithRepeatsOfThePreviousPicture) {
  const SkipCase& c = GetParam();
  std::vector<uint8_t> src = testsrc(dir(), 160, 96, 3);
  VencH264Param p = fixed_param(25);
  p.bEntropyCodingCABAC = c.cabac;
  Encoder e(160, 96, p);
  ASSERT_EQ(h264test::set_fixed_qp(e, 28), 0);
  int on = 1;
  ASSERT_EQ(VideoEncSetParameter(e.get(), VENC_IndexParamSetPSkip, &on), 0);
  ASSERT_TRUE(e.init());
  const size_t frame = 160 * 96 * 3 / 2;
  ASSERT_EQ(e.encode(src.data(), 0), 0);
  ASSERT_EQ(e.encode(src.data() + frame, 40000), 0);
  // One interval is normal and the gap comes on top. A gap of 2.8 puts the third picture at 40000
  // + 152000 = 192000, with skip frames at 80000, 120000 and 160000. A gap of 2.79 puts it at
  // 191600 and must yield only the first two.
  int64_t pts = 40000 + static_cast<int64_t>((1 + c.gap) * 40000);
  ASSERT_EQ(e.encode(src.data() + 2 * frame, pts), 0) << all_lines();
  // The three encoded pictures are delivered too, and the skip frames stand between the second and
  // the third, from index 2 on.
  ASSERT_EQ(e.frames.size(), 3u + c.inserted);
  for (int i = 0; i < c.inserted; ++i) EXPECT_EQ(e.pts[2 + i], 40000 * (2 + i));
  if (c.cabac && c.inserted >= 2) {
    // Consecutive CABAC skip frames differ only in their slice header.
    std::string a = skip_slice_data(e.frames[2]);
    std::string b = skip_slice_data(e.frames[3]);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
  }
  std::string s = e.save(dir() + "/skip.h264");
  EXPECT_EQ(decode_errors(s), "");
  // Field six of each framemd5 line is the checksum of one decoded picture, and the header lines
  // start with a hash sign.
  std::string md5 = run("ffmpeg -v error -i " + s + " -f framemd5 - | grep -v '^#' | awk -F, '{print $6}'");
  std::vector<std::string> sums;
  std::istringstream in(md5);
  for (std::string l; std::getline(in, l);) sums.push_back(l);
  ASSERT_EQ(sums.size(), 3u + c.inserted) << md5;
  // Equal checksums prove that a skip frame decodes to exactly the second picture, not merely to
  // something close to it.
  for (int i = 0; i < c.inserted; ++i) EXPECT_EQ(sums[2 + i], sums[1]) << i;
}

// The gaps lie just on either side of the point where a third skip frame is inserted, and both
// entropy coders must place it alike.
INSTANTIATE_TEST_SUITE_P(H264, H264PskipGapTest,
                         ::testing::Values(SkipCase{"Cavlc2p8", 0, 2.8, 3}, SkipCase{"Cavlc2p79", 0, 2.79, 2},
                                           SkipCase{"Cabac2p8", 1, 2.8, 3}, SkipCase{"Cabac2p79", 1, 2.79, 2}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
