// Fuzz target of the signed cloud API's answer reader: the first input byte
// chooses the key (none, the short key, or a 32-character key); the rest is
// the answer body, judged as the device judges a cloud answer (JSON,
// signature, base64, AES-ECB, the decrypted document, error names).
#include <cstddef>
#include <cstdint>

#include "iot_httpc.h"
#include "sdk_quiet_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    static const char* const kKeys[] = {nullptr, "Sk0123456789abcd",
                                        "AuthKey0123456789abcdefABCDEF012"};
    const char* key = kKeys[data[0] % 3];
    cJSON* result = nullptr;
    uint32_t t = 0;
    int has_t = 0;
    iot_httpc_parse_resp(reinterpret_cast<const char*>(data + 1), size - 1, key, &result, &t,
                         &has_t);
    cJSON_Delete(result);
    return 0;
}
