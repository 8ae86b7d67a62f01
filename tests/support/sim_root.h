// A fresh simulated board root for one test: a temporary directory named by
// BELLCAM_ROOT (and board::reload_root()), removed again at the end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "board/path.h"

// The constructor sets the variable before it reloads the root, and the destructor unsets it and
// reloads before deleting the tree. The variable belongs to the whole process, so keep one object
// alive at a time.
class SimRoot {
 public:
  SimRoot() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/bellcam-root-XXXXXX";
    char* dir = mkdtemp(tmpl);
    if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = dir;
    setenv("BELLCAM_ROOT", path_.c_str(), 1);
    board::reload_root();
  }
  ~SimRoot() {
    unsetenv("BELLCAM_ROOT");
    board::reload_root();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  SimRoot(const SimRoot&) = delete;
  SimRoot& operator=(const SimRoot&) = delete;

  const std::string& path() const { return path_; }
  // Host path of a board path.
  std::string host(const std::string& board) const { return path_ + board; }

  // Makes missing parents and replaces old content. `board` starts with a slash, since host() only
  // joins the two strings.
  void write(const std::string& board, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(host(board)).parent_path());
    std::ofstream(host(board), std::ios::binary) << text;
  }
  // A missing file reads as an empty string.
  std::string read(const std::string& board) const {
    std::ifstream in(host(board), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A final newline adds no empty entry: "a\nb\n" gives two lines.
  std::vector<std::string> lines(const std::string& board) const {
    std::vector<std::string> out;
    std::istringstream in(read(board));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

 private:
  std::string path_;
};
