/*
 * Builds the byte strings a broker would send. Text becomes bytes and back for scripts and tables,
 * and a PUBLISH is put together from its body first, because the length in front of it depends on
 * the body.
 */
#include "mqtt_test_util.h"

#include <cctype>
#include <cstdio>

Bytes Hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    // Digits are taken in pairs; an odd last one is dropped.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string ToHex(const Bytes& b)
{
    std::string s;
    char two[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(two, sizeof(two), i == 0 ? "%02X" : " %02X", b[i]);
        s += two;
    }
    return s;
}

Bytes RemLen(uint32_t n)
{
    Bytes out;
    // Seven bits per byte, lowest first, with the top bit set while more follow: 321 gives C1 02.
    // The loop runs once even for 0, which needs one 00 byte.
    do {
        uint8_t d = n & 0x7F;
        n >>= 7;
        if (n > 0) d |= 0x80;
        out.push_back(d);
    } while (n > 0);
    return out;
}

Bytes Publish(const std::string& topic, const std::string& payload, int qos, uint16_t id,
              bool retain)
{
    // Topic "t", payload "ok", QoS 1 and id 0x0102 give 32 07 00 01 74 01 02 6F 6B.
    Bytes body;
    body.push_back(static_cast<uint8_t>(topic.size() >> 8));
    body.push_back(static_cast<uint8_t>(topic.size()));
    body.insert(body.end(), topic.begin(), topic.end());
    if (qos > 0) {
        body.push_back(static_cast<uint8_t>(id >> 8));
        body.push_back(static_cast<uint8_t>(id));
    }
    body.insert(body.end(), payload.begin(), payload.end());
    Bytes pkt{static_cast<uint8_t>(0x30 | (qos << 1) | (retain ? 1 : 0))};
    Bytes len = RemLen(static_cast<uint32_t>(body.size()));
    pkt.insert(pkt.end(), len.begin(), len.end());
    pkt.insert(pkt.end(), body.begin(), body.end());
    return pkt;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
