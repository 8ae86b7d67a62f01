// The board seam: path mapping, device dispatch, device memory, the
// command runner and its guards, the clock and the reboot guard.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board/clock.h"
#include "board/dev.h"
#include "board/devmem.h"
#include "board/path.h"
#include "board/run.h"
#include "board/system.h"
#include "board_root_fixture.h"

namespace fs = std::filesystem;

namespace {

// The mode is set after writing because the stream creates the file with default permissions. Shim
// scripts need 0755 to be runnable.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// A missing file reads as an empty string, so a comparison fails instead of throwing.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(BoardPath, MapsBoardPathsUnderTheRoot) {
  TempBoardRoot root;
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"/mnt/UDISK/config.cfg", root.path() + "/mnt/UDISK/config.cfg"},
      {"/dev/ion", root.path() + "/dev/ion"},
      {"relative/file", "relative/file"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(board_path(c.in), c.out) << c.in;
  // A path that is already mapped is not mapped twice.
  EXPECT_EQ(board_path(board_path("/etc/x")), root.path() + "/etc/x");
  EXPECT_EQ(board_unpath(root.path() + "/mnt/sdcard"), "/mnt/sdcard");
  EXPECT_EQ(board_unpath("/elsewhere"), "/elsewhere");
}

// The root acts as its own parent. In "/mnt/../../etc/passwd" the first ".." removes "mnt", the
// second has nothing left to remove, and "etc/passwd" lands under the root. For a mapped path only
// the part after the root is resolved.
TEST(BoardPath, DotsNeverLeadAboveTheRoot) {
  TempBoardRoot root;
  const std::string r = root.path();
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/mnt/../../etc/passwd", r + "/etc/passwd"},
      {"/../../..", r},
      {"/mnt/./sdcard//x", r + "/mnt/sdcard/x"},
      {"/mnt/sdcard/..", r + "/mnt"},
      {r + "/../outside", r + "/outside"},  // an already mapped path, climbing
      {r + "/mnt/../../../tmp", r + "/tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(board_path(c.in), c.out) << c.in;
}

TEST(BoardPath, WithoutARootNoHostPathIsReached) {
  // Unset, empty and "/" all count as having no root. A change to the variable is followed by
  // reload_root() so that it takes effect.
  for (const char* value : std::vector<const char*>{"", "/", nullptr}) {
    if (value)
      setenv("BELLCAM_ROOT", value, 1);
    else
      unsetenv("BELLCAM_ROOT");
    board::reload_root();
    EXPECT_EQ(board_root(), "");
    EXPECT_EQ(board_root_check(), -1);
    for (const char* p : {"/mnt/sdcard", "/etc/x", "/run/led/status", "/../tmp/x"}) {
      std::string host = board_path(p);
      // "/dev/null" is not a directory, so the kernel refuses every path below it and nothing on
      // the host can be opened or created.
      EXPECT_EQ(host.rfind("/dev/null/", 0), 0u) << p << " -> " << host;
      EXPECT_NE(::open(host.c_str(), O_WRONLY | O_CREAT, 0600), 0) << host;
      EXPECT_NE(::mkdir(host.c_str(), 0755), 0) << host;
    }
  }
  unsetenv("BELLCAM_ROOT");
  board::reload_root();
}

namespace {

// A small model: ioctl 1 stores a value, ioctl 2 reads it back and makes
// the node readable; mmap hands out a device-memory block.
class EchoDevice : public board::SimDevice {
 public:
  int ioctl(unsigned long request, void* arg) override {
    // Storing a value makes the node readable and reading it back clears that, so poll() follows
    // the state of value_.
    if (request == 1) {
      value_ = *static_cast<int*>(arg);
      signal_ready();
      return 0;
    }
    if (request == 2) {
      *static_cast<int*>(arg) = value_;
      clear_ready();
      return 0;
    }
    errno = ENOTTY;
    return -1;
  }
  // The block's own descriptor is mapped, so with MAP_SHARED the caller and the registry see the
  // same bytes. The offset is ignored, and the model remembers one block, so map an open device
  // once.
  void* mmap(void* addr, size_t len, int prot, int flags, off_t) override {
    if (board::devmem_alloc(len, 4096, &blk_) != 0) return MAP_FAILED;
    return ::mmap(addr, len, prot, flags, blk_.fd, 0);
  }
  ~EchoDevice() override {
    // A negative descriptor marks a device that never handed out a block.
    if (blk_.fd >= 0) board::devmem_free(blk_.phys);
  }
  // Public so that a test can look up the block's physical address.
  board::DevMemBlock blk_;

 private:
  int value_ = 0;
};

}  // namespace

TEST(BoardDev, ModelledNodeIsARealPollableDescriptor) {
  TempBoardRoot root;
  board::register_device("/dev/echo", [](const std::string&, int, int*) {
    return std::make_unique<EchoDevice>();
  });
  int fd = board_open("/dev/echo", O_RDWR);
  ASSERT_GE(fd, 0);
  struct pollfd p = {fd, POLLIN, 0};
  // Nothing has been stored yet, so a poll with no timeout finds the node not ready.
  EXPECT_EQ(board_poll(&p, 1, 0), 0);
  int v = 42;
  ASSERT_EQ(board_ioctl(fd, 1, &v), 0);
  EXPECT_EQ(board_poll(&p, 1, 100), 1);
  int back = 0;
  ASSERT_EQ(board_ioctl(fd, 2, &back), 0);
  EXPECT_EQ(back, 42);
  EXPECT_EQ(board_poll(&p, 1, 0), 0);
  EXPECT_EQ(board_ioctl(fd, 99, nullptr), -1);
  EXPECT_EQ(errno, ENOTTY);

  // Memory mapped through the model is the registry's block.
  void* m = board_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(m, MAP_FAILED);
  // The cast holds because this path's factory makes nothing but EchoDevice. The pointer is
  // borrowed: once the descriptor is closed, the lookup returns null.
  auto* dev = static_cast<EchoDevice*>(board::device_for_fd(fd));
  ASSERT_NE(dev, nullptr);
  std::memcpy(m, "frame", 5);
  EXPECT_EQ(std::memcmp(board::devmem_to_host(dev->blk_.phys), "frame", 5), 0);
  EXPECT_EQ(board_munmap(m, 8192), 0);

  struct stat st {};
  ASSERT_EQ(board_stat("/dev/echo", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(board_close(fd), 0);
  EXPECT_EQ(board::device_for_fd(fd), nullptr);
  board::unregister_device("/dev/echo");
}

TEST(BoardDev, RefusedOpenAndUnmodelledPaths) {
  TempBoardRoot root;
  // A factory refuses an open by returning null and setting *err, which the caller then sees as
  // errno.
  board::register_device("/dev/busy", [](const std::string&, int, int* err) {
    *err = EBUSY;
    return std::unique_ptr<board::SimDevice>();
  });
  EXPECT_EQ(board_open("/dev/busy", O_RDWR), -1);
  EXPECT_EQ(errno, EBUSY);
  board::unregister_device("/dev/busy");

  // Unclaimed board paths are host files under the root.
  write_file(root / "sys/class/net/eth0/carrier", "1\n");
  int fd = board_open("/sys/class/net/eth0/carrier", O_RDONLY);
  ASSERT_GE(fd, 0);
  char c = 0;
  EXPECT_EQ(board_read(fd, &c, 1), 1);
  EXPECT_EQ(c, '1');
  EXPECT_EQ(board_close(fd), 0);
  // Neither a model nor a file under the root answers for this path.
  EXPECT_EQ(board_open("/dev/missing", O_RDWR), -1);
  EXPECT_EQ(board_access("/dev/missing", F_OK), -1);
}

TEST(BoardDev, EachNodeReportsItsOwnDeviceNumber) {
  TempBoardRoot root;
  auto factory = [](const std::string&, int, int*) { return std::make_unique<EchoDevice>(); };
  board::register_device("/dev/rdev_a", factory);
  board::register_device("/dev/rdev_b", factory);
  // The third argument fixes the device number. The two nodes registered without it get distinct
  // numbers with a major of 240 or more.
  board::register_device("/dev/rdev_named", factory, makedev(81, 7));
  struct stat a {}, b {}, named {};
  ASSERT_EQ(board_stat("/dev/rdev_a", &a), 0);
  ASSERT_EQ(board_stat("/dev/rdev_b", &b), 0);
  ASSERT_EQ(board_stat("/dev/rdev_named", &named), 0);
  EXPECT_TRUE(S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && S_ISCHR(named.st_mode));
  EXPECT_NE(a.st_rdev, b.st_rdev);
  EXPECT_GE(major(a.st_rdev), 240u);
  EXPECT_GE(major(b.st_rdev), 240u);
  EXPECT_EQ(named.st_rdev, makedev(81, 7));

  // The simulated camera's nodes carry the numbers its media graph reports.
  struct stat video1 {}, subdev2 {}, media {};
  ASSERT_EQ(board_stat("/dev/video1", &video1), 0);
  ASSERT_EQ(board_stat("/dev/v4l-subdev2", &subdev2), 0);
  ASSERT_EQ(board_stat("/dev/media0", &media), 0);
  EXPECT_EQ(video1.st_rdev, makedev(81, 1));
  EXPECT_EQ(subdev2.st_rdev, makedev(81, 6));
  EXPECT_EQ(media.st_rdev, makedev(253, 0));

  // A path keeps its number across unregistering and registering again.
  const dev_t first = a.st_rdev;
  board::unregister_device("/dev/rdev_a");
  struct stat gone {};
  EXPECT_NE(board_stat("/dev/rdev_a", &gone), 0);  // no host file either
  board::register_device("/dev/rdev_a", factory);
  struct stat again {};
  ASSERT_EQ(board_stat("/dev/rdev_a", &again), 0);
  EXPECT_EQ(again.st_rdev, first);
  dev_t kept = 0;
  ASSERT_TRUE(board::device_rdev("/dev/rdev_a", &kept));
  EXPECT_EQ(kept, again.st_rdev);
  EXPECT_NE(kept, b.st_rdev);
  for (const char* p : {"/dev/rdev_a", "/dev/rdev_b", "/dev/rdev_named"}) board::unregister_device(p);
  // After unregistering, the lookup reports failure, and the output pointer may be null.
  EXPECT_FALSE(board::device_rdev("/dev/rdev_b", nullptr));
}

TEST(BoardDevMem, AddressesNameTheSameBytesEverywhere) {
  // The count is compared with its starting value, so blocks held elsewhere in the process don't
  // matter.
  size_t before = board::devmem_count();
  board::DevMemBlock a, b;
  // 10000 bytes take up three pages of 4096, which is 12288 bytes.
  ASSERT_EQ(board::devmem_alloc(10000, 4096, &a), 0);
  ASSERT_EQ(board::devmem_alloc(4096, 1 << 20, &b), 0);
  EXPECT_GE(a.phys, board::kDevMemBase);
  EXPECT_EQ(a.phys % 4096, 0u);
  EXPECT_EQ(b.phys % (1 << 20), 0u);
  // The blocks must not overlap: b starts at or after the end of a's third page, or b's single
  // page ends at or before a.
  EXPECT_TRUE(b.phys >= a.phys + 12288 || b.phys + 4096 <= a.phys);

  // A second mapping of the memfd sees what the registry's mapping holds.
  void* other = mmap(nullptr, 12288, PROT_READ | PROT_WRITE, MAP_SHARED, a.fd, 0);
  ASSERT_NE(other, MAP_FAILED);
  // Offset 9999 is the block's last requested byte and lies in its third page, so the check covers
  // more than the first page.
  static_cast<char*>(a.host)[9999] = 0x5a;
  EXPECT_EQ(static_cast<char*>(other)[9999], 0x5a);
  munmap(other, 12288);

  EXPECT_EQ(board::devmem_to_host(a.phys + 9999), static_cast<char*>(a.host) + 9999);
  EXPECT_EQ(board::devmem_to_phys(static_cast<char*>(a.host) + 100), a.phys + 100);
  // Lookups stop at the requested size, not at the page-rounded 12288.
  EXPECT_EQ(board::devmem_to_host(a.phys + 10000), nullptr);  // past the block
  board::DevMemBlock found;
  // Finding works with an address inside the block, while freeing below needs its exact start.
  ASSERT_EQ(board::devmem_find(a.phys + 5000, &found), 0);
  EXPECT_EQ(found.phys, a.phys);
  // The duplicate has another number but refers to the same open file, so the lookup can't rely on
  // the number alone.
  int dup_fd = dup(b.fd);
  ASSERT_EQ(board::devmem_find_fd(dup_fd, &found), 0);
  EXPECT_EQ(found.phys, b.phys);
  close(dup_fd);

  EXPECT_EQ(board::devmem_free(a.phys + 4096), -1);  // not a block start
  EXPECT_EQ(board::devmem_free(a.phys), 0);
  EXPECT_EQ(board::devmem_free(b.phys), 0);
  EXPECT_EQ(board::devmem_count(), before);
  // A size of zero is refused, and so is an alignment of 3000, which is not a power of two.
  EXPECT_EQ(board::devmem_alloc(0, 4096, &a), -1);
  EXPECT_EQ(board::devmem_alloc(100, 3000, &a), -1);
}

TEST(BoardRun, ShimsComeFirstAndArgumentsReachNoShell) {
  TempBoardRoot root;
  // The unusual exit code 3 and the echoed arguments prove that this script ran and that both
  // status and output come back.
  write_file(root / "bin/reboot", "#!/bin/sh\necho \"shim:$*\"\nexit 3\n", 0755);
  std::string out;
  EXPECT_EQ(board_run({"reboot", "-f"}, &out), 3);
  EXPECT_EQ(out, "shim:-f\n");

  // Text with shell syntax is one argument, never a command.
  std::string marker = root / "touched";
  // Run by a shell, this would create the marker. Passed as one argument, echo simply prints it.
  EXPECT_EQ(board_run({"echo", "; touch " + marker}, &out), 0);
  EXPECT_EQ(out, "; touch " + marker + "\n");
  EXPECT_FALSE(fs::exists(marker));

  // Board paths are mapped.
  write_file(root / "etc/chroot_ota.sh", "#!/bin/sh\nexit 0\n", 0755);
  EXPECT_EQ(board_run({"/etc/chroot_ota.sh", "/mnt/sdcard/update.img"}), 0);

  // A command that can't be started gives -1, which no exit status can equal. An empty argument
  // list gives the same.
  EXPECT_EQ(board_run({"no-such-command-here"}), -1);
  EXPECT_EQ(board_run({}), -1);
  // Death by a signal is reported the way shells do it: 128 plus the signal number, here 137.
  EXPECT_EQ(board_run({"sh", "-c", "kill -9 $$"}), 128 + 9);
  EXPECT_EQ(board_shell("exit 1"), 1);
  // Here a real shell splits the text into words, and its PATH leads to the root's shim, hence 3
  // again.
  EXPECT_EQ(board_shell("reboot now", &out), 3);  // shims are first in PATH
}

TEST(BoardRun, MkfsOnlyOnDevicesOfTheRoot) {
  TempBoardRoot root;
  // The script formats nothing and prints its first argument, which shows the host path that the
  // command really received.
  write_file(root / "bin/mkfs.ext4", "#!/bin/sh\necho formatted \"$1\"\n", 0755);
  write_file(root / "card.img", std::string(4096, '\0'));
  std::string out;
  // The image may be named by its host path under the root or, as below, by its board path.
  EXPECT_EQ(board_run({"mkfs.ext4", root / "card.img"}, &out), 0);
  EXPECT_EQ(out, "formatted " + (root / "card.img") + "\n");
  EXPECT_EQ(board_run({"mkfs.ext4", "/card.img"}, &out), 0);  // board path form
  // Refused even though a mkfs.ext4 shim is there to run, so the guard decides on the target and
  // not on the command.
  EXPECT_EQ(board_run({"mkfs.ext4", "/dev/vda"}), -1);
  EXPECT_EQ(board_run({"mkfs.vfat", "-F", "32", "/etc/passwd"}), -1);
  // A host file outside the root (a name of this run's own: other runs of
  // the suite may share the machine).
  const std::string outside = "/tmp/bellcam-not-in-root-" + std::to_string(getpid()) + ".img";
  write_file(outside, "x");
  EXPECT_EQ(board_run({"mkfs.ext4", outside}), -1);
  unlink(outside.c_str());
}

TEST(BoardRun, MknodOnlyUnderTheRoot) {
  TempBoardRoot root;
  // The shim only logs its arguments, so the test needs no privileges and the log tells which
  // calls got through.
  write_file(root / "bin/mknod", "#!/bin/sh\necho \"$*\" >> \"$BELLCAM_ROOT/mknod.log\"\n", 0755);
  fs::create_directories(root / "dev");
  // "out" lies under the root by name but leads to /tmp. Comparing path prefixes would accept
  // root/out/escape, so links have to be resolved as well.
  fs::create_directory_symlink("/tmp", root / "out");
  struct Case {
    std::vector<std::string> argv;
    bool allowed;
  } cases[] = {
      {{"mknod", root / "dev/media0", "c", "253", "0"}, true},
      {{"mknod", "-m", "0600", root / "dev/video9", "c", "81", "9"}, true},
      {{"mknod", root / "not/yet/made", "p"}, true},  // parents need not exist
      {{"mknod", "/dev/media0", "c", "253", "0"}, false},  // the host's /dev
      {{"mknod", root / "dev/../../escape", "c", "1", "3"}, false},
      {{"mknod", root / "out/escape", "c", "1", "3"}, false},  // symlink out of the root
      {{"mknod", "relative", "p"}, false},
      {{"mknod"}, false},
  };
  std::string expected_log;
  for (const auto& c : cases) {
    EXPECT_EQ(board_run(c.argv) == 0, c.allowed) << c.argv.back();
    if (!c.allowed) continue;
    // Joins the arguments after the command name with single spaces, as "$*" does in the shim, so
    // the whole log can be compared.
    for (size_t i = 1; i < c.argv.size(); ++i) expected_log += (i > 1 ? " " : "") + c.argv[i];
    expected_log += "\n";
  }
  EXPECT_EQ(read_file(root / "mknod.log"), expected_log);  // refused ones never ran
}

TEST(BoardRun, MknodWithoutABoardRootIsRefused) {
  // No root is set up here on purpose. Type "p" is a FIFO, which needs no special privileges, so
  // missing rights can't be what stops it.
  unsetenv("BELLCAM_ROOT");
  board::reload_root();
  const std::string node = "/tmp/bellcam-mknod-refused-" + std::to_string(getpid());
  EXPECT_EQ(board_run({"mknod", node, "p"}), -1);
  EXPECT_FALSE(fs::exists(node));
}

TEST(BoardClock, OffsetsMoveOnlyTheBoardClock) {
  TempBoardRoot root;
  // Two days after the epoch is 172800 s. The tolerance of 2 s covers time passing between the
  // calls.
  board::clock_set_realtime(86400 * 2);  // 3 January 1970
  EXPECT_NEAR(static_cast<double>(board_time()), 86400.0 * 2, 2.0);
  EXPECT_GT(time(nullptr), 1600000000);  // the host clock is untouched
  struct timeval tv = {1700000000, 0};
  // Sets the board's time to the given value by moving its offset, without touching the host
  // clock.
  EXPECT_EQ(board_settimeofday(&tv), 0);
  EXPECT_NEAR(static_cast<double>(board_time()), 1700000000.0, 2.0);

  struct timespec raw {}, boarded {};
  // The host clock is read first, so the difference is the offset of 10800 s (three hours) plus
  // the short time between both reads.
  clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
  board::clock_set_monotonic_offset(10800);
  board_clock_gettime(CLOCK_MONOTONIC_RAW, &boarded);
  EXPECT_NEAR(static_cast<double>(boarded.tv_sec - raw.tv_sec), 10800.0, 2.0);

  // The file takes effect on clock_reload() and replaces the offsets set above: the board clock
  // then runs 100 s behind the host.
  write_file(root / "sim/clock", "realtime_offset=-100\nmonotonic_offset=5\n");
  board::clock_reload();
  EXPECT_NEAR(static_cast<double>(board_time()), static_cast<double>(time(nullptr) - 100), 2.0);
  // The offsets outlive this test's root, so they are cleared for the tests that follow.
  board::clock_set_realtime_offset(0);
  board::clock_set_monotonic_offset(0);
}

TEST(BoardSystem, RebootNeverReachesTheKernel) {
  TempBoardRoot root;
  // Without a handler, board_reboot() ends the calling process, so it runs in a child and the test
  // runner survives.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    board_reboot(0x01234567);  // RB_AUTOBOOT
    // A distinct code shows that board_reboot() returned. _exit() also keeps the child from
    // running the parent's exit handlers or flushing its buffers.
    _exit(77);                 // not reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status means something only if the child ended normally and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), BOARD_REBOOT_EXIT_CODE);
  // The number is written in hex without leading zeros, so 0x01234567 becomes 0x1234567.
  EXPECT_EQ(read_file(root / "run/reboot"), "reboot 0x1234567\n");

  int seen = 0;
  // With a handler set, the call returns 0 instead of ending the process, so no child is needed.
  // The handler refers to the local variable seen and must be removed before the test returns.
  board::set_reboot_handler([&](int how) { seen = how; });
  EXPECT_EQ(board_reboot(0x01234567), 0);
  EXPECT_EQ(seen, 0x01234567);
  board::set_reboot_handler(nullptr);
}

TEST(BoardSystem, MountsStayUnderTheRoot) {
  {
    // The inner block ends this root's life before the part that needs none.
    TempBoardRoot root;
    fs::create_directories(root / "mnt/t");
    // Outside a private namespace the test only checks the guard's answer
    // for a mount that cannot succeed (no such source).
    EXPECT_EQ(board_mount("/nonexistent", "/mnt/t", "ext4", 0, nullptr), -1);
    EXPECT_NE(errno, EPERM);
  }
  unsetenv("BELLCAM_ROOT");
  board::reload_root();
  // With no root, both mounting and unmounting are refused with EPERM, the guard's own answer.
  EXPECT_EQ(board_mount("tmpfs", "/mnt", "tmpfs", 0, nullptr), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(board_umount("/"), -1);
  EXPECT_EQ(errno, EPERM);
}
