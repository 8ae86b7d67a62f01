// The device's cloud API calls after activation (device id and secret key):
// timers, upgrade, versions, dynamic configuration, skills, storage, logs.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "uni_system.h"
#include "gw_cntl.h"
#include "iot_httpc.h"
#include "iot_json.h"
#include "kavo_tls.h"
#include "uni_log.h"
#include "uni_string.h"
#include "uni_time.h"

namespace {

using Json = IotJson;

// True means the pointer is null and the caller has to stop; the name goes to the log to show
// which argument it was. An empty string passes, since just null is caught.
bool Missing(const void* p, const char* name)
{
    if (p != nullptr) return false;
    PR_ERR("%s is null", name);
    return true;
}

// One signed call with the caller's JSON text (or none); the text is copied
// into a zero-filled buffer with room for the time field.
int Post(const char* url, const char* api, const char* ver, const char* devid, const char* key,
         const char* data, cJSON** result)
{
    if (Missing(url, "url") || Missing(devid, "gw_id") || Missing(key, "active_key")) {
        return OPRT_INVALID_PARM;
    }
    // Without data, __iot_common_post makes a body that holds just the time, such as {"t":100}. It
    // takes key before devid, while the helpers here take devid before key; all are const char*,
    // so a swap would compile.
    if (data == nullptr) return __iot_common_post(url, api, ver, nullptr, key, devid, nullptr, 0, nullptr, result);
    // AddTimeField writes into the text, hence the copy. The longest field, ,"t":4294967295} with
    // its terminator, takes 17 bytes counted from the old closing brace, so 32 spare bytes hold
    // it. The zero fill also ends the text, because the memcpy leaves out the terminator.
    std::vector<char> buf(strlen(data) + 32, '\0');
    memcpy(buf.data(), data, strlen(data));
    // The size passed is that of the whole buffer, not of the text, because AddTimeField works out
    // the spare room as size minus text length.
    return __iot_common_post(url, api, ver, nullptr, key, devid, buf.data(),
                             static_cast<uint32_t>(buf.size()), nullptr, result);
}

// The data object printed by cJSON (outside text is escaped by the builder).
int PostObj(const char* url, const char* api, const char* ver, const char* devid, const char* key,
            cJSON* obj, cJSON** result)
{
    // Takes over obj on every path, so callers can build an object, hand it in and never free it.
    Json owner(obj);
    std::string text = IotJsonText(obj);
    // An empty print counts as a failed allocation. An object without fields is no such case, as
    // cJSON prints it as {}.
    if (text.empty()) return OPRT_MALLOC_FAILED;
    return Post(url, api, ver, devid, key, text.c_str(), result);
}

// A caller's own JSON text, version "1.0", no result.
int PostText(const char* url, const char* api, const char* devid, const char* key,
             const char* json)
{
    // The text has to be a JSON object. AddTimeField cuts trailing spaces and newlines and then
    // wants { at the start and } at the end, so an array such as [1] is refused with
    // OPRT_INVALID_PARM.
    if (Missing(json, "data")) return OPRT_INVALID_PARM;
    return Post(url, api, "1.0", devid, key, json, nullptr);
}

// Obj, Str and Num build a request from the inside out: the innermost call runs first, so its
// field comes first in the text. Str and Num hand a null object through, so a chain needs no check
// in the middle.
cJSON* Obj() { return cJSON_CreateObject(); }

cJSON* Str(cJSON* o, const char* k, const char* v)
{
    // A null value goes out as an empty string. Calls for which null must be an error check it
    // with Missing before they get here.
    if (o != nullptr) cJSON_AddStringToObject(o, k, v != nullptr ? v : "");
    return o;
}

cJSON* Num(cJSON* o, const char* k, int v)
{
    if (o != nullptr) cJSON_AddNumberToObject(o, k, v);
    return o;
}

// For API fields that carry numbers as strings: 20 goes out as "20" in quotes, where Num would
// send it bare.
std::string Quoted(int v) { return std::to_string(v); }

// Id and Key read the control record anew on each call, so a changed id or key is picked up by the
// next request.
const char* Id() { return get_gw_cntl()->gw_if.id; }
const char* Key() { return get_gw_cntl()->gw_ai.key; }

// The facade's wrapper: cloud cipher suites, then the buffer form.
int FacadePost(const char* api, cJSON* obj, cJSON** result)
{
    // Taken before the result check, so that an object built by the caller is freed on the early
    // return too.
    Json owner(obj);
    if (Missing(result, "result")) return OPRT_INVALID_PARM;
    kavo_tls_set_load_cert(1);
    // A call without fields starts from {}, which AddTimeField turns into {"t":100}, with no comma
    // because the object was empty.
    std::string text = obj != nullptr ? IotJsonText(obj) : "{}";
    if (text.empty()) return OPRT_MALLOC_FAILED;
    std::vector<char> buf(text.size() + 32, '\0');
    memcpy(buf.data(), text.data(), text.size());
    return httpc_common_post_buf(api, "1.0", nullptr, Id(), buf.data(),
                                 static_cast<uint32_t>(buf.size()), nullptr, result);
}

// Shared state of the log report calls. An empty buf means that httpc_ipc_log_up_init has not run
// yet; mu guards buf and stays locked while a report is being sent.
struct LogUp {
    std::mutex mu;
    std::vector<char> buf;
};

LogUp& LogState()
{
    // Created on first use. C++11 makes this initialisation thread-safe, so two threads arriving
    // together still get one object.
    static LogUp s;
    return s;
}

}  // namespace

// Returns from the enclosing function, so it fits only functions with an int result. Use it before
// a cJSON object is built, as the calls below do; otherwise the early return would leak that
// object.
#define NEED_RESULT(r) \
    if (Missing((r), "result")) return OPRT_INVALID_PARM

extern "C" int httpc_gw_timer_v40(const char* url, const char* devid, const char* key, int offset,
                                  int limit, cJSON** result)
{
    NEED_RESULT(result);
    // Both numbers travel as strings: offset 0 and limit 10 give "offset":"0","limit":"10" after
    // devId.
    cJSON* o = Str(Str(Str(Obj(), "devId", devid), "offset", Quoted(offset).c_str()), "limit",
                   Quoted(limit).c_str());
    return PostObj(url, "kavo.device.timer.get", "4.0", devid, key, o, result);
}

extern "C" int httpc_gw_timer_cnt_v40(const char* url, const char* devid, const char* key,
                                      int last_fetch_time, cJSON** result)
{
    NEED_RESULT(result);
    cJSON* o = Str(Str(Obj(), "devId", devid), "lastFetchTime", Quoted(last_fetch_time).c_str());
    return PostObj(url, "kavo.device.timer.count", "4.0", devid, key, o, result);
}

extern "C" int httpc_gw_region_cfg_get_v10(const char* url, const char* devid, const char* key,
                                           const char* region, cJSON** result)
{
    NEED_RESULT(result);
    // A null region is not refused; Str sends it as an empty string. The env value is fixed.
    cJSON* o = Str(Str(Obj(), "region", region), "env", "prod");
    return PostObj(url, "kavo.device.region.config.get", "1.0", devid, key, o, result);
}

extern "C" int httpc_gw_reset_v40(const char* url, const char* devid, const char* key)
{
    // No fields and no result: the body holds just the time, and the return code is all the caller
    // learns.
    return Post(url, "kavo.device.reset", "4.0", devid, key, nullptr, nullptr);
}

extern "C" int httpc_get_gw_upgrd_if_v42(const char* url, const char* devid, const char* key,
                                         int type, cJSON** result)
{
    NEED_RESULT(result);
    return PostObj(url, "kavo.device.upgrade.get", "4.2", devid, key, Num(Obj(), "type", type),
                   result);
}

// Calls the same cloud API as httpc_get_gw_upgrd_if_v42. The added subId is the only difference
// between the two requests, which is why a null sub_id is refused here and not sent as an empty
// string.
extern "C" int httpc_get_dev_upgrd_if_v42(const char* url, const char* devid, const char* key,
                                          const char* sub_id, int type, cJSON** result)
{
    NEED_RESULT(result);
    if (Missing(sub_id, "sub_id")) return OPRT_INVALID_PARM;
    cJSON* o = Num(Str(Obj(), "subId", sub_id), "type", type);
    return PostObj(url, "kavo.device.upgrade.get", "4.2", devid, key, o, result);
}

extern "C" int httpc_gw_upgrd_stat_update_v41(const char* url, const char* devid, const char* key,
                                              int type, int status)
{
    cJSON* o = Num(Num(Obj(), "type", type), "upgradeStatus", status);
    return PostObj(url, "kavo.device.upgrade.status.update", "4.1", devid, key, o, nullptr);
}

// Here status comes before type, while httpc_gw_upgrd_stat_update_v41 takes type first. Both are
// int, so the compiler does not notice a swap.
extern "C" int httpc_dev_upgrd_stat_update_v41(const char* url, const char* devid,
                                               const char* key, const char* sub_id, int status,
                                               int type)
{
    if (Missing(sub_id, "sub_id")) return OPRT_INVALID_PARM;
    cJSON* o = Num(Num(Str(Obj(), "subId", sub_id), "upgradeStatus", status), "type", type);
    return PostObj(url, "kavo.device.upgrade.status.update", "4.1", devid, key, o, nullptr);
}

extern "C" int httpc_get_self_fw_ug_info_v42(const char* url, const char* devid, const char* key,
                                             const char* sub_id, cJSON** result)
{
    NEED_RESULT(result);
    cJSON* o = Obj();
    // A null sub_id is sent as an explicit JSON null, so the field stays in the request.
    // httpc_dev_update_skill_v10 leaves the field out in the same case.
    if (o != nullptr) {
        if (sub_id != nullptr) cJSON_AddStringToObject(o, "subId", sub_id);
        else cJSON_AddNullToObject(o, "subId");
    }
    return PostObj(url, "kavo.device.upgrade.silent.get", "4.2", devid, key, o, result);
}

extern "C" int httpc_gw_update_if_v41(const char* url, const char* devid, const char* key,
                                      const char* versions)
{
    if (Missing(versions, "versions")) return OPRT_INVALID_PARM;
    // The versions text becomes one JSON string value. If it holds JSON itself, its quotes are
    // escaped and it is not nested as an object or array.
    return PostObj(url, "kavo.device.versions.update", "4.1", devid, key,
                   Str(Obj(), "versions", versions), nullptr);
}

// On success *result belongs to the caller, who frees it with cJSON_Delete. It can be null even
// then, if the answer has no result field.
extern "C" int httpc_dynamic_cfg_get_v10(const char* url, const char* devid, const char* key,
                                         cJSON** result)
{
    NEED_RESULT(result);
    return Post(url, "kavo.device.dynamic.config.get", "1.0", devid, key, nullptr, result);
}

extern "C" int httpc_dynamic_cfg_ack_v10(const char* url, const char* devid, const char* key,
                                         const char* ack_id)
{
    if (Missing(ack_id, "ack_id")) return OPRT_INVALID_PARM;
    return PostObj(url, "kavo.device.dynamic.config.ack", "1.0", devid, key,
                   Str(Obj(), "ackId", ack_id), nullptr);
}

extern "C" int httpc_put_rst_log_v10(const char* url, const char* devid, const char* key,
                                     const char* text)
{
    if (Missing(text, "data")) return OPRT_INVALID_PARM;
    // With a null version, iot_httpc_make_url leaves the v parameter out of both the query and the
    // signed text.
    return PostObj(url, "quor.online.debug.log", nullptr, devid, key, Str(Obj(), "data", text),
                   nullptr);
}

extern "C" int httpc_dev_update_skill_v10(const char* url, const char* devid, const char* key,
                                          const char* sub_id, const char* skill)
{
    if (Missing(skill, "skill")) return OPRT_INVALID_PARM;
    cJSON* o = Obj();
    // Str returns the object it was given, so ignoring the return value loses nothing; o still
    // points to the same object.
    if (sub_id != nullptr) Str(o, "subId", sub_id);
    return PostObj(url, "kavo.device.skill.update", "1.0", devid, key, Str(o, "skill", skill),
                   nullptr);
}

extern "C" int httpc_get_self_oss_info_v30(const char* url, const char* devid, const char* key,
                                           int type, cJSON** result)
{
    NEED_RESULT(result);
    // Type 1 selects MediaStor; every other value, 0 and negative ones included, falls to Motion.
    cJSON* o = Str(Obj(), "type", type == 1 ? "MediaStor" : "Motion");
    return PostObj(url, "kavo.device.storage.config.get", "3.1", devid, key, o, result);
}

extern "C" int httpc_gw_upload_timer_log_v10(const char* url, const char* devid, const char* key,
                                             const char* json)
{
    return PostText(url, "kavo.device.timer.log.upload", devid, key, json);
}

extern "C" int httpc_gw_put_cloud_config_v10(const char* url, const char* devid, const char* key,
                                             const char* json)
{
    return PostText(url, "kavo.device.construction.config.upload", devid, key, json);
}

extern "C" int httpc_gw_property_save_v10(const char* url, const char* devid, const char* key,
                                          const char* json)
{
    return PostText(url, "kavo.device.property.save", devid, key, json);
}

extern "C" int httpc_gw_delete_status_get_v10(const char* url, const char* devid, const char* key,
                                              cJSON** result)
{
    NEED_RESULT(result);
    return Post(url, "kavo.device.delete.status.get", "1.0", devid, key, nullptr, result);
}

extern "C" int httpc_get_restriction_config_v10(const char* url, const char* devid,
                                                const char* key, cJSON** result)
{
    NEED_RESULT(result);
    return Post(url, "kavo.device.restriction.config.get", "1.0", devid, key, nullptr, result);
}

extern "C" int httpc_iot_certificate_get_v10(const char* domain, cJSON** result)
{
    if (Missing(domain, "domain")) return OPRT_INVALID_PARM;
    return FacadePost("kavo.device.domain.certificate.get", Str(Obj(), "domain", domain), result);
}

// Gives back the certificate text as a copy made by uni_strdup, which the caller owns. OPRT_OK
// does not promise a text: if the answer's result is not a string, *result stays null.
extern "C" int http_iot_ca_fetch(const char* host, char** result)
{
    if (Missing(result, "result")) return OPRT_INVALID_PARM;
    *result = nullptr;
    cJSON* raw = nullptr;
    int ret = httpc_iot_certificate_get_v10(host, &raw);
    // Holds the answer before ret is looked at, so it is freed on each way out. The text has to be
    // copied because valuestring is freed together with raw.
    Json owner(raw);
    if (ret != 0) return ret;
    if (cJSON_IsString(raw)) {
        *result = uni_strdup(raw->valuestring);
        if (*result == nullptr) return OPRT_MALLOC_FAILED;
    }
    return OPRT_OK;
}

extern "C" int httpc_iot_cloud_storage_encrypt_key_get(cJSON** result)
{
    return FacadePost("kavo.device.ipc.storage.secret.get", nullptr, result);
}

extern "C" int http_get_dev_token_create(cJSON** result)
{
    return FacadePost("kavo.device.token.create", nullptr, result);
}

// ---- wrappers over the device control record ----

extern "C" int http_gw_timer(int offset, int limit, cJSON** result)
{
    // The plain wrappers from here on fill in the URL, id and key from the control record and
    // leave argument checks to the call they forward to.
    return httpc_gw_timer_v40(http_url(), Id(), Key(), offset, limit, result);
}

extern "C" int http_gw_timer_cnt(int last_fetch_time, cJSON** result)
{
    return httpc_gw_timer_cnt_v40(http_url(), Id(), Key(), last_fetch_time, result);
}

extern "C" int http_gw_reset(void) { return httpc_gw_reset_v40(http_url(), Id(), Key()); }

extern "C" int http_gw_check_upgrade_info(int type, cJSON** result)
{
    return httpc_get_gw_upgrd_if_v42(http_url(), Id(), Key(), type, result);
}

extern "C" int http_device_check_upgrade_info_by_devid(const char* sub_id, int type,
                                                       cJSON** result)
{
    return httpc_get_dev_upgrd_if_v42(http_url(), Id(), Key(), sub_id, type, result);
}

extern "C" int http_gw_upgrd_stat_update(int type, int status)
{
    return httpc_gw_upgrd_stat_update_v41(http_url(), Id(), Key(), type, status);
}

extern "C" int http_dev_upgrd_stat_update(const char* sub_id, int status, int type)
{
    return httpc_dev_upgrd_stat_update_v41(http_url(), Id(), Key(), sub_id, status, type);
}

extern "C" int http_get_self_fw_ug_info(const char* sub_id, cJSON** result)
{
    return httpc_get_self_fw_ug_info_v42(http_url(), Id(), Key(), sub_id, result);
}

extern "C" int http_dynamic_cfg_get(cJSON** result)
{
    return httpc_dynamic_cfg_get_v10(http_url(), Id(), Key(), result);
}

extern "C" int http_dynamic_cfg_ack(const char* ack_id)
{
    return httpc_dynamic_cfg_ack_v10(http_url(), Id(), Key(), ack_id);
}

extern "C" int http_put_rst_log(void)
{
    const char* reason = GetResetReason();
    // httpc_put_rst_log_v10 refuses a null text, so a null reason is turned into an empty string
    // and the report still goes ahead.
    return httpc_put_rst_log_v10(http_url(), Id(), Key(), reason != nullptr ? reason : "");
}

extern "C" int http_dev_update_skill(const char* sub_id, const char* skill)
{
    return httpc_dev_update_skill_v10(http_url(), Id(), Key(), sub_id, skill);
}

extern "C" int http_get_self_oss_info(int type, cJSON** result)
{
    return httpc_get_self_oss_info_v30(http_url(), Id(), Key(), type, result);
}

extern "C" int http_upload_timer_log(const char* json)
{
    return httpc_gw_upload_timer_log_v10(http_url(), Id(), Key(), json);
}

extern "C" int http_put_cloud_config(const char* json)
{
    return httpc_gw_put_cloud_config_v10(http_url(), Id(), Key(), json);
}

extern "C" int http_gw_property_save(const char* json)
{
    return httpc_gw_property_save_v10(http_url(), Id(), Key(), json);
}

extern "C" int http_get_restriction_config(cJSON** result)
{
    return httpc_get_restriction_config_v10(http_url(), Id(), Key(), result);
}

// Turns the return code of the cloud call into a status: 0 for success, 1 for a gateway that does
// not exist, 2 for a factory reset. With another error *status keeps its old value and the code is
// returned.
extern "C" int http_gw_get_delete_status(int* status)
{
    if (Missing(status, "status")) return OPRT_INVALID_PARM;
    // The call insists on a place for the result, so it gets one, and the object is deleted
    // unread. cJSON_Delete accepts the null that remains when there was none.
    cJSON* result = nullptr;
    int ret = httpc_gw_delete_status_get_v10(http_url(), Id(), Key(), &result);
    cJSON_Delete(result);
    // MapError gives DEVICE_HAS_RESET_FACTORY and EXPIRE the same code, so status 2 stands for
    // both.
    if (ret == 0) *status = 0;
    else if (ret == OPRT_HTTPC_GW_NOT_EXISTS) *status = 1;
    else if (ret == OPRT_HTTPC_DEV_RESET_FACTORY) *status = 2;
    else {
        PR_ERR("httpc_gw_delete_status_get_v10 error:%d", ret);
        return ret;
    }
    PR_NOTICE("delete status:%d", *status);
    return OPRT_OK;
}

// ---- log report ----

extern "C" int httpc_ipc_log_up_init(void)
{
    std::lock_guard<std::mutex> lk(LogState().mu);
    // A repeated init keeps the existing buffer. The 5120 bytes limit a report: its printed JSON
    // and the room for the time field must fit together.
    if (LogState().buf.empty()) LogState().buf.resize(5120);
    return OPRT_OK;
}

// Formats the message, wraps it in a JSON object and posts it from the shared buffer.
// httpc_ipc_log_up_init must have run before, or the call returns OPRT_INVALID_PARM.
extern "C" int httpc_ipc_log_up(const char* path, int line, int type, const char* fmt, ...)
{
    if (fmt == nullptr) return OPRT_INVALID_PARM;
    // Stays locked through the network call, because AddTimeField edits the shared buffer and the
    // request is encrypted from it. A report from another thread waits that long.
    std::lock_guard<std::mutex> lk(LogState().mu);
    std::vector<char>& buf = LogState().buf;
    if (buf.empty()) return OPRT_INVALID_PARM;
    char msg[4096];
    va_list ap;
    va_start(ap, fmt);
    // A longer message is cut to 4095 characters plus the terminator. The cut is not reported, as
    // n is tested only for a formatting error.
    int n = vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (n < 0) return OPRT_LOG_EMPTY;
    std::string text;
    const char* kind = nullptr;
    // Type 1 gets a header with local time, file name and line. Type 2 goes out without a header
    // under its own kind, and other values send no type field at all.
    if (type == 1) {
        POSIX_TM_S tm{};
        uni_get_local_tm(&tm);
        const char* file = "Null";
        if (path != nullptr) {
            const char* s = strrchr(path, '/');
            const char* b = strrchr(path, '\\');
            file = std::max(s, b) != nullptr ? std::max(s, b) + 1 : path;
        }
        char head[128];
        // tm_mon counts from 0, so January prints as 01. A very long file name makes snprintf cut
        // the header at 127 characters instead of overrunning head.
        snprintf(head, sizeof head, "[%02d-%02d %02d:%02d:%02d %s][%s:%d] ", tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, "KAVO", file, line);
        text = std::string(head) + msg;
        kind = "ipc_log";
    } else {
        text = msg;
        if (type == 2) kind = "kavo_p2p_log";
    }
    Json o(cJSON_CreateObject());
    if (!o) return OPRT_MALLOC_FAILED;
    if (kind != nullptr) cJSON_AddStringToObject(o.get(), "type", kind);
    cJSON_AddStringToObject(o.get(), "data", text.c_str());
    std::string js = IotJsonText(o.get());
    if (js.empty()) return OPRT_MALLOC_FAILED;
    // Escaping can make the JSON much longer than msg: a quote or a newline takes two bytes, and
    // some control characters six. A 4095-character message may therefore exceed 5120 bytes, and
    // it is refused before the buffer is touched.
    if (js.size() + IOT_HTTPC_TIME_ROOM > buf.size()) return OPRT_COM_ERROR;
    // The buffer still holds the previous report. After one of 300 bytes, a new one of 100 would
    // run on into old text and AddTimeField would find the wrong end; the zeros give the new text
    // its terminator.
    memset(buf.data(), 0, buf.size());
    memcpy(buf.data(), js.data(), js.size());
    return __iot_common_post(http_url(), "kavo.device.log.report", "1.0", nullptr, Key(), Id(),
                             buf.data(), static_cast<uint32_t>(buf.size()), nullptr, nullptr);
}
