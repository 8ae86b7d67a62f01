/* The device MQTT application: the one MQTT session of an activated device
 * with the cloud. It derives the broker, the client id, user name and
 * password from the activation data, names the topics, starts the client
 * ("mq_cntl_task"), unpacks every received payload (pack_data.h, channel
 * MQTT), checks it and hands it to the handler registered for its
 * "protocol" number, and offers the publishing calls of the rest of the
 * system (DP reports, upgrade progress, door-bell events, signalling, log
 * notices, raw publishes).
 *
 * The modules above and beside it that the handlers reach (the camera
 * cloud services, the DP engine, the upgrade, the timers, the log service)
 * are given as hooks (mqc_app_hooks_t) before mqc_app_init; a missing hook
 * makes its command a logged no-op. Received messages are refused when
 * their (source, sequence) was seen before (mqc_pcmcd.h) or, once the
 * clock is synced, when their "t" is older than the replay window. */
#ifndef MQC_APP_H
#define MQC_APP_H

#include <stdint.h>

#include <cjson/cJSON.h>

#include "log_seq.h"
#include "msg_queue.h"
#include "mqtt_client.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OPRT_MQC_OFFLINE (-916)
#define MQC_HANDLER_MAX 20

typedef int (*mqc_handler_fn)(cJSON* root);

typedef struct {
    int mq_pro;
    mqc_handler_fn handler;
} mqc_handler_t;

/* An upgrade announced by the cloud (protocol 15). */
typedef struct {
    int firmware_type;
    char cid[26]; /* sub-device id, or empty */
} mqc_upgrade_req_t;

typedef struct {
    /* Registers the camera cloud services' handlers (mqc_app_register_cb). */
    void (*register_extra)(void);
    /* 0: the device may connect now. */
    int (*permit_connect)(void);
    /* Network class; 0 means no network. NULL: always connected. */
    int (*nw_class)(void);
    /* The DP engine: (source 1 = MQTT, the message's "data") -> 0; takes
     * ownership of data in every case. */
    int (*dev_cmd)(int source, cJSON* data);
    /* DP query of "data"."cid" (may be NULL) and "data"."dpId". */
    void (*dp_query)(const char* cid, const cJSON* dp_ids);
    /* After every connect: the DP resynchronisation. */
    void (*dp_sync)(void);
    /* Connection up (1) or down (0). */
    void (*conn_notify)(int up);
    /* The cloud timers changed. */
    void (*timer_update)(void);
    /* The upgrade: 0 when taken; the request is the callee's copy. The
     * upgrade raises ext_stat 3 (4 for a sub-device) itself once its
     * download starts, and lowers it again when it ends. */
    int (*upgrade_info)(const mqc_upgrade_req_t* req);
    /* A log upload request with the request's uuid. */
    int (*upload_log)(const char* uuid);
    /* Signal strength in percent. */
    int (*rssi)(int8_t* out);
    /* The online log service (55) and the multicast pairing sender (51). */
    mqc_handler_fn log_req;
    mqc_handler_fn thing_config;
} mqc_app_hooks_t;

/* Copied; call before mqc_app_init. */
void mqc_app_set_hooks(const mqc_app_hooks_t* hooks);
/* Takes the hooks of the table whose slots are still empty: the SDK's own
 * modules fill what the camera services did not set. */
void mqc_app_add_hooks(const mqc_app_hooks_t* hooks);

int mqc_app_init(int flag);
int mqc_app_register_cb(int mq_pro, mqc_handler_fn handler);
int mqc_get_conn_stat(void);
/* Stops the client and forgets the session (tests and shutdown). */
void mqc_app_release(void);

int __mqc_prot_data_rept(int protocol, uint32_t sn, const char* data, int qos, uint32_t to_s,
                         mqtt_pub_ack_cb cb, void* arg);
int mqc_prot_data_rept(int protocol, const char* data, int qos, uint32_t to_s, mqtt_pub_ack_cb cb,
                       void* arg);
int mqc_send_mqtt_msg(int protocol, const char* data);
/* A DP report record of the DP engine (smart_frame.h: serial number and
 * JSON text) as protocol 4: QoS 1 with the callback, or, for a query
 * answer, QoS 0. -916 offline. The record stays the caller's. */
int mqc_dp_report_async(const SharedMsgData* rec, uint32_t to_s, mqtt_pub_ack_cb cb, void* arg);
int mqc_obj_dp_query(const SharedMsgData* rec);
int mqc_send_mqtt_msg_with_topic(const char* topic, int protocol, const char* data);
int mqc_p2p_data_rept_v41(const char* peer, const char* data);
int mqc_upgd_progress_rept_v41(uint32_t percent, const char* cid, int fw_type);
int mqc_door_bell_press_generic(const char* etype, uint32_t time, const char* suffix);
int mqc_door_bell_answer(const char* text);
int mqc_log_notify(const char* uuid, const char* bucket, const char* path, const char* name,
                   const char* log_suffix);
int mqc_custom_pub_async(const uint8_t* data, uint32_t len, const char* topic, int qos,
                         uint32_t to_s, mqtt_pub_ack_cb cb, void* arg);
int mqc_custom_pub_sync(const uint8_t* data, uint32_t len, const char* topic, int qos,
                        uint32_t to_s);

int mqc_get_wakeup_data(uint8_t* buf, uint32_t* len);
int mqc_book_wakeup_topic(void);
/* The "lowpower" sequence's error callback: renders it for the online log. */
void lowpower_err_log_seq_cb(log_seq_t* ls, TIME_T err_time, uint8_t repeat);
/* The "lowpower" log sequence, once the wake-up topic was booked. */
log_seq_t* mqc_get_lowpower_log_seq(void);
int mqc_book_additional_topic(const char* topic);
int mqc_add_topic_without_subcribe(const char* topic);
int mqc_get_mqtt_socket_fd(void);

/* The client's denied-CONNECT callback: from the third denial in a row the
 * cloud is asked whether the device was removed (then unregistered) or
 * unactivated. */
void __mqc_conn_deny_cb(uint8_t deny_cnt);
/* The client's receive callback: unpacks, checks and dispatches one payload. */
void __mqc_app_recv(uint8_t* payload, uint32_t len);
/* Appends the built-in protocol handlers (mqc_app_init does). */
void __mqc_app_reg_builtin(void);

/* The broker password of a signing key: hex of MD5 bytes 4 to 11. */
void mqc_make_password(const char* key, char out[17]);

#ifdef __cplusplus
}
#endif
#endif
