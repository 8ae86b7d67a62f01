// Receive buffer of the MQTT client: 512 bytes in which packets are framed
// and parsed in place, and, for a packet too large for it, one block of
// exactly that packet's size (plus one byte) into which the rest of the
// packet is read. Every packet handed out has one writable byte after it,
// so the receive callback can see a NUL-terminated payload.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "mqtt_reader.h"

namespace mqtt {

class RecvBuffer {
 public:
    static constexpr size_t kSize = 512;

    // Results of Next besides 1 (a packet) and 0 (more bytes needed).
    static constexpr int kMalformed = -1;
    static constexpr int kTooLarge = -2;
    static constexpr int kNoMemory = -3;

    // Where the next read goes and how much it may bring. Never more than
    // the packet being assembled still lacks.
    uint8_t* Space(size_t* room);
    void Commit(size_t n);

    // The packet at the read position: 1 with its bytes and whole length,
    // 0 when more must be read first, or one of the codes above.
    int Next(uint8_t** pkt, size_t* len);
    // Drops the packet Next returned; the bytes after it stay.
    void Consume();
    void Clear();
    size_t Buffered() const { return big_ ? big_fill_ : fill_ - pos_; }

 private:
    uint8_t small_[kSize + 1] = {};
    size_t fill_ = 0;
    size_t pos_ = 0;
    size_t cur_len_ = 0;  // length of the packet Next returned
    PacketBuf big_;
    size_t big_len_ = 0;
    size_t big_fill_ = 0;
};

}  // namespace mqtt
