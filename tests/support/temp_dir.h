// A scratch directory of the test's own under /tmp, removed with the object:
// runs of the suite may share the machine, so no test writes a fixed name
// there. `path` is empty when the directory could not be made.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/bellcam-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    path = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};
