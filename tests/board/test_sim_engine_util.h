// Helpers of the tests that drive the simulated engine through its
// registers as the encoder library does (test_sim_h265_engine.cpp,
// test_sim_jpeg_engine.cpp): device-memory buffers and a fixture that
// powers the engine up and maps its register window.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "board/dev.h"
#include "board/devmem.h"
#include "board/ve_dev.h"
#include "board/ve_regs.h"

namespace enginetest {

// A device-memory block, freed on destruction.
struct DevBuffer {
  board::DevMemBlock b;
  explicit DevBuffer(size_t size, uint8_t fill = 0) {
    if (board::devmem_alloc(size, 4096, &b) != 0) b = {};
    if (b.host) std::memset(b.host, fill, size);
  }
  ~DevBuffer() {
    if (b.phys) board::devmem_free(b.phys);
  }
  DevBuffer(const DevBuffer&) = delete;
  DevBuffer& operator=(const DevBuffer&) = delete;
  uint8_t* data() const { return static_cast<uint8_t*>(b.host); }
  uint32_t phys() const { return b.phys; }
  size_t size() const { return b.size; }
};

// The engine opened and powered up, its register window mapped; powered
// down and closed after the test.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = board_open("/dev/birch_dev", O_RDWR);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(board_ioctl(fd_, VE_IOC_POWER_UP, nullptr), 0);
    VeEnvInfo info{};
    ASSERT_EQ(board_ioctl(fd_, VE_IOC_GET_ENV_INFO, &info), 0);
    win_ = board_mmap(nullptr, VE_REG_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, info.reg_base);
    ASSERT_NE(win_, MAP_FAILED);
  }
  void TearDown() override {
    if (win_ != MAP_FAILED) board_munmap(win_, VE_REG_WINDOW_SIZE);
    if (fd_ >= 0) {
      board_ioctl(fd_, VE_IOC_POWER_DOWN, nullptr);
      board_close(fd_);
    }
  }

  // A register of the image block.
  void isp(uint32_t off, uint32_t v) { ve_reg_write(win_, VE_ISP_REG_BASE + off, v); }

  int fd_ = -1;
  void* win_ = MAP_FAILED;
};

}  // namespace enginetest
