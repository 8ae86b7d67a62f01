/* The device database: the cloud SDK's persistent device state as named
 * records in the encrypted key-value store (through kv_serv.h only). Five
 * structured records are kept as JSON object texts described by field
 * descriptors: base information "gw_bi", Wi-Fi state "gw_wsm", device
 * description "gw_di", activation data "gw_ai" and one "ddi-<id>" record per
 * bound device; plus data-point schema texts, the "user_param_key" blob and
 * raw named values for the camera cloud services. Callers: the device
 * start-up, activation, network configuration, reset, bound devices, MQTT
 * application, timer tasks and the online log. */
#ifndef WS_DB_GW_H
#define WS_DB_GW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OPRT_WD_NOT_FOUND    (-901)
#define OPRT_WD_PARSE_FAILED (-802)
#define OPRT_WD_WRONG_KIND   (-803)
#define OPRT_WD_WRITE_FAILED (-934)
#define OPRT_WD_READ_FAILED  (-935)

/* Field types of a descriptor. */
enum {
    WD_T_INT8 = 0,
    WD_T_UINT8 = 1,
    WD_T_INT16 = 2,
    WD_T_UINT16 = 3,
    WD_T_INT32 = 4,
    WD_T_BOOL = 5,    /* 32-bit word */
    WD_T_STRING = 6,  /* NUL-terminated text in a buffer of len bytes */
    WD_T_RAW = 7,     /* len bytes, base64 in the text */
};

typedef struct {
    const char* key;
    uint8_t type;
    void* value;
    uint16_t len;
} WdFieldDesc;

typedef struct {
    char uuid[26];
    char auth_key[33];
    char ap_ssid[33];
    char ap_passwd[65];
    char country_code[8];
    int prod_test;
} gw_base_if_t;

typedef struct {
    uint8_t nc_tp;
    uint8_t md;
    char ssid[33];
    char passwd[65];
    uint8_t random;
    uint8_t stat;
    char token[9];
    char region[3];
    char reg_key[5];
} gw_wsm_if_t;

typedef struct {
    uint8_t tp;
    char ver[21];
} gw_attr_t;

typedef struct {
    uint8_t abi;
    char id[26];
    char swv[21];
    char bv[21];
    char pv[21];
    char lpv[21];
    char cadv[21];
    char cdv[21];
    char pk[17];
    char dev_swv[21];
    char s_id[17];
    uint8_t dtp;
    uint8_t attr_num;
    gw_attr_t attr[4];
    uint8_t sync;
} gw_desc_if_t;

typedef struct {
    char key[17];
    char lckey[17];
    char h_url[129];
    char hs_url[129];
    char hs_psk[129];
    char mqm_url[129];
    char mqs_url[129];
    char mq_url[129];
    char time_z[11];
    char s_time_z[257];
    char wx_app_id[33];
    char wx_uuid[33];
} gw_actv_if_t;

typedef struct {
    char id[26];
    char sw_ver[21];
    char s_id[17];
    char pk[17];
    int uddd;
    uint8_t tp;
    int bind;
    int sync;
    uint8_t attr_num;
    gw_attr_t attr[4];
} dev_desc_if_t;

int ws_db_init(const char* path, const uint8_t* key, uint32_t keyLen);
int ws_db_deinit(void);

int wd_common_write(const char* key, const uint8_t* value, uint32_t len);
int wd_common_read(const char* key, uint8_t** value, uint32_t* len);
int wd_common_free_data(void* value);
int wd_common_delete(const char* key);
int wd_common_fuzzy_delete(const char* prefix);

/* Text "{"k":v,...,"k":v }" (strings escaped as JSON), Malloc'd; length
 * without the NUL. -3 no memory; -1 unknown type; -2 bad arguments. */
int wd_serialize_fields(const WdFieldDesc* descs, uint32_t count, char** out, uint32_t* outLen);
int wd_free_serialized(char* text);
/* 0; -802 not a JSON object; -803 a member of the wrong kind; -1 a value out
 * of range or too long, or bad base64. Missing members are cleared. */
int wd_deserialize_fields(const char* text, WdFieldDesc* descs, uint32_t count);

int wd_gw_base_if_write(const gw_base_if_t* r);
int wd_gw_base_if_read(gw_base_if_t* r);
int wd_gw_wsm_write(const gw_wsm_if_t* r);
int wd_gw_wsm_read(gw_wsm_if_t* r);
int wd_gw_desc_if_write(const gw_desc_if_t* r);
int wd_gw_desc_if_read(gw_desc_if_t* r);
int wd_gw_actv_if_write(const gw_actv_if_t* r);
int wd_gw_actv_if_read(gw_actv_if_t* r);
int wd_dev_if_write(const dev_desc_if_t* r);
int wd_dev_if_read(uint32_t* index, dev_desc_if_t* r);
int wd_dev_if_delete(const char* id);
int wd_dev_if_delete_all(void);
int wd_dev_schema_write(const char* schemaId, const char* text);
int wd_dev_schema_read(const char* schemaId, char** text);
int wd_dev_schema_delete(const char* schemaId);
int ws_db_user_param_write(const uint8_t* data, uint32_t len);
int ws_db_user_param_read(uint8_t** data, uint32_t* len);

#ifdef __cplusplus
}
#endif
#endif
