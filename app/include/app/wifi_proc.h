// Wi-Fi module of the device core: one command thread ("wifi thread")
// executes the numbered commands that start-up, the network supervision
// thread, the factory test mode and the cloud SDK's Wi-Fi hooks post, one
// at a time in the order posted; it drives the station library on wlan0
// and starts the wlan0 DHCP client once a connection is up. Callers read
// the module's mode and connection state. Also here: the access-point SSID
// derived from the Wi-Fi MAC address and the signal readings.
//
// Locks: the module mutex (the module's existence) before the record mutex
// (its fields); neither is held while anything blocks. The station
// library's event callback posts DHCP work to the command thread instead of
// running it, and destroying the module joins the thread without holding
// the module mutex. Log tag "wifi".
#pragma once

#include <stddef.h>

#include <functional>

enum WifiCmd {
  CMD_STA_ENABLE = 1,
  CMD_STA_DISABLE = 2,
  CMD_STA_SCAN = 3,
  CMD_STA_CONNECT = 4,
  CMD_STA_STATUS = 5,  // posted by the cloud SDK's station-status hook; no action
  CMD_STA_DISCONNECT = 6,
  CMD_AP_ENABLE = 7,
  CMD_AP_DISABLE = 8,
  CMD_WIFI_UNLOAD = 12,
  CMD_NONE = 14,       // what an empty queue yields
};

// Module modes.
enum { WIFI_MODE_OFF = 0, WIFI_MODE_STA = 1, WIFI_MODE_AP = 2 };

// One posted command (copied when posted).
struct cmd_data {
  int cmd;
  int tries;
  char ssid[64];
  char passwd[64];
};

int Wifi_thread_create();
void Wifi_thread_destory();
int Wifi_cmd_add(const cmd_data* cmd);
int Wifi_cmd_send(int cmd);
int Wifi_connect_cmd_add(const char* ssid, const char* passwd);
int Wifi_work_mode_get();
int Wifi_mode_get();
int Wifi_connect_state_get();
void Wifi_connect_state_set(int state);
// 1 while the command thread executes a command.
int Wifi_busy_get();
// DHCP flag: 1 once the wlan0 client was started after a connection; -1
// when the module does not exist.
int Wifi_dhcp_flag_get();

int Wifi_rssi_get();
int Wifi_rssi_percent(int rssi);
int Wifi_signal_get();
int Wifi_get_ap_ssid(char* dest);
// The parsers behind them: the level after "Signal level=" in iwconfig's
// output (0 when there is none); the access-point SSID "Homevista-" and
// the last three octets of a MAC address line (0, or -1 when the line is
// too short, not hex or the SSID does not fit).
int Wifi_signal_parse(const char* text);
int Wifi_ap_ssid_from_mac(const char* line, char* out, size_t size);

int Wifi_dhcp_start(const char* ifname);
void Wifi_dhcp_stop(const char* ifname);

// Station events of the station library (see wifi_sta.h).
void wpa_event_callback(int event, void* user);

// Station control on wlan0, used by the command thread. The scan wait ends
// at the scan results, after the scan wait limit, or when `cancelled` says
// so; a wait that ends without results fails the call.
using WifiCancel = std::function<bool()>;
int WIFI_sta_start(void (*cb)(int event, void* user), const WifiCancel& cancelled = {});
int WIFI_sta_stop();
int WIFI_sta_scan();
int WIFI_sta_disconnect();
int WIFI_sta_connect(const char* ssid, const char* passwd, const WifiCancel& cancelled = {});
// Signal level (dBm) of the last network a connect matched.
int WIFI_sta_last_level();
// Scan wait limit in ms (default 15000); tests shorten it. Below 1: default.
void WIFI_scan_wait_limit_set(int ms);
