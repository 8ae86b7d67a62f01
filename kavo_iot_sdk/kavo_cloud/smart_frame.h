/* The data-point engine: keeps the last value and the report state of
 * every DP of the bound devices (dev_cntl.h), checks values against the
 * schema, reports changed values to the cloud over MQTT (protocol 4),
 * limits how often each DP is reported, sends unconfirmed values again
 * once the connection is back, and turns DP commands and queries from the
 * cloud, the LAN and the cloud timers into calls of the application's DP
 * callbacks (gw_cbs_t of gw_cntl.h). Reports and commands are JSON objects
 * whose member "dps" maps each DP id, in decimal, to its value; every text
 * is built and read with cJSON.
 *
 * Commands are checked DP by DP against the schema like reports are: a DP
 * whose value has the wrong JSON kind, lies outside the range, is longer
 * than its maximum or names no enum entry is dropped (logged) and never
 * reaches the application with a made-up value. */
#ifndef SMART_FRAME_H
#define SMART_FRAME_H

#include <stdint.h>

#include <cjson/cJSON.h>

#include "dp_schema.h"
#include "mqc_app.h"
#include "msg_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OPRT_DP_NET_INVALID    (-906)
#define OPRT_DP_NOT_BIND       (-910)
#define OPRT_DP_DEV_NOT_FIND   (-901)
#define OPRT_DP_ID_NOT_FIND    (-944)
#define OPRT_DP_TYPE_NOT_MATCH (-945)
#define OPRT_DP_ENUM_INVALID   (-903)
#define OPRT_DP_JSON_FAILS     (-801)
#define OPRT_DP_JSON_PARSE     (-802)
#define OPRT_DP_NO_LAN_CLIENT  (-940)

/* Where a command came from. */
enum { DP_CMD_LAN = 0, DP_CMD_MQTT = 1, DP_CMD_TIMER = 2 };

typedef struct {
    uint8_t dpid;
    uint8_t type; /* dp_prop_tp_t */
    union {
        int32_t dp_value;
        uint32_t dp_enum;
        char* dp_str;
        int dp_bool;
        uint32_t dp_bitmap;
    } value;
    uint32_t time; /* posix seconds, 0 none */
} obj_dp_t;

typedef struct {
    uint8_t cmd_tp; /* DP_CMD_* */
    uint8_t dtt_tp; /* the command's "ctype", 0 to 3 */
    char* cid;      /* sub-device id, NULL for the device itself */
    uint32_t dps_cnt;
    obj_dp_t dps[];
} DpCmdList;

typedef struct {
    uint8_t cmd_tp;
    uint8_t dtt_tp;
    char* cid;
    uint8_t dpid;
    uint32_t len;
    uint8_t data[];
} DpRawCmd;

typedef struct {
    char* cid;
    uint32_t cnt;
    uint8_t dpid[];
} DpQueryList;

/* The data of a report record (a SharedMsgData). */
typedef struct {
    uint32_t sn;
    uint32_t len;
    char data[]; /* JSON text and NUL */
} sf_rfc_msg_t;

/* A DP command for the engine: the JSON is owned by the engine once posted. */
typedef struct {
    int cmd_from;
    cJSON* pJson;
} sf_cmd_msg_t;

int smart_frame_init(void);
int send_gw_dev_cmd(const sf_cmd_msg_t* msg);
uint32_t sf_get_serial_no(void);

/* out_times NULL: no time text wanted. Texts are Malloc'ed (Free). */
int __dp_data_composition(const char* dev_id, const obj_dp_t* dps, uint32_t cnt, char** out_dps,
                          char** out_times);
int dev_report_dp_json_async(const char* dev_id, const obj_dp_t* dps, uint32_t cnt, int force);
int dev_report_dp_raw_sync(const char* dev_id, uint8_t dpid, const uint8_t* data, uint32_t len,
                           uint32_t to_s, int retrans);
int dev_report_dp_raw_sync_with_time(const char* dev_id, uint8_t dpid, const uint8_t* data,
                                     uint32_t len, uint32_t to_s, int retrans,
                                     const char* time_str);
int dev_report_dp_stat_sync(const char* dev_id, const obj_dp_t* dps, uint32_t cnt, uint32_t to_s,
                            int retrans);

int sf_obj_dp_report_async(const char* dev_id, const char* dp_str, int force);
int sf_stat_dp_report_sync(const char* dev_id, const char* dp_str, const char* time_str,
                           uint32_t to_s, int retrans);
int sf_respone_obj_dp_query(const cJSON* cids, const cJSON* dp_ids);
int sf_schedule_dp_sync(void);

/* Current values of the named DPs of the device (NULL: the device itself)
 * as protocol 4; ids are the DP ids. */
int sf_response_query_obj_dp(const char* dev_id, const uint8_t* ids, uint32_t cnt);

/* The engine as the MQTT application's hooks (mqc_app.h) and as the
 * network-status gate. */
void sf_fill_mqc_hooks(mqc_app_hooks_t* hooks);

/* Tests: stop the resynchronisation and forget the serial number. */
void smart_frame_reset_for_test(void);

#ifdef __cplusplus
}
#endif
#endif
