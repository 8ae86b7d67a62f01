// The camera SDK's service calls over the IoT core: upgrade start and
// progress, the cloud-synchronised clock, data-point reports, Wi-Fi
// credentials of a direct-connect message and the log level.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include <cjson/cJSON.h>

#include "gw_nw_cfg.h"
#include "gw_upgrade.h"
#include "iot_httpc.h"
#include "kavo_iot_api.h"
#include "kavo_ipc_sdk.h"
#include "smart_frame.h"
#include "uni_log.h"

namespace {

// The last progress report, shared by all callers and guarded by mu. While sent is false the first
// report goes out whatever its value.
struct Progress {
    std::mutex mu;
    bool sent = false;
    uint32_t percent = 0;
    TIME_T time = 0;
};
Progress& TheProgress()
{
    static Progress p;
    return p;
}

// Set after the first successful direct connect and not cleared here, so credentials are applied
// once per run.
std::atomic<bool> g_direct_applied{false};

// Fills both outputs even when the clock is not synchronised, so the return value alone tells
// whether they can be relied on. uni_time_is_synced gives 0 for a synchronised clock.
int ReadServiceTime(TIME_T* utc, int* zone)
{
    *utc = uni_get_posix_time();
    int z = 0;
    uni_get_time_zone_secs(&z);
    *zone = z;
    PR_DEBUG("ipc get service time %d %d", static_cast<int>(*utc), z);
    return uni_time_is_synced() == 0 ? OPRT_OK : OPRT_COM_ERROR;
}

}  // namespace

extern "C" int kavo_ipc_upgrade_start(const fw_info_t* fw, gw_ug_data_fn data_cb,
                                      gw_ug_notify_fn notify_cb, void* priv)
{
    return kavo_iot_upgrade_gw(fw, data_cb, notify_cb, priv, 0, 0);
}

extern "C" int kavo_ipc_upgrade_progress_report(uint32_t percent)
{
    if (percent > 100) {
        PR_ERR("invalid percent %d.\n", static_cast<int>(percent));
        return OPRT_COM_ERROR;
    }
    Progress& p = TheProgress();
    const TIME_T now = uni_get_posix_time();
    {
        std::lock_guard<std::mutex> lk(p.mu);
        // Computed as signed numbers, because a percentage that falls, as when a download
        // restarts, would wrap around if subtracted unsigned.
        const int diff = static_cast<int>(percent) - static_cast<int>(p.percent);
        // Limits the traffic: after 40 was sent, 47 within the same second is dropped but 48 goes
        // out, being a step of more than 7. From 95 on each increase is sent, so the end of the
        // download is not swallowed.
        const bool due = !p.sent || now - p.time > 1 || diff > 7 || diff < -7 ||
                         (percent >= 95 && percent > p.percent);
        if (!due) return OPRT_OK;
        // The state is updated under the lock and the report is sent after releasing it, so a slow
        // send does not block other callers. A report that then fails still counts as sent.
        p.sent = true;
        p.percent = percent;
        p.time = now;
    }
    PR_NOTICE("mqtt report download percent:%d \n", static_cast<int>(percent));
    const int ret = kavo_iot_dev_upgd_progress_rept(percent, nullptr, gw_fw_tp_chg(0));
    if (ret != OPRT_OK) PR_ERR("kavo_iot_dev_upgd_progress_rept err:%d", ret);
    return OPRT_OK;
}

extern "C" int kavo_ipc_get_service_time(TIME_T* utc, int* zone)
{
    if (utc == nullptr || zone == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    return ReadServiceTime(utc, zone);
}

extern "C" int kavo_ipc_get_service_time_force(TIME_T* utc, int* zone)
{
    if (utc == nullptr || zone == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    int ret = ReadServiceTime(utc, zone);
    if (ret != OPRT_OK) {
        PR_NOTICE("no service time now, force sync");
        cJSON* result = nullptr;
        // Only the synchronising effect of this request is wanted, so its reply is deleted unread
        // and the clock is read again afterwards. If it is still not synchronised, the second read
        // returns the error.
        ret = http_gw_timer_cnt(0, &result);
        cJSON_Delete(result);
        if (ret != OPRT_OK) return ret;
        ret = ReadServiceTime(utc, zone);
    }
    PR_NOTICE("got service time %d %d", static_cast<int>(*utc), *zone);
    return ret;
}

extern "C" int kavo_ipc_get_utc_time(TIME_T* utc)
{
    if (utc == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    *utc = uni_get_posix_time();
    return OPRT_OK;
}

extern "C" int kavo_ipc_get_local_time(TIME_T utc, ipc_local_tm_t* out)
{
    if (out == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    POSIX_TM_S tm{};
    uni_posix_to_local_tm(utc, &tm);
    out->tm_sec = tm.tm_sec;
    out->tm_min = tm.tm_min;
    out->tm_hour = tm.tm_hour;
    out->tm_mday = tm.tm_mday;
    // The source structure follows the C convention of months from 0 and years since 1900; the
    // output uses calendar numbers, so month 0 and year 124 become 1 and 2024.
    out->tm_mon = tm.tm_mon + 1;
    out->tm_year = tm.tm_year + 1900;
    out->tm_wday = tm.tm_wday;
    return OPRT_OK;
}

extern "C" int kavo_ipc_check_in_dls(TIME_T utc, int* out)
{
    if (out == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    *out = uni_is_in_summer_time(utc);
    return OPRT_OK;
}

extern "C" int kavo_ipc_dp_report(const char* dev_id, uint8_t dp_id, uint8_t type,
                                  const void* value, uint32_t count)
{
    if (value == nullptr) {
        PR_ERR("input error");
        return OPRT_COM_ERROR;
    }
    obj_dp_t dp{};
    dp.dpid = dp_id;
    dp.type = type;
    dp.time = 0;
    switch (type) {
    case 0:
    case 1:
    case 4:
        // These types read a whole int, so value must point to one; a pointer to a single byte
        // would be read past its end.
        dp.value.dp_value = *static_cast<const int*>(value);
        break;
    case 2:
        dp.value.dp_str = const_cast<char*>(static_cast<const char*>(value));
        break;
    case 3:
        // This type arrives as decimal text, not as an int: "2" becomes 2, and text without a
        // leading number becomes 0.
        dp.value.dp_enum = static_cast<uint32_t>(atoi(static_cast<const char*>(value)));
        break;
    default:
        PR_ERR("type[%d] not support", type);
        return OPRT_COM_ERROR;
    }
    return dev_report_dp_json_async(dev_id, &dp, count, 1);
}

extern "C" int kavo_ipc_direct_connect(const char* json, int source)
{
    if (source != 0) return OPRT_INVALID_PARM;
    PR_NOTICE("Source:%d", source);
    // Once credentials have been applied, further messages return OPRT_OK without being parsed, so
    // even a malformed one succeeds.
    if (g_direct_applied.load()) return OPRT_OK;
    cJSON* root = json != nullptr ? cJSON_Parse(json) : nullptr;
    if (root == nullptr) {
        PR_ERR("cJSON_Parse error");
        return -802;
    }
    const cJSON* s = cJSON_GetObjectItemCaseSensitive(root, "s");
    const cJSON* t = cJSON_GetObjectItemCaseSensitive(root, "t");
    const cJSON* p = cJSON_GetObjectItemCaseSensitive(root, "p");
    if (!cJSON_IsString(s) || !cJSON_IsString(t)) {
        PR_ERR("data format error");
        cJSON_Delete(root);
        return -803;
    }
    // A missing, non-string or empty p all become null, so the Wi-Fi call sees a single form for
    // no password.
    const char* passwd =
        cJSON_IsString(p) && p->valuestring[0] != '\0' ? p->valuestring : nullptr;
    PR_NOTICE("ssid:%s", s->valuestring);
    const int ret = gw_wifi_user_cfg(s->valuestring, passwd, t->valuestring);
    // The strings passed to gw_wifi_user_cfg point into this tree, so it must not be deleted
    // before that call returns.
    cJSON_Delete(root);
    if (ret != OPRT_OK) {
        PR_ERR("gw_wifi_user_cfg err %d", ret);
        return ret;
    }
    // Set only on success, so a failed attempt can be repeated with a new message.
    g_direct_applied = true;
    return OPRT_OK;
}

extern "C" int kavo_ipc_set_log_level(int level)
{
    return kavo_iot_set_log_attr(level);
}
