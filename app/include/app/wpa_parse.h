// Readers of wpa_supplicant's text replies and of the wireless interface
// list: scan-result lines and their flags, the ADD_NETWORK reply, the
// unsolicited event texts and "/proc/net/wireless". Pure functions over the
// received bytes, used by the Wi-Fi station library (and its fuzz target).
#pragma once

#include <stddef.h>

#include "app/wifi_sta.h"

// One "SCAN_RESULTS" line (bssid, frequency, signal, flags, SSID) into
// `out`: 0 when it gives a record, -1 for a short or header line. The SSID
// is the rest of the line after the flags' tab, with the supplicant's
// escapes (\xHH, \\, \", \e, \n, \r, \t) decoded.
int wpa_parse_apinfo(const char* line, wifi_ap_info* out);
// The whole reply: list zeroed, then at most WIFI_AP_MAX records. The count.
int wpa_parse_scan_results(const char* reply, size_t len, wifi_ap_list* list);
// `security` and `alg_type` of a flags text such as "[WPA2-PSK-CCMP][ESS]".
int wpa_parse_security(const char* flags);
int wpa_parse_alg(const char* flags);
// Network id of an "ADD_NETWORK" reply ("12\n"), -1 for a failure reply.
int wpa_parse_network_id(const char* reply, size_t len);
// Station event number of an unsolicited message ("<3>CTRL-EVENT-...", the
// event name right after the level), 0 for none.
int wpa_parse_event(const char* msg);
// First interface named in a "/proc/net/wireless" text into `out` (size
// bytes): 0, or 1 when there is none.
int wpa_parse_wireless_ifname(const char* text, char* out, size_t size);
// Lower-case hex of `len` bytes (the form SET_NETWORK takes for an SSID).
void wpa_hex(const unsigned char* data, size_t len, char* out, size_t size);
// 0 when `secret` may be sent as a pass phrase for `security`: 8-63
// printable ASCII characters or 64 hex digits for PSK, printable characters
// for the others; -1 otherwise (control characters never pass).
int wpa_check_passphrase(int security, const char* secret);
