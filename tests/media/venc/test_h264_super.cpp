// Oversized frames of the H.264 encoder on the simulated engine: the
// discard and re-encode super-frame modes, and frames that overflow the
// space left in the bitstream ring (re-encoded twice, then dropped with 9;
// dropped at once with the drop switch). Streams are judged by ffmpeg.
#include <cstdint>
#include <string>
#include <vector>

#include "h264_encode_support.h"

namespace {

using namespace h264test;

constexpr int W = 320, H = 240;
constexpr int kQp = 30;

class H264SuperTest : public VencTest {
 protected:
  void SetUp() override {
    VencTest::SetUp();
    if (!have_ffmpeg()) GTEST_FAIL() << "ffmpeg/ffprobe are not installed (scripts/setup installs them)";
  }
  // Noise pictures: every P frame carries a full picture of new detail.
  std::vector<Picture> noise_pictures(int n) {
    std::vector<Picture> v;
    for (int i = 0; i < n; ++i) {
      v.emplace_back(W, H);
      v.back().fill_noise(static_cast<uint32_t>(100 + i));
    }
    return v;
  }
  // Frame sizes in bytes of a plain fixed-QP run over `pics`.
  std::vector<size_t> reference_sizes(const std::vector<Picture>& pics, int bitrate = 2000000) {
    VencH264Param p = param_with_gop(25);
    p.nBitrate = bitrate;
    Encoder e(W, H, p);
    EXPECT_EQ(set_fixed_qp(e, kQp), 0);
    EXPECT_TRUE(e.init());
    for (size_t i = 0; i < pics.size(); ++i) EXPECT_EQ(e.encode(pics[i], static_cast<int64_t>(i) * 40000), 0);
    std::vector<size_t> s;
    for (const std::string& f : e.frames) s.push_back(f.size());
    return s;
  }
  int count_lines(const std::string& text) {
    std::string all = all_lines();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
};

// --- Discard mode -------------------------------------------------------

struct DiscardCase {
  const char* name;
  int64_t i_limit_bits;   // < 0: the reference I frame's size in bits
  int p_extra_bytes;      // P limit: reference P-frame size + this; < -1000: none
  std::vector<int> qps;   // QPs of the frames handed out
  const char* log;        // expected log line, or null for none
};

class H264DiscardTest : public H264SuperTest, public ::testing::WithParamInterface<DiscardCase> {};

TEST_P(H264DiscardTest, FramesAtTheLimitAreDroppedAndTheNextQpRises) {
  const DiscardCase& c = GetParam();
  // Frames 2 and 3 repeat frame 1's picture; with frame 1 dropped, frame 2
  // is coded against the I frame again, one QP higher.
  std::vector<Picture> pics = noise_pictures(2);
  pics.push_back(pics[1]);
  pics.push_back(pics[1]);
  std::vector<size_t> ref = reference_sizes(pics);
  ASSERT_EQ(ref.size(), pics.size());

  Encoder e(W, H, param_with_gop(25));
  ASSERT_EQ(set_fixed_qp(e, kQp), 0);
  int32_t cfg[3] = {1, static_cast<int32_t>(c.i_limit_bits),
                    c.p_extra_bytes < -1000 ? (1 << 30) : static_cast<int32_t>((ref[1] + c.p_extra_bytes) * 8)};
  ASSERT_EQ(e.set(VENC_IndexParamSuperFrameConfig, cfg), 0);
  ASSERT_TRUE(e.init());
  for (size_t i = 0; i < pics.size(); ++i) ASSERT_EQ(e.encode(pics[i], static_cast<int64_t>(i) * 40000), 0) << i;
  EXPECT_EQ(e.qp, c.qps) << all_lines();
  if (c.log) {
    std::string want = std::string(c.log) + std::to_string(ref[1] * 8) + ", nMaxPFrameBits:" + std::to_string(cfg[2]);
    EXPECT_TRUE(logged(want)) << want << "\n" << all_lines();
  } else {
    EXPECT_FALSE(logged("stream_info.nStreamLength")) << all_lines();
  }
  std::string s = e.save(root_ + "/discard.h264");
  EXPECT_EQ(decode_errors(s), "");
  EXPECT_EQ(run("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + s),
            std::to_string(c.qps.size()) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    H264, H264DiscardTest,
    ::testing::Values(DiscardCase{"PFrameOfExactlyTheLimit", 1 << 30, 0, {kQp, kQp + 1, kQp},
                                  "p, stream_info.nStreamLength(bits):"},
                      DiscardCase{"PFrameOneByteBelowTheLimit", 1 << 30, 1, {kQp, kQp, kQp, kQp}, nullptr},
                      DiscardCase{"FirstFrameIsNeverDropped", 8, -2000, {kQp, kQp, kQp, kQp}, nullptr}),
    [](const auto& i) { return std::string(i.param.name); });

// --- Re-encode mode -----------------------------------------------------

struct RencodeCase {
  const char* name;
  bool p_frame;  // false: the I frame is oversized
  int divisor;   // limit (I) or bits per frame (P) = reference size / divisor
  int level;     // expected QP increase of that frame
};

class H264RencodeTest : public H264SuperTest, public ::testing::WithParamInterface<RencodeCase> {};

TEST_P(H264RencodeTest, OversizedFrameIsCodedAgainWithTheLevelOfItsRatio) {
  const RencodeCase& c = GetParam();
  // Frame 2 repeats frame 1's picture and stays small.
  std::vector<Picture> pics = noise_pictures(2);
  pics.push_back(pics[1]);
  std::vector<size_t> ref = reference_sizes(pics);
  ASSERT_EQ(ref.size(), 3u);
  VencH264Param p = param_with_gop(25);
  int32_t cfg[3] = {2, 1 << 30, 1 << 30};
  const size_t frame = c.p_frame ? 1 : 0;
  const int limit_bytes = static_cast<int>(ref[frame]) / c.divisor;
  if (c.p_frame) {
    cfg[2] = static_cast<int32_t>(ref[1] * 8);  // the P frame is exactly at its limit
    p.nBitrate = limit_bytes * 8 * 25;           // bits per frame: its size / divisor
  } else {
    cfg[1] = limit_bytes * 8;
  }
  Encoder e(W, H, p);
  ASSERT_EQ(set_fixed_qp(e, kQp), 0);
  ASSERT_EQ(e.set(VENC_IndexParamSuperFrameConfig, cfg), 0);
  ASSERT_TRUE(e.init());
  for (size_t i = 0; i < pics.size(); ++i) ASSERT_EQ(e.encode(pics[i], static_cast<int64_t>(i) * 40000), 0) << i;
  std::vector<int> want(3, kQp);
  want[frame] += c.level;
  EXPECT_EQ(e.qp, want) << all_lines();
  std::string line = std::string("No. ") + std::to_string(frame) + " frame, " + (c.p_frame ? "P" : "I") +
                     ", nStreamLength(bits): " + std::to_string(ref[frame] * 8) +
                     ", nRencodelevel: " + std::to_string(c.level);
  EXPECT_TRUE(logged(line)) << line << "\n" << all_lines();
  // The second attempt is queued as it is, even when it is still above the limit.
  EXPECT_EQ(count_lines("nRencodelevel"), 1);
  ASSERT_EQ(e.frames.size(), 3u);
  EXPECT_LT(e.frames[frame].size(), ref[frame]);
  EXPECT_EQ(decode_errors(e.save(root_ + "/rencode.h264")), "");
}

INSTANTIATE_TEST_SUITE_P(H264, H264RencodeTest,
                         ::testing::Values(RencodeCase{"IFrameAtTheLimit", false, 1, 1},
                                           RencodeCase{"IFrameTwiceTheLimit", false, 2, 2},
                                           RencodeCase{"IFrameFourTimesTheLimit", false, 4, 3},
                                           RencodeCase{"PFrameTwiceTheBudget", true, 2, 2},
                                           RencodeCase{"PFrameThriceTheBudget", true, 3, 3}),
                         [](const auto& i) { return std::string(i.param.name); });

// --- Overflow of the ring -------------------------------------------------

struct OverflowCase {
  const char* name;
  int drop_switch;
  int overflows;  // overflow lines before the frame is given up
};

class H264OverflowTest : public H264SuperTest, public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(H264OverflowTest, FrameThatNeverFitsIsDroppedWithNine) {
  const OverflowCase& c = GetParam();
  Encoder e(W, H, param_with_gop(25));
  ASSERT_EQ(set_fixed_qp(e, 12), 0);
  int vbv = 8192, need = 1024;
  ASSERT_EQ(e.set(VENC_IndexParamSetVsize, &vbv), 0);
  ASSERT_EQ(e.set(VENC_IndexParamSetFrameLenThreshold, &need), 0);
  int drop = c.drop_switch;
  ASSERT_EQ(e.set(VENC_IndexParamDropOverflowFrame, &drop), 0);
  ASSERT_TRUE(e.init());
  Picture noise(W, H);
  noise.fill_noise(7);
  EXPECT_EQ(e.encode(noise, 0), 9) << all_lines();
  EXPECT_EQ(count_lines("encoder size is ["), c.overflows) << all_lines();
  EXPECT_TRUE(logged("large than valid size[")) << all_lines();
  EXPECT_TRUE(e.frames.empty());
  // Nothing advanced: a picture that fits is coded as the stream's first
  // (IDR) frame and decodes.
  Picture flat(W, H, 90);
  EXPECT_EQ(e.encode(flat, 40000), 0) << all_lines();
  EXPECT_EQ(e.encode(flat, 80000), 0) << all_lines();
  ASSERT_EQ(e.frames.size(), 2u);
  std::string s = e.save(root_ + "/overflow.h264");
  EXPECT_EQ(decode_errors(s), "");
  EXPECT_EQ(run("ffprobe -v error -show_frames -show_entries frame=key_frame -of csv=p=0 " + s), "1\n0\n");
}

INSTANTIATE_TEST_SUITE_P(H264, H264OverflowTest,
                         ::testing::Values(OverflowCase{"ThirdOverflowDrops", 0, 3},
                                           OverflowCase{"DropSwitchDropsAtTheFirst", 1, 1}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
