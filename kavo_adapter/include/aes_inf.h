/* AES-128 wrappers of the cloud SDK over the mbedtls block cipher:
 * ECB with PKCS#7 padding (signed HTTPS bodies, MQTT and LAN payloads, the
 * key-value store) and CBC (Wi-Fi pairing messages), plus the hardware
 * cipher context the camera cloud services probe (this platform has no
 * hardware cipher: every hardware operation fails with -1).
 *
 * Buffers returned through an out pointer are allocated with Malloc and
 * freed with aes_free_data. Decryption leaves the padding in place and adds
 * a NUL after it; callers cut the padding with aes_pkcs7_unpad_len. */
#ifndef AES_INF_H
#define AES_INF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AES128_KEY_LEN 16
#define AES_BLOCK_LEN 16

typedef struct {
    int (*create)(void** handle, const void* params, int flags);
    int (*destroy)(void* handle);
    int (*set_key)(void* handle, const uint8_t* key, uint32_t keyBits);
    void* reserved3;
    void* reserved4;
    int (*crypt)(void* handle, uint8_t* iv, uint32_t keyBits, const uint8_t* in,
                 uint32_t len, uint8_t* out);
} AesHwOps;

typedef struct {
    int inited;
    AesHwOps ops;
    void* handle;
} AesHwCtx;

/* Appends n = 16 - (len % 16) bytes of value n; returns the new length.
 * The buffer must have room for len + 16 bytes. -1 for NULL. */
int aes_pkcs7_pad(uint8_t* buf, uint32_t len);
/* Length without the padding; -1 for NULL data, a length that is 0 or not
 * a whole number of blocks, a pad value outside 1..16 or pad bytes that
 * differ (outside input must not steer the length). */
int aes_pkcs7_unpad_len(const uint8_t* data, uint32_t len);
int aes_free_data(void* ptr);

/* Raw block operations over len bytes (a non-zero multiple of 16); 0; -2
 * for a NULL argument or a bad length; -1 cipher failure. */
int aes128_ecb_encode_raw(const uint8_t* data, uint32_t len, uint8_t* out, const uint8_t* key);
int aes128_ecb_decode_raw(const uint8_t* data, uint32_t len, uint8_t* out, const uint8_t* key);
/* CBC; the IV buffer holds the last ciphertext block afterwards. */
int aes128_cbc_encode_raw(const uint8_t* data, uint32_t len, const uint8_t* key, uint8_t* iv,
                          uint8_t* out);
int aes128_cbc_decode_raw(const uint8_t* data, uint32_t len, const uint8_t* key, uint8_t* iv,
                          uint8_t* out);

/* Pads and encrypts into a new buffer of the padded length. 0; -2 NULL or
 * length 0; -3 no memory; -1 cipher failure (buffer freed, *out NULL). */
int aes128_ecb_encode(const uint8_t* in, uint32_t len, uint8_t** out, uint32_t* outLen,
                      const uint8_t* key);
/* Decrypts into a new buffer of len + 1 bytes (NUL at len). 0; -2 NULL or
 * a bad length (no buffer); -3 no memory; -1 cipher failure. */
int aes128_ecb_decode(const uint8_t* in, uint32_t len, uint8_t** out, uint32_t* outLen,
                      const uint8_t* key);
int aes128_cbc_decode(const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t* iv,
                      uint8_t** out, uint32_t* outLen);

int aes_hw_ops_get(AesHwOps* ops);
int aes_hw_ctx_init(AesHwCtx* ctx, const uint8_t* key);
int aes_hw_ctx_set_key(AesHwCtx* ctx, const uint8_t* key);
int aes_hw_ctx_encrypt_pkcs7(AesHwCtx* ctx, uint8_t* iv, void* unused, const uint8_t* src,
                             uint32_t srcLen, uint8_t* dst, uint32_t* dstSize);
int aes_hw_ctx_deinit(AesHwCtx* ctx);

#ifdef __cplusplus
}
#endif
#endif
