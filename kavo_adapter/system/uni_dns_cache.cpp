// DNS cache: 8 host slots under one lock, exact case-insensitive names.
#include "uni_dns_cache.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "uni_network.h"

namespace {

// Turns host names into IPv4 addresses in host byte order and remembers the answers.
// unw_resolve_host tries the text as a numeric address, then the slots, then the system resolver.
// A new answer is kept only when a slot is free; nothing is evicted or expires, so an entry stays
// until a clear call or deinit empties it. One mutex covers the slots and the started flag.
struct DnsSlot {
    std::string name;  // empty: free
    uint32_t addr = 0;
};

struct DnsCache {
    std::mutex mu;
    // Only pairs init with deinit: a second init, or a deinit without init, gives OPRT_COM_ERROR.
    // Lookups do not ask for it.
    bool started = false;
    std::array<DnsSlot, UNW_DNS_CACHE_SLOTS> slots;
};

DnsCache& Cache()
{
    // Built on first use, and the language makes that first use thread-safe.
    static DnsCache cache;
    return cache;
}

char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Host names compare whole and without ASCII case; no prefix answers.
bool SameHost(const std::string& cached, const char* host)
{
    size_t i = 0;
    for (; i < cached.size(); ++i) {
        // The end-of-text test comes first so a shorter host is not read past its end: cached
        // "abc.de" against "abc" stops at i = 3.
        if (host[i] == '\0' || AsciiLower(host[i]) != AsciiLower(cached[i])) return false;
    }
    // Refuses a longer host: cached "abc" against "abc.de" leaves '.' here.
    return host[i] == '\0';
}

bool LookupSystem(const char* host, uint32_t* addr)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
    // Frees the whole result list on return; only its first address is used.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
    const auto* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    *addr = ntohl(sa->sin_addr.s_addr);
    return true;
}

void EmptySlots(DnsCache& cache)
{
    for (DnsSlot& s : cache.slots) {
        s.name.clear();
        s.addr = 0;
    }
}

}  // namespace

extern "C" int unw_dns_cache_init(void)
{
    DnsCache& cache = Cache();
    std::lock_guard<std::mutex> lk(cache.mu);
    if (cache.started) return OPRT_COM_ERROR;
    cache.started = true;
    return OPRT_OK;
}

extern "C" int unw_dns_cache_deinit(void)
{
    DnsCache& cache = Cache();
    std::lock_guard<std::mutex> lk(cache.mu);
    if (!cache.started) return OPRT_COM_ERROR;
    EmptySlots(cache);
    cache.started = false;
    return OPRT_OK;
}

extern "C" int unw_resolve_host(const char* host, uint32_t* addr)
{
    if (host == nullptr || addr == nullptr || host[0] == '\0') return UNW_RESOLVE_FAILED;
    // A numeric address never goes to the resolver, whatever its first
    // character; a name that merely starts with a digit is resolved.
    int64_t numeric = unw_ip_str_to_addr(host);
    if (numeric >= 0) {
        *addr = static_cast<uint32_t>(numeric);
        return OPRT_OK;
    }

    DnsCache& cache = Cache();
    // Held through the system lookup too, so the free slot found below is still free when the
    // answer is stored. Other callers wait meanwhile.
    std::unique_lock<std::mutex> lk(cache.mu);
    int free_slot = -1;
    for (size_t i = 0; i < cache.slots.size(); ++i) {
        const DnsSlot& s = cache.slots[i];
        if (s.name.empty()) {
            // The last free slot wins: with all 8 empty, the first name goes into slot 7.
            free_slot = static_cast<int>(i);
        } else if (SameHost(s.name, host)) {
            *addr = s.addr;
            return OPRT_OK;
        }
    }
    uint32_t found = 0;
    if (!LookupSystem(host, &found)) {
        // The slots are no longer needed, so other callers can go on while the resolver settings
        // are read again for later lookups.
        lk.unlock();
        printf("gethostbyname error %d\n", errno);
        if (res_init() != 0) {
            printf("res init failed %d\n", errno);
        } else {
            printf("call kavo_hal_net_res_init");
        }
        return UNW_RESOLVE_FAILED;
    }
    *addr = found;
    // A name too long for a slot is answered but not kept: a cut name
    // would stand for a different host.
    if (free_slot >= 0 && strlen(host) <= UNW_DNS_CACHE_NAME_MAX) {
        printf("store dns info to position %d for %s 0x%08x\n", free_slot, host, found);
        DnsSlot& s = cache.slots[static_cast<size_t>(free_slot)];
        s.name = host;
        s.addr = found;
    }
    return OPRT_OK;
}

extern "C" int unw_dns_cache_clear_host(const char* host)
{
    if (host == nullptr) return OPRT_COM_ERROR;
    DnsCache& cache = Cache();
    std::lock_guard<std::mutex> lk(cache.mu);
    for (DnsSlot& s : cache.slots) {
        // Stopping at the first match is enough, because a name is stored only after a scan under
        // the same lock did not find it.
        if (!s.name.empty() && SameHost(s.name, host)) {
            s.name.clear();
            s.addr = 0;
            printf("clean dns info for %s\n", host);
            break;
        }
    }
    return OPRT_OK;
}

extern "C" int unw_dns_cache_clear_all(void)
{
    DnsCache& cache = Cache();
    std::lock_guard<std::mutex> lk(cache.mu);
    EmptySlots(cache);
    return OPRT_OK;
}
