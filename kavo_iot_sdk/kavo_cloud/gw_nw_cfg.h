/* Network configuration and the Wi-Fi connection: the pairing state of the
 * device control record (gw_wsm nc_tp and md), the two pairing modes (smart
 * config through the sniffer engine, access-point pairing through the
 * AP-mode receiver), the pairing window timers, and the connection to the
 * stored network that hands over to the activation. Every pairing ends in
 * a finish procedure here or in gw_wifi_user_cfg (QR code, LAN, direct).
 *
 * The sniffer engine is reached through hooks (gw_nw_cfg_hooks_t; a
 * missing one is a logged no-op). The AP-mode receiver and the LAN control
 * protocol are called directly unless a hook stands in for them. Arguments from outside (network name, password, binding
 * token) are checked whole before anything is changed. */
#ifndef GW_NW_CFG_H
#define GW_NW_CFG_H

#include <stdint.h>

#include "msg_queue.h"
#include "wifi_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a pairing decoder or the AP-mode receiver found. */
typedef struct {
    char ssid[33];
    uint8_t s_len;
    char passwd[65];
    uint8_t p_len;
    char token[17];
    uint8_t t_len;
} gw_nw_cfg_result_t;

/* (decoder type: 2 AirKiss, else other; result) */
typedef void (*gw_nw_cfg_fin_fn)(int type, const gw_nw_cfg_result_t* res);
/* (ssid, password or NULL, token) -> 0 accepts */
typedef int (*gw_ap_nw_cfg_fn)(const char* ssid, const char* passwd, const char* token);

typedef struct {
    int (*smt_cfg_start)(gw_nw_cfg_fin_fn fin);
    int (*smt_cfg_stop)(void);
    /* NULL: lan_ap_nw_cfg_start / lan_ap_nw_cfg_stop. */
    int (*ap_rcv_start)(gw_ap_nw_cfg_fn proc);
    int (*ap_rcv_stop)(void);
    /* The LAN control protocol in its normal mode; NULL: lan_pro_cntl_init(0). */
    int (*lan_start)(void);
    /* The AirKiss random byte of the last pairing, 0xFF when none. */
    uint8_t (*airkiss_random)(void);
} gw_nw_cfg_hooks_t;

/* Copied; NULL clears. */
void gw_nw_cfg_set_hooks(const gw_nw_cfg_hooks_t* hooks);
/* A copy of the hooks in place. */
gw_nw_cfg_hooks_t gw_nw_cfg_hooks(void);

/* -2 a NULL or malformed ssid (1..32 bytes), password (up to 64 bytes) or
 * token; -1 a token longer than 16 characters; nothing is changed then. */
int gw_wifi_user_cfg(const char* ssid, const char* passwd, const char* token);
int kavo_iot_gw_wf_user_cfg(const char* ssid, const char* passwd, const char* token);
int gw_wifi_modify(const char* ssid, const char* passwd);
int gw_set_user_def_ap_if(const char* ssid, const char* passwd);
int kavo_iot_set_user_def_ap_if(const char* ssid, const char* passwd);
int gw_get_ip(NW_IP_S* ip);
int gw_get_rssi(int8_t* rssi);

/* The finish callbacks given to the sniffer engine and the receiver. */
void __nw_cfg_fin_cb(int type, const gw_nw_cfg_result_t* res);
int __gw_ap_nw_cfg_proc(const char* ssid, const char* passwd, const char* token);
/* nc_tp 3, 4 or 5. */
int __gw_nw_cfg_fin_proc(uint8_t nc_tp, const gw_nw_cfg_result_t* res);
/* Fills an access-point record as the pairing access point uses it. */
int __wf_ap_fill(WF_AP_CFG_IF_S* cfg);

/* Installs the messages and timers of this module and the LAN protocol's
 * operations (token bind, network change, station address); device start-up. */
void gw_nw_cfg_install(void);

#ifdef __cplusplus
}
#endif
#endif
