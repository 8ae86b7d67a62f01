/* MD5 (RFC 1321) over the mbedtls implementation. Callers: the signed HTTPS
 * API, the payload codec, the TLS pre-shared-key hook, firmware image checks
 * and the camera cloud services. */
#ifndef UNI_MD5_H
#define UNI_MD5_H

#include <stddef.h>
#include <stdint.h>
#include <mbedtls/md5.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    mbedtls_md5_context impl;
} Md5Context;

void md5_init(Md5Context* ctx);
void md5_update(Md5Context* ctx, const void* data, size_t len);
/* Writes the 16-byte digest and releases the context. */
void md5_final(Md5Context* ctx, uint8_t digest[16]);

#ifdef __cplusplus
}
#endif
#endif
