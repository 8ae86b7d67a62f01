// Shared fixture of the ISP tests that drive one module on a context of its
// own (no device, no thread): a 1920x1080 context, the context mutex the
// control paths take, and writers into its tuning area.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "isp_ctx.h"

class IspCtxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<isp_ctx_t>();
    c_ = ctx_.get();
    c_->sensor_info.width = 1920;
    c_->sensor_info.height = 1080;
    c_->mutex = &mutex_;
  }
  void TearDown() override { c_->mutex = nullptr; }
  // Little-endian 32-bit word number `n` of the tuning area.
  void word(size_t n, uint32_t v) { std::memcpy(c_->cfg_area + 4 * n, &v, 4); }
  // 16-bit value at byte offset `byte` of the tuning area.
  void half(size_t byte, uint16_t v) { std::memcpy(c_->cfg_area + byte, &v, 2); }

  std::mutex mutex_;
  std::unique_ptr<isp_ctx_t> ctx_;
  isp_ctx_t* c_ = nullptr;
};
