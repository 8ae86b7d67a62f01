// DNS cache life cycle (the lookups are added with the socket adapter).
#include "uni_dns_cache.h"

#include <mutex>

#include "uni_mutex.h"

namespace {
std::mutex g_guard;
MutexHandle g_cache_mutex = nullptr;
}  // namespace

extern "C" int unw_dns_cache_init(void)
{
    std::lock_guard<std::mutex> lk(g_guard);
    if (g_cache_mutex != nullptr) {
        return OPRT_COM_ERROR;
    }
    return CreateMutexAndInit(&g_cache_mutex);
}

extern "C" int unw_dns_cache_deinit(void)
{
    std::lock_guard<std::mutex> lk(g_guard);
    if (g_cache_mutex == nullptr) {
        return OPRT_COM_ERROR;
    }
    MutexRelease(g_cache_mutex);
    g_cache_mutex = nullptr;
    return OPRT_OK;
}
