// An audio input channel bound through the system layer to a consumer
// component: a small stand-in encoder or output component, found through
// the system layer's lookup, records what the channel passes on.
#include <mutex>
#include <thread>

#include "audio/audio_hw.h"
#include "audio/mpi_ai.h"
#include "component/AIChannel_Component.h"
#include "mpp/mpi_sys.h"
#include "mpp/mpi_sys_modules.h"
#include "sim_card.h"

namespace {

// Stand-in consumer: accepts the tunnel, copies every frame it is given
// and, as an output component does, gives frames back through the
// channel's FillThisBuffer when `giveBack` is set.
struct Consumer {
  COMP_COMPONENTTYPE comp{};
  bool giveBack = false;
  COMP_HANDLETYPE peer = nullptr;
  uint32_t peerPort = 0, myPort = 0;
  std::mutex m;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint32_t> inPorts;

  Consumer() {
    comp.privateData = this;
    comp.GetState = [](COMP_HANDLETYPE, COMP_STATETYPE* s) {
      *s = COMP_StateIdle;
      return ERRORTYPE(0);
    };
    comp.ComponentTunnelRequest = [](COMP_HANDLETYPE h, uint32_t port, COMP_HANDLETYPE peer,
                                     uint32_t peerPort, COMP_TUNNELSETUPTYPE*) {
      auto* c = static_cast<Consumer*>(h->privateData);
      c->peer = peer;
      c->peerPort = peerPort;
      c->myPort = port;
      return ERRORTYPE(0);
    };
    comp.EmptyThisBuffer = [](COMP_HANDLETYPE h, COMP_BUFFERHEADERTYPE* hdr) {
      auto* c = static_cast<Consumer*>(h->privateData);
      auto* f = static_cast<AUDIO_FRAME_S*>(hdr->tunnelBuffer);
      {
        std::lock_guard<std::mutex> lock(c->m);
        const auto* p = static_cast<const uint8_t*>(f->mpAddr);
        c->frames.emplace_back(p, p + f->mLen);
        c->inPorts.push_back(hdr->inputPortIndex);
      }
      if (c->giveBack) {
        COMP_BUFFERHEADERTYPE back{};
        back.tunnelBuffer = f;
        back.outputPortIndex = hdr->outputPortIndex;
        back.inputPortIndex = hdr->inputPortIndex;
        c->peer->FillThisBuffer(c->peer, &back);
      }
      return ERRORTYPE(0);
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return frames.size();
  }
};

Consumer* g_consumer = nullptr;
COMP_HANDLETYPE lookup_consumer(const MPP_CHN_S*) { return g_consumer != nullptr ? &g_consumer->comp : nullptr; }

struct TunnelCase {
  MPP_MODULE_ID dst;
  uint32_t aiPort;    // the channel's output port
  uint32_t peerPort;  // the consumer's input port
  bool giveBack;
  const char* name;
};

class AiTunnel : public ::testing::TestWithParam<TunnelCase> {
 protected:
  void SetUp() override {
    tone_ = card_.sim() + "/tone.wav";
    ASSERT_EQ(SimCard::sh("sox -n -r 8000 -c 1 -b 16 '" + tone_ + "' synth 6 sine 440 vol 0.5"), 0);
    card_.stream("c0d0-capture", {{"file", tone_}, {"speed", "10"}, {"loop", "1"}});
    AI_RegisterSysModule();
    ASSERT_EQ(audioHw_Construct(), 0);
    consumer_.giveBack = GetParam().giveBack;
    g_consumer = &consumer_;
    SYS_SetCompLookup(GetParam().dst, lookup_consumer);
  }
  void TearDown() override {
    audioHw_Destruct();
    SYS_SetCompLookup(GetParam().dst, nullptr);
    g_consumer = nullptr;
  }
  SimCard card_;
  std::string tone_;
  Consumer consumer_;
};

TEST_P(AiTunnel, PeriodsGoToTheBoundConsumer) {
  const TunnelCase& tc = GetParam();
  AIO_ATTR_S a{};
  a.mSampleRate = 8000;
  a.mBitWidth = 1;
  a.mChnCnt = 1;
  ASSERT_EQ(ZQ_MPI_AI_SetPubAttr(0, &a), 0);
  ASSERT_EQ(ZQ_MPI_AI_CreateChn(0, 0), 0);
  const MPP_CHN_S ai{MOD_ID_AI, 0, 0}, peer{tc.dst, 0, 0};
  ASSERT_EQ(ZQ_MPI_SYS_Bind(&ai, &peer), 0);
  EXPECT_EQ(consumer_.myPort, tc.peerPort);
  // One output tunnel at a time.
  const MPP_CHN_S other{tc.dst == MOD_ID_AENC ? MOD_ID_AO : MOD_ID_AENC, 0, 0};
  const MPP_MODULE_ID otherMod = tc.dst == MOD_ID_AENC ? MOD_ID_AO : MOD_ID_AENC;
  SYS_SetCompLookup(otherMod, lookup_consumer);
  EXPECT_NE(ZQ_MPI_SYS_Bind(&ai, &other), 0);
  SYS_SetCompLookup(otherMod, nullptr);

  ASSERT_EQ(ZQ_MPI_AI_EnableChn(0, 0), 0);
  AUDIO_FRAME_S f{};
  EXPECT_EQ(ZQ_MPI_AI_GetFrame(0, 0, &f, nullptr, 0), static_cast<ERRORTYPE>(0xA0158009));
  for (int i = 0; i < 300 && consumer_.count() < 8; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(ZQ_MPI_AI_DisableChn(0, 0), 0);
  ASSERT_GE(consumer_.count(), 8u);

  // Consecutive periods of the file, each whole, on the consumer's port.
  std::vector<uint8_t> want = SimCard::raw_of(tone_);
  std::vector<uint8_t> got;
  for (size_t i = 0; i < consumer_.frames.size(); ++i) {
    ASSERT_EQ(consumer_.frames[i].size(), 2048u);
    EXPECT_EQ(consumer_.inPorts[i], tc.peerPort);
    got.insert(got.end(), consumer_.frames[i].begin(), consumer_.frames[i].end());
  }
  want.insert(want.end(), want.begin(), want.end());  // the file loops
  auto at = std::search(want.begin(), want.end(), got.begin(), got.begin() + 2048);
  ASSERT_NE(at, want.end());
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + std::min(got.size(), size_t(want.end() - at)), at));
  // Every frame came back to the pool: it never grew past its 16 frames.
  AI_CHANNEL_S* chn = nullptr;
  ASSERT_EQ(audioHw_AI_SearchChn(0, 0, &chn), 0);
  EXPECT_EQ(AIChannel_GetPoolNodeCount(chn->mpComp), 16);

  ASSERT_EQ(ZQ_MPI_SYS_UnBind(&ai, &peer), 0);
  // Untunnelled again: the application may take frames (one not yet
  // passed on when the channel stopped may still be there) and gives them
  // back before the channel goes.
  const ERRORTYPE got_frame = ZQ_MPI_AI_GetFrame(0, 0, &f, nullptr, 0);
  EXPECT_TRUE(got_frame == 0 || got_frame == static_cast<ERRORTYPE>(0xA015800E)) << std::hex << got_frame;
  if (got_frame == 0) {
    EXPECT_EQ(ZQ_MPI_AI_ReleaseFrame(0, 0, &f, nullptr), 0);
  }
  ASSERT_EQ(ZQ_MPI_AI_DestroyChn(0, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Consumers, AiTunnel,
    ::testing::Values(TunnelCase{MOD_ID_AENC, 2, 0, false, "Encoder"},
                      TunnelCase{MOD_ID_AO, 3, 1, true, "Output"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
