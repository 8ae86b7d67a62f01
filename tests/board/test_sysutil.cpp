// System utility stand-in: LED files, the door controller model with its
// operation log, the light sensor and the process checks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "board/run.h"
#include "board/sysutil.h"
#include "inotify_counter.h"
#include "sim_root.h"

namespace {

// Drives the board's LED, door controller, sysfs and process calls against a simulated file tree,
// and judges them by return values, by the files they leave and by /run/door.log. A test creates
// its SimRoot first, and the board paths it then uses are resolved inside that tree. Door tests
// write a number to device_id and then use power or delaytime, which act on the output chosen.
// Timed closings and process ends happen in the background, so the tests poll for them with a
// limit.
struct LedCase {
  // Passed to system_set_led in this order: with c at 0, a is the plain state (1 on, 0 off); with
  // c at 1, a and b are the two blink times.
  int a, b, c;
  // Exact file content, without the newline that the sysfs nodes carry.
  const char* text;
};

// Monotonic time stamp of the first door.log line that ends with `text`.
bool find_event(const SimRoot& root, const std::string& text, double* at) {
  // The earliest match wins. Without a match *at keeps its value, so callers can start it at 0 and
  // test for that.
  for (const std::string& line : root.lines("/run/door.log")) {
    // The size check must come first: for a shorter line the subtraction would wrap and compare
    // would throw.
    if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) {
      *at = std::strtod(line.c_str(), nullptr);
      return true;
    }
  }
  return false;
}

// Selects what the next power or delaytime access means: here 0 is lock 1, 4 the light sensor and
// 5 the call output.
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
  // The name becomes part of a file path, so one that climbs out of the LED directory is refused.
  EXPECT_EQ(system_set_led("../status", 1, 0, 0), -1);
  EXPECT_EQ(system_set_led(nullptr, 1, 0, 0), -1);
  EXPECT_EQ(system_set_led("wifi", 2, 0, 0), -1);
  // Blinking needs a second time above zero, and a plain state of 2 is refused as well.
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
  // Polls for up to 6 s (60 x 100 ms) but stops as soon as the line appears.
  for (int i = 0; i < 60 && !find_event(root, "lock 1 auto-closed after 2 s", &closed); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GT(closed, 0) << "lock 1 was not closed automatically";
  // Measured between log stamps, so the polling step does not blur the result; the upper bound
  // leaves 1 s for a late timer.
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
  // The low part, 1, would be a delay of 1 s, but 0x10000 marks an immediate close, so no timer
  // may start.
  note_value_set(kDelay, 1 | 0x10000);
  double t = 0;
  EXPECT_TRUE(find_event(root, "call output open", &t));
  EXPECT_TRUE(find_event(root, "call output closed", &t));
  // Waits past that 1 s; checked sooner, the missing auto-close line would prove nothing.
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
  // Starts with /sys/ yet leads out of it, so a bare prefix check would not be enough.
  EXPECT_EQ(note_value_set("/sys/../etc/passwd", 1), -1);
  EXPECT_EQ(note_value_set("/etc/passwd", 1), -1);
  EXPECT_EQ(note_value_get2(nullptr), -1);
}

TEST(Process, OnlyProcessesTheBoardStartedAreFoundAndEnded) {
  SimRoot root;
  // A host process named exactly like the target, not started by the board.
  pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    execlp("sleep", "sleep", "12346", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Same command line as the host's sleep, so only the way it was started tells the two apart.
  pid_t ours = board_spawn({"sleep", "12346"});
  ASSERT_GT(ours, 0);
  int found = -1;
  // The new process may not carry its final command line at once, hence up to 1 s of retries.
  for (int i = 0; i < 100 && (found = system_check_process("sleep 12346")) < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(found, 1) << "only the board's own sleep counts";
  EXPECT_LT(system_check_process("sleep 1234"), 0) << "argument words must match whole";
  EXPECT_LT(system_check_process("sleep 12346 extra"), 0);
  EXPECT_LT(system_check_process(""), 0);
  EXPECT_EQ(system_kill_process("sleep 12346"), 1);
  int status = 0;
  for (int i = 0; i < 200 && !board_children().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(board_children().empty()) << "the board's sleep ended and was reaped";
  EXPECT_LT(system_kill_process("sleep 12346"), 0);
  EXPECT_EQ(board_signal(host, SIGTERM), -1) << "a pid the board did not start is never signalled";
  EXPECT_EQ(errno, ESRCH);

  // The host's sleep is still there.
  EXPECT_EQ(waitpid(host, &status, WNOHANG), 0) << "host process was signalled";
  // The test forked this process itself, so it must end and reap it; death by SIGKILL also shows
  // that no earlier signal ended it.
  kill(host, SIGKILL);
  ASSERT_EQ(waitpid(host, &status, 0), host);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Repeating a value, as a poll does, leaves every board file alone; a new
// value is written (and logged) once.
TEST(SysfsValue, RepeatedValuesWriteNothing) {
  SimRoot root;
  // The first calls set the state, so that the loop below makes true repeats.
  ASSERT_EQ(note_value_set(kDev, 4), 0);
  ASSERT_EQ(system_set_led("status", 1000, 800, 1), 0);
  ASSERT_EQ(note_value_get(kPower, 0), 0);
  // Emptied before the counter starts, since this write would be counted too.
  root.write("/run/door.log", "");
  InotifyCounter writes(root.path());
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(note_value_set(kDev, 4), 0);
    ASSERT_EQ(note_value_get(kPower, 0), 0);
    ASSERT_EQ(system_set_led("status", 1000, 800, 1), 0);
  }
  EXPECT_EQ(writes.count(), 0u) << writes.names();
  ASSERT_EQ(note_value_set(kDev, 2), 0);
  EXPECT_GT(writes.count(), 0u);
  EXPECT_EQ(root.read(kDev), "2\n");
  std::vector<std::string> log = root.lines("/run/door.log");
  ASSERT_EQ(log.size(), 1u) << "one change, one line";
  EXPECT_NE(log[0].find(" device_id 2"), std::string::npos) << log[0];
}
