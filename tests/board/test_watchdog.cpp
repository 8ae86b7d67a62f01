// Watchdog device model behind board_open("/dev/watchdog").
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/watchdog.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "board/dev.h"
#include "board/run.h"
#include "board/system.h"
#include "sim_root.h"

namespace {

// Runs the simulated watchdog through open, ioctl, write and close, and checks return values,
// errno and /run/watchdog.log. Writing "V" before the close disarms the device; without it the log
// reports it as still armed. Log lines can carry changing time stamps, so words0 reduces each to
// its first word before lists are compared. Two tests let the timeout expire: one in a forked
// child, because the default reset ends the process, and one with a reboot handler, which lets the
// test process go on.
std::vector<std::string> words0(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // A line without a space is kept whole.
  for (const auto& l : lines) out.push_back(l.substr(0, l.find(' ') == std::string::npos ? l.size() : l.find(' ')));
  return out;
}

}  // namespace

TEST(Watchdog, StandardIoctlsAndMagicCloseAreLogged) {
  SimRoot root;
  root.write("/sim/watchdog", "log_keepalive=1\n");
  int fd = board_open("/dev/watchdog", O_RDWR);
  ASSERT_GE(fd, 0);
  int opt = WDIOS_DISABLECARD;
  ASSERT_EQ(board_ioctl(fd, WDIOC_SETOPTIONS, &opt), 0);
  int timeout = 16;
  ASSERT_EQ(board_ioctl(fd, WDIOC_SETTIMEOUT, &timeout), 0);
  int got = 0;
  ASSERT_EQ(board_ioctl(fd, WDIOC_GETTIMEOUT, &got), 0);
  EXPECT_EQ(got, 16);
  opt = WDIOS_ENABLECARD;
  ASSERT_EQ(board_ioctl(fd, WDIOC_SETOPTIONS, &opt), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(board_ioctl(fd, WDIOC_KEEPALIVE, nullptr), 0);
  // This write counts as a keep-alive as well, so three ioctls and one write give the four
  // "keepalive" lines expected below.
  ASSERT_EQ(board_write(fd, "V", 1), 1);
  ASSERT_EQ(board_close(fd), 0);

  std::vector<std::string> lines = root.lines("/run/watchdog.log");
  std::vector<std::string> expect = {"open",      "disable",   "timeout",   "enable",
                                     "keepalive", "keepalive", "keepalive", "keepalive", "disable"};
  EXPECT_EQ(words0(lines), expect);
  // Guards the fixed indexes used from here on.
  ASSERT_EQ(lines.size(), expect.size());
  EXPECT_EQ(lines[2], "timeout 16");
  double prev = 0;
  for (size_t i = 4; i < 8; ++i) {
    double t = std::strtod(lines[i].c_str() + 10, nullptr);
    EXPECT_GT(t, 0);
    EXPECT_GE(t, prev) << "keep-alive stamps come from the monotonic clock";
    prev = t;
  }
}

TEST(Watchdog, CloseWithoutMagicLeavesItArmed) {
  SimRoot root;
  int fd = board_open("/dev/watchdog", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(board_write(fd, "x", 1), 1);
  ASSERT_EQ(board_close(fd), 0);
  EXPECT_EQ(root.lines("/run/watchdog.log").back(), "close without magic: still armed");
}

TEST(Watchdog, RefusesSecondOpenAndBadRequests) {
  SimRoot root;
  int fd = board_open("/dev/watchdog", O_RDWR);
  ASSERT_GE(fd, 0);
  // Cleared so that EBUSY can only come from the second open.
  errno = 0;
  EXPECT_EQ(board_open("/dev/watchdog", O_RDWR), -1);
  EXPECT_EQ(errno, EBUSY);
  // A timeout of zero is out of range (EINVAL), while a request the model does not support gives
  // ENOTTY.
  int bad = 0;
  EXPECT_EQ(board_ioctl(fd, WDIOC_SETTIMEOUT, &bad), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(board_ioctl(fd, WDIOC_GETTEMP, &bad), -1);
  EXPECT_EQ(errno, ENOTTY);
  board_write(fd, "V", 1);
  ASSERT_EQ(board_close(fd), 0);
  int again = board_open("/dev/watchdog", O_RDWR);
  EXPECT_GE(again, 0) << "the device opens again after a close";
  board_write(again, "V", 1);
  board_close(again);
}

// Fed, the watchdog logs nothing unless the sim setting asks for it.
TEST(Watchdog, KeepAlivesAreNotLoggedByDefault) {
  SimRoot root;
  int fd = board_open("/dev/watchdog", O_RDWR);
  ASSERT_GE(fd, 0);
  // Neither these five nor the "V" write below may show up in the log.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(board_ioctl(fd, WDIOC_KEEPALIVE, nullptr), 0);
  ASSERT_EQ(board_write(fd, "V", 1), 1);
  ASSERT_EQ(board_close(fd), 0);
  EXPECT_EQ(words0(root.lines("/run/watchdog.log")), (std::vector<std::string>{"open", "disable"}));
}

// Not fed within its timeout, the watchdog resets the board: logged, the
// reboot recorded, the runner's programs killed and the process ended.
TEST(Watchdog, TimeoutWithoutKeepAliveResetsTheBoard) {
  SimRoot root;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    pid_t child = board_spawn({"sleep", "1000"});
    // The test process cannot see the child's variables, so the pid travels through a file. The
    // temporary stream closes at the end of the statement, before the watchdog is even opened.
    std::ofstream(root.host("/child.pid")) << child;
    int fd = board_open("/dev/watchdog", O_RDWR);
    int t = 1;
    board_ioctl(fd, WDIOC_SETTIMEOUT, &t);
    // Far longer than the 1 s timeout, and nothing feeds the device; if no reset came, exit code
    // 99 would give that away.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    _exit(99);  // not reached: the watchdog ends the process first
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The reset must be an ordinary exit with the reboot code, not death by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), BOARD_REBOOT_EXIT_CODE);
  std::vector<std::string> lines = root.lines("/run/watchdog.log");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "fired after 1 s without keep-alive");
  EXPECT_EQ(root.read("/run/reboot"), "reboot watchdog\n");
  pid_t child = std::atoi(root.read("/child.pid").c_str());
  ASSERT_GT(child, 0);
  bool gone = false;
  // The program is not a child of this process, so waitpid cannot be used; /proc is polled for up
  // to 2 s instead.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat_file("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    std::getline(stat_file, line);
    // In the stat line the state letter follows the command name in parentheses; a vanished
    // process leaves the line empty.
    gone = line.empty() || line.find(") Z") != std::string::npos;  // ended (a zombie until init reaps it)
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the board's own program outlived the reset";
}

TEST(Watchdog, KeepAlivesHoldTheResetOffAndAHandlerSeesIt) {
  SimRoot root;
  // Atomic because the handler can run on another thread while this one sleeps.
  std::atomic<int> resets{0};
  board::set_reboot_handler([&](int how) {
    // A watchdog reset reaches the handler as -1.
    if (how == -1) ++resets;
  });
  int fd = board_open("/dev/watchdog", O_RDWR);
  ASSERT_GE(fd, 0);
  int t = 1;
  ASSERT_EQ(board_ioctl(fd, WDIOC_SETTIMEOUT, &t), 0);
  // Six waits of 300 ms make 1.8 s, well past the 1 s timeout, so only the feeding can have
  // prevented a reset.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(board_ioctl(fd, WDIOC_KEEPALIVE, nullptr), 0);
  }
  EXPECT_EQ(resets.load(), 0) << "fed every 0.3 s, a 1 s watchdog must not fire";
  // Feeding stops here; the reset is due about 1 s later and gets up to 3 s to arrive.
  for (int i = 0; i < 300 && resets.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(resets.load(), 1);
  ASSERT_EQ(board_write(fd, "V", 1), 1);
  ASSERT_EQ(board_close(fd), 0);
  // The handler holds a reference to the local counter, so it must be removed before the test
  // returns.
  board::set_reboot_handler(nullptr);
  // The reboot is recorded even when a handler takes the reset.
  EXPECT_EQ(root.read("/run/reboot"), "reboot watchdog\n");
}
