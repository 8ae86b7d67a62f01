// System utility stand-in: LED files, the door controller model with its
// operation log, the light sensor and the process checks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "board/sysutil.h"
#include "sim_root.h"

namespace {

struct LedCase {
  int a, b, c;
  const char* text;
};

// Monotonic time stamp of the first door.log line that ends with `text`.
bool find_event(const SimRoot& root, const std::string& text, double* at) {
  for (const std::string& line : root.lines("/run/door.log")) {
    if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) {
      *at = std::strtod(line.c_str(), nullptr);
      return true;
    }
  }
  return false;
}

const char* kDev = "/sys/class/door_ctrl/device_id";
const char* kPower = "/sys/class/door_ctrl/power";
const char* kDelay = "/sys/class/door_ctrl/delaytime";

}  // namespace

TEST(Led, FilesShowThePattern) {
  SimRoot root;
  const LedCase cases[] = {{1, 0, 0, "on"}, {0, 0, 0, "off"}, {1000, 800, 1, "blink 1000 800"},
                           {250, 250, 1, "blink 250 250"}};
  for (const LedCase& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(system_set_led("status", c.a, c.b, c.c), 0);
    EXPECT_EQ(root.read("/run/led/status"), c.text);
  }
}

TEST(Led, RefusesBadNamesAndPatterns) {
  SimRoot root;
  EXPECT_EQ(system_set_led("../status", 1, 0, 0), -1);
  EXPECT_EQ(system_set_led(nullptr, 1, 0, 0), -1);
  EXPECT_EQ(system_set_led("wifi", 2, 0, 0), -1);
  EXPECT_EQ(system_set_led("wifi", 500, 0, 1), -1);
  EXPECT_FALSE(std::filesystem::exists(root.host("/run/led/wifi")));
}

TEST(DoorCtrl, LockOpensAndClosesAfterTheDelay) {
  SimRoot root;
  ASSERT_EQ(note_value_set(kDev, 0), 0);
  ASSERT_EQ(note_value_set(kPower, 1), 0);
  ASSERT_EQ(note_value_set(kDelay, 2), 0);
  EXPECT_EQ(note_value_get(kPower, 0), 1);
  EXPECT_EQ(root.read("/sys/class/door_ctrl/delaytime"), "2\n");

  double opened = 0, closed = 0;
  ASSERT_TRUE(find_event(root, "lock 1 open", &opened));
  for (int i = 0; i < 60 && !find_event(root, "lock 1 auto-closed after 2 s", &closed); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GT(closed, 0) << "lock 1 was not closed automatically";
  EXPECT_GE(closed - opened, 1.99);
  EXPECT_LT(closed - opened, 3.0);
  EXPECT_EQ(note_value_get(kPower, 0), 0);
}

TEST(DoorCtrl, CloseFlagClosesAtOnceWithoutTimer) {
  SimRoot root;
  note_value_set(kDev, 5);
  note_value_set(kPower, 1);
  note_value_set(kDev, 5);
  note_value_set(kPower, 0);
  note_value_set(kDev, 5);
  note_value_set(kDelay, 1 | 0x10000);
  double t = 0;
  EXPECT_TRUE(find_event(root, "call output open", &t));
  EXPECT_TRUE(find_event(root, "call output closed", &t));
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_FALSE(find_event(root, "auto-closed after 1 s", &t));
}

TEST(DoorCtrl, LightSensorReadsTheSimInput) {
  SimRoot root;
  for (const char* value : {"1", "0"}) {
    root.write("/sim/light_sensor", value);
    note_value_set(kDev, 4);
    EXPECT_EQ(note_value_get(kPower, 0), std::atoi(value));
  }
}

TEST(SysfsValue, ReadsNodesAndRefusesPathsOutsideSys) {
  SimRoot root;
  root.write("/sys/class/net/eth0/carrier", "1\n");
  EXPECT_EQ(note_value_get2("/sys/class/net/eth0/carrier"), 1);
  EXPECT_EQ(note_value_get2("/sys/class/net/wlan0/carrier"), -1);
  EXPECT_EQ(note_value_set("/sys/../etc/passwd", 1), -1);
  EXPECT_EQ(note_value_set("/etc/passwd", 1), -1);
  EXPECT_EQ(note_value_get2(nullptr), -1);
}

TEST(Process, FindsAndEndsProcessesByCommandLine) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execlp("sleep", "sleep", "12346", static_cast<char*>(nullptr));
    _exit(127);
  }
  int found = -1;
  for (int i = 0; i < 100 && (found = system_check_process("sleep 12346")) < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(found, 1);
  EXPECT_LT(system_check_process("sleep 1234"), 0) << "argument words must match whole";
  EXPECT_LT(system_check_process("sleep 12346 extra"), 0);
  EXPECT_LT(system_check_process(""), 0);
  EXPECT_EQ(system_kill_process("sleep 12346"), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_LT(system_kill_process("sleep 12346"), 0);
}
