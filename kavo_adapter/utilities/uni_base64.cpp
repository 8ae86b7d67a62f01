// Base64 encoder and validating decoder.
#include "uni_base64.h"

#include <string.h>

// Converts between bytes and base64 text, three bytes to four characters. The encoder looks up
// 6-bit values in the alphabet below and pads the last group with '='; the decoder reverses this
// through CharValue and rejects malformed text. Neither allocates, so the caller supplies the
// output buffer, and only the decoder is told its size.
extern "C" const char base64char[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

// Value of a base64 character, -1 outside the alphabet.
int CharValue(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

}  // namespace

// The output needs 4 characters for each started group of 3 bytes plus the NUL: 5 bytes of input
// need 9. Null data is accepted only with length 0, which gives an empty string.
extern "C" char* base64_encode(const uint8_t* data, char* out, size_t len)
{
    if (out == nullptr || (data == nullptr && len != 0)) {
        return nullptr;
    }
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        // Packs three bytes into 24 bits and cuts them into four 6-bit indexes. "Man" is 0x4D616E,
        // giving 19, 22, 5 and 46, or "TWFu".
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out[o++] = base64char[(v >> 18) & 0x3f];
        out[o++] = base64char[(v >> 12) & 0x3f];
        out[o++] = base64char[(v >> 6) & 0x3f];
        out[o++] = base64char[v & 0x3f];
    }
    size_t rest = len - i;
    if (rest != 0) {
        // Missing bytes count as zero bits. "Ma" gives 19, 22 and 4 and ends as "TWE="; a single
        // byte "M" ends as "TQ==".
        uint32_t v = uint32_t(data[i]) << 16;
        if (rest == 2) {
            v |= uint32_t(data[i + 1]) << 8;
        }
        out[o++] = base64char[(v >> 18) & 0x3f];
        out[o++] = base64char[(v >> 12) & 0x3f];
        out[o++] = rest == 2 ? base64char[(v >> 6) & 0x3f] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
    return out;
}

extern "C" int base64_decode(const char* text, uint8_t* out, size_t outCap)
{
    if (text == nullptr || (out == nullptr && outCap != 0)) {
        return BASE64_ERR_INVALID;
    }
    size_t len = strlen(text);
    if (len % 4 != 0) {
        return BASE64_ERR_BAD_INPUT;
    }
    size_t n = 0;
    for (size_t g = 0; g < len; g += 4) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(text + g);
        // Padding is recognised only in the final group; elsewhere '=' reaches CharValue and
        // fails.
        bool last = g + 4 == len;
        int pad = 0;
        if (last && p[3] == '=') {
            pad = p[2] == '=' ? 2 : 1;
        }
        // Padded positions stay zero, so the shifts below work the same for short groups.
        int v[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4 - pad; ++k) {
            v[k] = CharValue(p[k]);
            if (v[k] < 0) {
                return BASE64_ERR_BAD_INPUT;  // also '=' anywhere but the end
            }
        }
        uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) |
                        (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        size_t produce = 3 - static_cast<size_t>(pad);
        // n never exceeds outCap, so the subtraction cannot wrap. On this or a later error, bytes
        // from earlier groups remain in out.
        if (outCap - n < produce) {
            return BASE64_ERR_SMALL_BUF;
        }
        out[n++] = static_cast<uint8_t>(bits >> 16);
        if (produce > 1) {
            out[n++] = static_cast<uint8_t>(bits >> 8);
        }
        if (produce > 2) {
            out[n++] = static_cast<uint8_t>(bits);
        }
    }
    // The count is returned as an int, so a larger result could not be told apart from an error
    // code.
    if (n > static_cast<size_t>(INT32_MAX)) {
        return BASE64_ERR_BAD_INPUT;
    }
    return static_cast<int>(n);
}
