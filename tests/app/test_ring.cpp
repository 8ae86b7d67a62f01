// Ring tones and prompts through the placeholder file player: files,
// volumes, durations, one sound at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <services/fake.h>

#include "app/config.h"
#include "app/ring.h"
#include "core_test_support.h"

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
      coretest::write_file(root_(name), "ID3");
    }
    services_fake_reset();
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
  void custom_ring() { coretest::write_file(root_(RING_CUSTOM_FILE), "ID3"); }
  void sound(const std::string& name) {
    coretest::write_file(root_(std::string(RING_SOUND_DIR "/") + name), "ID3");
  }
  static std::vector<std::string> played() {
    std::vector<std::string> files;
    for (const auto& c : services_fake_calls("svc_aplayer_file_play")) files.push_back(c.args[1]);
    return files;
  }
  // Players that were started and neither stopped nor destroyed.
  static std::set<std::string> playing() {
    std::set<std::string> live;
    for (const auto& c : services_fake_calls()) {
      if (c.name == "svc_aplayer_file_play") live.insert(c.args[0]);
      if (c.name == "svc_aplayer_file_stop" || c.name == "svc_aplayer_file_destroy")
        live.erase(c.args[0]);
    }
    return live;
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
  services_fake_set_duration("/usr/res/sounds/Rings_02.mp3", 700);
  Ring_play_param(RingParam{7, 3, 2, 0});
  EXPECT_EQ(Ring_state_get(), 1);
  ASSERT_TRUE(wait_state(2, 6s));
  auto plays = services_fake_calls("svc_aplayer_file_play");
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(plays[0].args[1], "/usr/res/sounds/Rings_02.mp3");
  EXPECT_EQ(plays[0].args[2], "1");  // looping
  auto stops = services_fake_calls("svc_aplayer_file_stop");
  ASSERT_GE(stops.size(), 1u);
  int64_t played_ms = stops[0].mono_ms - plays[0].mono_ms;
  EXPECT_NEAR(played_ms, 3000, 100);
  EXPECT_TRUE(log.contains("play time =")) << log.all();
  auto vols = services_fake_calls("svc_aplayer_set_vol");
  ASSERT_EQ(vols.size(), 1u);
  EXPECT_EQ(vols[0].args[1], "70");
  // Finished: the record stays until released.
  EXPECT_EQ(Ring_state_get(), 2);
  Ring_play_stop();
  EXPECT_EQ(Ring_state_get(), 0);
  EXPECT_EQ(services_fake_calls("svc_aplayer_file_destroy").size(), 1u);
}

TEST_F(RingTest, FilePlaysOnceForItsDuration) {
  sound("boot.mp3");
  services_fake_set_duration("/usr/res/sounds/boot.mp3", 300);
  Ring_play_file("/usr/res/sounds/boot.mp3", 6);
  ASSERT_TRUE(wait_state(2, 3s));
  auto plays = services_fake_calls("svc_aplayer_file_play");
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(plays[0].args[2], "0");
  auto stops = services_fake_calls("svc_aplayer_file_stop");
  ASSERT_GE(stops.size(), 1u);
  EXPECT_NEAR(stops[0].mono_ms - plays[0].mono_ms, 300, 100);
  EXPECT_EQ(services_fake_calls("svc_aplayer_set_vol")[0].args[1], "60");
  Ring_play_file(nullptr, 6);  // does nothing
  EXPECT_EQ(services_fake_calls("svc_aplayer_file_play").size(), 1u);
}

TEST_F(RingTest, MissingPromptKeepsTheRingPlaying) {
  Ring_play_param(RingParam{7, 30, 1, 0});
  ASSERT_EQ(Ring_state_get(), 1);
  coretest::LogCapture log;
  EXPECT_EQ(prompt_audio_play(PROMPT_UNLOCK, 6), -1);  // no unlock_eng.mp3
  EXPECT_EQ(prompt_audio_play(3, 6), -1);
  EXPECT_TRUE(log.contains("input audio type not found!"));
  EXPECT_EQ(Ring_state_get(), 1);
  EXPECT_EQ(playing().size(), 1u);
  EXPECT_TRUE(services_fake_calls("svc_aplayer_file_stop").empty());
}

TEST_F(RingTest, PromptDuringRingStopsTheRing) {
  sound("unlock_fre.mp3");
  Config_para_update([](ConfigPara& c) { c.system.language = 1136; });
  Ring_play_param(RingParam{7, 30, 1, 0});
  ASSERT_EQ(Ring_state_get(), 1);
  std::string ring_player = services_fake_calls("svc_aplayer_file_play")[0].args[0];
  EXPECT_EQ(prompt_audio_play(PROMPT_UNLOCK, 9), 0);
  EXPECT_EQ(played(), (std::vector<std::string>{"/usr/res/sounds/Rings_01.mp3",
                                                "/usr/res/sounds/unlock_fre.mp3"}));
  auto live = playing();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live.count(ring_player), 0u) << "the ring must have been stopped";
  EXPECT_EQ(services_fake_calls("svc_aplayer_set_vol").back().args[1], "90");
}

TEST_F(RingTest, TwoThreadsStartingAtOnceLeaveOneSound) {
  sound("a.mp3");
  sound("b.mp3");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    services_fake_reset();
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
    EXPECT_EQ(playing().size(), 1u);
    EXPECT_EQ(Ring_state_get(), 1);
    Ring_play_stop();
    EXPECT_TRUE(playing().empty());
  }
}

TEST_F(RingTest, PlayerFailuresAreReturnedAndLeaveNothingActive) {
  EXPECT_EQ(Ring_play_start(nullptr, 0), -1);
  EXPECT_EQ(Ring_play_start("/usr/res/sounds/absent.mp3", 0), -1);
  EXPECT_EQ(Ring_state_get(), 0);
  EXPECT_EQ(services_fake_calls("svc_aplayer_file_destroy").size(), 1u);
  services_fake_set_result("svc_aplayer_file_play", -5);
  EXPECT_EQ(Ring_play_start("/usr/res/sounds/Rings_01.mp3", 0), -5);
  EXPECT_EQ(Ring_state_get(), 0);
  EXPECT_TRUE(playing().empty());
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
  EXPECT_EQ(played(), (std::vector<std::string>{"/mnt/UDISK/custom_ring.mp3"}));
  EXPECT_EQ(services_fake_calls("svc_aplayer_file_play")[0].args[2], "1");
  EXPECT_EQ(services_fake_calls("svc_aplayer_set_vol")[0].args[1], "35");
  EXPECT_EQ(Ring_state_get(), 1);
}

TEST_F(RingTest, VolumeChangeReachesTheActivePlayer) {
  Ring_volume_set(5);  // idle: nothing to set
  EXPECT_TRUE(services_fake_calls("svc_aplayer_set_vol").empty());
  Ring_play_try();
  Ring_volume_set(10);
  auto vols = services_fake_calls("svc_aplayer_set_vol");
  ASSERT_EQ(vols.size(), 2u);
  EXPECT_EQ(vols[0].args[1], "70");
  EXPECT_EQ(vols[1].args[1], "100");
}

}  // namespace
