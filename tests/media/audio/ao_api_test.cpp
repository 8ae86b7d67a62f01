// Audio output API end to end: channel calls, the AO channel component and
// the device layer over the simulated sound card, judged by what reached
// its out.wav (sox) and by the frames the application got back.
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "audio/audio_hw.h"
#include "audio/mpi_ao.h"
#include "capture_fixture.h"
#include "component/AOChannel_Component.h"
#include "sim_card.h"

namespace {

constexpr int kFrameSamples = 1024;

ERRORTYPE E(uint32_t v) { return static_cast<ERRORTYPE>(v); }

// What the application was given back through its callback.
struct Played {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> ids;
  std::vector<void*> addrs;
  int otherEvents = 0;
  int wrongChn = 0;
  int ends = 0;         // event 256
  size_t idsAtEnd = 0;  // frames given back when the first one came

  static ERRORTYPE cb(void* cookie, MPP_CHN_S* chn, MPP_EVENT_TYPE ev, void* data) {
    auto* p = static_cast<Played*>(cookie);
    std::lock_guard<std::mutex> lock(p->m);
    if (ev == MPP_EVENT_NOTIFY_EOF && data == nullptr) {
      if (p->ends++ == 0) p->idsAtEnd = p->ids.size();
      if (chn->ModId != MOD_ID_AO || chn->DevId != 0 || chn->ChnId != p->chnId) ++p->wrongChn;
    } else if (ev != MPP_EVENT_RELEASE_AUDIO_BUFFER || data == nullptr) {
      ++p->otherEvents;
    } else {
      const auto* f = static_cast<const AUDIO_FRAME_S*>(data);
      p->ids.push_back(f->mId);
      p->addrs.push_back(f->mpAddr);
      if (chn->ModId != MOD_ID_AO || chn->DevId != 0 || chn->ChnId != p->chnId) ++p->wrongChn;
    }
    p->cv.notify_all();
    return 0;
  }
  bool wait_for(size_t n, int seconds = 30) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return ids.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return ids.size();
  }
  bool wait_end(int seconds = 30) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return ends > 0; });
  }
  MPP_CALLBACK_INFO_S info() { return {this, &Played::cb}; }
  int chnId = 0;
};

// PCM in frames of 1024 samples of 16-bit mono; frame i has mId i.
struct Frames {
  std::vector<int16_t> pcm;
  std::vector<AUDIO_FRAME_S> f;
  explicit Frames(std::vector<int16_t> samples, int rate = 8000, int soundMode = 0)
      : pcm(std::move(samples)) {
    for (size_t i = 0; (i + 1) * kFrameSamples <= pcm.size(); ++i) {
      AUDIO_FRAME_S a{};
      a.mSampleRate = rate;
      a.mBitWidth = 1;
      a.mSoundMode = soundMode;
      a.mpAddr = &pcm[i * kFrameSamples];
      a.mLen = kFrameSamples * 2;
      a.mId = static_cast<int>(i);
      a.mPts = i * 128000;
      f.push_back(a);
    }
  }
  // Frame i holds the constant value(i).
  static Frames constant(int n, int rate = 8000, int soundMode = 0) {
    std::vector<int16_t> s;
    for (int i = 0; i < n; ++i) s.insert(s.end(), kFrameSamples, value(i));
    return Frames(std::move(s), rate, soundMode);
  }
  static int16_t value(int i) { return static_cast<int16_t>(300 * (i + 1) - 12000); }
  std::vector<uint8_t> bytes(size_t from, size_t n) const {
    const auto* p = reinterpret_cast<const uint8_t*>(pcm.data());
    return std::vector<uint8_t>(p + from * 2 * kFrameSamples, p + (from + n) * 2 * kFrameSamples);
  }
};

class AoApi : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = card_.sim() + "/mpp.log";
    setenv("BELLCAM_MPP_LOG", log_.c_str(), 1);
    AO_RegisterSysModule();
    ASSERT_EQ(audioHw_Construct(), 0);
  }
  void TearDown() override {
    audioHw_Destruct();
    unsetenv("BELLCAM_MPP_LOG");
  }
  // The speaker stream writes `name` in the sim directory.
  std::string speaker(const std::string& name, std::map<std::string, std::string> kv) {
    const std::string out = card_.sim() + "/" + name;
    kv["file"] = out;
    card_.stream("c0d0-playback", kv);
    return out;
  }
  static AIO_ATTR_S mono8k() { return capture_fixture::mono8k(); }
  int log_count(const std::string& text) const {
    const std::string all = SimCard::run("cat '" + log_ + "'");
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // Opens channel (0, 0) on a mono 8 kHz device with `played` registered.
  void open_channel(Played* played) {
    AIO_ATTR_S a = mono8k();
    ASSERT_EQ(ZQ_MPI_AO_SetPubAttr(0, &a), 0);
    ASSERT_EQ(ZQ_MPI_AO_EnableChn(0, 0), 0);
    const MPP_CALLBACK_INFO_S cb = played->info();
    ASSERT_EQ(ZQ_MPI_AO_RegisterCallback(0, 0, &cb), 0);
  }
  void send_all(Frames* fr) {
    for (AUDIO_FRAME_S& f : fr->f) ASSERT_EQ(ZQ_MPI_AO_SendFrame(0, 0, &f, 0), 0);
  }
  static void expect_in_order(Played& p, const Frames& fr) {
    std::lock_guard<std::mutex> lock(p.m);
    ASSERT_EQ(p.ids.size(), fr.f.size());
    for (size_t i = 0; i < fr.f.size(); ++i) {
      EXPECT_EQ(p.ids[i], static_cast<int>(i));
      EXPECT_EQ(p.addrs[i], fr.f[i].mpAddr);
    }
    EXPECT_EQ(p.otherEvents, 0);
    EXPECT_EQ(p.wrongChn, 0);
  }
  static double stat(const std::string& wav, const std::string& key) {
    const std::string out = SimCard::run("sox '" + wav + "' -n stat 2>&1");
    const size_t at = out.find(key);
    return at == std::string::npos ? -1 : std::stod(out.substr(at + key.size()));
  }
  AO_CHANNEL_S* channel(int chn) {
    AO_CHANNEL_S* c = nullptr;
    audioHw_AO_SearchChn(0, chn, &c);
    return c;
  }
  // A figure of the card's status; 64 bits, as its clock readings (ns) do
  // not fit the 32-bit long of the board.
  int64_t status(const std::string& key) {
    return std::stoll("0" + card_.status("c0d0-playback")[key]);
  }
  SimCard card_;
  std::string log_;
};

TEST_F(AoApi, ToneFramesArePlayedAtTheDeviceVolumeAndEachIsGivenBackOnce) {
  const std::string raw = SimCard::run("sox -n -r 8000 -c 1 -b 16 -t s16 - synth 5.12 sine 440 vol 0.5");
  ASSERT_EQ(raw.size(), 40u * 2 * kFrameSamples);
  std::vector<int16_t> tone(raw.size() / 2);
  std::memcpy(tone.data(), raw.data(), raw.size());
  struct Run {
    int volume;
    double rms;
  };
  std::vector<Run> runs = {{100, 0}, {50, 0}};
  for (Run& run : runs) {
    SCOPED_TRACE(run.volume);
    const std::string out =
        speaker("out" + std::to_string(run.volume) + ".wav", {{"speed", "0"}, {"apply_volume", "1"}});
    Frames fr(tone);
    Played played;
    open_channel(&played);
    ASSERT_EQ(ZQ_MPI_AO_SetDevVolume(0, run.volume), 0);
    int vol = -1;
    ASSERT_EQ(ZQ_MPI_AO_GetDevVolume(0, &vol), 0);
    EXPECT_NEAR(vol, run.volume, 3);
    // Started before the first frame: the worker sleeps until frames come.
    ASSERT_EQ(ZQ_MPI_AO_StartChn(0, 0), 0);
    send_all(&fr);
    ASSERT_TRUE(played.wait_for(40));
    ASSERT_EQ(ZQ_MPI_AO_StopChn(0, 0), 0);
    ASSERT_EQ(ZQ_MPI_AO_DisableChn(0, 0, 1), 0);
    expect_in_order(played, fr);
    EXPECT_EQ(audioHw_AO_IsEnabled(0), 0);
    EXPECT_NEAR(stat(out, "Length (seconds):"), 5.12, 0.13);
    run.rms = stat(out, "RMS     amplitude:");
    if (run.volume == 100) {
      EXPECT_EQ(SimCard::raw_of(out), fr.bytes(0, 40));  // unchanged, in order
      EXPECT_NEAR(run.rms, 0.5 / std::sqrt(2.0), 0.01);
    }
  }
  EXPECT_NEAR(runs[1].rms / runs[0].rms, 15.0 / 31.0, 0.02 * 15.0 / 31.0);
}

TEST_F(AoApi, FramesSentBeforeTheStartGrowTheQueueAndAllPlayInOrder) {
  const std::string out = speaker("out.wav", {{"speed", "0"}});
  // The frames claim 16 kHz stereo; the device keeps the application's
  // 8 kHz mono attributes.
  Frames fr = Frames::constant(65, 16000, 1);
  Played played;
  open_channel(&played);
  AO_CHANNEL_S* chn = channel(0);
  ASSERT_NE(chn, nullptr);
  EXPECT_EQ(AOChannel_GetFrameNodeNum(chn->mpComp), AO_CHN_INIT_FRAME_NODES);
  send_all(&fr);
  EXPECT_EQ(AOChannel_GetFrameNodeNum(chn->mpComp), AO_CHN_INIT_FRAME_NODES + 1);
  EXPECT_EQ(log_count("input frame list is empty, increase one"), 1);
  EXPECT_EQ(played.count(), 0u);
  ASSERT_EQ(ZQ_MPI_AO_StartChn(0, 0), 0);
  ASSERT_TRUE(played.wait_for(65));
  ASSERT_EQ(ZQ_MPI_AO_StopChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_AO_DisableChn(0, 0, 1), 0);
  expect_in_order(played, fr);
  EXPECT_EQ(SimCard::run("sox --i -r '" + out + "'"), "8000\n");
  EXPECT_EQ(SimCard::run("sox --i -c '" + out + "'"), "1\n");
  EXPECT_EQ(log_count("Careful for 2 AoChns at the same time! They must have the same param!"), 1);
  const std::vector<uint8_t> got = SimCard::raw_of(out);
  ASSERT_EQ(got.size(), 65u * 2 * kFrameSamples);
  for (int i = 0; i < 65; ++i) {
    int16_t first, last;
    std::memcpy(&first, &got[size_t(i) * 2 * kFrameSamples], 2);
    std::memcpy(&last, &got[size_t(i + 1) * 2 * kFrameSamples - 2], 2);
    EXPECT_EQ(first, Frames::value(i)) << i;
    EXPECT_EQ(last, Frames::value(i)) << i;
  }
  EXPECT_EQ(got, fr.bytes(0, 65));
}

// After a stop, the queued frames wait: disabling gives every one back
// unplayed, oldest first; starting again plays them.
struct AfterStop {
  bool restart;
  const char* name;
};

class AoStop : public AoApi, public ::testing::WithParamInterface<AfterStop> {};

TEST_P(AoStop, QueuedFramesStayQueued) {
  // Eight periods fill the card's buffer at once; the rest follow at 64 ms
  // each, which leaves the stop seconds to arrive.
  const std::string out = speaker("out.wav", {{"speed", "2"}});
  Frames fr = Frames::constant(40);
  Played played;
  open_channel(&played);
  send_all(&fr);
  ASSERT_EQ(ZQ_MPI_AO_StartChn(0, 0), 0);
  ASSERT_TRUE(played.wait_for(10));
  ASSERT_EQ(ZQ_MPI_AO_StopChn(0, 0), 0);
  const size_t atStop = played.count();
  ASSERT_LT(atStop, 40u);  // nothing handed back by the stop itself
  if (GetParam().restart) {
    ASSERT_EQ(ZQ_MPI_AO_StartChn(0, 0), 0);
    ASSERT_TRUE(played.wait_for(40));
    ASSERT_EQ(ZQ_MPI_AO_StopChn(0, 0), 0);
  }
  ASSERT_EQ(ZQ_MPI_AO_DisableChn(0, 0, 1), 0);
  expect_in_order(played, fr);
  // Only what was written before the stop (or everything, once restarted)
  // reached the speaker.
  const size_t written = GetParam().restart ? 40 : atStop;
  EXPECT_EQ(SimCard::raw_of(out), fr.bytes(0, written));
}

INSTANTIATE_TEST_SUITE_P(Then, AoStop,
                         ::testing::Values(AfterStop{false, "Disable"}, AfterStop{true, "StartAgain"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The end of a stream: reported (event 256, once) only after every frame
// queued was written and the card played out what its buffer held; the
// card here records what it plays, so the speaker shows whether it was
// played out or dropped. Frames sent after the end play as usual. A channel
// that is not running refuses an end.
TEST_F(AoApi, AnEndOfStreamIsReportedOnceEveryFrameHasSounded) {
  const std::string out = speaker("out.wav", {{"speed", "4"}, {"record", "played"}});
  Frames fr = Frames::constant(14);
  Played played;
  open_channel(&played);
  EXPECT_EQ(ZQ_MPI_AO_SetStreamEof(0, 0, 1, 1), E(0xA0168009)) << "an end on a channel not started";
  ASSERT_EQ(ZQ_MPI_AO_StartChn(0, 0), 0);
  for (int i = 0; i < 12; ++i) ASSERT_EQ(ZQ_MPI_AO_SendFrame(0, 0, &fr.f[size_t(i)], 0), 0);
  ASSERT_EQ(ZQ_MPI_AO_SetStreamEof(0, 0, 1, 1), 0);
  ASSERT_TRUE(played.wait_end(10));
  {
    std::lock_guard<std::mutex> lock(played.m);
    EXPECT_EQ(played.idsAtEnd, 12u) << "the end came before every frame was written";
  }
  EXPECT_EQ(SimCard::raw_of(out), fr.bytes(0, 12)) << "what the card held was not played out before the end";
  for (int i = 12; i < 14; ++i) ASSERT_EQ(ZQ_MPI_AO_SendFrame(0, 0, &fr.f[size_t(i)], 0), 0);
  ASSERT_TRUE(played.wait_for(14));
  ASSERT_EQ(ZQ_MPI_AO_StopChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_AO_DisableChn(0, 0, 1), 0);
  expect_in_order(played, fr);
  std::lock_guard<std::mutex> lock(played.m);
  EXPECT_EQ(played.ends, 1);
}

TEST_F(AoApi, AFailedWriteIsWrittenAgainAndGivenBackOnce) {
  const std::string out = speaker("out.wav", {{"speed", "0"}, {"eio_at", "5"}, {"eio_count", "1"}});
  Frames fr = Frames::constant(12);
  Played played;
  open_channel(&played);
  ASSERT_EQ(ZQ_MPI_AO_StartChn(0, 0), 0);
  send_all(&fr);
  ASSERT_TRUE(played.wait_for(12));
  ASSERT_EQ(ZQ_MPI_AO_StopChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_AO_DisableChn(0, 0, 1), 0);
  expect_in_order(played, fr);
  EXPECT_EQ(status("eio"), 1);
  EXPECT_EQ(status("opens"), 2);  // the PCM was reopened after the error
  EXPECT_EQ(log_count("alsaWritePcm error!"), 1);
  EXPECT_EQ(SimCard::raw_of(out), fr.bytes(0, 12));
}

TEST_F(AoApi, ADeviceThatKeepsFailingIsRetriedAtAPaceAndTheChannelStops) {
  const std::string out = speaker("out.wav", {{"speed", "0"}, {"eio_at", "3"}, {"eio_ms", "1000"}});
  Frames fr = Frames::constant(8);
  Played played;
  open_channel(&played);
  ASSERT_EQ(ZQ_MPI_AO_StartChn(0, 0), 0);
  send_all(&fr);
  for (int i = 0; i < 1000 && status("eio") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(status("eio"), 1);
  // Commands are still taken between two attempts.
  ASSERT_EQ(ZQ_MPI_AO_StopChn(0, 0), 0);
  // Unless the failing stretch was over before the stop (no attempt is
  // made while stopped, so the card says so), the failing frame is still
  // held.
  if (status("eio_done") == 0) {
    EXPECT_EQ(played.count(), 2u);
  }
  ASSERT_EQ(ZQ_MPI_AO_StartChn(0, 0), 0);
  ASSERT_TRUE(played.wait_for(8));
  ASSERT_EQ(ZQ_MPI_AO_StopChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_AO_DisableChn(0, 0, 1), 0);
  expect_in_order(played, fr);
  EXPECT_EQ(SimCard::raw_of(out), fr.bytes(0, 8));
  // On the card's own clock: at most one attempt per 10 ms of the failing
  // stretch (plus the first, and one at the restart).
  ASSERT_EQ(status("eio_done"), 1);
  const int64_t attempts = status("eio");
  const double stretchMs = double(status("eio_last") - status("eio_since")) / 1e6;
  EXPECT_GE(attempts, 2);
  EXPECT_LE(attempts, stretchMs / AO_CHN_RETRY_MIN_MS + 2) << stretchMs << " ms";
}

TEST_F(AoApi, BadCallsAreRefusedAndLeaveTheChannelAsItWas) {
  speaker("out.wav", {{"speed", "0"}});
  Frames fr = Frames::constant(1);
  Played played;
  const MPP_CALLBACK_INFO_S cb = played.info();
  AO_CHANNEL_S* first = nullptr;
  struct Step {
    const char* what;
    std::function<ERRORTYPE()> call;
    ERRORTYPE want;
    const char* logLine;  // appears once after the step, or nullptr
  };
  const std::vector<Step> steps = {
      {"channel 16", [] { return ZQ_MPI_AO_EnableChn(0, 16); }, E(0xA0168002), "Invalid AI channel ID 16!"},
      {"device 2", [] { return ZQ_MPI_AO_EnableChn(2, 0); }, E(0xA0168001), "Invalid AudioDevId 2!"},
      {"volume of device 2", [] { return ZQ_MPI_AO_SetDevVolume(2, 50); }, E(0xA0168001), nullptr},
      {"start before enable", [] { return ZQ_MPI_AO_StartChn(0, 0); }, E(0xA0168005), nullptr},
      {"enable without attributes", [] { return ZQ_MPI_AO_EnableChn(0, 0); }, 0, nullptr},
      {"send while the device is disabled", [&] { return ZQ_MPI_AO_SendFrame(0, 0, &fr.f[0], 0); },
       E(0xA0168005), nullptr},
      {"enable twice",
       [&] {
         first = channel(0);
         return ZQ_MPI_AO_EnableChn(0, 0);
       },
       E(0xA0168004), nullptr},
      {"attributes", [] {
         AIO_ATTR_S a = mono8k();
         return ZQ_MPI_AO_SetPubAttr(0, &a);
       }, 0, nullptr},
      {"device enable", [] { return ZQ_MPI_AO_Enable(0); }, 0, nullptr},
      {"send queued while idle", [&] { return ZQ_MPI_AO_SendFrame(0, 0, &fr.f[0], 0); }, 0, nullptr},
      {"send to a channel not enabled", [&] { return ZQ_MPI_AO_SendFrame(0, 1, &fr.f[0], 0); },
       E(0xA0168005), nullptr},
      {"register", [&] { return ZQ_MPI_AO_RegisterCallback(0, 0, &cb); }, 0, nullptr},
      {"start", [] { return ZQ_MPI_AO_StartChn(0, 0); }, 0, nullptr},
      {"start again", [] { return ZQ_MPI_AO_StartChn(0, 0); }, 0, "AOChannel[0] already stateExecuting."},
      {"disable while executing", [] { return ZQ_MPI_AO_DisableChn(0, 0, 1); }, E(0xA0168012),
       "fatal error! invalid VoChn[0] state[0x3]!"},
      {"stop", [] { return ZQ_MPI_AO_StopChn(0, 0); }, 0, nullptr},
      {"stop again", [] { return ZQ_MPI_AO_StopChn(0, 0); }, 0, "AOChannel[0] already stateIdle."},
      {"disable", [] { return ZQ_MPI_AO_DisableChn(0, 0, 1); }, 0, nullptr},
      {"disable again", [] { return ZQ_MPI_AO_DisableChn(0, 0, 1); }, E(0xA0168005), nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.call(), s.want);
    if (s.logLine != nullptr) {
      EXPECT_EQ(log_count(s.logLine), 1);
    }
    if (std::string(s.what) == "enable twice") {
      EXPECT_EQ(channel(0), first);  // the first channel is untouched
      EXPECT_EQ(audioHw_AO_IsEnabled(0), 0);
    }
    if (std::string(s.what) == "disable while executing") {
      ASSERT_NE(channel(0), nullptr);
      COMP_STATETYPE st = COMP_StateInvalid;
      channel(0)->mpComp->GetState(channel(0)->mpComp, &st);
      EXPECT_EQ(st, COMP_StateExecuting);
    }
  }
  // The frame queued while the device was idle was played once started.
  expect_in_order(played, fr);
  EXPECT_EQ(channel(0), nullptr);
}

TEST_F(AoApi, ConcurrentEnablesOfOneChannelMakeOneChannel) {
  AIO_ATTR_S a = mono8k();
  ASSERT_EQ(ZQ_MPI_AO_SetPubAttr(0, &a), 0);
  speaker("out.wav", {{"speed", "0"}});
  const int threadsBefore = capture_fixture::thread_count();
  constexpr int kCallers = 6;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::mutex m;
    std::condition_variable cv;
    int waiting = 0;
    std::vector<ERRORTYPE> results(kCallers, -1);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        {
          std::unique_lock<std::mutex> lock(m);
          if (++waiting == kCallers) cv.notify_all();
          cv.wait(lock, [&] { return waiting == kCallers; });
        }
        results[i] = ZQ_MPI_AO_EnableChn(0, 5);
      });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(std::count(results.begin(), results.end(), 0), 1);
    EXPECT_EQ(std::count(results.begin(), results.end(), E(0xA0168004)), kCallers - 1);
    ASSERT_EQ(ZQ_MPI_AO_DisableChn(0, 5, 0), 0);
    EXPECT_EQ(channel(5), nullptr);  // no twin left behind
  }
  EXPECT_LE(capture_fixture::thread_count_back_to(threadsBefore), threadsBefore);  // every worker joined
  ASSERT_EQ(ZQ_MPI_AO_Disable(0, 1), 0);
}

// The playback driver over the same API: a stereo 16 kHz sweep whose length
// is not a whole number of frames comes out of the speaker unchanged.
TEST(AoDriver, PlaysRawPcmToTheSpeakerUnchanged) {
  TempBoardRoot root;
  const std::string in = root.path() + "/in.raw", out = root.path() + "/out.wav";
  ASSERT_EQ(SimCard::sh("sox -n -r 16000 -c 2 -b 16 -t s16 '" + in +
                        "' synth 1.01 sine 300-3000 sine 500 vol 0.6"), 0);
  const std::string line = SimCard::run(std::string(MPP_PLAY_BIN) + " --root '" + root.path() +
                                        "' --pcm '" + in + "' --output '" + out +
                                        "' --rate 16000 --channels 2 && echo ok");
  EXPECT_EQ(line, "played 16 frames, 16 given back\nok\n");
  EXPECT_EQ(SimCard::run("sox --i -r '" + out + "'"), "16000\n");
  EXPECT_EQ(SimCard::run("sox --i -c '" + out + "'"), "2\n");
  EXPECT_EQ(SimCard::run("sox --i -s '" + out + "'"), "16160\n");
  std::ifstream raw(in, std::ios::binary);
  const std::vector<uint8_t> want((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  EXPECT_EQ(SimCard::raw_of(out), want);
}

}  // namespace
