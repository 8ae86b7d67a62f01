// Board logger: whole lines, one write each, from any thread.
#include "board/log_printf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "board/clock.h"

namespace {

// The file named by BELLCAM_MPP_LOG, reopened when the variable changes.
class LogSink {
 public:
  ~LogSink() {
    if (fd_ >= 0) ::close(fd_);
  }

  void write_line(const std::string& line) {
    // Guards path_ and fd_ while the file is switched, and keeps a line whole among threads when
    // it takes several writes.
    std::lock_guard<std::mutex> lock(mutex_);
    const char* env = std::getenv("BELLCAM_MPP_LOG");
    std::string want = env ? env : "";
    if (want != path_) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      // Remembered before the open, so a failed open is not retried on each line; output goes to
      // stderr until the variable changes.
      path_ = want;
      if (!path_.empty())
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    int fd = path_.empty() || fd_ < 0 ? STDERR_FILENO : fd_;
    const char* p = line.data();
    size_t left = line.size();
    // write() may take only part of the line, so the rest is sent in further rounds. An error
    // other than EINTR drops what is left.
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mutex_;
  std::string path_;
  int fd_ = -1;
};

LogSink& sink() {
  static LogSink* s = new LogSink();  // usable from other static destructors
  return *s;
}

std::string level_tag(int level) {
  switch (level) {
    case 0: return "I";
    case 1: return "W";
    case 2: return "E";
    default: return "L" + std::to_string(level);
  }
}

}  // namespace

extern "C" void log_printf(const char* file, const char* func, int line, int level,
                           const char* fmt, ...) {
  char msg[1024];
  msg[0] = '\0';
  if (fmt != nullptr) {
    va_list ap;
    va_start(ap, fmt);
    // Cuts a message longer than 1023 bytes and still terminates it.
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
  }
  size_t len = std::strlen(msg);
  while (len > 0 && (msg[len - 1] == '\n' || msg[len - 1] == '\r')) msg[--len] = '\0';
  // Trailing line breaks are gone by now; inner ones become spaces so that one call gives one
  // line: "a\nb\n" ends up as "a b".
  for (size_t i = 0; i < len; ++i)
    if (msg[i] == '\n' || msg[i] == '\r') msg[i] = ' ';

  struct timespec ts {};
  board_clock_gettime(CLOCK_MONOTONIC, &ts);
  char head[96];
  // Nanoseconds are cut to microseconds: 12 s and 345678900 ns at level 1 give "[   12.345678 W]
  // ".
  std::snprintf(head, sizeof head, "[%5lld.%06ld %s] ", static_cast<long long>(ts.tv_sec),
                ts.tv_nsec / 1000L, level_tag(level).c_str());
  std::string out(head);
  out += file ? file : "?";
  out += ':';
  out += std::to_string(line);
  out += ' ';
  out += func ? func : "?";
  out += ": ";
  out.append(msg, len);
  out += '\n';
  sink().write_line(out);
}
