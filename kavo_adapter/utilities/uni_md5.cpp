// MD5 wrapper over mbedtls.
#include "uni_md5.h"

extern "C" void md5_init(Md5Context* ctx)
{
    if (ctx == nullptr) {
        return;
    }
    mbedtls_md5_init(&ctx->impl);
    mbedtls_md5_starts_ret(&ctx->impl);
}

extern "C" void md5_update(Md5Context* ctx, const void* data, size_t len)
{
    if (ctx == nullptr || (data == nullptr && len != 0)) {
        return;
    }
    mbedtls_md5_update_ret(&ctx->impl, static_cast<const unsigned char*>(data), len);
}

extern "C" void md5_final(Md5Context* ctx, uint8_t digest[16])
{
    if (ctx == nullptr || digest == nullptr) {
        return;
    }
    mbedtls_md5_finish_ret(&ctx->impl, digest);
    mbedtls_md5_free(&ctx->impl);
}
