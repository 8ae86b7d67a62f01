// The cloud media encryptor: OpenSSL's AES-128 block cipher in CBC mode
// with PKCS#7 padding, and the cloud key's life (key-value store, the
// cloud's storage secret, the digest check). The key never reaches a log.
#define OPENSSL_API_COMPAT 0x10100000L
#include "cloud_encryptor.h"

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <string.h>

#include <mutex>

#include "aes_inf.h"
#include "iot_com_api.h"
#include "iot_httpc.h"
#include "iot_json.h"
#include "kavo_error.h"
#include "uni_log.h"
#include "uni_md5.h"
#include "uni_string.h"
#include "uni_system.h"

namespace {

// Encrypts and decrypts cloud media with AES-128-CBC under one key shared by the whole process.
// GetEncryptorInstance fills the function table and takes the key from the local record or,
// failing that, from the cloud through UpdateEncryptInfo, which also stores it. The table's
// Encrypt and Decrypt fetch a key if none is held and then call the plain cipher functions, which
// take any key and touch no shared state. CheckAndUpdateEncKey compares the held key with a digest
// and fetches again on a mismatch.
constexpr const char* kKeyRecord = "cloud_enc_key";
// Returned when the reply holds no key text or one that is too long; the held key is then
// untouched.
constexpr int kBadKey = -803;

std::mutex g_enc_mu;
cloud_encryptor_t g_enc;
std::mutex g_pack_mu;
cloud_packager_t g_pack;

int EncryptWithKey(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, uint8_t* iv);
int DecryptWithKey(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len,
                   const uint8_t* iv);
int CheckKey(const char* digest);

void FillOps(cloud_encryptor_t* e)
{
    e->Encrypt = EncryptWithKey;
    e->Decrypt = DecryptWithKey;
    e->OpensslAES_CBC128_encrypt = OpensslAES_CBC128_encrypt;
    e->CheckAndUpdateEncKey = CheckKey;
}

void SetKey(const char* text, size_t n)
{
    // Clearing first pads a shorter key with zero bytes and removes the rest of a longer old one.
    // The cipher and the digest both use the padded form.
    memset(g_enc.key, 0, sizeof g_enc.key);
    memcpy(g_enc.key, text, n < CLOUD_ENC_KEY_LEN ? n : CLOUD_ENC_KEY_LEN);
}

// A key for the cipher calls; fetched from the cloud when none is held.
bool HaveKey()
{
    if (g_enc.key_valid) return true;
    PR_NOTICE("no encrypt key, update");
    return UpdateEncryptInfo() == OPRT_OK;
}

int EncryptWithKey(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, uint8_t* iv)
{
    if (!HaveKey()) return -1;
    if (iv == nullptr) return -2;
    // iv is an output here: each call writes fresh random text into it, which the caller must
    // keep, as decryption needs the same bytes.
    RandomHexString(reinterpret_cast<char*>(iv), CLOUD_ENC_IV_LEN);
    return OpensslAES_CBC128_encrypt(in, len, out, out_len,
                                     reinterpret_cast<const uint8_t*>(g_enc.key), iv);
}

int DecryptWithKey(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len,
                   const uint8_t* iv)
{
    if (!HaveKey()) return -1;
    return OpensslAES_CBC128_decrypt(in, len, out, out_len,
                                     reinterpret_cast<const uint8_t*>(g_enc.key), iv);
}

// Returns 0 without any request when the digest matches. Without a valid key, with a null or short
// digest, or on a mismatch, the result is that of the fetch.
int CheckKey(const char* digest)
{
    if (!g_enc.inited) {
        PR_ERR("check encrypt key fail, because encryptor not init");
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_enc_mu);
    // The length test keeps the comparison below within the digest; characters after the 32nd are
    // ignored.
    if (g_enc.key_valid && digest != nullptr && strlen(digest) >= 32) {
        Md5Context ctx;
        uint8_t sum[16];
        md5_init(&ctx);
        md5_update(&ctx, g_enc.key, CLOUD_ENC_KEY_LEN);
        md5_final(&ctx, sum);
        // 16 digest bytes give 32 hex digits, plus the NUL.
        char hex[33];
        uni_bytes_to_hex(hex, sum, sizeof sum);
        // Compared in constant time: the digest stands for the key.
        if (CRYPTO_memcmp(hex, digest, 32) == 0) {
            PR_DEBUG("CHECK cloud enc key success");
            return 0;
        }
        PR_ERR("cloud encrypt key MD5 check failed!\r\n");
    }
    PR_NOTICE("CHECK cloud enc key fail, update from cloud");
    const int ret = UpdateEncryptInfo();
    g_enc.key_valid = 1;  // a failed fetch keeps the old key in use
    return ret;
}

// Stands in the packager's table so that a call through it gets an error instead of a null
// pointer.
int Unsupported(void*, void*) { return -3; }

}  // namespace

extern "C" int OpensslAES_CBC128_encrypt(const uint8_t* in, uint32_t len, uint8_t* out,
                                         uint32_t* out_len, const uint8_t* key, const uint8_t* iv)
{
    if (in == nullptr || out == nullptr || out_len == nullptr || key == nullptr || iv == nullptr) {
        PR_ERR("parameter error \r\n");
        return -2;
    }
    AES_KEY k;
    if (AES_set_encrypt_key(key, 128, &k) != 0) {
        PR_ERR("Unable to set encryption key in AES...\n");
        return -2;
    }
    uint8_t block[AES_BLOCK_SIZE];
    // AES_cbc_encrypt overwrites the vector it is given, so it works on a copy and the caller's iv
    // stays as it was.
    memcpy(block, iv, sizeof block);
    // The text is padded and encrypted in place in out, which needs room for the padded length: 20
    // bytes become 32, and 32 become 48, since a full multiple gains a whole block. memmove allows
    // in and out to overlap.
    memmove(out, in, len);
    const int padded = aes_pkcs7_pad(out, len);
    AES_cbc_encrypt(out, out, static_cast<size_t>(padded), &k, block, AES_ENCRYPT);
    *out_len = static_cast<uint32_t>(padded);
    return 0;
}

extern "C" int OpensslAES_CBC128_decrypt(const uint8_t* in, uint32_t len, uint8_t* out,
                                         uint32_t* out_len, const uint8_t* key, const uint8_t* iv)
{
    if (in == nullptr || out == nullptr || out_len == nullptr || key == nullptr || iv == nullptr) {
        PR_ERR("parameter error \r\n");
        return -2;
    }
    // Padding always adds at least one byte, so valid cipher text is never empty and always fills
    // whole blocks.
    if (len == 0 || len % AES_BLOCK_SIZE != 0) {
        PR_ERR("have some error\r\n");
        return -1;
    }
    AES_KEY k;
    if (AES_set_decrypt_key(key, 128, &k) != 0) {
        PR_ERR("Unable to set decryption key in AES...\n");
        return -2;
    }
    uint8_t block[AES_BLOCK_SIZE];
    memcpy(block, iv, sizeof block);
    // Writes all len bytes to out, padding included, so out needs that much room. Of 32 bytes
    // ending in a pad of 12, out_len reports 20; on a padding error out is already overwritten but
    // out_len is not set.
    AES_cbc_encrypt(in, out, len, &k, block, AES_DECRYPT);
    // Every pad byte must hold the pad's length (1 to 16): a damaged or
    // forged text must not steer the length handed on.
    const int plain = aes_pkcs7_unpad_len(out, len);
    if (plain < 0) {
        PR_ERR("have some error\r\n");
        return -1;
    }
    *out_len = static_cast<uint32_t>(plain);
    return 0;
}

// Takes no lock itself: CheckKey and GetEncryptorInstance call it while holding g_enc_mu, and
// locking that again would deadlock.
extern "C" int UpdateEncryptInfo(void)
{
    cJSON* reply = nullptr;
    int ret = httpc_iot_cloud_storage_encrypt_key_get(&reply);
    if (ret != OPRT_OK) return ret;
    IotJson owner(reply);
    const cJSON* key = cJSON_GetObjectItemCaseSensitive(reply, "encryptKey");
    if (!cJSON_IsString(key)) {
        PR_ERR("fail to get value for encryptKey");
        return kBadKey;
    }
    const size_t n = strlen(key->valuestring);
    // Refused rather than cut, before the held key is changed.
    if (n > CLOUD_ENC_KEY_LEN) {
        PR_ERR("invalid key value for encryptKey");
        return kBadKey;
    }
    SetKey(key->valuestring, n);
    ret = iot_wd_common_write(kKeyRecord, reinterpret_cast<const uint8_t*>(g_enc.key),
                              CLOUD_ENC_KEY_LEN + 1);
    // A failed write is only logged: the key serves from memory, and a later start may have to
    // fetch it again.
    if (ret != OPRT_OK) PR_ERR("write cloud encrypt key fails %d", ret);
    g_enc.key_valid = 1;
    PR_NOTICE("cloud encrypt key updated (%u characters)", static_cast<unsigned>(n));
    return OPRT_OK;
}

extern "C" cloud_encryptor_t* GetEncryptorInstance(void)
{
    std::lock_guard<std::mutex> lk(g_enc_mu);
    if (g_enc.inited) return &g_enc;
    g_enc = cloud_encryptor_t{};
    FillOps(&g_enc);
    uint8_t* stored = nullptr;
    uint32_t len = 0;
    const int ret = iot_wd_common_read(kKeyRecord, &stored, &len);
    // A record that is too short or starts with a NUL counts as missing.
    if (ret != OPRT_OK || stored == nullptr || len < CLOUD_ENC_KEY_LEN || stored[0] == '\0') {
        PR_ERR("read local cloud encrypt key fails ..%d", ret);
        if (stored != nullptr) iot_wd_common_free_data(stored);
        // Returned with inited still 0 but the table filled: Encrypt and Decrypt try the fetch
        // again, CheckKey refuses, and the next call here starts over.
        if (UpdateEncryptInfo() != OPRT_OK) return &g_enc;
    } else {
        SetKey(reinterpret_cast<const char*>(stored), CLOUD_ENC_KEY_LEN);
        iot_wd_common_free_data(stored);
    }
    PR_NOTICE("cloud encrypt key in use");
    g_enc.key_valid = 1;
    g_enc.inited = 1;
    return &g_enc;
}

extern "C" cloud_packager_t* GetPackagerInstance(void* ctx, int value)
{
    PR_DEBUG("get packager instance");
    std::lock_guard<std::mutex> lk(g_pack_mu);
    // Only the first call's ctx and value are kept; later calls get the same object and their
    // arguments are ignored.
    if (!g_pack.inited) {
        g_pack.ctx = ctx;
        g_pack.value = value;
        g_pack.Pack = Unsupported;
        g_pack.inited = 1;
    }
    PR_DEBUG("get packager instance done");
    return &g_pack;
}
