// The moto channel: one instance, two module slots for protocol 312
// messages (chosen by "msg"."mode"), the per-peer reply topic and the
// device's own "/av/d/<devId>" subscription.
#include <string.h>

#include <mutex>

#include "gw_cntl.h"
#include "kavo_iot_api.h"
#include "kavo_ipc_mqt.h"
#include "uni_log.h"

namespace {

// Not recursive: code holding it must not call GetMotoInstance, MotoModuleRegist or
// MotoMqttBookTopicForce, since each of them locks it.
std::mutex g_mu;
// Zero-initialised state carries meaning: an empty module name marks a free slot, and an empty
// topic means it has not been built yet.
moto_instance_t g_moto{};

int MotoStart(void)
{
    return OPRT_OK;
}

// A moto id names a topic level: letters, digits, '_' and '-' only, so no
// id from the cloud can reach another topic or a wildcard.
bool MotoIdOk(const char* id)
{
    const size_t n = strlen(id);
    if (n == 0 || n > MOTO_ID_MAX) return false;
    for (size_t i = 0; i < n; i++) {
        const char c = id[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

void DeviceId(char out[26])
{
    gw_keys_t keys{};
    gw_cntl_get_keys(&keys);
    // Cuts the id to 25 characters plus the terminator, matching the 26-byte buffers callers pass.
    snprintf(out, 26, "%s", keys.id);
}

}  // namespace

extern "C" moto_instance_t* GetMotoInstance(void)
{
    std::lock_guard<std::mutex> lk(g_mu);
    // Only the first call fills the function table and hooks up MotoMqttMessage. The module slots
    // are left alone, so modules registered earlier stay in place.
    if (!g_moto.inited) {
        g_moto.topic_booked = 0;
        g_moto.start = MotoStart;
        g_moto.book_topic = MotoMqttBookTopicForce;
        g_moto.publish = MotoPublishMqttMsg;
        g_moto.regist = MotoModuleRegist;
        kavo_ipc_mqt_reg_moto_cb(MotoMqttMessage);
        g_moto.inited = 1;
    }
    return &g_moto;
}

extern "C" void MotoMqttMessage(const cJSON* data)
{
    if (data == nullptr) {
        PR_ERR("null mqtt message");
        return;
    }
    const cJSON* msg = cJSON_GetObjectItemCaseSensitive(data, "msg");
    if (!cJSON_IsObject(msg)) {
        PR_ERR("No msg in message");
        return;
    }
    const cJSON* mode = cJSON_GetObjectItemCaseSensitive(msg, "mode");
    if (!cJSON_IsString(mode)) {
        PR_ERR("No mode in msg");
        return;
    }
    for (const moto_module_t& m : g_moto.modules) {
        // The empty-name test keeps a "mode" of "" from matching a free slot. The comparison is
        // exact, including case.
        if (m.name[0] != '\0' && m.cb != nullptr && strcmp(m.name, mode->valuestring) == 0) {
            // The handler gets the whole message, not just "msg", and runs without g_mu held, so
            // it may itself call MotoModuleRegist.
            m.cb(data);
            return;
        }
    }
    PR_WARN("no module recv the msg");
}

extern "C" int MotoModuleRegist(const char* name, ipc_moto_cb cb)
{
    if (name == nullptr || strlen(name) > MOTO_MODULE_NAME_MAX || cb == nullptr) {
        PR_ERR("param err");
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> lk(g_mu);
    // Looks for the name in all slots before taking a free one, so a repeated name never uses up a
    // second slot. The first callback wins: registering the name again with another callback
    // returns OPRT_OK but changes nothing.
    for (moto_module_t& m : g_moto.modules) {
        if (m.name[0] != '\0' && strcmp(m.name, name) == 0) {
            if (m.cb == nullptr) m.cb = cb;
            return OPRT_OK;
        }
    }
    for (moto_module_t& m : g_moto.modules) {
        if (m.name[0] == '\0') {
            snprintf(m.name, sizeof m.name, "%s", name);
            m.cb = cb;
            return OPRT_OK;
        }
    }
    return OPRT_COM_ERROR;
}

extern "C" int MotoPublishMqttMsg(const char* moto_id, int protocol, const char* text)
{
    if (moto_id == nullptr || text == nullptr) return OPRT_INVALID_PARM;
    if (!MotoIdOk(moto_id)) {
        // Logs only the length, which keeps the refused text out of the log.
        PR_ERR("MotoId refused, %u characters", static_cast<unsigned>(strlen(moto_id)));
        return OPRT_INVALID_PARM;
    }
    char id[26];
    DeviceId(id);
    // The fixed parts take 12 characters, the device id at most 25 and the terminator 1, which
    // leaves 26 for moto_id.
    char topic[64];
    snprintf(topic, sizeof topic, "%s%s/d/%s", "/av/moto/", moto_id, id);
    PR_DEBUG("Send mqtt to topic:%s", topic);
    return kavo_iot_send_mqtt_msg_with_topic(topic, protocol, text);
}

extern "C" int MotoMqttBookTopicForce(void)
{
    if (get_gw_cntl() == nullptr) {
        PR_ERR("unlikely error");
        return OPRT_COM_ERROR;
    }
    std::lock_guard<std::mutex> lk(g_mu);
    // Built once and then reused, so the device id must be set before the first call. A failed
    // booking keeps the topic for the next try.
    if (g_moto.topic[0] == '\0') {
        DeviceId(g_moto.dev_id);
        snprintf(g_moto.topic, sizeof g_moto.topic, "/av/d/%s", g_moto.dev_id);
    }
    PR_NOTICE("book topic start");
    // Runs on every call, even when topic_booked is already 1, so a caller can repeat the
    // subscription.
    const int ret = kavo_iot_book_additional_topic(g_moto.topic);
    if (ret != OPRT_OK) {
        PR_ERR("book topic %s fail, ret %d", g_moto.topic, ret);
        return ret;
    }
    g_moto.topic_booked = 1;
    PR_NOTICE("book topic done");
    return OPRT_OK;
}
