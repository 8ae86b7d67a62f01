// The camera MQTT handlers: each protocol's members checked, then the
// callback slot of the service that takes it. The slots are written at the
// services' init, before the messages they serve can arrive.
#include <string.h>

#include <atomic>
#include <memory>

#include "gw_cntl.h"
#include "iot_com_api.h"
#include "kavo_ipc_mqt.h"
#include "uni_log.h"

namespace {

// A null slot means that no service has registered. Each handler loads its slot once into a local,
// so the null test and the call see the same pointer even if another thread registers in between.
std::atomic<ipc_cs_order_cb> g_order{nullptr};
std::atomic<ipc_cs_event_cb> g_event{nullptr};
std::atomic<ipc_doorbell_status_cb> g_doorbell{nullptr};
std::atomic<ipc_rtc_msg_cb> g_rtc{nullptr};
std::atomic<ipc_moto_cb> g_moto{nullptr};

// cJSON_PrintUnformatted allocates through cJSON's own allocator, so the text has to go back
// through cJSON_free rather than delete. Holding it in this owner frees it on the early returns
// too.
struct TextFree {
    void operator()(char* p) const { cJSON_free(p); }
};
using Text = std::unique_ptr<char, TextFree>;

// A null object is accepted and gives null, which lets lookups be chained: in
// StringMember(Data(root), "action") a level that is missing simply ends as a null result.
const cJSON* Member(const cJSON* obj, const char* name)
{
    return obj != nullptr ? cJSON_GetObjectItemCaseSensitive(obj, name) : nullptr;
}

// The returned text belongs to the parsed message and lives only as long as that tree.
// cJSON_IsString accepts null, so a missing member and a member of another type both come back as
// null.
const char* StringMember(const cJSON* obj, const char* name)
{
    const cJSON* m = Member(obj, name);
    return cJSON_IsString(m) ? m->valuestring : nullptr;
}

// Insists on an object, unlike SignalData, because the callers go on to look up named members
// inside it.
const cJSON* Data(const cJSON* root)
{
    const cJSON* d = Member(root, "data");
    return cJSON_IsObject(d) ? d : nullptr;
}

// The "data" member (any type) of a signalling message (302, 312), or null
// after logging why.
const cJSON* SignalData(const cJSON* root)
{
    if (root == nullptr) {
        PR_ERR("root_json is null");
        return nullptr;
    }
    const cJSON* data = Member(root, "data");
    if (data == nullptr) PR_ERR("data failed");
    return data;
}

}  // namespace

// Registering again replaces the earlier callback and passing null turns delivery off. A handler
// that has already loaded the slot still calls the old function.
extern "C" void kavo_ipc_mqt_reg_cs_order_cb(ipc_cs_order_cb cb) { g_order = cb; }
extern "C" void kavo_ipc_mqt_reg_cs_event_cb(ipc_cs_event_cb cb) { g_event = cb; }
extern "C" void kavo_ipc_mqt_reg_doorbell_status_cb(ipc_doorbell_status_cb cb) { g_doorbell = cb; }
extern "C" void kavo_ipc_mqt_reg_rtc_msg_cb(ipc_rtc_msg_cb cb) { g_rtc = cb; }
extern "C" void kavo_ipc_mqt_reg_moto_cb(ipc_moto_cb cb) { g_moto = cb; }

extern "C" int kavo_ipc_3rd_party_streaming_parse(cJSON* root)
{
    const cJSON* data = Data(root);
    const char* protocol = StringMember(data, "protocol");
    // The url only has to be present as a string; its value is not used here.
    if (protocol == nullptr || StringMember(data, "url") == nullptr) return OPRT_INVALID_PARM;
    if (strcmp(protocol, "EchoShow") == 0) {
        PR_NOTICE("echo show callback is not registered");
        return OPRT_OK;
    }
    if (strcmp(protocol, "ChromeCast") == 0) {
        PR_NOTICE("chromecast callback is not registered");
        return OPRT_OK;
    }
    return OPRT_INVALID_PARM;
}

extern "C" int kavo_ipc_cloud_storage_order_request_parse(cJSON* root)
{
    const cJSON* data = Data(root);
    const char* action = StringMember(data, "action");
    if (action == nullptr) return OPRT_INVALID_PARM;
    PR_NOTICE("get cloud storage req");
    PR_NOTICE("action:%s\n", action);
    const ipc_cs_order_cb cb = g_order.load();
    // Abort shares the store branch because both go to the same callback. {"action":"abort"} calls
    // cb("abort", "max") without looking at storeMode; a store request passes its storeMode, or
    // "max" when that is missing or not a string.
    const bool abort = strcmp(action, "abort") == 0;
    if (abort || strcmp(action, "store") == 0) {
        const char* mode = "max";
        if (!abort) {
            const char* m = StringMember(data, "storeMode");
            if (m != nullptr) {
                mode = m;
                PR_NOTICE("storeMode:%s\n", mode);
            }
        }
        if (cb != nullptr) {
            cb(action, mode);
        } else {
            PR_NOTICE("cloud storage callback is not registered");
        }
    } else if (strcmp(action, "ai") == 0 || strcmp(action, "aiAbort") == 0) {
        PR_NOTICE("ai_detect_storage_cb callback is not registered");
    }
    // An unknown action also ends here with OPRT_OK; only a missing or non-string action is an
    // error.
    return OPRT_OK;
}

extern "C" int kavo_ipc_cloud_storage_event_request_parse(cJSON* root)
{
    PR_NOTICE("cloud storage event remote trigger");
    const ipc_cs_event_cb cb = g_event.load();
    // The slot is tested before the message, so an unregistered service yields IPC_MQT_NO_CALLBACK
    // even when the message is malformed.
    if (cb == nullptr) {
        PR_ERR("cloud storage event callback is not registered");
        return IPC_MQT_NO_CALLBACK;
    }
    const cJSON* data = Data(root);
    if (data == nullptr) {
        PR_ERR("data null");
        return OPRT_INVALID_PARM;
    }
    const char* action = StringMember(data, "action");
    if (action == nullptr) {
        PR_ERR("action null");
        return OPRT_INVALID_PARM;
    }
    const cJSON* duration = Member(data, "duration");
    if (!cJSON_IsNumber(duration)) {
        PR_ERR("duration null");
        return OPRT_INVALID_PARM;
    }
    // Any JSON type will do, because ext is printed back to text and not read: {"a":1} reaches the
    // callback as that text, and a JSON string keeps its quotes.
    const cJSON* ext = Member(data, "ext");
    if (ext == nullptr) {
        PR_ERR("ext null");
        return OPRT_INVALID_PARM;
    }
    PR_NOTICE("action:%s, duration:%d\n", action, duration->valueint);
    Text text(cJSON_PrintUnformatted(ext));
    if (!text) return OPRT_MALLOC_FAILED;
    // The printed text is freed when the handler returns, so a callback that needs it later must
    // copy it. valueint drops a fraction: a duration of 10.7 arrives as 10.
    cb(action, duration->valueint, text.get());
    return OPRT_OK;
}

extern "C" int kavo_ipc_doorbell_status_parse(cJSON* root)
{
    PR_NOTICE("doorbell_status changed trigger");
    const cJSON* data = Data(root);
    const char* type = StringMember(data, "type");
    if (type == nullptr) return OPRT_INVALID_PARM;
    const ipc_doorbell_status_cb cb = g_doorbell.load();
    if (cb == nullptr) {
        PR_NOTICE("doorbell status callback is not registered");
        return OPRT_OK;
    }
    PR_NOTICE("action:%s\n", type);
    // Other types are accepted and ignored. Only "ac_doorbell" must carry the nested data object
    // with its event.
    if (strcmp(type, "ac_doorbell") != 0) return OPRT_OK;
    const cJSON* inner = Member(data, "data");
    const char* event = StringMember(cJSON_IsObject(inner) ? inner : nullptr, "event");
    if (event == nullptr) return OPRT_INVALID_PARM;
    // Prints the outer data object, so the callback receives the type as well as the nested object
    // the event was taken from.
    Text text(cJSON_PrintUnformatted(data));
    if (!text) return OPRT_MALLOC_FAILED;
    PR_NOTICE("event:%s, data:%s\n", event, text.get());
    cb(event, text.get());
    return OPRT_OK;
}

extern "C" int kavo_ipc_local_ai_data_sync_parse(cJSON* root)
{
    PR_NOTICE("doorbell_status changed trigger");
    if (StringMember(Data(root), "action") == nullptr) return OPRT_INVALID_PARM;
    PR_NOTICE("doorbell status callback is not registered");
    return OPRT_OK;
}

extern "C" int kavo_ipc_rtc_msg_parse(cJSON* root)
{
    const cJSON* data = SignalData(root);
    if (data == nullptr) return OPRT_COM_ERROR;
    Text text(cJSON_PrintUnformatted(data));
    if (!text) return OPRT_OK;
    const ipc_rtc_msg_cb cb = g_rtc.load();
    // The device keys are fetched only when there is a callback to receive the id. The length
    // passed leaves out the terminating zero.
    if (cb != nullptr) {
        gw_keys_t keys{};
        gw_cntl_get_keys(&keys);
        cb(keys.id, text.get(), static_cast<int>(strlen(text.get())));
    }
    return OPRT_OK;
}

extern "C" int kavo_ipc_moto_msg_parse(cJSON* root)
{
    const cJSON* data = SignalData(root);
    if (data == nullptr) return OPRT_COM_ERROR;
    const ipc_moto_cb cb = g_moto.load();
    // The callback gets the node inside the message's own tree, not printed text or a copy, so it
    // must not delete it.
    if (cb != nullptr) cb(data);
    return OPRT_OK;
}

extern "C" void iot_register_extra_mqt_cb(void)
{
    struct Entry {
        int protocol;
        mqc_handler_fn fn;
    };
    // Ties each protocol number to its handler. A new message needs a row here, or its handler is
    // not registered by this function.
    static const Entry kEntries[] = {
        {301, kavo_ipc_3rd_party_streaming_parse},
        {300, kavo_ipc_cloud_storage_order_request_parse},
        {307, kavo_ipc_cloud_storage_event_request_parse},
        {304, kavo_ipc_local_ai_data_sync_parse},
        {308, kavo_ipc_doorbell_status_parse},
        {302, kavo_ipc_rtc_msg_parse},
        {312, kavo_ipc_moto_msg_parse},
    };
    // A failed registration is logged and the loop goes on, so one refused protocol does not keep
    // the others from being registered. The function returns nothing, so the log is the only sign
    // of a failure.
    for (const Entry& e : kEntries) {
        const int ret = iot_mqc_app_register_cb(e.protocol, e.fn);
        if (ret == OPRT_OK) continue;
        if (e.protocol == 302 || e.protocol == 312) {
            PR_ERR("err: %d, id: %d", ret, e.protocol);
        } else {
            PR_ERR("iot_mqc_app_register_cb err err:%d id:%d", ret, e.protocol);
        }
    }
    PR_NOTICE("iot_register_extra_mqt_cb done");
}
