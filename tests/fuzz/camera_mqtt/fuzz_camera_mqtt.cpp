// Fuzz target of the camera MQTT handlers: the first input byte picks the
// handler (300, 301, 302, 304, 307, 308, 312, or the moto dispatcher), the
// rest is the message text, parsed as the MQTT layer parses it. Every
// service callback and moto module is registered and checks what it gets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cjson/cJSON.h>

#include "kavo_ipc_mqt.h"
#include "sdk_quiet_log.h"

namespace {

void Need(bool ok)
{
    if (!ok) abort();
}

int Order(const char* action, const char* mode)
{
    Need(action != nullptr && mode != nullptr);
    return 0;
}

int Event(const char* action, int, const char* ext)
{
    Need(action != nullptr && ext != nullptr && ext[0] != '\0');
    return 0;
}

int Doorbell(const char* event, const char* data)
{
    Need(event != nullptr && data != nullptr);
    return 0;
}

int Rtc(const char* id, const char* text, int len)
{
    Need(id != nullptr && text != nullptr && static_cast<size_t>(len) == strlen(text));
    return 0;
}

void Module(const cJSON* data)
{
    Need(cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(data, "msg")));
}

using Handler = int (*)(cJSON*);
const Handler kHandlers[] = {
    kavo_ipc_cloud_storage_order_request_parse, kavo_ipc_3rd_party_streaming_parse,
    kavo_ipc_rtc_msg_parse, kavo_ipc_local_ai_data_sync_parse,
    kavo_ipc_cloud_storage_event_request_parse, kavo_ipc_doorbell_status_parse,
    kavo_ipc_moto_msg_parse};

const bool kReady = [] {
    kavo_ipc_mqt_reg_cs_order_cb(Order);
    kavo_ipc_mqt_reg_cs_event_cb(Event);
    kavo_ipc_mqt_reg_doorbell_status_cb(Doorbell);
    kavo_ipc_mqt_reg_rtc_msg_cb(Rtc);
    GetMotoInstance();
    MotoModuleRegist("webrtc", Module);
    MotoModuleRegist("wg", Module);
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || !kReady) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    cJSON* root = cJSON_Parse(text.c_str());
    const size_t pick = data[0] % (sizeof kHandlers / sizeof kHandlers[0] + 1);
    if (pick < sizeof kHandlers / sizeof kHandlers[0]) {
        const int ret = root != nullptr ? kHandlers[pick](root) : 0;
        Need(ret <= 0);
    } else {
        MotoMqttMessage(root != nullptr ? cJSON_GetObjectItemCaseSensitive(root, "data") : nullptr);
    }
    cJSON_Delete(root);
    return 0;
}
