// Fuzz target of the cloud timers' reading of a "timers" page from the
// cloud: the input is the array's JSON text; each well-formed element is
// added to the in-memory set, which is emptied again after each input.
#include <cstddef>
#include <cstdint>
#include <string>

#include <cjson/cJSON.h>

#include "timer_task.h"
#include "sdk_quiet_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    cJSON* arr = cJSON_ParseWithLength(text.c_str(), text.size());
    if (arr != nullptr) {
        timer_task_add_cloud_items(arr, cJSON_GetArraySize(arr) > 30 ? 30 : cJSON_GetArraySize(arr));
        cJSON_Delete(arr);
    }
    timer_task_reset_for_test();
    return 0;
}
