// Fuzz target of what the device takes from the cloud and the pairing side
// around activation and upgrade: the first input byte chooses the reader
// (0 an upgrade record, 1 a summer-time table, 2 a binding token); the rest
// is its text.
#include <cstddef>
#include <cstdint>
#include <string>

#include <cjson/cJSON.h>

#include "gw_actv.h"
#include "gw_upgrade.h"
#include "sdk_quiet_log.h"
#include "uni_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            cJSON* r = cJSON_ParseWithLength(text.data(), text.size());
            gw_ug_info_t info{};
            gw_ug_info_from_json(r, &info);
            cJSON_Delete(r);
            break;
        }
        case 1:
            gw_load_sum_time_zone_tbl(text.c_str());
            uni_set_summer_time_table(nullptr, 0);
            break;
        default:
            gw_token_check(text.c_str());
            break;
    }
    return 0;
}
