// P2P credentials in the device database: the cloud's P2P configuration,
// the device password reported to the cloud before MQTT may connect, and
// their erasure on a reset. Secrets are logged only as a fixed mask.
#include <string.h>

#include <atomic>
#include <memory>
#include <string>

#include <cjson/cJSON.h>

#include "gw_cntl.h"
#include "iot_com_api.h"
#include "ipc_httpc.h"
#include "kavo_ipc_p2p_auth.h"
#include "uni_log.h"
#include "uni_system.h"

namespace {

// Logged in place of a password, with a fixed length so that not even the real length shows.
constexpr const char* kMask = "********";

// Set once a password is known to be stored or has been reported, so later connection attempts
// skip the database. A reset clears it.
std::atomic<bool> g_pw_confirmed{false};
std::atomic<int> g_pw_failures{0};

struct JsonFree {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonFree>;

// The stored text of a record ("" when missing or empty); the read result.
int ReadRecord(const char* key, std::string* out)
{
    out->clear();
    uint8_t* v = nullptr;
    uint32_t len = 0;
    const int ret = iot_wd_common_read(key, &v, &len);
    if (ret != OPRT_OK) return ret;
    // strnlen stops at the terminator or at len, whichever comes first, so a record stored without
    // a terminator is not read past its end. A record written as "" holds one zero byte and reads
    // back as empty.
    out->assign(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), len));
    iot_wd_common_free_data(v);
    return OPRT_OK;
}

// Stores the terminating zero too, so even an empty text writes one byte.
int WriteRecord(const char* key, const char* text)
{
    return iot_wd_common_write(key, reinterpret_cast<const uint8_t*>(text),
                               static_cast<uint32_t>(strlen(text) + 1));
}

// Leaves the output untouched when the member is missing or not a string, so the caller must have
// zeroed it. Longer text is cut to fit.
void CopyMember(const cJSON* root, const char* name, char* out, size_t size)
{
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(root, name);
    if (cJSON_IsString(m)) snprintf(out, size, "%s", m->valuestring);
}

int ReportPassword(const char* pw)
{
    cJSON* result = nullptr;
    const int ret = http_ipc_p2p_passwd_update(pw, &result);
    // The reply is not needed, only the result code. cJSON_Delete accepts null, so this also
    // covers a call that returned no reply.
    cJSON_Delete(result);
    return ret;
}

}  // namespace

// Makes "ad" plus six hex characters, eight in all, which with the terminator fills the nine
// bytes. The precision in %.6s lets hex go without a terminator of its own.
extern "C" int p2p_make_password(char out[9])
{
    char hex[6];
    if (RandomHexString(hex, sizeof hex) != OPRT_OK) return OPRT_COM_ERROR;
    snprintf(out, 9, "ad%.6s", hex);
    return OPRT_OK;
}

extern "C" int kavo_ipc_p2p_get_auth_param(p2p_auth_param_t* out)
{
    if (out == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    // Zeroed before anything can fail, so absent members stay empty strings and a failed read
    // leaves no old data behind.
    memset(out, 0, sizeof *out);
    std::string text;
    const int ret = ReadRecord(P2P_AUTH_INFO_KEY, &text);
    if (ret != OPRT_OK || text.empty()) {
        PR_ERR("read p2p_auth_info fails ..%d", ret);
        return OPRT_COM_ERROR;
    }
    Json root(cJSON_Parse(text.c_str()));
    if (!root) {
        PR_ERR("parse json fails");
        return -802;
    }
    CopyMember(root.get(), "initStr", out->init_str, sizeof out->init_str);
    CopyMember(root.get(), "crcKey", out->crc_key, sizeof out->crc_key);
    CopyMember(root.get(), "p2pKey", out->p2p_key, sizeof out->p2p_key);
    CopyMember(root.get(), "p2pId", out->p2p_id, sizeof out->p2p_id);
    CopyMember(root.get(), "wakeupServerKey", out->wakeup_server_key,
               sizeof out->wakeup_server_key);
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(root.get(), "wakeupServerList");
    if (cJSON_IsArray(list)) {
        int i = 0;
        const cJSON* item;
        cJSON_ArrayForEach(item, list)
        {
            if (i >= 3) break;
            if (cJSON_IsString(item)) {
                snprintf(out->wakeup_servers[i], sizeof out->wakeup_servers[i], "%s",
                         item->valuestring);
            }
            // The index counts every item, not only the strings, so a slot matches the position in
            // the list: ["a", 5, "b"] fills slots 0 and 2 and leaves 1 empty. Items after the
            // third are ignored.
            i++;
        }
    }
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(root.get(), "type");
    // A configuration without a numeric type counts as type 2.
    out->type = cJSON_IsNumber(type) ? type->valueint : 2;
    return OPRT_OK;
}

extern "C" int kavo_ipc_get_p2p_auth_proc(void)
{
    cJSON* raw = nullptr;
    const int ret = http_ipc_p2p_cfg_get(P2P_TYPE_MQTT, &raw);
    // Takes ownership before the result is checked, so a reply that comes with an error is freed
    // as well.
    Json result(raw);
    if (ret != OPRT_OK) {
        PR_ERR("get p2p auth err %d", ret);
        return ret;
    }
    std::unique_ptr<char, void (*)(void*)> text(
        result ? cJSON_PrintUnformatted(result.get()) : nullptr, cJSON_free);
    if (!text) {
        PR_ERR("get p2p auth failed");
        return OPRT_COM_ERROR;
    }
    const int w = WriteRecord(P2P_AUTH_INFO_KEY, text.get());
    if (w != OPRT_OK) PR_ERR("write p2p_auth_info err %d", w);
    return w;
}

extern "C" int kavo_ipc_check_p2p_auth_update(void)
{
    PR_NOTICE("check p2p auth update or not");
    std::string info, type;
    ReadRecord(P2P_AUTH_INFO_KEY, &info);
    ReadRecord(P2P_TYPE_KEY, &type);
    // The stored configuration is kept only if it is present and was fetched for type "4". A
    // missing or different type record forces a new fetch.
    if (!info.empty() && type == "4") {
        PR_NOTICE("no need update p2p_auth_info from service");
        return OPRT_OK;
    }
    PR_NOTICE("update p2p_auth_info from service, type %d", P2P_TYPE_MQTT);
    // Blocks the caller until the fetch and the write both succeed, pausing a second between
    // tries; there is no limit. Every fifth failure is logged.
    for (int fails = 0; kavo_ipc_get_p2p_auth_proc() != OPRT_OK;) {
        fails++;
        if (fails % 5 == 0) PR_NOTICE("get p2p auth retry cnt[%d]", fails);
        SleepMs(1000);
    }
    PR_NOTICE("get p2p auth info from service");
    // Written only after the configuration is stored, so an interruption in between leads to
    // another fetch and not to an old configuration marked as current.
    WriteRecord(P2P_TYPE_KEY, "4");
    return OPRT_OK;
}

extern "C" int kavo_ipc_p2p_update_pw(const char* password)
{
    if (password == nullptr) return OPRT_INVALID_PARM;
    PR_NOTICE("p2p passwd report %s", kMask);
    const int ret = ReportPassword(password);
    if (ret != OPRT_OK) PR_ERR("passwd update failed");
    return ret;
}

extern "C" int kavo_ipc_p2p_get_pw(char out[9])
{
    if (out == nullptr) return OPRT_INVALID_PARM;
    std::string stored;
    // A stored password is returned without reporting it again.
    if (ReadRecord(P2P_PWD_KEY, &stored) == OPRT_OK && !stored.empty()) {
        snprintf(out, 9, "%s", stored.c_str());
        return OPRT_OK;
    }
    // Each try makes a new password, and it is stored only after the cloud has accepted it. With
    // 20 tries and 500 ms after each failure, this can block for ten seconds plus the time of the
    // requests.
    for (int attempt = 1; attempt <= 20; attempt++) {
        char pw[9];
        if (p2p_make_password(pw) != OPRT_OK) return OPRT_COM_ERROR;
        PR_NOTICE("p2p passwd change to %s", kMask);
        if (kavo_ipc_p2p_update_pw(pw) == OPRT_OK) {
            memcpy(out, pw, 9);
            WriteRecord(P2P_PWD_KEY, pw);
            // Wipes the local copy once it has been handed out and stored; the failure path below
            // does the same.
            memset(pw, 0, sizeof pw);
            return OPRT_OK;
        }
        memset(pw, 0, sizeof pw);
        PR_ERR("passwd update failed [%d]", attempt);
        SleepMs(500);
    }
    PR_ERR("p2p passwd update failed");
    return OPRT_COM_ERROR;
}

extern "C" int kavo_ipc_get_p2p_auth(p2p_auth_t* out)
{
    if (out == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    memset(out, 0, sizeof *out);
    snprintf(out->user, sizeof out->user, "admin");
    // A missing password does not fail the call: the caller gets OPRT_OK with an empty password
    // and must check for that.
    if (kavo_ipc_p2p_get_pw(out->password) != OPRT_OK) out->password[0] = '\0';
    gw_keys_t keys{};
    gw_cntl_get_keys(&keys);
    snprintf(out->local_key, sizeof out->local_key, "%s", keys.lckey);
    // The structure holds the device's secret keys, so it is wiped as soon as the one needed is
    // copied.
    memset(&keys, 0, sizeof keys);
    return OPRT_OK;
}

// Returns 0 to permit the connection and -1 to hold it back. It makes one report attempt per call
// and does not sleep, so retrying is left to the caller, unlike kavo_ipc_p2p_get_pw.
extern "C" int iot_permit_mqtt_connect_cb(void)
{
    if (g_pw_confirmed.load()) return 0;
    std::string stored;
    if (ReadRecord(P2P_PWD_KEY, &stored) == OPRT_OK && !stored.empty()) {
        g_pw_confirmed = true;
        return 0;
    }
    char pw[9];
    if (p2p_make_password(pw) != OPRT_OK) return -1;
    PR_NOTICE("p2p passwd change to %s", kMask);
    const int ret = ReportPassword(pw);
    if (ret != OPRT_OK) {
        memset(pw, 0, sizeof pw);
        const int earlier = g_pw_failures.load();
        PR_ERR("passwd update failed %d\n", earlier);
        // The count is read before this failure is added, so the first failure sees 0 and the
        // refused state is first set on the 22nd, when it reads 21.
        if (earlier > 20) set_gw_ext_stat(GW_EXT_CLOUD_REFUSED);
        g_pw_failures++;
        return -1;
    }
    const int w = WriteRecord(P2P_PWD_KEY, pw);
    memset(pw, 0, sizeof pw);
    // A failed write is logged but does not hold back the connection, since the cloud has already
    // accepted the password.
    if (w != OPRT_OK) PR_ERR("write p2p_pwd err %d", w);
    g_pw_confirmed = true;
    g_pw_failures = 0;
    set_gw_ext_stat(GW_EXT_NORMAL);
    return 0;
}

extern "C" int iot_gw_reset_cb(void)
{
    PR_NOTICE("__begin");
    // Erasing means writing an empty text, which ReadRecord returns as empty and the readers treat
    // as missing. Each record is tried even if an earlier one failed.
    if (WriteRecord(P2P_AUTH_INFO_KEY, "") != OPRT_OK) PR_ERR("reset  p2p_auth_info failed");
    if (WriteRecord(P2P_PWD_KEY, "") != OPRT_OK) PR_ERR("reset  p2p_pwd failed");
    if (WriteRecord(P2P_TYPE_KEY, "") != OPRT_OK) PR_ERR("reset  p2p_type failed");
    // The next connection must make and report a new password.
    g_pw_confirmed = false;
    return 0;
}
