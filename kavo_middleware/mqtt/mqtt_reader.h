// Bounded reading and size-first writing of MQTT packets, shared by the
// codec's parsers and builders and the client's packet handlers. A reader
// never reads past its end: every getter fails (and keeps failing) once a
// field would reach past it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "mem_pool.h"

namespace mqtt {

// A packet-sized block of the SDK allocator; empty when memory is short.
struct SdkFree {
    void operator()(uint8_t* p) const { Free(p); }
};
using PacketBuf = std::unique_ptr<uint8_t[], SdkFree>;
inline PacketBuf AllocPacket(size_t n)
{
    return PacketBuf(static_cast<uint8_t*>(Malloc(n)));
}

class Reader {
 public:
    Reader(const uint8_t* data, size_t len) : p_(data), len_(len) {}

    bool ok() const { return ok_; }
    size_t left() const { return ok_ ? len_ - pos_ : 0; }
    const uint8_t* here() const { return p_ + pos_; }

    bool u8(uint8_t* v)
    {
        if (!need(1)) return false;
        *v = p_[pos_++];
        return true;
    }
    bool u16(uint16_t* v)
    {
        if (!need(2)) return false;
        *v = static_cast<uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    // A reference to the next n bytes.
    bool bytes(size_t n, const uint8_t** out)
    {
        if (!need(n)) return false;
        *out = p_ + pos_;
        pos_ += n;
        return true;
    }
    // A 16-bit length and the bytes it announces.
    bool str(const uint8_t** out, uint16_t* n) { return u16(n) && bytes(*n, out); }

 private:
    bool need(size_t n)
    {
        if (ok_ && n <= len_ - pos_) return true;
        ok_ = false;
        return false;
    }
    const uint8_t* p_;
    size_t len_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Bytes of the variable-length encoding of n (n below 2^28).
inline size_t RemLenBytes(uint32_t n)
{
    return n < 128u ? 1 : n < 16384u ? 2 : n < 2097152u ? 3 : 4;
}

// Writes into a buffer sized beforehand; the final length must equal the
// size computed, which the builders check before sending.
class Writer {
 public:
    Writer(uint8_t* buf, size_t cap) : b_(buf), cap_(cap) {}
    size_t len() const { return n_; }
    bool full() const { return n_ == cap_; }

    void u8(uint8_t v) { put(&v, 1); }
    void u16(uint16_t v)
    {
        const uint8_t two[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        put(two, 2);
    }
    void rem_len(uint32_t n)
    {
        do {
            uint8_t d = n & 0x7F;
            n >>= 7;
            if (n > 0) d |= 0x80;
            u8(d);
        } while (n > 0);
    }
    void str(const char* s, uint16_t n)
    {
        u16(n);
        put(s, n);
    }
    void put(const void* src, size_t n)
    {
        if (n > cap_ - n_) n = cap_ - n_;  // never past the buffer
        if (n > 0) memcpy(b_ + n_, src, n);
        n_ += n;
    }

 private:
    uint8_t* b_;
    size_t cap_;
    size_t n_ = 0;
};

// Fields of a PUBLISH, taken from one complete packet.
struct PublishView {
    int qos = 0;
    bool retain = false;
    const uint8_t* topic = nullptr;
    uint16_t topic_len = 0;
    uint16_t msg_id = 0;
    const uint8_t* payload = nullptr;
    uint32_t payload_len = 0;
};

// The body of a complete packet (after its fixed header); false when the
// packet's length bytes are malformed.
bool PacketBody(const uint8_t* pkt, const uint8_t** body, uint32_t* len);
// Parses a PUBLISH; false when it is not one or a field reaches past it.
bool ParsePublish(const uint8_t* pkt, PublishView* out);

}  // namespace mqtt
