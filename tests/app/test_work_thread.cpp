// Work thread: day/night switching from the light sensor and the deferred
// configuration save, on the real thread and the board's files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

#include <services/services.h>

#include "app/work_thread.h"
#include "boot_test_support.h"

namespace {

using namespace boottest;

// Runs the real work thread against a simulated light sensor, where "0" is light and "1" is dark.
// Tests change the sensor or the configuration and then watch the captured log, the door log or
// the configuration file.
class WorkTest : public BootTest {
 protected:
  void SetUp() override {
    BootTest::SetUp();
    coretest::write_file(host("/sim/light_sensor"), "0");
    // Saving first gives the tests a file to compare with and leaves no unsaved change behind.
    ASSERT_EQ(Config_para_save(), 0);
  }
  void TearDown() override {
    // The thread is stopped before the log capture and the base fixture's files go away.
    // StopJoinsPromptlyAndSavesAPendingChange has stopped it already, so this can be a second
    // call.
    Work_thread_destory(Bell_data_get());
    logs_.reset();
    BootTest::TearDown();
  }
  void start() {
    logs_ = std::make_unique<coretest::LogCapture>();
    ASSERT_EQ(Work_thread_create(Bell_data_get()), 0);
    // The first reading (light) switches day mode on.
    ASSERT_TRUE(wait_for([this] { return switches().size() == 1; }, 2000ms));
    // A plain assignment would build the new capture while the old one still exists. Resetting
    // first keeps them apart, and switches() then starts empty for the test body.
    logs_.reset();
    logs_ = std::make_unique<coretest::LogCapture>();
    services_fake_reset();
    clear_door_log();
  }
  // The day/night modes asked of the capture service since start(), from
  // its log ("--> night:N").
  std::vector<std::string> switches() const {
    std::vector<std::string> out;
    if (!logs_) return out;
    const std::string all = logs_->all();
    // The marker is 10 characters long, so "--> night:1" yields "1".
    for (size_t at = all.find("--> night:"); at != std::string::npos; at = all.find("--> night:", at + 1))
      out.push_back(all.substr(at + 10, 1));
    return out;
  }
  std::unique_ptr<coretest::LogCapture> logs_;
  void light(int v) { coretest::write_file(host("/sim/light_sensor"), std::to_string(v)); }
  // Nanoseconds tell apart two writes within one second: 5 s and 20 ns give 5000000020. A file
  // that can't be read gives -1.
  int64_t mtime_ns(const std::string& board) const {
    struct stat st {};
    if (stat(host(board).c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
};

TEST_F(WorkTest, DarkWithMotionSwitchesNightThenIr) {
  Config_motion_set(1);
  start();
  light(1);
  ASSERT_TRUE(wait_for([this] { return !switches().empty(); }, 2000ms));
  auto night_at = std::chrono::steady_clock::now();
  EXPECT_EQ(switches(), std::vector<std::string>{"1"});
  ASSERT_TRUE(wait_for([&] { return contains(door(), "power 2 1"); }, 2000ms));
  // night_at is taken when polling notices the switch, which is a little after it happened. The
  // limit is therefore 50 ms below the nominal delay.
  EXPECT_GE(std::chrono::steady_clock::now() - night_at, 150ms) << "IR follows after 200 ms";
}

TEST_F(WorkTest, DarkWhileIdleIsRememberedThenLightSwitchesDay) {
  start();  // motion off, recorder absent
  light(1);
  // Something that must not happen can't be polled for, so the test waits a fixed time.
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(switches().empty());
  EXPECT_FALSE(contains(door(), "power 2 1"));
  light(0);
  ASSERT_TRUE(wait_for([this] { return !switches().empty(); }, 2000ms));
  // Day mode is asked for although night mode never was, which shows that the dark reading was
  // kept.
  EXPECT_EQ(switches(), std::vector<std::string>{"0"});
  // The IR light was off already: the command is given, the log shows no change.
  EXPECT_TRUE(logs_->contains("DoorCtrl_ir_set 0"));
  EXPECT_FALSE(contains(door(), "power 2 1"));
}

TEST_F(WorkTest, DarkWithTheRecorderRunningSwitchesNight) {
  start();
  // Motion is left unset here: a running recorder is enough for the night switch.
  ASSERT_EQ(media_rec_init(), 0);
  light(1);
  ASSERT_TRUE(wait_for([this] { return !switches().empty(); }, 2000ms));
  EXPECT_EQ(switches(), std::vector<std::string>{"1"});
}

TEST_F(WorkTest, SaveRequestIsCarriedOutAboutTwoSecondsLater) {
  start();
  int64_t before = mtime_ns(CONFIG_FILE_PATH);
  // Picks a value that differs from the current one (3 becomes 4, anything else 3), because a save
  // request returns 0 when nothing has changed.
  Config_ring_vol_set(Config_ring_vol_get() == 3 ? 4 : 3);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_NE(Bell_cfgSave_set(1), 0);
  ASSERT_TRUE(wait_for([&] { return mtime_ns(CONFIG_FILE_PATH) != before; }, 4000ms));
  auto took = std::chrono::steady_clock::now() - t0;
  // The window allows 50 ms below two seconds, and 600 ms above for the thread's own cycle and the
  // polling here.
  EXPECT_GE(took, 1950ms);
  EXPECT_LE(took, 2600ms);
  EXPECT_EQ(Bell_cfgSave_get(), 0);
  std::string want = "ring_vol=" + std::to_string(Config_ring_vol_get());
  EXPECT_NE(coretest::read_file(host(CONFIG_FILE_PATH)).find(want), std::string::npos);
}

TEST_F(WorkTest, UnchangedConfigurationIsNotWritten) {
  start();
  int64_t before = mtime_ns(CONFIG_FILE_PATH);
  EXPECT_EQ(Bell_cfgSave_set(1), 0);
  // Outlasts the 2600 ms within which a real save must appear.
  std::this_thread::sleep_for(2800ms);
  EXPECT_EQ(mtime_ns(CONFIG_FILE_PATH), before);
}

TEST_F(WorkTest, TwoRequestsASecondApartMakeOneSave) {
  start();
  coretest::LogCapture logs;
  Config_ring_vol_set(Config_ring_vol_get() == 3 ? 4 : 3);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_NE(Bell_cfgSave_set(1), 0);
  std::this_thread::sleep_for(1000ms);
  Config_talk_volume_set(Config_talk_volume_get() == 2 ? 3 : 2);
  ASSERT_NE(Bell_cfgSave_set(1), 0);
  ASSERT_TRUE(wait_for([&] { return logs.contains("Config_para_save success"); }, 4000ms));
  // Had the second request restarted the delay, the save would come at about 3 s and miss this
  // limit.
  EXPECT_LE(std::chrono::steady_clock::now() - t0, 2600ms) << "counted from the first request";
  // Waits past the moment when a separate save for the second request would be due.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(logs.count("Config_para_save success"), 1u);
  std::string file = coretest::read_file(host(CONFIG_FILE_PATH));
  // The single save also holds the change made one second after the first request.
  EXPECT_NE(file.find("talk_volume=" + std::to_string(Config_talk_volume_get())), std::string::npos);
}

TEST_F(WorkTest, StopJoinsPromptlyAndSavesAPendingChange) {
  start();
  Config_ring_vol_set(Config_ring_vol_get() == 3 ? 4 : 3);
  ASSERT_NE(Bell_cfgSave_set(1), 0);
  auto t0 = std::chrono::steady_clock::now();
  Work_thread_destory(Bell_data_get());
  // Shorter than the save delay, so stopping has to write the pending change itself instead of
  // waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  std::string want = "ring_vol=" + std::to_string(Config_ring_vol_get());
  EXPECT_NE(coretest::read_file(host(CONFIG_FILE_PATH)).find(want), std::string::npos);
  EXPECT_EQ(Config_para_changed(0), 0);
}

}  // namespace
