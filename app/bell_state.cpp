// Door-bell state record and its accessors.
#include "app/bell_state.h"

#include <atomic>
#include <new>

#include "app/config.h"
#include "app/log.h"

// Keeps one heap-allocated record behind an atomic pointer and gives other threads access to it
// one field at a time. Creation and destruction take turns on a separate mutex, while accessors
// load the pointer and then lock the record's own mutex. Bell_data_create has to come first: until
// then setters change nothing and getters return a fixed fallback. The two tick functions count
// down and report the moment zero is reached.
#define LOG_TAG "common"

namespace {

std::atomic<bell_data*> g_bell{nullptr};
std::mutex g_create_mutex;

template <typename F>
int with_bell(int missing, F fn) {
  // The mutex is not recursive, so fn must not call another accessor.
  bell_data* b = g_bell.load(std::memory_order_acquire);
  if (b == nullptr) return missing;
  std::lock_guard<std::mutex> lock(b->mutex);
  return fn(*b);
}

}  // namespace

bell_data* Bell_data_create() {
  std::lock_guard<std::mutex> lock(g_create_mutex);
  bell_data* b = g_bell.load();
  if (b != nullptr) return b;
  b = new (std::nothrow) bell_data();
  if (b == nullptr) return nullptr;
  if (sem_init(&b->sem, 0, 0) != 0) {
    delete b;
    return nullptr;
  }
  // Published last: the release store pairs with the acquire loads, so a thread that sees the
  // pointer also sees the initialised semaphore.
  g_bell.store(b, std::memory_order_release);
  return b;
}

bell_data* Bell_data_get() { return g_bell.load(std::memory_order_acquire); }

void Bell_data_destroy() {
  std::lock_guard<std::mutex> lock(g_create_mutex);
  bell_data* b = g_bell.exchange(nullptr);
  if (b == nullptr) return;
  // Destroying a joinable std::thread ends the process, so it is joined first; the thread must
  // already be on its way out, or this waits forever.
  if (b->work_thread.joinable()) b->work_thread.join();
  sem_destroy(&b->sem);
  delete b;
}

int Bell_callState_set(int state) {
  // Checked here as well, so that no change is logged when there is no record.
  if (Bell_data_get() == nullptr) return 0;
  with_bell(0, [&](bell_data& b) {
    b.call_state = state;
    return 0;
  });
  APP_LOGW(LOG_TAG, "call_state=%d\n", state);
  return 0;
}

int Bell_callState_get() {
  return with_bell(-1, [](bell_data& b) { return static_cast<int>(b.call_state); });
}

int Bell_callTimeout_set(int seconds) {
  if (Bell_data_get() == nullptr) return 0;
  with_bell(0, [&](bell_data& b) {
    b.call_timeout = seconds;
    return 0;
  });
  APP_LOGW(LOG_TAG, "call_timeout=%d\n", seconds);
  return 0;
}

int Bell_callTimeout_get() {
  return with_bell(-1, [](bell_data& b) { return static_cast<int>(b.call_timeout); });
}

int Bell_mdTimeout_set(int seconds) {
  if (Bell_data_get() == nullptr) return 0;
  with_bell(0, [&](bell_data& b) {
    b.md_timeout = seconds;
    return 0;
  });
  APP_LOGW(LOG_TAG, "md_timeout=%d\n", seconds);
  return 0;
}

int Bell_mdTimeout_get() {
  return with_bell(-1, [](bell_data& b) { return static_cast<int>(b.md_timeout); });
}

int Bell_reboot_set(int flag) {
  if (Bell_data_get() == nullptr) return 0;
  with_bell(0, [&](bell_data& b) {
    b.sys_reboot = static_cast<uint8_t>(flag);
    return 0;
  });
  APP_LOGW(LOG_TAG, "sys_reboot=%d\n", flag);
  return 0;
}

int Bell_reboot_get() {
  return with_bell(-1, [](bell_data& b) { return static_cast<int>(b.sys_reboot); });
}

int Bell_mdState_set(int flag) {
  return with_bell(0, [&](bell_data& b) {
    b.md_state = static_cast<uint32_t>(flag);
    return 0;
  });
}

int Bell_mdState_get() {
  // A missing record reads as 0 here, not as the -1 the other getters give.
  return with_bell(0, [](bell_data& b) { return static_cast<int>(b.md_state); });
}

int Bell_tfMount_set(int flag) {
  return with_bell(-1, [&](bell_data& b) {
    b.tf_mount = static_cast<uint8_t>(flag);
    return 0;
  });
}

int Bell_tfMount_get() {
  return with_bell(-1, [](bell_data& b) { return static_cast<int>(b.tf_mount); });
}

int Bell_cfgSave_set(int flag) {
  if (Bell_data_get() == nullptr) return 0;
  // Ask the configuration first, outside our mutex (it takes its own).
  if (flag == 1 && Config_para_changed(0) == 0) return 0;
  return with_bell(0, [&](bell_data& b) {
    b.cfg_save = static_cast<uint8_t>(flag);
    return 1;
  });
}

int Bell_cfgSave_get() {
  return with_bell(-1, [](bell_data& b) { return static_cast<int>(b.cfg_save); });
}

int Bell_cfgSave_take() {
  return with_bell(0, [](bell_data& b) {
    // Reading and clearing under one lock means a request set by another thread cannot be wiped
    // unseen.
    int was = b.cfg_save == 1 ? 1 : 0;
    b.cfg_save = 0;
    return was;
  });
}

int Bell_callTimeout_tick() {
  return with_bell(0, [](bell_data& b) {
    // From 2, successive ticks return 0, then 1, then 0 again, so expiry is reported once; -1
    // stays -1.
    if (b.call_timeout <= 0) return 0;
    return --b.call_timeout == 0 ? 1 : 0;
  });
}

int Bell_mdTimeout_tick() {
  return with_bell(0, [](bell_data& b) {
    // While md_state is not 1 the remaining seconds are kept, and counting resumes from there.
    if (b.md_timeout <= 0 || b.md_state != 1) return 0;
    return --b.md_timeout == 0 ? 1 : 0;
  });
}
