/* P2P credentials: the P2P service parameters that the cloud hands out and
 * the local login of the phone apps ("admin", the device password, the
 * local key), kept in the device database under "p2p_auth_info",
 * "p2p_pwd" and "p2p_type". The IoT core asks iot_permit_mqtt_connect_cb
 * before every MQTT connection and calls iot_gw_reset_cb on a reset (both
 * installed by kavo_ipc_start_sdk). The device password ("ad" and six
 * hexadecimal digits from the OS random source), the stored text and the
 * cloud's answers are never logged in clear. */
#ifndef KAVO_IPC_P2P_AUTH_H
#define KAVO_IPC_P2P_AUTH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define P2P_AUTH_INFO_KEY "p2p_auth_info"
#define P2P_PWD_KEY "p2p_pwd"
#define P2P_TYPE_KEY "p2p_type"
#define P2P_TYPE_MQTT 4

typedef struct {
    char init_str[128];
    char crc_key[10];
    char p2p_key[20];
    char p2p_id[30];
    char wakeup_server_key[20];
    char wakeup_servers[3][30];
    int type;
} p2p_auth_param_t;

typedef struct {
    char user[9];
    char password[9];
    char local_key[17];
} p2p_auth_t;

int kavo_ipc_p2p_get_auth_param(p2p_auth_param_t* out);
int kavo_ipc_p2p_update_pw(const char* password);
int kavo_ipc_p2p_get_pw(char out[9]);
int kavo_ipc_get_p2p_auth(p2p_auth_t* out);
int kavo_ipc_get_p2p_auth_proc(void);
int kavo_ipc_check_p2p_auth_update(void);
int iot_permit_mqtt_connect_cb(void);
int iot_gw_reset_cb(void);

/* A new device password "ad%06x" from the OS random source; 0 or -1. */
int p2p_make_password(char out[9]);

#ifdef __cplusplus
}
#endif
#endif
