// Fuzz target of the payload codec's reader: the first input byte chooses
// the channel and the device's versions (MQTT "2.1"/"2.2", LAN "3.1"/
// "3.2"/"3.3"); the rest is a received payload under a fixed local key.
// What parses is packed again, so the writer runs on the reader's output.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gw_cntl.h"
#include "mem_pool.h"
#include "pack_data.h"
#include "uni_log.h"

namespace {

void quiet(const char*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    LogInit(LOG_LEVEL_ERR, 1024, quiet);
    gw_cntl_set_keys("fuzzdev01", "FuzzSecKey012345", "FuzzLocKey012345");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    static const char* const kPv[] = {"2.1", "2.2"};
    static const char* const kLpv[] = {"3.1", "3.2", "3.3"};
    gw_cntl_t* c = get_gw_cntl();
    strcpy(c->gw_if.pv, kPv[data[0] & 1]);
    strcpy(c->gw_if.lpv, kLpv[(data[0] >> 1) % 3]);
    const uint8_t cmd = (data[0] >> 3) & 1;
    char* text = nullptr;
    if (parse_data_with_cmd(cmd, data + 1, static_cast<uint32_t>(size - 1), &text) == 0) {
        uint8_t* out = nullptr;
        uint32_t len = 0;
        if (pack_data_with_cmd(cmd, text, 4, 1, &out, &len) == 0) Free(out);
        Free(text);
    }
    return 0;
}
