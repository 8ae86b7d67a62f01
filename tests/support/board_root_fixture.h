// A fresh temporary board root for one test: sets BELLCAM_ROOT and removes
// the tree afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "board/path.h"

class TempBoardRoot {
 public:
  TempBoardRoot() {
    char tmpl[] = "/tmp/bellcam-root-XXXXXX";
    char* dir = mkdtemp(tmpl);
    if (dir != nullptr) path_ = dir;
    setenv("BELLCAM_ROOT", path_.c_str(), 1);
    board::reload_root();
  }
  ~TempBoardRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    unsetenv("BELLCAM_ROOT");
    board::reload_root();
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};
