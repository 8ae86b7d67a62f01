// Pre-shared-key login material of the TLS client, derived at run time.
#include <string.h>

#include <mutex>
#include <string>

#include <mbedtls/aes.h>
#include <mbedtls/md5.h>
#include <mbedtls/platform_util.h>

#include "kavo_tls.h"
#include "kavo_tls_internal.h"

namespace {
// Builds a fresh PSK identity and the key that goes with it for one login. The device's uuid and
// auth key enter as MD5 digests, next to 16 random bytes, so identity and key differ from one call
// to the next.
constexpr uint8_t kPskVersion = 0x01;
}



extern "C" int kavo_tls_psk_derive(const uint8_t input[KAVO_TLS_PSK_INPUT_LEN],
                                   uint8_t identity[KAVO_TLS_PSK_ID_LEN],
                                   uint8_t key[KAVO_TLS_PSK_KEY_LEN])
{
    if (input == nullptr || identity == nullptr || key == nullptr) return OPRT_INVALID_PARM;
    std::string uuid;
    std::string auth_key;
    if (kavo_tls_psk_inputs(&uuid, &auth_key) != 0) return OPRT_INVALID_PARM;

    memset(identity, 0, KAVO_TLS_PSK_ID_LEN);
    identity[0] = kPskVersion;
    // identity[1] reserved (0)
    uint8_t* rnd = identity + 2;
    uint8_t* uuid_md5 = identity + 18;
    uint8_t* key_md5 = identity + 34;
    int ret = kavo_tls_random(nullptr, rnd, 16);
    // These digests fill identity bytes 18-33 and 34-49. They have to be in place before the IV is
    // computed, because the IV is the MD5 of the whole identity.
    ret |= mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(uuid.data()), uuid.size(), uuid_md5);
    ret |= mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(auth_key.data()), auth_key.size(),
                           key_md5);
    mbedtls_platform_zeroize(&auth_key[0], auth_key.size());

    uint8_t aes_key[16];
    uint8_t iv[16];
    ret |= mbedtls_md5_ret(input, KAVO_TLS_PSK_INPUT_LEN, aes_key);
    ret |= mbedtls_md5_ret(identity, KAVO_TLS_PSK_ID_LEN, iv);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    // Results are OR-ed rather than returned early, so the context and the key buffers are cleared
    // on failure too.
    ret |= mbedtls_aes_setkey_enc(&aes, aes_key, 128);
    ret |= mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, KAVO_TLS_PSK_KEY_LEN, iv, uuid_md5, key);
    mbedtls_aes_free(&aes);
    mbedtls_platform_zeroize(aes_key, sizeof(aes_key));
    mbedtls_platform_zeroize(iv, sizeof(iv));
    return ret == 0 ? OPRT_OK : OPRT_COM_ERROR;
}
