// Helpers of the media platform tests: capture of the board logger's lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Sends the board logger's lines to a file of its own for the life of the
// object; lines() reads what was logged so far.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/bellcam-mpplog-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    path_ = tmpl;
    const char* old = getenv("BELLCAM_MPP_LOG");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("BELLCAM_MPP_LOG", path_.c_str(), 1);
  }
  ~LogCapture() {
    if (had_old_) {
      setenv("BELLCAM_MPP_LOG", old_.c_str(), 1);
    } else {
      unsetenv("BELLCAM_MPP_LOG");
    }
    unlink(path_.c_str());
  }
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Number of lines that contain `text`.
  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  std::string all() const {
    std::ostringstream os;
    for (const std::string& line : lines()) os << line << '\n';
    return os.str();
  }

 private:
  std::string path_;
  std::string old_;
  bool had_old_ = false;
};

#include <dirent.h>

#include <filesystem>

#include "board/ve_sim.h"
#include "board_root_fixture.h"

// Number of open descriptors of this process, without the board logger's
// file (the logger opens it on its first line after a LogCapture).
inline int open_fd_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      char target[512];
      ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
      if (len > 0) {
        target[len] = '\0';
        if (std::string(target).rfind("/tmp/bellcam-mpplog-", 0) == 0) continue;
      }
      ++n;
    }
    closedir(d);
  }
  return n;
}

// A temporary board root, with or without the IOMMU class directory, and a
// freshly reset video-engine model.
class SimBoard {
 public:
  explicit SimBoard(bool iommu) {
    if (iommu) std::filesystem::create_directories(root_ / "sys/class/iommu");
    board::ve_sim_reset();
  }
  ~SimBoard() { board::ve_sim_reset(); }
  const TempBoardRoot& root() const { return root_; }

 private:
  TempBoardRoot root_;
};
