// Descriptor helpers shared by the board services and the application: an
// owning descriptor and a write that either completes or fails.
#pragma once

#include <unistd.h>

#include <cstddef>

namespace board {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the result (a late write error shows here).
  int close() {
    int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
};

// Writes all `len` bytes, retrying short writes and EINTR; false on error.
bool write_all(int fd, const void* data, size_t len);

}  // namespace board
