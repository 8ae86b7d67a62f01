/* AES-128-CBC with PKCS#7 padding for media that leaves the door station
 * for the cloud (cloud-storage slices, notification pictures, the cloud
 * gateway's stream), and the process's encryptor, which holds the key the
 * cloud assigns ("cloud_enc_key" in the key-value store), checks it against
 * the digest the cloud announces and encrypts with a fresh IV per call.
 * The packager of the cloud gateway has one operation, not supported. */
#ifndef CLOUD_ENCRYPTOR_H
#define CLOUD_ENCRYPTOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLOUD_ENC_KEY_LEN 16
#define CLOUD_ENC_IV_LEN 16

/* out has room for len + 16 bytes; *out_len the padded length. 0; -2 for a
 * NULL argument or a key the cipher refuses. */
int OpensslAES_CBC128_encrypt(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len,
                              const uint8_t* key, const uint8_t* iv);
/* len: a multiple of 16; *out_len without the padding. 0; -2 as above; -1
 * for a length that is not whole blocks or padding that is not PKCS#7. */
int OpensslAES_CBC128_decrypt(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len,
                              const uint8_t* key, const uint8_t* iv);

typedef struct {
    uint32_t inited;
    uint32_t key_valid;
    char key[CLOUD_ENC_KEY_LEN + 1]; /* zero-padded to 16 bytes */
    /* iv: receives 16 hexadecimal characters. 0; -1 no key can be had; or
     * the cipher's error. */
    int (*Encrypt)(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, uint8_t* iv);
    int (*Decrypt)(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len,
                   const uint8_t* iv);
    int (*OpensslAES_CBC128_encrypt)(const uint8_t* in, uint32_t len, uint8_t* out,
                                     uint32_t* out_len, const uint8_t* key, const uint8_t* iv);
    /* digest: 32 lowercase hexadecimal characters of MD5(key). 0 when it
     * matches; -1 not initialised; else the key fetch's result. */
    int (*CheckAndUpdateEncKey)(const char* digest);
} cloud_encryptor_t;

/* The process's encryptor; inited stays 0 when no key could be had (the
 * next call tries again). */
cloud_encryptor_t* GetEncryptorInstance(void);
/* Fetches the key from the cloud and stores it. 0; -803 a missing or
 * over-long key in the reply; or the request's error. */
int UpdateEncryptInfo(void);

typedef struct {
    int inited;
    void* ctx;
    int value;
    int (*Pack)(void* in, void* out);
} cloud_packager_t;

cloud_packager_t* GetPackagerInstance(void* ctx, int value);

#ifdef __cplusplus
}
#endif
#endif
