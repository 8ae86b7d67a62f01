/* The camera SDK's handlers of the camera MQTT protocols (300, 301, 302,
 * 304, 307, 308, 312), the callback slots through which the SDK services
 * take those messages, and the moto channel: a module dispatcher of
 * protocol 312 and a publisher to "/av/moto/<moto id>/d/<devId>".
 *
 * The IoT core's MQTT layer calls iot_register_extra_mqt_cb when it starts
 * (installed as its register hook by kavo_ipc_start_sdk). Handlers run on
 * the MQTT thread; each takes the parsed message and returns 0 (handled or
 * ignored) or a negative code for a malformed message. */
#ifndef KAVO_IPC_MQT_H
#define KAVO_IPC_MQT_H

#include <stdint.h>

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IPC_MQT_NO_CALLBACK (-2005)

typedef int (*ipc_cs_order_cb)(const char* action, const char* mode);
typedef int (*ipc_cs_event_cb)(const char* action, int duration, const char* ext);
typedef int (*ipc_doorbell_status_cb)(const char* event, const char* data);
typedef int (*ipc_rtc_msg_cb)(const char* dev_id, const char* text, int len);
typedef void (*ipc_moto_cb)(const cJSON* data);

void kavo_ipc_mqt_reg_cs_order_cb(ipc_cs_order_cb cb);
void kavo_ipc_mqt_reg_cs_event_cb(ipc_cs_event_cb cb);
void kavo_ipc_mqt_reg_doorbell_status_cb(ipc_doorbell_status_cb cb);
void kavo_ipc_mqt_reg_rtc_msg_cb(ipc_rtc_msg_cb cb);
void kavo_ipc_mqt_reg_moto_cb(ipc_moto_cb cb);

void iot_register_extra_mqt_cb(void);

int kavo_ipc_3rd_party_streaming_parse(cJSON* root);
int kavo_ipc_cloud_storage_order_request_parse(cJSON* root);
int kavo_ipc_cloud_storage_event_request_parse(cJSON* root);
int kavo_ipc_local_ai_data_sync_parse(cJSON* root);
int kavo_ipc_doorbell_status_parse(cJSON* root);
int kavo_ipc_rtc_msg_parse(cJSON* root);
int kavo_ipc_moto_msg_parse(cJSON* root);

/* Moto channel. */
#define MOTO_MODULE_NAME_MAX 15
#define MOTO_ID_MAX 16
#define MOTO_MODULE_NUM 2

typedef int (*moto_op_start_fn)(void);
typedef int (*moto_op_book_fn)(void);
typedef int (*moto_op_publish_fn)(const char* moto_id, int protocol, const char* text);
typedef int (*moto_op_regist_fn)(const char* name, ipc_moto_cb cb);

typedef struct {
    char name[MOTO_MODULE_NAME_MAX + 1];
    ipc_moto_cb cb;
} moto_module_t;

typedef struct {
    int inited;
    int topic_booked;
    char dev_id[26];
    char topic[64];
    moto_module_t modules[MOTO_MODULE_NUM];
    moto_op_start_fn start;
    moto_op_book_fn book_topic;
    moto_op_publish_fn publish;
    moto_op_regist_fn regist;
} moto_instance_t;

moto_instance_t* GetMotoInstance(void);
void MotoMqttMessage(const cJSON* data);
/* 0; -1 both slots taken; -2 a null or 16+ character name or null cb. */
int MotoModuleRegist(const char* name, ipc_moto_cb cb);
/* moto id: 1..16 of [A-Za-z0-9_-], else -2 and nothing is published. */
int MotoPublishMqttMsg(const char* moto_id, int protocol, const char* text);
int MotoMqttBookTopicForce(void);

#ifdef __cplusplus
}
#endif
#endif
