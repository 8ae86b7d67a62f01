// Byte helpers of the STUN tests: hex tables to bytes, and a small builder
// of raw STUN messages (header with computed or forced length, attributes
// with their padding) for malformed input.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace stun_test {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string &text)
{
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        }
        if (v < 0) {
            continue;
        }
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline void put16(Bytes &b, unsigned v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// One attribute: head with `len` (the real value size unless forced), value,
// zero padding to 4.
inline Bytes attr(unsigned type, const Bytes &value, int forced_len = -1)
{
    Bytes b;
    put16(b, type);
    put16(b, forced_len >= 0 ? static_cast<unsigned>(forced_len) : static_cast<unsigned>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    while (b.size() % 4) {
        b.push_back(0);
    }
    return b;
}

inline Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

const uint8_t kTsxId[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Message with the given body; the header length is the body size unless
// forced.
inline Bytes message(unsigned type, const Bytes &body, int forced_len = -1, uint32_t magic = 0x2112A442u)
{
    Bytes b;
    put16(b, type);
    put16(b, forced_len >= 0 ? static_cast<unsigned>(forced_len) : static_cast<unsigned>(body.size()));
    for (int s = 24; s >= 0; s -= 8) {
        b.push_back(static_cast<uint8_t>(magic >> s));
    }
    b.insert(b.end(), kTsxId, kTsxId + 12);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

} // namespace stun_test
