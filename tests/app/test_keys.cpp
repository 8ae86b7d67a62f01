// Key input: native input_event records written to the key FIFO become key
// down, up and held messages; device discovery through the input device
// list and the mknod shim.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/key.h"
#include "core_test_support.h"

using namespace std::chrono_literals;

namespace {

// Both codes are below 512, so the 9-bit mask on key codes leaves them unchanged.
constexpr int kCallKey = 154;
constexpr int kResetKey = 152;

// A FIFO takes the place of the input device: KeyEvent_init opens it for reading, the test writes
// input_event records into it, and rec_ collects the messages that come out. The order is
// make_fifo, start, open_writer.
class KeyTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.mkdir("/dev/input"); }
  void TearDown() override {
    // A second start is refused while one is active, so each test has to stop the reader or the
    // next KeyEvent_init would return -1.
    KeyEvent_deinit();
    if (writer_ >= 0) close(writer_);
  }

  void make_fifo(const std::string& board) {
    ASSERT_EQ(mkfifo(root_(board).c_str(), 0600), 0) << board;
  }
  // Opens the write side (the reader is already open, so this never blocks).
  void open_writer(const std::string& board) {
    // With O_NONBLOCK, opening a FIFO for writing fails with ENXIO when nobody reads it. Calling
    // this before start() therefore fails the assertion instead of hanging.
    writer_ = open(root_(board).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer_, 0) << strerror(errno);
  }
  void event(int type, int code, int value) {
    struct input_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.type = static_cast<__u16>(type);
    ev.code = static_cast<__u16>(code);
    ev.value = value;
    // A record is far smaller than PIPE_BUF, so the write is atomic and the reader never gets it
    // mixed with another.
    ASSERT_EQ(write(writer_, &ev, sizeof(ev)), static_cast<ssize_t>(sizeof(ev)));
  }
  // Follows each key record with a SYN_REPORT, as Linux input drivers do, so the reader must cope
  // with sync records in between.
  void key(int code, int value) {
    event(EV_KEY, code, value);
    event(EV_SYN, SYN_REPORT, 0);
  }
  void start(const char* path) {
    ASSERT_EQ(KeyEvent_init(path), 0);
  }

  coretest::TempRoot root_;
  coretest::MessageRecorder rec_;
  int writer_ = -1;
};

struct HoldCase {
  const char* name;
  int hold_ms;            // time between key down and key up
  bool auto_repeat;       // repeat events (value 2) every 100 ms while held
  // Message types in order: 16 is key down, 22 held and 18 key up.
  std::vector<int> expect;
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class KeyHold : public KeyTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(KeyHold, PostsDownHeldAndUp) {
  const HoldCase& c = GetParam();
  make_fifo("/dev/input/event0");
  start("/dev/input/event0");
  open_writer("/dev/input/event0");
  key(kCallKey, 1);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.hold_ms);
  // The sleep comes before the repeat, so a 300 ms hold sends about three repeats and a 4000 ms
  // hold about forty.
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    if (c.auto_repeat) key(kCallKey, 2);
  }
  key(kCallKey, 0);
  ASSERT_TRUE(rec_.wait_count(c.expect.size(), 3s)) << c.name;
  std::this_thread::sleep_for(200ms);  // nothing more may follow
  // Comparing the whole list also proves that many repeats give a single held message.
  EXPECT_EQ(rec_.types(), c.expect) << c.name;
  for (const auto& m : rec_.messages()) EXPECT_EQ(m.p1, kCallKey);
}

// The last two cases hold equally long and differ only in the repeat events: without them no held
// message comes, so time alone does not trigger it.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyHold,
    ::testing::Values(HoldCase{"short press", 300, true, {16, 18}},
                      HoldCase{"hold with auto repeat", 4000, true, {16, 22, 18}},
                      HoldCase{"hold without auto repeat", 4000, false, {16, 18}}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST_F(KeyTest, EachKeyGetsItsOwnCodeAndSyncEventsAreIgnored) {
  make_fifo("/dev/input/event0");
  start("/dev/input/event0");
  open_writer("/dev/input/event0");
  // A lone sync record must produce nothing; a message from it would shift the four expected
  // below.
  event(EV_SYN, SYN_REPORT, 0);
  key(kResetKey, 1);
  key(kResetKey, 0);
  // 0x200 | 154 is 666, and keeping the low 9 bits gives 154 again.
  key(0x200 | kCallKey, 1);  // codes are masked to 9 bits
  key(0x200 | kCallKey, 0);
  ASSERT_TRUE(rec_.wait_count(4, 2s));
  auto m = rec_.messages();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].type, 16);
  EXPECT_EQ(m[0].p1, kResetKey);
  EXPECT_EQ(m[1].type, 18);
  EXPECT_EQ(m[2].p1, kCallKey);
  EXPECT_EQ(m[3].p1, kCallKey);
}

TEST_F(KeyTest, EmptyPathDiscoversTheDeviceAndCreatesItsNode) {
  root_.mkdir("/proc/bus/input");
  // Both blocks name an event device, but only the second lists kbd as a handler, so event2 must
  // be chosen. The blank after it must not end up in the node name.
  coretest::write_file(root_("/proc/bus/input/devices"),
                       "I: Bus=0011 Vendor=0002 Product=0005\n"
                       "N: Name=\"touch pad\"\n"
                       "H: Handlers=mouse0 event1\n"
                       "\n"
                       "I: Bus=0019 Vendor=0001 Product=0001\n"
                       "N: Name=\"door keys\"\n"
                       "H: Handlers=kbd event2 \n");
  root_.mkdir("/bin");
  const std::string shim = root_("/bin/mknod");
  // The shim records its arguments and creates a FIFO instead of a character device, which needs
  // no root rights and lets the test write the key events itself.
  coretest::write_file(shim,
                       "#!/bin/sh\n"
                       "echo \"$@\" >> \"$(dirname \"$0\")/mknod.log\"\n"
                       "mkdir -p \"$(dirname \"$1\")\"\n"
                       "[ -p \"$1\" ] || mkfifo \"$1\"\n");
  chmod(shim.c_str(), 0755);
  start("");
  // Linux input devices have major 13 and event minors start at 64, so event2 is 64 + 2 = 66.
  // Comparing the whole log also shows that mknod ran exactly once.
  EXPECT_EQ(coretest::read_file(root_("/bin/mknod.log")),
            root_("/dev/input/event2") + " c 13 66\n");
  open_writer("/dev/input/event2");
  key(kCallKey, 1);
  key(kCallKey, 0);
  ASSERT_TRUE(rec_.wait_count(2, 2s));
  EXPECT_EQ(rec_.types(), (std::vector<int>{16, 18}));
}

TEST_F(KeyTest, MissingDeviceLeavesTheKeysSilent) {
  EXPECT_EQ(KeyEvent_init("/dev/input/event7"), -1);
  EXPECT_EQ(KeyEvent_init(nullptr), -1);
  // Discovery without a list, and with a list that has no key device.
  EXPECT_EQ(KeyEvent_init(""), -1);
  root_.mkdir("/proc/bus/input");
  coretest::write_file(root_("/proc/bus/input/devices"), "H: Handlers=mouse0 event1\n");
  EXPECT_EQ(KeyEvent_init(""), -1);
  // Nothing was started: a real start now succeeds.
  make_fifo("/dev/input/event0");
  // Success here proves that the failed starts above did not leave the module marked as running.
  EXPECT_EQ(KeyEvent_init("/dev/input/event0"), 0);
  EXPECT_EQ(KeyEvent_init("/dev/input/event0"), -1) << "second start must be refused";
  EXPECT_TRUE(rec_.messages().empty());
}

TEST_F(KeyTest, WriterGoingAwayDoesNotStopTheThread) {
  make_fifo("/dev/input/event0");
  start("/dev/input/event0");
  open_writer("/dev/input/event0");
  key(kCallKey, 1);
  // Closing the only writer gives the reader end of file on the FIFO. It has to keep going and
  // pick up the next writer.
  close(writer_);
  writer_ = -1;
  // Gives the reader time to meet the end of file before a new writer appears.
  std::this_thread::sleep_for(100ms);
  open_writer("/dev/input/event0");
  key(kCallKey, 0);
  ASSERT_TRUE(rec_.wait_count(2, 2s));
  EXPECT_EQ(rec_.types(), (std::vector<int>{16, 18}));
}

}  // namespace
