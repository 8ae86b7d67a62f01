// The board back end reaches the kernel directly: no board root, no device
// model, no shim, no clock offset, device memory only from "/dev/ion".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "board/clock.h"
#include "board/dev.h"
#include "board/devmem.h"
#include "board/path.h"
#include "board/run.h"
#include "board/ve_regs.h"
#include "run_policy.h"

namespace {

// A temporary folder laid out like a simulated board root, named by
// BELLCAM_ROOT, which the board back end must not heed.
class DeviceBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/board-device-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    mkdir((root_ + "/bin").c_str(), 0755);
    mkdir((root_ + "/sim").c_str(), 0755);
    setenv("BELLCAM_ROOT", root_.c_str(), 1);
    board::reload_root();
  }
  void TearDown() override {
    unsetenv("BELLCAM_ROOT");
    board_run({"rm", "-rf", root_});
  }
  void write(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    std::ofstream(root_ + rel) << text;
    chmod((root_ + rel).c_str(), mode);
  }
  std::string root_;
};

TEST_F(DeviceBackend, BoardPathsAreTheRealOnes) {
  EXPECT_EQ(board_root(), "");
  for (const char* p : {"/mnt/UDISK/config.cfg", "/dev/ion", "/sys/class/door_ctrl/power", "rel/x"}) {
    EXPECT_EQ(board_path(p), p);
    EXPECT_EQ(board_unpath(p), p);
  }
}

TEST_F(DeviceBackend, DeviceCallsGoToTheKernel) {
  // A file opened by its host path reads, maps and stats like any file.
  std::string file = root_ + "/data";
  write("/data", "0123456789");
  int fd = board_open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  char buf[4] = {};
  EXPECT_EQ(board_read(fd, buf, 3), 3);
  EXPECT_EQ(std::string(buf), "012");
  void* map = board_mmap(nullptr, 10, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  EXPECT_EQ(std::memcmp(map, "0123456789", 10), 0);
  EXPECT_EQ(board_munmap(map, 10), 0);
  EXPECT_EQ(board_close(fd), 0);
  struct stat st {};
  EXPECT_EQ(board_stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  // The board's nodes are not on this machine, and no model stands in.
  for (const char* node : {"/dev/birch_dev", "/dev/media0", "/dev/morla_soc_info"}) {
    errno = 0;
    EXPECT_EQ(board_open(node, O_RDWR), -1) << node;
    EXPECT_EQ(errno, ENOENT) << node;
    EXPECT_EQ(board_access(node, F_OK), -1) << node;
  }
}

TEST_F(DeviceBackend, DeviceMemoryComesOnlyFromIon) {
  if (access("/dev/ion", F_OK) == 0) GTEST_SKIP() << "this machine has an ION allocator";
  board::DevMemBlock blk;
  errno = 0;
  EXPECT_EQ(board::devmem_alloc(4096, 4096, &blk), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(board::devmem_count(), 0u);
  EXPECT_EQ(board::devmem_find(board::kDevMemBase, &blk), -1);
  EXPECT_EQ(board::devmem_to_host(board::kDevMemBase), nullptr);
}

TEST_F(DeviceBackend, CommandsRunFromPathWithoutShims) {
  // A shim in the would-be root's bin/ is never taken.
  write("/bin/true", "#!/bin/sh\necho shim >\"$0.ran\"\n", 0755);
  EXPECT_EQ(board::run_policy::shim_dir(), "");
  EXPECT_NE(board_which("true"), root_ + "/bin/true");
  EXPECT_EQ(board_run({"true"}), 0);
  EXPECT_NE(access((root_ + "/bin/true.ran").c_str(), F_OK), 0);
  std::string out;
  EXPECT_EQ(board_run({"sh", "-c", "echo hi; exit 3"}, &out), 3);
  EXPECT_EQ(out, "hi\n");
  // On the board, formatting the card and making nodes are its own business.
  EXPECT_FALSE(board::run_policy::refused({"mkfs.vfat", "/dev/mmcblk0p1"}));
  EXPECT_FALSE(board::run_policy::refused({"mknod", "/dev/input/event0", "c", "13", "64"}));
}

TEST_F(DeviceBackend, ClockIsTheKernelsOwn) {
  write("/sim/clock", "realtime_offset=100000\nmonotonic_offset=100000\n");
  struct timespec ts {}, mono {}, mono_board {};
  ASSERT_EQ(board_clock_gettime(CLOCK_REALTIME, &ts), 0);
  EXPECT_LE(std::llabs(static_cast<long long>(ts.tv_sec) - static_cast<long long>(time(nullptr))), 2);
  EXPECT_LE(std::llabs(static_cast<long long>(board_time()) - static_cast<long long>(time(nullptr))), 2);
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &mono), 0);
  ASSERT_EQ(board_clock_gettime(CLOCK_MONOTONIC, &mono_board), 0);
  EXPECT_LE(mono_board.tv_sec - mono.tv_sec, 2);
}

TEST_F(DeviceBackend, RegisterAccessorsAreWordLoadsAndStores) {
  alignas(4) volatile uint32_t window[8] = {};
  ve_reg_write(window, 0x08, 0xDEADBEEFu);
  ve_reg_write(window + 4, 0x04, 0x12345678u);
  EXPECT_EQ(window[2], 0xDEADBEEFu);
  EXPECT_EQ(window[5], 0x12345678u);
  EXPECT_EQ(ve_reg_read(window, 0x14), 0x12345678u);
  EXPECT_EQ(ve_reg_read(window + 2, 0), 0xDEADBEEFu);
}

}  // namespace
