// Platform start-up of the SDK base services, in their fixed order.
#include "adapter_platform.h"

#include <cjson/cJSON.h>

#include "mem_pool.h"
#include "uni_dns_cache.h"
#include "uni_log.h"
#include "uni_system.h"
#include "uni_time.h"

namespace {
// Brings the base services up one after another and ends at the first failure with that service's
// own code, leaving the earlier ones started.
constexpr int kStartupLogLevel = LOG_LEVEL_DEBUG;
constexpr size_t kStartupLogLine = 1024;
}  // namespace

extern "C" int adapter_platform_init(void* record)
{
    int rc = PlatformOsInit(record);
    if (rc != OPRT_OK) {
        return rc;
    }
    rc = LogInit(kStartupLogLevel, kStartupLogLine, uni_log_output);
    if (rc != OPRT_OK) {
        return rc;
    }
    rc = unw_dns_cache_init();
    if (rc != OPRT_OK) {
        return rc;
    }
    rc = MemPoolInitDefault();
    if (rc != OPRT_OK) {
        return rc;
    }
    // The memory pool has to be up by now: from here on cJSON takes and returns its memory through
    // Malloc and Free.
    cJSON_Hooks hooks = {Malloc, Free};
    cJSON_InitHooks(&hooks);
    return uni_time_setup();
}
