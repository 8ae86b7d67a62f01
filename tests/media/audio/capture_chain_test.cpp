// The capture chain's noise suppressor and gain stage over the simulated
// microphone, paced faster than real time where no reference is read (the
// time stamps are judged in capture_realtime_test.cpp): the captured PCM as a WAV judged with sox.
#include <map>
#include <thread>

#include "capture_fixture.h"
#include "thread_names.h"

namespace {

using namespace capture_fixture;

class CaptureChain : public ::testing::Test {
 protected:
  void SetUp() override {
    AI_RegisterSysModule();
    ASSERT_EQ(audioHw_Construct(), 0);
  }
  void TearDown() override { audioHw_Destruct(); }
  // Captures `periods` periods of `mic` at x`speed` with attributes `a`.
  // The card ends after those periods unless `endless`: then the channel
  // takes the first `periods` it gets, however many a loaded machine let
  // the card read before the channel listened.
  std::vector<int16_t> run(const std::string& mic, int periods, const char* speed, const AIO_ATTR_S& a,
                           std::vector<Frame>* frames = nullptr, bool endless = false) {
    std::map<std::string, std::string> conf = {{"file", mic}, {"speed", speed}, {"loop", "1"}};
    if (!endless) conf["end"] = std::to_string(periods);
    card_.stream("c0d0-capture", conf);
    std::vector<int16_t> pcm;
    EXPECT_EQ(ZQ_MPI_AI_SetPubAttr(0, &a), 0);
    EXPECT_EQ(ZQ_MPI_AI_CreateChn(0, 0), 0);
    EXPECT_EQ(ZQ_MPI_AI_EnableChn(0, 0), 0);
    // The device's capture thread names itself once it runs, which on a
    // loaded machine may be a while after the channel is enabled.
    names_ = thread_names();
    for (int i = 0; i < 500 && names_.find("ai_cap") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      names_ = thread_names();
    }
    // A card that ends short of `periods` (some were read before the
    // channel listened) ends the run by the idle time; under TSan on two
    // loaded cores a live capture has gone quiet for over 500 ms.
    std::vector<Frame> got = capture(&pcm, 3000, size_t(periods));
    EXPECT_EQ(ZQ_MPI_AI_DestroyChn(0, 0), 0);
    for (const Frame& f : got) EXPECT_EQ(f.len, 2048u);
    if (frames != nullptr) *frames = got;
    return pcm;
  }
  // The process's thread names, one a line; threads that still carry the
  // test thread's name (started from it and never named) go to unnamed_.
  std::string thread_names() {
    std::string all;
    for (const test_threads::Task& t : test_threads::AllThreads()) all += t.name + "\n";
    for (const test_threads::Task& t : test_threads::UnnamedThreads()) unnamed_.push_back(t);
    return all;
  }
  SimCard card_;
  std::string names_;  // the process's thread names while the channel ran
  std::vector<test_threads::Task> unnamed_;
};

// Both stages at once (the canceller's instance also suppresses the
// noise): the echo goes, the noise drops, the near talker stays; the
// device's capture thread and the channel's worker carry their names,
// and no thread of the chain is left with the test thread's name.
TEST_F(CaptureChain, CancellerAndSuppressorTogether) {
  const std::string dir = card_.sim();
  ASSERT_TRUE(build(dir)) << "sox is needed (scripts/setup installs it)";
  // In real time: faster than that, a loaded host lets the microphone and
  // the reference drift apart, which no canceller can follow.
  card_.stream("c1d0-capture", {{"file", dir + "/ref.wav"}, {"speed", "1"}, {"loop", "1"}});
  AIO_ATTR_S a = mono8k();
  a.mAecEnable = 1;
  a.mAecDelay = 40;
  a.mAnsEnable = 1;
  a.mAnsPolicy = 2;
  std::vector<int16_t> pcm = run(dir + "/mic.wav", 157, "1", a);
  for (const char* name : {"ai_cap0\n", "ai_chn\n"}) {  // the reference reader comes and goes
    EXPECT_NE(names_.find(name), std::string::npos) << name << " not among\n" << names_;
  }
  EXPECT_TRUE(unnamed_.empty()) << test_threads::Describe(unnamed_);
  const std::vector<int16_t> mic = samples_of(dir + "/mic.wav");
  const size_t lag = lag_periods(pcm, mic, 1024);
  const std::string cap = dir + "/cap.wav";
  ASSERT_TRUE(write_wav(cap, pcm, lag * 1024));
  // The last stretch judged ends at 19.7 s: a shorter capture has lost
  // periods, which the levels below could not tell.
  ASSERT_GE(static_cast<double>(lag * 1024 + pcm.size()) / 8000.0, 19.7) << "the capture lost periods";
  const struct {
    const std::vector<Stretch>* stretches;
    double low, high;  // dB of output against microphone
  } checks[] = {{&kFarOnlyAfter3s, -200, -15}, {&kNoiseOnly, -200, -6}, {&kNearOnly, -6, 3}};
  for (const auto& c : checks) {
    for (const Stretch& s : *c.stretches) {
      const double in = SimCard::rms(dir + "/mic.wav", s.from, s.len);
      const double out = SimCard::rms(cap, s.from, s.len);
      std::printf("%.1f s: %.1f dB\n", s.from, db(out / in));
      EXPECT_GE(db(out / in), c.low) << s.from << " s";
      EXPECT_LE(db(out / in), c.high) << s.from << " s";
    }
  }
}

TEST_F(CaptureChain, NoiseSuppressorLowersNoiseOnlyStretches) {
  const std::string dir = card_.sim();
  ASSERT_TRUE(build(dir)) << "sox is needed (scripts/setup installs it)";
  AIO_ATTR_S a = mono8k();
  a.mAnsEnable = 1;
  a.mAnsPolicy = 2;
  std::vector<Frame> frames;
  // x4: a period every 32 ms. At x20 (one every 6.4 ms) two cores with a
  // CPU hog held the capture back until most periods were lost.
  std::vector<int16_t> pcm = run(dir + "/mic.wav", 157, "4", a, &frames);
  // Like the canceller, the suppressor holds back the first period.
  ASSERT_GE(frames.size(), 150u);
  EXPECT_LE(frames.size(), 156u);
  // The capture clock runs 4 times faster, so do the time stamps: never
  // closer than the card's pace, and far from the 128 ms of a real-time
  // period even where a loaded host holds the card back.
  const double avg = double(frames.back().pts - frames.front().pts) / double(frames.size() - 1);
  EXPECT_GE(avg, 128000.0 / 4 - 1500);
  EXPECT_LE(avg, 128000.0 / 2);

  const std::vector<int16_t> mic = samples_of(dir + "/mic.wav");
  const size_t lag = lag_periods(pcm, mic, 1024);
  const std::string cap = dir + "/cap.wav";
  ASSERT_TRUE(write_wav(cap, pcm, lag * 1024));
  for (const Stretch& s : kNoiseOnly) {
    const double in = SimCard::rms(dir + "/mic.wav", s.from, s.len);
    const double out = SimCard::rms(cap, s.from, s.len);
    std::printf("noise only %.1f s: %.1f dB\n", s.from, db(out / in));
    EXPECT_LE(db(out / in), -6.0) << "noise only at " << s.from << " s: " << in << " -> " << out;
  }
  // The talkers stay (a suppressor, not a gate).
  for (const Stretch& s : kNearOnly) {
    const double in = SimCard::rms(dir + "/mic.wav", s.from, s.len);
    const double out = SimCard::rms(cap, s.from, s.len);
    std::printf("near only %.1f s: %.1f dB\n", s.from, db(out / in));
    EXPECT_GE(db(out / in), -6.0) << "near only at " << s.from << " s";
  }
}

// The gain stage alone: one period repeating a table of input values, so
// that every captured period must hold exactly the expected outputs.
struct GainRun {
  int level;
  std::vector<std::pair<int16_t, int16_t>> io;
};

class CaptureGain : public CaptureChain, public ::testing::WithParamInterface<GainRun> {};

TEST_P(CaptureGain, EveryPeriodHoldsTheExpectedOutputs) {
  const GainRun& g = GetParam();
  ASSERT_EQ(1024 % g.io.size(), 0u);
  std::vector<int16_t> in, want;
  while (in.size() < 1024) {
    for (const auto& [x, y] : g.io) {
      in.push_back(x);
      want.push_back(y);
    }
  }
  const std::string dir = card_.sim();
  ASSERT_TRUE(write_wav(dir + "/edges.wav", in));
  AIO_ATTR_S a = mono8k();
  a.mGainEnable = 1;
  a.mGainStage.mFrameSamples = 1024;
  a.mGainStage.mSampleBytes = 2;
  a.mGainStage.mLevel = g.level;
  a.mGainStage.mChnNum = 1;
  std::vector<int16_t> pcm = run(dir + "/edges.wav", 8, "20", a, nullptr, true);
  ASSERT_GE(pcm.size(), 6u * 1024);
  const std::string cap = dir + "/cap.wav";
  ASSERT_TRUE(write_wav(cap, pcm));
  const std::vector<int16_t> out = samples_of(cap);
  ASSERT_EQ(out.size(), pcm.size());
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i], want[i % 1024]) << "level " << g.level << ", input " << in[i % 1024];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, CaptureGain,
    ::testing::Values(
        // level 0: gains 1.4 / 1.2 / 1.1 for |x| < 8192 / < 16384 / above
        GainRun{0,
                {{1000, 1400}, {8192, 9830}, {-24000, -26400}, {0, 0}, {8191, 11467}, {-8191, -11467},
                 {16383, 19659}, {-16383, -19659}, {16384, 18022}, {30000, 32766}, {-30000, -32766},
                 {24575, 27032}, {20000, 22000}, {24000, 26400}, {-1, -1}, {32767, 32766}}},
        // level 2: the same gains times 1.13 squared
        GainRun{2,
                {{1000, 1787}, {20000, 28091}, {24000, 32766}, {-24000, -32766}, {0, 0}, {8191, 14642},
                 {-8191, -14642}, {16383, 25103}, {-16383, -25103}, {30000, 32766}, {-30000, -32766},
                 {8192, 12552}, {100, 178}, {-100, -178}, {23000, 32305}, {-32768, -32766}}}),
    [](const auto& info) { return "Level" + std::to_string(info.param.level); });

}  // namespace

namespace {

// The command-line driver runs the same chain and writes what it captured.
TEST(MppAudioDriver, WritesTheCapturedSecondsAsAWav) {
  SimCard card;
  ASSERT_TRUE(capture_fixture::build(card.sim())) << "sox is needed (scripts/setup installs it)";
  const std::string root = card.path() + "/driver", out = card.sim() + "/out.wav";
  const std::string cmd = std::string(MPP_AUDIO_BIN) + " --root '" + root + "' --mic '" + card.sim() +
                          "/mic.wav' --ref '" + card.sim() + "/ref.wav' --seconds 3 --aec --ns --speed 20" +
                          " --output '" + out + "' 2>/dev/null";
  ASSERT_EQ(SimCard::sh(cmd), 0);
  EXPECT_EQ(SimCard::run("sox --i -r '" + out + "'"), "8000\n");
  EXPECT_EQ(SimCard::run("sox --i -c '" + out + "'"), "1\n");
  // Whole periods, at least the seconds asked for.
  const long samples = std::stol(SimCard::run("sox --i -s '" + out + "'"));
  EXPECT_EQ(samples % 1024, 0);
  EXPECT_GE(samples, 3 * 8000);
  EXPECT_LT(samples, 3 * 8000 + 1024);
  // Echo is cancelled here as well: the first far-only stretch is quieter
  // than on the microphone from its third second on.
  const double in = SimCard::rms(card.sim() + "/mic.wav", 2.0, 0.9);
  EXPECT_LT(SimCard::rms(out, 2.0, 0.9), in / 2);
}

}  // namespace
