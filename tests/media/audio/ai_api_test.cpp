// Audio input API end to end: device layer, capture thread and channel
// component over the simulated sound card.
#include <algorithm>
#include <cstring>
#include <thread>

#include "audio/audio_hw.h"
#include "audio/mpi_ai.h"
#include "audio/pcmBufferManager_testing.h"
#include "component/AIChannel_Component.h"
#include "mpp/mm_component_audio.h"
#include "mpp/mpi_sys.h"
#include "capture_fixture.h"

namespace {

class AiApi : public ::testing::Test {
 protected:
  void SetUp() override {
    tone_ = card_.sim() + "/tone.wav";
    ASSERT_EQ(SimCard::sh("sox -n -r 8000 -c 1 -b 16 '" + tone_ + "' synth 6 sine 440 vol 0.5"), 0);
    card_.stream("c0d0-capture", {{"file", tone_}, {"speed", "10"}, {"loop", "1"}});
    log_ = card_.sim() + "/mpp.log";
    setenv("BELLCAM_MPP_LOG", log_.c_str(), 1);
    AI_RegisterSysModule();
    ASSERT_EQ(audioHw_Construct(), 0);
  }
  void TearDown() override {
    audioHw_Destruct();
    unsetenv("BELLCAM_MPP_LOG");
  }
  std::string log_text() const { return SimCard::run("cat '" + log_ + "'"); }
  AI_CHANNEL_S* channel(int chn) {
    AI_CHANNEL_S* c = nullptr;
    audioHw_AI_SearchChn(0, chn, &c);
    return c;
  }
  AIO_ATTR_S attr() {
    AIO_ATTR_S a{};
    a.mSampleRate = 8000;
    a.mBitWidth = 1;
    a.mChnCnt = 1;
    return a;
  }
  SimCard card_;
  std::string tone_;
  std::string log_;
};

TEST_F(AiApi, BadInputs) {
  AUDIO_FRAME_S f{};
  EXPECT_EQ(ZQ_MPI_AI_CreateChn(2, 0), static_cast<ERRORTYPE>(0xA0158001));
  EXPECT_EQ(ZQ_MPI_AI_GetFrame(2, 0, &f, nullptr, 0), static_cast<ERRORTYPE>(0xA0158001));
  EXPECT_EQ(ZQ_MPI_AI_CreateChn(0, 16), static_cast<ERRORTYPE>(0xA0158002));
  EXPECT_EQ(ZQ_MPI_AI_Enable(0), static_cast<ERRORTYPE>(0xA0158007));
  EXPECT_EQ(audioHw_AO_Enable(0), static_cast<ERRORTYPE>(0xA0168007));
  EXPECT_EQ(ZQ_MPI_AI_CreateChn(0, 0), static_cast<ERRORTYPE>(0xA0158005));
  EXPECT_EQ(ZQ_MPI_AI_SetPubAttr(0, nullptr), static_cast<ERRORTYPE>(0xA0158003));
  EXPECT_EQ(ZQ_MPI_AI_GetFrame(0, 0, &f, nullptr, 0), static_cast<ERRORTYPE>(0xA0158005));
}

TEST_F(AiApi, CapturedFramesArePeriodsOfTheFile) {
  AIO_ATTR_S a = attr();
  ASSERT_EQ(ZQ_MPI_AI_SetPubAttr(0, &a), 0);
  ASSERT_EQ(ZQ_MPI_AI_CreateChn(0, 0), 0);
  EXPECT_EQ(ZQ_MPI_AI_CreateChn(0, 0), static_cast<ERRORTYPE>(0xA0158004));
  AUDIO_FRAME_S f{};
  EXPECT_EQ(ZQ_MPI_AI_ReleaseFrame(0, 0, &f, nullptr), static_cast<ERRORTYPE>(0xA0158003));
  ASSERT_EQ(ZQ_MPI_AI_EnableChn(0, 0), 0);
  EXPECT_EQ(ZQ_MPI_AI_ResetChn(0, 0), static_cast<ERRORTYPE>(0xA0158009));
  std::vector<uint8_t> want = SimCard::raw_of(tone_);
  std::vector<uint64_t> pts;
  std::vector<uint8_t> got;
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(ZQ_MPI_AI_GetFrame(0, 0, &f, nullptr, 2000), 0) << i;
    EXPECT_EQ(f.mLen, 2048u);
    pts.push_back(f.mCapturePts);
    got.insert(got.end(), static_cast<uint8_t*>(f.mpAddr), static_cast<uint8_t*>(f.mpAddr) + f.mLen);
    ASSERT_EQ(ZQ_MPI_AI_ReleaseFrame(0, 0, &f, nullptr), 0);
  }
  // Periods are consecutive stretches of the file (whichever came first).
  auto at = std::search(want.begin(), want.end(), got.begin(), got.begin() + 2048);
  ASSERT_NE(at, want.end());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), at));
  // x10 pacing: 12.8 ms per period. Each stamp is taken when its read
  // returns, so a wake-up that a busy host delays makes one step long and
  // the next short: the median step is judged, which such stamps do not
  // move.
  std::vector<double> steps;
  for (size_t i = 1; i < pts.size(); ++i) steps.push_back(double(pts[i] - pts[i - 1]));
  std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
  EXPECT_NEAR(steps[steps.size() / 2], 12800, 3000);
  ASSERT_EQ(ZQ_MPI_AI_DisableChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_AI_DestroyChn(0, 0), 0);
  EXPECT_EQ(audioHw_AI_IsEnabled(0), 0);
  EXPECT_EQ(card_.status("c0d0-capture")["open"], "0");
}

TEST_F(AiApi, AecWithoutReferenceCardFailsAndLeavesNothingOpen) {
  AIO_ATTR_S a = attr();
  a.mAecEnable = 1;
  ASSERT_EQ(ZQ_MPI_AI_SetPubAttr(0, &a), 0);
  EXPECT_EQ(ZQ_MPI_AI_Enable(0), -1);
  EXPECT_EQ(card_.status("c0d0-capture")["open"], "0");
  EXPECT_EQ(audioHw_AI_IsEnabled(0), 0);
}

TEST_F(AiApi, AecAtUnsupportedRateIsRefused) {
  card_.stream("c0d0-capture", {{"file", tone_}, {"speed", "10"}});
  card_.stream("c1d0-capture", {{"file", tone_}, {"speed", "10"}});
  AIO_ATTR_S a = attr();
  a.mSampleRate = 44100;
  a.mAecEnable = 1;
  ASSERT_EQ(ZQ_MPI_AI_SetPubAttr(0, &a), 0);
  EXPECT_EQ(ZQ_MPI_AI_Enable(0), -1);
  EXPECT_EQ(card_.status("c0d0-capture")["open"], "0");
  EXPECT_EQ(card_.status("c1d0-capture")["open"], "0");
}

TEST_F(AiApi, HeldFrameStaysReadableUntilReleasedAtDestroy) {
  AIO_ATTR_S a = attr();
  ASSERT_EQ(ZQ_MPI_AI_SetPubAttr(0, &a), 0);
  ASSERT_EQ(ZQ_MPI_AI_CreateChn(0, 3), 0);
  ASSERT_EQ(ZQ_MPI_AI_EnableChn(0, 3), 0);
  AUDIO_FRAME_S f{};
  ASSERT_EQ(ZQ_MPI_AI_GetFrame(0, 3, &f, nullptr, 2000), 0);
  std::vector<uint8_t> copy(static_cast<uint8_t*>(f.mpAddr), static_cast<uint8_t*>(f.mpAddr) + f.mLen);
  std::atomic<bool> done{false};
  std::thread destroyer([&] {
    EXPECT_EQ(ZQ_MPI_AI_DestroyChn(0, 3), 0);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());  // waits for the frame
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), static_cast<uint8_t*>(f.mpAddr)));
  // The application gives it back the ordinary way.
  EXPECT_EQ(ZQ_MPI_AI_ReleaseFrame(0, 3, &f, nullptr), 0);
  destroyer.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(audioHw_AI_IsEnabled(0), 0);
  EXPECT_EQ(card_.status("c0d0-capture")["open"], "0");
  // Freed from Loaded: the framework has nothing to warn about.
  EXPECT_EQ(log_text().find("Calling FreeHandle in state"), std::string::npos);
}

// Periods that nobody takes: the pool grows by one frame per period up to
// 100, then periods are refused and counted. The card stops after `end`
// periods. Periods read before the channel executes are turned away
// uncounted; how many that is depends on the host's speed, so the card's
// own count when EnableChn returns (kept current by live_count) bounds them.
struct PoolCase {
  const char* end;
  const char* speed;
  int nodes;
};

class AiPool : public AiApi, public ::testing::WithParamInterface<PoolCase> {};

TEST_P(AiPool, GrowsWithoutGetFrameThenDrops) {
  card_.stream("c0d0-capture", {{"file", tone_}, {"speed", GetParam().speed}, {"loop", "1"},
                                {"end", GetParam().end}, {"live_count", "1"}});
  AIO_ATTR_S a = attr();
  ASSERT_EQ(ZQ_MPI_AI_SetPubAttr(0, &a), 0);
  ASSERT_EQ(ZQ_MPI_AI_CreateChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_AI_EnableChn(0, 0), 0);
  const std::string read_at_enable = card_.status("c0d0-capture")["periods"];
  const int early = read_at_enable.empty() ? 0 : std::stoi(read_at_enable);
  COMP_HANDLETYPE comp = channel(0)->mpComp;
  // Until the card has stopped and the thread has delivered everything.
  int last = -1;
  for (int i = 0; i < 400; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const int now = AIChannel_GetPoolNodeCount(comp) + AIChannel_GetDroppedFrames(comp);
    if (now == last && log_text().find("read error") != std::string::npos) break;
    last = now;
  }
  const int periods = std::stoi(GetParam().end);
  const int nodes = AIChannel_GetPoolNodeCount(comp);
  const int dropped = AIChannel_GetDroppedFrames(comp);
  EXPECT_LE(nodes + dropped, periods) << "a period counted twice";
  EXPECT_GE(nodes + dropped, periods - early) << "a period lost while the channel executed";
  EXPECT_EQ(nodes, std::min(nodes + dropped, 100)) << "the pool grows to 100 and no further";
  if (GetParam().nodes == 100) {
    ASSERT_GT(nodes + dropped, 100) << "the card read " << early << " periods before the channel ran";
    EXPECT_EQ(nodes, 100);
    // A further period is refused with "buffer full".
    std::vector<uint8_t> data(2048);
    AUDIO_FRAME_S f{};
    f.mpAddr = data.data();
    f.mLen = 2048;
    COMP_BUFFERHEADERTYPE h{};
    h.tunnelBuffer = &f;
    h.outputPortIndex = AI_CHN_PORT_INDEX_CAP_IN;
    EXPECT_EQ(comp->EmptyThisBuffer(comp, &h), static_cast<ERRORTYPE>(0xA015800F));
    EXPECT_EQ(AIChannel_GetDroppedFrames(comp), dropped + 1);
  }
  ASSERT_EQ(ZQ_MPI_AI_DisableChn(0, 0), 0);
  // Frames still valid in the pool do not hold up destruction.
  ASSERT_EQ(ZQ_MPI_AI_DestroyChn(0, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Periods, AiPool,
                         ::testing::Values(PoolCase{"17", "2", 17}, PoolCase{"110", "4", 100}),
                         [](const auto& info) { return std::string("End") + info.param.end; });

TEST_F(AiApi, AecOnTwoChannelCaptureDeliversNothing) {
  card_.stream("c1d0-capture", {{"file", tone_}, {"speed", "10"}, {"loop", "1"}});
  AIO_ATTR_S a = attr();
  a.mChnCnt = 2;
  a.mAecEnable = 1;
  ASSERT_EQ(ZQ_MPI_AI_SetPubAttr(0, &a), 0);
  ASSERT_EQ(ZQ_MPI_AI_CreateChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_AI_EnableChn(0, 0), 0);
  AUDIO_FRAME_S f{};
  EXPECT_EQ(ZQ_MPI_AI_GetFrame(0, 0, &f, nullptr, 600), static_cast<ERRORTYPE>(0xA015800E));
  EXPECT_NE(log_text().find("aec_invalid_chl_number:2"), std::string::npos);
  ASSERT_EQ(ZQ_MPI_AI_DisableChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_AI_DestroyChn(0, 0), 0);
}

// With and without the priming recording: without it the stat failure is
// logged and the canceller is made at the first period instead; either way
// the capture runs, and destroying the last channel closes both captures.
class AiPriming : public AiApi, public ::testing::WithParamInterface<bool> {};

TEST_P(AiPriming, CaptureRunsAndDestroyClosesBothCaptures) {
  const bool primed = GetParam();
  if (primed) {
    std::filesystem::create_directories(card_.path() + "/usr/res/sounds");
    ASSERT_EQ(SimCard::sh("sox -n -t s16 -r 8000 -c 1 '" + card_.path() +
                          "/usr/res/sounds/aec_init_ref_8k_16bit.pcm' synth 1 pinknoise vol 0.3"),
              0);
  }
  card_.stream("c1d0-capture", {{"file", tone_}, {"speed", "10"}, {"loop", "1"}});
  AIO_ATTR_S a = attr();
  a.mAecEnable = 1;
  a.mAecDelay = 40;
  ASSERT_EQ(ZQ_MPI_AI_SetPubAttr(0, &a), 0);
  ASSERT_EQ(ZQ_MPI_AI_CreateChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_AI_EnableChn(0, 0), 0);
  for (int i = 0; i < 3; ++i) {
    AUDIO_FRAME_S f{};
    ASSERT_EQ(ZQ_MPI_AI_GetFrame(0, 0, &f, nullptr, 2000), 0) << i;
    EXPECT_EQ(f.mLen, 2048u);
    ASSERT_EQ(ZQ_MPI_AI_ReleaseFrame(0, 0, &f, nullptr), 0);
  }
  EXPECT_EQ(card_.status("c1d0-capture")["open"], "1");
  ASSERT_EQ(ZQ_MPI_AI_DestroyChn(0, 0), 0);  // from Executing
  EXPECT_EQ(audioHw_AI_IsEnabled(0), 0);
  EXPECT_EQ(card_.status("c0d0-capture")["open"], "0");
  EXPECT_EQ(card_.status("c1d0-capture")["open"], "0");
  const std::string text = log_text();
  const bool statFail =
      text.find("get /usr/res/sounds/aec_init_ref_8k_16bit.pcm file stat fail.") != std::string::npos;
  EXPECT_EQ(statFail, !primed);
  EXPECT_EQ(text.find("aec_to_init:8000-40") != std::string::npos, !primed);
  EXPECT_NE(text.find("aec_released"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(File, AiPriming, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Present" : "Missing"; });

TEST_F(AiApi, PlaybackOfOnePeriodIsAWavOfTheSameSamples) {
  const std::string out = card_.sim() + "/out.wav";
  card_.stream("c0d0-playback", {{"file", out}, {"speed", "0"}});
  AIO_ATTR_S a = attr();
  ASSERT_EQ(AudioHw_AO_SetPubAttr(0, &a), 0);
  ASSERT_EQ(audioHw_AO_Enable(0), 0);
  std::vector<uint8_t> data(2048);
  for (size_t i = 0; i < data.size(); i += 2) {
    const int16_t v = static_cast<int16_t>((i * 37) % 20000 - 10000);
    std::memcpy(&data[i], &v, 2);
  }
  // Attributes given while playing are not taken over.
  AIO_ATTR_S other = attr();
  other.mSampleRate = 16000;
  EXPECT_EQ(AudioHw_AO_SetPubAttr(0, &other), 0);
  EXPECT_EQ(audioHw_AO_FillPcmRingBuf(0, data.data(), 2048), 0);
  ASSERT_EQ(audioHw_AO_Disable(0, 1), 0);
  EXPECT_EQ(card_.status("c0d0-playback")["periods"], "1");  // 1024 frames
  EXPECT_EQ(SimCard::run("sox --i -r '" + out + "'"), "8000\n");
  EXPECT_EQ(SimCard::run("sox --i -c '" + out + "'"), "1\n");
  EXPECT_EQ(SimCard::run("sox --i -s '" + out + "'"), "1024\n");
  EXPECT_EQ(SimCard::raw_of(out), data);
}

TEST_F(AiApi, DestroyDoesNotWaitForAReferenceCardThatDeliversNothing) {
  // One reference period takes 12.8 s: the first turn's reader is still
  // waiting for it when the channel goes.
  card_.stream("c1d0-capture", {{"file", tone_}, {"speed", "0.01"}});
  AIO_ATTR_S a = attr();
  a.mAecEnable = 1;
  ASSERT_EQ(ZQ_MPI_AI_SetPubAttr(0, &a), 0);
  const int threads = capture_fixture::thread_count();
  ASSERT_EQ(ZQ_MPI_AI_CreateChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_AI_EnableChn(0, 0), 0);
  AUDIO_FRAME_S f{};
  EXPECT_EQ(ZQ_MPI_AI_GetFrame(0, 0, &f, nullptr, 300), static_cast<ERRORTYPE>(0xA015800E));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(ZQ_MPI_AI_DestroyChn(0, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_LE(capture_fixture::thread_count_back_to(threads), threads);  // capture thread and reader joined
  EXPECT_EQ(card_.status("c0d0-capture")["open"], "0");
  EXPECT_EQ(card_.status("c1d0-capture")["open"], "0");
}

TEST_F(AiApi, WithoutTheRegisteredComponentNoChannelIsMade) {
  AIO_ATTR_S a = attr();
  ASSERT_EQ(ZQ_MPI_AI_SetPubAttr(0, &a), 0);
  COMP_RegisterAIChannelInit(nullptr);
  EXPECT_EQ(ZQ_MPI_AI_CreateChn(0, 0), static_cast<ERRORTYPE>(0xA015800C));
  EXPECT_EQ(audioHw_AI_SearchChn(0, 0, nullptr), -1);
  AI_RegisterSysModule();
  EXPECT_EQ(ZQ_MPI_AI_CreateChn(0, 0), 0);
  // Found through the system layer's lookup as well (binding uses it).
  MPP_CHN_S chn{MOD_ID_AI, 0, 0};
  COMP_HANDLETYPE comp = nullptr;
  SYS_GetComp(&chn, &comp);
  EXPECT_EQ(comp, channel(0)->mpComp);
  ASSERT_EQ(ZQ_MPI_AI_DestroyChn(0, 0), 0);
}

// A channel whose frame pools cannot be made is not made at all: CreateChn
// reports out of memory, nothing of the attempt is left (no channel, no
// thread, no pool; the device as it was), and the same channel can be made
// once memory is there again.
struct PoolFailCase {
  const char* name;
  int poolsBeforeFailure;  // 0: the capture pool fails, 1: the reference pool
  const char* message;
  bool deviceEnabledBefore;
};

class AiPoolFailure : public AiApi, public ::testing::WithParamInterface<PoolFailCase> {
 protected:
  void TearDown() override {
    pcmBufMgrSetCreateFailure(-1);
    AiApi::TearDown();
  }
};

TEST_P(AiPoolFailure, CreateChnFailsAndLeavesNoChannel) {
  const PoolFailCase& c = GetParam();
  AIO_ATTR_S a = attr();
  ASSERT_EQ(ZQ_MPI_AI_SetPubAttr(0, &a), 0);
  if (c.deviceEnabledBefore) {
    ASSERT_EQ(ZQ_MPI_AI_Enable(0), 0);
  }
  const int threads = capture_fixture::thread_count();
  pcmBufMgrSetCreateFailure(c.poolsBeforeFailure);
  EXPECT_EQ(ZQ_MPI_AI_CreateChn(0, 0), static_cast<ERRORTYPE>(0xA015800C));
  pcmBufMgrSetCreateFailure(-1);

  AUDIO_FRAME_S f{};
  EXPECT_EQ(ZQ_MPI_AI_GetFrame(0, 0, &f, nullptr, 0), static_cast<ERRORTYPE>(0xA0158005));
  EXPECT_EQ(ZQ_MPI_AI_EnableChn(0, 0), static_cast<ERRORTYPE>(0xA0158005));
  EXPECT_EQ(audioHw_AI_SearchChn(0, 0, nullptr), -1);
  EXPECT_EQ(audioHw_AI_IsEnabled(0), c.deviceEnabledBefore ? 1 : 0);
  EXPECT_EQ(card_.status("c0d0-capture")["open"], c.deviceEnabledBefore ? "1" : "0");
  EXPECT_LE(capture_fixture::thread_count_back_to(threads), threads);  // worker (and capture thread) joined
  const std::string text = log_text();
  EXPECT_NE(text.find(c.message), std::string::npos) << text;
  EXPECT_NE(text.find("Ai chn happen ErrorEvent with data[0xa015800c, 0]"), std::string::npos);

  ASSERT_EQ(ZQ_MPI_AI_CreateChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_AI_EnableChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_AI_GetFrame(0, 0, &f, nullptr, 2000), 0);
  EXPECT_EQ(f.mLen, 2048u);
  ASSERT_EQ(ZQ_MPI_AI_ReleaseFrame(0, 0, &f, nullptr), 0);
  ASSERT_EQ(ZQ_MPI_AI_DestroyChn(0, 0), 0);
  EXPECT_EQ(audioHw_AI_IsEnabled(0), 0);
  EXPECT_EQ(card_.status("c0d0-capture")["open"], "0");
}

INSTANTIATE_TEST_SUITE_P(
    Pools, AiPoolFailure,
    ::testing::Values(PoolFailCase{"Capture", 0, ": pcmBufMgrCreate error!", false},
                      PoolFailCase{"Reference", 1, "play pcmBufMgrCreate error!", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AiApi, DestructStopsAnEnabledDevice) {
  AIO_ATTR_S a = attr();
  ASSERT_EQ(ZQ_MPI_AI_SetPubAttr(0, &a), 0);
  ASSERT_EQ(ZQ_MPI_AI_Enable(0), 0);
  EXPECT_EQ(ZQ_MPI_AI_Enable(0), 0);
  EXPECT_EQ(card_.status("c0d0-capture")["opens"], "1");
  EXPECT_EQ(audioHw_Destruct(), 0);
  EXPECT_EQ(card_.status("c0d0-capture")["open"], "0");
  ASSERT_EQ(audioHw_Construct(), 0);
}

}  // namespace
