/* Byte helpers of the cloud device protocol's wire formats: big-endian
 * 32-bit fields and the 16-byte AES key of a key text (cut or padded with
 * zeros). Used by the payload codec and the LAN frames. */
#ifndef IOT_BYTES_H
#define IOT_BYTES_H

#include <stdint.h>
#include <string.h>

namespace iot {

inline void PutBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline uint32_t GetBe32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

inline void Key16(const char* text, uint8_t out[16])
{
    memset(out, 0, 16);
    memcpy(out, text, strnlen(text, 16));
}

}  // namespace iot

#endif
