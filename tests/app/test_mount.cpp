// Event server (uevent classes, real netlink uevents in a private network
// namespace, the mount check against the kernel's mount table) and the
// card mount handling (check-file clean-up, credential burn indication,
// debounce).
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <services/fake.h>

#include "app/mount_card.h"
#include "app/mount_event.h"
#include "app/ring.h"
#include "core_test_support.h"
#include "speaker_support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char kTfAdd[] =
    "add@/devices/platform/soc/sdc0/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0";
const char kTfRemove[] =
    "remove@/devices/platform/soc/sdc0/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0";
const char kUsbAdd[] =
    "add@/devices/platform/soc/usbc0/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/block/sda";
const char kUsbRemove[] =
    "remove@/devices/platform/soc/usbc0/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/block/sda";

struct CheckCase {
  const char* text;
  int klass;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << '"' << c.text << "\" -> " << c.klass; }

class EventCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(EventCheck, ClassifiesUevents) {
  EXPECT_EQ(Event_check(GetParam().text), GetParam().klass) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EventCheck,
    ::testing::Values(
        CheckCase{kUsbAdd, 0}, CheckCase{kUsbRemove, 1}, CheckCase{kTfAdd, 2},
        CheckCase{kTfRemove, 3},
        // Partitions of the card count as the card.
        CheckCase{"add@/devices/platform/soc/sdc0/mmc_host/mmc0/mmc0:1/block/mmcblk0/mmcblk0p1", 2},
        CheckCase{"change@/devices/platform/soc/sdc0/mmc_host/mmc0/mmc0:1/block/mmcblk0", -1},
        CheckCase{"add@/devices/platform/soc/sdc1/mmc_host/mmc1/mmc1:1/block/mmcblk1", -1},
        CheckCase{"add@/devices/platform/soc/usbc1/usb2/block/sdb", -1},
        CheckCase{"add@/devices/platform/soc/usbc0/usb1/1-1/input/input3", -1},
        CheckCase{"", -1}, CheckCase{"libudev", -1}));

TEST(EventCheckNull, NullTextIsRefused) {
  coretest::LogCapture log;
  EXPECT_EQ(Event_check(nullptr), -1);
  EXPECT_TRUE(log.contains("check fail:event_buf"));
}

// Sends one uevent text (with a NUL and an ACTION field, as the kernel
// does) to the uevent multicast group of the current network namespace.
bool send_uevent(const std::string& text) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return false;
  std::string msg = text;
  msg.push_back('\0');
  msg += "ACTION=" + text.substr(0, text.find('@'));
  msg.push_back('\0');
  struct sockaddr_nl dst;
  memset(&dst, 0, sizeof(dst));
  dst.nl_family = AF_NETLINK;
  dst.nl_groups = 1;
  ssize_t n = sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<struct sockaddr*>(&dst),
                     sizeof(dst));
  close(fd);
  return n == static_cast<ssize_t>(msg.size());
}

// Child-side check helpers: fill `out` and return 1 on failure.
#define CHILD_EXPECT(cond, text) \
  do {                           \
    if (!(cond)) {               \
      *out += text;              \
      *out += "\n";              \
      return 1;                  \
    }                            \
  } while (0)

int count_of(const std::vector<int>& v, int x) {
  int n = 0;
  for (int i : v) n += (i == x);
  return n;
}

std::string list(const std::vector<int>& v) {
  std::string s;
  for (int i : v) s += std::to_string(i) + " ";
  return s;
}

class EventServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.mkdir("/mnt/sdcard");
    root_.mkdir("/mnt/exUDISK");
  }
  // Runs `body` in a child with private network and mount namespaces.
  void run(const std::function<int(std::string*)>& body) {
    std::string report;
    int code = coretest::run_in_child(CLONE_NEWNET | CLONE_NEWNS, body, &report);
    if (code == 77) GTEST_SKIP() << "private network/mount namespace not permitted: " << report;
    EXPECT_EQ(code, 0) << report;
  }
  bool mount_tmpfs(const std::string& board) {
    return mount("tmpfs", root_(board).c_str(), "tmpfs", 0, "size=64k") == 0;
  }

  coretest::TempRoot root_;
};

TEST_F(EventServerTest, CardInsertedMountedAndRemoved) {
  run([&](std::string* out) {
    coretest::MessageRecorder rec;
    CHILD_EXPECT(Event_server_init() == 0, "init failed");
    CHILD_EXPECT(Event_server_init() == -1, "second init accepted");
    CHILD_EXPECT(send_uevent(kTfAdd), "send add");
    std::this_thread::sleep_for(500ms);
    CHILD_EXPECT(rec.messages().empty(), "posted before the card was mounted: " + list(rec.types()));
    auto mounted_at = Clock::now();
    CHILD_EXPECT(mount_tmpfs("/mnt/sdcard"), "mount");
    CHILD_EXPECT(rec.wait_count(1, 10s), "no mount message within 10 s");
    CHILD_EXPECT(rec.types() == std::vector<int>{2150}, "got " + list(rec.types()));
    CHILD_EXPECT(rec.messages()[0].at - mounted_at < 9s, "mount message late");

    umount(root_("/mnt/sdcard").c_str());
    auto removed_at = Clock::now();
    CHILD_EXPECT(send_uevent(kTfRemove), "send remove");
    CHILD_EXPECT(rec.wait_count(2, 2s), "no removal message");
    CHILD_EXPECT(rec.messages()[1].type == 2151, "got " + list(rec.types()));
    CHILD_EXPECT(rec.messages()[1].at - removed_at < 500ms, "removal not posted at once");
    Event_server_deinit();
    return 0;
  });
}

TEST_F(EventServerTest, CardMountedBeforeStartIsReportedRightAfterStart) {
  run([&](std::string* out) {
    CHILD_EXPECT(mount_tmpfs("/mnt/sdcard"), "mount");
    coretest::MessageRecorder rec;
    auto start = Clock::now();
    CHILD_EXPECT(Event_server_init() == 0, "init failed");
    CHILD_EXPECT(rec.wait_count(1, 3s), "card present at start not reported");
    CHILD_EXPECT(rec.messages()[0].type == 2150, "got " + list(rec.types()));
    CHILD_EXPECT(rec.messages()[0].at - start < 1s, "start-up report late");
    Event_server_deinit();
    return 0;
  });
}

// The start-up request for a card already mounted is made while the mount
// thread is held between its look at the pending requests and its wait: a
// wait that does not look at the request value again never wakes for it.
TEST_F(EventServerTest, RequestBetweenCheckAndWaitIsNotLost) {
  run([&](std::string* out) {
    CHILD_EXPECT(mount_tmpfs("/mnt/sdcard"), "mount");
    std::mutex m;
    std::condition_variable cv;
    bool requested = false;
    int holds = 0;
    Event_test_hook_set([&](const char* point) {
      std::unique_lock<std::mutex> lock(m);
      if (std::strcmp(point, "requested") == 0) {
        requested = true;
        cv.notify_all();
      } else if (std::strcmp(point, "mount wait") == 0 && holds++ == 0) {
        // First time only: hold until the uevent thread has made its request.
        cv.wait_for(lock, 5s, [&] { return requested; });
      }
    });
    coretest::MessageRecorder rec;
    CHILD_EXPECT(Event_server_init() == 0, "init failed");
    bool got = rec.wait_count(1, 3s);
    Event_server_deinit();
    Event_test_hook_set(nullptr);
    CHILD_EXPECT(requested, "the start-up request was never made");
    CHILD_EXPECT(got, "request made before the wait was lost: no 2150");
    CHILD_EXPECT(rec.messages()[0].type == 2150, "got " + list(rec.types()));
    return 0;
  });
}

TEST_F(EventServerTest, UsbStorageAndUnknownEvents) {
  run([&](std::string* out) {
    coretest::MessageRecorder rec;
    CHILD_EXPECT(Event_server_init() == 0, "init failed");
    std::this_thread::sleep_for(1s);  // the start-up card check finds nothing yet
    CHILD_EXPECT(send_uevent("add@/devices/platform/soc/usbc1/usb2/block/sdb"), "send");
    CHILD_EXPECT(send_uevent("change@/devices/platform/soc/sdc0/mmc_host/mmc0/x/block/mmcblk0"),
                 "send");
    CHILD_EXPECT(send_uevent("garbage without any class"), "send");
    CHILD_EXPECT(mount_tmpfs("/mnt/exUDISK"), "mount");
    CHILD_EXPECT(send_uevent(kUsbAdd), "send usb add");
    // The start-up card check keeps looking for a card for its full 10 s
    // before the USB request is served: allow that and a loaded machine.
    CHILD_EXPECT(rec.wait_count(1, 40s), "no USB mount message");
    CHILD_EXPECT(send_uevent(kUsbRemove), "send usb remove");
    CHILD_EXPECT(rec.wait_count(2, 5s), "no USB removal message");
    std::this_thread::sleep_for(200ms);
    CHILD_EXPECT(rec.types() == (std::vector<int>{2148, 2149}), "got " + list(rec.types()));
    CHILD_EXPECT(count_of(rec.types(), 2150) == 0, "card reported without a card");
    Event_server_deinit();
    return 0;
  });
}

TEST_F(EventServerTest, UnreadableMountTableIsLoggedAndStopIsPrompt) {
  run([&](std::string* out) {
    // An empty file system over /proc: the mount table is gone.
    CHILD_EXPECT(mount("tmpfs", "/proc", "tmpfs", 0, "size=16k") == 0, "mount over /proc");
    coretest::LogCapture log;
    coretest::MessageRecorder rec;
    CHILD_EXPECT(Event_server_init() == 0, "init failed");
    std::this_thread::sleep_for(500ms);
    CHILD_EXPECT(log.contains("failed to open /proc/self/mountinfo"), "log: " + log.all());
    auto stop = Clock::now();
    Event_server_deinit();  // during a check: must not wait for its 10 s
    CHILD_EXPECT(Clock::now() - stop < 1s, "stop waited for the check");
    CHILD_EXPECT(log.contains("Event_thread_destory exit"), "no stop log");
    CHILD_EXPECT(rec.messages().empty(), "posted without a mount table");
    return 0;
  });
}

// Card mount handling ------------------------------------------------------

class CardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.mkdir("/mnt/sdcard");
    root_.mkdir("/usr/res/sounds");
    root_.mkdir("/keystore");
    root_.mkdir("/run/led");
    speakertest::write_tone(root_("/usr/res/sounds/di.mp3"), 400);
    ASSERT_NO_FATAL_FAILURE(speakertest::wire(root_.path()));
    services_fake_reset();
    hooks_.tf_mount_set = [this](int v) { tf_mount_ = v; };
    hooks_.tf_mount_get = [this] { return tf_mount_; };
    hooks_.mqtt_status = [this] { return mqtt_; };
    hooks_.now_ms = [this] { return now_; };
  }
  void TearDown() override { Ring_play_stop(); }
  std::string led() { return coretest::read_file(root_("/run/led/status")); }

  coretest::TempRoot root_;
  CardHooks hooks_;
  int tf_mount_ = 0;
  int mqtt_ = -1;
  uint64_t now_ = 100000;
};

TEST_F(CardTest, MountRemovesCheckFilesOnly) {
  coretest::write_file(root_("/mnt/sdcard/FSCK0000.REC"), "x");
  coretest::write_file(root_("/mnt/sdcard/FSCK0001.REC"), "x");
  root_.mkdir("/mnt/sdcard/FSCKDIR/sub");
  coretest::write_file(root_("/mnt/sdcard/video.mp4"), "keep");
  coretest::write_file(root_("/mnt/sdcard/my_FSCK.txt"), "keep");
  CardEvents card(hooks_);
  EXPECT_EQ(card.on_mount(), 1);
  EXPECT_NE(access(root_("/mnt/sdcard/video.mp4").c_str(), F_OK), -1);
  EXPECT_NE(access(root_("/mnt/sdcard/my_FSCK.txt").c_str(), F_OK), -1);
  EXPECT_EQ(access(root_("/mnt/sdcard/FSCK0000.REC").c_str(), F_OK), -1);
  EXPECT_EQ(access(root_("/mnt/sdcard/FSCK0001.REC").c_str(), F_OK), -1);
  EXPECT_EQ(access(root_("/mnt/sdcard/FSCKDIR").c_str(), F_OK), -1);
  EXPECT_EQ(tf_mount_, 1);
  EXPECT_EQ(card.burn_led(), 0) << "no credential file: no indication";
  card.on_unmount();
  EXPECT_EQ(tf_mount_, 0);
}

TEST_F(CardTest, SuccessfulBurnBlinksFastPlaysSignalThenFallsBackWhenOffline) {
  coretest::write_file(root_("/mnt/sdcard/kavo_license.lic"),
                       "uuid0123456789abcdef,authkey0123456789abcdef0123456789ab\n");
  CardEvents card(hooks_);
  ASSERT_EQ(card.on_mount(), 1);
  EXPECT_EQ(card.burn_led(), 1);
  EXPECT_EQ(led(), "blink 250 250");
  // The signal sounds once, for its 0.4 s, at volume level 6.
  const std::vector<int> tones{speakertest::tone_of("di.mp3")};
  ASSERT_TRUE(speakertest::wait_heard(root_.path(), "di.mp3", tones, 0.3));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const auto heard = speakertest::heard(root_.path(), tones);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_NEAR(heard[0].seconds, 0.4, 0.1);
  EXPECT_NEAR(heard[0].level, speakertest::gain_of(60), 0.03);
  std::string store = coretest::read_file(root_("/keystore/kxuuid"));
  EXPECT_NE(store.find("uuid=uuid0123456789abcdef"), std::string::npos);

  for (int tick = 1; tick < BURN_LED_TICKS; ++tick) {
    card.on_tick();
    EXPECT_EQ(led(), "blink 250 250") << tick;
  }
  card.on_tick();
  EXPECT_EQ(card.burn_led(), 0);
  EXPECT_EQ(led(), "blink 1000 800");
}

TEST_F(CardTest, IndicationStaysWhileOnlineAndCountsOnlyWithTheCardIn) {
  coretest::write_file(root_("/mnt/sdcard/kavo_license.lic"),
                       "uuid0123456789abcdef,authkey0123456789abcdef0123456789ab\n");
  CardEvents card(hooks_);
  ASSERT_EQ(card.on_mount(), 1);
  tf_mount_ = 0;
  for (int i = 0; i < 20; ++i) card.on_tick();
  EXPECT_EQ(card.burn_led_ticks(), BURN_LED_TICKS);
  tf_mount_ = 1;
  mqtt_ = 1;
  for (int i = 0; i < 20; ++i) card.on_tick();
  EXPECT_EQ(card.burn_led_ticks(), 0);
  EXPECT_EQ(card.burn_led(), 1);
  EXPECT_EQ(led(), "blink 250 250");
}

TEST_F(CardTest, FailedBurnSwitchesTheLedOff) {
  coretest::write_file(root_("/mnt/sdcard/kavo_license.lic"), "this is not a record\n");
  CardEvents card(hooks_);
  ASSERT_EQ(card.on_mount(), 1);
  EXPECT_EQ(card.burn_led(), -1);
  EXPECT_EQ(led(), "off");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(speakertest::speaker(root_.path()).empty()) << "no signal sound";
  EXPECT_EQ(tf_mount_, 1);
}

TEST_F(CardTest, MountMessagesInsideOneSecondAreDropped) {
  CardEvents card(hooks_);
  EXPECT_EQ(card.on_mount(), 1);
  tf_mount_ = 0;
  now_ += 500;
  EXPECT_EQ(card.on_mount(), 0);
  EXPECT_EQ(tf_mount_, 0) << "a dropped message changes nothing";
  now_ += 600;  // 1100 ms after the accepted one
  EXPECT_EQ(card.on_mount(), 1);
  EXPECT_EQ(tf_mount_, 1);
}

}  // namespace
