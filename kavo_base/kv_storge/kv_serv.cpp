// Key-value front end over the store engine.
#include "kv_serv.h"

#include <string.h>

#include "file/simplekv.h"
#include "kavo_error.h"
#include "uni_log.h"
#include "uni_mutex.h"

namespace {

// Each call except init, deinit and free refuses to work while this handle is null, then holds a
// FrontLock for the engine call. kvs_init must therefore run first, and kvs_deinit sets the handle
// back to null. Read results pass through MapRead, while write, delete and format codes go back as
// the engine gave them.
MutexHandle g_kvs_mu = nullptr;

// Keeps its own copy of the handle, so the unlock hits the mutex that was locked. g_kvs_mu must be
// non-null when one is built.
class FrontLock {
public:
    FrontLock() : m_(g_kvs_mu) { MutexLock(m_); }
    ~FrontLock() { MutexUnlock(m_); }
    FrontLock(const FrontLock&) = delete;
    FrontLock& operator=(const FrontLock&) = delete;

private:
    MutexHandle m_;
};

int MapRead(int rc)
{
    // Engine code -3 becomes -901; another negative, such as -5, becomes OPRT_COM_ERROR.
    if (rc == -3) {
        return OPRT_KVS_NOT_FOUND;
    }
    return rc < 0 ? OPRT_COM_ERROR : OPRT_OK;
}

}  // namespace

extern "C" int kvs_init(const char* path, const uint8_t* key, uint32_t keyLen)
{
    if (g_kvs_mu == nullptr) {
        int rc = CreateMutexAndInit(&g_kvs_mu);
        if (rc != OPRT_OK) {
            return rc;
        }
    }
    PR_INFO("Init Kvs With File:%s", path != nullptr ? path : "(null)");
    return simplekv_init(path, key, keyLen);
}

extern "C" int kvs_deinit(void)
{
    if (g_kvs_mu != nullptr) {
        MutexRelease(g_kvs_mu);
        g_kvs_mu = nullptr;
    }
    return simplekv_deinit();
}

extern "C" int kvs_read(const char* key, uint8_t** value, uint32_t* len)
{
    if (g_kvs_mu == nullptr) {
        return OPRT_COM_ERROR;
    }
    FrontLock lk;
    return MapRead(simplekv_read(key, value, len));
}

extern "C" int kvs_fuzz_read(const char* prefix, uint32_t* index, uint8_t** value, uint32_t* len)
{
    if (g_kvs_mu == nullptr) {
        return OPRT_COM_ERROR;
    }
    FrontLock lk;
    return MapRead(simplekv_fuzz_read(prefix, index, value, len));
}

extern "C" int kvs_free_data(void* value)
{
    if (value == nullptr) {
        return OPRT_INVALID_PARM;
    }
    simplekv_free(value);
    return OPRT_OK;
}

extern "C" int kvs_write(const char* key, const uint8_t* value, uint32_t len)
{
    if (g_kvs_mu == nullptr) {
        return OPRT_COM_ERROR;
    }
    uint8_t* old = nullptr;
    uint32_t oldLen = 0;
    // kvs_read takes and drops the front lock itself, so the comparison runs before lk is taken. A
    // failed read of any kind falls through to a plain write.
    if (key != nullptr && value != nullptr && kvs_read(key, &old, &oldLen) == OPRT_OK) {
        bool same = oldLen == len && memcmp(old, value, len) == 0;
        kvs_free_data(old);
        if (same) {
            return OPRT_OK;
        }
    }
    FrontLock lk;
    return simplekv_write(key, value, len);
}

extern "C" int kvs_delete(const char* key)
{
    if (g_kvs_mu == nullptr) {
        return OPRT_COM_ERROR;
    }
    FrontLock lk;
    return simplekv_delete(key);
}

extern "C" int kvs_fuzz_delete(const char* prefix)
{
    if (g_kvs_mu == nullptr) {
        return OPRT_COM_ERROR;
    }
    FrontLock lk;
    return simplekv_fuzz_delete(prefix);
}

extern "C" int kvs_format(void)
{
    if (g_kvs_mu == nullptr) {
        return OPRT_COM_ERROR;
    }
    FrontLock lk;
    return simplekv_format();
}
