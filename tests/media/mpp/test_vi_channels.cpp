// Virtual video-input channels through the video input API on the simulated
// camera: the application's order of calls judged by ffmpeg, frames shared
// by two channels, GetFrame time-outs, frames lent across state changes and
// destruction, tunnel mode, and the refusals of bad calls.
#include <sys/stat.h>

#include "mpp/mm_component_testing.h"
#include "mpp/mpi_vi.h"
#include "mpp/mpi_vi_testing.h"
#include "mpp/vi_component.h"
#include "test_vi_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

class ViChannelTest : public ::testing::Test {
 protected:
  explicit ViChannelTest(int source_frames = 8) : root_(source_frames) {}
  void SetUp() override {
    ASSERT_TRUE(root_.ok()) << "ffmpeg is needed to make the source file (scripts/setup installs it)";
    ASSERT_EQ(ZQ_MPI_VI_Init(), 0);
    ASSERT_EQ(ZQ_MPI_VI_CreateVipp(0), 0);
  }
  void TearDown() override {
    for (int c = 0; c < VI_MAX_VIR_CHN; ++c) {
      ZQ_MPI_VI_DisableVirChn(0, c);
      ZQ_MPI_VI_DestoryVirChn(0, c);
    }
    ZQ_MPI_VI_DisableVipp(0);
    ZQ_MPI_VI_DestoryVipp(0);
    if (isp_running_) {
      ZQ_MPI_ISP_Stop(0);
      ZQ_MPI_ISP_Exit();
    }
    ZQ_MPI_VI_Exit();
    ZQ_MPI_VI_SetChnComponentName(nullptr);
  }
  void start_vipp(unsigned nbufs, unsigned drop = 0) {
    VI_ATTR_S a = nv12_attr(nbufs, 25, drop);
    ASSERT_EQ(ZQ_MPI_VI_SetVippAttr(0, &a), 0);
    ASSERT_EQ(ZQ_MPI_VI_EnableVipp(0), 0);
  }
  void start_channel(int chn) {
    ASSERT_EQ(ZQ_MPI_VI_CreateVirChn(0, chn), 0);
    ASSERT_EQ(ZQ_MPI_VI_EnableVirChn(0, chn), 0);
  }
  // Stops the sensor for `ms` and empties channel `chn`'s queue; the
  // frame in flight when the stall begins is let through first.
  // Returns when the stall was asked for.
  Clock::time_point stall_and_drain(int chn, int ms) {
    const auto asked = Clock::now();
    board::camsim::set("stall_ms", std::to_string(ms));
    // A frame the capture thread took from the sensor before the stall can
    // still reach the channel a while later on a busy host: drain for half
    // the stall, not just what is queued now.
    VIDEO_FRAME_INFO_S f{};
    while (ms_since(asked) < ms / 2) {
      if (ZQ_MPI_VI_GetFrame(0, chn, &f, 50) == 0) {
        EXPECT_EQ(ZQ_MPI_VI_ReleaseFrame(0, chn, &f), 0);
      }
    }
    return asked;
  }

  ViRoot root_;
  LogCapture log_;
  bool isp_running_ = false;
};

// The capture service's order of calls; 100 frames written plane by plane
// must be the source frames from drop_count on, with nothing changed.
class ViApplicationOrderTest : public ViChannelTest {
 protected:
  // The camera loops the file; a short one keeps its first read quick.
  ViApplicationOrderTest() : ViChannelTest(25) {}
};

TEST_F(ViApplicationOrderTest, ViHundredFramesEqualTheSourceFromDropCountOn) {
  constexpr unsigned kDrop = 3;
  constexpr int kFrames = 100;
  start_vipp(6, kDrop);
  ASSERT_EQ(ZQ_MPI_ISP_Init(), 0);
  ASSERT_EQ(ZQ_MPI_ISP_Run(0), 0);
  isp_running_ = true;
  start_channel(0);

  const std::string dump = root_ / "dump.yuv";
  const std::string ref = root_ / "ref.yuv";
  {
    std::ofstream out(dump, std::ios::binary);
    for (int i = 0; i < kFrames; ++i) {
      VIDEO_FRAME_INFO_S f{};
      // The simulated sensor takes up to about half a second to deliver
      // its first frame after stream-on.
      ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &f, i == 0 ? 2000 : 500), 0) << "frame " << i;
      EXPECT_EQ(f.offsetTop, 0);
      EXPECT_EQ(f.offsetBottom, kH);
      EXPECT_EQ(f.offsetLeft, 0);
      EXPECT_EQ(f.offsetRight, kW);
      out.write(static_cast<const char*>(f.virAddr[0]), kYSize);
      out.write(static_cast<const char*>(f.virAddr[1]), kYSize / 2);
      ASSERT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 0, &f), 0);
    }
  }
  // A frame that comes before the channel is there is dropped too, and
  // logged: on a loaded machine the ISP's start may outlast the sensor's
  // first frames after the drop count.
  const int unchanneled = log_.count("No Virvi Component, drop this one yuv data");
  {
    std::ofstream out(ref, std::ios::binary);
    for (int i = 0; i < kFrames; ++i) out << ViRoot::frame(root_.source(), kDrop + unchanneled + i);
  }
  std::string report;
  ASSERT_EQ(run_output("ffmpeg -nostdin -hide_banner -f rawvideo -pix_fmt nv12 -s 640x360 -i " + dump +
                           " -f rawvideo -pix_fmt nv12 -s 640x360 -i " + ref + " -lavfi psnr -f null -",
                       &report),
            0)
      << report;
  const size_t at = report.find("PSNR y:");
  ASSERT_NE(at, std::string::npos) << report;
  EXPECT_NE(report.find("average:inf", at), std::string::npos) << report.substr(at);
  EXPECT_NE(report.find("min:inf", at), std::string::npos) << report.substr(at);
}

TEST_F(ViChannelTest, ViTwoChannelsEachReceiveEveryFrame) {
  start_vipp(24);
  start_channel(0);
  start_channel(1);
  // Both channels are enabled from here on: every picture the camera makes
  // from now must reach both. Pictures the camera itself loses (no queued
  // buffer, or a host that held its thread past a frame time) it counts.
  const auto lost = [] { return board::camsim::counters().dropped + board::camsim::counters().missed; };
  const uint64_t lost_before = lost();
  const int refused_before = log_.count("failed to push this frame, it will be droped");
  // Channel 0 was enabled first and may hold pictures from before channel 1
  // joined: the first picture channel 1 holds is the first one after both
  // were enabled; channel 0 skips up to it.
  VIDEO_FRAME_INFO_S a{}, b{};
  ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &a, 2000), 0);
  ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, 1, &b, 2000), 0);
  for (int skipped = 0; a.pts != b.pts; ++skipped) {
    ASSERT_LT(skipped, 24) << "the channels never share a frame";
    const int older = a.pts < b.pts ? 0 : 1;
    VIDEO_FRAME_INFO_S& f = older == 0 ? a : b;
    ASSERT_EQ(ZQ_MPI_VI_ReleaseFrame(0, older, &f), 0);
    ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, older, &f, 500), 0) << "channel " << older;
  }
  uint64_t last_pts = 0, missing = 0;
  for (int i = 0; i < 12; ++i) {
    if (i > 0) {
      ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &a, 500), 0) << "frame " << i;
      ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, 1, &b, 500), 0) << "frame " << i;
      // Pictures 40 ms apart by their own time stamps; a wider gap is one
      // the camera lost.
      const int64_t step = static_cast<int64_t>(a.pts - last_pts);
      const int64_t intervals = (step + 20000) / 40000;
      EXPECT_GE(intervals, 1) << "frame " << i << " " << step << " us after the one before";
      EXPECT_NEAR(static_cast<double>(step), 40000.0 * static_cast<double>(intervals), 5000.0) << "frame " << i;
      if (intervals > 1) missing += static_cast<uint64_t>(intervals - 1);
    }
    // Lockstep: the same picture, in one shared buffer held once per channel.
    EXPECT_EQ(a.pts, b.pts) << "frame " << i;
    EXPECT_EQ(a.id, b.id) << "frame " << i;
    EXPECT_EQ(a.virAddr[0], b.virAddr[0]) << "frame " << i;
    EXPECT_EQ(videoInputHw_GetBufferRefs(0, a.id), 2) << "frame " << i;
    last_pts = a.pts;
    ASSERT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 0, &a), 0);
    ASSERT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 1, &b), 0);
    EXPECT_EQ(videoInputHw_GetBufferRefs(0, a.id), 0);
  }
  // No channel refused a picture, and every picture missing between the
  // ones both received is one the camera lost.
  EXPECT_EQ(log_.count("failed to push this frame, it will be droped"), refused_before);
  EXPECT_LE(missing, lost() - lost_before) << "pictures missing beyond the camera's own losses";
}

TEST_F(ViChannelTest, ViChannelHoldingTwentyFramesDropsTheNextWhileTheOtherKeepsReceiving) {
  start_vipp(24);
  start_channel(0);
  start_channel(1);
  std::vector<VIDEO_FRAME_INFO_S> held;
  int other = 0;
  uint64_t other_pts = 0;
  // Channel 0 keeps everything it takes, channel 1 gives each frame back.
  while (held.size() < static_cast<size_t>(VI_COMP_FRAME_SLOTS)) {
    VIDEO_FRAME_INFO_S f{};
    ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &f, 500), 0) << "held " << held.size();
    held.push_back(f);
    while (ZQ_MPI_VI_GetFrame(0, 1, &f, 0) == 0) {
      ++other;
      other_pts = f.pts;
      ASSERT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 1, &f), 0);
    }
  }
  EXPECT_EQ(log_.count("failed to push this frame, it will be droped"), 0);
  ASSERT_TRUE(eventually([&] { return log_.count("failed to push this frame, it will be droped") >= 1; }, 1000));
  const int before = other;
  const auto t0 = Clock::now();
  while (ms_since(t0) < 600) {
    VIDEO_FRAME_INFO_S f{};
    if (ZQ_MPI_VI_GetFrame(0, 1, &f, 200) != 0) continue;
    ++other;
    EXPECT_NEAR(static_cast<double>(f.pts - other_pts), 40000.0, 5000.0) << "channel 1 lost a frame";
    other_pts = f.pts;
    ASSERT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 1, &f), 0);
  }
  EXPECT_GE(other - before, 10) << "channel 1 stopped receiving";
  EXPECT_GE(log_.count("failed to push this frame, it will be droped"), 10);
  // The refused frames were not kept for channel 0: nothing is queued there,
  // and only its 20 lent buffers are out of the driver.
  VIDEO_FRAME_INFO_S f{};
  EXPECT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &f, 0), -1);
  for (const auto& h : held) EXPECT_EQ(videoInputHw_GetBufferRefs(0, h.id), 1) << "buffer " << h.id;
  EXPECT_GE(board::camsim::queued_buffers(0), 24 - VI_COMP_FRAME_SLOTS - 2);

  for (auto& h : held) ASSERT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 0, &h), 0);
  EXPECT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &f, 500), 0) << "channel 0 receives again";
  ASSERT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 0, &f), 0);
}

struct TimeoutCase {
  const char* name;
  int timeout_ms;
  double min_ms, max_ms;
};

TEST_F(ViChannelTest, ViGetFrameOnAnEmptyQueueWaitsAsAsked) {
  start_vipp(6);
  start_channel(0);
  VIDEO_FRAME_INFO_S f{};
  ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &f, 1000), 0) << "capture runs";
  ASSERT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 0, &f), 0);
  const auto stall_start = stall_and_drain(0, 4000);
  const TimeoutCase cases[] = {
      {"no wait", 0, 0, 50},
      {"500 ms", 500, 450, 800},
      {"100 ms", 100, 90, 400},
  };
  for (const TimeoutCase& c : cases) {
    const auto t0 = Clock::now();
    EXPECT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &f, c.timeout_ms), -1) << c.name;
    const double took = ms_since(t0);
    EXPECT_GE(took, c.min_ms) << c.name;
    EXPECT_LE(took, c.max_ms) << c.name;
  }
  EXPECT_EQ(log_.count("pthread cond wait timeout"), 0);
  // No limit: returns with the first frame after the sensor resumes.
  ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &f, -1), 0);
  const double waited = ms_since(stall_start);
  EXPECT_GE(waited, 4000 - 100) << "returned before the sensor resumed";
  EXPECT_LE(waited, 4000 + 1000);
  ASSERT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 0, &f), 0);
}

TEST_F(ViChannelTest, ViGetFrameWithoutLimitIsWokenByTheNextFrame) {
  start_vipp(6);
  start_channel(0);
  const auto t0 = stall_and_drain(0, 1200);
  VIDEO_FRAME_INFO_S f{};
  ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &f, -1), 0);
  EXPECT_GE(ms_since(t0), 1200 - 100);
  EXPECT_LE(ms_since(t0), 1200 + 1000);
  EXPECT_EQ(f.offsetBottom, kH);
  ASSERT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 0, &f), 0);
}

TEST_F(ViChannelTest, ViDisablingWithLentFramesReturnsQueuedOnesAtOnceAndLentOnesOnRelease) {
  constexpr int kBufs = 8;
  start_vipp(kBufs);
  start_channel(0);
  VIDEO_FRAME_INFO_S lent[2]{};
  ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &lent[0], 500), 0);
  ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &lent[1], 500), 0);
  // Let a few more frames queue up in the channel.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(board::camsim::queued_buffers(0), kBufs - 4);

  ASSERT_EQ(ZQ_MPI_VI_DisableVirChn(0, 0), 0);
  EXPECT_EQ(log_.count("Be careful! using frame is not empty!"), 1);
  EXPECT_EQ(log_.count("Be careful! remain [2] usingFrames after return all valid frames"), 1);
  // Queued frames went back at once; an Idle channel refuses new ones.
  EXPECT_TRUE(eventually([&] { return board::camsim::queued_buffers(0) >= kBufs - 3; }, 300));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GE(board::camsim::queued_buffers(0), kBufs - 3);
  for (const auto& f : lent) EXPECT_EQ(videoInputHw_GetBufferRefs(0, f.id), 1);
  VIDEO_FRAME_INFO_S f{};
  EXPECT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &f, 0), -1) << "the queue was drained";

  for (auto& l : lent) EXPECT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 0, &l), 0);
  for (const auto& l : lent) EXPECT_EQ(videoInputHw_GetBufferRefs(0, l.id), 0);
  EXPECT_TRUE(eventually([&] { return board::camsim::queued_buffers(0) >= kBufs - 1; }, 300));
  // Enabled again, the channel receives.
  ASSERT_EQ(ZQ_MPI_VI_EnableVirChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &f, 500), 0);
  ASSERT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 0, &f), 0);
}

TEST_F(ViChannelTest, ViDestroyWaitsForAFrameHeldByAnotherThreadWithoutDeadlock) {
  start_vipp(6);
  start_channel(0);
  start_channel(1);  // keeps the capture thread distributing meanwhile
  VIDEO_FRAME_INFO_S held{};
  std::atomic<bool> taken{false}, give_back{false};
  std::atomic<int> released{-1};
  std::thread holder([&] {
    if (ZQ_MPI_VI_GetFrame(0, 0, &held, 1000) != 0) return;
    taken = true;
    while (!give_back) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    released = ZQ_MPI_VI_ReleaseFrame(0, 0, &held);
  });
  ASSERT_TRUE(eventually([&] { return taken.load(); }, 2000));
  ASSERT_EQ(ZQ_MPI_VI_DisableVirChn(0, 0), 0);

  std::atomic<bool> destroyed{false};
  std::atomic<int> destroy_result{-1};
  std::thread destroyer([&] {
    destroy_result = ZQ_MPI_VI_DestoryVirChn(0, 0);
    destroyed = true;
  });
  // While the frame is out, destruction waits; the other channel still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(destroyed.load()) << "destroyed while a frame was lent";
  VIDEO_FRAME_INFO_S other{};
  EXPECT_EQ(ZQ_MPI_VI_GetFrame(0, 1, &other, 500), 0);
  EXPECT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 1, &other), 0);

  const auto t0 = Clock::now();
  give_back = true;
  const bool done = eventually([&] { return destroyed.load(); }, 1000);
  EXPECT_TRUE(done) << "destruction still blocked " << ms_since(t0) << " ms after the release";
  if (!done) {
    // A deadlocked channel cannot be torn down: end the run rather than hang.
    ADD_FAILURE() << "deadlock in DestoryVirChn";
    std::fflush(nullptr);
    _exit(1);
  }
  holder.join();
  destroyer.join();
  EXPECT_EQ(released.load(), 0);
  EXPECT_EQ(destroy_result.load(), 0);
  VIDEO_FRAME_INFO_S f{};
  EXPECT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &f, 0), static_cast<ERRORTYPE>(0xA0108047));
  EXPECT_EQ(videoInputHw_GetChannelCount(0), 1);
  EXPECT_EQ(ZQ_MPI_VI_GetFrame(0, 1, &f, 500), 0) << "the other channel keeps receiving";
  EXPECT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 1, &f), 0);
  // With the other channel stopped too, no reference to the released buffer
  // is left (while it runs, the buffer may already carry its next frame).
  ASSERT_EQ(ZQ_MPI_VI_DisableVirChn(0, 1), 0);
  EXPECT_EQ(videoInputHw_GetBufferRefs(0, held.id), 0);
}

// An application thread parked in GetFrame without a time limit on an Idle
// channel must not keep the channel's destruction waiting for ever.
TEST_F(ViChannelTest, ViDestroyWakesAReaderWaitingWithoutLimit) {
  start_vipp(6);
  start_channel(0);
  ASSERT_EQ(ZQ_MPI_VI_DisableVirChn(0, 0), 0);
  std::atomic<bool> returned{false};
  std::atomic<int> result{0};
  std::thread reader([&] {
    VIDEO_FRAME_INFO_S f{};
    result = ZQ_MPI_VI_GetFrame(0, 0, &f, -1);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned.load()) << "an Idle channel delivers nothing";
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    ZQ_MPI_VI_DestoryVirChn(0, 0);
    destroyed = true;
  });
  const bool done = eventually([&] { return destroyed.load() && returned.load(); }, 1000);
  if (!done) {
    ADD_FAILURE() << "destruction blocked by a waiting reader";
    std::fflush(nullptr);
    _exit(1);
  }
  reader.join();
  destroyer.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(videoInputHw_GetChannelCount(0), 0);
}

TEST_F(ViChannelTest, ViTunnelledChannelRefusesTheApplicationAndFeedsItsConsumer) {
  start_vipp(6);
  ASSERT_EQ(ZQ_MPI_VI_CreateVirChn(0, 0), 0);
  const MPP_CHN_S chn{MOD_ID_VI, 0, 0};
  COMP_HANDLETYPE vi = VI_GetComp(&chn);
  ASSERT_NE(vi, nullptr);
  TunnelConsumer consumer;
  ASSERT_EQ(COMP_SetupTunnel(vi, 2, consumer.handle(), 0), 0);
  ASSERT_EQ(ZQ_MPI_VI_EnableVirChn(0, 0), 0);
  ASSERT_TRUE(eventually([&] { return consumer.frames() >= 5; }, 2000));

  VIDEO_FRAME_INFO_S f{};
  EXPECT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &f, 0), static_cast<ERRORTYPE>(0xA0108009));
  EXPECT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &f, 200), static_cast<ERRORTYPE>(0xA0108009));
  f.id = 0;
  EXPECT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 0, &f), static_cast<ERRORTYPE>(0xA0108009));
  // The consumer gives every frame back: the driver keeps its buffers.
  const int n = consumer.frames();
  EXPECT_TRUE(eventually([&] { return consumer.frames() >= n + 10; }, 2000)) << "frames stopped";

  ASSERT_EQ(ZQ_MPI_VI_DisableVirChn(0, 0), 0);
  EXPECT_TRUE(eventually([&] { return board::camsim::queued_buffers(0) >= 5; }, 300));
  COMP_ResetTunnel(vi, 2, consumer.handle(), 0);
  EXPECT_EQ(ZQ_MPI_VI_DestoryVirChn(0, 0), 0);
}

TEST_F(ViChannelTest, ViCreatingAChannelTwiceLeavesTheFirstUntouched) {
  start_vipp(6);
  start_channel(0);
  EXPECT_EQ(ZQ_MPI_VI_CreateVirChn(0, 0), static_cast<ERRORTYPE>(0xA0108048));
  EXPECT_EQ(log_.count("vichn[0] has exist!!"), 1);
  EXPECT_EQ(videoInputHw_GetChannelCount(0), 1);
  VIDEO_FRAME_INFO_S f{};
  ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &f, 500), 0);
  ASSERT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 0, &f), 0);
}

TEST_F(ViChannelTest, ViDestroyingAnExecutingChannelIsRefusedAndItKeepsRunning) {
  start_vipp(6);
  start_channel(0);
  EXPECT_EQ(ZQ_MPI_VI_DestoryVirChn(0, 0), static_cast<ERRORTYPE>(0xA0108012));
  EXPECT_EQ(log_.count("fatal error! invalid Vi state[0x3]!"), 1);
  EXPECT_EQ(videoInputHw_GetChannelCount(0), 1);
  for (int i = 0; i < 3; ++i) {
    VIDEO_FRAME_INFO_S f{};
    ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &f, 500), 0) << "frame " << i;
    ASSERT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 0, &f), 0);
  }
  ASSERT_EQ(ZQ_MPI_VI_DisableVirChn(0, 0), 0);
  EXPECT_EQ(ZQ_MPI_VI_DestoryVirChn(0, 0), 0);
  EXPECT_EQ(videoInputHw_GetChannelCount(0), 0);
}

// A give-back of a frame that is not lent must change nothing: neither the
// buffer references nor what the driver holds queued.
TEST_F(ViChannelTest, ViReleasingAFrameThatIsNotLentChangesNothing) {
  start_vipp(8);
  start_channel(0);
  start_channel(1);
  VIDEO_FRAME_INFO_S first{};
  ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &first, 500), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stall_and_drain(1, 3000);
  // Channel 0 still holds queued frames; freeze what is lent: channel 0's
  // `first`, and `mine` of channel 1.
  VIDEO_FRAME_INFO_S mine{};
  ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &mine, 0), 0) << "channel 0 has queued frames";
  VIDEO_FRAME_INFO_S queued{};
  ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &queued, 0), 0);
  ASSERT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 0, &queued), 0);  // given back properly once

  VIDEO_FRAME_INFO_S forged = mine;
  forged.id = 99;
  forged.virAddr[0] = nullptr;
  VIDEO_FRAME_INFO_S other_channel = first;  // lent by channel 0, not by 1
  VIDEO_FRAME_INFO_S never{};
  never.id = static_cast<unsigned>(VI_MAX_BUFFERS);
  struct Case {
    const char* name;
    int chn;
    VIDEO_FRAME_INFO_S* frame;
  } cases[] = {
      {"given back twice", 0, &queued},
      {"forged id 99", 0, &forged},
      {"lent by another channel", 1, &other_channel},
      {"id out of the tables", 0, &never},
  };
  const auto refs_now = [] {
    std::vector<int> r;
    for (unsigned i = 0; i < VI_MAX_BUFFERS; ++i) r.push_back(videoInputHw_GetBufferRefs(0, i));
    return r;
  };
  for (Case& c : cases) {
    const std::vector<int> refs = refs_now();
    const int q = board::camsim::queued_buffers(0);
    const auto counters = board::camsim::counters();
    EXPECT_EQ(ZQ_MPI_VI_ReleaseFrame(0, c.chn, c.frame), static_cast<ERRORTYPE>(0xA0108003)) << c.name;
    EXPECT_EQ(refs_now(), refs) << c.name;
    EXPECT_EQ(board::camsim::queued_buffers(0), q) << c.name;
    EXPECT_EQ(board::camsim::counters().requeued, counters.requeued) << c.name;
  }
  EXPECT_EQ(board::camsim::counters().double_queued, 0u);
  // What is really lent still goes back.
  EXPECT_EQ(videoInputHw_GetBufferRefs(0, first.id), first.id == mine.id ? 2 : 1);
  EXPECT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 0, &first), 0);
  EXPECT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 0, &mine), 0);
}

TEST_F(ViChannelTest, ViFailedComponentCreationLeavesNoChannel) {
  start_vipp(6);
  ASSERT_EQ(COMP_SetTestComponent("OMX.Test.ViInitFails",
                                  [](COMP_HANDLETYPE) -> ERRORTYPE { return static_cast<ERRORTYPE>(0xA010800C); }),
            0);
  struct Case {
    const char* name;
    const char* component;
  } cases[] = {{"unknown component", "OMX.Test.NoSuchViChannel"}, {"init fails", "OMX.Test.ViInitFails"}};
  for (const Case& c : cases) {
    ZQ_MPI_VI_SetChnComponentName(c.component);
    const ERRORTYPE r = ZQ_MPI_VI_CreateVirChn(0, 0);
    EXPECT_NE(r, 0) << c.name;
    EXPECT_NE(r, static_cast<ERRORTYPE>(0xA0108048)) << c.name;
    EXPECT_EQ(videoInputHw_GetChannelCount(0), 0) << c.name;
    VIDEO_FRAME_INFO_S f{};
    EXPECT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &f, 0), static_cast<ERRORTYPE>(0xA0108047)) << c.name;
    EXPECT_EQ(ZQ_MPI_VI_DestoryVirChn(0, 0), static_cast<ERRORTYPE>(0xA0108047)) << c.name;
  }
  COMP_SetTestComponent("OMX.Test.ViInitFails", nullptr);
  // With the real component the same channel is then created normally.
  ZQ_MPI_VI_SetChnComponentName(nullptr);
  start_channel(0);
  VIDEO_FRAME_INFO_S f{};
  ASSERT_EQ(ZQ_MPI_VI_GetFrame(0, 0, &f, 500), 0);
  ASSERT_EQ(ZQ_MPI_VI_ReleaseFrame(0, 0, &f), 0);
}

}  // namespace
