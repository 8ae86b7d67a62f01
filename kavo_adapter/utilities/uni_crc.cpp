// Table-driven CRC-32 and bitwise CRC-8.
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

}  // namespace

extern "C" const uint32_t* crc32_table(void)
{
    return kCrc32Table.data();
}

extern "C" uint32_t crc32_calc(const void* data, size_t len)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    if (p != nullptr) {
        for (size_t i = 0; i < len; ++i) {
            crc = kCrc32Table[(crc ^ p[i]) & 0xffu] ^ (crc >> 8);
        }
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
