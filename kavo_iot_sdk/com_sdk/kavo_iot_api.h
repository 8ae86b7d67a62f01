/* The IoT SDK facade: the entry of the cloud device protocol for the camera
 * cloud services. kavo_iot_init_params brings the base services up in a
 * fixed order and opens the encrypted device database; the rest forwards
 * to the module that does the work, or is a stub of the sub-device
 * functions this SDK is built without. The Wi-Fi device start and its
 * variants live in gw_cntl.h, the unbinding in gw_reset.h, the image
 * download (kavo_iot_upgrade_gw) and its progress report
 * (kavo_iot_dev_upgd_progress_rept) in gw_upgrade.h. */
#ifndef KAVO_IOT_API_H
#define KAVO_IOT_API_H

#include <stdint.h>

#include "gw_cntl.h"
#include "gw_upgrade.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KAVO_IOT_PLATFORM_MAX 47
#define KAVO_IOT_STORAGE_MAX 63
/* The key-store entry that keeps the device database's key. */
#define KAVO_IOT_DB_KEY_ENTRY "kavo_db_key"

typedef struct {
    uint8_t reserved[16];
    char platform[KAVO_IOT_PLATFORM_MAX + 1]; /* the toolchain name */
    char storage[KAVO_IOT_STORAGE_MAX + 1];
} kavo_iot_init_param_t;

/* 0, or the error of the first failed step (-2 without a storage path). */
int kavo_iot_init_params(const char* fs_storge_path, const kavo_iot_init_param_t* param);
const char* kavo_iot_get_sdk_info(void);

int kavo_iot_get_wakeup_data(uint8_t* buf, uint32_t* len);
int kavo_iot_book_wakeup_topic(void);
int kavo_iot_book_additional_topic(const char* topic);
int kavo_iot_get_mqtt_socket_fd(void);
int kavo_iot_send_mqtt_msg(int protocol, const char* data);
int kavo_iot_send_mqtt_msg_with_topic(const char* topic, int protocol, const char* data);
int kavo_iot_set_log_attr(int level);
int kavo_iot_set_log_file(const char* path);
int kavo_iot_set_log_ms(int flag);
/* kind 0 the main firmware, 1 the MCU's; gw_update_version. */
int kavo_iot_gw_version_update(int kind, const char* version);
/* The hook asked before an upgrade of the device itself reaches gw_ug_cb. */
void kavo_iot_set_pre_gw_ug_cb(gw_pre_ug_fn fn);

/* Sub-device functions: this SDK is built without sub-devices. */
int kavo_iot_upgrade_dev_notify(const char* dev_id, int result);
void* kavo_iot_get_dev_if(const char* dev_id);
void* kavo_iot_dev_traversal(void** iterator);
int kavo_iot_gw_bind_dev_attr(uint8_t tp, uint32_t uddd, const char* dev_id, const char* pk,
                              const char* ver);
int kavo_iot_gw_subdevice_update_versions(const char* dev_id, const char* ver);
int kavo_iot_gw_unbind_dev(const char* dev_id);
int kavo_iot_dev_online_stat_update(const char* dev_id, int online);
int kavo_iot_sys_mag_hb_init(void* cb);
int kavo_iot_set_dev_hb_timeout_cfg(const char* dev_id, uint32_t timeout_s);
int kavo_iot_fresh_dev_hb(const char* dev_id);

#ifdef __cplusplus
}

#include "dev_cntl.h"

/* The descriptor of a DP (dev_id NULL: the device itself), or null. */
DpRef kavo_iot_get_dp_desc(const char* dev_id, uint8_t dp_id);
/* The same descriptor when it is a typed DP with a property, else null. */
DpRef kavo_iot_get_dp_prop_value(const char* dev_id, uint8_t dp_id);
#endif
#endif
