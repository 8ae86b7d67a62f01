// Watchdog device model "/dev/watchdog": the standard Linux watchdog ioctls
// and the magic close, with an operation log in "<root>/run/watchdog.log"
// ("enable", "timeout N", "keepalive <monotonic s>", "disable").
#include <linux/watchdog.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "board/dev.h"
#include "board/path.h"
#include "sim_files.h"

namespace {

constexpr int kMinTimeout = 1;
constexpr int kMaxTimeout = 3600;

std::atomic<bool> g_open{false};  // the device allows one opener at a time

void wd_log(const std::string& line) {
  board::sim::append_line(board_path("/run/watchdog.log"), line);
}

class WatchdogDevice : public board::SimDevice {
 public:
  ~WatchdogDevice() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (enabled_) {
      if (magic_close_) {
        wd_log("disable");
      } else {
        wd_log("close without magic: still armed");
      }
    }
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
  void keepalive() { wd_log("keepalive " + board::sim::mono_stamp()); }

  std::mutex mutex_;
  bool enabled_ = true;  // like the hardware: running from the first open
  bool magic_close_ = false;
  int timeout_ = 60;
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
