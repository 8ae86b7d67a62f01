// Watchdog device model "/dev/watchdog": the standard Linux watchdog ioctls
// and the magic close, with an operation log in "<root>/run/watchdog.log"
// ("open", "enable", "timeout N", "disable", "fired after N s without
// keep-alive"). Keep-alives ("keepalive <monotonic s>") are logged only when
// the sim setting "<root>/sim/watchdog" holds "log_keepalive=1", so a fed
// watchdog writes nothing. While the device is open and enabled, a timeout
// without keep-alive resets the board: the process ends as on a reboot
// request ("reboot watchdog" in run/reboot) and the programs the board's
// runner started are killed with it.
#include <linux/watchdog.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "board/dev.h"
#include "board/clock.h"
#include "board/path.h"
#include "board/system.h"
#include "sim_files.h"

namespace {

constexpr int kMinTimeout = 1;
constexpr int kMaxTimeout = 3600;

std::atomic<bool> g_open{false};  // the device allows one opener at a time

void wd_log(const std::string& line) {
  board::sim::append_line(board_path("/run/watchdog.log"), line);
}

bool keepalive_logging() {
  std::string text;
  if (!board::sim::read_file(board_path("/sim/watchdog"), &text, 4096)) return false;
  return text.find("log_keepalive=1") != std::string::npos;
}

int64_t mono_ms() {
  struct timespec ts {};
  board_clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class WatchdogDevice : public board::SimDevice {
 public:
  WatchdogDevice() : log_keepalive_(keepalive_logging()), last_feed_ms_(mono_ms()) {
    timer_ = std::thread([this] { run(); });
  }

  ~WatchdogDevice() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (enabled_) {
        if (magic_close_) {
          wd_log("disable");
        } else {
          wd_log("close without magic: still armed");
        }
      }
      stop_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_open = false;
  }

  int ioctl(unsigned long request, void* arg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (request) {
      case WDIOC_KEEPALIVE:
        keepalive();
        return 0;
      case WDIOC_SETTIMEOUT: {
        if (arg == nullptr) return fail(EFAULT);
        int t = *static_cast<int*>(arg);
        if (t < kMinTimeout || t > kMaxTimeout) return fail(EINVAL);
        timeout_ = t;
        last_feed_ms_ = mono_ms();  // setting the timeout also pings, as in Linux
        wd_log("timeout " + std::to_string(t));
        return 0;
      }
      case WDIOC_GETTIMEOUT:
        if (arg == nullptr) return fail(EFAULT);
        *static_cast<int*>(arg) = timeout_;
        return 0;
      case WDIOC_SETOPTIONS: {
        if (arg == nullptr) return fail(EFAULT);
        int opt = *static_cast<int*>(arg);
        if (opt & WDIOS_DISABLECARD) {
          enabled_ = false;
          wd_log("disable");
        }
        if (opt & WDIOS_ENABLECARD) {
          enabled_ = true;
          last_feed_ms_ = mono_ms();
          wd_log("enable");
        }
        if ((opt & ~(WDIOS_DISABLECARD | WDIOS_ENABLECARD)) != 0) return fail(EINVAL);
        return 0;
      }
      case WDIOC_GETSUPPORT: {
        if (arg == nullptr) return fail(EFAULT);
        auto* info = static_cast<struct watchdog_info*>(arg);
        std::memset(info, 0, sizeof *info);
        info->options = WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING | WDIOF_MAGICCLOSE;
        std::strncpy(reinterpret_cast<char*>(info->identity), "sim watchdog",
                     sizeof info->identity - 1);
        return 0;
      }
      default:
        return fail(ENOTTY);
    }
  }

  // Any write is a keep-alive; a 'V' in the last write arms the magic close.
  ssize_t write(const void* buf, size_t len) override {
    std::lock_guard<std::mutex> lock(mutex_);
    magic_close_ = buf != nullptr && std::memchr(buf, 'V', len) != nullptr;
    keepalive();
    return static_cast<ssize_t>(len);
  }

 private:
  static int fail(int err) {
    errno = err;
    return -1;
  }
  // Caller holds mutex_.
  void keepalive() {
    last_feed_ms_ = mono_ms();
    if (log_keepalive_) wd_log("keepalive " + board::sim::mono_stamp());
  }

  void run() {
    pthread_setname_np(pthread_self(), "wdt-sim");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      int64_t due = last_feed_ms_ + static_cast<int64_t>(timeout_) * 1000;
      int64_t now = mono_ms();
      if (!enabled_ || now < due) {
        // Re-checked at least every second: the board clock may be moved.
        int64_t wait = enabled_ ? std::min<int64_t>(due - now, 1000) : 1000;
        cv_.wait_for(lock, std::chrono::milliseconds(wait));
        continue;
      }
      wd_log("fired after " + std::to_string(timeout_) + " s without keep-alive");
      enabled_ = false;
      lock.unlock();
      board::watchdog_reset();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  const bool log_keepalive_;
  bool enabled_ = true;  // like the hardware: running from the first open
  bool magic_close_ = false;
  bool stop_ = false;
  int timeout_ = 60;
  int64_t last_feed_ms_;
  std::thread timer_;
};

const bool g_registered = board::register_device(
    "/dev/watchdog", [](const std::string&, int, int* err) -> std::unique_ptr<board::SimDevice> {
      bool expected = false;
      if (!g_open.compare_exchange_strong(expected, true)) {
        *err = EBUSY;
        return nullptr;
      }
      wd_log("open");
      return std::make_unique<WatchdogDevice>();
    });

}  // namespace
