/* The application's Wi-Fi hooks: the radio as the SDK needs it (scans,
 * channel, monitor mode, station and access point). The SDK declares them
 * here and reaches them only through the Wi-Fi adapter (wf_basic_intf.h);
 * the application implements them. Until the application's own radio
 * driver is in, the library kavo_wifi_hal gives the least of them: a
 * device on its wired network. */
#ifndef WIFI_HAL_H
#define WIFI_HAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WF_HAL_AP_MAX 20
#define OPRT_WF_NOT_FIND_AP (-1006)

/* Work modes. */
typedef enum {
    WWM_LOWPOWER = 0,
    WWM_SNIFFER = 1,
    WWM_STATION = 2,
    WWM_SOFTAP = 3,
    WWM_STATIONAP = 4,
} WF_WK_MD_E;

/* Station state: 6 connected with an address. */
#define WSS_GOT_IP 6

typedef enum { WF_STATION = 0, WF_AP = 1 } WF_IF_E;

typedef struct {
    uint8_t channel;
    int8_t rssi;
    uint8_t bssid[6];
    char ssid[33];
    uint8_t s_len;
} AP_IF_S;

typedef struct {
    char ip[16];
    char mask[16];
    char gw[16];
} NW_IP_S;

typedef struct {
    char ssid[33];
    uint8_t s_len;
    char passwd[65];
    uint8_t p_len;
    uint8_t md; /* 0 open, 3 protected */
} WF_AP_CFG_IF_S;

typedef void (*SNIFFER_CALLBACK)(const uint8_t* buf, uint16_t len);

int wifi_hal_all_ap_scan(AP_IF_S** ap_ary, uint32_t* num);
int wifi_hal_assign_ap_scan(const char* ssid, AP_IF_S** ap);
int wifi_hal_release_ap(AP_IF_S* ap);
int wifi_hal_set_cur_channel(uint8_t chan);
int wifi_hal_get_cur_channel(uint8_t* chan);
int wifi_hal_sniffer_set(int en, SNIFFER_CALLBACK cb);
int wifi_hal_get_ip(WF_IF_E wf, NW_IP_S* ip);
int wifi_hal_get_mac(WF_IF_E wf, uint8_t mac[6]);
int wifi_hal_set_mac(WF_IF_E wf, const uint8_t mac[6]);
int wifi_hal_set_work_mode(WF_WK_MD_E mode);
int wifi_hal_get_work_mode(WF_WK_MD_E* mode);
int wifi_hal_station_connect(const char* ssid, const char* passwd);
int wifi_hal_station_disconnect(void);
int wifi_hal_get_rssi(int8_t* rssi);
int wifi_hal_station_get_status(int* stat);
int wifi_hal_ap_start(const WF_AP_CFG_IF_S* cfg);
int wifi_hal_ap_stop(void);
int wifi_hal_set_country_code(const char* code);

#ifdef __cplusplus
}
#endif
#endif
