/* Digest helpers of the cloud device protocol: the MD5 hex text of a
 * string (the signed HTTPS API, the payload signature, the broker
 * password) and a comparison whose time does not depend on where two
 * digests differ. */
#ifndef IOT_DIGEST_H
#define IOT_DIGEST_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "uni_md5.h"

/* The 32 lowercase hex characters of MD5(text). */
inline std::string IotMd5Hex(const std::string& text)
{
    Md5Context ctx;
    md5_init(&ctx);
    md5_update(&ctx, text.data(), text.size());
    uint8_t d[16];
    md5_final(&ctx, d);
    char hex[33];
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::string(hex, 32);
}

/* Digest bytes 4 to 11 as 16 hex characters (payload signature, broker
 * password). */
inline std::string IotMd5HexMid(const std::string& text)
{
    return IotMd5Hex(text).substr(8, 16);
}

/* true when a and b hold the same bytes; the time depends on the lengths
 * only. */
inline bool IotCtEqual(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

#endif
