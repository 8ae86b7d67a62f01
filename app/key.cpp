// Key input thread.
#include "app/key.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include <board/dev.h>
#include <board/path.h>
#include <board/run.h>

#include "app/log.h"
#include "app/msg.h"
#include "app/utils.h"

// The input driver's event record as the 32-bit board lays it out (a
// two-word time stamp); a 64-bit host's is 24 bytes, so the code and the
// tests' writers use sizeof, never a number.
static_assert(sizeof(void*) != 4 || (sizeof(input_event) == 16 && offsetof(input_event, type) == 8 &&
                                     offsetof(input_event, code) == 10 && offsetof(input_event, value) == 12),
              "input event record on the board");

#define LOG_TAG "DBG"
#define LOGI(...) APP_LOGI(LOG_TAG, __VA_ARGS__)
#define LOGW(...) APP_LOGW(LOG_TAG, __VA_ARGS__)
#define LOGE(...) APP_LOGE(LOG_TAG, __VA_ARGS__)

namespace {

// The device list is a few lines per device; more than this is not read.
constexpr size_t kDeviceListMax = 256 * 1024;

struct KeyContext {
  std::thread thread;
  std::atomic<int> running{0};
  int stop_fd = -1;
  int key_fd = -1;
};

std::mutex g_key_mutex;
std::unique_ptr<KeyContext> g_key;

// Event number of the first keyboard-like handler in the input device list
// at its board path, or -1.
int discover_event_number() {
  std::string path = board_path("/proc/bus/input/devices");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Files under /proc report no size: read until the end or the limit.
  std::string text;
  char buf[4096];
  ssize_t n;
  while (text.size() < kDeviceListMax && ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return KeyEvent_event_number(text.data(), text.size());
}

void key_thread_loop(KeyContext* ctx) {
  pthread_setname_np(pthread_self(), "key thread");
  ctx->running = 1;
  int prev_pressed = 0;
  int last_type = 0;
  int held_key = 0;
  uint64_t down_ms = 0;
  while (ctx->running) {
    struct pollfd fds[2] = {{ctx->key_fd, POLLIN, 0}, {ctx->stop_fd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      LOGE("read select error");
      break;
    }
    if (fds[1].revents != 0 || !ctx->running) break;
    if (fds[0].revents == 0) continue;
    struct input_event ev;
    ssize_t n = ::read(ctx->key_fd, &ev, sizeof(ev));
    if (n == 0) {
      // A FIFO whose writer has gone away: wait for the next writer (or
      // the stop request) without spinning.
      struct pollfd stop = {ctx->stop_fd, POLLIN, 0};
      ::poll(&stop, 1, 20);
      continue;
    }
    if (n != static_cast<ssize_t>(sizeof(ev))) continue;
    if (ev.type == 0) continue;

    int code = ev.code & 0x1ff;
    int pressed = ev.value != 0;
    int changed = 0;
    if (pressed && !prev_pressed) {
      std::printf("=====key down %d\n", code);
      down_ms = Time_ms_get();
      last_type = MSG_KEY_DOWN;
      held_key = code;
      changed = 1;
    } else if (!pressed && prev_pressed) {
      std::printf("=====key up %d\n", code);
      last_type = MSG_KEY_UP;
      held_key = 0;
      changed = 1;
    }
    if (last_type == MSG_KEY_DOWN && code == held_key) {
      if (Time_ms_get() - down_ms > static_cast<uint64_t>(KEY_HOLD_MS)) {
        Message_send(MSG_KEY_HOLD, code, 0, 0);
        last_type = MSG_KEY_HOLD;
      } else if (changed) {
        Message_send(MSG_KEY_DOWN, code, 0, 0);
      }
    } else if (changed) {
      Message_send(last_type, code, 0, 0);
    }
    prev_pressed = pressed;
  }
  LOGW("exit");
}

}  // namespace

int KeyEvent_event_number(const char* text, size_t len) {
  if (text == nullptr) return -1;
  size_t pos = 0;
  while (pos < len) {
    size_t end = pos;
    while (end < len && text[end] != '\n') ++end;
    const std::string line(text + pos, end - pos);
    pos = end + 1;
    if (line.find("Handlers=") == std::string::npos || line.find("mouse") != std::string::npos) continue;
    size_t ev = line.find("event");
    if (ev == std::string::npos) continue;
    const char* digits = line.c_str() + ev + 5;
    char* stop = nullptr;
    long number = std::strtol(digits, &stop, 10);
    if (stop == digits || number < 0 || number > 1024) continue;
    return static_cast<int>(number);
  }
  return -1;
}

int KeyEvent_open(const char* path) {
  std::string dev;
  if (path != nullptr && path[0] != '\0') {
    dev = path;
  } else {
    int n = discover_event_number();
    if (n < 0) {
      LOGE("no key device listed in %s (keys stay silent)\n", "/proc/bus/input/devices");
      return -1;
    }
    dev = "/dev/input/event" + std::to_string(n);
    std::string node = board_path(dev);
    std::fprintf(stderr, "mknod %s c 13 %d > /dev/null 2>&1\n", node.c_str(), 64 + n);
    board_run({"mknod", node, "c", "13", std::to_string(64 + n)});
  }
  // Non-blocking open so that a FIFO without a writer does not hold up the
  // caller; reads then block again.
  int fd = board_open(dev.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    LOGE("key device %s cannot be opened: %s (keys stay silent)\n", dev.c_str(), std::strerror(errno));
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

int KeyEvent_init(const char* path) {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  if (g_key || path == nullptr) return -1;
  std::unique_ptr<KeyContext> ctx(new (std::nothrow) KeyContext);
  if (!ctx) {
    LOGE("malloc keyEvent error!");
    return -12;
  }
  ctx->key_fd = KeyEvent_open(path);
  if (ctx->key_fd < 0) return -1;
  ctx->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ctx->stop_fd < 0) {
    board_close(ctx->key_fd);
    LOGE("KeyEvent_init fail");
    return -1;
  }
  KeyContext* raw = ctx.get();
  try {
    ctx->thread = std::thread(key_thread_loop, raw);
  } catch (...) {
    board_close(ctx->key_fd);
    ::close(ctx->stop_fd);
    LOGE("KeyEvent_init fail");
    return -1;
  }
  while (!raw->running) ::usleep(1000);
  g_key = std::move(ctx);
  return 0;
}

void KeyEvent_deinit() {
  std::unique_ptr<KeyContext> ctx;
  {
    std::lock_guard<std::mutex> lock(g_key_mutex);
    ctx = std::move(g_key);
  }
  if (!ctx) return;
  ctx->running = 0;
  uint64_t one = 1;
  if (::write(ctx->stop_fd, &one, sizeof(one)) < 0) {
  }
  if (ctx->thread.joinable()) ctx->thread.join();
  board_close(ctx->key_fd);
  ::close(ctx->stop_fd);
}
