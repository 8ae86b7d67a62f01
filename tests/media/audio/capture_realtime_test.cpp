// The capture chain with echo cancellation at real time: 20 s of the
// fixture through the simulated cards (microphone on device 0, echo
// reference on "hw:1,0"), judged on frame sizes, capture time stamps,
// the period the canceller holds back, and the echo it removes (sox).
// Real time because the time stamps come from the monotonic clock at each
// read: a faster simulated card would shrink their steps by its factor.
#include <algorithm>

#include "capture_fixture.h"

namespace {

using namespace capture_fixture;

constexpr int kPeriods = 157;  // 20.1 s of 1024-frame periods

TEST(CaptureRealTime, EchoCancelledTwentySeconds) {
  SimCard card;
  const std::string dir = card.sim();
  ASSERT_TRUE(build(dir)) << "sox is needed (scripts/setup installs it)";
  // The priming recording delivered with the device: a few seconds of
  // far-end-like sound.
  std::filesystem::create_directories(card.path() + "/usr/res/sounds");
  ASSERT_EQ(SimCard::sh("sox -n -t s16 -r 8000 -c 1 '" + card.path() +
                        "/usr/res/sounds/aec_init_ref_8k_16bit.pcm' synth 3 pinknoise vol 0.3"),
            0);
  const std::string log = dir + "/mpp.log";
  setenv("BELLCAM_MPP_LOG", log.c_str(), 1);
  card.stream("c0d0-capture", {{"file", dir + "/mic.wav"}, {"end", std::to_string(kPeriods)}});
  card.stream("c1d0-capture", {{"file", dir + "/ref.wav"}});
  AI_RegisterSysModule();
  ASSERT_EQ(audioHw_Construct(), 0);
  const int threads_before = thread_count();

  AIO_ATTR_S a = mono8k();
  a.mAecEnable = 1;
  a.mAecDelay = 40;
  ASSERT_EQ(ZQ_MPI_AI_SetPubAttr(0, &a), 0);
  ASSERT_EQ(ZQ_MPI_AI_CreateChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_AI_EnableChn(0, 0), 0);
  std::vector<int16_t> pcm;
  std::vector<Frame> frames = capture(&pcm, 1500, kPeriods + 10);
  ASSERT_EQ(ZQ_MPI_AI_DisableChn(0, 0), 0);
  ASSERT_EQ(ZQ_MPI_AI_DestroyChn(0, 0), 0);

  // The last channel gone: the capture thread and both capture streams
  // are closed.
  EXPECT_EQ(audioHw_AI_IsEnabled(0), 0);
  EXPECT_LE(thread_count_back_to(threads_before), threads_before);
  auto mic = card.status("c0d0-capture");
  EXPECT_EQ(mic["open"], "0");
  EXPECT_EQ(card.status("c1d0-capture")["open"], "0");
  // The canceller holds back the first period.
  EXPECT_EQ(mic["periods"], std::to_string(kPeriods));
  EXPECT_EQ(frames.size(), size_t(kPeriods - 1));
  // Time stamps follow a 128 ms grid. Each is taken when its read returns,
  // so a wake-up that a busy host delays shows as that one stamp late; the
  // grid itself does not move. Judged against the grid through medians, which
  // late stamps do not shift: most stamps sit on it, and its start and end
  // agree (a drifting clock or a period counted twice or skipped moves every
  // later stamp by the drift or by a whole period).
  std::vector<int64_t> off;
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].len, 2048u) << i;
    off.push_back(int64_t(frames[i].pts - frames[0].pts) - int64_t(i) * 128000);
  }
  auto median = [](std::vector<int64_t> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const size_t q = off.size() / 4;
  const int64_t head = median({off.begin(), off.begin() + q});
  const int64_t tail = median({off.end() - q, off.end()});
  EXPECT_NEAR(tail - head, 0, 5000) << "grid drift over 20 s (us)";
  const int64_t grid = median(off);
  int late = 0;
  for (size_t i = 0; i < off.size(); ++i) {
    if (std::llabs(off[i] - grid) > 20000) ++late;
  }
  EXPECT_LE(late, int(off.size() / 10)) << "stamps more than 20 ms off the grid";
  const std::vector<int16_t> micPcm = samples_of(dir + "/mic.wav");
  const size_t lag = lag_periods(pcm, micPcm, 1024);
  EXPECT_EQ(lag, 0u) << "no period may be lost at real time";
  const std::string cap = dir + "/cap.wav";
  ASSERT_TRUE(write_wav(cap, pcm, lag * 1024));
  for (const Stretch& s : kFarOnlyAfter3s) {
    const double in = SimCard::rms(dir + "/mic.wav", s.from, s.len);
    const double out = SimCard::rms(cap, s.from, s.len);
    std::printf("far only %.1f s: %.1f dB\n", s.from, db(out / in));
    EXPECT_LE(db(out / in), -15.0) << "far only at " << s.from << " s: " << in << " -> " << out;
  }
  for (const Stretch& s : kNearOnly) {
    const double in = SimCard::rms(dir + "/mic.wav", s.from, s.len);
    const double out = SimCard::rms(cap, s.from, s.len);
    std::printf("near only %.1f s: %.1f dB\n", s.from, db(out / in));
    EXPECT_NEAR(db(out / in), 0.0, 3.0) << "near only at " << s.from << " s: " << in << " -> " << out;
  }
  audioHw_Destruct();
  // Primed from the file: no late creation of the canceller.
  std::string text = SimCard::run("cat '" + log + "'");
  EXPECT_EQ(text.find("file stat fail"), std::string::npos);
  EXPECT_EQ(text.find("aec_to_init"), std::string::npos);
  unsetenv("BELLCAM_MPP_LOG");
}

}  // namespace
