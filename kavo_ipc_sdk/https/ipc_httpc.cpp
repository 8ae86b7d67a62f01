// The camera's cloud HTTPS API calls (see ipc_httpc.h).
#include "ipc_httpc.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "gw_cntl.h"
#include "iot_com_api.h"
#include "kavo_ipc_ring_buffer.h"
#include "mem_pool.h"
#include "uni_log.h"

namespace {

// Returns true for a null pointer after logging its name. Callers chain the checks with ||, so
// only the first missing argument is logged and no request is made.
bool Missing(const void* p, const char* name)
{
    if (p != nullptr) return false;
    PR_ERR("%s is null", name);
    return true;
}

// Returns the id as a string of its own, so the wrappers can pass DevId().c_str() directly: the
// temporary lives until the whole call expression ends. That pointer is never null, so the devid
// check in the called function always passes for it.
std::string DevId()
{
    gw_keys_t k{};
    gw_cntl_get_keys(&k);
    return k.id;
}

// One signed call; data NULL sends none. The text goes into a zero-filled
// buffer with room for the request's time field.
int Post(const char* api, const char* ver, const char* devid, const char* data, cJSON** result)
{
    // Reached when the caller has no parameters: httpc_ipc_ai_config_get_v1 passes null on
    // purpose, and the storage configuration calls hand on whatever json they were given.
    if (data == nullptr) {
        return iot_httpc_common_post_buf(api, ver, nullptr, devid, nullptr, 0, nullptr, result);
    }
    // The 30 extra bytes cover the terminating zero as well as the added field. The call below
    // receives this full buffer size, not the text length: a text of 20 characters is passed with
    // size 50.
    const size_t size = strlen(data) + 30;
    auto* buf = static_cast<char*>(Malloc(size));
    if (buf == nullptr) {
        PR_ERR("Malloc Fail.");
        return OPRT_MALLOC_FAILED;
    }
    memset(buf, 0, size);
    // size - 30 is the text length again; the terminator is not copied but comes from the zero
    // fill.
    memcpy(buf, data, size - 30);
    int ret = iot_httpc_common_post_buf(api, ver, nullptr, devid, buf,
                                        static_cast<uint32_t>(size), nullptr, result);
    // The copy is released whether or not the request succeeded; data stays the caller's.
    Free(buf);
    return ret;
}

// TypeText("Preset") gives {"type":"Preset"}. Nothing is escaped, so the word must hold no quotes
// or backslashes; the callers pass fixed words.
std::string TypeText(const char* type)
{
    return std::string("{\"type\":\"") + type + "\"}";
}

// The number goes out unquoted: TypeNum(1) gives {"type":1}.
std::string TypeNum(int type) { return "{\"type\":" + std::to_string(type) + "}"; }

}  // namespace

extern "C" int httpc_ipc_oss_storage_cfg_get_v10(const char* devid, const char* json,
                                                 cJSON** result)
{
    // json is deliberately not checked, because Post accepts null as a request without data.
    if (Missing(devid, "gw_id") || Missing(result, "result")) return OPRT_INVALID_PARM;
    return Post("kavo.device.ipc.storage.config.get", "1.0", devid, json, result);
}

extern "C" int http_ipc_oss_storage_cfg_get(const char* json, cJSON** result)
{
    return httpc_ipc_oss_storage_cfg_get_v10(DevId().c_str(), json, result);
}

extern "C" int httpc_ipc_p2p_cfg_get_v20(const char* devid, int type, cJSON** result)
{
    if (Missing(devid, "gw_id") || Missing(result, "result")) return OPRT_INVALID_PARM;
    // The temporary string from TypeNum stays alive until Post returns, and Post works on its own
    // copy, so no pointer to it is needed later.
    return Post("kavo.device.ipc.p2p.config.get", "2.0", devid, TypeNum(type).c_str(), result);
}

extern "C" int http_ipc_p2p_cfg_get(int type, cJSON** result)
{
    return httpc_ipc_p2p_cfg_get_v20(DevId().c_str(), type, result);
}

// Wraps the password in a JSON object, prints it, and sends the text only if it is short enough.
// Each exit releases what was allocated up to that point.
extern "C" int httpc_ipc_p2p_passwd_update_v10(const char* devid, const char* passwd,
                                               cJSON** result)
{
    if (Missing(devid, "gw_id") || Missing(passwd, "p2p_passwd") || Missing(result, "result")) {
        return OPRT_INVALID_PARM;
    }
    cJSON* o = cJSON_CreateObject();
    // cJSON escapes quotes and control characters in the password, which joining strings as
    // TypeText does would not. cJSON_Delete accepts null, so one branch serves both a failed
    // create and a failed add.
    if (o == nullptr || cJSON_AddStringToObject(o, "password", passwd) == nullptr) {
        cJSON_Delete(o);
        return OPRT_MALLOC_FAILED;
    }
    char* text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (text == nullptr) return OPRT_MALLOC_FAILED;
    int ret = OPRT_INVALID_PARM;
    // The limit applies to the printed text, not the password. The frame {"password":""} takes 15
    // characters, so at most 112 remain, and each escaped quote or backslash uses two of them.
    if (strlen(text) < 128) {
        ret = Post("kavo.device.ipc.password.update", "1.0", devid, text, result);
    } else {
        PR_ERR("p2p password too long");
    }
    memset(text, 0, strlen(text));
    cJSON_free(text);
    return ret;
}

extern "C" int http_ipc_p2p_passwd_update(const char* passwd, cJSON** result)
{
    return httpc_ipc_p2p_passwd_update_v10(DevId().c_str(), passwd, result);
}

extern "C" int httpc_ipc_cloud_storage_event_notify_v10(const char* devid, int type,
                                                        const char* msg, cJSON** result)
{
    // The position is the type value: 0 start, 1 stop, 2 event report. Keep the order and the
    // range check below in step with this list.
    static const char* const kApis[] = {"kavo.device.ipc.media.storage.notify.upload.start",
                                        "kavo.device.ipc.media.storage.notify.upload.stop",
                                        "kavo.device.ipc.media.storage.report.event"};
    if (Missing(devid, "gw_id") || Missing(msg, "cloud_msg") || Missing(result, "result")) {
        return OPRT_INVALID_PARM;
    }
    if (type < 0 || type > 2) {
        PR_ERR("cloud storage notify type %d unknown", type);
        return OPRT_INVALID_PARM;
    }
    return Post(kApis[type], "1.0", devid, msg, result);
}

extern "C" int http_ipc_cloud_storage_event_notify(int type, const char* msg, cJSON** result)
{
    return httpc_ipc_cloud_storage_event_notify_v10(DevId().c_str(), type, msg, result);
}

extern "C" int httpc_ipc_get_self_oss_info_v10(const char* devid, int with_video, cJSON** result)
{
    if (Missing(devid, "gw_id") || Missing(result, "result")) return OPRT_INVALID_PARM;
    // The flag travels as a quoted word, not a JSON boolean: a nonzero with_video gives
    // {"withVideoDataStorage":"true"}.
    const std::string data = std::string("{\"withVideoDataStorage\":\"") +
                             (with_video ? "true" : "false") + "\"}";
    return Post("kavo.device.storage.config.get", "1.1", devid, data.c_str(), result);
}

extern "C" int httpc_ipc_storage_config_get_v2(const char* devid, int type, cJSON** result)
{
    if (Missing(devid, "gw_id") || Missing(result, "result")) return OPRT_INVALID_PARM;
    // Only two types are known here; without this check any value other than 0 would be sent as
    // "Preset".
    if (type != 0 && type != 1) {
        PR_ERR("storage config type %d unknown", type);
        return OPRT_INVALID_PARM;
    }
    return Post("kavo.device.storage.config.get", "2.1", devid,
                TypeText(type == 0 ? "HumanDetect" : "Preset").c_str(), result);
}

extern "C" int http_ipc_storage_config_get(cJSON** result)
{
    // Type 1 asks for the "Preset" configuration.
    return httpc_ipc_storage_config_get_v2(DevId().c_str(), 1, result);
}

extern "C" int httpc_ipc_ai_config_get_v1(const char* devid, cJSON** result)
{
    if (Missing(devid, "gw_id") || Missing(result, "result")) return OPRT_INVALID_PARM;
    // Version 1.0 is asked without data; the 2.0 variant below sends a type number under the same
    // API name.
    return Post("kavo.device.ai.config.get", "1.0", devid, nullptr, result);
}

extern "C" int httpc_ipc_ai_config_get_v2(const char* devid, int type, cJSON** result)
{
    if (Missing(devid, "gw_id") || Missing(result, "result")) return OPRT_INVALID_PARM;
    return Post("kavo.device.ai.config.get", "2.0", devid, TypeNum(type).c_str(), result);
}

extern "C" int http_ipc_ai_config_get(cJSON** result)
{
    return httpc_ipc_ai_config_get_v2(DevId().c_str(), 1, result);
}

extern "C" int httpc_ipc_ai_storage_config_get_v2(const char* devid, cJSON** result)
{
    if (Missing(devid, "gw_id") || Missing(result, "result")) return OPRT_INVALID_PARM;
    // Same API and version as httpc_ipc_storage_config_get_v2; only the type word selects a
    // different configuration.
    return Post("kavo.device.storage.config.get", "2.1", devid, TypeText("Ai").c_str(), result);
}

extern "C" int http_ipc_ai_storage_config_get(cJSON** result)
{
    return httpc_ipc_ai_storage_config_get_v2(DevId().c_str(), result);
}

extern "C" int httpc_ipc_ai_detect_msg_report_v1(const char* devid, const char* msg, int flag)
{
    if (Missing(devid, "gw_id") || Missing(msg, "msg")) return OPRT_INVALID_PARM;
    // A flag of 0 is refused and logged as a missing result, although no result pointer exists in
    // this call.
    if (flag == 0) {
        PR_ERR("%s is null", "result");
        return OPRT_INVALID_PARM;
    }
    // No result is requested, so the caller learns only the return code.
    return Post("kavo.device.ai.detect.result.report", "1.0", devid, msg, nullptr);
}

extern "C" int http_ipc_ai_detect_msg_report(const char* msg, int flag)
{
    return httpc_ipc_ai_detect_msg_report_v1(DevId().c_str(), msg, flag);
}

extern "C" int httpc_ipc_ai_face_storage_config_get_v3(const char* devid, cJSON** result)
{
    if (Missing(devid, "gw_id") || Missing(result, "result")) return OPRT_INVALID_PARM;
    // The face configuration uses the shared storage API at version 3.1, not the 2.1 of the other
    // type words.
    return Post("kavo.device.storage.config.get", "3.1", devid, TypeText("FaceDetect").c_str(),
                result);
}

extern "C" int http_ipc_ai_face_storage_config_get(cJSON** result)
{
    return httpc_ipc_ai_face_storage_config_get_v3(DevId().c_str(), result);
}

extern "C" int httpc_ipc_ai_face_all_get_v2(const char* devid, cJSON** result)
{
    if (Missing(devid, "gw_id") || Missing(result, "result")) return OPRT_INVALID_PARM;
    // A failed create needs no check of its own: the cJSON add functions tolerate a null object
    // and printing it returns null, which is caught below.
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "v", 2);
    cJSON_AddStringToObject(o, "devId", devid);
    char* text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (text == nullptr) return OPRT_MALLOC_FAILED;
    int ret = Post("kavo.device.ai.face.aquaintance.sample.get", "2.0", devid, text, result);
    cJSON_free(text);
    return ret;
}

extern "C" int httpc_ipc_ai_face_signed_report_v2(const char* devid, const char* msg)
{
    if (Missing(devid, "gw_id") || Missing(msg, "msg")) return OPRT_INVALID_PARM;
    return Post("kavo.device.ai.face.report", "2.0", devid, msg, nullptr);
}

extern "C" int httpc_ipc_ai_new_face_report_v2(const char* devid, const char* msg, cJSON** result)
{
    if (Missing(devid, "gw_id") || Missing(msg, "msg") || Missing(result, "result")) {
        return OPRT_INVALID_PARM;
    }
    return Post("kavo.device.ai.face.new.stranger.report", "2.0", devid, msg, result);
}

// Dispatches on type: 0 fetches the samples and ignores msg, 1 reports a message and leaves result
// untouched, 2 needs both msg and result.
extern "C" int http_ipc_ai_face_op(int type, const char* msg, cJSON** result)
{
    // Held in a named string so that its pointer stays valid for whichever call the switch picks.
    const std::string id = DevId();
    switch (type) {
        case 0: return httpc_ipc_ai_face_all_get_v2(id.c_str(), result);
        case 1: return httpc_ipc_ai_face_signed_report_v2(id.c_str(), msg);
        case 2: return httpc_ipc_ai_new_face_report_v2(id.c_str(), msg, result);
        // An unknown type counts as success although nothing is sent, and result keeps its earlier
        // value.
        default: return OPRT_OK;
    }
}

extern "C" int httpc_ipc_preset_set(const char* devid, int type, const char* msg, cJSON** result)
{
    // Indexed by type: 0 add, 1 delete, 2 list. The range check must stay ahead of the first use
    // of the index, which is the debug line.
    static const char* const kApis[] = {"kavo.device.ipc.memory.point.add",
                                        "kavo.device.ipc.memory.point.delete",
                                        "kavo.device.ipc.memory.point.list"};
    if (Missing(devid, "gw_id") || Missing(msg, "preset_msg") || Missing(result, "result")) {
        return OPRT_INVALID_PARM;
    }
    if (type < 0 || type > 2) {
        PR_ERR("preset type %d unknown", type);
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("interface %s, message %s", kApis[type], msg);
    // Adding uses version 2.0 of its API, while delete and list use 1.0.
    return Post(kApis[type], type == 0 ? "2.0" : "1.0", devid, msg, result);
}

extern "C" int http_ipc_preset_add(const char* msg, cJSON** result)
{
    return httpc_ipc_preset_set(DevId().c_str(), 0, msg, result);
}

extern "C" int http_ipc_preset_delete(const char* msg, cJSON** result)
{
    return httpc_ipc_preset_set(DevId().c_str(), 1, msg, result);
}

extern "C" int http_ipc_preset_list(const char* msg, cJSON** result)
{
    // Listing needs a non-null msg too, since httpc_ipc_preset_set checks it for every type.
    return httpc_ipc_preset_set(DevId().c_str(), 2, msg, result);
}

extern "C" int http_gw_ipc_custom_msg(const char* api, const char* ver, const char* msg,
                                      cJSON** result)
{
    // Unlike the fixed calls above, the API name and version come from the caller, so they are
    // checked as well. msg is required here, so this path never takes the branch of Post without
    // data.
    if (api == nullptr || ver == nullptr || msg == nullptr) {
        PR_ERR("NULL input");
        return OPRT_INVALID_PARM;
    }
    if (Missing(result, "result")) return OPRT_INVALID_PARM;
    const int ret = Post(api, ver, DevId().c_str(), msg, result);
    if (ret == OPRT_MALLOC_FAILED) PR_ERR("Malloc fail");
    return ret;
}

// Appends the skill object to the text already in out and returns the new total length, not the
// number of characters added. The backslashes before the quotes are part of the output, so the
// text can sit inside a JSON string.
extern "C" int ipc_skill_append(char* out, uint32_t size)
{
    if (out == nullptr) return OPRT_INVALID_PARM;
    char skills[200];
    snprintf(skills, sizeof skills,
             "{\\\"localStorage\\\":1,\\\"cloudStorage\\\":1,\\\"cloudStorage\\\":1,"
             "\\\"webrtc\\\":3,\\\"video_num\\\":%d,\\\"sdk_version\\\":\\\"%s\\\"}",
             kavo_ipc_ring_buffer_count_inited(), IPC_SDK_VERSION);
    // out must already hold text, if only an empty one. Without a terminator within size bytes,
    // have equals size and the check below refuses the append.
    const size_t have = strnlen(out, size);
    // The 1 is for the terminator. On refusal out is left unchanged.
    if (have + strlen(skills) + 1 > size) return OPRT_INVALID_PARM;
    memcpy(out + have, skills, strlen(skills) + 1);
    return static_cast<int>(have + strlen(skills));
}

// Builds the type and skill text in a new buffer and returns its length. On success the caller
// owns *out; every failure returns 0 and leaves *out untouched.
extern "C" int ipc_skill_param_make(char** out)
{
    if (out == nullptr) return 0;
    constexpr uint32_t kSize = 256;
    auto* buf = static_cast<char*>(Malloc(kSize));
    if (buf == nullptr) return 0;
    snprintf(buf, kSize, "{\\\"type\\\":%d,\\\"skill\\\":", 4);
    // Passing one byte less than the buffer holds keeps room for the closing brace: the text is at
    // most 254 characters, so brace and terminator end exactly at byte 256.
    if (ipc_skill_append(buf, kSize - 1) < 0) {
        Free(buf);
        return 0;
    }
    strcat(buf, "}");
    *out = buf;
    return static_cast<int>(strlen(buf));
}

extern "C" void iot_http_active_parse_skill_cb(const cJSON* skill)
{
    // Looking up the item before the null check works because cJSON_GetObjectItem returns null for
    // a null object. A p2pId that is absent or not a string is passed over without a message.
    const cJSON* id = cJSON_GetObjectItem(skill, "p2pId");
    if (skill == nullptr) {
        PR_DEBUG("no skill_result return");
    } else if (cJSON_IsString(id)) {
        PR_DEBUG("skillResult p2pId:[%s]", id->valuestring);
    }
}
