// Station control on wlan0 over the station library (start, stop, scan,
// connect, disconnect with a bounded scan wait), the signal readings and
// the access-point SSID derived from the Wi-Fi MAC address.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/bell_state.h"
#include "app/config.h"
#include "app/log.h"
#include "app/wifi_proc.h"
#include "app/wifi_sta.h"
#include "board/path.h"
#include "board/run.h"

namespace {

// Drives wlan0 through the station library, whose init, open, start and callback registration are
// done in that order and undone in reverse. Start and connect both run scan_list, which blocks the
// calling thread until results arrive, the limit passes or the caller cancels. Connect keeps the
// level of the matched network in an atomic, from which the percentage is later worked out. No
// lock is held around the library calls, so callers have to keep station operations from
// overlapping.
constexpr const char* kTag = "wifi";
constexpr const char* kIf = "wlan0";
constexpr const char* kMacFile = "/sys/class/addr_mgt/addr_wifi";
constexpr int kDefaultScanLimitMs = 15000;

std::atomic<int> g_scan_limit_ms{kDefaultScanLimitMs};
std::atomic<int> g_sigle_level{0};

// Polls the scan status until the results are in (0), or the limit or a
// cancel ends the wait (-1).
int scan_wait(const WifiCancel& cancelled) {
  using clock = std::chrono::steady_clock;
  // A steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto end = clock::now() + std::chrono::milliseconds(g_scan_limit_ms.load());
  for (;;) {
    int status = 0;
    int ret = wifi_sta_get_scan_status(kIf, &status);
    std::chrono::milliseconds gap(200);
    if (ret != 0) {
      APP_LOGE(kTag, "Do wifi_sta_get_scan_status fail! ret:%d\n", ret);
      // A failed status read does not end the wait; it is retried after a shorter gap.
      gap = std::chrono::milliseconds(100);
    } else if (status == 3) {
      APP_LOGI(kTag, "Scan AP list is end!\n");
      return 0;
    }
    // Checked after the status, so results that are already in win over a cancel. A cancel during
    // the sleep is seen one gap later.
    if (cancelled && cancelled()) return -1;
    // Gives up when the next poll would fall past the limit, so the wait itself does not overrun
    // it.
    if (clock::now() + gap > end) {
      APP_LOGE(kTag, "scan results not ready after %d ms\n", g_scan_limit_ms.load());
      return -1;
    }
    std::this_thread::sleep_for(gap);
  }
}

// Scan, wait and read the results: 0, or -1 (logged).
int scan_list(wifi_ap_list* list, const WifiCancel& cancelled) {
  int ret = wifi_sta_start_scan(kIf);
  if (ret != 0) {
    APP_LOGE(kTag, "Do wifi_sta_start_scan fail! ret:%d\n", ret);
    return -1;
  }
  if (scan_wait(cancelled) != 0) return -1;
  ret = wifi_sta_get_scan_results(kIf, list);
  if (ret != 0) {
    APP_LOGE(kTag, "Do wifi_sta_get_scan_results fail! ret:%d\n", ret);
    return -1;
  }
  return 0;
}

}  // namespace

// A value below 1 restores the default. A scan wait already running keeps its old deadline.
void WIFI_scan_wait_limit_set(int ms) { g_scan_limit_ms = ms < 1 ? kDefaultScanLimitMs : ms; }

int WIFI_sta_last_level() { return g_sigle_level.load(); }

// Each failure undoes just the steps that succeeded, last one first. A failed or cancelled first
// scan counts as a failed start too, although its results are not used.
int WIFI_sta_start(void (*cb)(int event, void* user), const WifiCancel& cancelled) {
  int ret = wifi_sta_init();
  if (ret != 0) {
    APP_LOGE(kTag, "Do wifi_sta_init fail! ret:%d\n", ret);
    return -1;
  }
  ret = wifi_sta_open(kIf);
  if (ret != 0) {
    APP_LOGE(kTag, "Do wifi_sta_open fail! ret:%d\n", ret);
    wifi_sta_exit();
    return ret;
  }
  ret = wifi_sta_start(kIf);
  if (ret != 0) {
    APP_LOGE(kTag, "Do wifi_sta_start fail! ret:%d\n", ret);
    wifi_sta_close(kIf);
    wifi_sta_exit();
    return ret;
  }
  ret = wifi_sta_register_eventcall(kIf, cb, nullptr);
  if (ret != 0) {
    APP_LOGE(kTag, "Do wifi_sta_register_enventcall fail! ret:%d\n", ret);
    wifi_sta_stop(kIf);
    wifi_sta_close(kIf);
    wifi_sta_exit();
    return ret;
  }
  auto list = std::make_unique<wifi_ap_list>();
  if (scan_list(list.get(), cancelled) != 0) {
    wifi_sta_unregister_eventcall(kIf);
    wifi_sta_stop(kIf);
    wifi_sta_close(kIf);
    wifi_sta_exit();
    return -1;
  }
  APP_LOGI(kTag, "sta start success\n");
  return 0;
}

// Results are ignored so that one failing step does not keep the later ones from running.
int WIFI_sta_stop() {
  wifi_sta_disconnect(kIf);
  wifi_sta_unregister_eventcall(kIf);
  wifi_sta_stop(kIf);
  wifi_sta_close(kIf);
  wifi_sta_exit();
  return 0;
}

// Only starts the scan; it neither waits for the results nor reads them.
int WIFI_sta_scan() {
  int ret = wifi_sta_start_scan(kIf);
  if (ret != 0) {
    APP_LOGE(kTag, "Do wifi_sta_start_scan fail! ret:%d\n", ret);
    return -1;
  }
  return 0;
}

int WIFI_sta_disconnect() {
  int ret = wifi_sta_disconnect(kIf);
  if (ret != 0) {
    APP_LOGE(kTag, "Do wifi_sta_disconnect fail! ret:%d\n", ret);
    return -1;
  }
  return 0;
}

// Scans anew on each call, because the security type passed to the library comes from the scan
// entry of that network.
int WIFI_sta_connect(const char* ssid, const char* passwd, const WifiCancel& cancelled) {
  if (ssid == nullptr || *ssid == '\0') return -1;
  wifi_ap_info ap{};
  std::snprintf(ap.ssid, sizeof ap.ssid, "%s", ssid);
  std::snprintf(ap.passwd, 66, "%s", passwd ? passwd : "");
  auto list = std::make_unique<wifi_ap_list>();
  if (scan_list(list.get(), cancelled) != 0) return -1;
  bool found = false;
  // The walk goes on after a match, so with several access points of one name the last entry sets
  // both the security type and the level.
  for (int i = 0; i < list->num && i < WIFI_AP_MAX; ++i) {
    const wifi_ap_info& a = list->ap[i];
    if (std::strncmp(a.ssid, ap.ssid, 63) != 0) continue;
    found = true;
    ap.security = a.security;
    g_sigle_level = a.db;
    APP_LOGI(kTag, "ap_info.ssid=%s,g_sigle_level=%d\n", ap.ssid, a.db);
  }
  if (!found) {
    APP_LOGE(kTag, "Do wifi not found ssid: %s\n", ap.ssid);
    return -1;
  }
  int ret = wifi_sta_connect(kIf, &ap);
  // Wipes the password before the result is looked at, so the failure path is covered as well.
  std::memset(ap.passwd, 0, sizeof ap.passwd);
  if (ret != 0) {
    APP_LOGE(kTag, "Do wifi_sta_connect fail! ret:%d\n", ret);
    return -1;
  }
  return 0;
}

// "Signal level=-55 dBm" gives -55; null or text without the marker gives 0.
int Wifi_signal_parse(const char* text) {
  if (text == nullptr) return 0;
  const char* p = std::strstr(text, "Signal level=");
  if (p == nullptr) return 0;
  p += std::strlen("Signal level=");
  // The level is a small signed decimal; anything else reads as none.
  long v = std::strtol(p, nullptr, 10);
  return v < -1000 || v > 1000 ? 0 : static_cast<int>(v);
}

// Takes the last three bytes of a colon-separated address: aa:bb:cc:dd:ee:ff gives the fixed
// prefix followed by ddeeff. The result needs 17 bytes with its terminator, and a smaller buffer
// returns -1.
int Wifi_ap_ssid_from_mac(const char* line, char* out, size_t size) {
  if (line == nullptr || out == nullptr || size == 0) return -1;
  size_t len = std::strlen(line);
  std::string tail;
  for (size_t pos : {9u, 12u, 15u})
    if (pos < len) tail.append(line + pos, std::min<size_t>(2, len - pos));
  // A short or empty line yields fewer than six characters and is refused here.
  if (tail.size() < 6) return -1;
  for (char c : tail)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
  int n = std::snprintf(out, size, "Homevista-%s", tail.c_str());
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

// Maps -100 to 0 and -39 to 100 in a straight line: -70 gives 30 * 100 / 61 = 49. Values outside
// that range are clamped.
int Wifi_rssi_percent(int rssi) {
  int percent = (rssi + 100) * 100 / 61;
  if (percent > 100) percent = 100;
  if (percent < 0) percent = 0;  // below -100 dBm: no signal
  APP_LOGI(kTag, "rssi =%d\n", percent);
  return percent;
}

int Wifi_rssi_get() { return Wifi_rssi_percent(g_sigle_level.load()); }

// Asks iwconfig afresh and leaves the level saved by connect alone. It gives -1 when the command
// cannot be run and 0 when its output holds no usable level.
int Wifi_signal_get() {
  std::string out;
  if (board_run({"iwconfig", kIf}, &out) < 0) return -1;
  int level = Wifi_signal_parse(out.c_str());
  APP_LOGI(kTag, "Get wifi signal_level :%d\n", level);
  return level;
}

int Wifi_get_ap_ssid(char* dest) {
  if (dest == nullptr) {
    APP_LOGE(kTag, "ap_ssid is null\n");
    return -1;
  }
  std::ifstream in(board_path(kMacFile));
  std::string line;
  // If the file cannot be read, the line stays empty and the parse below returns -1.
  std::getline(in, line);
  char ssid[32];
  if (Wifi_ap_ssid_from_mac(line.c_str(), ssid, sizeof ssid) != 0) return -1;
  bool changed = false;
  Config_para_update([&](ConfigPara& c) {
    char* field = c.network.wifi_ap_ssid;
    if (std::strncmp(field, ssid, 33) != 0) {
      std::snprintf(field, sizeof c.network.wifi_ap_ssid, "%s", ssid);
      changed = true;
    }
  });
  // A save is requested only when the name really changed, so repeated calls cause no further
  // ones.
  if (changed) Bell_cfgSave_set(1);
  // The terminator is not copied: `dest` must be zeroed beforehand, as Chimex_network_init does.
  std::memcpy(dest, ssid, std::strlen(ssid));
  return 0;
}
