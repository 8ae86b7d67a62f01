// Board logger: whole lines from many threads, each with its origin.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "board/log_printf.h"
#include "sim_root.h"

namespace {

// Log output is checked through the file it lands in: LogFile directs the logger to a path inside
// the SimRoot, the test calls log_printf, and lines() reads the result back for kLine to split. A
// LogFile must exist before the first log_printf of its test. Its destructor removes the variable
// again, so the path does not carry over into later tests.
class LogFile {
 public:
  explicit LogFile(const SimRoot& root) : path_(root.path() + "/mpp.log") {
    // This runs before any worker thread starts, and the removal comes after the joins, because
    // changing the environment while other threads read it is a data race.
    setenv("BELLCAM_MPP_LOG", path_.c_str(), 1);
  }
  ~LogFile() { unsetenv("BELLCAM_MPP_LOG"); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

 private:
  std::string path_;
};

// The groups are level, component, line number, function and message. "[  12.000345 W] mpi_venc:2
// f1: warn" gives W, mpi_venc, 2, f1 and warn. The dot does not match a carriage return, so one
// left in the message fails the match.
const std::regex kLine(R"(^\[ *\d+\.\d{6} ([IWE]|L\d+)\] ([^ :]+):(\d+) ([^ :]+): (.*)$)");

}  // namespace

TEST(LogPrintf, ManyThreadsGiveIntactLines) {
  SimRoot root;
  LogFile file(root);
  constexpr int kThreads = 8, kLines = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        log_printf("component/VideoEnc_Component", "VideoEncThread", 100 + t, t % 3,
                   "thread %d line %d padding %s\n", t, i, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
    });
  for (auto& th : threads) th.join();

  std::vector<std::string> lines = file.lines();
  // 8 threads times 10000 calls must give 80000 lines; a lost, split or merged line changes the
  // count.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // next[t] is the i expected from thread t. Threads may interleave freely, but within one thread
  // a gap, repeat or swap fails.
  std::vector<int> next(kThreads, 0);
  const char levels[] = {'I', 'W', 'E'};
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    EXPECT_EQ(m[2], "component/VideoEnc_Component");
    EXPECT_EQ(m[4], "VideoEncThread");
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(m[5].str().c_str(), "thread %d line %d", &t, &i), 2) << line;
    // This has to come before t is used as an index into next.
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(std::stoi(m[3]), 100 + t);
    EXPECT_EQ(m[1].str()[0], levels[t % 3]);
    ASSERT_EQ(i, next[t]) << "lines of one thread stay in order";
    ++next[t];
  }
}

TEST(LogPrintf, LevelsAndLineBreaks) {
  SimRoot root;
  LogFile file(root);
  log_printf("mpi_venc", "f0", 1, 0, "info");
  log_printf("mpi_venc", "f1", 2, 1, "warn\n");
  // The inner break becomes a blank and the trailing ones are dropped, so one call still gives one
  // line.
  log_printf("mpi_venc", "f2", 3, 2, "two\nparts\r\n");
  // Levels 0 to 2 map to I, W and E; other numbers such as 7 are printed as L7.
  log_printf("mpi_venc", "f3", 4, 7, "odd level");
  std::vector<std::string> lines = file.lines();
  ASSERT_EQ(lines.size(), 4u);
  const char* expect[][3] = {{"I", "f0", "info"}, {"W", "f1", "warn"}, {"E", "f2", "two parts"},
                             {"L7", "f3", "odd level"}};
  for (size_t k = 0; k < 4; ++k) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[k], m, kLine)) << lines[k];
    EXPECT_EQ(m[1], expect[k][0]);
    EXPECT_EQ(m[4], expect[k][1]);
    EXPECT_EQ(m[5], expect[k][2]);
    EXPECT_EQ(std::stoi(m[3]), static_cast<int>(k + 1));
  }
}
