// Watchdog device and its feeder thread.
#include "app/watchdog.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <board/dev.h>

#include "app/log.h"

// Opens the watchdog device, arms it with a timeout and keeps it fed from a thread. One shared
// Watchdog object holds the descriptor and the thread. Run and stop both go through stop_locked,
// which ends the feeder before closing the device, so a new run replaces the old one. Handover
// ends the feeder but leaves the device open and armed.
#define LOG_TAG "DBG"

namespace {

constexpr const char* kDevice = "/dev/watchdog";
constexpr int kMaxTimeout = 16;
constexpr int kDefaultTimeout = 10;

struct Watchdog {
  std::mutex api_mutex;  // serialises run and stop
  std::mutex mutex;      // guards running (the feeder sleeps on cond)
  std::condition_variable cond;
  bool running = false;
  int fd = -1;
  std::thread feeder;
};

Watchdog& wd() {
  static Watchdog w;
  return w;
}

int set_options(int fd, int options) { return board_ioctl(fd, WDIOC_SETOPTIONS, &options); }

// Feeds on a fixed schedule (no drift from the time the keep-alive takes).
void Watchdog_thread_proc(int fd, int feed_s) {
  pthread_setname_np(pthread_self(), "watchdog");
  Watchdog& w = wd();
  auto next = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(w.mutex);
  while (w.running) {
    // The lock is dropped during the keep-alive, so a slow device does not hold up stop_feeder or
    // Watchdog_running.
    lock.unlock();
    if (fd > 0) board_ioctl(fd, WDIOC_KEEPALIVE, nullptr);
    lock.lock();
    // The deadline advances from the previous one, not from the current time. The first feed
    // happens at once, and a stop request ends the wait early.
    next += std::chrono::seconds(feed_s);
    w.cond.wait_until(lock, next, [&] { return !w.running; });
  }
  lock.unlock();
  APP_LOGW(LOG_TAG, "Stop feeding dog!!");
}

void stop_feeder(Watchdog& w) {
  {
    // Changing the flag under the mutex means the feeder cannot miss the wake-up between testing
    // it and going to sleep.
    std::lock_guard<std::mutex> lock(w.mutex);
    w.running = false;
  }
  w.cond.notify_all();
  // Joined with the mutex released, because the feeder has to take it again to leave its loop.
  if (w.feeder.joinable()) w.feeder.join();
}

// The caller must hold api_mutex. Joining comes first so that the feeder never uses a closed
// descriptor.
void stop_locked(Watchdog& w) {
  stop_feeder(w);
  if (w.fd >= 0) {
    Watchdog_disable(w.fd);
    board_close(w.fd);
    w.fd = -1;
  }
}

}  // namespace

int Watchdog_disable(int fd) {
  if (fd < 1) return -1;
  return set_options(fd, WDIOS_DISABLECARD);
}

int Watchdog_thread_run(int timeout_s, int feed_s) {
  if (feed_s >= timeout_s) {
    APP_LOGW(LOG_TAG, "feedtim greater than timeout");
    return -1;
  }
  if (feed_s < 1) feed_s = 1;
  if (timeout_s < 1 || timeout_s > kMaxTimeout) timeout_s = kDefaultTimeout;
  // Replacing the timeout can bring it below the feed interval. A timeout of 20 with a feed of 12
  // becomes 10, and the feed is then halved to 5.
  if (feed_s >= timeout_s) feed_s = timeout_s / 2 > 0 ? timeout_s / 2 : 1;

  Watchdog& w = wd();
  std::lock_guard<std::mutex> api(w.api_mutex);
  stop_locked(w);
  int fd = board_open(kDevice, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    APP_LOGE(LOG_TAG, "Watch dog device open error");
    return -1;
  }
  Watchdog_disable(fd);
  board_ioctl(fd, WDIOC_SETTIMEOUT, &timeout_s);
  set_options(fd, WDIOS_ENABLECARD);
  w.fd = fd;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    // Set before the thread starts, or the feeder could see false and leave at once.
    w.running = true;
  }
  try {
    w.feeder = std::thread(Watchdog_thread_proc, fd, feed_s);
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.running = false;
    APP_LOGE(LOG_TAG, "Watchdog_thread_create fail");
    return -1;
  }
  return 0;
}

void Watchdog_thread_stop() {
  Watchdog& w = wd();
  std::lock_guard<std::mutex> api(w.api_mutex);
  stop_locked(w);
  APP_LOGW(LOG_TAG, "Watchdog_thread_destory exit");
}

// Without further keep-alives the armed device will expire, so whatever follows has to feed it or
// finish in time. Watchdog_running reports 0 from here on, although the descriptor stays open
// until the next run or stop.
void Watchdog_thread_handover() {
  Watchdog& w = wd();
  std::lock_guard<std::mutex> api(w.api_mutex);
  stop_feeder(w);
  APP_LOGW(LOG_TAG, "watchdog left armed for the update");
}

int Watchdog_running() {
  Watchdog& w = wd();
  std::lock_guard<std::mutex> lock(w.mutex);
  return w.running ? 1 : 0;
}
