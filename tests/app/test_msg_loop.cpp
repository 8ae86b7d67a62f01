// Message loop, 1 s timer and the window procedure (call, unlock, factory
// reset, countdowns, motion auto-start), judged by the door-controller log
// and the records of the service placeholders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <services/services.h>

#include "app/msg.h"
#include "app/msg_loop.h"
#include "app/door_ctrl.h"
#include "boot_test_support.h"

namespace {

using namespace boottest;

// ---- the loop itself ------------------------------------------------------

std::mutex g_seen_mutex;
std::vector<std::pair<int, int>> g_seen;  // (type, p1)

int record_proc(int type, int p1, int, int) {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  g_seen.emplace_back(type, p1);
  return 0;
}

std::vector<std::pair<int, int>> seen() {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  return g_seen;
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    g_seen.clear();
  }
  void TearDown() override { Message_destroy(); }
};

TEST_F(LoopTest, CreateComesFirstThenMessagesInOrderFromEveryThread) {
  EXPECT_EQ(Message_send(16, 1, 0, 0), -1) << "no loop yet";
  ASSERT_EQ(Message_create(record_proc), 0);
  EXPECT_EQ(Message_create(record_proc), 0) << "already running";
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(Message_send(1000 + t, i, 0, 0), 0);
    });
  for (std::thread& th : threads) th.join();
  Message_send(0, 0, 0, 0);  // type 0 is never handed on
  ASSERT_TRUE(wait_for([] { return seen().size() >= 1u + kThreads * kEach; }, 5000ms));
  std::vector<std::pair<int, int>> s = seen();
  ASSERT_EQ(s.front().first, MSG_CREATE);
  std::vector<int> next(kThreads, 0);
  for (size_t i = 1; i < s.size(); ++i) {
    int t = s[i].first - 1000;
    ASSERT_TRUE(t >= 0 && t < kThreads) << s[i].first;
    EXPECT_EQ(s[i].second, next[t]++) << "thread " << t;
  }
  Message_destroy();
  EXPECT_EQ(Message_send(16, 1, 0, 0), -1) << "loop gone";
}

TEST_F(LoopTest, OneSecondTimerTicksTenTimesInTenSeconds) {
  ASSERT_EQ(Message_create(record_proc), 0);
  ChimexTimer* t = Timer_create(100, 1000);
  ASSERT_NE(t, nullptr);
  std::this_thread::sleep_for(10s);
  Timer_delete(t);
  // Ticks sent before the deletion may still wait in the queue on a busy
  // host; a marker sent now is handled after all of them.
  ASSERT_EQ(Message_send(999, 0, 0, 0), 0);
  ASSERT_TRUE(wait_for([] {
    const auto s = seen();
    return std::any_of(s.begin(), s.end(), [](const std::pair<int, int>& m) { return m.first == 999; });
  }, 5000ms));
  int ticks = 0;
  for (const auto& m : seen())
    if (m.first == MSG_TIMER) {
      EXPECT_EQ(m.second, 100);
      ++ticks;
    }
  EXPECT_NEAR(ticks, 10, 1);
  size_t before = seen().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(seen().size(), before) << "ticks after the timer was deleted";
  EXPECT_EQ(Timer_create(100, 0), nullptr);
}

// ---- window procedure -----------------------------------------------------

class WinProcTest : public BootTest {
 protected:
  void SetUp() override {
    BootTest::SetUp();
    Config_ring_time_set(3);
    services_fake_reset();
    // The real media system on the simulated board; the sound card plays
    // the speaker, its microphone has no stream, so capture runs video only.
    ASSERT_EQ(media_sys_init(), 0);
    media_rec_deinit();
    ASSERT_EQ(media_rec_init(), 0);
    // The door controller keeps its state across tests (it is the board's):
    // close both timed outputs so that each test starts from closed ones.
    DoorCtrl_call_set(1, 0);
    DoorCtrl_lock1_set(1, 0);
    DoorCtrl_ir_set(0);
    clear_door_log();
  }
  void TearDown() override {
    Ring_play_stop();  // before the platform goes
    Ring_thread_join();
    for (int user = 0; user < 3; ++user) media_rec_stop(user);
    media_rec_deinit();
    media_sys_deinit();
    unsetenv("ALSA_CONFIG_PATH");
    BootTest::TearDown();
  }
  // The cloud media user (1) is enabled: the recorder captures.
  static bool capturing() { return media_rec_status() == 2; }
  void press(int code) {
    Chimex_win_proc(MSG_KEY_DOWN, code, 0, 0);
    Chimex_win_proc(MSG_KEY_UP, code, 0, 0);
  }
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) Chimex_win_proc(MSG_TIMER, CHIMEX_TIMER_ID, 0, 0);
  }
  void online(int mqtt, int viewers = 0) {
    services_fake_set_result("ipc_mqtt_status", mqtt);
    services_fake_set_result("ipc_client_count", viewers);
  }
};

TEST_F(WinProcTest, CallKeyStartsACall) {
  online(1);
  Bell_tfMount_set(1);
  coretest::LogCapture logs;
  press(CHIMEX_KEY_CALL);
  Ring_thread_join();
  // The door log records changes: selections only when they change.
  std::vector<std::string> d;
  for (const std::string& l : door())
    if (l.rfind("device_id ", 0) != 0 && !l.empty()) d.push_back(l);
  ASSERT_GE(d.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(d.begin(), d.begin() + 3),
            (std::vector<std::string>{"power 5 1", "call output open", "delaytime 5 1"}));
  EXPECT_TRUE(logs.contains("door_power_ctrl power_mode=2,param=-1")) << "door power off for the call";
  EXPECT_TRUE(capturing()) << "the call started the cloud media user";
  EXPECT_EQ(media_rec_start(1, 0, nullptr, nullptr), 0) << "user 1 is already enabled";
  EXPECT_EQ(calls_of("ipc_report_event"), std::vector<std::string>{"129 0"});
  EXPECT_EQ(calls_of("ipc_local_rec_start").size(), 1u);
  EXPECT_EQ(calls_of("ipc_md_stop").size(), 1u);
  EXPECT_EQ(Bell_callState_get(), 2);
  EXPECT_EQ(Bell_callTimeout_get(), 3);
  EXPECT_TRUE(played("Rings_01.mp3"));

  // A second press during the call starts nothing new.
  press(CHIMEX_KEY_CALL);
  EXPECT_EQ(calls_of("ipc_report_event").size(), 1u);
  EXPECT_TRUE(capturing());
}

TEST_F(WinProcTest, UnansweredCallTimesOut) {
  online(1);
  press(CHIMEX_KEY_CALL);
  Ring_thread_join();
  ASSERT_EQ(Bell_callTimeout_get(), 3);
  EXPECT_TRUE(calls_of("ipc_local_rec_start").empty()) << "no card";
  coretest::LogCapture logs;
  tick(2);
  EXPECT_FALSE(logs.contains("Phone timeout ...."));
  EXPECT_EQ(Bell_callState_get(), 2);
  clear_door_log();
  tick();
  EXPECT_TRUE(logs.contains("Phone timeout ...."));
  EXPECT_EQ(Bell_callState_get(), 0);
  EXPECT_EQ(Bell_callTimeout_get(), -1);
  EXPECT_FALSE(capturing()) << "the end of the call stopped the media user";
  EXPECT_EQ(media_rec_status(), 1);
  EXPECT_EQ(calls_of("ipc_cloud_rec_stop"), std::vector<std::string>{"0"});
  EXPECT_TRUE(logs.contains("door_power_ctrl power_mode=4,param=-1")) << "door power off";
  EXPECT_TRUE(logs.contains("DoorCtrl_ir_set 0")) << "IR off";
  tick(3);
  EXPECT_EQ(logs.count("Phone timeout ...."), 1u);
}

TEST_F(WinProcTest, CallWithAViewerIsLeftToThePhone) {
  online(1, 1);
  press(CHIMEX_KEY_CALL);
  Ring_thread_join();
  coretest::LogCapture logs;
  tick(5);
  EXPECT_FALSE(logs.contains("Phone timeout ...."));
  EXPECT_EQ(Bell_callState_get(), 2);
  EXPECT_EQ(Bell_callTimeout_get(), 0);
  EXPECT_TRUE(capturing()) << "media keep running for the phone";
}

struct CloudCase {
  const char* name;
  int cloud_cfg, mqtt, wifi, carrier;
  const char* prompt;  // prompt file expected, or null
  bool call;
};

class CallGate : public WinProcTest, public ::testing::WithParamInterface<CloudCase> {};

TEST_P(CallGate, CloudStateDecidesTheCall) {
  const CloudCase& c = GetParam();
  Config_cloud_cfg_set(c.cloud_cfg);
  online(c.mqtt);
  int wifi = c.wifi;
  Chimex_wifi_state_hook_set([wifi] { return wifi; });
  coretest::write_file(host("/sys/class/net/eth0/carrier"), std::to_string(c.carrier) + "\n");
  press(CHIMEX_KEY_CALL);
  Ring_thread_join();
  EXPECT_TRUE(contains(door(), "power 5 1")) << "call output pulses always";
  EXPECT_EQ(capturing(), c.call);
  EXPECT_EQ(Bell_callState_get(), c.call ? 2 : 0);
  if (c.prompt != nullptr && !c.call) {
    EXPECT_TRUE(played(c.prompt));
  }
  // A call that goes ahead rings at once, which cuts the prompt short.
  if (c.call) {
    EXPECT_TRUE(played("Rings_01.mp3"));
  }
  const bool fail_prompt = c.prompt != nullptr && std::string(c.prompt) == "cloud_fail_eng.mp3";
  EXPECT_EQ(played("cloud_fail_eng.mp3", fail_prompt ? 4000 : 300), fail_prompt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallGate,
    ::testing::Values(CloudCase{"offline", 1, -1, 1, 1, "cloud_fail_eng.mp3", false},
                      CloudCase{"ethernet", 1, 1, 0, 1, nullptr, true},
                      CloudCase{"wifi", 1, 1, 1, 0, nullptr, true},
                      CloudCase{"no_link", 1, 0, 0, 0, "cloud_fail_eng.mp3", false},
                      CloudCase{"pending_on_cable", 1, 0, 0, 1, nullptr, false},
                      CloudCase{"never_online", 0, 1, 0, 0, "cloud_cfg_eng.mp3", true},
                      CloudCase{"never_online_offline", 0, -1, 0, 0, "cloud_cfg_eng.mp3", false}),
    [](const ::testing::TestParamInfo<CloudCase>& i) { return std::string(i.param.name); });

TEST_F(WinProcTest, UnlockKeyOpensLockOne) {
  Config_talk_volume_set(8);
  press(CHIMEX_KEY_UNLOCK);
  std::vector<std::string> d = door();
  EXPECT_TRUE(contains(d, "power 0 1"));
  EXPECT_TRUE(contains(d, "delaytime 0 2"));
  EXPECT_TRUE(played("unlock_eng.mp3"));
  // At the talk volume, level 8.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NEAR(level_of("unlock_eng.mp3"), speakertest::gain_of(80), 0.03);
}

TEST_F(WinProcTest, KeyUpWithoutKeyDownDoesNothing) {
  online(1);
  Chimex_win_proc(MSG_KEY_UP, CHIMEX_KEY_CALL, 0, 0);
  Chimex_win_proc(MSG_KEY_DOWN, CHIMEX_KEY_UNLOCK, 0, 0);
  Chimex_win_proc(MSG_KEY_UP, CHIMEX_KEY_UNLOCK, 0, 0);
  Chimex_win_proc(MSG_KEY_UP, CHIMEX_KEY_UNLOCK, 0, 0);
  EXPECT_FALSE(capturing());
  size_t opens = 0;
  for (const std::string& l : door()) opens += l == "power 0 1";
  EXPECT_EQ(opens, 1u);
}

TEST_F(WinProcTest, HeldResetKeyFactoryResetsOnce) {
  coretest::LogCapture logs;
  auto t0 = std::chrono::steady_clock::now();
  Chimex_win_proc(MSG_KEY_DOWN, CHIMEX_KEY_RESET, 0, 0);
  Chimex_win_proc(MSG_KEY_HOLD, CHIMEX_KEY_RESET, 0, 0);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(played("factory_eng.mp3"));
  EXPECT_GE(took, 3s + 2s + 1s - 100ms) << "prompt, service stop and reboot waits";
  EXPECT_EQ(reboots_.load(), 1);
  EXPECT_EQ(key("Doorbell"), "reset");
  EXPECT_NE(coretest::read_file(host("/run/reboot")).find("reboot"), std::string::npos);
  EXPECT_EQ(Bell_reboot_get(), 1);
  EXPECT_EQ(coretest::read_file(host("/run/led/status")), "off");
  EXPECT_TRUE(logs.contains("factory start"));

  Chimex_win_proc(MSG_KEY_HOLD, CHIMEX_KEY_RESET, 0, 0);
  EXPECT_EQ(reboots_.load(), 1) << "second hold ignored";
  // After a reset has begun the call key is ignored too.
  online(1);
  press(CHIMEX_KEY_CALL);
  EXPECT_FALSE(capturing());
}

TEST_F(WinProcTest, HeldCallKeyIsJustACall) {
  online(1);
  Chimex_win_proc(MSG_KEY_DOWN, CHIMEX_KEY_CALL, 0, 0);
  Chimex_win_proc(MSG_KEY_HOLD, CHIMEX_KEY_CALL, 0, 0);
  Chimex_win_proc(MSG_KEY_UP, CHIMEX_KEY_CALL, 0, 0);
  Ring_thread_join();
  EXPECT_EQ(reboots_.load(), 0);
  EXPECT_TRUE(capturing());
}

struct MotionCase {
  const char* name;
  int reboot, motion, md_state, mqtt, call_state, viewers;
  bool start;
};

class MotionAutoStart : public WinProcTest, public ::testing::WithParamInterface<MotionCase> {};

TEST_P(MotionAutoStart, IdleDeviceStartsMotionDetection) {
  const MotionCase& c = GetParam();
  Bell_reboot_set(c.reboot);
  Config_motion_set(c.motion);
  Bell_mdState_set(c.md_state);
  Bell_callState_set(c.call_state);
  online(c.mqtt, c.viewers);
  coretest::write_file(host("/sim/light_sensor"), "1");
  tick();
  EXPECT_EQ(calls_of("ipc_md_start").size(), c.start ? 1u : 0u);
  EXPECT_EQ(contains(door(), "power 2 1"), c.start) << "IR follows the sensor";
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, MotionAutoStart,
    ::testing::Values(MotionCase{"idle", 0, 1, 0, 1, 0, 0, true},
                      MotionCase{"rebooting", 1, 1, 0, 1, 0, 0, false},
                      MotionCase{"motion_off", 0, 0, 0, 1, 0, 0, false},
                      MotionCase{"already_on", 0, 1, 1, 1, 0, 0, false},
                      MotionCase{"offline", 0, 1, 0, -1, 0, 0, false},
                      MotionCase{"in_call", 0, 1, 0, 1, 2, 0, false},
                      MotionCase{"previewing", 0, 1, 0, 1, 1, 0, false},
                      MotionCase{"viewer", 0, 1, 0, 1, 0, 1, false}),
    [](const ::testing::TestParamInfo<MotionCase>& i) { return std::string(i.param.name); });

TEST_F(WinProcTest, MotionRecordingEndsWhenItsTimeRunsOut) {
  Bell_mdState_set(1);
  Bell_mdTimeout_set(2);
  tick();
  EXPECT_TRUE(calls_of("ipc_local_rec_stop").empty());
  tick();
  EXPECT_EQ(calls_of("ipc_local_rec_stop").size(), 1u);
  EXPECT_EQ(calls_of("ipc_cloud_rec_stop"), std::vector<std::string>{"1"});
  tick(2);
  EXPECT_EQ(calls_of("ipc_local_rec_stop").size(), 1u);
}

TEST_F(WinProcTest, TicksOfOtherTimersAreIgnored) {
  Bell_callTimeout_set(1);
  Chimex_win_proc(MSG_TIMER, 7, 0, 0);
  EXPECT_EQ(Bell_callTimeout_get(), 1);
}

TEST_F(WinProcTest, CardMountAndRemovalMarkTheCard) {
  Chimex_win_proc(MSG_TF_MOUNT, 0, 0, 0);
  EXPECT_EQ(Bell_tfMount_get(), 1);
  Chimex_win_proc(MSG_TF_UNMOUNT, 0, 0, 0);
  EXPECT_EQ(Bell_tfMount_get(), 0);
  Chimex_win_proc(MSG_TF_MOUNT, 0, 0, 0);  // inside the debounce window: dropped
  EXPECT_EQ(Bell_tfMount_get(), 0);
}

TEST(WinProcMissing, NoDoorBellState) {
  Bell_data_destroy();
  coretest::LogCapture logs;
  EXPECT_EQ(Chimex_win_proc(MSG_TIMER, CHIMEX_TIMER_ID, 0, 0), -1);
  EXPECT_TRUE(logs.contains("invalid bell_data"));
}

}  // namespace
