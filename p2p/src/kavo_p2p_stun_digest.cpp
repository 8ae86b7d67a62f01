// Digests of the STUN format: CRC-32 (ISO-HDLC, reflected, for FINGERPRINT),
// and HMAC-SHA1, MD5 and SHA-1 over the crypto library the transport links.
#include <mbedtls/md.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>

#include <array>

#include "kavo_p2p_stun_msg.h"

namespace {

// Entry i is what byte i turns into after eight single-bit steps, so the update can handle a whole
// byte with one lookup.
std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        t[i] = c;
    }
    return t;
}

const std::array<uint32_t, 256> &crc_table()
{
    // Built on the first call; the language makes this initialisation happen once even with
    // several threads.
    static const std::array<uint32_t, 256> t = make_crc_table();
    return t;
}

} // namespace

uint32_t kavo_p2p_crc32_init(void) { return 0xFFFFFFFFu; }

// Can be called piece by piece, passing the last result on, between one init and one final.
uint32_t kavo_p2p_crc32_update(uint32_t crc, const uint8_t *data, size_t length)
{
    const auto &t = crc_table();
    for (size_t i = 0; i < length; ++i) {
        crc = t[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

uint32_t kavo_p2p_crc32_final(uint32_t crc) { return crc ^ 0xFFFFFFFFu; }

// For the text "123456789" this gives 0xCBF43926. The further XOR that STUN defines for
// FINGERPRINT is not applied here.
uint32_t kavo_p2p_crc32_calc(const uint8_t *data, size_t length)
{
    return kavo_p2p_crc32_final(kavo_p2p_crc32_update(kavo_p2p_crc32_init(), data, length));
}

void kavo_p2p_hmac_sha1(const uint8_t *data, size_t length, const uint8_t *key, size_t key_len, uint8_t out[20])
{
    // The library takes the key before the data, the reverse of this function's order.
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), key, key_len, data, length, out);
}

void kavo_p2p_md5(const uint8_t *data, size_t length, uint8_t out[16]) { mbedtls_md5_ret(data, length, out); }

void kavo_p2p_sha1(const uint8_t *data, size_t length, uint8_t out[20]) { mbedtls_sha1_ret(data, length, out); }
