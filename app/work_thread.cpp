// Work thread: light sensor and deferred configuration saves.
#include "app/work_thread.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <services/services.h>

#include "app/bell_state.h"
#include "app/config.h"
#include "app/door_ctrl.h"
#include "app/log.h"
#include "app/mount_event.h"
#include "app/wifi_proc.h"

#define LOG_TAG "chimex"

namespace {

constexpr auto kTick = std::chrono::milliseconds(WORK_TICK_MS);
constexpr auto kIrDelay = std::chrono::milliseconds(200);

// Wakes the thread early when it is asked to stop.
std::mutex g_mutex;
std::condition_variable g_cond;
bool g_stop = false;

// Sleeps until `deadline`; false when asked to stop.
bool wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return !g_cond.wait_until(lock, deadline, [] { return g_stop; });
}

bool running(bell_data* bell) {
  std::lock_guard<std::mutex> lock(bell->mutex);
  return bell->work_running != 0;
}

void light_changed(int reading) {
  if (reading == 1) {
    // Night only matters while the camera is in use or motion is watched.
    if (media_rec_status() == 0 && Config_motion_get() == 0) return;
    media_isp_switch(1);
    if (!wait_until(std::chrono::steady_clock::now() + kIrDelay)) return;
    DoorCtrl_ir_set(1);
  } else {
    DoorCtrl_ir_set(reading);
    media_isp_switch(reading);
  }
}

}  // namespace

void Work_thread_loop(bell_data* bell) {
  pthread_setname_np(pthread_self(), "work thread");
  int previous = -1;
  int save_ticks = -1;  // ticks since the first tick that saw the request
  auto next = std::chrono::steady_clock::now();
  while (running(bell)) {
    int reading = DoorCtrl_lightSerser_get();
    if (reading != previous) light_changed(reading);
    previous = reading;

    if (Bell_cfgSave_get() == 1) {
      if (++save_ticks >= WORK_SAVE_TICKS) {
        // Take the request first: one made while saving stays pending.
        Bell_cfgSave_take();
        Config_para_save();
        save_ticks = -1;
      }
    } else {
      save_ticks = -1;
    }

    next += kTick;
    if (!wait_until(next)) break;
  }
  APP_LOGW(LOG_TAG, "exit");
}

int Work_thread_create(bell_data* bell) {
  if (bell == nullptr) return -1;
  std::lock_guard<std::mutex> lock(bell->mutex);
  if (bell->work_thread.joinable()) return 0;
  {
    std::lock_guard<std::mutex> stop(g_mutex);
    g_stop = false;
  }
  bell->work_running = 1;
  try {
    bell->work_thread = std::thread(Work_thread_loop, bell);
  } catch (const std::system_error&) {
    bell->work_running = 0;
    APP_LOGE(LOG_TAG, "Work thread create failule!");
    return -1;
  }
  return 0;
}

void Work_thread_destory(bell_data* bell) {
  if (bell == nullptr) return;
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(bell->mutex);
    bell->work_running = 0;
    worker = std::move(bell->work_thread);
  }
  {
    std::lock_guard<std::mutex> stop(g_mutex);
    g_stop = true;
  }
  g_cond.notify_all();
  if (worker.joinable()) worker.join();
  Bell_cfgSave_set(0);
  Config_para_save();
  APP_LOGW(LOG_TAG, "exit ");
  Event_server_deinit();
  Wifi_thread_destory();
}
