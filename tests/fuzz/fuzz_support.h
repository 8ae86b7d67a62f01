// Helpers shared by the fuzz targets: a cursor that hands out pieces of the
// input, an input held as a NUL-terminated text, files written into a board
// root of the target's own, and an in-memory file descriptor whose
// "/proc/self/fd/N" path lets path-only loaders read the input unchanged.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz {

// Takes bytes and small numbers from the front of the input; past the end
// every read gives zeros, so a target never reads outside the input.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
    return v;
  }
  // Up to max bytes, as many as the next byte says.
  std::string text(size_t max) {
    size_t n = byte() % (max + 1);
    return bytes(n);
  }
  std::string bytes(size_t n) {
    n = std::min(n, size_ - pos_);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  std::string rest() { return bytes(size_ - pos_); }
  size_t left() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The input as a text: a heap copy with a terminator right after the last
// byte, so reading one byte too far is caught by ASan.
inline std::vector<char> as_text(const uint8_t* data, size_t size) {
  std::vector<char> t(data, data + size);
  t.push_back('\0');
  return t;
}

// Writes all bytes to a new file (mode 0600); false on failure.
inline bool write_file(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// A board root of this process under /dev/shm (or BELLCAM_FUZZ_TMP), set as
// BELLCAM_ROOT; made once, with the given folders below it, and removed at
// exit. Returns the root's host path.
// The root's path outlives every static object, so the removal at exit can
// still read it.
inline char g_board_root[4096];

inline const std::string& board_root(const std::vector<std::string>& dirs) {
  static const std::string root = [&] {
    const char* base = std::getenv("BELLCAM_FUZZ_TMP");
    std::snprintf(g_board_root, sizeof g_board_root, "%s/bellcam-fuzz-XXXXXX", base ? base : "/dev/shm");
    if (::mkdtemp(g_board_root) == nullptr) std::abort();
    std::string r = g_board_root;
    for (const std::string& d : dirs) {
      for (size_t pos = 1; pos <= d.size(); ++pos) {
        pos = std::min(d.find('/', pos), d.size());
        ::mkdir((r + d.substr(0, pos)).c_str(), 0700);
      }
    }
    ::setenv("BELLCAM_ROOT", r.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_board_root, ec);
    });
    return r;
  }();
  return root;
}

// An anonymous in-memory file holding the bytes; closes on destruction.
class MemFile {
 public:
  MemFile(const void* data, size_t size) : fd_(::memfd_create("fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t w = ::write(fd_, p, size);
      if (w <= 0) std::abort();
      p += w;
      size -= static_cast<size_t>(w);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace fuzz
