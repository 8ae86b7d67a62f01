// Per-host CA certificate cache of the camera cloud services.
#include "cloud_ca_cache.h"

#include <string.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include <mbedtls/base64.h>

#include "kavo_tls.h"
#include "mem_pool.h"
#include "uni_log.h"

namespace {

constexpr int kFetchAttempts = 3;

struct CaEntry {
    std::string text;  // empty: free
    std::vector<uint8_t> der;
};

struct CaCache {
    std::mutex mu;
    std::array<CaEntry, CLOUD_CA_CACHE_SLOTS> slots;
    size_t next_victim = 0;
    cloud_ca_fetch_fn fetch = nullptr;
};

CaCache& Cache()
{
    static CaCache c;
    return c;
}

// Set while this thread fetches: the certificate request may itself run
// over TLS, and its failure must not start a nested fetch.
thread_local bool t_fetching = false;

int FindLocked(const CaCache& c, const char* text)
{
    for (size_t i = 0; i < c.slots.size(); ++i) {
        if (!c.slots[i].text.empty() && c.slots[i].text == text) return static_cast<int>(i);
    }
    return -1;
}

// One certificate request; the decoded DER in *der.
int FetchOnce(cloud_ca_fetch_fn fetch, const char* text, std::vector<uint8_t>* der)
{
    if (fetch == nullptr) return OPRT_CA_GET_FAILED;
    char* result = nullptr;
    int ret = fetch(text, &result);
    if (ret != 0) {
        if (result != nullptr) Free(result);
        return ret;
    }
    if (result == nullptr) return OPRT_CA_GET_FAILED;
    size_t b64_len = strlen(result);
    size_t out_len = 0;
    mbedtls_base64_decode(nullptr, 0, &out_len, reinterpret_cast<unsigned char*>(result), b64_len);
    der->assign(out_len, 0);
    ret = mbedtls_base64_decode(der->data(), der->size(), &out_len,
                                reinterpret_cast<unsigned char*>(result), b64_len);
    Free(result);
    if (ret != 0 || out_len == 0) return OPRT_CA_GET_FAILED;
    der->resize(out_len);
    return OPRT_OK;
}

// Up to three requests, with the cache lock released.
int FetchWithRetry(const char* text, std::vector<uint8_t>* der)
{
    cloud_ca_fetch_fn fetch;
    {
        std::lock_guard<std::mutex> lk(Cache().mu);
        fetch = Cache().fetch;
    }
    t_fetching = true;
    int ret = OPRT_CA_GET_FAILED;
    for (int i = 0; i < kFetchAttempts; ++i) {
        ret = FetchOnce(fetch, text, der);
        if (ret == OPRT_OK) break;
    }
    t_fetching = false;
    if (ret != OPRT_OK) {
        PR_ERR("get certificate fail 3 times,so we do return");
        return OPRT_CA_GET_FAILED;
    }
    return OPRT_OK;
}

}  // namespace

extern "C" void cloud_ca_set_fetcher(cloud_ca_fetch_fn fn)
{
    std::lock_guard<std::mutex> lk(Cache().mu);
    Cache().fetch = fn;
}

extern "C" int cloud_append_ca_for_url(mbedtls_x509_crt* chain, const char* host)
{
    if (chain == nullptr || host == nullptr) return OPRT_INVALID_PARM;
    std::lock_guard<std::mutex> lk(Cache().mu);
    int i = FindLocked(Cache(), host);
    if (i < 0) return OPRT_CA_NOT_FOUND;
    const std::vector<uint8_t>& der = Cache().slots[i].der;
    return kavo_tls_crt_parse(chain, der.data(), der.size());
}

extern "C" int cloud_replace_ca(const char* host)
{
    if (host == nullptr) return OPRT_INVALID_PARM;
    if (t_fetching) return OPRT_COM_ERROR;
    {
        std::lock_guard<std::mutex> lk(Cache().mu);
        if (FindLocked(Cache(), host) < 0) {
            PR_ERR("can not find the replace CA");
            return OPRT_COM_ERROR;
        }
    }
    std::vector<uint8_t> der;
    int ret = FetchWithRetry(host, &der);
    if (ret != OPRT_OK) return ret;
    std::lock_guard<std::mutex> lk(Cache().mu);
    int i = FindLocked(Cache(), host);
    if (i < 0) {
        PR_ERR("can not find the replace CA");
        return OPRT_COM_ERROR;
    }
    Cache().slots[i].der.swap(der);
    PR_NOTICE("replace CA success! stored for i:%d url %s", i, host);
    return OPRT_OK;
}

extern "C" int cloud_require_new_ca(const char* host, int /*type*/)
{
    if (host == nullptr || host[0] == '\0') return OPRT_INVALID_PARM;
    if (strlen(host) > CLOUD_CA_TEXT_MAX) return OPRT_INVALID_PARM;
    {
        std::lock_guard<std::mutex> lk(Cache().mu);
        if (FindLocked(Cache(), host) >= 0) return OPRT_OK;
    }
    if (t_fetching) return OPRT_COM_ERROR;
    std::vector<uint8_t> der;
    int ret = FetchWithRetry(host, &der);
    if (ret != OPRT_OK) return ret;
    std::lock_guard<std::mutex> lk(Cache().mu);
    CaCache& c = Cache();
    int i = FindLocked(c, host);
    if (i < 0) {
        for (size_t k = 0; k < c.slots.size() && i < 0; ++k) {
            if (c.slots[k].text.empty()) i = static_cast<int>(k);
        }
    }
    if (i < 0) {
        i = static_cast<int>(c.next_victim);
        c.next_victim = (c.next_victim + 1) % c.slots.size();
    }
    c.slots[i].text = host;
    c.slots[i].der.swap(der);
    return OPRT_OK;
}

extern "C" void cloud_ca_cache_clear(void)
{
    std::lock_guard<std::mutex> lk(Cache().mu);
    for (CaEntry& e : Cache().slots) {
        e.text.clear();
        e.der.clear();
    }
    Cache().next_victim = 0;
}
