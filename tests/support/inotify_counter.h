// Counts the changes made below a directory while alive: every file or
// directory created, written, moved in, removed or changed in its mode. For
// tests that show a component writes nothing.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>

class InotifyCounter {
 public:
  explicit InotifyCounter(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) return;
    watch(dir);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_directory(ec) && !it->is_symlink(ec)) watch(it->path().string());
    }
  }
  ~InotifyCounter() {
    if (fd_ >= 0) close(fd_);
  }
  InotifyCounter(const InotifyCounter&) = delete;
  InotifyCounter& operator=(const InotifyCounter&) = delete;

  // Changes seen so far.
  size_t count() {
    drain();
    return count_;
  }
  // Names of the changed entries, for the failure message.
  const std::string& names() {
    drain();
    return names_;
  }

 private:
  static constexpr uint32_t kMask =
      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;

  void watch(const std::string& dir) { inotify_add_watch(fd_, dir.c_str(), kMask); }

  void drain() {
    if (fd_ < 0) return;
    alignas(struct inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(buf + off);
        ++count_;
        names_ += std::string(ev->len ? ev->name : "?") + " ";
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      }
    }
  }

  int fd_;
  size_t count_ = 0;
  std::string names_;
};
