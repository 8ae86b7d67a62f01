// Test fixture of the encoder library: a fresh board root, a reset engine
// model and a capture of the library's log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/path.h"
#include "board/ve_sim.h"
#include "veZq.h"
#include "venc/venc_log.h"

// Ties one VeRelease to the end of a scope. A null pointer from a failed open never reaches it, as
// unique_ptr skips the deleter then.
struct VeContextDeleter {
  void operator()(VeContext* ctx) const { VeRelease(ctx); }
};
using VeContextPtr = std::unique_ptr<VeContext, VeContextDeleter>;

class VencTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/venc-root-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    std::filesystem::create_directories(root_ + "/sim");
    // The directory and the variable have to be ready before reload_root().
    setenv("BELLCAM_ROOT", root_.c_str(), 1);
    board::reload_root();
    board::ve_sim_reset();
    board::soc_sim_set_info("");
    venc_log_set_stderr_level(VENC_LOG_WARNING);
    // Tests run threads of their own, so the lock guards the list. The sink holds `this`.
    venc_log_set_sink([this](VencLogLevel, const std::string& line) {
      std::lock_guard<std::mutex> lock(lines_mutex_);
      lines_.push_back(line);
    });
  }

  void TearDown() override {
    // The sink goes first, since it would otherwise write into a fixture that is being destroyed.
    venc_log_set_sink(nullptr);
    board::ve_sim_reset();
    std::filesystem::remove_all(root_);
  }

  // `board_file` starts with a slash, as it is joined to the root as it stands. Missing parent
  // directories are created.
  void write_file(const std::string& board_file, const std::string& text) {
    std::filesystem::path p = root_ + board_file;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  // True when a captured line contains `text`.
  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string all_lines() {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

  void clear_lines() {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    lines_.clear();
  }

  // Returns null when the library refuses to open, so tests check the pointer first.
  static VeContextPtr open_encoder(int format = 0, int mhz = 0) {
    VeConfig config{0, 1, format, 0, 0, 0, mhz};
    return VeContextPtr(VeInitialize(&config));
  }

  std::string root_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};
