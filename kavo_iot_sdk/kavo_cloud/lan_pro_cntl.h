/* The LAN control protocol: a TCP server on port 6668 for up to three
 * clients of the local network (the mobile application), which send framed,
 * AES-protected commands (DP control, status query, token binding, Wi-Fi
 * change, P2P signalling) and receive replies, DP status reports and P2P
 * frames; and the discovery broadcast on UDP 6667 every 5 s while fewer
 * than three clients are connected. Started by the camera cloud services
 * and by the network configuration after each station connection (the
 * first call wins); fed by the DP engine (lan_dp_sata_report).
 *
 * Each client has its own reassembly buffer and its own send lock: a frame
 * may arrive in any number of segments, a client that stalls in the middle
 * of a frame holds up nobody, and senders on other threads work on a
 * snapshot of the client table taken under its mutex. Frames whose CRC,
 * length or suffix is wrong are dropped.
 *
 * What the commands change outside this module (the token binding of the
 * activation, the network change of the network configuration) and the
 * station address of the broadcast are reached through lan_gw_ops_t, which
 * those modules install; a missing operation answers "inner process
 * failed" (or skips the broadcast). */
#ifndef LAN_PRO_CNTL_H
#define LAN_PRO_CNTL_H

#include <stdint.h>

#include "msg_queue.h"
#include "uni_time.h"
#include "wifi_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OPRT_LAN_SOCK_FAULT (-925)
#define OPRT_LAN_SEND_FAILED (-909)
#define OPRT_LAN_NO_CLIENT (-940)

#define LAN_TCP_PORT 6668
#define LAN_DISCOVERY_PORT 6667
#define LAN_MAX_CLIENTS 3

/* Frame types. */
enum {
    FRM_TP_CMD = 7,
    FRM_TP_STAT_REPORT = 8,
    FRM_TP_HB = 9,
    FRM_QUERY_STAT = 10,
    FRM_SSID_QUERY = 11, /* not served */
    FRM_USER_BIND_REQ = 12,
    FRM_TP_NEW_CMD = 13,
    FRM_ADD_SUB_DEV_CMD = 14,
    FRM_CFG_WIFI_INFO = 15,
    FRM_QUERY_STAT_NEW = 16,
    FRM_SCENE_EXE = 17, /* not served */
    FRM_LAN_QUERY_DP = 18,
    FRM_TP_DISCOVERY = 19,
    FRM_IPC_SIGNAL = 32,
};

typedef struct {
    int (*token_bind)(const char* token);
    int (*wifi_modify)(const char* ssid, const char* passwd);
    int (*get_ip)(NW_IP_S* ip);
} lan_gw_ops_t;

/* Copies the table (NULL: none); any slot may be NULL. */
void lan_pro_cntl_set_gw_ops(const lan_gw_ops_t* ops);

typedef int (*lan_ipc_frm_cb)(int socket, const char* dev_id, const char* text, uint32_t len);

int lan_pro_cntl_init(int mode);
int lan_pro_cntl_exit(void);
/* handle: a SharedMsgData of the DP engine's report record (sf_rfc_msg_t).
 * 0 and the module owns the reference; -940 with no client (the caller
 * keeps it). */
int lan_dp_sata_report(SharedMsgData* handle, uint32_t len);
int lan_data_report_cb(uint32_t fr_type, uint32_t ret, const uint8_t* data, uint32_t len);
int lan_ipc_frm_register_cb(lan_ipc_frm_cb cb);
int lan_ipc_frm_unregister_cb(void);
int lan_ipc_tcp_send(const uint8_t* data, uint32_t len);
int lan_get_valid_socket_num(void);
int lan_pro_cntl_set_token_flag(uint8_t value);

/* Tests: the clock of the clients' last-activity times (NULL: the time
 * service). */
typedef TIME_T (*lan_clock_fn)(void);
void lan_pro_cntl_set_clock(lan_clock_fn fn);

#ifdef __cplusplus
}
#endif
#endif
