/* The signed cloud HTTPS API: every request of the device to the cloud's
 * "/d.json" endpoint is signed (MD5 over the sorted query parameters and a
 * key), carries its JSON data AES-128-ECB encrypted under the same key, and
 * its answer is verified against its own signature, decrypted and reduced to
 * a "result" object or an error code. Before activation the key is the
 * auth key and the device is named by its uuid; afterwards the secret key
 * of the activation and the device id. Callers: the device control
 * (activation, upgrade, reset), the MQTT application, the cloud timers, the
 * online log, the camera API calls and the camera cloud services.
 *
 * A keyed answer is accepted only with a valid signature (a plain "e":false
 * answer to a keyed call is refused), and the device clock is set only from
 * the signed time of a verified answer. Answers are capped at
 * IOT_HTTPC_RESP_MAX bytes. Query values are percent-encoded in the URL; the
 * signature covers the values themselves. */
#ifndef IOT_HTTPC_H
#define IOT_HTTPC_H

#include <stddef.h>
#include <stdint.h>
#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OPRT_CR_HTTP_URL_H_FAILED    (-716)
#define OPRT_HTTPC_RECV_FAILED       (-918) /* read error, or answer over the cap */
#define OPRT_HTTPC_CONTENT_SHORT     (-932) /* body shorter than its length */
#define OPRT_HTTPC_JSON_PARSE_FAILED (-802)
#define OPRT_HTTPC_JSON_MEMBER       (-803) /* a required member is missing */
#define OPRT_HTTPC_GW_NOT_EXISTS     (-927)
#define OPRT_HTTPC_ERR_UNKNOWN       (-933)
#define OPRT_HTTPC_DEV_ID_ILLEGAL    (-946)
#define OPRT_HTTPC_DEV_RESET_FACTORY (-947)
#define OPRT_HTTPC_API_VER_WRONG     (-948)
#define OPRT_HTTPC_DEV_ALREADY_BIND  (-949)
#define OPRT_HTTPC_STORAGE_ORDER     (-2002)
#define OPRT_HTTPC_REMOTE_RUN_FAILED (-2006)
#define OPRT_HTTPC_DEVICE_REMOVED    (-2007)
#define OPRT_HTTPC_SIGNATURE_ERROR   (-2008)
#define OPRT_HTTPC_DEV_IS_NOT_WRONG  (-2009)
#define OPRT_HTTPC_WORK_NO_EXISTS    (-2010)

/* Largest answer body the device takes in (chunked or not). */
#define IOT_HTTPC_RESP_MAX (1024u * 1024u)
/* Room a data buffer must have past its text for the time field. */
#define IOT_HTTPC_TIME_ROOM 20

/* ---- request and answer (one signed call) ---- */

/* (base URL, API name, version or NULL, uuid or NULL, key, device id or
 * NULL, JSON data buffer or NULL, its size, other text or NULL, result out
 * or NULL). 0 with the detached "result" item in *result (caller deletes
 * it; NULL when the answer had none). Codes above, of http_inf.h and of
 * the AES functions; -2 for a missing key, no room for the time field or a
 * data text that is not a JSON object (nothing is sent). */
int __iot_common_post(const char* url, const char* api, const char* ver, const char* uuid,
                      const char* key, const char* devid, char* data, uint32_t data_size,
                      const char* other, cJSON** result);
/* With the URL of http_url and the key gw_ai.key. */
int httpc_common_post_buf(const char* api, const char* ver, const char* uuid, const char* devid,
                          char* data, uint32_t data_size, const char* other, cJSON** result);
/* The data text copied into a buffer with room for the time field. */
int httpc_common_post(const char* api, const char* ver, const char* uuid, const char* devid,
                      const char* data, const char* other, cJSON** result);
const char* http_url(void);
/* As http_url; choosing the https URL also asks the TLS client for the
 * cloud's cipher suites. */
const char* http_active_url(void);
int httpc_err_code_get(const char* name);
int httpc_storage_err_code_get(const char* name);

/* The full request URL (base, "?", sorted parameters, "&sign=" last) for
 * time t, written into out (NUL-terminated). 0; -2 bad arguments or out too
 * small; builder codes. */
int iot_httpc_make_url(const char* url, const char* api, const char* ver, const char* uuid,
                       const char* key, const char* devid, const char* other, uint32_t t,
                       char* out, size_t out_size);
/* Judges one answer body (len bytes) of a call signed with key (NULL: an
 * unkeyed call). 0 and *result as __iot_common_post; *server_t receives the
 * signed server time when the answer was verified (else it is left alone),
 * *has_t says whether it was. Codes as __iot_common_post's answer side. */
int iot_httpc_parse_resp(const char* body, size_t len, const char* key, cJSON** result,
                         uint32_t* server_t, int* has_t);

/* ---- API calls of the device (url, device name, key first) ---- */

int httpc_gw_get_urlcfg_v41(const char* url, const char* uuid, const char* auth_key,
                            const char* token, const char* region, cJSON** result);
int httpc_gw_region_cfg_get_v10(const char* url, const char* devid, const char* key,
                                const char* region, cJSON** result);
int httpc_gw_active_v41(const char* url, const char* uuid, const char* auth_key, cJSON** result);
int httpc_gw_timer_v40(const char* url, const char* devid, const char* key, int offset, int limit,
                       cJSON** result);
int httpc_gw_timer_cnt_v40(const char* url, const char* devid, const char* key,
                           int last_fetch_time, cJSON** result);
int httpc_gw_reset_v40(const char* url, const char* devid, const char* key);
int httpc_get_gw_upgrd_if_v42(const char* url, const char* devid, const char* key, int type,
                              cJSON** result);
int httpc_get_dev_upgrd_if_v42(const char* url, const char* devid, const char* key,
                               const char* sub_id, int type, cJSON** result);
int httpc_gw_upgrd_stat_update_v41(const char* url, const char* devid, const char* key, int type,
                                   int status);
int httpc_dev_upgrd_stat_update_v41(const char* url, const char* devid, const char* key,
                                    const char* sub_id, int status, int type);
int httpc_get_self_fw_ug_info_v42(const char* url, const char* devid, const char* key,
                                  const char* sub_id, cJSON** result);
int httpc_gw_update_if_v41(const char* url, const char* devid, const char* key,
                           const char* versions);
int httpc_dynamic_cfg_get_v10(const char* url, const char* devid, const char* key,
                              cJSON** result);
int httpc_dynamic_cfg_ack_v10(const char* url, const char* devid, const char* key,
                              const char* ack_id);
int httpc_put_rst_log_v10(const char* url, const char* devid, const char* key, const char* text);
int httpc_dev_update_skill_v10(const char* url, const char* devid, const char* key,
                               const char* sub_id, const char* skill);
int httpc_get_self_oss_info_v30(const char* url, const char* devid, const char* key, int type,
                                cJSON** result);
int httpc_gw_upload_timer_log_v10(const char* url, const char* devid, const char* key,
                                  const char* json);
int httpc_gw_put_cloud_config_v10(const char* url, const char* devid, const char* key,
                                  const char* json);
int httpc_gw_property_save_v10(const char* url, const char* devid, const char* key,
                               const char* json);
int httpc_gw_delete_status_get_v10(const char* url, const char* devid, const char* key,
                                   cJSON** result);
int httpc_get_restriction_config_v10(const char* url, const char* devid, const char* key,
                                     cJSON** result);
int httpc_iot_certificate_get_v10(const char* domain, cJSON** result);
/* The certificate request in the shape of the camera cloud services' CA
 * cache fetcher (cloud_ca_fetch_fn): 0 and the base64 DER text of the
 * host's CA (Malloc'd, NULL when the answer had none) in *result. */
int http_iot_ca_fetch(const char* host, char** result);
int httpc_iot_cloud_storage_encrypt_key_get(cJSON** result);
int http_get_dev_token_create(cJSON** result);

/* Creates the "http" log sequence of the request layer with the online log
 * service's error callback (once) and keeps it for the cloud calls: 0, or
 * the creation's error. */
int http_log_seq_start(void);

/* Wrappers over gw_cntl_t (URL of http_url, gw_if.id, gw_ai.key). */
int http_gw_timer(int offset, int limit, cJSON** result);
int http_gw_timer_cnt(int last_fetch_time, cJSON** result);
int http_gw_reset(void);
int http_gw_check_upgrade_info(int type, cJSON** result);
int http_device_check_upgrade_info_by_devid(const char* sub_id, int type, cJSON** result);
int http_gw_upgrd_stat_update(int type, int status);
int http_dev_upgrd_stat_update(const char* sub_id, int status, int type);
int http_get_self_fw_ug_info(const char* sub_id, cJSON** result);
int http_gw_update_version_v41(void);
int http_dynamic_cfg_get(cJSON** result);
int http_dynamic_cfg_ack(const char* ack_id);
int http_put_rst_log(void);
int http_dev_update_skill(const char* sub_id, const char* skill);
int http_get_self_oss_info(int type, cJSON** result);
int http_upload_timer_log(const char* json);
int http_put_cloud_config(const char* json);
int http_gw_property_save(const char* json);
/* status: 0 present, 1 the cloud does not know the device, 2 reset or
 * expired. */
int http_gw_get_delete_status(int* status);
int http_get_restriction_config(cJSON** result);

/* URL configuration: fetches the cloud endpoints into gw_ai (and stores
 * gw_ai in the device database). */
int http_gw_get_cloud_url(void);
void http_gw_set_default_url(void);
/* Activation: the result object is the caller's (interpreted by the
 * activation of the device control). */
int http_gw_active_v41(cJSON** result);
/* Takes an activation result: devId, secKey, localKey and schemaId (each
 * of [A-Za-z0-9_-] only) and schema go into gw_cntl_t and the records
 * "gw_di", the schema and "gw_ai". 0; -1 a member missing or malformed
 * (nothing changed); database codes. */
int http_gw_active_result_store(const cJSON* result);
/* The document URL of a region (the deployment table). */
const char* http_region_doc_url(const char* region);
/* Points every region at one document URL (tests and the demo run their
 * own cloud); NULL restores the deployment table. */
void http_set_region_doc_url(const char* url);

/* Log report: (source path, line, type 1 SDK log, 2 P2P log, other plain;
 * format, values). */
int httpc_ipc_log_up_init(void);
int httpc_ipc_log_up(const char* path, int line, int type, const char* fmt, ...);

/* ---- file download with range resume ---- */

/* (user object, total length, file position, buffer, bytes available,
 * remaining bytes out) -> 0 to go on. */
typedef int (*http_get_file_data_cb)(void* user, uint32_t total_len, uint32_t file_pos,
                                     const uint8_t* buf, uint32_t len, uint32_t* remain_len);

/* (URL, buffer size, data callback, user object, total length, HMAC key,
 * key length, digest out of 32 bytes). The digest is HMAC-SHA-256 under the
 * key of the upper-case hex SHA-256 of every consumed byte. A resumed
 * attempt must be answered with the asked range; a server without ranges
 * is used once in full mode only before any byte was delivered. Bytes past
 * total_len are never handed over. 0; -2 bad arguments; -3 no memory;
 * -719, -918, -932 or the callback's code. */
int httpc_get_file_v10(const char* url, uint32_t buf_size, http_get_file_data_cb cb, void* user,
                       uint32_t total_len, const uint8_t* hmac_key, uint32_t key_len,
                       uint8_t digest[32]);
int http_get_file(const char* url, uint32_t buf_size, http_get_file_data_cb cb, void* user,
                  uint32_t total_len, const uint8_t* hmac_key, uint32_t key_len,
                  uint8_t digest[32]);
/* The wait between attempts (default SleepMs); NULL restores it. */
typedef void (*http_file_sleep_fn)(uint32_t ms);
void http_file_set_sleep(http_file_sleep_fn fn);

#ifdef __cplusplus
}
#endif
#endif
