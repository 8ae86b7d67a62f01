/* The camera's own cloud HTTPS API calls: storage and P2P configuration,
 * the P2P password, cloud-recording events, AI detection and face reports,
 * preset points and one call with a caller-given API name; and the skills
 * text that activation and the versions sync send. Each call is one signed
 * request through the SDK's internal API (iot_httpc_common_post_buf) with
 * the device id of the device control record. Used by the camera cloud
 * services; the caller owns and frees every JSON result.
 *
 * Results: -2 a missing argument or an unknown type (nothing is sent), -3
 * no memory, else the result of the signed request. Texts the caller gives
 * as values (the password) are escaped into the JSON, never pasted. */
#ifndef IPC_HTTPC_H
#define IPC_HTTPC_H

#include <stdint.h>

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IPC_SDK_VERSION "4.8.9"

int httpc_ipc_oss_storage_cfg_get_v10(const char* devid, const char* json, cJSON** result);
int http_ipc_oss_storage_cfg_get(const char* json, cJSON** result);
int httpc_ipc_p2p_cfg_get_v20(const char* devid, int type, cJSON** result);
int http_ipc_p2p_cfg_get(int type, cJSON** result);
int httpc_ipc_p2p_passwd_update_v10(const char* devid, const char* passwd, cJSON** result);
int http_ipc_p2p_passwd_update(const char* passwd, cJSON** result);
/* type 0 upload start, 1 upload stop, 2 event report. */
int httpc_ipc_cloud_storage_event_notify_v10(const char* devid, int type, const char* msg,
                                             cJSON** result);
int http_ipc_cloud_storage_event_notify(int type, const char* msg, cJSON** result);
int httpc_ipc_get_self_oss_info_v10(const char* devid, int with_video, cJSON** result);
/* type 0 "HumanDetect", 1 "Preset". */
int httpc_ipc_storage_config_get_v2(const char* devid, int type, cJSON** result);
int http_ipc_storage_config_get(cJSON** result);
int httpc_ipc_ai_config_get_v1(const char* devid, cJSON** result);
int httpc_ipc_ai_config_get_v2(const char* devid, int type, cJSON** result);
int http_ipc_ai_config_get(cJSON** result);
int httpc_ipc_ai_storage_config_get_v2(const char* devid, cJSON** result);
int http_ipc_ai_storage_config_get(cJSON** result);
/* No result; flag must be non-zero. */
int httpc_ipc_ai_detect_msg_report_v1(const char* devid, const char* msg, int flag);
int http_ipc_ai_detect_msg_report(const char* msg, int flag);
int httpc_ipc_ai_face_storage_config_get_v3(const char* devid, cJSON** result);
int http_ipc_ai_face_storage_config_get(cJSON** result);
int httpc_ipc_ai_face_all_get_v2(const char* devid, cJSON** result);
int httpc_ipc_ai_face_signed_report_v2(const char* devid, const char* msg);
int httpc_ipc_ai_new_face_report_v2(const char* devid, const char* msg, cJSON** result);
/* type 0 all samples, 1 signed report, 2 new stranger; other types 0. */
int http_ipc_ai_face_op(int type, const char* msg, cJSON** result);
/* type 0 add, 1 delete, 2 list. */
int httpc_ipc_preset_set(const char* devid, int type, const char* msg, cJSON** result);
int http_ipc_preset_add(const char* msg, cJSON** result);
int http_ipc_preset_delete(const char* msg, cJSON** result);
int http_ipc_preset_list(const char* msg, cJSON** result);
int http_gw_ipc_custom_msg(const char* api, const char* ver, const char* msg, cJSON** result);

/* Appends the skills text to the text in out (size bytes); the new length,
 * or -2 when it does not fit. */
int ipc_skill_append(char* out, uint32_t size);
/* The activation's skill member in a Malloc'ed 256-byte buffer; its
 * length, 0 when the buffer cannot be allocated. */
int ipc_skill_param_make(char** out);
/* The skill result of the activation answer, or NULL. */
void iot_http_active_parse_skill_cb(const cJSON* skill);

#ifdef __cplusplus
}
#endif
#endif
