// The IoT SDK facade (see kavo_iot_api.h).
#include "kavo_iot_api.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "adapter_platform.h"
#include "board/key_data.h"
#include "log_serv.h"
#include "module.h"
#include "mqc_app.h"
#include "smart_frame.h"
#include "kavo_tls.h"
#include "uni_log.h"
#include "uni_system.h"
#include "work_queue.h"
#include "ws_db_gw.h"

namespace {

// Brings the SDK up step by step and stops at the first step that fails: platform, encrypted
// database, smart frame, log service, work queue, TLS. The database step reads its key from the
// board's key store, or makes and stores one when there is no entry. Most other functions forward
// to the MQTT, logging, version or data-point code, and the sub-device functions share one helper
// that logs and fails. The platform name saved during start-up is later printed in the version
// banner.
constexpr int kDbKeyLen = 16;
// Set only after adapter_platform_init succeeds, so a failed platform start is tried again by the
// next call.
std::atomic<bool> g_platform_up{false};

// The banner names the toolchain the caller gave to the initialisation.
std::mutex g_info_mu;
char g_info[384];
char g_platform[KAVO_IOT_PLATFORM_MAX + 1];

// The database key: 16 random bytes made on the device's first start and
// kept in the board's key store, so it is the same at every start and no
// two devices share it.
int DbKey(uint8_t key[kDbKeyLen])
{
    char buf[kDbKeyLen];
    int len = 0;
    int ret = key_data_read(KAVO_IOT_DB_KEY_ENTRY, buf, sizeof buf, &len);
    if (ret == KEY_DATA_OK && len == kDbKeyLen) {
        memcpy(key, buf, kDbKeyLen);
        return OPRT_OK;
    }
    // Only a missing entry leads to a new key. A read error, or an entry of another length such as
    // 12 bytes, ends here instead: overwriting the entry would lose the key an existing database
    // was written with.
    if (ret != KEY_DATA_ENOENT) {
        PR_ERR("db key unreadable %d %d", ret, len);
        return OPRT_COM_ERROR;
    }
    // Four rounds of four bytes fill the 16. kDbKeyLen must stay a multiple of 4, or the last copy
    // would run past the key.
    for (int i = 0; i < kDbKeyLen; i += 4) {
        const uint32_t r = RandomU32();  // the OS CSPRNG
        memcpy(key + i, &r, 4);
    }
    // The key is handed out only once it is stored. A database opened with an unsaved key could
    // not be opened again after a restart.
    ret = key_data_write(KAVO_IOT_DB_KEY_ENTRY, reinterpret_cast<const char*>(key), kDbKeyLen);
    if (ret != KEY_DATA_OK) {
        PR_ERR("db key not stored %d", ret);
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

int InitDbEncrypted(const char* path)
{
    PR_LOG_AT(LOG_LEVEL_DEBUG, "init fs. Path: %s ", path);
    // The store's flush timers and every later service run on the system
    // timer and the common module: both are made here if still missing.
    int ret = cmmod_init();
    if (ret != OPRT_OK) return ret;
    uint8_t key[kDbKeyLen];
    ret = DbKey(key);
    if (ret != OPRT_OK) return ret;
    ret = ws_db_init(path, key, kDbKeyLen);
    memset(key, 0, sizeof key);
    return ret;
}

// The log line carries the file and line of this helper, so the name passed in is what tells which
// stub was called. Each stub passes __func__.
int SubdevOff(const char* name)
{
    LogFormatOutput(nullptr, LOG_LEVEL_ERR, __FILE__, __LINE__, name, "%s",
                    "ENABLE_SUBDEVICE is not enabled when build");
    return OPRT_COM_ERROR;
}

}  // namespace

// Apart from the platform start, every step is run again when this is called again, so each must
// accept a repeated call; kx_work_queue_init, for one, returns OPRT_OK when its queue exists.
// param may be NULL.
extern "C" int kavo_iot_init_params(const char* fs_storge_path, const kavo_iot_init_param_t* param)
{
    // The platform start-up runs once per process; a later call (after a
    // failed step) goes on with the steps after it.
    if (!g_platform_up.load()) {
        int ret = adapter_platform_init(const_cast<kavo_iot_init_param_t*>(param));
        if (ret != OPRT_OK) {
            PR_ERR("adapter_platform_init err %d", ret);
            return ret;
        }
        g_platform_up = true;
    }
    int ret;
    // Checked after the platform start, so a call with a NULL path still leaves the platform up. A
    // second call with a valid path then goes straight to the database.
    if (fs_storge_path == nullptr) {
        PR_ERR("NULL fs_storge_path");
        ret = OPRT_INVALID_PARM;
    } else {
        ret = InitDbEncrypted(fs_storge_path);
    }
    if (ret != OPRT_OK) {
        PR_ERR("db init fails %d", ret);
        return ret;
    }
    if ((ret = smart_frame_init()) != OPRT_OK) {
        PR_ERR("smart frame init fails %d", ret);
        return ret;
    }
    // The name is cut to 47 characters plus the terminator. The local copy is what log_serv_init
    // gets, so g_info_mu need not be held during that call. Both buffers have the same size, which
    // the memcpy relies on.
    char platform[KAVO_IOT_PLATFORM_MAX + 1] = {};
    if (param != nullptr) {
        snprintf(platform, sizeof platform, "%s", param->platform);
        std::lock_guard<std::mutex> lk(g_info_mu);
        memcpy(g_platform, platform, sizeof platform);
    }
    if ((ret = log_serv_init(param != nullptr ? platform : nullptr, fs_storge_path)) != OPRT_OK) {
        PR_ERR("log_serv_init err %d", ret);
        return ret;
    }
    if ((ret = kx_work_queue_init()) != OPRT_OK) {
        PR_ERR("kx_work_queue init fails %d", ret);
        return ret;
    }
    if ((ret = kavo_tls_init()) != OPRT_OK) {
        PR_ERR("kavo tls init fails %d", ret);
        return ret;
    }
    return OPRT_OK;
}

extern "C" const char* kavo_iot_get_sdk_info(void)
{
    std::lock_guard<std::mutex> lk(g_info_mu);
    // With a full 47-character platform name the text stays below 300 of the 384 bytes; check the
    // size again when adding lines. The result points to this static buffer, so the caller must
    // not free it, and the next call writes it anew.
    snprintf(g_info, sizeof g_info,
             "< IPC SDK Version:4.8.9 >\r\n"
             "< IOT SDK Version:4.1.1 BS:30.01_PT:2.2_LAN:3.3_CAD:1.0.1_CD:1.0.0 >\r\n"
             "< ENABLE_ECHO_SHOW:0 ENABLE_CHROMECAST:0 ENABLE_CLOUD_STORAGE:1 >\r\n"
             "< BUILD AT:2021_05_26_17_58_12 BY linux_wifi_wired FOR %s >\r\n",
             g_platform);
    return g_info;
}

extern "C" int kavo_iot_get_wakeup_data(uint8_t* buf, uint32_t* len)
{
    return mqc_get_wakeup_data(buf, len);
}
extern "C" int kavo_iot_book_wakeup_topic(void) { return mqc_book_wakeup_topic(); }
extern "C" int kavo_iot_book_additional_topic(const char* topic)
{
    return mqc_book_additional_topic(topic);
}
extern "C" int kavo_iot_get_mqtt_socket_fd(void) { return mqc_get_mqtt_socket_fd(); }
extern "C" int kavo_iot_send_mqtt_msg(int protocol, const char* data)
{
    return mqc_send_mqtt_msg(protocol, data);
}
extern "C" int kavo_iot_send_mqtt_msg_with_topic(const char* topic, int protocol, const char* data)
{
    return mqc_send_mqtt_msg_with_topic(topic, protocol, data);
}
extern "C" int kavo_iot_set_log_attr(int level) { return LogSetDefaultLevel(level); }
extern "C" int kavo_iot_set_log_file(const char* path)
{
    if (path == nullptr) return OPRT_INVALID_PARM;
    // Append mode creates a missing file and keeps the lines of earlier runs.
    FILE* fp = fopen(path, "a");
    if (fp == nullptr) return OPRT_COM_ERROR;
    // Line by line: the file holds every line written so far when the
    // cloud asks for it or the device stops.
    setvbuf(fp, nullptr, _IOLBF, 0);
    // The stream is handed to the logger and stays open; closing it here would leave the logger
    // with a dead stream.
    return LogSetUserFile(fp);
}
extern "C" int kavo_iot_set_log_ms(int flag) { return LogSetMsStamp(flag); }

extern "C" int kavo_iot_gw_version_update(int kind, const char* version)
{
    return gw_update_version(kind, version);
}

extern "C" void kavo_iot_set_pre_gw_ug_cb(gw_pre_ug_fn fn) { gw_set_pre_ug_cb(fn); }

// Returns a C++ smart pointer, so unlike its neighbours it has no C linkage. The reference also
// keeps the device entry alive.
DpRef kavo_iot_get_dp_desc(const char* dev_id, uint8_t dp_id) { return get_dev_dp_cntl(dev_id, dp_id); }

DpRef kavo_iot_get_dp_prop_value(const char* dev_id, uint8_t dp_id)
{
    DpRef d = get_dev_dp_cntl(dev_id, dp_id);
    // Null covers three cases: no such device, no such DP, or a DP whose type is not 0. The test
    // of d comes first because the lookup may return null.
    return d && d->type == 0 ? d : nullptr;
}

extern "C" int kavo_iot_upgrade_dev_notify(const char*, int) { return SubdevOff(__func__); }
extern "C" void* kavo_iot_get_dev_if(const char*)
{
    SubdevOff(__func__);
    return nullptr;
}
// The iterator is left untouched, and the null result ends a caller's loop before its first round.
extern "C" void* kavo_iot_dev_traversal(void**)
{
    SubdevOff(__func__);
    return nullptr;
}
extern "C" int kavo_iot_gw_bind_dev_attr(uint8_t, uint32_t, const char*, const char*, const char*)
{
    return SubdevOff(__func__);
}
extern "C" int kavo_iot_gw_subdevice_update_versions(const char*, const char*)
{
    return SubdevOff(__func__);
}
extern "C" int kavo_iot_gw_unbind_dev(const char*) { return SubdevOff(__func__); }
extern "C" int kavo_iot_dev_online_stat_update(const char*, int) { return SubdevOff(__func__); }
extern "C" int kavo_iot_sys_mag_hb_init(void*) { return SubdevOff(__func__); }
extern "C" int kavo_iot_set_dev_hb_timeout_cfg(const char*, uint32_t) { return SubdevOff(__func__); }
extern "C" int kavo_iot_fresh_dev_hb(const char*) { return SubdevOff(__func__); }
