// Capture device layer and capture thread on the simulated camera: picture
// content against the source file, timing, buffer references, stalls and
// the refusals of bad settings.
#include "../../../media/mpp/videoIn/videoInputHw_priv.h"
#include "mpp/mpi_vi.h"
#include "mpp/vi_hw_testing.h"
#include "test_vi_support.h"

namespace {

class ViCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok()) << "ffmpeg is needed to make the source file (scripts/setup installs it)";
    ASSERT_EQ(videoInputHw_Open_Media(), 0);
    ASSERT_EQ(ZQ_MPI_VI_CreateVipp(0), 0);
  }
  void TearDown() override {
    ZQ_MPI_VI_DisableVipp(0);
    ZQ_MPI_VI_DestoryVipp(0);
    videoInputHw_Close_Media();
  }
  void start(unsigned nbufs, unsigned drop) {
    VI_ATTR_S a = nv12_attr(nbufs, 25, drop);
    ASSERT_EQ(ZQ_MPI_VI_SetVippAttr(0, &a), 0);
    ASSERT_EQ(ZQ_MPI_VI_EnableVipp(0), 0);
  }

  ViRoot root_;
  LogCapture log_;
};

TEST_F(ViCaptureTest, ViDeliversSourceFramesInOrderAfterTheDroppedOnes) {
  RecorderChannel ch(0, 0, RecorderChannel::Return, true);
  ch.attach();
  start(6, 3);
  // Two seconds of pictures at 25 fps; the pacing is judged by the
  // pictures' own time stamps, every gap of them: one frame interval, or
  // as many more as the sensor found no queued buffer for (a loaded machine
  // may hold all six buffers that long; the camera counts each such drop).
  const auto lost = [] { return board::camsim::counters().dropped + board::camsim::counters().missed; };
  const uint64_t dropped0 = lost();
  ASSERT_TRUE(eventually([&] { return ch.count() >= 50; }, 10000)) << ch.count();
  ch.detach();
  const uint64_t dropped = lost() - dropped0;

  const auto seen = ch.seen();
  ASSERT_GE(seen.size(), 50u);
  uint64_t missing = 0;
  for (size_t i = 1; i < seen.size(); ++i) {
    const int64_t step = static_cast<int64_t>(seen[i].frame.pts - seen[i - 1].frame.pts);
    const int64_t intervals = (step + 20000) / 40000;
    EXPECT_GE(intervals, 1) << "frame " << i << " " << step << " us after the one before";
    EXPECT_NEAR(step, 40000 * intervals, 5000) << "frame " << i;
    if (intervals > 1) missing += static_cast<uint64_t>(intervals - 1);
  }
  EXPECT_LE(missing, dropped) << "pictures missing between the ones delivered, beyond the sensor's drops";
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_TRUE(seen[i].bytes == ViRoot::frame(root_.source(), i + 3)) << "frame " << i;
    EXPECT_EQ(seen[i].frame.id, (i + 3) % 6) << "frame " << i;
    EXPECT_EQ(seen[i].frame.width, 640u);
    EXPECT_EQ(seen[i].frame.pixelFormat, PIXEL_FMT_NV12);
    EXPECT_EQ(seen[i].frame.offsetBottom, 360);
    EXPECT_EQ(seen[i].frame.offsetRight, 640);
    EXPECT_NE(seen[i].frame.phyAddr[1], 0u);
  }
}

struct FlipCase {
  const char* name;
  ERRORTYPE (*set)(VI_DEV, int);
  const char* filter;
};

class ViFlipTest : public ViCaptureTest, public ::testing::WithParamInterface<FlipCase> {};

TEST_P(ViFlipTest, ViMatchesFfmpegFilterByteForByte) {
  const FlipCase& c = GetParam();
  const std::string ref = root_ / "ref.yuv";
  ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt nv12 -s 640x360 -i " + root_.src() +
                " -vf " + c.filter + " -f rawvideo -pix_fmt nv12 " + ref),
            0);
  const std::string flipped = read_file(ref);
  RecorderChannel ch(0, 0, RecorderChannel::Return, true);
  start(6, 0);
  ASSERT_EQ(c.set(0, 1), 0);
  ch.attach();
  ASSERT_TRUE(eventually([&] { return ch.count() >= 6; }, 5000));
  ch.detach();
  const auto seen = ch.seen();
  // The switch reaches the sensor between two pictures: one filled before
  // it (two on a loaded machine) may still come unflipped. Frame numbers of
  // the file follow the node's filled buffers; find the first delivered
  // picture in the filtered file and check that all the rest follow it.
  const size_t frames = flipped.size() / kFrameSize;
  size_t start_at = 0, first = frames;
  for (; start_at < 3 && first == frames; ++start_at) {
    for (first = 0; first < frames && ViRoot::frame(flipped, first) != seen[start_at].bytes; ++first) {
    }
  }
  ASSERT_LT(first, frames) << "no delivered picture is a " << c.filter << " frame of the source";
  --start_at;
  for (size_t i = start_at + 1; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].bytes == ViRoot::frame(flipped, first + i - start_at)) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Vi, ViFlipTest,
                         ::testing::Values(FlipCase{"mirror", ZQ_MPI_VI_SetVippMirror, "hflip"},
                                           FlipCase{"flip", ZQ_MPI_VI_SetVippFlip, "vflip"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ViCaptureTest, ViBufferGoesBackWhenTheAcceptingChannelReturnsIt) {
  RecorderChannel keep(0, 0, RecorderChannel::Keep);
  RecorderChannel refuse(0, 1, RecorderChannel::Refuse);
  keep.attach();
  refuse.attach();
  start(6, 0);
  ASSERT_TRUE(eventually([&] { return keep.held() >= 2; }, 3000));
  keep.set_mode(RecorderChannel::Refuse);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto held = keep.held();
  const auto seen = keep.seen();
  // Each held buffer has exactly the one reference of the accepting channel.
  for (size_t i = 0; i < held; ++i) EXPECT_EQ(videoInputHw_GetBufferRefs(0, seen[i].frame.id), 1);
  EXPECT_TRUE(eventually([&] { return board::camsim::queued_buffers(0) == 6 - static_cast<int>(held); }, 500));
  EXPECT_GT(refuse.count(), 0u);
  keep.release_all();
  EXPECT_TRUE(eventually([&] { return board::camsim::queued_buffers(0) == 6; }, 200));
  EXPECT_EQ(videoInputHw_GetBufferRefs(0, seen[0].frame.id), 0);
  keep.detach();
  refuse.detach();
}

TEST_F(ViCaptureTest, ViStarvedCaptureTimesOutEveryTwoSecondsAndResumes) {
  RecorderChannel ch(0, 0, RecorderChannel::Keep);
  ch.attach();
  start(6, 0);
  ASSERT_TRUE(eventually([&] { return ch.held() == 6; }, 2000));
  EXPECT_TRUE(eventually([&] { return board::camsim::queued_buffers(0) == 0; }, 200));
  ASSERT_TRUE(eventually([&] { return log_.count("timeout for [10]s when vipp GetFrame!") == 1; }, 11500));
  EXPECT_EQ(log_.count("timeout for [") , 1);
  EXPECT_EQ(log_.count("frames are not release"), 1) << "buffer list once per stall";
  EXPECT_GE(videoInputHw_GetCaptureFailures(0), 5);
  ch.set_mode(RecorderChannel::Return);
  ch.release_all();
  EXPECT_TRUE(eventually([&] { return ch.count() >= 10; }, 3000));
  EXPECT_EQ(videoInputHw_GetCaptureFailures(0), 0);
  ch.detach();
}

TEST_F(ViCaptureTest, ViStalledSensorLogsTimeoutsWithoutSpinning) {
  RecorderChannel ch(0, 0, RecorderChannel::Return);
  ch.attach();
  start(6, 0);
  ASSERT_TRUE(eventually([&] { return ch.count() >= 3; }, 2000));
  const long cpu0 = thread_cpu_ms("VICaptureThread");
  const auto t0 = std::chrono::steady_clock::now();
  board::camsim::set("stall_ms", "11000");
  ASSERT_TRUE(eventually([&] { return log_.count("timeout for [10]s when vipp GetFrame!") == 1; }, 12000));
  const long cpu1 = thread_cpu_ms("VICaptureThread");
  const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_GE(cpu0, 0);
  EXPECT_LT(static_cast<double>(cpu1 - cpu0), 0.05 * wall_ms);
  EXPECT_EQ(log_.count("but all frames are release!"), 1);
  const size_t before = ch.count();
  EXPECT_TRUE(eventually([&] { return ch.count() > before + 5; }, 3000)) << "capture resumes after the stall";
  ch.detach();
}

TEST_F(ViCaptureTest, ViQuickFailuresAreListedOncePerStall) {
  RecorderChannel ch(0, 0, RecorderChannel::Return);
  ch.attach();
  start(8, 0);
  ASSERT_TRUE(eventually([&] { return ch.count() >= 2; }, 2000));
  board::camsim::set("dqbuf_bad_index", "3");
  const size_t before = ch.count();
  ASSERT_TRUE(eventually([&] { return ch.count() > before + 5; }, 3000));
  EXPECT_EQ(log_.count("get frame fail! [") + log_.count("get frame fail, but all frames are release!"), 1);
  EXPECT_EQ(log_.count("timeout for ["), 0);
  ch.detach();
}

TEST_F(ViCaptureTest, ViDestroyingWithHeldBuffersReportsAndFreesThem) {
  RecorderChannel ch(0, 0, RecorderChannel::Keep);
  ch.attach();
  start(6, 0);
  ASSERT_TRUE(eventually([&] { return ch.held() >= 2; }, 2000));
  ch.set_mode(RecorderChannel::Refuse);
  ch.detach();
  const auto seen = ch.seen();
  // The driver refuses both held buffers back: they stay out for good.
  board::camsim::set("refuse_qbuf", std::to_string(seen[0].frame.id));
  ch.release_all();
  ASSERT_EQ(ZQ_MPI_VI_DisableVipp(0), 0);
  EXPECT_EQ(ZQ_MPI_VI_DestoryVipp(0), 0);
  EXPECT_EQ(log_.count("fatal error! vipp[0] frameBufId[" + std::to_string(seen[0].frame.id) +
                       "] is not released?"),
            1);
  EXPECT_EQ(log_.count("There is 1 frame is not release in vipp[0]!"), 1);
  EXPECT_EQ(ZQ_MPI_VI_CreateVipp(0), 0);
}

TEST_F(ViCaptureTest, ViGivingAFrameBackTwiceNeverGoesNegative) {
  RecorderChannel ch(0, 0, RecorderChannel::Keep);
  ch.attach();
  start(6, 0);
  ASSERT_TRUE(eventually([&] { return ch.held() >= 1; }, 2000));
  ch.set_mode(RecorderChannel::Refuse);
  const VIDEO_FRAME_INFO_S f = ch.seen()[0].frame;
  EXPECT_EQ(videoInputHw_GetBufferRefs(0, f.id), 1);
  videoInputHw_RefsReduceAndRleaseData(0, &f);
  EXPECT_EQ(videoInputHw_GetBufferRefs(0, f.id), 0);
  videoInputHw_RefsReduceAndRleaseData(0, &f);
  EXPECT_EQ(videoInputHw_GetBufferRefs(0, f.id), 0);
  EXPECT_EQ(log_.count("ref=[0] when reduce refs, check code!"), 1);
  // The driver counts every QBUF of a buffer it already holds (the queued
  // count itself moves meanwhile: the capture thread gives refused frames
  // back).
  EXPECT_EQ(board::camsim::counters().double_queued, 0u) << "buffer queued twice";
  ch.detach();
}

TEST_F(ViCaptureTest, ViRefusesBadSettings) {
  VI_ATTR_S a = nv12_attr(40);
  EXPECT_EQ(ZQ_MPI_VI_SetVippAttr(0, &a), static_cast<ERRORTYPE>(0xA0108003));
  a.nbufs = 0;
  EXPECT_EQ(ZQ_MPI_VI_SetVippAttr(0, &a), static_cast<ERRORTYPE>(0xA0108003));

  a = nv12_attr(6);
  a.wdr_mode = 3;
  a.reserved0 = 7;
  ASSERT_EQ(ZQ_MPI_VI_SetVippAttr(0, &a), 0);
  uint32_t r0 = 0, r1 = 99;
  board::camsim::parm_reserved(0, &r0, &r1);
  EXPECT_EQ(r0, 7u);
  EXPECT_EQ(r1, 0u);

  testing::internal::CaptureStdout();
  int four = 4;
  EXPECT_EQ(videoInputHw_Isp_SetMirror(&four, 1), static_cast<ERRORTYPE>(0xA0108002));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("VIN CH[4] number is invalid!"), std::string::npos);
  EXPECT_EQ(ZQ_MPI_VI_SetVippMirror(4, 1), static_cast<ERRORTYPE>(0xA0108001));

  EXPECT_EQ(ZQ_MPI_VI_SetVippMirror(0, 2), 0);
  EXPECT_EQ(ZQ_MPI_VI_SetVippFlip(0, 2), 0);
  EXPECT_FALSE(board::camsim::flip_state(0, false));
  EXPECT_FALSE(board::camsim::flip_state(0, true));

  board::camsim::set("refuse_s_fmt", "1");
  EXPECT_EQ(ZQ_MPI_VI_SetVippAttr(0, &a), -1);
  EXPECT_EQ(log_.count("video_set_fmt failed, chn[0]"), 1);
}

TEST_F(ViCaptureTest, ViEnableFailsCleanlyWithoutItsThread) {
  VI_ATTR_S a = nv12_attr(6);
  ASSERT_EQ(ZQ_MPI_VI_SetVippAttr(0, &a), 0);
  videoInputHw_FailThreadCreation(1);
  EXPECT_EQ(ZQ_MPI_VI_EnableVipp(0), -1);
  int flag = -1;
  EXPECT_EQ(videoInputHw_GetEnableFlag(0, &flag), 0);
  EXPECT_EQ(flag, 0);
  // Buffers were freed and streaming stopped: a second enable works.
  ASSERT_EQ(ZQ_MPI_VI_EnableVipp(0), 0);
  RecorderChannel ch(0, 0, RecorderChannel::Return);
  ch.attach();
  EXPECT_TRUE(eventually([&] { return ch.count() >= 2; }, 2000));
  ch.detach();
}

TEST_F(ViCaptureTest, ViDisableWithChannelsIsRefusedAndChangesNothing) {
  RecorderChannel ch(0, 0, RecorderChannel::Return);
  ch.attach();
  start(6, 0);
  EXPECT_EQ(ZQ_MPI_VI_DisableVipp(0), static_cast<ERRORTYPE>(0xA0108012));
  EXPECT_EQ(log_.count("there is [1] vir channel exist, must destroy them first!"), 1);
  const size_t n = ch.count();
  EXPECT_TRUE(eventually([&] { return ch.count() > n + 2; }, 2000)) << "capture keeps running";
  ch.detach();
  EXPECT_EQ(ZQ_MPI_VI_DisableVipp(0), 0);
}

}  // namespace

namespace {

// A capture driver that grants more buffers than were asked for, past the
// 32 the capture layer keeps per VIPP, or a node set up for more than 32:
// enabling fails without touching the per-buffer tables, the driver's
// buffers are given back, and the VIPP captures once the driver behaves.
TEST_F(ViCaptureTest, ViDriverGrantingMoreThan32BuffersIsRefused) {
  const struct {
    unsigned asked;
    const char* extra;
  } cases[] = {{32, "1"}, {6, "30"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.asked) + " asked, " + c.extra + " more granted");
    VI_ATTR_S a = nv12_attr(c.asked);
    ASSERT_EQ(ZQ_MPI_VI_SetVippAttr(0, &a), 0);
    board::camsim::set("grant_more", c.extra);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZQ_MPI_VI_EnableVipp(0), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("driver needs more buffers"), std::string::npos) << out;
    int flag = -1;
    EXPECT_EQ(videoInputHw_GetEnableFlag(0, &flag), 0);
    EXPECT_EQ(flag, 0);
  }
  board::camsim::set("grant_more", "0");
  {
    // A node formatted for 40 buffers past the video input API (the capture
    // node's own format call), on a driver that grants all 40: the driver
    // and the node agree, so only the capture layer's own limit stands
    // between the 40 buffers and its 32-entry tables.
    SCOPED_TRACE("node formatted for 40 buffers, driver grants 40");
    board::camsim::set("max_buffers", "64");
    isp_video* node = vi_node(0);
    ASSERT_NE(node, nullptr);
    video_fmt fmt{};
    video_get_fmt(node, &fmt);
    fmt.nbufs = 40;
    ASSERT_EQ(video_set_fmt(node, &fmt), 0);
    EXPECT_NE(ZQ_MPI_VI_EnableVipp(0), 0);
    int flag = -1;
    EXPECT_EQ(videoInputHw_GetEnableFlag(0, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(videoInputHw_GetBufferCount(0), 0u);
    board::camsim::set("max_buffers", "32");
  }
  VI_ATTR_S a = nv12_attr(32);
  ASSERT_EQ(ZQ_MPI_VI_SetVippAttr(0, &a), 0);
  ASSERT_EQ(ZQ_MPI_VI_EnableVipp(0), 0);
  RecorderChannel ch(0, 0, RecorderChannel::Return);
  ch.attach();
  EXPECT_TRUE(eventually([&] { return ch.count() >= 40; }, 5000)) << ch.count();
  ch.detach();
}

}  // namespace
