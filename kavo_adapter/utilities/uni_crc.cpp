// Table-driven CRC-32 (eight bytes per step) and bitwise CRC-8.
#include "uni_crc.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> MakeCrc32Table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kCrc32Table = MakeCrc32Table();

// Row k gives the CRC contribution of a byte followed by k zero bytes, so
// eight bytes are folded in with eight independent look-ups instead of a
// chain of eight dependent ones (the key-value store checks its 28 KiB
// table on every write).
using Crc32Slices = std::array<std::array<uint32_t, 256>, 8>;

constexpr Crc32Slices MakeCrc32Slices()
{
    Crc32Slices t{};
    t[0] = MakeCrc32Table();
    for (size_t k = 1; k < 8; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xffu];
        }
    }
    return t;
}

constexpr Crc32Slices kCrc32Slices = MakeCrc32Slices();

uint32_t Load32Le(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" const uint32_t* crc32_table(void)
{
    return kCrc32Table.data();
}

extern "C" uint32_t crc32_calc(const void* data, size_t len)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    if (p == nullptr) {
        return 0;
    }
    const Crc32Slices& t = kCrc32Slices;
    for (; len >= 8; len -= 8, p += 8) {
        const uint32_t a = Load32Le(p) ^ crc;
        const uint32_t b = Load32Le(p + 4);
        crc = t[7][a & 0xffu] ^ t[6][(a >> 8) & 0xffu] ^ t[5][(a >> 16) & 0xffu] ^ t[4][a >> 24] ^
              t[3][b & 0xffu] ^ t[2][(b >> 8) & 0xffu] ^ t[1][(b >> 16) & 0xffu] ^ t[0][b >> 24];
    }
    for (; len > 0; --len, ++p) {
        crc = kCrc32Table[(crc ^ *p) & 0xffu] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

extern "C" uint8_t crc8_calc(const void* data, size_t len)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint8_t crc = 0;
    if (p == nullptr) {
        return crc;
    }
    for (size_t i = 0; i < len; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 1u) ? static_cast<uint8_t>((crc >> 1) ^ 0x8Cu) : static_cast<uint8_t>(crc >> 1);
        }
    }
    return crc;
}
