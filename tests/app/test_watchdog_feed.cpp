// Watchdog start, feeding cadence and stop, judged by the board's watchdog log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/watchdog.h"
#include "boot_test_support.h"

namespace {

using namespace boottest;

// The log split by kind. Each vector keeps the log's order, but how operations and keep-alives
// interleave is lost.
struct WatchdogLog {
  std::vector<std::string> ops;    // "open", "timeout 16", ...
  std::vector<double> keepalives;  // time stamps in s
};

WatchdogLog read_log(const coretest::TempRoot& root) {
  WatchdogLog log;
  for (const std::string& l : lines_of(coretest::read_file(root("/run/watchdog.log")))) {
    // A search limited to position 0 is a prefix test. The prefix is 10 characters long, so
    // "keepalive 12.5" is parsed from "12.5".
    if (l.rfind("keepalive ", 0) == 0)
      log.keepalives.push_back(std::atof(l.c_str() + 10));
    else
      log.ops.push_back(l);
  }
  return log;
}

class WatchdogTest : public ::testing::Test {
 protected:
  // Keep-alives are logged only on request (a fed watchdog writes nothing).
  void SetUp() override {
    root_.mkdir("/sim");
    coretest::write_file(root_("/sim/watchdog"), "log_keepalive=1\n");
  }
  // Runs after a failed ASSERT too, and after tests that have already stopped the thread. The
  // thread must end before root_ is destroyed.
  void TearDown() override { Watchdog_thread_stop(); }
  coretest::TempRoot root_;
};

TEST_F(WatchdogTest, SixteenSecondsFedEveryTwoSeconds) {
  ASSERT_EQ(Watchdog_thread_run(16, 2), 0);
  // Feeds at 2, 4, 6, 8 and 10 s fit into 10.3 s. The bounds of 5 to 7 leave room for extra ones
  // at start or stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(10300));
  Watchdog_thread_stop();
  WatchdogLog log = read_log(root_);
  ASSERT_GE(log.ops.size(), 3u);
  EXPECT_TRUE(contains(log.ops, "timeout 16"));
  EXPECT_TRUE(contains(log.ops, "enable"));
  EXPECT_EQ(log.ops.back(), "disable");
  ASSERT_GE(log.keepalives.size(), 5u);
  EXPECT_LE(log.keepalives.size(), 7u);
  for (size_t i = 1; i < log.keepalives.size(); ++i) {
    double gap = log.keepalives[i] - log.keepalives[i - 1];
    EXPECT_NEAR(gap, 2.0, 0.2) << "keep-alive " << i;
  }
}

TEST_F(WatchdogTest, StopEndsFeedingAtOnce) {
  ASSERT_EQ(Watchdog_thread_run(16, 2), 0);
  auto t0 = std::chrono::steady_clock::now();
  Watchdog_thread_stop();
  // Far below the 2 s feeding period, so a stop that slept out the current period would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(Watchdog_running(), 0);
  size_t fed = read_log(root_).keepalives.size();
  // Longer than one period: a thread still feeding would add at least one line.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_EQ(read_log(root_).keepalives.size(), fed);
  // The device can be opened again (it was closed), as after a failed update.
  EXPECT_EQ(Watchdog_thread_run(16, 2), 0);
}

struct TimeoutCase {
  int timeout, feed, result;
  const char* logged;  // expected "timeout N" line, or null
};

class WatchdogTimeouts : public WatchdogTest, public ::testing::WithParamInterface<TimeoutCase> {};

// The log capture exists before the call, so a refusal message is caught.
TEST_P(WatchdogTimeouts, TimeoutIsCheckedAndBounded) {
  const TimeoutCase& c = GetParam();
  coretest::LogCapture logs;
  EXPECT_EQ(Watchdog_thread_run(c.timeout, c.feed), c.result);
  WatchdogLog log = read_log(root_);
  if (c.logged != nullptr) {
    EXPECT_TRUE(contains(log.ops, c.logged));
  } else {
    EXPECT_TRUE(log.ops.empty()) << "device touched";
    EXPECT_TRUE(logs.contains("feedtim greater than timeout"));
  }
}

// 20 and 0 both end up as 10, while 16 is kept. Equal values (2, 2) are refused just like a feed
// time above the timeout (4, 9).
INSTANTIATE_TEST_SUITE_P(Cases, WatchdogTimeouts,
                         ::testing::Values(TimeoutCase{20, 2, 0, "timeout 10"},
                                           TimeoutCase{0, -1, 0, "timeout 10"},
                                           TimeoutCase{16, 2, 0, "timeout 16"},
                                           TimeoutCase{2, 2, -1, nullptr},
                                           TimeoutCase{4, 9, -1, nullptr}),
                         [](const ::testing::TestParamInfo<TimeoutCase>& i) {
                           // Test names allow no minus sign, so negatives become 0: {0, -1} is
                           // named "t0_f0". Names must stay unique after this.
                           return "t" + std::to_string(i.param.timeout < 0 ? 0 : i.param.timeout) + "_f" +
                                  std::to_string(i.param.feed < 0 ? 0 : i.param.feed);
                         });

// Descriptor 0 is refused as well, although POSIX counts it as valid.
TEST_F(WatchdogTest, DisableRefusesBadDescriptors) {
  EXPECT_EQ(Watchdog_disable(0), -1);
  EXPECT_EQ(Watchdog_disable(-1), -1);
}

}  // namespace
