// Utilities: digests against md5sum, dates against Python, the reboot
// window on the board clock, processes, copies, and file-system work on
// real mounts inside a private mount namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_output.h"
#include "loop_image.h"
#include "sim_root.h"
#include "app/log.h"
#include "app/utils.h"
#include "board/clock.h"
#include "board/run.h"

namespace {

// Checks the utilities against independent judges such as md5sum, python3, diff, df and blkid,
// whose output is read through a shell command. Board paths resolve inside a SimRoot made by the
// test, and its host() gives the real path for preparing and inspecting files. Tests that mount
// run their body in a forked child with its own mount namespace; there, failures are collected as
// text and sent through a pipe, because gtest in the parent cannot see what the child records.
// Clock tests shift process-wide offsets of the board clock and have to set them back to zero.
std::string run(const std::string& cmd, int* status = nullptr) { return command_output(cmd, status); }

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The same seed gives the same bytes, so a failure can be repeated; each byte is the low part of
// one generator value.
void write_random(const std::string& path, size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary) << data;
}

// Runs `body` in a child in its own private mount namespace; the child's
// failure messages come back as test failures. Skips when that is not
// possible here.
void in_mount_namespace(const std::function<void(std::vector<std::string>* fails)>& body) {
  // The skip and the assertions here return from this helper only, not from the calling test, so a
  // call should be the last statement of its test.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    std::vector<std::string> fails;
    // A new namespace alone is not enough: mounts marked as shared would still spread to the host.
    // Making the whole tree private, recursively, stops that.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::string msg = "SKIP no private mount namespace";
      (void)!write(pipefd[1], msg.data(), msg.size());
      // _exit leaves without running the destructors and exit handlers copied from the parent,
      // which still needs its own test root.
      _exit(0);
    }
    body(&fails);
    std::string all;
    // The parent splits the text at newlines, so each line becomes one test failure.
    for (auto& f : fails) all += f + "\n";
    (void)!write(pipefd[1], all.data(), all.size());
    _exit(0);
  }
  // While the parent held the writing end open, its read would never see the end of the data.
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  // The child is waited for only after the pipe is drained. The other way round, a child with more
  // output than the pipe holds would block in write while the parent waited for it.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child crashed: " << status;
  if (out.rfind("SKIP", 0) == 0) GTEST_SKIP() << out;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) ADD_FAILURE() << line;
}

// Needs a variable named fails in scope. It records the failure and goes on, so later checks and
// the cleanup in the child still run.
#define CHILD_EXPECT(cond, msg)                                           \
  do {                                                                    \
    if (!(cond)) fails->push_back(std::string(#cond) + ": " + (msg));   \
  } while (0)

// Returns the whole mountinfo line of the mount point, or an empty string if nothing is mounted
// there. The last match wins, which is the newest of several mounts stacked on one point.
std::string mount_source(const std::string& host_mount) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, found;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string id, parent, devno, root, point;
    // The fifth field of a mountinfo line is the mount point; it is compared whole, so a path that
    // only starts the same does not match.
    w >> id >> parent >> devno >> root >> point;
    if (point == host_mount) found = line;
  }
  return found;
}

}  // namespace

TEST(Md5, FilesMatchMd5sum) {
  SimRoot root;
  // The empty file, both sides of 1024 bytes and 10 MiB cover a read that ends before, at and just
  // after a block boundary.
  const size_t sizes[] = {0, 1, 1023, 1024, 1025, 10u << 20};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string board = "/mnt/UDISK/f" + std::to_string(size);
    std::filesystem::create_directories(root.host("/mnt/UDISK"));
    write_random(root.host(board), size, static_cast<unsigned>(size));
    // 32 hex digits and the terminating zero.
    char digest[33];
    ASSERT_EQ(md5_file(board.c_str(), digest), 0);
    std::string expect = run("md5sum " + root.host(board)).substr(0, 32);
    EXPECT_EQ(std::string(digest), expect);
  }
}

TEST(Md5, BufferAndErrors) {
  SimRoot root;
  char digest[33];
  // The digests of abc and of the empty string are well-known MD5 test vectors.
  ASSERT_EQ(md5_buffer("abc", 3, digest), 0);
  EXPECT_STREQ(digest, "900150983cd24fb0d6963f7d28e17f72");
  ASSERT_EQ(md5_buffer("", 0, digest), 0);
  EXPECT_STREQ(digest, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_file("/mnt/UDISK/missing", digest), -1);
  // A directory can be opened for reading but not read, so this reaches the read error and not the
  // open error of the missing file above.
  std::filesystem::create_directories(root.host("/mnt/UDISK/dir"));
  EXPECT_EQ(md5_file("/mnt/UDISK/dir", digest), -1) << "reading a directory fails";
}

TEST(Md5, ReadsPastShortReadsUntilEndOfFile) {
  // A FIFO delivers the data in small pieces; the digest must cover all of it.
  SimRoot root;
  std::string fifo = root.host("/fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string data(5000, 'z');
  // Opening a FIFO blocks until the other end is open too, so the writer needs a thread of its
  // own.
  std::thread writer([&] {
    int fd = open(fifo.c_str(), O_WRONLY);
    // 50 pieces of 100 bytes with a pause after each make short reads likely. Code that took a
    // short read for the end would digest only the beginning.
    for (size_t off = 0; off < data.size(); off += 100) {
      (void)!write(fd, data.data() + off, 100);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(fd);
  });
  char digest[33], expect[33];
  ASSERT_EQ(md5_file("/fifo", digest), 0);
  writer.join();
  md5_buffer(data.data(), data.size(), expect);
  EXPECT_STREQ(digest, expect);
}

// Day 1 is 1 January of year 1, so 1970-01-01 is day 719163. The dates sit around the end of
// February in leap and common years, including 1900 (common) and 2000 (leap), and at ends of
// years.
TEST(Dates, DayNumbersAgreeWithPythonOrdinals) {
  const int dates[][3] = {{1, 1, 1},     {1970, 1, 1},  {2000, 2, 28}, {2000, 2, 29}, {2000, 3, 1},
                          {1900, 2, 28}, {1900, 3, 1},  {2023, 8, 31}, {2024, 2, 29}, {2024, 3, 1},
                          {2024, 12, 31}, {2100, 3, 1}, {2400, 12, 31}};
  // One Python process prints all the ordinals in the order of the table, and the loop below reads
  // them back in step.
  std::string py = "python3 -c 'import datetime\nfor y,m,d in [";
  for (auto& d : dates) py += "(" + std::to_string(d[0]) + "," + std::to_string(d[1]) + "," + std::to_string(d[2]) + "),";
  py += "]: print(datetime.date(y,m,d).toordinal())'";
  std::istringstream ordinals(run(py));
  for (auto& d : dates) {
    long want = 0;
    ASSERT_TRUE(ordinals >> want) << "python3 is needed to judge the dates";
    EXPECT_EQ(date_to_days(d[0], d[1], d[2]), want) << d[0] << "-" << d[1] << "-" << d[2];
  }
}

// The text has the layout of the compiler's __DATE__, where a day below 10 is padded with a blank.
// Aug 5 2023 with a single blank is therefore one character short and refused.
TEST(Dates, BuildDateParsing) {
  struct Case {
    const char* text;
    int rc, y, m, d;
  } cases[] = {{"Aug  5 2023", 0, 2023, 8, 5}, {"Dec 31 1999", 0, 1999, 12, 31},
               {"Jan 10 2024", 0, 2024, 1, 10}, {"Foo  1 2023", -1, 0, 0, 0},
               {"Aug 5 2023", -1, 0, 0, 0},    {"", -1, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int y = 0, m = 0, d = 0;
    ASSERT_EQ(build_date_parse(c.text, &y, &m, &d), c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
  }
  int y = 0, m = 0, d = 0;
  ASSERT_EQ(build_date_get(&y, &m, &d), 0);
  EXPECT_GE(y, 2023);
}

class RebootWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // set_local builds its time with timegm, which takes the fields as UTC. Local time must be UTC
    // as well, or the window would appear shifted by the host's zone.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    // The offsets belong to the process and would otherwise reach the tests that follow.
    board::clock_set_realtime_offset(0);
    board::clock_set_monotonic_offset(0);
  }
  // Board uptime of `seconds` (and less than 0.8 s more).
  static void set_uptime(int64_t seconds) {
    struct timespec raw {};
    clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
    // The offset holds whole seconds, so the fraction of the raw clock stays in the uptime. Past
    // 0.8 s, sleeping 0.25 s crosses into the next second, which leaves time for the checks before
    // the uptime ticks on.
    if (raw.tv_nsec > 800000000) {  // keep clear of the next second's tick
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
    }
    // With the raw clock at 500.3 and 20000 asked for, the offset is 19500 and the uptime reads
    // 20000.3.
    board::clock_set_monotonic_offset(seconds - raw.tv_sec);
  }
  static void set_local(int year, int mon, int day, int h, int m, int s) {
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0, so June 2030 becomes 130 and 5.
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    board::clock_set_realtime(timegm(&tm));
  }
};

// The window includes its first second and excludes its end: 3:30:00 and 3:59:59 are in, 4:00:00
// is out. 15:30 shows that the hour is taken on the 24-hour clock.
TEST_F(RebootWindow, OpensAtHalfPastThreeForThirtyMinutes) {
  struct Case {
    int h, m, s, want;
  } cases[] = {{3, 29, 59, 0}, {3, 30, 0, 1}, {3, 45, 10, 1}, {3, 59, 59, 1}, {4, 0, 0, 0}, {15, 30, 0, 0}};
  // Well above the 10800 s of uptime asked for, so only the time of day decides.
  set_uptime(20000);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + ":" + std::to_string(c.m) + ":" + std::to_string(c.s));
    set_local(2030, 6, 1, c.h, c.m, c.s);
    EXPECT_EQ(Reboot_time_check(10800, 3, 30), c.want);
  }
}

TEST_F(RebootWindow, NeedsUptimeAndAClockNotBeforeTheBuild) {
  set_local(2030, 6, 1, 3, 40, 0);
  // One second short of the three hours required; the next step, at exactly 10800, is already
  // enough.
  set_uptime(10799);
  EXPECT_EQ(Time_sec_get(), 10799u);
  EXPECT_EQ(Reboot_time_check(10800, 3, 30), 0);
  set_uptime(10800);
  EXPECT_EQ(Reboot_time_check(10800, 3, 30), 1);
  // The time of day still lies in the window and the uptime suffices, so only the date can refuse
  // this one.
  set_local(1970, 1, 1, 3, 40, 0);
  EXPECT_EQ(Reboot_time_check(10800, 3, 30), 0) << "an unsynced clock never reboots";
}

TEST(Clock, MillisecondsFollowTheBoardClock) {
  board::clock_set_monotonic_offset(1000);
  uint64_t ms = Time_ms_get();
  uint64_t s = Time_sec_get();
  board::clock_set_monotonic_offset(0);
  // The raw clock is never negative, so the offset alone gives at least 1000 s.
  EXPECT_GE(ms / 1000, 1000u);
  // The milliseconds were read first, so the seconds read after them may be equal or one tick
  // ahead, but not behind.
  EXPECT_LE(ms / 1000, s);
  EXPECT_GE(ms / 1000 + 1, s);
  LocalTime lt {};
  EXPECT_EQ(Local_time_get(&lt), 0);
  EXPECT_EQ(Local_time_get(nullptr), -1);
}

// The result is a truth value, not an exit status: 1 for success, 0 for everything else. In the
// third case the shell kills itself, so it ends by a signal and has no exit status at all.
TEST(Process, ShellRunReportsSuccessOnlyForStatusZero) {
  EXPECT_EQ(shell_run("exit 0"), 1);
  EXPECT_EQ(shell_run("exit 1"), 0);
  EXPECT_EQ(shell_run("kill -9 $$"), 0);
  EXPECT_EQ(shell_run(nullptr), 0);
}

TEST(Process, PidByNameFindsTheRealProcess) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The odd argument makes the command line unlikely to match another process on the host.
    execlp("sleep", "sleep", "12345", static_cast<char*>(nullptr));
    _exit(127);
  }
  int found = -1;
  // Until exec has happened the child still carries the test's own command line, so the lookup is
  // repeated, up to 100 times at 10 ms.
  for (int i = 0; i < 100 && found != pid; ++i) {
    found = get_pid_by_name("sleep 12345");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(found, pid);
  kill(pid, SIGKILL);
  // The child is reaped before the next lookup, so no entry of it is left in the process table to
  // be found.
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(get_pid_by_name("sleep 12345"), -1);
  EXPECT_EQ(get_pid_by_name(nullptr), -1);
  // Pasted into a quoted shell command, this name would close the quotes and create the file
  // checked for next.
  EXPECT_EQ(get_pid_by_name("\"; touch /tmp/bellcam-injected; echo \""), -1);
  EXPECT_FALSE(std::filesystem::exists("/tmp/bellcam-injected"));
}

TEST(Copy, TreeEqualsSourceWithoutDotEntries) {
  SimRoot root;
  namespace fs = std::filesystem;
  root.write("/usr/res/config/config.cfg", "[system]\nver=1\n");
  root.write("/usr/res/config/.hidden", "skip me");
  root.write("/usr/res/config/sub/deeper/leaf.txt", "leaf");
  root.write("/usr/res/config/.dotdir/inside", "skip");
  root.write("/usr/res/config/run.sh", "#!/bin/sh\n");
  // 0755 here and 0750 on the directory below differ, so a copy that gave everything one default
  // mode would show.
  chmod(root.host("/usr/res/config/run.sh").c_str(), 0755);
  chmod(root.host("/usr/res/config/sub").c_str(), 0750);
  // The link's target is relative. The copy must keep that text as it is, and not the file it
  // leads to.
  fs::create_symlink("../config.cfg", root.host("/usr/res/config/sub/link"));
  fs::create_directories(root.host("/mnt/UDISK"));

  ASSERT_EQ(copy_dir("/usr/res/config", "/mnt/UDISK"), 0);
  int st = 0;
  // Links are compared as links, and dot entries are left out of the comparison because the copy
  // skips them; their absence is checked on its own below.
  std::string diff = run("diff -r --no-dereference -x '.*' " + root.host("/usr/res/config") + " " +
                             root.host("/mnt/UDISK") + " 2>&1",
                         &st);
  EXPECT_EQ(st, 0) << diff;
  EXPECT_FALSE(fs::exists(root.host("/mnt/UDISK/.hidden")));
  EXPECT_FALSE(fs::exists(root.host("/mnt/UDISK/.dotdir")));
  EXPECT_EQ(trim(run("readlink " + root.host("/mnt/UDISK/sub/link"))), "../config.cfg");
  EXPECT_EQ(fs::status(root.host("/mnt/UDISK/run.sh")).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(root.host("/mnt/UDISK/sub")).permissions(), fs::perms(0750));
}

TEST(Copy, MissingSourceFails) {
  SimRoot root;
  EXPECT_EQ(copy_dir("/usr/res/none", "/mnt/UDISK"), -1);
  EXPECT_EQ(file_copy("/usr/res/none.cfg", "/mnt/x.cfg"), -1);
  // A failed copy must not leave an empty destination behind.
  EXPECT_FALSE(std::filesystem::exists(root.host("/mnt/x.cfg")));
  EXPECT_EQ(copy_dir(nullptr, "/mnt/UDISK"), -1);
}

// A copy over an existing file that is cut short leaves the old file whole:
// the factory restore copies over the live configuration, and a kill or a
// full card part-way must not leave half of it (or none).
TEST(Copy, CopyCutShortOverAFileKeepsTheOldFile) {
  SimRoot root;
  write_random(root.host("/big.bin"), 256 * 1024, 7);
  root.write("/live.cfg", "[system]\nversion = old\n");
  // The lowered limit stays with the process that sets it, so a child takes it on and the test
  // process can go on writing large files.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Crossing the limit raises SIGXFSZ, which would kill the child. With the signal ignored,
    // write fails with EFBIG and the copy has to handle it.
    signal(SIGXFSZ, SIG_IGN);
    // 64 KiB, a quarter of the source file, so the copy breaks off after some data has been
    // written.
    struct rlimit lim = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    _exit(file_copy("/big.bin", "/live.cfg") == -1 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the copy must fail";
  EXPECT_EQ(root.read("/live.cfg"), "[system]\nversion = old\n");
  EXPECT_NE(access(root.host("/live.cfg.copy").c_str(), F_OK), 0) << "no partial copy is left";
  // A whole copy replaces it.
  ASSERT_EQ(file_copy("/big.bin", "/live.cfg"), 0);
  EXPECT_EQ(std::filesystem::file_size(root.host("/live.cfg")), 256u * 1024u);
}

TEST(Copy, FailedWriteRemovesThePartialFileAndFailsTheTree) {
  // A file-size limit makes writes fail part-way (EFBIG), like a full card.
  SimRoot root;
  write_random(root.host("/big.bin"), 256 * 1024, 7);
  root.write("/tree/a.txt", "small");
  std::filesystem::create_directories(root.host("/tree/sub"));
  // The file that is too large lies one level down, so its failure has to travel up through the
  // recursion to the result of copy_dir.
  std::filesystem::copy_file(root.host("/big.bin"), root.host("/tree/sub/big.bin"));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    int a = file_copy("/big.bin", "/copy.bin");
    bool gone = access(root.host("/copy.bin").c_str(), F_OK) != 0;
    int b = copy_dir("/tree", "/out");
    bool sub_gone = access(root.host("/out/sub/big.bin").c_str(), F_OK) != 0;
    // Four results share the exit status, one bit for each that went wrong. A status of 6, for
    // example, means the partial copy was left (2) and copy_dir reported no failure (4).
    _exit((a == -1 ? 0 : 1) | (gone ? 0 : 2) | (b == -1 ? 0 : 4) | (sub_gone ? 0 : 8));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  EXPECT_EQ(code & 1, 0) << "file_copy must fail when a write fails";
  EXPECT_EQ(code & 2, 0) << "the partial destination must be removed";
  EXPECT_EQ(code & 4, 0) << "copy_dir must report a failure inside a sub-directory";
  EXPECT_EQ(code & 8, 0) << "the partial file inside the tree must be removed";
}

TEST(FileSystem, NullPathsAreRefused) {
  std::vector<std::string> log;
  // The hook is a plain function pointer, so the lambda captures nothing and gets the vector
  // through the context argument.
  app_log_set_hook([](int, const char* t, void* c) { static_cast<std::vector<std::string>*>(c)->push_back(t); }, &log);
  int type = 0;
  EXPECT_EQ(get_fileSystem_info(nullptr, &type), -1);
  // Nonzero values beforehand show that the refusal really clears all three fields.
  uint64_t size[3] = {1, 2, 3};
  EXPECT_EQ(get_fileSystem_size(nullptr, size), 0);
  EXPECT_EQ(size[0] + size[1] + size[2], 0u);
  EXPECT_EQ(disk_format(nullptr, 0), -1);
  // The hook points at a local vector, so it must be gone before the test returns.
  app_log_set_hook(nullptr, nullptr);
  ASSERT_EQ(log.size(), 3u);
  for (auto& l : log) EXPECT_NE(l.find("mount_node is null!"), std::string::npos) << l;
}

TEST(FileSystem, InfoNamesTheType) {
  SimRoot root;
  int type = 9;
  std::filesystem::create_directories(root.host("/mnt"));
  int rc = get_fileSystem_info("/mnt", &type);
  // The expected result depends on the host's file system under the test root. stat prints
  // ext2/ext3 for ext4 as well, since they share one magic number.
  std::string fs = trim(run("stat -f -c %T " + root.host("/mnt")));
  if (fs == "ext2/ext3") {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(type, FS_EXT);
  } else {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(type, -1);
  }
  EXPECT_EQ(get_fileSystem_info("/does/not/exist", &type), -1);
}

TEST(FileSystem, SizeOfATmpfsEqualsDfAndNeedsTheExactMountPoint) {
  SimRoot root;
  std::filesystem::create_directories(root.host("/mnt/sdcard"));
  std::filesystem::create_directories(root.host("/mnt/sd"));
  in_mount_namespace([&](std::vector<std::string>* fails) {
    std::string mnt = root.host("/mnt/sdcard");
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64m") != 0) {
      fails->push_back("tmpfs mount failed");
      // Nothing here has to be unmounted: the mounts end with the child's namespace.
      return;
    }
    root.write("/mnt/sdcard/data", std::string(300000, 'd'));
    uint64_t size[3] = {};
    CHILD_EXPECT(get_fileSystem_size("/mnt/sdcard", size) == 1, "mounted card");
    // -B1 makes df count in bytes, and tail drops its heading line.
    std::istringstream df(run("df -B1 --output=size,used,avail " + mnt + " | tail -1"));
    uint64_t total = 0, used = 0, avail = 0;
    df >> total >> used >> avail;
    CHILD_EXPECT(size[0] == total, std::to_string(size[0]) + " vs df " + std::to_string(total));
    CHILD_EXPECT(size[1] == used, std::to_string(size[1]) + " vs df " + std::to_string(used));
    CHILD_EXPECT(size[2] == avail, std::to_string(size[2]) + " vs df " + std::to_string(avail));
    // The size given at mounting, 64 MiB or 67108864 bytes.
    CHILD_EXPECT(size[0] == 64u << 20, std::to_string(size[0]));
    uint64_t other[3] = {1, 1, 1};
    CHILD_EXPECT(get_fileSystem_size("/mnt/sd", other) == 0, "a prefix of a mount point is not one");
    CHILD_EXPECT(other[0] == 0 && other[1] == 0 && other[2] == 0, "zeros");
    CHILD_EXPECT(get_fileSystem_size("/mnt", other) == 0, "not a mount point");
    // Without a readable mount table nothing is reported (and nothing made).
    root.write("/bin/mkfs.vfat", "#!/bin/sh\necho \"$*\" >> \"$BELLCAM_ROOT/mkfs.log\"\n");
    chmod(root.host("/bin/mkfs.vfat").c_str(), 0755);
    // An empty tmpfs over /proc hides the mount table, in this namespace only. It comes last
    // because nothing after it in the child can use /proc.
    bool hidden = mount("tmpfs", "/proc", "tmpfs", 0, nullptr) == 0;
    CHILD_EXPECT(hidden, std::string("tmpfs over /proc: ") + strerror(errno));
    if (hidden) {
      CHILD_EXPECT(access("/proc/self/mounts", F_OK) != 0, "the mount table is still there");
      CHILD_EXPECT(get_fileSystem_size("/mnt/sdcard", other) == 0, "no /proc/mounts");
      CHILD_EXPECT(disk_format("/mnt/sdcard", 0) == -1, "no /proc/mounts");
      CHILD_EXPECT(root.read("/mkfs.log").empty(), "mkfs ran without a mount table");
    }
  });
}

TEST(FileSystem, DiskFormatRemakesTheMountedExt4) {
  SimRoot root;
  // Declared after the root, so it is destroyed first, while the root it was made in still exists.
  LoopImage img;
  std::string why;
  if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mounts";
  if (!img.make(root.path(), "t", &why)) GTEST_SKIP() << why;
  std::filesystem::create_directories(root.host("/mnt/t"));
  std::filesystem::create_directories(root.host("/mnt/t2"));
  std::filesystem::create_directories(root.host("/bin"));
  in_mount_namespace([&](std::vector<std::string>* fails) {
    std::string mnt = root.host("/mnt/t");
    if (mount(img.dev().c_str(), mnt.c_str(), "ext4", 0, nullptr) != 0) {
      fails->push_back("mount of the loop image failed");
      return;
    }
    root.write("/mnt/t/marker", "old");
    // mkfs gives a new file system a new UUID, so a changed one proves a real format and not just
    // deleted files.
    std::string uuid_before = trim(run("blkid -s UUID -o value " + img.dev()));

    // Refused requests come first and must leave the mount alone. An unsupported type gives -1, a
    // path that is not a mount point gives -2.
    CHILD_EXPECT(disk_format("/mnt/t", 3) == -1, "fs 3 is not supported");
    CHILD_EXPECT(!mount_source(mnt).empty(), "still mounted after a refused fs");
    CHILD_EXPECT(disk_format("/mnt/t2", 2) == -2, "nothing mounted at /mnt/t2");
    CHILD_EXPECT(disk_format("/mnt", 2) == -2, "a substring of a mount point does not match");

    // A mkfs that fails is reported, and the old file system is back.
    root.write("/bin/mkfs.ext4", "#!/bin/sh\nexit 1\n");
    chmod(root.host("/bin/mkfs.ext4").c_str(), 0755);
    CHILD_EXPECT(disk_format("/mnt/t", 2) != 0, "failed mkfs reported as success");
    CHILD_EXPECT(!mount_source(mnt).empty(), "mounted again after the failed mkfs");
    CHILD_EXPECT(access((mnt + "/marker").c_str(), F_OK) == 0, "old data kept");
    unlink(root.host("/bin/mkfs.ext4").c_str());

    int rc = disk_format("/mnt/t", 2);
    CHILD_EXPECT(rc == 0, "format result " + std::to_string(rc));
    CHILD_EXPECT(access((mnt + "/marker").c_str(), F_OK) != 0, "marker survived the format");
    std::string uuid_after = trim(run("blkid -s UUID -o value " + img.dev()));
    CHILD_EXPECT(!uuid_after.empty() && uuid_after != uuid_before, "new file system UUID");
    std::string info = mount_source(mnt);
    CHILD_EXPECT(info.find(" ext4 ") != std::string::npos, "mounted again as ext4: " + info);
    // A lazy unmount takes the mount away even if something still holds it open.
    umount2(mnt.c_str(), MNT_DETACH);
  });
}

// The mkfs that would run is a recording shim in the root (looked up before
// PATH), so a guard that let the call through shows in its log instead of
// formatting a host disk.
TEST(FileSystem, MkfsIsRefusedForADeviceTheRootDoesNotOwn) {
  SimRoot root;
  root.write("/bin/mkfs.ext4", "#!/bin/sh\necho \"$*\" >> \"$BELLCAM_ROOT/mkfs.log\"\n");
  chmod(root.host("/bin/mkfs.ext4").c_str(), 0755);
  // A plain file inside the root serves as the device that may be formatted.
  root.write("/img/card.img", std::string(4096, '\0'));
  ASSERT_EQ(board_which("mkfs.ext4"), root.host("/bin/mkfs.ext4"));
  // A device the root owns reaches the shim: the shim is what runs.
  EXPECT_EQ(board_run({"mkfs.ext4", "/img/card.img"}), 0);
  EXPECT_EQ(root.read("/mkfs.log"), "/img/card.img\n");
  // Host devices, linked into the root or not, are refused before anything runs.
  std::filesystem::create_directories(root.host("/dev"));
  // The path looks like one inside the root but leads to a host device, so a check on the name
  // alone would let it through.
  std::filesystem::create_symlink("/dev/null", root.host("/dev/sda"));
  for (const char* dev : {"/dev/sda", "/dev/vda", "/dev/loop0", "/etc/passwd"})
    EXPECT_EQ(board_run({"mkfs.ext4", "-F", dev}), -1) << dev;
  // The log still holds just the line of the permitted call.
  EXPECT_EQ(root.read("/mkfs.log"), "/img/card.img\n") << "a refused mkfs ran";
}
