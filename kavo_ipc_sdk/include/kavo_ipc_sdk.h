/* The camera SDK's start and its public service calls. The application
 * (cloud backend) calls kavo_ipc_init_sdk, kavo_ipc_set_log_level(1) and
 * kavo_ipc_start_sdk once, in that order; the other calls are used once the
 * SDK runs. Every call is a thin layer over the cloud device protocol
 * (kavo_iot_sdk): results are 0 success, -1 failure or wrong state, -2
 * invalid argument, or the callee's code.
 *
 * The identity (product key, uuid, auth key) is never written to a log. */
#ifndef KAVO_IPC_SDK_H
#define KAVO_IPC_SDK_H

#include <stdint.h>

#include "gw_upgrade.h"
#include "smart_frame.h"
#include "uni_time.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef gw_ug_info_t fw_info_t;

/* The SDK's init record: copied whole by kavo_ipc_init_sdk. */
typedef struct {
    char storage_path[65];
    char product_key[17];
    char uuid[26];
    char auth_key[33];
    char p2p_id[26];       /* not used */
    char dev_sw_version[21];
    char dev_type[36];     /* not read */
    void (*dp_cmd_cb)(const void* dp_cmd);
    void (*raw_dp_cmd_cb)(const void* raw_cmd);
    void (*dp_query_cb)(const void* query);
    void (*net_status_cb)(int code);
    void (*upgrade_inform_cb)(const void* fw_info);
    int (*reset_system_cb)(int reset_type);
    void (*restart_process_cb)(void); /* not used */
} ipc_env_var_t;

#define IPC_TOOLCHAIN_NAME "arm-openwrt-linux-muslgnueabi"

/* 0; -2 a null record; else the IoT core's init error. */
int kavo_ipc_init_sdk(const ipc_env_var_t* env);
/* mode 0: IoT start mode 1; 1 and 2: start mode 0 (2 also binds token).
 * 0; -2 another mode (after the identity was registered); else the code of
 * the step that failed. */
int kavo_ipc_start_sdk(uint32_t mode, const char* token);
/* The SDK's copy of the init record (zeroed before init). */
const ipc_env_var_t* kavo_ipc_env(void);

int kavo_ipc_upgrade_start(const fw_info_t* fw, gw_ug_data_fn data_cb, gw_ug_notify_fn notify_cb,
                           void* priv);
/* 0; -1 above 100. Sends at most what the rate rule lets through. */
int kavo_ipc_upgrade_progress_report(uint32_t percent);
int kavo_ipc_get_service_time(TIME_T* utc, int* zone);
int kavo_ipc_get_service_time_force(TIME_T* utc, int* zone);
int kavo_ipc_get_utc_time(TIME_T* utc);

/* Broken-down local time: month 1..12, full year, weekday 0 Sunday. */
typedef struct {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;
    int tm_year;
    int tm_wday;
} ipc_local_tm_t;

int kavo_ipc_get_local_time(TIME_T utc, ipc_local_tm_t* out);
int kavo_ipc_check_in_dls(TIME_T utc, int* out);
/* type: 0 bool, 1 value, 2 string, 3 enum (decimal text), 4 bitmap. */
int kavo_ipc_dp_report(const char* dev_id, uint8_t dp_id, uint8_t type, const void* value,
                       uint32_t count);
/* {"s": SSID, "t": token[, "p": password]} from source 0. 0; -2 another
 * source; -802 not JSON; -803 "s" or "t" missing. Applied once. */
int kavo_ipc_direct_connect(const char* json, int source);
int kavo_ipc_set_log_level(int level);

/* Notifications. One content item of a generic notification:
 * file_type 0 media, 1 JPEG, 2 PNG, 3 PCM; key: the 16-character key of an
 * already encrypted media or PCM item. */
typedef struct {
    const uint8_t* data;
    int len;
    char key[17];
    int file_type;
} notification_unit_t;

/* A generic notification: name is the event index 0..22 (0 "ipc_motion",
 * 1 "ipc_doorbell", ...), extra a complete JSON member inserted into the
 * message (or NULL), type "image" or "audio", with "resources". */
typedef struct {
    int count;
    int name;
    const char* extra;
    char type[16];
    char with[16];
    notification_unit_t units[];
} notification_data_t;

#define NOTIFY_EVENT_NAME_MAX 22
#define NOTIFY_MOTION_SPACE_SECONDS 60

/* kind 0 door bell with a picture (pic_type 1 JPEG, 2 PNG), 1 door bell
 * without one: the MQTT door-bell event, then (kind 0) the picture in the
 * notification store and its URL on data point 154. 0; -1; -2 invalid
 * input; else the failing step's code. */
int kavo_ipc_notify_door_bell_press_generic(int kind, const uint8_t* pic, uint32_t size,
                                            int pic_type);
/* Forwards its four arguments to the call above. */
int kavo_ipc_door_bell_press(int kind, const uint8_t* pic, uint32_t size, int pic_type);
/* Stores every unit and sends the message on data point 185. Motion
 * (event 0) notifications closer than 60 s to the last one are refused with
 * -1. 0; -1; -2 a content type above 3; else the last unit's upload error
 * (nothing sent) or the message report's error. */
int kavo_ipc_notify_generic(const notification_data_t* data);
/* One picture (or clip) as a generic notification of event name. -2
 * invalid argument, -3 no memory, else the notification's result. */
int kavo_ipc_notify_with_event(const uint8_t* data, uint32_t size, int content_type, int name);

/* Skills: 0..5 and 7..9 a value, 6 a free text of up to 512 characters. */
int kavo_ipc_skill_enable(uint32_t skill, const int* value);
void kavo_ipc_upload_skills(void);
/* The text kavo_ipc_upload_skills would send; 0, -1 when it does not fit. */
int kavo_ipc_skills_text(char* out, uint32_t size);

#ifdef __cplusplus
}
#endif
#endif
