#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <unistd.h>

#include <string>

#include "adapter_platform.h"
#include "mem_pool.h"
#include "mem_pool_internal.h"
#include "uni_dns_cache.h"
#include "uni_log.h"
#include "uni_time.h"

namespace {

bool InPool(const void* ptr)
{
    for (int i = 0; const MemPartition* p = MemPoolPartitionAt(i); ++i) {
        auto* b = static_cast<const uint8_t*>(ptr);
        if (b >= p->begin && b <= p->end) return true;
    }
    return false;
}

// Runs in a fresh process: returns the number of the first failed check.
int StartUpChecks()
{
    int lvl = 0;
    if (LogGetDefaultLevel(&lvl) != -2) return 1;
    if (MemPoolPartitionAt(0) != nullptr) return 2;
    int zone = -1;
    uni_get_time_zone_secs(&zone);
    if (zone != 0) return 3;  // no zone received yet: UTC, not 65535 s
    if (adapter_platform_init(nullptr) != 0) return 4;
    if (LogGetDefaultLevel(&lvl) != 0 || lvl != LOG_LEVEL_DEBUG) return 5;
    if (LogFormatOutput(nullptr, LOG_LEVEL_TRACE, "f", 1, "fn", "x") != -1002) return 6;
    if (MemPoolPartitionAt(3) == nullptr || MemPoolPartitionAt(4) != nullptr) return 7;
    cJSON* obj = cJSON_CreateObject();
    if (obj == nullptr || !InPool(obj)) return 8;  // cJSON allocates through Malloc
    cJSON_AddStringToObject(obj, "k", "v");
    char* text = cJSON_PrintUnformatted(obj);
    if (text == nullptr || std::string(text) != "{\"k\":\"v\"}") return 9;
    Free(text);
    cJSON_Delete(obj);
    if (uni_get_posix_time() > 5) return 10;  // counts from 0 at start-up
    if (uni_time_is_synced() != -1) return 11;
    // A second start-up stops at the DNS cache and creates no partitions.
    if (adapter_platform_init(nullptr) != -1) return 12;
    if (MemPoolPartitionAt(4) != nullptr) return 13;
    if (unw_dns_cache_deinit() != 0 || unw_dns_cache_deinit() != -1) return 14;
    return 0;
}

}  // namespace

TEST(PlatformDeathTest, StartUpOrderAndSecondCall)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(StartUpChecks()), ::testing::ExitedWithCode(0), "");
}
