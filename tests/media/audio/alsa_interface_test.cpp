// ALSA interface against the simulated sound card: PCM reads and writes,
// injected overrun, suspend and hard error, parameter refusal, the mixer
// controls and the debugfs counters.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "audio/alsa_interface.h"
#include "sim_card.h"

namespace {

class AlsaIf : public ::testing::Test {
 protected:
  void SetUp() override {
    tone_ = card_.sim() + "/tone.wav";
    ASSERT_EQ(SimCard::sh("sox -n -r 8000 -c 1 -b 16 '" + tone_ + "' synth 4 sine 440 vol 0.5"), 0)
        << "sox is needed (scripts/setup installs it)";
  }
  PCM_CONFIG_S capture_cfg() {
    PCM_CONFIG_S c{};
    c.format = SND_PCM_FORMAT_S16_LE;
    c.channels = 1;
    c.rate = 8000;
    c.bitsPerSample = 16;
    return c;
  }
  SimCard card_;
  std::string tone_;
};

TEST_F(AlsaIf, TenPeriodsEqualTheFile) {
  card_.stream("c0d0-capture", {{"file", tone_}, {"speed", "20"}});
  PCM_CONFIG_S c = capture_cfg();
  ASSERT_EQ(alsaOpenPcm(&c, "default", 0), 0);
  snd_pcm_t* h = c.handle;
  EXPECT_EQ(alsaOpenPcm(&c, "default", 0), 0);  // already open: unchanged
  EXPECT_EQ(c.handle, h);
  ASSERT_EQ(alsaSetPcmParams(&c), 0);
  EXPECT_EQ(c.periodFrames, 1024u);
  EXPECT_EQ(c.bufferFrames, 8192u);
  EXPECT_EQ(c.chunkBytes, 2048);
  std::vector<uint8_t> got(20480);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(alsaReadPcm(&c, got.data() + i * 2048), 1024);
  std::vector<uint8_t> want = SimCard::raw_of(tone_);
  ASSERT_GE(want.size(), got.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
  alsaClosePcm(&c, 0);
  EXPECT_EQ(c.handle, nullptr);
  EXPECT_EQ(card_.status("c0d0-capture")["open"], "0");
}

TEST_F(AlsaIf, OverrunReturnsEpipeAndTheNextReadGoesOn) {
  card_.stream("c0d0-capture", {{"file", tone_}, {"speed", "20"}, {"xrun_at", "5"}});
  PCM_CONFIG_S c = capture_cfg();
  ASSERT_EQ(alsaOpenPcm(&c, "default", 0), 0);
  ASSERT_EQ(alsaSetPcmParams(&c), 0);
  std::vector<uint8_t> buf(2048);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(alsaReadPcm(&c, buf.data()), 1024) << i;
  EXPECT_EQ(alsaReadPcm(&c, buf.data()), -EPIPE);
  EXPECT_EQ(alsaReadPcm(&c, buf.data()), 1024);
  EXPECT_EQ(card_.status("c0d0-capture")["xruns"], "1");
  alsaClosePcm(&c, 0);
}

TEST_F(AlsaIf, BadOpensAndParameters) {
  PCM_CONFIG_S c = capture_cfg();
  // No settings file: the stream does not exist.
  EXPECT_EQ(alsaOpenPcm(&c, "hw:1,0", 0), -1);
  EXPECT_EQ(c.handle, nullptr);
  // A name that would not fit the record is refused.
  EXPECT_EQ(alsaOpenPcm(&c, "0123456789abcdef", 0), -1);
  EXPECT_EQ(alsaOpenPcm(&c, "0123456789abcdefghij", 0), -1);
  EXPECT_EQ(alsaSetPcmParams(&c), -1);  // not open
  card_.stream("c0d0-capture", {{"file", tone_}, {"period_bytes", "2048"}, {"buffer_bytes", "2048"}});
  ASSERT_EQ(alsaOpenPcm(&c, "default", 0), 0);
  EXPECT_STREQ(c.cardName, "default");
  EXPECT_EQ(alsaSetPcmParams(&c), -1);  // period equal to buffer
  alsaClosePcm(&c, 0);
  card_.stream("c0d0-capture", {{"open_fail", "1"}});
  EXPECT_EQ(alsaOpenPcm(&c, "default", 0), -1);
}

class AlsaPlay : public AlsaIf {
 protected:
  PCM_CONFIG_S open_play(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> kv{{"file", out_}, {"speed", "20"}};
    kv.insert(extra.begin(), extra.end());
    card_.stream("c0d0-playback", kv);
    PCM_CONFIG_S c = capture_cfg();
    EXPECT_EQ(alsaOpenPcm(&c, "default", 1), 0);
    EXPECT_EQ(alsaSetPcmParams(&c), 0);
    return c;
  }
  std::string out_ = card_.sim() + "/out.wav";
};

TEST_F(AlsaPlay, SuspendResumesReinstallsAndCompletes) {
  PCM_CONFIG_S c = open_play({{"suspend_after", "2"}});
  std::vector<uint8_t> tone = SimCard::raw_of(tone_);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(alsaWritePcm(&c, tone.data() + i * 2048, 1024), 1024);
  alsaDrainPcm(&c);
  alsaClosePcm(&c, 1);
  EXPECT_EQ(card_.status("c0d0-playback")["resumes"], "1");
  std::vector<uint8_t> got = SimCard::raw_of(out_);
  ASSERT_EQ(got.size(), 4u * 2048);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), tone.begin()));
}

// A sound shorter than the start threshold (aplay's is the whole buffer)
// is started by the drain: the card that records what its clock played
// plays it out.
TEST_F(AlsaPlay, ADrainStartsASoundShorterThanTheStartThreshold) {
  PCM_CONFIG_S c = open_play({{"record", "played"}});
  ASSERT_NE(c.handle, nullptr);
  snd_pcm_uframes_t buffer = 0, period = 0;
  ASSERT_EQ(snd_pcm_get_params(c.handle, &buffer, &period), 0);
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  ASSERT_EQ(snd_pcm_sw_params_current(c.handle, sw), 0);
  ASSERT_EQ(snd_pcm_sw_params_set_start_threshold(c.handle, sw, buffer), 0);
  ASSERT_EQ(snd_pcm_sw_params(c.handle, sw), 0);
  std::vector<uint8_t> tone = SimCard::raw_of(tone_);
  const int frames = int(buffer / 2);
  ASSERT_GT(frames, 0);
  ASSERT_EQ(alsaWritePcm(&c, tone.data(), frames), frames);
  EXPECT_EQ(snd_pcm_state(c.handle), SND_PCM_STATE_PREPARED) << "the stream started below its threshold";
  EXPECT_EQ(alsaDrainPcm(&c), 0);
  alsaClosePcm(&c, 1);
  std::vector<uint8_t> got = SimCard::raw_of(out_);
  ASSERT_EQ(got.size(), size_t(frames) * 2) << "the drained sound did not reach the speaker";
  EXPECT_TRUE(std::equal(got.begin(), got.end(), tone.begin()));
}

TEST_F(AlsaPlay, HardWriteErrorReopensThePcm) {
  PCM_CONFIG_S c = open_play({{"eio_at", "2"}});
  std::vector<uint8_t> tone = SimCard::raw_of(tone_);
  EXPECT_EQ(alsaWritePcm(&c, tone.data(), 1024), 1024);
  EXPECT_EQ(alsaWritePcm(&c, tone.data() + 2048, 1024), 0);  // dropped, PCM reopened
  ASSERT_NE(c.handle, nullptr);
  EXPECT_EQ(alsaWritePcm(&c, tone.data() + 4096, 1024), 1024);
  alsaClosePcm(&c, 1);
  auto st = card_.status("c0d0-playback");
  EXPECT_EQ(st["opens"], "2");
  EXPECT_EQ(st["eio"], "1");
  std::vector<uint8_t> got = SimCard::raw_of(out_);
  ASSERT_EQ(got.size(), 2u * 2048);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 2048, tone.begin()));
  EXPECT_TRUE(std::equal(got.begin() + 2048, got.end(), tone.begin() + 4096));
}

TEST_F(AlsaIf, MixerStartUpValuesAndVolumes) {
  snd_mixer_t* m = nullptr;
  ASSERT_EQ(alsaOpenMixer(&m, "hw:0"), 0);
  auto st = card_.mixer(0);
  EXPECT_EQ(st["LINEOUT volume"], "27");
  EXPECT_EQ(st["External Speaker"], "1");
  EXPECT_EQ(st["Left LINEOUT Mux"], "0");
  struct VolCase {
    int isPlayback;
    long set;
    int result;
    const char* raw;  // expected raw value in the state file, or nullptr
    long readBack;
  };
  const VolCase cases[] = {
      {1, 100, 0, "31", 100}, {1, 50, 0, "15", 48}, {1, 0, 0, "0", 0},   {1, 101, -1, nullptr, 0},
      {1, -1, -1, nullptr, 0}, {0, 31, 0, "31", 31}, {0, 32, -1, nullptr, 0}, {0, 7, 0, "7", 7},
  };
  for (const VolCase& vc : cases) {
    SCOPED_TRACE(testing::Message() << vc.isPlayback << "/" << vc.set);
    EXPECT_EQ(alsaMixerSetVolume(m, vc.isPlayback, vc.set), vc.result);
    if (vc.raw == nullptr) continue;
    EXPECT_EQ(card_.mixer(0)[vc.isPlayback ? "LINEOUT volume" : "MIC1 gain volume"], vc.raw);
    long v = -1;
    EXPECT_EQ(alsaMixerGetVolume(m, vc.isPlayback, &v), 0);
    EXPECT_EQ(v, vc.readBack);
  }
  EXPECT_EQ(alsaMixerSetCapPlaySyncMode(m, 1), 0);
  EXPECT_EQ(card_.mixer(0)["codec trigger substream mode"], "1");
  alsaCloseMixer(&m);
  EXPECT_EQ(m, nullptr);
  // Card 1 lacks the codec controls: setters return 0 without effect.
  ASSERT_EQ(alsaOpenMixer(&m, "hw:1"), 0);
  EXPECT_EQ(alsaMixerSetVolume(m, 1, 60), 0);
  EXPECT_EQ(alsaMixerSetAudioCodecHubMode(m, 1), 0);
  EXPECT_EQ(card_.mixer(1).count("codec hub mode"), 0u);
  EXPECT_EQ(alsaMixerSetDAudio0LoopBackEn(m, 1), 0);
  EXPECT_EQ(card_.mixer(1)["morla daudio loopback debug"], "1");
  alsaCloseMixer(&m);
  EXPECT_EQ(alsaMixerSetVolume(nullptr, 1, 10), -1);
}

// No sox here: the test also runs under strace, which must see no process
// started (the counters are written without a shell).
class AlsaDebug : public ::testing::Test {
 protected:
  SimCard card_;
};

TEST_F(AlsaDebug, DebugCountersReachTheDebugfsNode) {
  card_.write("/proc/mounts", "proc /proc proc rw 0 0\ndebugfs /sys/kernel/debug debugfs rw 0 0\n");
  std::string node = card_.host("/sys/kernel/debug/mpp/morla-aio");
  std::filesystem::create_directories(std::filesystem::path(node).parent_path());
  ASSERT_EQ(mkfifo(node.c_str(), 0600), 0);
  int rfd = open(node.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rfd, 0);
  int keep = open(node.c_str(), O_WRONLY);  // no EOF between writers
  std::string got;
  auto drain = [&] {
    char buf[256];
    ssize_t n;
    while ((n = read(rfd, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  };
  // The mount table is looked at again every 100th update: earlier users
  // of the counters in this process may have found no node (another root).
  // Marked updates until the node of this root has been found (counters
  // they left marked come out with the first write).
  for (int i = 0; i < 100 && got.empty(); ++i) {
    aioDebugSetChnCount(0, 0);
    aioDebugUpdate();
    drain();
  }
  ASSERT_NE(got.find("1 0\n"), std::string::npos) << got;
  got.clear();
  card_.stream("c0d0-capture", {{"speed", "20"}});  // no file: silence
  PCM_CONFIG_S c{};
  c.format = SND_PCM_FORMAT_S16_LE;
  c.channels = 1;
  c.rate = 8000;
  c.bitsPerSample = 16;
  ASSERT_EQ(alsaOpenPcm(&c, "default", 0), 0);
  ASSERT_EQ(alsaSetPcmParams(&c), 0);
  std::vector<uint8_t> buf(2048, 0xAA);
  ASSERT_EQ(alsaReadPcm(&c, buf.data()), 1024);
  EXPECT_EQ(buf, std::vector<uint8_t>(2048, 0));
  drain();
  EXPECT_EQ(got, "5 1\n6 0\n7 0\n");
  got.clear();
  aioDebugSetChnCount(0, 1);
  EXPECT_EQ(aioDebugUpdate(), 0);
  drain();
  EXPECT_EQ(got, "1 1\n");
  got.clear();
  EXPECT_EQ(aioDebugUpdate(), 0);  // nothing marked: nothing written
  drain();
  EXPECT_EQ(got, "");
  alsaClosePcm(&c, 0);
  close(keep);
  close(rfd);
}

}  // namespace
