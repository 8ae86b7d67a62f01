// Network supervision thread: camera-layer start, Ethernet/Wi-Fi
// switching, cloud time and the nightly silent reboot.
#include "app/ipc_thread.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "app/bell_state.h"
#include "app/config.h"
#include "app/log.h"
#include "app/net_common.h"
#include "app/net_dhcp.h"
#include "app/startup.h"
#include "app/utils.h"
#include "app/wifi_proc.h"
#include "board/path.h"
#include "board/run.h"
#include "services/ipc.h"
#include "services/wifi_hal.h"

namespace {

constexpr const char* kTag = "chimex";
constexpr const char* kEth = "eth0";
constexpr const char* kWlan = "wlan0";
constexpr const char* kCheckHostFile = "/etc/net_check_host";
constexpr const char* kDefaultCheckHost = "8.8.8.8";
constexpr int kSavedApSize = 128;
constexpr uint64_t kRebootUptime = 10800;
constexpr int kRebootHour = 3, kRebootMinute = 30;

using std::chrono::milliseconds;

std::mutex g_mutex;  // the thread handle, the stop request and the setting
std::condition_variable g_cond;
std::thread g_thread;
bool g_stop = false;
// The thread is inside ipc_init, which returns only once the cloud is
// online (or the start failed): a stop cancels that wait before it joins.
bool g_in_init = false;
std::string g_check_host;

bool stop_requested() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_stop;
}

// Sleeps `d` unless the thread is asked to stop; false when it was.
bool nap(milliseconds d) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return !g_cond.wait_for(lock, d, [] { return g_stop; });
}

int running(bell_data* bell) {
  std::lock_guard<std::mutex> lock(bell->mutex);
  return bell->ipc_running;
}

void set_running(bell_data* bell, int v) {
  std::lock_guard<std::mutex> lock(bell->mutex);
  bell->ipc_running = v;
}

std::string check_host() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_check_host.empty()) return g_check_host;
  }
  std::ifstream in(board_path(kCheckHostFile));
  std::string word;
  if (in >> word) return word;
  return kDefaultCheckHost;
}

// The connectivity check: one ping of the check address (argv, no shell;
// the address must be a dotted IPv4 address).
bool ping_ok() {
  std::string host = check_host();
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) {
    APP_LOGE(kTag, "check address %s refused\n", host.c_str());
    return false;
  }
  return board_run({"ping", "-c", "1", "-W", "1", host}) == 0;
}

bool eth_address() {
  for (int i = 0; i < 30; ++i) {
    uint32_t addr = 0;
    if (GetIpAddress(kEth, &addr) == 1 && addr != 0) return true;
    if (!nap(milliseconds(100))) return false;
  }
  return false;
}

void fill_media(IpcMediaParam* p) {
  std::memset(p, 0, sizeof *p);
  p->width = 1280;
  p->height = 720;
  p->fps = 25;
  p->main_bitrate = 768000;
  p->main_codec = 7;
  p->sub_bitrate = 320000;
  p->sub_codec = 6;
  p->audio_codec = 4;
  p->sample_rate = 8000;
  p->sample_bits = 16;
  p->channels = 1;
  p->ap_mode = Wifi_mode_get() == WIFI_MODE_AP ? 1 : 0;
}

struct Supervision {
  bool eth_in_use = false;
  bool renewed = false;
  bool synced = false;
  unsigned passes = 0;
};

// A cable is plugged in and Ethernet is not in use yet.
void cable_plugged(Supervision& s) {
  if (!s.renewed) {
    if (!net_dhcp_running(kEth))
      net_dhcp_start(kEth);
    else
      net_dhcp_signal(kEth, SIGUSR1);
    s.renewed = true;
  }
  if (!eth_address() || !ping_ok()) return;
  Wifi_cmd_send(CMD_STA_DISABLE);
  if (!net_dhcp_running(kWlan))
    Wifi_dhcp_stop(kWlan);
  else
    net_dhcp_signal(kWlan, SIGTERM);
  s.eth_in_use = true;
}

// The cable went while Ethernet was in use; true when it came back (the
// next pass starts at once).
bool cable_gone(Supervision& s) {
  int attempts = 0;
  int carrier = 0;
  for (; attempts < 150; ++attempts) {
    if (!nap(milliseconds(100))) return false;
    carrier = eth0_carrier_get();
    if (carrier == 1) {
      APP_LOGI(kTag, "try_times:%d\n", attempts);
      break;
    }
  }
  APP_LOGI(kTag, "try_times:%d ->%d\n", attempts, carrier);
  if (carrier == 1) {
    s.eth_in_use = false;
    s.renewed = false;
    return true;
  }
  char ssid[kSavedApSize] = {0};
  char password[kSavedApSize] = {0};
  if (wifi_hal_get_saved_ap(ssid, password) != 0) return false;
  int posted = Wifi_cmd_send(CMD_STA_DISABLE);
  if (!net_dhcp_running(kEth))
    net_dhcp_stop(kEth);
  else
    net_dhcp_signal(kEth, SIGUSR2);
  posted |= Wifi_cmd_send(CMD_STA_ENABLE);
  nap(milliseconds(100));
  // Without a Wi-Fi module nothing would ever enable station mode.
  while (posted == 0 && Wifi_mode_get() != WIFI_MODE_STA && nap(milliseconds(10))) {
  }
  Wifi_connect_cmd_add(ssid, password);
  std::memset(password, 0, sizeof password);
  s.eth_in_use = false;
  s.renewed = false;
  return false;
}

bool idle_at_night() {
  return ipc_client_count() <= 0 && ipc_local_rec_status() == 0 && Bell_callState_get() == 0 &&
         Reboot_time_check(kRebootUptime, kRebootHour, kRebootMinute) == 1;
}

void silent_reboot() {
  APP_LOGW(kTag, "Silense reboot\n");
  Bell_reboot_set(1);
  ipc_md_stop();
  Flash_flag_set(FLASH_FLAG_SILENCE);
  Config_para_save();
  Chimex_reboot();
}

}  // namespace

int ipc_thread_proc(bell_data* bell) {
  if (bell == nullptr) return 0;
  pthread_setname_np(pthread_self(), "ipc thread");
  if (eth0_carrier_get() != 1) {
    for (int i = 0; i < 10 && Wifi_mode_get() == WIFI_MODE_OFF; ++i)
      if (!nap(milliseconds(1000))) return 0;
  }
  IpcMediaParam param;
  fill_media(&param);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_stop) return 0;
    g_in_init = true;
  }
  int init = ipc_init("kavo", &param);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_in_init = false;
  }
  if (init != 0) {
    if (!stop_requested()) APP_LOGE(kTag, "Ipc init fail.\n");
    return 0;
  }
  ipc_report_dev_info();
  APP_LOGI(kTag, "ipc_thread_proc start\n");
  if (stop_requested()) return 0;
  set_running(bell, 1);

  Supervision s;
  while (running(bell) == 1 && !stop_requested()) {
    int carrier = eth0_carrier_get();
    if (carrier == 1 && !s.eth_in_use) {
      cable_plugged(s);
    } else if (carrier != 1 && s.eth_in_use) {
      if (cable_gone(s)) continue;
    }
    if (ipc_mqtt_status() == 1 && ipc_sync_time() == 0) s.synced = true;
    ++s.passes;
    if (s.passes % 5 == 0 && s.synced && idle_at_night()) {
      silent_reboot();
      break;
    }
    nap(milliseconds(1000));
  }
  return 0;
}

int ipc_thread_create(bell_data* bell) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_thread.joinable() || bell == nullptr) {
    APP_LOGE(kTag, "ipc_thread_create fail\n");
    return -1;
  }
  g_stop = false;
  try {
    g_thread = std::thread(ipc_thread_proc, bell);
  } catch (const std::system_error&) {
    APP_LOGE(kTag, "ipc_thread_create fail\n");
    return -1;
  }
  return 0;
}

void ipc_thread_destroy() {
  std::thread t;
  bool in_init;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stop = true;
    t = std::move(g_thread);
    in_init = g_in_init;
  }
  g_cond.notify_all();
  if (bell_data* bell = Bell_data_get()) set_running(bell, 0);
  // A thread left running here would go on starting the cloud's services
  // while the program takes the rest down under it.
  if (in_init) ipc_init_cancel();
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id())
    t.detach();  // the silent reboot's own way down
  else
    t.join();
}

void Ipc_check_host_set(const char* addr) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_check_host = addr ? addr : "";
}

int Ipc_check_host_get(char* buf, int size) {
  if (buf == nullptr || size <= 0) return -1;
  std::string host = check_host();
  std::snprintf(buf, static_cast<size_t>(size), "%s", host.c_str());
  return 0;
}
