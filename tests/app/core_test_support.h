// Shared fixtures of the device-core tests: a temporary board root, a log
// recorder, a message recorder and a runner for checks that need a private
// mount or network namespace (a forked child).
#pragma once

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <board/path.h>

#include "app/log.h"
#include "app/msg.h"

namespace coretest {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

inline std::string source_dir() {
  const char* s = std::getenv("BELLCAM_SOURCE_DIR");
  return s ? s : CORE_TEST_SOURCE_DIR;
}

// A fresh board root under /tmp, set as BELLCAM_ROOT for the test.
class TempRoot {
 public:
  TempRoot() {
    // On tmpfs when there is one: the tests check what is written, not how
    // fast the disk syncs (fsync on a loaded shared disk takes seconds).
    char shm[] = "/dev/shm/bellcam-core-XXXXXX";
    char tmp[] = "/tmp/bellcam-core-XXXXXX";
    if (mkdtemp(shm) != nullptr)
      path_ = shm;
    else
      path_ = mkdtemp(tmp) ? tmp : "";
    setenv("BELLCAM_ROOT", path_.c_str(), 1);
    board::reload_root();
  }
  ~TempRoot() {
    unsetenv("BELLCAM_ROOT");
    board::reload_root();
    if (!path_.empty()) sh("rm -rf '" + path_ + "'");
  }
  const std::string& path() const { return path_; }
  std::string operator()(const std::string& board) const { return path_ + board; }
  void mkdir(const std::string& board) const { sh("mkdir -p '" + path_ + board + "'"); }

 private:
  std::string path_;
};

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() { app_log_set_hook(&LogCapture::hook, this); }
  ~LogCapture() { app_log_set_hook(nullptr, nullptr); }
  bool contains(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  size_t count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const std::string& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  std::string all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string s;
    for (const std::string& l : lines_) s += l;
    return s;
  }

 private:
  static void hook(int, const char* text, void* ctx) {
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(text);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Records posted messages with their arrival time.
class MessageRecorder {
 public:
  struct Msg {
    int type;
    int p1;
    std::chrono::steady_clock::time_point at;
  };
  MessageRecorder() {
    Message_sink_set([this](int type, int p1, int, int) {
      std::lock_guard<std::mutex> lock(mutex_);
      msgs_.push_back({type, p1, std::chrono::steady_clock::now()});
      cond_.notify_all();
      return 0;
    });
  }
  ~MessageRecorder() { Message_sink_set(nullptr); }
  std::vector<Msg> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return msgs_;
  }
  std::vector<int> types() const {
    std::vector<int> t;
    for (const Msg& m : messages()) t.push_back(m.type);
    return t;
  }
  // Waits until `n` messages have arrived; false on time-out.
  bool wait_count(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return msgs_.size() >= n; });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    msgs_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Msg> msgs_;
};

// Runs `body` in a forked child after unsharing `flags` (CLONE_NEWNS makes
// every mount private to the child). The child's result is its exit code:
// 0 pass; 77 namespaces not permitted; anything else a failure whose text
// the child wrote to `report`. Returns the exit code and fills `report`.
inline int run_in_child(int flags, const std::function<int(std::string*)>& body,
                        std::string* report) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    std::string text;
    int code = 0;
    if (unshare(flags) != 0) {
      text = std::string("unshare: ") + strerror(errno);
      code = 77;
    } else if ((flags & CLONE_NEWNS) && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      text = std::string("make-private: ") + strerror(errno);
      code = 77;
    } else {
      code = body(&text);
    }
    if (!text.empty() && write(pipefd[1], text.data(), text.size()) < 0) {
    }
    close(pipefd[1]);
    _exit(code);
  }
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (report) *report = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace coretest
