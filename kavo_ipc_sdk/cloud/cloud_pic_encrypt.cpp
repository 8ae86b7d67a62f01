// The encrypted picture object: a 64-byte header (version 1, the IV text,
// the plain length) and the picture in AES-128-CBC with PKCS#7, under a
// caller's file key or the cloud's picture key. IVs come from the OS
// random source; neither key nor IV reaches a log.
#include <string.h>

#include <mutex>

#include "cloud_encryptor.h"
#include "cloud_storage.h"
#include "iot_httpc.h"
#include "iot_json.h"
#include "kavo_error.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_system.h"

namespace {

struct PicKey {
    std::mutex mu;  // cloud_en_lock, held across the key request
    bool fetched = false;
    uint8_t key[CLOUD_ENC_KEY_LEN] = {};
};

PicKey& Key()
{
    static PicKey k;
    return k;
}

// The cloud's picture key into key (under the lock).
int CloudKey(uint8_t key[CLOUD_ENC_KEY_LEN])
{
    PicKey& k = Key();
    std::lock_guard<std::mutex> lk(k.mu);
    if (!k.fetched) {
        cJSON* raw = nullptr;
        int ret = httpc_iot_cloud_storage_encrypt_key_get(&raw);
        IotJson reply(raw);
        if (ret != OPRT_OK) return ret;
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(raw, "encryptKey");
        if (!cJSON_IsString(v) || v->valuestring == nullptr) {
            PR_ERR("fail to get value for encryptKey");
            return CLOUD_STORAGE_BAD_REPLY;
        }
        const size_t n = strlen(v->valuestring);
        if (n > CLOUD_ENC_KEY_LEN) {
            PR_ERR("invalid key value for encryptKey");
            return CLOUD_STORAGE_BAD_REPLY;
        }
        memset(k.key, 0, sizeof k.key);
        memcpy(k.key, v->valuestring, n);
        k.fetched = true;
    }
    memcpy(key, k.key, CLOUD_ENC_KEY_LEN);
    return OPRT_OK;
}

void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" int cloud_encrypt_pic_with_random_iv(const uint8_t* data, uint32_t len, uint8_t** out,
                                                uint32_t* out_len, const char* key)
{
    if (data == nullptr || len == 0 || out == nullptr || out_len == nullptr) {
        PR_ERR("input null");
        return OPRT_INVALID_PARM;
    }
    if (len > CLOUD_PIC_MAX_PLAIN) {
        PR_ERR("invalid size >= %d-16-head size", 307200);
        return OPRT_INVALID_PARM;
    }
    uint8_t k[CLOUD_ENC_KEY_LEN] = {};
    if (key != nullptr) {
        memcpy(k, key, strnlen(key, CLOUD_ENC_KEY_LEN));
    } else {
        int ret = CloudKey(k);
        if (ret != OPRT_OK) return ret;
    }
    uint8_t iv[CLOUD_ENC_IV_LEN];
    RandomHexString(reinterpret_cast<char*>(iv), sizeof iv);
    auto* buf = static_cast<uint8_t*>(Malloc(len + 80));
    if (buf == nullptr) {
        PR_ERR("fail to malloc %u", len + 80);
        return OPRT_MALLOC_FAILED;
    }
    memset(buf, 0, CLOUD_PIC_HEAD_SIZE);
    uint32_t cipher_len = 0;
    int ret = OpensslAES_CBC128_encrypt(data, len, buf + CLOUD_PIC_HEAD_SIZE, &cipher_len, k, iv);
    memset(k, 0, sizeof k);
    if (ret != OPRT_OK) {
        Free(buf);
        return ret;
    }
    PutU32(buf, 1);
    memcpy(buf + 4, iv, sizeof iv);
    PutU32(buf + 20, len);
    *out = buf;
    *out_len = cipher_len + CLOUD_PIC_HEAD_SIZE;
    PR_DEBUG("size %u to %u", len, *out_len);
    return OPRT_OK;
}
