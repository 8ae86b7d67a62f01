/* Firmware upgrade of the device: the upgrade information asked from the
 * cloud (on the MQTT upgrade command or by the silent check every few
 * hours) handed to the application, and the download the application then
 * asks for: a thread "gw_upgrade_func" fetches the image in chunks, hands
 * every chunk to the application, reports progress over MQTT and compares
 * the image's keyed digest with the cloud's.
 *
 * The digest is compared as 32 decoded bytes in constant time, so the
 * cloud's hexadecimal may be in either case. ext_stat is 3 (4 for a
 * sub-device) only while a download runs: an upgrade that the application
 * declines, or that never starts, leaves the device taking commands. */
#ifndef GW_UPGRADE_H
#define GW_UPGRADE_H

#include <stdint.h>

#include <cjson/cJSON.h>

#include "mqc_app.h"
#include "msg_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The record given to gw_ug_cb and dev_ug_cb lives for the call only: an
 * application that downloads later keeps a copy. */
typedef struct {
    uint8_t dev_tp;      /* the device's firmware type */
    char fw_url[256];
    char sw_ver[21];
    uint32_t file_size;
    char fw_hmac[65];    /* 64 hexadecimal characters */
    uint8_t tp;          /* the cloud's firmware type */
    char dev_id[26];     /* a sub-device's id, empty for the device itself */
    /* Optional members of the cloud's record, for the application's own
     * checks of the image: "md5" (32 hexadecimal characters) and "sign"
     * (the detached release signature, base64). Left empty when the record
     * lacks them or they are too long. */
    char fw_md5[33];
    char fw_sign[129];
} gw_ug_info_t;

/* (info, total, offset, data, length, out unconsumed, private) -> 0 goes on */
typedef int (*gw_ug_data_fn)(const gw_ug_info_t* info, uint32_t total, uint32_t offset,
                             const uint8_t* data, uint32_t len, uint32_t* remain, void* priv);
/* (info, 0 success / -1 digest mismatch / download code, private) */
typedef void (*gw_ug_notify_fn)(const gw_ug_info_t* info, int result, void* priv);
/* (out handled flag, info) */
typedef void (*gw_pre_ug_fn)(int* handled, const gw_ug_info_t* info);

#define GW_UG_CHUNK_DEFAULT 15360u

uint8_t gw_fw_tp_chg(uint8_t dev_tp);
uint8_t gw_fw_tp_rev(uint8_t cloud_tp);
/* The percent reported for offset of total (never above 98). */
uint32_t gw_ug_percent(uint32_t offset, uint32_t total);
/* 1 when hex (64 characters, either case) names the 32 digest bytes. */
int gw_ug_digest_equal(const char* hex, const uint8_t digest[32]);

/* Fills url (httpsUrl when given), sw_ver, file_size (decimal text or
 * number), fw_hmac (64 characters), fw_md5 and fw_sign (when present and
 * not too long) and dev_tp (from info->tp) from an
 * upgrade record of the cloud. 0; -1 a member missing or out of range;
 * -2 NULL info. */
int gw_ug_info_from_json(const cJSON* r, gw_ug_info_t* info);

/* sub: a sub-device id or NULL. -2 missing info or callbacks; -1 while a
 * download runs; -3 no memory; timer or thread start codes. */
int gw_upgrade_func(const char* sub, const gw_ug_info_t* info, gw_ug_data_fn data_cb, void* priv,
                    gw_ug_notify_fn notify_cb, int report, uint32_t chunk);
int kavo_iot_upgrade_gw(const gw_ug_info_t* info, gw_ug_data_fn data_cb,
                        gw_ug_notify_fn notify_cb, void* priv, int report, uint32_t chunk);
int kavo_iot_dev_upgd_progress_rept(uint32_t percent, const char* sub, uint8_t dev_tp);
/* Posts the get-upgrade-info message with a copy of info (tp, dev_id). */
int gw_get_upgrd_if(const gw_ug_info_t* info);
void gw_set_pre_ug_cb(gw_pre_ug_fn fn);
int gw_update_version(int kind, const char* version);
/* The device MQTT application's upgrade hook (mqc_app_hooks_t). */
int gw_upgrade_mqc_req(const mqc_upgrade_req_t* req);
/* 1 while a download runs. */
int gw_upgrade_running(void);
/* Waits until no download runs (tests and shutdown); 0, -1 on timeout. */
int gw_upgrade_wait_idle(uint32_t timeout_ms);

void __get_upgrd_if_cb(MsgEntry* m);
void __gw_fw_ug__cb(TimerMsgHandle h);
void gw_upgrade_install(void);

#ifdef __cplusplus
}
#endif
#endif
