/* SHA-1 (FIPS 180-1) and HMAC-SHA1 (RFC 2104) over mbedtls. Callers: the
 * camera cloud services (object-storage signatures) and the cloud protocol.
 * Keys longer than the 64-byte block are hashed first, as RFC 2104 says. */
#ifndef UNI_SHA1_H
#define UNI_SHA1_H

#include <stddef.h>
#include <stdint.h>
#include <mbedtls/sha1.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    mbedtls_sha1_context impl;
} Sha1Context;

void sha1_init(Sha1Context* ctx);
void sha1_update(Sha1Context* ctx, const void* data, size_t len);
/* Writes the 20-byte digest (big-endian words) and releases the context. */
void sha1_final(uint8_t digest[20], Sha1Context* ctx);

/* 0; -2 for a NULL output or a NULL key/data with a non-zero length;
 * -1 when the digest engine fails. */
int hmac_sha1(uint8_t out[20], const uint8_t* key, size_t keyLen,
              const uint8_t* data, size_t dataLen);

#ifdef __cplusplus
}
#endif
#endif
