// Audio decoder with a tunnelled upstream: a stand-in demux output port
// that takes the decoder's bitstream offers (FillThisBuffer) and hands them
// back filled or empty (EmptyThisBuffer). Judged: packets decode through
// the tunnel, and destroying the channel while the upstream still holds
// the offered buffer finishes once the buffer comes back.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "adec_fixture.h"
#include "aenc_lib/AudioEncCodec.h"
#include "component/AudioDec_Component.h"
#include "mpp/demux_packet.h"

namespace {

using adec_fixture::AdecTest;

// The upstream: one output port with a G.711 A-law stream description.
struct FakeDemux {
  COMP_COMPONENTTYPE comp{};
  AudioStreamInfo info{};
  std::mutex m;
  std::condition_variable cv;
  int offers = 0;
  DemuxPacket held{};

  static FakeDemux* of(COMP_HANDLETYPE h) { return static_cast<FakeDemux*>(h->privateData); }

  FakeDemux() {
    info.eCodecFormat = AUDIO_CODEC_FORMAT_G711A;
    info.nSampleRate = 8000;
    info.nChannelNum = 1;
    info.nBitsPerSample = 16;
    comp.privateData = this;
    comp.GetConfig = [](COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* cfg) -> ERRORTYPE {
      if (index == COMP_IndexParamPortDefinition) {
        auto* p = static_cast<COMP_PARAM_PORTDEFINITIONTYPE*>(cfg);
        p->direction = COMP_DirOutput;
        p->domain = COMP_PortDomainAudio;
      } else if (index == COMP_IndexVendorPortExtraDefine) {
        static_cast<COMP_PARAM_PORTEXTRADEFINITIONTYPE*>(cfg)->info = &of(h)->info;
      }
      return SUCCESS;
    };
    comp.SetConfig = [](COMP_HANDLETYPE, COMP_INDEXTYPE, void*) -> ERRORTYPE { return SUCCESS; };
    comp.FillThisBuffer = [](COMP_HANDLETYPE h, COMP_BUFFERHEADERTYPE* b) -> ERRORTYPE {
      FakeDemux* f = of(h);
      std::lock_guard<std::mutex> lock(f->m);
      f->held = *static_cast<DemuxPacket*>(b->tunnelBuffer);
      ++f->offers;
      f->cv.notify_all();
      return SUCCESS;
    };
  }

  // Waits for offer number n (bounded, so a lost offer fails the test).
  bool wait_offer(int n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return offers >= n; });
  }

  // Hands the held offer back: `data` written into its segments, or
  // nothing (length -1).
  ERRORTYPE hand_back(COMP_HANDLETYPE adec, const std::vector<uint8_t>* data, int64_t ts) {
    DemuxPacket p;
    {
      std::lock_guard<std::mutex> lock(m);
      p = held;
    }
    if (data == nullptr) {
      p.nLength = -1;
      p.nNeedLen = 100;
    } else {
      const int n = static_cast<int>(data->size());
      const int first = std::min(n, p.nBufSize0);
      std::memcpy(p.pBuf0, data->data(), first);
      if (n > first) std::memcpy(p.pBuf1, data->data() + first, n - first);
      p.nLength = n;
      p.nTimeStamp = ts;
    }
    COMP_BUFFERHEADERTYPE h{};
    h.tunnelBuffer = &p;
    h.inputPortIndex = ADEC_PORT_INDEX_IN;
    return adec->EmptyThisBuffer(adec, &h);
  }
};

TEST_F(AdecTest, TunnelledInputDecodesAndDestroyWaitsForTheOffer) {
  FakeDemux demux;
  const ADEC_CHN_ATTR_S a{PT_G711A, 8000, 1, 0, 16, 0};
  ASSERT_EQ(ZQ_MPI_ADEC_CreateChn(0, &a), 0);
  MPP_CHN_S mc{MOD_ID_ADEC, 0, 0};
  COMP_HANDLETYPE adec = ADEC_GetComp(&mc);
  COMP_TUNNELSETUPTYPE setup{0, 1};
  ASSERT_EQ(adec->ComponentTunnelRequest(adec, ADEC_PORT_INDEX_IN, &demux.comp, 0, &setup), 0);
  ASSERT_EQ(ZQ_MPI_ADEC_StartRecvStream(0), 0);

  ASSERT_TRUE(demux.wait_offer(1));
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = G711aCompress(static_cast<int16_t>(i * 20));
  ASSERT_EQ(demux.hand_back(adec, &data, 3000000), 0);
  AUDIO_FRAME_S f{};
  ASSERT_EQ(ZQ_MPI_ADEC_GetFrame(0, &f, 5000), 0);
  EXPECT_EQ(f.mLen, 2000u);
  EXPECT_EQ(f.mPts, 3000000u);
  EXPECT_EQ(static_cast<const int16_t*>(f.mpAddr)[0], 8);  // A-law's smallest step
  ASSERT_EQ(ZQ_MPI_ADEC_ReleaseFrame(0, &f), 0);

  // The decoder has offered its buffer again; the upstream keeps it while
  // the channel goes down.
  ASSERT_TRUE(demux.wait_offer(2));
  ASSERT_EQ(ZQ_MPI_ADEC_StopRecvStream(0), 0);
  auto destroyed = std::async(std::launch::async, [] { return ZQ_MPI_ADEC_DestroyChn(0); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "destroyed while the upstream held the offered buffer";
  std::promise<ERRORTYPE> back;
  std::future<ERRORTYPE> backDone = back.get_future();
  std::thread([&demux, adec, &back] { back.set_value(demux.hand_back(adec, nullptr, 0)); }).detach();
  if (backDone.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "the hand-back of the offered buffer blocks: deadlock\n");
    std::_Exit(1);
  }
  EXPECT_EQ(backDone.get(), 0);
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(destroyed.get(), 0);
  made_.clear();
}

}  // namespace
