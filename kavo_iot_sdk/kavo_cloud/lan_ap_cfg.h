/* The AP-mode configuration receiver: while the device runs its own access
 * point for pairing, a thread ("udp_ap_v3") listens on UDP 6669 for one
 * LAN client frame per datagram, type 1 with the JSON in plain text or
 * type 20 with it encrypted under the AP-mode key (lan_seeds.h), holding
 * "ssid", "token" and an optional "passwd" (empty counts as absent). The
 * finish callback gets them; when it returns 0 the receiver ends. A
 * datagram that is not one whole, sound frame (length, suffix, CRC) is
 * dropped. Started and stopped by the network configuration's
 * access-point pairing; the callback may itself call lan_ap_nw_cfg_stop. */
#ifndef LAN_AP_CFG_H
#define LAN_AP_CFG_H

#ifdef __cplusplus
extern "C" {
#endif

#define LAN_AP_CFG_PORT 6669

typedef int (*lan_ap_finish_cb)(const char* ssid, const char* passwd, const char* token);

int lan_ap_nw_cfg_start(lan_ap_finish_cb cb);
void lan_ap_nw_cfg_stop(void);

#ifdef __cplusplus
}
#endif
#endif
