// SHA-1 and HMAC-SHA1 wrappers over mbedtls.
#include "uni_sha1.h"

#include <mbedtls/md.h>

#include "kavo_error.h"

extern "C" void sha1_init(Sha1Context* ctx)
{
    if (ctx == nullptr) {
        return;
    }
    mbedtls_sha1_init(&ctx->impl);
    mbedtls_sha1_starts_ret(&ctx->impl);
}

extern "C" void sha1_update(Sha1Context* ctx, const void* data, size_t len)
{
    if (ctx == nullptr || (data == nullptr && len != 0)) {
        return;
    }
    mbedtls_sha1_update_ret(&ctx->impl, static_cast<const unsigned char*>(data), len);
}

extern "C" void sha1_final(uint8_t digest[20], Sha1Context* ctx)
{
    if (ctx == nullptr || digest == nullptr) {
        return;
    }
    mbedtls_sha1_finish_ret(&ctx->impl, digest);
    mbedtls_sha1_free(&ctx->impl);
}

extern "C" int hmac_sha1(uint8_t out[20], const uint8_t* key, size_t keyLen,
                         const uint8_t* data, size_t dataLen)
{
    if (out == nullptr || (key == nullptr && keyLen != 0) || (data == nullptr && dataLen != 0)) {
        return OPRT_INVALID_PARM;
    }
    static const unsigned char kEmpty[1] = {0};
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    if (info == nullptr) {
        return OPRT_COM_ERROR;
    }
    int rc = mbedtls_md_hmac(info, key != nullptr ? key : kEmpty, keyLen,
                             data != nullptr ? data : kEmpty, dataLen, out);
    return rc == 0 ? OPRT_OK : OPRT_COM_ERROR;
}
