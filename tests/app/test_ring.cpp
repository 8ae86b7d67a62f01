// Ring tones and prompts on the simulated speaker: which file sounds (each
// sound file is a tone of its own), for how long, at which level, one sound
// at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "app/config.h"
#include "app/ring.h"
#include "core_test_support.h"
#include "speaker_support.h"

using namespace std::chrono_literals;

namespace {

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.mkdir("/usr/res/sounds");
    root_.mkdir("/mnt/UDISK");
    for (int i = 1; i <= 10; ++i) {
      char name[64];
      snprintf(name, sizeof(name), "/usr/res/sounds/Rings_%02d.mp3", i);
      speakertest::write_tone(root_(name), 1000);
    }
    ASSERT_NO_FATAL_FAILURE(speakertest::wire(root_.path()));
    Config_para_update([](ConfigPara& c) {
      c.system.language = 1024;
      c.door.ring_vol = 7;
      c.door.ring_time = 30;
      c.door.ring_type = 1;
      c.door.ring_mode = 0;
    });
  }
  void TearDown() override {
    Ring_thread_join();
    Ring_play_stop();
    Ring_call_timeout_hook_set(nullptr);
  }
  void custom_ring() { speakertest::write_tone(root_(RING_CUSTOM_FILE), 1000); }
  void sound(const std::string& name, int ms = 1000) {
    speakertest::write_tone(root_(std::string(RING_SOUND_DIR "/") + name), ms);
  }
  std::vector<int> tones() const {
    std::vector<int> t;
    for (int i = 1; i <= 10; ++i) t.push_back(speakertest::tone_of("Rings_" + std::to_string(100 + i).substr(1)));
    for (const char* f : {"boot.mp3", "unlock_fre.mp3", "a.mp3", "b.mp3", "custom_ring.mp3"})
      t.push_back(speakertest::tone_of(f));
    return t;
  }
  // The tones heard, in order (one entry per stretch).
  std::vector<int> heard_tones() const {
    std::vector<int> out;
    for (const auto& h : speakertest::heard(root_.path(), tones())) out.push_back(h.hz);
    return out;
  }
  bool heard(const std::string& file, double seconds = 0.1) const {
    return speakertest::wait_heard(root_.path(), file, tones(), seconds);
  }
  double seconds_of(const std::string& file) const {
    return speakertest::seconds_of(root_.path(), file, tones());
  }
  // The level of the last stretch of `file`'s tone.
  double level_of(const std::string& file) const {
    double level = -1;
    for (const auto& h : speakertest::heard(root_.path(), tones()))
      if (h.hz == speakertest::tone_of(file)) level = h.level;
    return level;
  }
  size_t speaker_samples() const { return speakertest::speaker(root_.path()).size(); }
  // True once the speaker has stopped growing (bounded).
  bool speaker_quiet(std::chrono::milliseconds quiet = 400ms) const {
    auto until = std::chrono::steady_clock::now() + 6s;
    size_t last = speaker_samples();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      const size_t now = speaker_samples();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= quiet) {
        return true;
      }
    }
    return false;
  }
  static bool wait_state(int state, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (Ring_state_get() == state) return true;
      std::this_thread::sleep_for(5ms);
    }
    return Ring_state_get() == state;
  }

  coretest::TempRoot root_;
};

struct FileCase {
  int mode;
  int type;
  bool custom;
  const char* file;
};

void PrintTo(const FileCase& c, std::ostream* os) {
  *os << "mode " << c.mode << " type " << c.type << (c.custom ? " custom" : "");
}

class RingFile : public RingTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(RingFile, ChoosesTheToneFile) {
  const FileCase& c = GetParam();
  if (c.custom) custom_ring();
  EXPECT_EQ(Ring_file_get(c.mode, c.type), c.file)
      << "mode " << c.mode << " type " << c.type << " custom " << c.custom;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RingFile,
    ::testing::Values(FileCase{0, 1, false, "/usr/res/sounds/Rings_01.mp3"},
                      FileCase{0, 2, false, "/usr/res/sounds/Rings_02.mp3"},
                      FileCase{0, 9, false, "/usr/res/sounds/Rings_09.mp3"},
                      FileCase{0, 10, false, "/usr/res/sounds/Rings_10.mp3"},
                      FileCase{0, 11, false, "/usr/res/sounds/Rings_01.mp3"},
                      FileCase{0, 11, true, "/mnt/UDISK/custom_ring.mp3"},
                      FileCase{1, 1, false, "/usr/res/sounds/Rings_01.mp3"},
                      FileCase{1, 5, true, "/mnt/UDISK/custom_ring.mp3"},
                      FileCase{1, 99, true, "/mnt/UDISK/custom_ring.mp3"},
                      FileCase{0, 5, true, "/usr/res/sounds/Rings_05.mp3"},
                      FileCase{0, 0, false, "/usr/res/sounds/Rings_01.mp3"},
                      FileCase{0, 99, false, "/usr/res/sounds/Rings_01.mp3"}));

TEST_F(RingTest, UnknownTypeIsReported) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(Ring_file_get(0, 99), "/usr/res/sounds/Rings_01.mp3");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ringType param error!"), std::string::npos);
}

struct PromptCase {
  int id;
  int language;
  const char* file;  // "" for an unknown id
};

void PrintTo(const PromptCase& c, std::ostream* os) {
  *os << "id " << c.id << " language " << c.language;
}

class PromptFile : public RingTest, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(PromptFile, NamesThePromptFile) {
  EXPECT_EQ(Prompt_file_get(GetParam().id, GetParam().language), GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PromptFile,
    ::testing::Values(PromptCase{12, 1024, "/usr/res/sounds/unlock_eng.mp3"},
                      PromptCase{20, 1040, "/usr/res/sounds/factory_chs.mp3"},
                      PromptCase{18, 1104, "/usr/res/sounds/cloud_fail_ger.mp3"},
                      PromptCase{16, 1120, "/usr/res/sounds/cloud_cfg_spa.mp3"},
                      PromptCase{17, 1136, "/usr/res/sounds/cloud_success_fre.mp3"},
                      PromptCase{5, 1200, "/usr/res/sounds/wifi_success_rus.mp3"},
                      PromptCase{6, 1216, "/usr/res/sounds/busy_pol.mp3"},
                      PromptCase{19, 1232, "/usr/res/sounds/eth_success_tur.mp3"},
                      PromptCase{15, 1360, "/usr/res/sounds/message_ukr.mp3"},
                      PromptCase{1, 9999, "/usr/res/sounds/ez_eng.mp3"},
                      PromptCase{2, 0, "/usr/res/sounds/ap_eng.mp3"},
                      PromptCase{3, 1024, ""}, PromptCase{21, 1024, ""}));

TEST_F(RingTest, RingTimeLoopsTheToneAndStopsOnTime) {
  coretest::LogCapture log;
  sound("Rings_02.mp3", 700);
  Ring_play_param(RingParam{7, 3, 2, 0});
  EXPECT_EQ(Ring_state_get(), 1);
  ASSERT_TRUE(wait_state(2, 6s));
  EXPECT_TRUE(log.contains("play time =")) << log.all();
  ASSERT_TRUE(speaker_quiet());
  // The 0.7 s tone looped for the ring time, and nothing else sounded.
  EXPECT_EQ(heard_tones(), std::vector<int>{speakertest::tone_of("Rings_02.mp3")});
  // Cut at the ring time (the ring thread's own clock): what the output
  // chain still held then is not played. The tone starts behind that clock
  // by the decoder's start (up to its 200 ms wait for a demultiplexer not
  // running yet) and sounds on for as long as the stop takes.
  EXPECT_GE(seconds_of("Rings_02.mp3"), 3.0 - 0.3);
  EXPECT_LE(seconds_of("Rings_02.mp3"), 3.0 + 0.2);
  EXPECT_NEAR(level_of("Rings_02.mp3"), speakertest::gain_of(70), 0.03);
  // Finished: the record stays until released.
  EXPECT_EQ(Ring_state_get(), 2);
  Ring_play_stop();
  EXPECT_EQ(Ring_state_get(), 0);
}

TEST_F(RingTest, FilePlaysOnceForItsDuration) {
  sound("boot.mp3", 300);
  Ring_play_file("/usr/res/sounds/boot.mp3", 6);
  ASSERT_TRUE(wait_state(2, 3s));
  ASSERT_TRUE(speaker_quiet());
  EXPECT_EQ(heard_tones(), std::vector<int>{speakertest::tone_of("boot.mp3")});
  EXPECT_NEAR(seconds_of("boot.mp3"), 0.3, 0.1);
  EXPECT_NEAR(level_of("boot.mp3"), speakertest::gain_of(60), 0.03);
  const size_t before = speaker_samples();
  Ring_play_file(nullptr, 6);  // does nothing
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(speaker_samples(), before);
}

// A short sound, the boot sound's kind, stopped at its end plays whole,
// also when the speaker plays behind the clock the player's position counts
// on (here at half speed): when the position says the end came, half of the
// sound is still on its way to the speaker, and it is played, not dropped.
TEST_F(RingTest, ShortSoundStoppedAtItsEndPlaysWholeOnALaggingSpeaker) {
  speakertest::speaker_speed(root_.path(), 0.5);
  sound("boot.mp3", 400);
  Ring_play_file("/usr/res/sounds/boot.mp3", 6);
  ASSERT_TRUE(wait_state(2, 5s));
  ASSERT_TRUE(speaker_quiet());
  const auto s = speakertest::speaker(root_.path());
  ASSERT_EQ(s.size(), 3200u) << "0.4 s of the sound, every sample and nothing else";
  EXPECT_EQ(heard_tones(), std::vector<int>{speakertest::tone_of("boot.mp3")});
  EXPECT_NEAR(seconds_of("boot.mp3"), 0.4, 0.05);
  EXPECT_NEAR(level_of("boot.mp3"), speakertest::gain_of(60), 0.03);
  // Its second half, played long after the end was reached, sample for
  // sample at the level set (60 %: 18 of the line-out's 31 steps).
  const int hz = speakertest::tone_of("boot.mp3");
  size_t wrong = 0;
  for (uint32_t i = 1600; i < 3200; ++i) wrong += s[i] != int16_t(long(speakertest::tone_sample(hz, i)) * 18 / 31);
  EXPECT_EQ(wrong, 0u) << "samples of the sound's second half changed or out of place";
}

TEST_F(RingTest, MissingPromptKeepsTheRingPlaying) {
  Ring_play_param(RingParam{7, 30, 1, 0});
  ASSERT_EQ(Ring_state_get(), 1);
  ASSERT_TRUE(heard("Rings_01.mp3"));
  coretest::LogCapture log;
  EXPECT_EQ(prompt_audio_play(PROMPT_UNLOCK, 6), -1);  // no unlock_eng.mp3
  EXPECT_EQ(prompt_audio_play(3, 6), -1);
  EXPECT_TRUE(log.contains("input audio type not found!"));
  EXPECT_EQ(Ring_state_get(), 1);
  // The ring tone keeps sounding.
  const double before = seconds_of("Rings_01.mp3");
  EXPECT_TRUE(heard("Rings_01.mp3", before + 0.3));
}

TEST_F(RingTest, PromptDuringRingStopsTheRing) {
  sound("unlock_fre.mp3", 600);
  Config_para_update([](ConfigPara& c) { c.system.language = 1136; });
  Ring_play_param(RingParam{7, 30, 1, 0});
  ASSERT_EQ(Ring_state_get(), 1);
  ASSERT_TRUE(heard("Rings_01.mp3", 0.2));
  EXPECT_EQ(prompt_audio_play(PROMPT_UNLOCK, 9), 0);
  ASSERT_TRUE(heard("unlock_fre.mp3", 0.3));
  ASSERT_TRUE(speaker_quiet());
  // The ring, then the prompt alone: the ring was stopped.
  EXPECT_EQ(heard_tones(), (std::vector<int>{speakertest::tone_of("Rings_01.mp3"),
                                              speakertest::tone_of("unlock_fre.mp3")}));
  EXPECT_NEAR(level_of("unlock_fre.mp3"), speakertest::gain_of(90), 0.03);
}

TEST_F(RingTest, TwoThreadsStartingAtOnceLeaveOneSound) {
  // Sounds longer than the wait below, so that the window judged lies inside
  // the file and not on a loop's seam, where the player opens it again.
  sound("a.mp3", 3000);
  sound("b.mp3", 3000);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> go{0};
    int ra = 99, rb = 99;
    std::thread a([&] {
      while (!go) {
      }
      ra = Ring_play_start("/usr/res/sounds/a.mp3", 5);
    });
    std::thread b([&] {
      while (!go) {
      }
      rb = Ring_play_start("/usr/res/sounds/b.mp3", 5);
    });
    go = 1;
    a.join();
    b.join();
    EXPECT_EQ(ra, 0);
    EXPECT_EQ(rb, 0);
    EXPECT_EQ(Ring_state_get(), 1);
    if (round % 5 == 4) {
      // One of the two goes on sounding, the other not (once what the
      // output held of a stopped one has played).
      std::this_thread::sleep_for(1000ms);
      const double a0 = seconds_of("a.mp3"), b0 = seconds_of("b.mp3");
      std::this_thread::sleep_for(300ms);
      const bool a_on = seconds_of("a.mp3") > a0, b_on = seconds_of("b.mp3") > b0;
      EXPECT_NE(a_on, b_on) << "a " << a_on << " b " << b_on;
    }
    Ring_play_stop();
    EXPECT_EQ(Ring_state_get(), 0);
  }
  const size_t stopped = speaker_samples();
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(speaker_samples(), stopped + 8000 / 2) << "still sounding after the last stop";
}

TEST_F(RingTest, PlayerFailuresAreReturnedAndLeaveNothingActive) {
  EXPECT_EQ(Ring_play_start(nullptr, 0), -1);
  EXPECT_EQ(Ring_play_start("/usr/res/sounds/absent.mp3", 0), -1);
  EXPECT_EQ(Ring_state_get(), 0);
  // Not a sound file: the player refuses it.
  coretest::write_file(root_("/usr/res/sounds/Rings_03.mp3"), "ID3");
  EXPECT_EQ(Ring_play_start("/usr/res/sounds/Rings_03.mp3", 0), -1);
  EXPECT_EQ(Ring_state_get(), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(heard_tones().empty());
}

// The program going down ends the sound and takes no other: the cloud's
// callbacks may still ask for a prompt until the process has ended, and a
// sound started then would outlive everything that plays it.
TEST_F(RingTest, ClosedRingEndsTheSoundAndRefusesLaterOnes) {
  Ring_play_param(RingParam{7, 30, 1, 0});
  ASSERT_TRUE(wait_state(1, 3s));
  Ring_close();
  EXPECT_EQ(Ring_state_get(), 0);
  sound("boot.mp3", 300);
  sound("cloud_success_eng.mp3", 300);
  int started = 0;
  std::thread late([&started] { started = Ring_play_start("/usr/res/sounds/boot.mp3", 0); });
  late.join();
  EXPECT_EQ(started, -1);
  EXPECT_EQ(Ring_state_get(), 0);
  EXPECT_EQ(prompt_audio_play(PROMPT_CLOUD_SUCCESS, 6), 0) << "asked for, but not played";
  EXPECT_EQ(Ring_state_get(), 0);
  const size_t stopped = speaker_samples();
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(speaker_samples(), stopped + 8000 / 2) << "a sound after the ring was closed";
  Ring_open();
  EXPECT_EQ(Ring_play_start("/usr/res/sounds/boot.mp3", 0), 0);
  EXPECT_TRUE(wait_state(2, 3s));
}

TEST_F(RingTest, CallRingThreadSetsTheTimeoutAndPlaysTheConfiguredTone) {
  custom_ring();
  Config_para_update([](ConfigPara& c) {
    c.door.ring_vol = 3;
    c.door.ring_time = 12;
    c.door.ring_type = 4;
    c.door.ring_mode = 1;
  });
  std::atomic<int> timeout{-100};
  Ring_call_timeout_hook_set([&](int s) { timeout = s; });
  coretest::LogCapture log;
  ASSERT_EQ(Ring_thread_start(), 0);
  Ring_thread_join();
  EXPECT_EQ(timeout.load(), 12);
  EXPECT_TRUE(log.contains("ring(3,12,4,1)"));
  // The custom tone, looping past its 1 s length, at level 3.
  ASSERT_TRUE(heard("custom_ring.mp3", 1.5));
  EXPECT_EQ(heard_tones(), std::vector<int>{speakertest::tone_of("custom_ring.mp3")});
  EXPECT_NEAR(level_of("custom_ring.mp3"), speakertest::gain_of(35), 0.03);
  EXPECT_EQ(Ring_state_get(), 1);
}

TEST_F(RingTest, VolumeChangeReachesTheActivePlayer) {
  Ring_volume_set(5);  // idle: nothing to set
  Ring_play_try();
  ASSERT_TRUE(heard("Rings_01.mp3", 0.3));
  EXPECT_NEAR(level_of("Rings_01.mp3"), speakertest::gain_of(70), 0.03);
  Ring_volume_set(10);
  const double at = seconds_of("Rings_01.mp3");
  ASSERT_TRUE(heard("Rings_01.mp3", at + 0.6));
  EXPECT_NEAR(level_of("Rings_01.mp3"), speakertest::gain_of(100), 0.03);
}

}  // namespace
