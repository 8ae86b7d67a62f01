// Wi-Fi module: the record, the command queue and the command thread, the
// station event callback and the wlan0 DHCP control.
#include "app/wifi_proc.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "app/log.h"
#include "app/net_common.h"
#include "app/net_dhcp.h"
#include "app/ring.h"
#include "services/wifi_hal.h"

namespace {

// Runs Wi-Fi work one command at a time on a background thread. Wifi_cmd_add copies a command into
// the shared record, post wakes the thread, and thread_loop takes it out and hands it to execute.
// The station callback records connection changes and queues the DHCP start the same way. Where
// both locks are held, the module mutex is taken before the record mutex. Commands are refused
// before Wifi_thread_create and after Wifi_thread_destory, which joins the thread before it stops
// the station.
constexpr const char* kTag = "wifi";
constexpr const char* kIf = "wlan0";
// Work the event callback hands to the command thread (never posted by
// callers): start DHCP on wlan0 after a connected event.
constexpr int kCmdDhcpStart = 100;
constexpr int kConnectAttempts = 400;
constexpr int kConnectTries = 10;

using std::chrono::milliseconds;

// Held by shared_ptr, so a caller or the thread can go on using the record after the module
// pointer has been cleared.
struct WifiData {
  std::thread thread;
  std::mutex mutex;  // the record mutex: every field below
  std::condition_variable cond;
  // Counts wake-ups owed to the thread; destroying the module adds one that has no command behind
  // it.
  int pending = 0;
  bool running = false;
  int mode = WIFI_MODE_OFF;
  // -1 until the first event, then 1 for connected and 0 for disconnected.
  int connect_state = -1;
  bool busy = false;
  bool quit = false;
  // Ends only the connect loop in progress, which clears it again; `quit` is final.
  bool abort = false;
  std::deque<cmd_data> cmds;
  int dhcp = 0;
  bool dhcp_busy = false;  // a DHCP start runs (outside every lock)

  // Call it with the mutex held; it takes no lock itself.
  bool stopping() const { return quit || abort; }
  // Waits `d` unless quit or abort comes first; false when it came.
  bool wait(milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex);
    return !cond.wait_for(lock, d, [this] { return stopping(); });
  }
  bool quitting() {
    std::lock_guard<std::mutex> lock(mutex);
    return quit;
  }
  int get_mode() {
    std::lock_guard<std::mutex> lock(mutex);
    return mode;
  }
  void set_mode(int m) {
    std::lock_guard<std::mutex> lock(mutex);
    mode = m;
  }
};

// The module mutex guards the pointer, never a wait.
std::mutex g_module_mutex;
std::shared_ptr<WifiData> g_wifi;

// Returns a counted copy, so the caller can block on the record without holding the module mutex.
std::shared_ptr<WifiData> module() {
  std::lock_guard<std::mutex> lock(g_module_mutex);
  return g_wifi;
}

// DHCP on the interface for this record: -1 when a lease was already
// started (or one is being started); else net_dhcp_start's result.
int dhcp_start(WifiData& w, const char* ifname) {
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    // Test and mark happen under one lock, so the command thread and a direct Wifi_dhcp_start
    // cannot both launch a client.
    if (w.dhcp != 0 || w.dhcp_busy) return -1;
    w.dhcp_busy = true;
  }
  // Destroying the module ends the lease wait.
  int ret = net_dhcp_start(ifname, [&w] { return w.quitting(); });
  std::lock_guard<std::mutex> lock(w.mutex);
  w.dhcp_busy = false;
  // A timeout or an error leaves `dhcp` at 0, which lets a later call try again.
  if (ret == 0) w.dhcp = 1;
  return ret;
}

void connect_loop(WifiData& w, const cmd_data& c) {
  APP_LOGI(kTag, "wifi_state=%d\n", w.get_mode());
  APP_LOGI(kTag, "ssid:%s\n", c.ssid);
  // Locks the mutex itself, so it must not be called while that mutex is held; the wait further
  // down uses stopping() instead.
  auto cancelled = [&w] {
    std::lock_guard<std::mutex> lock(w.mutex);
    return w.stopping();
  };
  for (int attempt = 0; attempt < kConnectAttempts && !cancelled(); ++attempt) {
    if (w.get_mode() != WIFI_MODE_STA) {
      // Station mode may not be on yet; each half-second wait here uses up one of the attempts.
      w.wait(milliseconds(500));
      continue;
    }
    if (WIFI_sta_connect(c.ssid, c.passwd, cancelled) != 0) {
      APP_LOGW(kTag, "wifi tray connect %d\n", attempt);
      w.wait(milliseconds(10 * 500));
      continue;
    }
    bool connected = false;
    {
      std::unique_lock<std::mutex> lock(w.mutex);
      // The wait also ends on a stop request, so the state is tested once more to tell a
      // connection from a cancel. The bound is 2010 ms.
      connected = w.cond.wait_for(lock, milliseconds(201 * 10),
                                  [&w] { return w.connect_state == 1 || w.stopping(); }) &&
                  w.connect_state == 1;
    }
    if (connected) {
      // The connected event queues a DHCP start as well. It runs after this command and returns -1
      // if the lease was obtained here, or makes a second try if it was not.
      dhcp_start(w, kIf);
      break;
    }
    APP_LOGW(kTag, "wifi not connect %d\n", attempt);
  }
  std::lock_guard<std::mutex> lock(w.mutex);
  // Without this reset the next connect command would be cancelled before its first attempt.
  w.abort = false;
}

// Executes one command on the command thread.
void execute(WifiData& w, const cmd_data& c) {
  switch (c.cmd) {
    case CMD_STA_ENABLE:
      APP_LOGI(kTag, "CMD_STA_ENABLE\n");
      WIFI_sta_start(wpa_event_callback, [&w] { return w.quitting(); });
      w.set_mode(WIFI_MODE_STA);
      break;
    case CMD_STA_DISABLE: {
      // Runs without the record mutex, which the event callback also takes.
      WIFI_sta_stop();
      std::lock_guard<std::mutex> lock(w.mutex);
      w.mode = WIFI_MODE_OFF;
      w.dhcp = 0;
      break;
    }
    case CMD_STA_SCAN:
      // Waits for station mode for as many rounds as the command asks, 200 ms each; with one try
      // it checks once and then gives up.
      for (int i = 0; i < c.tries; ++i) {
        if (w.get_mode() == WIFI_MODE_STA) {
          WIFI_sta_scan();
          break;
        }
        if (w.quitting()) break;
        std::this_thread::sleep_for(milliseconds(200));
      }
      break;
    case CMD_STA_CONNECT:
      connect_loop(w, c);
      break;
    case CMD_STA_DISCONNECT:
      for (int i = 0; i < c.tries; ++i) {
        if (w.get_mode() == WIFI_MODE_STA) {
          WIFI_sta_disconnect();
          // From here a connect command waits in its loop until the station is enabled again.
          w.set_mode(WIFI_MODE_OFF);
          break;
        }
        if (w.quitting()) break;
        std::this_thread::sleep_for(milliseconds(500));
      }
      break;
    case CMD_WIFI_UNLOAD:
      APP_LOGI(kTag, "wifi unload\n");
      net_set_status(kIf, "down");
      if (w.get_mode() == WIFI_MODE_STA) WIFI_sta_stop();
      break;
    case kCmdDhcpStart:
      dhcp_start(w, kIf);
      break;
    default:  // 5, 7, 8 and the empty queue's 14: nothing to do
      break;
  }
}

// Takes the pointer by value, so the record lives at least as long as the thread.
void thread_loop(std::shared_ptr<WifiData> wp) {
  pthread_setname_np(pthread_self(), "wifi thread");
  WifiData& w = *wp;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.running = true;
  }
  w.cond.notify_all();
  for (;;) {
    cmd_data c{};
    // This is what execute sees when a wake-up finds the queue empty.
    c.cmd = CMD_NONE;
    {
      std::unique_lock<std::mutex> lock(w.mutex);
      w.cond.wait(lock, [&w] { return w.pending > 0 || !w.running; });
      if (!w.running) break;
      --w.pending;
      if (!w.cmds.empty()) {
        c = w.cmds.front();
        w.cmds.pop_front();
      }
      // The command just taken is dropped when the module is being destroyed.
      if (w.quit) {
        APP_LOGI(kTag, "wifi quit\n");
        break;
      }
      w.busy = true;
    }
    APP_LOGI(kTag, "cmd_data.cmd=%d\n", c.cmd);
    execute(w, c);
    // Wipes this thread's copy of the password once the command is done.
    std::memset(c.passwd, 0, sizeof c.passwd);
    std::lock_guard<std::mutex> lock(w.mutex);
    w.busy = false;
  }
  APP_LOGI(kTag, "exit\n");
  std::lock_guard<std::mutex> lock(w.mutex);
  w.running = false;
}

int post(const std::shared_ptr<WifiData>& w, const cmd_data& c) {
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    w->cmds.push_back(c);
    ++w->pending;
    // Set when queued, not when executed: a connect loop occupies the only thread that could run
    // the command, so it has to be told to leave first.
    if (c.cmd == CMD_STA_DISCONNECT || c.cmd == CMD_WIFI_UNLOAD) w->abort = true;
  }
  w->cond.notify_all();
  return 0;
}

}  // namespace

int Wifi_thread_create() {
  // Held for the whole creation, so two callers cannot start two threads; a later call finds the
  // module and returns 0.
  std::lock_guard<std::mutex> lock(g_module_mutex);
  if (g_wifi) return 0;
  auto w = std::make_shared<WifiData>();
  try {
    w->thread = std::thread(thread_loop, w);
  } catch (const std::system_error&) {
    APP_LOGE(kTag, "Wifi_thread_create fail\n");
    return -1;
  }
  {
    std::unique_lock<std::mutex> rec(w->mutex);
    // The thread sets `running` to true itself. Waiting for that keeps an early destroy from
    // having its false overwritten.
    w->cond.wait(rec, [&w] { return w->running; });
  }
  g_wifi = std::move(w);
  return 0;
}

void Wifi_thread_destory() {
  std::shared_ptr<WifiData> w;
  {
    std::lock_guard<std::mutex> lock(g_module_mutex);
    // Taking the pointer out first makes later calls find no module and leaves the join to one
    // caller.
    w = std::move(g_wifi);
  }
  if (!w) return;
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    // `quit` ends connect and lease waits inside a command, while `running` ends the thread's own
    // loop.
    w->quit = true;
    w->running = false;
    ++w->pending;
  }
  w->cond.notify_all();
  // Joined without the module mutex: the thread may be in a callback or a
  // DHCP start that asks for the module.
  if (w->thread.joinable()) w->thread.join();
  int mode;
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    w->cmds.clear();
    mode = w->mode;
  }
  // Done after the join, when the command thread can no longer be inside the station library.
  if (mode == WIFI_MODE_STA) WIFI_sta_stop();
  APP_LOGI(kTag, "Wifi_thread_destory exit\n");
}

int Wifi_cmd_add(const cmd_data* cmd) {
  std::shared_ptr<WifiData> w = module();
  if (!w || cmd == nullptr) return -1;
  APP_LOGI(kTag, "cmd_data->cmd=%d\n", cmd->cmd);
  cmd_data c = *cmd;
  // Forces terminators, since the caller may have filled the arrays completely and they are later
  // read as strings.
  c.ssid[sizeof c.ssid - 1] = '\0';
  c.passwd[sizeof c.passwd - 1] = '\0';
  if (c.cmd == kCmdDhcpStart) c.cmd = CMD_NONE;  // internal work only
  return post(w, c);
}

int Wifi_cmd_send(int cmd) {
  cmd_data c{};
  c.cmd = cmd;
  c.tries = 1;
  return Wifi_cmd_add(&c);
}

int Wifi_connect_cmd_add(const char* ssid, const char* passwd) {
  cmd_data c{};
  c.cmd = CMD_STA_CONNECT;
  c.tries = kConnectTries;
  std::snprintf(c.ssid, sizeof c.ssid, "%s", ssid ? ssid : "");
  std::snprintf(c.passwd, sizeof c.passwd, "%s", passwd ? passwd : "");
  int ret = Wifi_cmd_add(&c);
  // The queue holds its own copy, so this one can be wiped at once.
  std::memset(c.passwd, 0, sizeof c.passwd);
  return ret;
}

int Wifi_mode_get() {
  std::lock_guard<std::mutex> lock(g_module_mutex);
  if (!g_wifi) return WIFI_MODE_OFF;
  std::lock_guard<std::mutex> rec(g_wifi->mutex);
  return g_wifi->mode;
}

int Wifi_work_mode_get() { return Wifi_mode_get(); }

int Wifi_connect_state_get() {
  std::lock_guard<std::mutex> lock(g_module_mutex);
  if (!g_wifi) return -1;
  std::lock_guard<std::mutex> rec(g_wifi->mutex);
  return g_wifi->connect_state;
}

// Wakes a connect loop waiting for the state, so setting 1 here has the same effect on it as a
// connected event.
void Wifi_connect_state_set(int state) {
  std::lock_guard<std::mutex> lock(g_module_mutex);
  if (!g_wifi) return;
  {
    std::lock_guard<std::mutex> rec(g_wifi->mutex);
    g_wifi->connect_state = state;
  }
  g_wifi->cond.notify_all();
}

// Covers only the command being executed; commands still in the queue do not count.
int Wifi_busy_get() {
  std::lock_guard<std::mutex> lock(g_module_mutex);
  if (!g_wifi) return 0;
  std::lock_guard<std::mutex> rec(g_wifi->mutex);
  return g_wifi->busy ? 1 : 0;
}

int Wifi_dhcp_flag_get() {
  std::lock_guard<std::mutex> lock(g_module_mutex);
  if (!g_wifi) return -1;
  std::lock_guard<std::mutex> rec(g_wifi->mutex);
  return g_wifi->dhcp;
}

// Runs on the caller's thread and blocks it for the whole lease wait. The -1 stands for no module,
// a lease already held or being started, or a failed start.
int Wifi_dhcp_start(const char* ifname) {
  std::shared_ptr<WifiData> w = module();
  if (!w) return -1;
  return dhcp_start(*w, ifname);
}

// The client is stopped before the flag is cleared, so a new start is not let in while the old
// lease still counts. The stop works without a module too.
void Wifi_dhcp_stop(const char* ifname) {
  net_dhcp_stop(ifname);
  std::shared_ptr<WifiData> w = module();
  if (!w) return;
  std::lock_guard<std::mutex> lock(w->mutex);
  w->dhcp = 0;
}

void wpa_event_callback(int event, void* /*user*/) {
  std::shared_ptr<WifiData> w = module();
  if (!w) return;
  APP_LOGI(kTag, "event:%d\n", event);
  if (event == 3) {
    {
      std::lock_guard<std::mutex> lock(w->mutex);
      w->connect_state = 1;
    }
    w->cond.notify_all();
    wifi_hal_station_status_set(5);
    // The lease can take a minute: the command thread gets it as work.
    cmd_data c{};
    c.cmd = kCmdDhcpStart;
    c.tries = 1;
    post(w, c);
  } else if (event == 4) {
    int was;
    {
      std::lock_guard<std::mutex> lock(w->mutex);
      was = w->connect_state;
    }
    // Repeated disconnect events play the prompt once, because the state is 0 after the first. The
    // lock is released around the call.
    if (was != 0) prompt_audio_play(18, 6);
    {
      std::lock_guard<std::mutex> lock(w->mutex);
      w->connect_state = 0;
      // Clearing the flag lets the next connected event start DHCP again.
      w->dhcp = 0;
    }
    w->cond.notify_all();
    wifi_hal_station_status_set(4);
  }
}
