/* The device control record: the one process-wide state of the cloud device
 * (credentials, pairing state, identity and versions, activation keys and
 * cloud addresses, the application's callbacks, the message and timer
 * registry of the device state machines). Every module of the device
 * protocol reads it through get_gw_cntl; gw_cntl_init builds it at start
 * from the device database (called by the Wi-Fi device start).
 *
 * The keys and the versions that other threads use while activation may be
 * writing them (payload codec, MQTT application, LAN) are read as one
 * consistent copy with gw_cntl_get_keys; writers publish them with
 * gw_cntl_set_keys, so no reader ever sees half of an old key and half of a
 * new one. ext_stat is read and written under its own lock. */
#ifndef GW_CNTL_H
#define GW_CNTL_H

#include <stdint.h>

#include "log_seq.h"
#include "module.h"
#include "ws_db_gw.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OPRT_GW_CREDENTIALS_MISSING (-936)

/* ext_stat values */
enum {
    GW_EXT_NO_CREDENTIALS = 0,
    GW_EXT_PROD_TEST = 1,
    GW_EXT_NORMAL = 2,
    GW_EXT_UPGRADING = 3,
    GW_EXT_DEV_UPGRADING = 4,
    GW_EXT_REG_GIVEN_UP = 6,
    GW_EXT_CLOUD_REFUSED = 7,
    GW_EXT_ACTV_REFUSED = 8,
};

/* Init record of gw_cntl_init. */
typedef struct {
    uint8_t abi;
    uint8_t mthd;
    int ap_sta;
    uint8_t start_mode;
} gw_init_cfg_t;

/* The application's callbacks (any slot may be NULL). */
typedef struct {
    void (*gw_status_cb)(int code);
    void (*gw_ug_cb)(const void* upgrade_info);
    int (*gw_reset_cb)(int reset_code);
    void (*dev_obj_dp_cb)(const void* dp_cmd);
    void (*dev_raw_dp_cb)(const void* raw_cmd);
    void (*dev_dp_query_cb)(const void* query);
    void (*dev_ug_cb)(const char* dev_id, const void* upgrade_info);
} gw_cbs_t;

/* Sub-device callbacks; slot 0 is the permit-join hook. */
typedef struct {
    int (*dev_permit_join)(uint8_t tp, int enable, uint32_t time);
    void* unused[6];
} gw_dev_cbs_t;

/* Messages of the device state machines (run on the common module). */
enum {
    GW_MSG_LOWPOWER = 0,
    GW_MSG_SMT_CFG_START,
    GW_MSG_SMT_CFG_STOP,
    GW_MSG_AP_CFG_START,
    GW_MSG_AP_CFG_STOP,
    GW_MSG_WF_RESET,
    GW_MSG_NET_CONN,
    GW_MSG_ACTIVED,
    GW_MSG_UNREGISTER,
    GW_MSG_UNACTIVE,
    GW_MSG_GET_UPGRD_IF,
    GW_MSG_UPLOAD_LOG,
    GW_MSG_COUNT
};

/* Timer messages (created stopped). */
enum {
    GW_TM_SHORT = 0,
    GW_TM_LONG,
    GW_TM_CONN_MONITOR,
    GW_TM_GET_URL_CFG,
    GW_TM_REGISTER,
    GW_TM_ACTIVATE,
    GW_TM_IF_SYNC,
    GW_TM_FW_CHECK,
    GW_TM_RST_LOG,
    GW_TM_DYN_CFG,
    GW_TM_DEV_DELETE,
    GW_TM_COUNT
};

typedef struct {
    int is_fk;             /* sent as "isFK" on activation */
    const char* serial_no; /* the platform's serial number, or NULL */
    uint8_t mthd;
    int ap_sta;
    uint8_t start_mode;
    uint8_t ext_stat;      /* through set_gw_ext_stat / get_gw_ext_stat */
    int inited;
    gw_base_if_t gw_bi;
    gw_wsm_if_t gw_wsm;
    gw_desc_if_t gw_if;
    int ver_sync;          /* 1: the versions must be reported to the cloud */
    gw_actv_if_t gw_ai;
    gw_cbs_t cbs;
    gw_dev_cbs_t dev_cbs;
    void* upgrade_job;
    MSG_ID msg_ids[GW_MSG_COUNT];
    TimerMsgHandle tms[GW_TM_COUNT];
    char country_code[3]; /* the code handed to the Wi-Fi side */
    int first_msg;        /* GW_MSG_* posted as the first step, or -1 */
    log_seq_t* nc_ls;     /* the network configuration's log sequence "def" */
} gw_cntl_t;

/* A consistent copy of what other threads need from the record. */
typedef struct {
    char id[26];
    char key[17];
    char lckey[17];
    char pv[4];
    char lpv[4];
} gw_keys_t;

/* The one record, zeroed until the device start-up fills it. */
gw_cntl_t* get_gw_cntl(void);

void gw_cntl_get_keys(gw_keys_t* out);
/* Any argument may be NULL (left as it is). */
void gw_cntl_set_keys(const char* id, const char* key, const char* lckey);

int gw_cntl_init(const gw_init_cfg_t* cfg, const char* product_key, const char* sw_ver,
                 const char* mcu_ver, uint8_t dtp, const gw_attr_t* attrs, uint8_t attr_num);
int kavo_iot_wf_soc_dev_init(uint8_t mthd, uint8_t start_mode, const gw_cbs_t* cbs,
                             const char* product_key, const char* sw_ver);
int kavo_iot_wf_mcu_dev_init(uint8_t mthd, uint8_t start_mode, const gw_cbs_t* cbs,
                             const char* product_key, const char* sw_ver, const char* mcu_ver);
int kavo_iot_wf_dev_gw_init(uint8_t mthd, uint8_t start_mode, const gw_cbs_t* cbs,
                            const gw_dev_cbs_t* dev_cbs, const char* product_key,
                            const char* sw_ver, const gw_attr_t* attrs, uint8_t attr_num);
int kavo_iot_wf_gw_init(uint8_t mthd, uint8_t start_mode, const gw_cbs_t* cbs,
                        const gw_dev_cbs_t* dev_cbs, const char* product_key, const char* sw_ver,
                        const gw_attr_t* attrs, uint8_t attr_num);
int kavo_iot_set_gw_prod_info(const char* uuid, const char* auth_key, const char* ap_ssid,
                              const char* ap_passwd);

void set_gw_ext_stat(uint8_t v);
uint8_t get_gw_ext_stat(void);
uint8_t gw_get_abi(void);
const char* kavo_iot_get_gw_id(void);
/* The value gw_cntl_init copies into is_fk. */
void kavo_iot_set_fk_flag(int value);
uint8_t kavo_iot_get_active_stat(void);
int gw_get_lckey_crc32(uint32_t* out);
int gw_get_is_fk(void);

/* The registry: the module that implements a message or a timer installs
 * its handler; posting a message whose handler is missing is logged and
 * dropped by the trampoline, which also frees the message data after the
 * handler returned. */
void gw_cntl_set_msg_handler(int msg, MsgCallback cb);
int gw_cntl_post_msg(int msg, const void* data, uint32_t len);
void gw_cntl_set_tm_handler(int tm, TimerMsgCallback cb);
TimerMsgHandle gw_cntl_tm(int tm);
/* Starts a timer message of the registry once after ms (the state
 * machines' retries). Tests put their own starter in place (NULL restores
 * the common module's), so they can judge the asked intervals and run the
 * machines without waiting them out. */
int gw_cntl_start_tm(int tm, uint32_t ms);
int gw_cntl_stop_tm(int tm);
typedef int (*gw_tm_starter_fn)(int tm, uint32_t ms);
void gw_cntl_set_tm_starter(gw_tm_starter_fn fn);

/* Tests: forget the record (inited 0, registry released). */
void gw_cntl_reset_for_test(void);

#ifdef __cplusplus
}
#endif
#endif
