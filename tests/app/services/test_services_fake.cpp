// Placeholder application services: every call is recorded, results are the
// ones a caller can handle, and the small state reads back consistently.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sim_root.h"
#include "board/clock.h"
#include "services/fake.h"
#include "services/services.h"

namespace {

// Checks that the placeholder services record their calls, return the results configured for them
// and read back what was set. Results come from built-in defaults, from overrides set by function
// name, or from a simulation file that is read on reset. The recorded calls and overrides are
// shared by the whole process, so each test starts with a reset inside its own board root.
class ServicesFake : public ::testing::Test {
 protected:
  // The root member is constructed before SetUp runs, so the reset already works inside this
  // test's root.
  void SetUp() override { services_fake_reset(); }
  SimRoot root;
};

}  // namespace

TEST_F(ServicesFake, CallsAreRecordedWithTheirArgumentsAndLogged) {
  ipc_local_rec_start();
  ipc_report_event(129, 0);
  auto calls = services_fake_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "ipc_local_rec_start");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"129", "0"}));
  auto lines = root.lines("/run/services.log");
  ASSERT_EQ(lines.size(), 2u);
  // The text is searched for with a leading space, not compared whole, because each log line has
  // something in front of the function name.
  EXPECT_NE(lines[1].find(" ipc_report_event 129 0"), std::string::npos) << lines[1];
}

TEST_F(ServicesFake, DefaultsAreAnOfflineBackend) {
  EXPECT_EQ(ipc_mqtt_status(), -1);
  EXPECT_EQ(ipc_client_count(), 0);
  EXPECT_EQ(ipc_local_rec_status(), 0);
  EXPECT_EQ(ipc_local_rec_start(), -1);
  EXPECT_EQ(live_server_init(), -1);
  EXPECT_EQ(live_server_deinit(), 0);
  uint8_t body[292] = {};
  EXPECT_EQ(live_server_info(body), -1);
  char ssid[128], pw[128];
  EXPECT_EQ(wifi_hal_get_saved_ap(ssid, pw), -1);
  IpcMediaParam param {};
  EXPECT_EQ(ipc_init("kavo", &param), -1);
  EXPECT_EQ(ipc_init("other", &param), -1);
  EXPECT_EQ(ipc_init(nullptr, &param), -1);
  EXPECT_STREQ(kavo_get_default_pid(), "");
  // An override is keyed by the function's name and applies from the next call on.
  services_fake_set_result("ipc_mqtt_status", 1);
  EXPECT_EQ(ipc_mqtt_status(), 1);
  services_fake_set_saved_ap("home", "secret12");
  ASSERT_EQ(wifi_hal_get_saved_ap(ssid, pw), 0);
  EXPECT_STREQ(ssid, "home");
  wifi_hal_station_status_set(5);
  EXPECT_EQ(services_fake_station_status(), 5);
}

TEST_F(ServicesFake, StreamPlayerVolumeReadsBack) {
  audio_stream_player_set_vol(7);
  EXPECT_EQ(audio_stream_player_get_vol(), 7);
}

TEST_F(ServicesFake, VolumeLevelsMapToPercent) {
  // Indexed by level, so level 3 gives 35 percent. The steps are uneven, and levels outside 0 to
  // 10 are held at the ends: -3 gives 0 and 12 gives 100.
  const int want[] = {0, 15, 25, 35, 45, 50, 60, 70, 80, 90, 100};
  for (int level = 0; level <= 10; ++level) EXPECT_EQ(svc_aplayer_vol_convert(level), want[level]);
  EXPECT_EQ(svc_aplayer_vol_convert(-3), 0);
  EXPECT_EQ(svc_aplayer_vol_convert(12), 100);
}

TEST_F(ServicesFake, ProcessLevelSettingsComeFromTheSimFile) {
  root.write("/sim/services",
             "result ipc_mqtt_status 1\nduration /usr/res/sounds/Rings_01.mp3 4200\n"
             "default_pid abcdefghijklmnop\n");
  // SetUp's reset ran before the file existed, so a second one is needed to read it.
  services_fake_reset();
  EXPECT_EQ(ipc_mqtt_status(), 1);
  EXPECT_STREQ(kavo_get_default_pid(), "abcdefghijklmnop");
}
