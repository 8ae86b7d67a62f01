// Shared fixture of the AE entity tests: an entity on a sensor whose lines
// divide both flicker periods, configured with the built-in table, and a
// statistics frame the test fills and runs through the entity.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "ae.h"

struct EntityDeleter {
  void operator()(void* e) const { ae_exit(e); }
};

// A sensor whose lines divide both flicker periods: 2000 pixel clocks of
// 72 MHz (27.8 us), 1200 lines a frame (30 fps).
class AeEntity : public ::testing::Test {
 protected:
  void SetUp() override {
    entity_.reset(ae_init(&ops_));
    ASSERT_NE(entity_, nullptr);
    void* p = nullptr;
    ASSERT_EQ(ops_->GetParams(entity_.get(), &p), 0);
    p_ = static_cast<ae_param_t*>(p);
    p_->sensor.hts = 2000;
    p_->sensor.vts = 1200;
    p_->sensor.pclk = 72000000;
    p_->sensor.gain_min = 16;
    p_->sensor.gain_max = 1024;
    p_->sensor.frame_ms = 33;
    p_->exp_delay = p_->gain_delay = 2;
    p_->settings.target = 120;
    p_->settings.tolerance = 3;
    p_->settings.iso_mode = 1;
    p_->settings.bright_block_w = p_->settings.dark_block_w = 256;
    p_->settings.bright_end_w = p_->settings.dark_end_w = 256;
    configure();
  }
  void configure() {
    for (uint32_t t : {0u, 1u}) {
      p_->type = t;
      ASSERT_EQ(ops_->SetParams(entity_.get(), p_, &r_), 0);
    }
  }
  ae_entity* e() { return static_cast<ae_entity*>(entity_.get()); }
  void fill(uint32_t lum) {
    for (uint32_t& v : stats_.lum) v = lum;
    std::memset(stats_.hist, 0, sizeof stats_.hist);
    stats_.hist[lum] = 1000;
  }
  int run(uint32_t frame) {
    p_->frame_id = frame;
    return ops_->Run(entity_.get(), &stats_, &r_);
  }
  // Runs up to and including the next decision: the delay count has expired
  // and the frame is on the decision interval (the AE delay, here above one
  // frame's).
  void run_until_decided(uint32_t* frame) {
    const uint32_t interval = std::max(1, p_->ae_delay);
    for (int i = 0; i < 20 && !(e()->sensor_delay_cnt < 0 && (*frame - 3) % interval == 0); ++i) run((*frame)++);
    run((*frame)++);
  }

  const isp_algo_ops* ops_ = nullptr;
  std::unique_ptr<void, EntityDeleter> entity_;
  ae_param_t* p_ = nullptr;
  ae_result_t r_{};
  isp_ae_stats_s stats_{};
};
