// Wi-Fi station library: loads the chip's driver with the board's script,
// runs wpa_supplicant on the station interface, turns the supplicant's
// unsolicited events into numbered station events for one registered
// callback (on its own event thread), starts scans, reads their results and
// adds, enables and removes networks. Its user is the Wi-Fi command thread,
// which passes the interface name "wlan0".
//
// The supplicant runs in the foreground as a child of the board's runner;
// its pid goes to "/var/run/wpa_supplicant.pid" (also named with -P), and it
// is stopped by the pid in that file, never by its program name. SSIDs are sent in
// hex form and pass phrases are checked before any command is sent.
#pragma once

#include <stddef.h>

constexpr int WIFI_AP_MAX = 32;

// Station events passed to the callback.
enum {
  WIFI_EVENT_THREAD_END = 1,
  WIFI_EVENT_CONNECTED = 3,
  WIFI_EVENT_DISCONNECTED = 4,
  WIFI_EVENT_SSID_REENABLED = 5,
  WIFI_EVENT_SSID_TEMP_DISABLED = 6,
  WIFI_EVENT_SCAN_RESULTS = 8,
  WIFI_EVENT_TERMINATING = 9,
};

// One access point: 184 bytes as the caller lays it out (the last word is
// padding that keeps that size).
struct wifi_ap_info {
  char ssid[64];
  char bssid[32];
  char passwd[68];  // pass phrase; filled only in a connect request
  int freq;         // MHz
  int db;           // signal level, dBm
  int alg_type;     // 0 CCMP, 1 TKIP, 2 CCMP and TKIP, 3 neither
  int security;     // 0 open, 1 WEP, 2 WPA/WPA2-EAP, 3 WPA/WPA2-PSK, 4 WAPI-CERT, 5 WAPI-PSK
  int reserved;
};
static_assert(sizeof(wifi_ap_info) == 184, "AP record size");

struct wifi_ap_list {
  int num;
  wifi_ap_info ap[WIFI_AP_MAX];
};
static_assert(sizeof(wifi_ap_list) == 5892, "AP list size");

using wifi_sta_event_cb = void (*)(int event, void* user);

// Board paths of the supplicant.
#define WIFI_CTRL_DIR "/var/run/wpa_supplicant"
#define WIFI_CTRL_PATH "/var/run/wpa_supplicant/wlan0"
#define WIFI_CONF_PATH "/var/run/wpa_supplicant/wpa.conf"
#define WIFI_PID_PATH "/var/run/wpa_supplicant.pid"
#define WIFI_DRIVER_SCRIPT "/etc/firmware/sta_ctrl.sh"

int wifi_sta_init();
int wifi_sta_exit();
int wifi_sta_open(const char* name);
int wifi_sta_close(const char* name);
int wifi_sta_start(const char* name);
int wifi_sta_stop(const char* name);
int wifi_sta_register_eventcall(const char* name, wifi_sta_event_cb cb, void* user);
int wifi_sta_unregister_eventcall(const char* name);
int wifi_sta_start_scan(const char* name);
int wifi_sta_get_scan_status(const char* name, int* status);
int wifi_sta_get_scan_results(const char* name, wifi_ap_list* list);
int wifi_sta_connect(const char* name, const wifi_ap_info* ap);
int wifi_sta_disconnect(const char* name);

int wifi_name_get(char* buf, size_t size);
int getWifiIfname(char* buf);  // buf of at least 16 bytes
int wifi_load();
int wifi_unload();
