/* Activation and the cloud start of the device: the binding token, the
 * cloud URL configuration, registration and activation with the cloud,
 * and what an activated device starts (MQTT, cloud timers, time zone,
 * versions and reset-log reports, firmware checks, dynamic configuration).
 * It runs as timers and messages of the device control's registry on the
 * common module; the token arrives from the network configuration, the
 * LAN protocol or the camera services.
 *
 * A failed verification of the activation answer, like any other failed
 * answer, counts as a failure and is retried with growing waits: a forged
 * or damaged answer never unbinds the device. */
#ifndef GW_ACTV_H
#define GW_ACTV_H

#include <stdint.h>

#include "mqc_app.h"
#include "msg_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Wait limits of the activation retries (ms). */
#define GW_ACTV_RETRY_MS     1000u
#define GW_ACTV_BACKOFF_MAX  64000u
/* Consecutive failures after which the device gives up (ext_stat 6). */
#define GW_ACTV_FAIL_LIMIT   20

typedef struct {
    /* The skills text of the device (into buf of size bytes). */
    int (*skills)(char* buf, int size);
} gw_actv_hooks_t;

/* Copied; NULL clears. */
void gw_actv_set_hooks(const gw_actv_hooks_t* hooks);

/* 0 when the binding token can be used: 14 to 16 characters of
 * [A-Za-z0-9_-]; -1 longer than 16; -2 NULL, shorter or another byte. */
int gw_token_check(const char* token);
/* Checks, splits (region 2, token 8, registration key 4) and posts the
 * network connect. Codes of gw_token_check (nothing changed), or the
 * post's. */
int gw_user_token_bind(const char* token);
int set_gw_active(uint8_t stat);
/* JSON text of up to 6 [start, end] pairs. -2 NULL, empty or more than 6
 * (the table stays as it was); -802 not JSON. */
int gw_load_sum_time_zone_tbl(const char* text);
int gw_set_need_if_sync(void);

/* Timer and message handlers (installed by gw_actv_install). */
void __tmm_get_url_cfg_cb(TimerMsgHandle h);
void __tmm_gw_register_cb(TimerMsgHandle h);
void __tmm_gw_actv_cb(TimerMsgHandle h);
void __gw_actived_cb(MsgEntry* m);
void __tmm_gw_if_sync_cb(TimerMsgHandle h);
void __gw_rst_log__cb(TimerMsgHandle h);
void __gw_ug_cfg_cb(TimerMsgHandle h);

/* The MQTT application's hooks of the SDK's own modules: the DP engine,
 * the cloud timers (protocol 13), the online log (protocol 55), the
 * upgrade (protocol 15) and the log upload (protocol 22 "logQry"). */
void gw_actv_fill_mqc_hooks(mqc_app_hooks_t* hooks);
/* Installs the handlers, and the hooks above into the MQTT application's
 * empty slots. */
void gw_actv_install(void);
/* Tests: the failure counters back to 0. */
void gw_actv_reset_for_test(void);

#ifdef __cplusplus
}
#endif
#endif
