// Watchdog device model behind board_open("/dev/watchdog").
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/watchdog.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/dev.h"
#include "sim_root.h"

namespace {

std::vector<std::string> words0(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.substr(0, l.find(' ') == std::string::npos ? l.size() : l.find(' ')));
  return out;
}

}  // namespace

TEST(Watchdog, StandardIoctlsAndMagicCloseAreLogged) {
  SimRoot root;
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
  ASSERT_EQ(board_write(fd, "V", 1), 1);
  ASSERT_EQ(board_close(fd), 0);

  std::vector<std::string> lines = root.lines("/run/watchdog.log");
  std::vector<std::string> expect = {"open",      "disable",   "timeout",   "enable",
                                     "keepalive", "keepalive", "keepalive", "keepalive", "disable"};
  EXPECT_EQ(words0(lines), expect);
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
  errno = 0;
  EXPECT_EQ(board_open("/dev/watchdog", O_RDWR), -1);
  EXPECT_EQ(errno, EBUSY);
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
