// The auto-white-balance entity on replayed statistics: grey scenes under the
// tuning's lights, saturated frames, manual and preset modes, the interval,
// light tables or speeds beyond what the entity holds, the dropping of
// isolated blocks outside dark scenes, and the log file on the card.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <memory>
#include <vector>

#include "awb.h"
#include "board/path.h"
#include "isp_algo.h"
#include "isp_stats.h"

namespace {

// Grey response of the sensor under a light of t kelvin (G = 128).
void grey_response(int t, int* r, int* b) {
  const double k = 6500.0 / t;
  *r = static_cast<int>(std::lround(128 * std::pow(k, 0.55)));
  *b = static_cast<int>(std::lround(128 * std::pow(k, -0.75)));
}

struct EntityDeleter {
  void operator()(void* e) const { awb_exit(e); }
};

class Awb : public ::testing::Test {
 protected:
  void SetUp() override {
    frame_ = 0;
    result_ = awb_result_t{};
    e_.reset(awb_init(&ops_));
    ASSERT_TRUE(e_);
    a_ = static_cast<awb_entity*>(e_.get());
    set_lights({2300, 2800, 3200, 3600, 4000, 4300, 5000, 5500, 6500, 7500, 8500});
    a_->speed = 8;
    a_->enable = 1;
    a_->mode = 1;
    a_->default_ct = 6500;
    a_->green_th = a_->blue_th = 40;
    a_->ae.lv = 800;
    a_->ae.tbl_max_idx = 100;
    ASSERT_EQ(ops_->SetParams(a_, a_, nullptr), 0);
  }
  void set_lights(const std::vector<int>& temps) {
    a_->light_cnt[0] = static_cast<int>(temps.size());
    for (size_t i = 0; i < temps.size(); ++i) {
      int r, b;
      grey_response(temps[i], &r, &b);
      const int32_t entry[AWB_LIGHT_WORDS] = {r, 128, b, 256, 256, 256, 24, temps[i], 64, 100};
      std::copy(entry, entry + AWB_LIGHT_WORDS, a_->main_tbl + AWB_LIGHT_WORDS * i);
    }
  }
  // A 32 x 32 frame of one colour (8-bit block means).
  static isp_awb_stats_s scene(int r, int g, int b) {
    isp_awb_stats_s s{};
    for (int i = 0; i < ISP_AWB_WINS; ++i) {
      s.R_avg[i] = r;
      s.G_avg[i] = g;
      s.B_avg[i] = b;
      s.cnt[i] = 100;
    }
    return s;
  }
  static isp_awb_stats_s grey_scene(int t) {
    int r, b;
    grey_response(t, &r, &b);
    return scene(r * 100 / 128, 100, b * 100 / 128);
  }
  // Block i of `s` becomes grey under a light of t kelvin at green level g.
  static void grey_block(isp_awb_stats_s* s, int i, int t, int g) {
    int r, b;
    grey_response(t, &r, &b);
    s->R_avg[i] = r * g / 128;
    s->G_avg[i] = g;
    s->B_avg[i] = b * g / 128;
  }
  void run(const isp_awb_stats_s& s, int frames) {
    for (int i = 0; i < frames; ++i) {
      a_->frame_id = frame_++;
      ASSERT_EQ(ops_->Run(a_, const_cast<isp_awb_stats_s*>(&s), &result_), 0);
    }
  }
  // R/G and B/G of the light the gains neutralise, x 256.
  double rg() const { return 256.0 * result_.wb_gain[1] / result_.wb_gain[0]; }
  double bg() const { return 256.0 * result_.wb_gain[2] / result_.wb_gain[3]; }

  std::unique_ptr<void, EntityDeleter> e_;
  awb_entity* a_ = nullptr;
  const isp_algo_ops* ops_ = nullptr;
  awb_result_t result_{};
  uint32_t frame_ = 0;
};

TEST_F(Awb, GreyUnderATableLightGivesThatLightsGainsAndTemperature) {
  for (int t : {2800, 4000, 5000, 6500}) {
    SCOPED_TRACE(t);
    run(grey_scene(t), 60);
    int r, b;
    grey_response(t, &r, &b);
    EXPECT_NEAR(rg(), 256.0 * r / 128, 256.0 * r / 128 * 0.03);
    EXPECT_NEAR(bg(), 256.0 * b / 128, 256.0 * b / 128 * 0.03);
    EXPECT_NEAR(static_cast<int>(result_.color_temp), t, 250);
    // Normalised: the smallest of R, Gb and B is 1x.
    EXPECT_EQ(std::min({result_.wb_gain[0], result_.wb_gain[2], result_.wb_gain[3]}), 256);
  }
}

TEST_F(Awb, FramesWithoutUsableBlocksKeepTheGains) {
  run(grey_scene(4000), 60);
  const awb_result_t before = result_;
  for (const isp_awb_stats_s& s : {scene(255, 255, 255), scene(1, 1, 1), scene(0, 0, 0)}) {
    run(s, 20);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(result_.wb_gain[c], before.wb_gain[c]) << c;
  }
}

TEST_F(Awb, ManualModeReturnsTheManualGainsAsTheyAre) {
  run(grey_scene(6500), 10);
  a_->mode = 0;
  const uint16_t manual[4] = {300, 250, 260, 700};
  std::copy(manual, manual + 4, a_->manual_gain);
  run(grey_scene(2800), 5);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(result_.wb_gain[c], manual[c]) << c;
}

TEST_F(Awb, PresetTwoClampsADaylightResultIntoItsWindow) {
  a_->mode = 2;
  run(grey_scene(6500), 60);
  const int gr = result_.wb_gain[1];
  const int b_ratio = result_.wb_gain[3] * 256 / gr, r_ratio = result_.wb_gain[0] * 256 / gr;
  EXPECT_GE(b_ratio, 449);
  EXPECT_LE(b_ratio, 500);
  EXPECT_GE(r_ratio, 119);
  EXPECT_LE(r_ratio, 170);
  EXPECT_EQ(result_.wb_gain[2], gr);
}

TEST_F(Awb, FirstThirtyTwoFramesRunEveryFrameThenTheInterval) {
  a_->interval = 50;
  run(grey_scene(6500), 10);
  run(grey_scene(2800), 23);  // frames 10..32: still every frame
  EXPECT_NEAR(static_cast<int>(result_.color_temp), 2800, 250);
  const awb_result_t held = result_;
  run(grey_scene(6500), 15);  // frames 33..47: (frame - 1) % 50 != 0
  for (int c = 0; c < 4; ++c) EXPECT_EQ(result_.wb_gain[c], held.wb_gain[c]) << c;
  run(grey_scene(6500), 3);  // frames 48..50
  for (int c = 0; c < 4; ++c) EXPECT_EQ(result_.wb_gain[c], held.wb_gain[c]) << c;
  run(grey_scene(6500), 1);  // frame 51 runs and moves toward daylight
  EXPECT_GT(static_cast<int>(result_.color_temp), static_cast<int>(held.color_temp));
}

TEST_F(Awb, MoreThanFiveLightsInABandKeepTheFirstFive) {
  set_lights({2800, 4000, 5000, 5500, 6000, 6500, 7000, 7500, 8000});
  ASSERT_EQ(ops_->SetParams(a_, a_, nullptr), 0);
  EXPECT_EQ(a_->list_cnt[AWB_DAY], AWB_LIST_MAX);
  EXPECT_EQ(a_->lists[AWB_DAY][AWB_LIST_MAX - 1].ct, 7000);
  EXPECT_NEAR(a_->curves[AWB_DAY][15].ct, 7000, 15);
  // The junction lists next to the Day list are intact.
  EXPECT_EQ(a_->lists[AWB_AH2FLUO][0].ct, 2800);
  run(grey_scene(5500), 60);
  EXPECT_NEAR(static_cast<int>(result_.color_temp), 5500, 300);
}

TEST_F(Awb, SpeedAboveTheTableIsClampedToItsLastRow) {
  for (int speed : {47, 200}) {
    SCOPED_TRACE(speed);
    SetUp();
    a_->speed = speed;
    ASSERT_EQ(ops_->SetParams(a_, a_, nullptr), 0);
    EXPECT_EQ(a_->speed, 47);
    run(grey_scene(6500), 40);
    run(grey_scene(2800), 40);
    EXPECT_LT(static_cast<int>(result_.color_temp), 6500);
    EXPECT_GT(result_.wb_gain[3], 256);
  }
}

TEST_F(Awb, NullArgumentsFailAndLeaveUsableGains) {
  awb_result_t r{};
  EXPECT_EQ(ops_->Run(a_, nullptr, &r), -1);
  EXPECT_EQ(r.wb_gain[0], 570);
  EXPECT_EQ(r.wb_gain[3], 511);
  EXPECT_EQ(r.color_temp, 6500u);
  a_->type = 1;
  EXPECT_EQ(ops_->SetParams(a_, a_, nullptr), -1);
}

// Blocks of a warm light among a daylight scene: single ones (no like
// neighbour) are dropped unless the scene is dark; 2 x 2 groups stay.
TEST_F(Awb, IsolatedBlocksAreDroppedOutsideDarkScenes) {
  enum Layout { kSingles, kGroups };
  // 5000 K everywhere, and on a 4 x 4 lattice 64 single blocks or 16 groups
  // of 2 x 2 (the same count) of 2800 K, or, for the reference picture,
  // clipped blocks that carry no colour at all.
  const auto make = [](Layout layout, bool dark, bool warm) {
    isp_awb_stats_s s = grey_scene(5000);
    for (int i = 0; i < ISP_AWB_WINS; ++i) {
      const int y = i / 32, x = i % 32;
      // Dark scenes: three of four rows dim (R + 2G + B below 84).
      if (dark && y % 4 != 0) grey_block(&s, i, 5000, 20);
      const bool single = layout == kSingles && y % 4 == 0 && x % 4 == 0;
      const bool group = layout == kGroups && y % 8 < 2 && x % 8 < 2;
      if (!single && !group) continue;
      if (warm) grey_block(&s, i, 2800, 100);
      else s.R_avg[i] = s.G_avg[i] = s.B_avg[i] = 255;
    }
    return s;
  };
  struct Case {
    const char* name;
    Layout layout;
    bool dark;
    int lv;
    bool shifted;  // the result moves toward 2800 K
  };
  const Case cases[] = {
      {"singles", kSingles, false, 800, false},
      {"groups", kGroups, false, 800, true},
      {"singles in a dark scene", kSingles, true, 500, true},
      // Dim blocks at a high light value are no dark scene.
      {"singles in dim blocks, bright", kSingles, true, 800, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SetUp();
    a_->ae.lv = k.lv;
    run(make(k.layout, k.dark, false), 60);
    const awb_result_t plain = result_;
    SetUp();
    a_->ae.lv = k.lv;
    run(make(k.layout, k.dark, true), 60);
    EXPECT_EQ(a_->dark, k.dark && k.lv <= 600 ? 1 : 0);
    const int moved = static_cast<int>(plain.color_temp) - static_cast<int>(result_.color_temp);
    const double b_moved = static_cast<double>(result_.wb_gain[3]) / plain.wb_gain[3];
    if (k.shifted) {
      EXPECT_GT(moved, 50);
      EXPECT_GT(b_moved, 1.01);
    } else {
      EXPECT_EQ(result_.color_temp, plain.color_temp);
      for (int c = 0; c < 4; ++c) EXPECT_NEAR(result_.wb_gain[c], plain.wb_gain[c], 2) << c;
    }
  }
}

// The log file on the card: opened at creation when either switch file is
// there, one record per computed run.
class AwbLog : public Awb {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/awb_log_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/mnt/extsd");
    setenv("BELLCAM_ROOT", root_.c_str(), 1);
    board::reload_root();
  }
  void TearDown() override {
    e_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::vector<std::filesystem::path> logs() const {
    std::vector<std::filesystem::path> out;
    for (const auto& f : std::filesystem::directory_iterator(root_ + "/mnt/extsd"))
      if (f.path().extension() == ".log") out.push_back(f.path());
    return out;
  }
  std::string root_;
};

TEST_F(AwbLog, RecordsEachComputedRunWhenSwitchedOn) {
  struct Case {
    const char* switch_file;
    bool logged;
  };
  for (const Case& k : {Case{"awb_log_save_enable.bin", true}, Case{"isp_log_save_enable.bin", true},
                        Case{nullptr, false}}) {
    SCOPED_TRACE(k.switch_file ? k.switch_file : "no switch");
    for (const auto& f : std::filesystem::directory_iterator(root_ + "/mnt/extsd")) std::filesystem::remove(f);
    if (k.switch_file) std::ofstream(root_ + "/mnt/extsd/" + k.switch_file) << "1";
    frame_ = 0;
    Awb::SetUp();
    a_->interval = 4;
    run(grey_scene(2800), 40);  // computed: frames 3..32, then 33 and 37
    const awb_result_t last = result_;
    e_.reset();
    const auto files = logs();
    if (!k.logged) {
      EXPECT_TRUE(files.empty());
      continue;
    }
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_EQ(name.rfind("awb_", 0), 0u) << name;
    std::ifstream in(files[0]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int> frames;
    std::istringstream lines(text);
    std::string line, last_ct, last_gain;
    while (std::getline(lines, line)) {
      int id;
      if (std::sscanf(line.c_str(), "AWB frame id %d", &id) == 1) frames.push_back(id);
      if (line.rfind("ColorTemp Result:", 0) == 0) last_ct = line;
      if (line.rfind("WBGain = ", 0) == 0) last_gain = line;
    }
    std::vector<int> want;
    for (int f = 3; f <= 32; ++f) want.push_back(f);
    want.push_back(33);
    want.push_back(37);
    EXPECT_EQ(frames, want);
    EXPECT_NE(text.find("num is"), std::string::npos);
    EXPECT_EQ(last_ct.rfind("ColorTemp Result: " + std::to_string(last.color_temp) + " ", 0), 0u) << last_ct;
    EXPECT_EQ(last_gain, "WBGain = " + std::to_string(last.wb_gain[0]) + ", " + std::to_string(last.wb_gain[1]) +
                             ", " + std::to_string(last.wb_gain[3]));
  }
}

}  // namespace
