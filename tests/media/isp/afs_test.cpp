// The anti-flicker entity on its own, fed with per-row statistics of
// banding that moves a third of a period from frame to frame (100 Hz light
// at 30 frames a second) or of a steady scene.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "afs.h"

namespace {

struct EntityDeleter {
  void operator()(void* e) const { afs_exit(e); }
};

class AfsEntity : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void reset() {
    entity_.reset(afs_init(&ops_));
    ASSERT_NE(entity_, nullptr);
    void* p = nullptr;
    ASSERT_EQ(ops_->GetParams(entity_.get(), &p), 0);
    e_ = static_cast<afs_entity*>(p);
    e_->detect_enable = 1;
    e_->flicker_ratio = 30;
    e_->mode = 3;
    e_->ae.stat_width = 1;
    e_->ae.step_ratio = 256;
    out_ = 0;
    frame_ = 0;
  }
  // One frame: rows of mean 2000 with banding of amplitude `amp`.
  void feed(double amp) {
    for (int r = 0; r < AFS_ROWS; ++r)
      stats_.values[r] = static_cast<uint32_t>(
          2000 + amp * std::cos(2 * M_PI * (frame_ / 3.0 + r / 8.0)));
    e_->frame_id = frame_++;
    ASSERT_EQ(ops_->Run(entity_.get(), &stats_, &out_), 0);
  }
  void feed_frames(int n, double amp) {
    for (int i = 0; i < n; ++i) feed(amp);
  }

  const isp_algo_ops* ops_ = nullptr;
  std::unique_ptr<void, EntityDeleter> entity_;
  afs_entity* e_ = nullptr;
  isp_afs_stats_s stats_{};
  uint32_t out_ = 0;
  uint32_t frame_ = 0;
};

TEST_F(AfsEntity, FixedModesReportThemselvesFromFrameThree) {
  for (int mode : {0, 1, 2}) {
    reset();
    e_->mode = mode;
    out_ = 77;
    feed_frames(3, 150);
    EXPECT_EQ(out_, 77u) << mode;  // frames 0..2 do nothing
    feed_frames(40, 150);
    EXPECT_EQ(out_, static_cast<uint32_t>(mode));
    EXPECT_EQ(e_->last_detected, 255u) << "a fixed mode detects nothing";
  }
}

TEST_F(AfsEntity, AutomaticModeDetectsBandingInOneSteadyWindow) {
  struct Case {
    int preferred;
    uint32_t first, second;  // outputs after the first and second detection
  };
  for (const Case c : {Case{0, 1, 2}, Case{1, 1, 1}, Case{2, 2, 2}}) {
    reset();
    e_->preferred = c.preferred;
    feed_frames(3, 150);
    feed(150);
    EXPECT_EQ(out_, c.preferred == 2 ? 2u : 1u) << "before any detection: the preferred type, at least 50 Hz";
    EXPECT_EQ(e_->last_detected, 255u);
    // Frames 3..18 make the first window.
    feed_frames(15, 150);
    EXPECT_EQ(out_, c.first) << c.preferred;
    EXPECT_EQ(e_->last_detected, c.first);
    feed_frames(16, 150);
    EXPECT_EQ(out_, c.second) << c.preferred;
  }
}

TEST_F(AfsEntity, SteadyOrUnsteadyScenesDetectNothing) {
  e_->preferred = 2;
  feed_frames(3 + 48, 0);  // no banding
  EXPECT_EQ(e_->last_detected, 255u);
  EXPECT_EQ(out_, 2u);
  // Banding while the exposure keeps moving never fills a window.
  e_->ae.step_ratio = 300;
  feed_frames(48, 150);
  EXPECT_EQ(e_->last_detected, 255u);
}

TEST_F(AfsEntity, ExposureChangeMidWindowRestartsTheCollection) {
  e_->preferred = 2;
  feed_frames(3 + 10, 150);
  EXPECT_EQ(e_->frame_counter, 10);
  e_->ae.step_ratio = 200;
  feed(150);
  EXPECT_EQ(e_->frame_counter, 0);
  e_->ae.step_ratio = 256;
  feed_frames(15, 150);
  EXPECT_EQ(e_->last_detected, 255u) << "15 steady frames are not a window";
  feed(150);
  EXPECT_EQ(e_->last_detected, 2u);
}

TEST_F(AfsEntity, NullArgumentForcesFiftyHertz) {
  out_ = 0;
  EXPECT_EQ(ops_->Run(entity_.get(), nullptr, &out_), -1);
  EXPECT_EQ(out_, 1u);
  out_ = 0;
  EXPECT_EQ(ops_->Run(nullptr, &stats_, &out_), -1);
  EXPECT_EQ(out_, 1u);
  EXPECT_EQ(ops_->Run(entity_.get(), &stats_, nullptr), -1);
  void* p = nullptr;
  EXPECT_EQ(ops_->GetParams(nullptr, &p), -1);
  EXPECT_EQ(ops_->SetParams(entity_.get(), nullptr, nullptr), 0);
}

}  // namespace
