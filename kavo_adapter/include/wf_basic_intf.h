/* The Wi-Fi adapter: the SDK's only door to the Wi-Fi. Each operation
 * forwards to the application's hook of the same purpose (wifi_hal.h) and
 * returns its result; pointer arguments are checked first (-2). Scans and
 * work-mode changes are serialised by one adapter mutex, made on first use.
 * Called by the network status, the network configuration, the pairing
 * modes and the LAN protocol. */
#ifndef WF_BASIC_INTF_H
#define WF_BASIC_INTF_H

#include "wifi_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

int wf_all_ap_scan(AP_IF_S** ap_ary, uint32_t* num);
/* From low power or sniffer mode the radio is put in station mode for the
 * scan and returned to its mode after (the sniffer with its last callback). */
int wf_assign_ap_scan(const char* ssid, AP_IF_S** ap);
int wf_release_ap(AP_IF_S* ap);
int wf_set_cur_channel(uint8_t chan);
int wf_get_cur_channel(uint8_t* chan);
/* On success remembers cb for wf_assign_ap_scan. */
int wf_sniffer_set(int en, SNIFFER_CALLBACK cb);
int wf_get_ip(WF_IF_E wf, NW_IP_S* ip);
int wf_get_mac(WF_IF_E wf, uint8_t mac[6]);
int wf_set_mac(WF_IF_E wf, const uint8_t mac[6]);
int wf_wk_mode_set(WF_WK_MD_E mode);
int wf_wk_mode_get(WF_WK_MD_E* mode);
/* -1006: no network of that name. */
int wf_station_connect(const char* ssid, const char* passwd);
int wf_station_disconnect(void);
int wf_station_get_conn_ap_rssi(int8_t* rssi);
int wf_station_stat_get(int* stat);
int wf_ap_start(const WF_AP_CFG_IF_S* cfg);
int wf_ap_stop(void);
int wf_set_country_code(const char* code);

#ifdef __cplusplus
}
#endif
#endif
