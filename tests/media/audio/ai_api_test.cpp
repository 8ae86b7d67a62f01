// Audio input API end to end: device layer, capture thread and channel
// component over the simulated sound card.
#include <thread>

#include "audio/audio_hw.h"
#include "audio/mpi_ai.h"
#include "component/AIChannel_Component.h"
#include "sim_card.h"

namespace {

class AiApi : public ::testing::Test {
 protected:
  void SetUp() override {
    tone_ = card_.sim() + "/tone.wav";
    ASSERT_EQ(SimCard::sh("sox -n -r 8000 -c 1 -b 16 '" + tone_ + "' synth 6 sine 440 vol 0.5"), 0);
    card_.stream("c0d0-capture", {{"file", tone_}, {"speed", "10"}, {"loop", "1"}});
    ASSERT_EQ(audioHw_Construct(), 0);
  }
  void TearDown() override { audioHw_Destruct(); }
  AIO_ATTR_S attr() {
    AIO_ATTR_S a{};
    a.mSampleRate = 8000;
    a.mBitWidth = 1;
    a.mChnCnt = 1;
    return a;
  }
  SimCard card_;
  std::string tone_;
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
  // x10 pacing: 12.8 ms per period on average.
  double avg = double(pts.back() - pts.front()) / double(pts.size() - 1);
  EXPECT_NEAR(avg, 12800, 3000);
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
  AI_CHANNEL_S* chn = nullptr;
  ASSERT_EQ(audioHw_AI_SearchChn(0, 3, &chn), 0);
  COMP_HANDLETYPE comp = chn->mpComp;
  std::atomic<bool> done{false};
  std::thread destroyer([&] {
    ZQ_MPI_AI_DestroyChn(0, 3);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());  // waits for the frame
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), static_cast<uint8_t*>(f.mpAddr)));
  COMP_BUFFERHEADERTYPE h{};
  h.tunnelBuffer = &f;
  h.outputPortIndex = AI_CHN_PORT_INDEX_OUT_AO;  // give the frame back
  comp->FillThisBuffer(comp, &h);
  destroyer.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(audioHw_AI_IsEnabled(0), 0);
}

TEST_F(AiApi, PoolGrowsWithoutGetFrameThenDrops) {
  AIO_ATTR_S a = attr();
  ASSERT_EQ(ZQ_MPI_AI_SetPubAttr(0, &a), 0);
  ASSERT_EQ(ZQ_MPI_AI_CreateChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_AI_EnableChn(0, 0), 0);
  AI_CHANNEL_S* chn = nullptr;
  ASSERT_EQ(audioHw_AI_SearchChn(0, 0, &chn), 0);
  // Unpaced would be quicker, but x10 keeps the thread realistic: 105
  // periods take about 1.4 s.
  for (int i = 0; i < 200 && AIChannel_GetDroppedFrames(chn->mpComp) < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(AIChannel_GetPoolNodeCount(chn->mpComp), 100);
  EXPECT_GE(AIChannel_GetDroppedFrames(chn->mpComp), 3);
  ASSERT_EQ(ZQ_MPI_AI_DisableChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_AI_DestroyChn(0, 0), 0);
}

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
