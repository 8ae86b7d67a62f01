/* The IoT SDK's internal API for the camera cloud services: thin
 * forwarders to the device records, the JSON field serialisation, the MQTT
 * handler table, the signed HTTPS requests (with the TLS certificate flag
 * set first), the TLS settings, the token binding and the versions sync
 * request. The unbinding with a pairing mode (iot_wf_gw_unactive_custom_mode)
 * lives in gw_reset.h. */
#ifndef IOT_COM_API_H
#define IOT_COM_API_H

#include <stdint.h>

#include <cjson/cJSON.h>

#include "gw_reset.h"
#include "mqc_app.h"
#include "ws_db_gw.h"

#ifdef __cplusplus
extern "C" {
#endif

int iot_httpc_common_post_buf(const char* api, const char* ver, const char* uuid,
                              const char* devid, char* data, uint32_t data_size,
                              const char* other, cJSON** result);
int iot_httpc_common_post(const char* api, const char* ver, const char* uuid, const char* devid,
                          const char* data, const char* other, cJSON** result);
int iot_mqc_app_register_cb(int mq_pro, mqc_handler_fn handler);
int iot_wd_common_write(const char* key, const uint8_t* value, uint32_t len);
int iot_wd_common_read(const char* key, uint8_t** value, uint32_t* len);
int iot_wd_common_free_data(void* value);
int iot_wd_common_delete(const char* key);
int iot_wd_gw_desc_if_read(gw_desc_if_t* r);
int iot_wd_serialize(const WdFieldDesc* descs, uint32_t count, char** out, uint32_t* out_len);
int iot_wd_free_serialized(char* text);
int iot_wd_deserialize(const char* text, WdFieldDesc* descs, uint32_t count);
int iot_put_cloud_config(const char* json);
/* gw_user_token_bind. */
int iot_gw_user_token_bind(const char* token);
/* gw_set_need_if_sync: the versions are reported again. */
int iot_gw_if_sync_request(void);
/* Verification stays required: a lower mode is refused. The mode in effect. */
int iot_tls_set_verify_mode(int mode);
int iot_tls_crt_parse(void* chain, const uint8_t* buf, uint32_t len, const char* host);

#ifdef __cplusplus
}
#endif
#endif
