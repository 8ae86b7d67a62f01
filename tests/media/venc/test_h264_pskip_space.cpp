// Frames into a nearly full bitstream buffer: a P-skip frame that does not
// fit the free space is dropped with its log line before anything is
// written, the coded frame behind it waits instead of writing its header
// into too little room, the frames the reader still holds keep their
// bytes, and once they are returned the encoder fills the rest of the gap
// and goes on. A tiny frame-length threshold still leaves room for a
// frame's headers.
#include <cstdint>
#include <string>
#include <vector>

#include "h264_encode_support.h"

namespace {

using namespace h264test;

constexpr int W = 160, H = 96;
constexpr int64_t kIv = 40000;  // 25 fps

struct SpaceCase {
  const char* name;
  int cabac;
};

class H264PskipSpaceTest : public VencTest, public ::testing::WithParamInterface<SpaceCase> {
 protected:
  void SetUp() override {
    VencTest::SetUp();
    if (!have_ffmpeg()) GTEST_FAIL() << "ffmpeg/ffprobe are not installed (scripts/setup installs them)";
  }
};

struct Held {
  VencOutputBuffer ob;
  std::string bytes;
};

std::string bytes_of(const VencOutputBuffer& ob) {
  std::string f(reinterpret_cast<const char*>(ob.pData0), ob.nSize0);
  if (ob.nSize1) f.append(reinterpret_cast<const char*>(ob.pData1), ob.nSize1);
  return f;
}

// An encoder of a static picture into a ring of 4096 + 5 bytes. Frames start
// on 64-byte boundaries, so once the ring is full five bytes are left, less
// than any frame needs; after the key frame each coded frame is a few bytes
// of skipped macroblocks and takes one 64-byte block.
class SmallRing {
 public:
  SmallRing(int cabac, int frame_len) : e_(W, H, param(cabac)) {
    ok_ = set_fixed_qp(e_, 30) == 0;
    int on = 1;
    ok_ = ok_ && e_.set(VENC_IndexParamSetPSkip, &on) == 0;
    int vbv = 4096 + 5;
    ok_ = ok_ && e_.set(VENC_IndexParamSetVsize, &vbv) == 0;
    ok_ = ok_ && e_.set(VENC_IndexParamSetFrameLenThreshold, &frame_len) == 0;
    ok_ = ok_ && e_.init();
    e_.auto_drain = false;
    pic_.fill_background();
  }
  bool ok() const { return ok_; }
  Encoder& enc() { return e_; }
  int free_bytes() {
    VencVbvInfo v{};
    e_.get(VENC_IndexParamVbvInfo, &v);
    return v.vbv_size - v.bytes_used;
  }
  // Codes frames at regular times while the free space stays at least
  // `keep`; returns the last result.
  int fill(int keep) {
    int rc = 0;
    while (rc == 0 && free_bytes() >= keep && next_ < 1000) rc = encode(next_++ * kIv);
    return rc;
  }
  int encode(int64_t pts) { return e_.encode(pic_, pts); }
  int64_t next_pts() const { return next_ * kIv; }
  // Takes every waiting frame out without returning it.
  void take(std::vector<Held>* held) {
    VencOutputBuffer ob{};
    while (VideoEncGetOneBitstream(e_.get(), &ob) == 0) held->push_back({ob, bytes_of(ob)});
  }
  void give_back(std::vector<Held>& held) {
    for (Held& h : held) ASSERT_EQ(VideoEncFreeOneBitstream(e_.get(), &h.ob), 0);
  }

 private:
  static VencH264Param param(int cabac) {
    VencH264Param p = param_with_gop(1000);
    p.bEntropyCodingCABAC = cabac;
    return p;
  }
  Encoder e_;
  Picture pic_{W, H};
  bool ok_ = false;
  int next_ = 0;
};

std::string save(const std::string& path, const std::string& header, const std::vector<Held>& held,
                 const std::vector<std::string>& more = {}) {
  std::string s = header;
  for (const Held& h : held) s += h.bytes;
  for (const std::string& f : more) s += f;
  std::ofstream(path, std::ios::binary) << s;
  return path;
}

TEST_P(H264PskipSpaceTest, SkipFrameThatDoesNotFitIsDroppedAndHeldFramesStayIntact) {
  SmallRing r(GetParam().cabac, 64);
  ASSERT_TRUE(r.ok()) << all_lines();
  // Leave room for exactly one more frame block.
  ASSERT_EQ(r.fill(128), 0) << all_lines();
  ASSERT_EQ(r.free_bytes(), 64 + 5);
  std::vector<Held> held;
  r.take(&held);
  ASSERT_GE(held.size(), 2u);

  // Twenty intervals missing: the first skip frame takes the last block,
  // the second does not fit and is dropped; the coded frame then waits.
  clear_lines();
  const int64_t gap_pts = r.next_pts() + 20 * kIv;
  EXPECT_EQ(r.encode(gap_pts), 2);
  EXPECT_TRUE(logged("encoder size is error[")) << all_lines();
  EXPECT_FALSE(logged("add skip frame error")) << all_lines();
  EXPECT_TRUE(logged("is too small, total[")) << all_lines();
  for (size_t i = 0; i < held.size(); ++i) ASSERT_EQ(bytes_of(held[i].ob), held[i].bytes) << "held frame " << i;
  const size_t before_gap = held.size();
  r.take(&held);
  ASSERT_EQ(held.size(), before_gap + 1);  // the one skip frame that fitted

  // Returned frames make room: the retried frame fills the rest of the gap.
  r.give_back(held);
  Encoder& e = r.enc();
  e.auto_drain = true;
  ASSERT_EQ(r.encode(gap_pts), 0) << all_lines();
  EXPECT_TRUE(logged("is enough now")) << all_lines();
  ASSERT_EQ(e.frames.size(), 20u);  // nineteen more skip frames, then the frame itself
  EXPECT_EQ(e.pts.back(), gap_pts);
  for (size_t i = 0; i + 1 < e.frames.size(); ++i) EXPECT_EQ(e.pts[i], r.next_pts() + static_cast<int64_t>(i + 1) * kIv) << i;

  const std::string s = save(root_ + "/full.h264", header_bytes(e.get()), held, e.frames);
  EXPECT_EQ(decode_errors(s), "");
  EXPECT_EQ(run("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + s),
            std::to_string(held.size() + e.frames.size()) + "\n");
}

INSTANTIATE_TEST_SUITE_P(H264, H264PskipSpaceTest, ::testing::Values(SpaceCase{"Cavlc", 0}, SpaceCase{"Cabac", 1}),
                         [](const auto& i) { return std::string(i.param.name); });

// A frame-length threshold of one byte would let a frame start in the five
// bytes of a full ring; its header would then wrap onto the key frame.
TEST_F(H264PskipSpaceTest, TinyFrameLengthStillLeavesRoomForTheHeader) {
  SmallRing r(0, 1);
  ASSERT_TRUE(r.ok()) << all_lines();
  EXPECT_EQ(r.fill(0), 2) << all_lines();
  EXPECT_EQ(r.free_bytes(), 5);
  EXPECT_FALSE(logged("large than valid size")) << all_lines();
  std::vector<Held> held;
  r.take(&held);
  ASSERT_GE(held.size(), 2u);
  const std::string s = save(root_ + "/full.h264", header_bytes(r.enc().get()), held);
  EXPECT_EQ(decode_errors(s), "");
  EXPECT_EQ(run("ffprobe -v error -show_frames -show_entries frame=key_frame -of csv=p=0 " + s + " | head -1"), "1\n");
  r.give_back(held);
}

}  // namespace
