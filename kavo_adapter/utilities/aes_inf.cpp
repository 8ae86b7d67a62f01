// AES-128 ECB/CBC wrappers over mbedtls and the empty hardware cipher table.
#include "aes_inf.h"

#include <string.h>

#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>

#include "kavo_error.h"
#include "mem_pool.h"

namespace {

// Runs AES-128 in ECB and CBC mode through mbedtls and reports the hardware cipher as unavailable.
// The raw calls go straight to EcbRun or CbcRun, which check arguments, set up a key for one
// direction and write to the caller's buffer. The allocating calls copy the input into a Malloc
// buffer, run the same helpers in place and pass ownership to the caller, who releases it with
// aes_free_data. Decoding keeps the PKCS#7 padding, so aes_pkcs7_unpad_len has to be called
// afterwards to find the plain length. The hardware calls share one table of null operations.
const AesHwOps g_hw_ops = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// An mbedtls AES context released (and wiped) on every return path.
class AesKey {
public:
    // Initialising here makes the destructor's free valid even when setting the key fails or never
    // happens.
    AesKey() { mbedtls_aes_init(&ctx_); }
    ~AesKey() { mbedtls_aes_free(&ctx_); }
    // Copying is barred so that one object owns the key schedule and frees it once.
    AesKey(const AesKey&) = delete;
    AesKey& operator=(const AesKey&) = delete;
    // The size is given in bits, so key must point to 16 readable bytes. The schedules for the two
    // directions differ, and the one set must match the mode passed to the cipher call.
    bool SetEncrypt(const uint8_t* key) { return mbedtls_aes_setkey_enc(&ctx_, key, 128) == 0; }
    bool SetDecrypt(const uint8_t* key) { return mbedtls_aes_setkey_dec(&ctx_, key, 128) == 0; }
    mbedtls_aes_context* get() { return &ctx_; }

private:
    mbedtls_aes_context ctx_;
};

// Neither mode pads, so input must be a whole, non-zero number of blocks: 16 and 32 pass, 0 and 20
// do not.
bool BadLength(uint32_t len)
{
    return len == 0 || len % AES_BLOCK_LEN != 0;
}

int EcbRun(const uint8_t* data, uint32_t len, uint8_t* out, const uint8_t* key, int mode)
{
    if (data == nullptr || out == nullptr || key == nullptr || BadLength(len)) {
        return OPRT_INVALID_PARM;
    }
    AesKey aes;
    bool ok = mode == MBEDTLS_AES_ENCRYPT ? aes.SetEncrypt(key) : aes.SetDecrypt(key);
    if (!ok) {
        return OPRT_COM_ERROR;
    }
    // ECB handles each block on its own, so out may be the same buffer as data; aes128_ecb_encode
    // and aes128_ecb_decode rely on this. A failure part way leaves the earlier blocks already
    // written to out.
    for (uint32_t off = 0; off < len; off += AES_BLOCK_LEN) {
        if (mbedtls_aes_crypt_ecb(aes.get(), mode, data + off, out + off) != 0) {
            return OPRT_COM_ERROR;
        }
    }
    return OPRT_OK;
}

// mbedtls updates iv in place while it chains blocks. A caller can therefore continue a stream
// with the same iv buffer, but must restore the starting value before processing an unrelated
// message.
int CbcRun(const uint8_t* data, uint32_t len, const uint8_t* key, uint8_t* iv, uint8_t* out,
           int mode)
{
    if (data == nullptr || out == nullptr || key == nullptr || iv == nullptr || BadLength(len)) {
        return OPRT_INVALID_PARM;
    }
    AesKey aes;
    bool ok = mode == MBEDTLS_AES_ENCRYPT ? aes.SetEncrypt(key) : aes.SetDecrypt(key);
    if (!ok) {
        return OPRT_COM_ERROR;
    }
    return mbedtls_aes_crypt_cbc(aes.get(), mode, len, iv, data, out) == 0 ? OPRT_OK
                                                                            : OPRT_COM_ERROR;
}

// Allocated, NUL-terminated decryption shared by the ECB and CBC forms.
template <typename Decrypt>
int DecodeAlloc(const uint8_t* in, uint32_t len, uint8_t** out, uint32_t* outLen, Decrypt run)
{
    // Checked apart from the other arguments because out is cleared next; from there on, each
    // failure leaves the caller with a null pointer instead of a stale one.
    if (out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *out = nullptr;
    if (in == nullptr || outLen == nullptr || BadLength(len)) {
        return OPRT_INVALID_PARM;
    }
    // One byte more than the data leaves room for the terminator. The sum cannot wrap even where
    // size_t has 32 bits, because len is a multiple of the block size here.
    uint8_t* buf = static_cast<uint8_t*>(Malloc(static_cast<size_t>(len) + 1));
    if (buf == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    // Decrypting a copy leaves the caller's ciphertext unchanged.
    memcpy(buf, in, len);
    int rc = run(buf, len);
    if (rc != OPRT_OK) {
        // The buffer may hold partly decrypted data, so it is wiped before the allocator can hand
        // it out again.
        mbedtls_platform_zeroize(buf, len);
        Free(buf);
        return rc;
    }
    // The terminator lies outside the reported length. It lets text be read as a C string, though
    // any padding bytes still come before it.
    buf[len] = '\0';
    *out = buf;
    *outLen = len;
    return OPRT_OK;
}

}  // namespace

// Pads in place and returns the new length, so buf needs up to 16 writable bytes beyond len. A
// full block is added when len is already aligned: 16 becomes 32 with sixteen bytes of value 16,
// while 13 becomes 16 with three bytes of value 3.
extern "C" int aes_pkcs7_pad(uint8_t* buf, uint32_t len)
{
    if (buf == nullptr) {
        return OPRT_COM_ERROR;
    }
    uint32_t n = AES_BLOCK_LEN - (len % AES_BLOCK_LEN);
    memset(buf + len, static_cast<int>(n), n);
    return static_cast<int>(len + n);
}

extern "C" int aes_pkcs7_unpad_len(const uint8_t* data, uint32_t len)
{
    if (data == nullptr || BadLength(len)) {
        return OPRT_COM_ERROR;
    }
    // The last byte states the padding size. A value outside 1 to 16 cannot be padding and is
    // rejected before it is used to compute an offset.
    uint32_t n = data[len - 1];
    if (n < 1 || n > AES_BLOCK_LEN || n > len) {
        return OPRT_COM_ERROR;
    }
    // All n trailing bytes must hold the value n. With len 16 and a last byte of 3, bytes 13 to 15
    // are checked and 13 is returned; a full block of padding gives 0.
    for (uint32_t i = len - n; i < len; ++i) {
        if (data[i] != n) {
            return OPRT_COM_ERROR;
        }
    }
    return static_cast<int>(len - n);
}

extern "C" int aes_free_data(void* ptr)
{
    if (ptr == nullptr) {
        return OPRT_INVALID_PARM;
    }
    Free(ptr);
    return OPRT_OK;
}

extern "C" int aes128_ecb_encode_raw(const uint8_t* data, uint32_t len, uint8_t* out,
                                     const uint8_t* key)
{
    return EcbRun(data, len, out, key, MBEDTLS_AES_ENCRYPT);
}

extern "C" int aes128_ecb_decode_raw(const uint8_t* data, uint32_t len, uint8_t* out,
                                     const uint8_t* key)
{
    return EcbRun(data, len, out, key, MBEDTLS_AES_DECRYPT);
}

extern "C" int aes128_cbc_encode_raw(const uint8_t* data, uint32_t len, const uint8_t* key,
                                     uint8_t* iv, uint8_t* out)
{
    return CbcRun(data, len, key, iv, out, MBEDTLS_AES_ENCRYPT);
}

extern "C" int aes128_cbc_decode_raw(const uint8_t* data, uint32_t len, const uint8_t* key,
                                     uint8_t* iv, uint8_t* out)
{
    return CbcRun(data, len, key, iv, out, MBEDTLS_AES_DECRYPT);
}

extern "C" int aes128_ecb_encode(const uint8_t* in, uint32_t len, uint8_t** out, uint32_t* outLen,
                                 const uint8_t* key)
{
    if (out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *out = nullptr;
    // Unlike the raw form, any non-zero length is accepted because padding is added here. The
    // upper limit keeps len plus a full padding block within 32 bits.
    if (in == nullptr || outLen == nullptr || key == nullptr || len == 0 ||
        len > UINT32_MAX - AES_BLOCK_LEN) {
        return OPRT_INVALID_PARM;
    }
    // Reserves the largest possible padding, which is needed when len is already a multiple of 16.
    uint8_t* buf = static_cast<uint8_t*>(Malloc(static_cast<size_t>(len) + AES_BLOCK_LEN));
    if (buf == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memcpy(buf, in, len);
    uint32_t padded = static_cast<uint32_t>(aes_pkcs7_pad(buf, len));
    int rc = EcbRun(buf, padded, buf, key, MBEDTLS_AES_ENCRYPT);
    if (rc != OPRT_OK) {
        // Until encryption succeeds the buffer still holds plaintext, so it is wiped before being
        // freed.
        mbedtls_platform_zeroize(buf, padded);
        Free(buf);
        return rc;
    }
    *out = buf;
    *outLen = padded;
    return OPRT_OK;
}

extern "C" int aes128_ecb_decode(const uint8_t* in, uint32_t len, uint8_t** out, uint32_t* outLen,
                                 const uint8_t* key)
{
    // The key is checked here because DecodeAlloc never sees it; out is cleared to match that
    // helper's behaviour on failure.
    if (key == nullptr) {
        if (out != nullptr) {
            *out = nullptr;
        }
        return OPRT_INVALID_PARM;
    }
    return DecodeAlloc(in, len, out, outLen, [key](uint8_t* buf, uint32_t n) {
        return EcbRun(buf, n, buf, key, MBEDTLS_AES_DECRYPT);
    });
}

extern "C" int aes128_cbc_decode(const uint8_t* in, uint32_t len, const uint8_t* key, uint8_t* iv,
                                 uint8_t** out, uint32_t* outLen)
{
    if (key == nullptr || iv == nullptr) {
        if (out != nullptr) {
            *out = nullptr;
        }
        return OPRT_INVALID_PARM;
    }
    // The lambda passes the caller's iv through, so it is changed by the decryption just as in
    // aes128_cbc_decode_raw.
    return DecodeAlloc(in, len, out, outLen, [key, iv](uint8_t* buf, uint32_t n) {
        return CbcRun(buf, n, key, iv, buf, MBEDTLS_AES_DECRYPT);
    });
}

extern "C" int aes_hw_ops_get(AesHwOps* ops)
{
    if (ops == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *ops = g_hw_ops;
    return OPRT_OK;
}

extern "C" int aes_hw_ctx_init(AesHwCtx* ctx, const uint8_t* key)
{
    (void)key;
    if (ctx == nullptr) {
        return OPRT_COM_ERROR;
    }
    // The context is filled in even though the call fails, so its fields are defined if the caller
    // goes on to aes_hw_ctx_deinit.
    ctx->ops = g_hw_ops;
    ctx->handle = nullptr;
    ctx->inited = 0;
    return OPRT_COM_ERROR;  // the table has no create operation on this platform
}

extern "C" int aes_hw_ctx_set_key(AesHwCtx* ctx, const uint8_t* key)
{
    (void)key;
    (void)ctx;
    return OPRT_COM_ERROR;
}

extern "C" int aes_hw_ctx_encrypt_pkcs7(AesHwCtx* ctx, uint8_t* iv, void* unused,
                                        const uint8_t* src, uint32_t srcLen, uint8_t* dst,
                                        uint32_t* dstSize)
{
    (void)ctx;
    (void)iv;
    (void)unused;
    (void)src;
    (void)srcLen;
    (void)dst;
    (void)dstSize;
    return OPRT_COM_ERROR;
}

extern "C" int aes_hw_ctx_deinit(AesHwCtx* ctx)
{
    // Null is accepted and repeated calls are harmless, since only fields are reset.
    if (ctx != nullptr) {
        ctx->inited = 0;
        ctx->handle = nullptr;
    }
    return OPRT_OK;
}
