// Per-host CA certificate cache of the camera cloud services.
#include "cloud_ca_cache.h"

#include <string.h>

#include <array>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "kavo_tls.h"
#include "mem_pool.h"
#include "uni_base64.h"
#include "uni_log.h"

namespace {

constexpr int kFetchAttempts = 3;

enum class Slot { kFree, kReserved, kStored };

struct CaEntry {
    Slot state = Slot::kFree;
    std::string url;
    std::vector<uint8_t> der;
    int ca_type = 0;
};

struct CaCache {
    std::mutex mu;  // cloud_ca_lock
    std::array<CaEntry, CLOUD_CA_CACHE_SLOTS> slots;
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

int FindStoredLocked(const CaCache& c, const char* url)
{
    for (size_t i = 0; i < c.slots.size(); ++i) {
        if (c.slots[i].state == Slot::kStored && c.slots[i].url == url) return static_cast<int>(i);
    }
    return -1;
}

void ClearLocked(CaEntry* e)
{
    e->state = Slot::kFree;
    e->url.clear();
    std::vector<uint8_t>().swap(e->der);
    e->ca_type = 0;
}

// The reply text decoded and checked to parse as a certificate: a reply
// that is not base64, or not a certificate, is refused rather than kept.
int Decode(const char* text, std::vector<uint8_t>* der)
{
    try {
        der->assign(strlen(text) + 1, 0);
    } catch (const std::bad_alloc&) {
        PR_ERR("fail to malloc %u for ca", static_cast<unsigned>(strlen(text) + 1));
        return OPRT_MALLOC_FAILED;
    }
    int n = base64_decode(text, der->data(), der->size());
    if (n <= 0) {
        PR_ERR("certificate reply is not base64 (%d)", n);
        return OPRT_CA_GET_FAILED;
    }
    der->resize(static_cast<size_t>(n));
    mbedtls_x509_crt probe;
    mbedtls_x509_crt_init(&probe);
    int ret = kavo_tls_crt_parse(&probe, der->data(), der->size());
    mbedtls_x509_crt_free(&probe);
    if (ret != 0) {
        PR_ERR("certificate reply does not parse (-0x%x)", -ret);
        return OPRT_CA_GET_FAILED;
    }
    return OPRT_OK;
}

// Up to three certificate requests, with the cache lock released; the
// checked certificate in *der.
int Fetch(const char* url, int index, std::vector<uint8_t>* der)
{
    cloud_ca_fetch_fn fetch;
    {
        std::lock_guard<std::mutex> lk(Cache().mu);
        fetch = Cache().fetch;
    }
    if (fetch == nullptr) {
        PR_ERR("no certificate request installed");
        return OPRT_CA_GET_FAILED;
    }
    char* reply = nullptr;
    int ret = OPRT_CA_GET_FAILED;
    t_fetching = true;
    for (int i = 0; i < kFetchAttempts; ++i) {
        ret = fetch(url, &reply);
        if (ret == OPRT_OK) break;
        if (reply != nullptr) Free(reply);
        reply = nullptr;
        PR_ERR("certificate get failed %d ca_list[%d]", ret, index);
    }
    t_fetching = false;
    if (ret != OPRT_OK) {
        PR_ERR("get certificate fail 3 times,so we do return");
        return OPRT_CA_GET_FAILED;
    }
    if (reply == nullptr) {
        PR_ERR("can not get json data from server\n");
        return OPRT_CA_GET_FAILED;
    }
    ret = Decode(reply, der);
    Free(reply);
    return ret;
}

// Releases every other stored entry of the same feature holding the same
// certificate: a certificate of a feature is kept once, under the host that
// asked for it last.
void DropDuplicatesLocked(CaCache& c, size_t keep)
{
    const CaEntry& k = c.slots[keep];
    for (size_t i = 0; i < c.slots.size(); ++i) {
        CaEntry& e = c.slots[i];
        if (i == keep || e.state != Slot::kStored || e.ca_type != k.ca_type || e.der != k.der) {
            continue;
        }
        PR_NOTICE("we find the same ca in list:%zu,url:%s ca_type:%d i:%zu", i, e.url.c_str(),
                  e.ca_type, keep);
        ClearLocked(&e);
    }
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
    // Parsed under the lock, so that a replacement cannot release the bytes.
    std::lock_guard<std::mutex> lk(Cache().mu);
    int i = FindStoredLocked(Cache(), host);
    if (i < 0) return OPRT_CA_NOT_FOUND;
    const std::vector<uint8_t>& der = Cache().slots[i].der;
    return kavo_tls_crt_parse(chain, der.data(), der.size());
}

extern "C" int cloud_replace_ca(const char* host)
{
    if (host == nullptr) return OPRT_INVALID_PARM;
    if (t_fetching) return OPRT_COM_ERROR;
    int i;
    {
        std::lock_guard<std::mutex> lk(Cache().mu);
        i = FindStoredLocked(Cache(), host);
    }
    if (i < 0) {
        PR_ERR("can not find the replace CA");
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("find the replace CA");
    std::vector<uint8_t> der;
    int ret = Fetch(host, i, &der);
    if (ret != OPRT_OK) return ret;  // the old certificate stays in use
    std::lock_guard<std::mutex> lk(Cache().mu);
    CaEntry& e = Cache().slots[i];
    if (e.state != Slot::kStored || e.url != host) {
        PR_ERR("can not find the replace CA");
        return OPRT_COM_ERROR;
    }
    e.der.swap(der);
    PR_NOTICE("replace CA success! stored for i:%d url %s", i, host);
    return OPRT_OK;
}

extern "C" int cloud_require_new_ca(const char* host, int ca_type)
{
    if (host == nullptr || host[0] == '\0' || strlen(host) > CLOUD_CA_TEXT_MAX) {
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("require CA for url %s", host);
    if (t_fetching) return OPRT_COM_ERROR;
    CaCache& c = Cache();
    int i = -1;
    {
        std::lock_guard<std::mutex> lk(c.mu);
        if (FindStoredLocked(c, host) >= 0) {
            PR_DEBUG("CA exist for url already");
            return OPRT_OK;
        }
        for (size_t k = 0; k < c.slots.size() && i < 0; ++k) {
            if (c.slots[k].state == Slot::kFree) i = static_cast<int>(k);
        }
        if (i < 0) {
            PR_ERR("can not store more CA");
            return OPRT_COM_ERROR;
        }
        c.slots[i].state = Slot::kReserved;
    }
    std::vector<uint8_t> der;
    int ret = Fetch(host, i, &der);
    std::lock_guard<std::mutex> lk(c.mu);
    CaEntry& e = c.slots[i];
    if (ret != OPRT_OK) {
        ClearLocked(&e);
        return ret;
    }
    e.der.swap(der);
    e.url = host;
    e.ca_type = ca_type;
    e.state = Slot::kStored;
    PR_NOTICE("new CA stored for i:%d url %s", i, host);
    DropDuplicatesLocked(c, static_cast<size_t>(i));
    return OPRT_OK;
}

extern "C" void cloud_ca_cache_clear(void)
{
    std::lock_guard<std::mutex> lk(Cache().mu);
    for (CaEntry& e : Cache().slots) ClearLocked(&e);
}
