// Fuzz target of the device MQTT application's reception: first input byte
// 0 hands the rest to the receive callback as a raw payload; any other
// value wraps the rest, as the message text, in a genuine "2.2" payload
// (fresh sequence, right CRC, the device's local key), so the JSON checks
// and every built-in protocol handler see it. No session is started: the
// handlers' publishes and posts fail and are logged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "aes_inf.h"
#include "gw_cntl.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "uni_crc.h"
#include "uni_log.h"

namespace {

void quiet(const char*) {}

const char kLocalKey[] = "FuzzLocKey012345";

void Be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    LogInit(LOG_LEVEL_ERR, 1024, quiet);
    gw_cntl_set_keys("fuzzdev01", "FuzzSecKey012345", kLocalKey);
    strcpy(get_gw_cntl()->gw_if.pv, "2.2");
    set_gw_ext_stat(GW_EXT_NORMAL);
    __mqc_app_reg_builtin();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    std::vector<uint8_t> payload;
    if (data[0] == 0) {
        payload.assign(data + 1, data + size);
    } else {
        static uint32_t seq = 0;
        uint8_t* cipher = nullptr;
        uint32_t clen = 0;
        if (size < 2 || aes128_ecb_encode(data + 1, static_cast<uint32_t>(size - 1), &cipher, &clen,
                                          reinterpret_cast<const uint8_t*>(kLocalKey)) != 0) {
            return 0;
        }
        payload.assign(15 + clen, 0);
        memcpy(payload.data(), "2.2", 3);
        Be32(payload.data() + 7, ++seq);
        Be32(payload.data() + 11, 1);
        memcpy(payload.data() + 15, cipher, clen);
        aes_free_data(cipher);
        Be32(payload.data() + 3, crc32_calc(payload.data() + 7, payload.size() - 7));
    }
    payload.push_back(0);  // the client's NUL after the payload
    __mqc_app_recv(payload.data(), static_cast<uint32_t>(payload.size() - 1));
    return 0;
}
