// Door controller, LEDs: what reaches the board's door-controller and LED
// files, and that select-and-access pairs from racing threads stay whole.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/door_ctrl.h"
#include "app/led.h"
#include "boot_test_support.h"

namespace {

using namespace boottest;

// Every test gets a fresh board tree under its own TempRoot: the controller and LED calls write
// files there, and the tests read those files back instead of asking the controller for its state.
class DoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp makes gtest skip the test body, so no test runs against a
    // half-built tree. Only the script's standard output is dropped; its error text stays visible.
    ASSERT_EQ(coretest::sh(coretest::source_dir() + "/scripts/mkroot '" + root_.path() + "' >/dev/null"), 0);
    // The controller keeps its state across tests: start from closed outputs.
    DoorCtrl_call_set(1, 0);
    // A first argument of 1 closes the lock and 0 opens it, as the lock test below shows in the
    // log.
    DoorCtrl_lock1_set(1, 0);
    DoorCtrl_ir_set(0);
  }
  std::vector<std::string> ops() const { return door_ops(root_.path()); }
  // Emptying the log drops the entries of SetUp's closing calls, so ops() then holds only what the
  // test itself caused.
  void clear() const { coretest::write_file(root_("/run/door.log"), ""); }
  std::string led(const char* name) const { return coretest::read_file(root_("/run/led/") + name); }
  coretest::TempRoot root_;
};

struct PowerCase {
  int mode;
  const char* power;  // expected "power 1 V", or null: nothing written
};

class DoorPower : public DoorTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(DoorPower, OnlyTalkBackSwitchesTheOutputOn) {
  clear();
  coretest::LogCapture logs;
  // SetUp has already written these nodes, so "nothing written" can only be shown by comparing
  // with the content from just before the call.
  const std::string device_before = coretest::read_file(root_("/sys/class/door_ctrl/device_id"));
  const std::string power_before = coretest::read_file(root_("/sys/class/door_ctrl/power"));
  door_power_ctrl(GetParam().mode, -1);
  // The nodes hold what was written last (the log shows changes only).
  std::string device = coretest::read_file(root_("/sys/class/door_ctrl/device_id"));
  std::string power = coretest::read_file(root_("/sys/class/door_ctrl/power"));
  if (GetParam().power == nullptr) {
    EXPECT_EQ(device, device_before);
    EXPECT_EQ(power, power_before);
    EXPECT_TRUE(logs.contains("input param not found!"));
  } else {
    EXPECT_EQ(device, "1\n");
    // Taking one character drops the newline: for mode 3 the node holds "1\n", which gives "power
    // 1 1". An empty node gives "power 1 " and fails the comparison without throwing.
    EXPECT_EQ("power 1 " + power.substr(0, 1), GetParam().power);
  }
}

// Modes 0 to 4 write to the output and only 3 switches it on; 5 and 9 are refused with a log
// message and leave both nodes alone.
INSTANTIATE_TEST_SUITE_P(Modes, DoorPower,
                         ::testing::Values(PowerCase{0, "power 1 0"}, PowerCase{1, "power 1 0"},
                                           PowerCase{2, "power 1 0"}, PowerCase{3, "power 1 1"},
                                           PowerCase{4, "power 1 0"}, PowerCase{5, nullptr},
                                           PowerCase{9, nullptr}),
                         [](const ::testing::TestParamInfo<PowerCase>& i) {
                           return "mode" + std::to_string(i.param.mode);
                         });

TEST_F(DoorTest, LockOpensForTheDelayAndClosesOnRequest) {
  clear();
  DoorCtrl_lock1_set(0, 2);
  // The closing call passes the same delay of 2, yet the log shows 65538, which is 65536 + 2.
  DoorCtrl_lock1_set(1, 2);
  // Selecting device 0 again and again is no change: logged once at most.
  std::vector<std::string> o;
  size_t selections = 0;
  for (const std::string& l : ops()) {
    if (l == "device_id 0") ++selections;
    else if (!l.empty()) o.push_back(l);
  }
  EXPECT_LE(selections, 1u);
  std::vector<std::string> want = {"power 0 1", "lock 1 open",   "delaytime 0 2",
                                   "power 0 0", "lock 1 closed", "delaytime 0 65538"};
  // Only the first six entries are compared, so later ones are tolerated. With fewer than six the
  // whole list is compared, since begin() + 6 would run past its end.
  EXPECT_EQ(o.size() >= want.size() ? std::vector<std::string>(o.begin(), o.begin() + want.size()) : o, want);
}

TEST_F(DoorTest, CallOutputPulseClosesByItself) {
  clear();
  DoorCtrl_call_set(0, 1);
  // The pulse lasts 1 s, so the log is polled for up to 3 s rather than read once.
  EXPECT_TRUE(wait_for([&] {
    for (const std::string& l : ops())
      if (l.find("call output auto-closed after 1 s") != std::string::npos) return true;
    return false;
  }, std::chrono::milliseconds(3000)));
  std::vector<std::string> o = ops();
  EXPECT_TRUE(contains(o, "power 5 1"));
  EXPECT_TRUE(contains(o, "delaytime 5 1"));
}

TEST_F(DoorTest, LightSensorAndIrLight) {
  coretest::write_file(root_("/sim/light_sensor"), "1");
  EXPECT_EQ(DoorCtrl_lightSerser_get(), 1);
  coretest::write_file(root_("/sim/light_sensor"), "0");
  EXPECT_EQ(DoorCtrl_lightSerser_get(), 0);
  clear();
  // Any nonzero value should reach the node as 1, so 7 is expected as "power 2 1". SetUp left the
  // light off, which makes both calls real changes that get logged.
  DoorCtrl_ir_set(7);
  DoorCtrl_ir_set(0);
  std::vector<std::string> o = ops();
  EXPECT_TRUE(contains(o, "power 2 1"));
  EXPECT_TRUE(contains(o, "power 2 0"));
}

// Four threads, each with its own device: without one lock around each pair
// a power write lands on a device another thread selected (for instance the
// lock opens when the IR light was meant).
TEST_F(DoorTest, RacingPairsNeverHitAnotherDevice) {
  coretest::write_file(root_("/sim/light_sensor"), "1");
  clear();
  std::atomic<bool> wrong_light{false};
  std::vector<std::thread> threads;
  // The legitimate pairs are device 1 with power 1, device 2 with power 1 and device 0 with power
  // 0. Each thread repeats one fixed pair, so any other combination in the log must come from two
  // interleaved threads.
  threads.emplace_back([] { for (int i = 0; i < 150; ++i) door_power_ctrl(3, -1); });
  threads.emplace_back([] { for (int i = 0; i < 150; ++i) DoorCtrl_ir_set(1); });
  threads.emplace_back([] { for (int i = 0; i < 150; ++i) DoorCtrl_lock1_set(1, 3); });
  threads.emplace_back([&] {
    for (int i = 0; i < 150; ++i)
      if (DoorCtrl_lightSerser_get() != 1) wrong_light = true;
  });
  // All threads must be finished before the log is read, or the check would see only part of it.
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(wrong_light);
  int selected = -1;
  for (const std::string& l : ops()) {
    int dev = -1, v = 0;
    if (std::sscanf(l.c_str(), "device_id %d", &dev) == 1) {
      selected = dev;
      continue;
    }
    if (std::sscanf(l.c_str(), "power %d %d", &dev, &v) == 2) {
      if (dev == 1 || dev == 2) {
        EXPECT_EQ(v, 1) << l;
      } else {
        EXPECT_EQ(dev, 0) << l;
        EXPECT_EQ(v, 0) << l;
      }
    }
    // The lock thread only ever closes, so an open entry could only come from a power value of 1
    // landing on device 0.
    EXPECT_NE(l, "lock 1 open");
  }
  // At least one selection must have been logged; an empty log would otherwise pass the loop
  // without checking anything.
  EXPECT_NE(selected, -1);
}

struct LedCase {
  // For a blink case a and b are the two times passed on; for a steady case a is the state and b
  // is not used.
  int led, a, b;
  bool blink;
  const char* name;
  const char* want;  // file content, or "" for untouched
};

class LedCases : public DoorTest, public ::testing::WithParamInterface<LedCase> {};

TEST_P(LedCases, PatternReachesTheBoard) {
  const LedCase& c = GetParam();
  if (c.blink) Led_blink_set(c.led, c.a, c.b);
  else Led_state_set(c.led, c.a);
  EXPECT_EQ(led(c.name), c.want);
}

// In the last two cases, a blink with a second time of 0 and a state of 2 must leave the LED file
// without a pattern.
INSTANTIATE_TEST_SUITE_P(
    Patterns, LedCases,
    ::testing::Values(LedCase{LED_STATUS, 1000, 800, true, "status", "blink 1000 800"},
                      LedCase{LED_WIFI, 1, 0, false, "wifi", "on"},
                      LedCase{LED_ETHERNET, 0, 0, false, "ethernet", "off"},
                      LedCase{LED_STATUS, 300, 0, true, "status", ""},
                      LedCase{LED_STATUS, 2, 0, false, "status", ""}),
    [](const ::testing::TestParamInfo<LedCase>& i) { return "case" + std::to_string(i.index); });

TEST_F(DoorTest, NetworkStateDrivesTheStatusLed) {
  Led_net_state_set(1, 3);
  EXPECT_EQ(led("status"), "blink 500 500");
  // State 4 follows the backlight setting: on with 1, off with 0. The state is set again after
  // each change of the setting before the LED is read.
  Config_backlight_en_set(1);
  Led_net_state_set(1, 4);
  EXPECT_EQ(led("status"), "on");
  Config_backlight_en_set(0);
  Led_net_state_set(1, 4);
  EXPECT_EQ(led("status"), "off");
  // Blinking first makes the "off" of state 5 a visible change; the LED was already off from the
  // step before.
  Led_net_state_set(1, 3);
  Led_net_state_set(1, 5);
  EXPECT_EQ(led("status"), "off");
  Led_net_state_set(1, 3);
  // State 9 is not a known state and must leave the running blink pattern as it was.
  Led_net_state_set(1, 9);
  EXPECT_EQ(led("status"), "blink 500 500");
}

}  // namespace
