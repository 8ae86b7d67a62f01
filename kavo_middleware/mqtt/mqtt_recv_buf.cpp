// Receive buffer of the MQTT client: framing and large-packet assembly.
#include "mqtt_recv_buf.h"

#include <string.h>

#include "mqtt_codec.h"

namespace mqtt {

// Turns socket reads of arbitrary size into whole packets. A read goes to the place Space gives,
// Commit records its length, Next looks for a complete packet and Consume releases it. Space may
// shift the small buffer, so a packet from Next must be consumed before Space is called again.
uint8_t* RecvBuffer::Space(size_t* room)
{
    if (big_) {
        *room = big_len_ - big_fill_;
        return big_.get() + big_fill_;
    }
    if (pos_ > 0) {
        memmove(small_, small_ + pos_, fill_ - pos_);
        fill_ -= pos_;
        pos_ = 0;
    }
    *room = kSize - fill_;
    return small_ + fill_;
}

void RecvBuffer::Commit(size_t n)
{
    if (big_) {
        big_fill_ += n;
    } else {
        fill_ += n;
    }
}

int RecvBuffer::Next(uint8_t** pkt, size_t* len)
{
    if (big_) {
        if (big_fill_ < big_len_) return 0;
        *pkt = big_.get();
        *len = cur_len_ = big_len_;
        return 1;
    }
    size_t n = 0;
    const int rc = mqtt_packet_frame(small_ + pos_, fill_ - pos_, &n);
    if (rc < 0) return kMalformed;
    if (n > MQTT_MAX_PACKET) return kTooLarge;
    if (rc == 1) {
        *pkt = small_ + pos_;
        *len = cur_len_ = n;
        return 1;
    }
    // A packet of 512 bytes still fits once Space has moved it to the front; one of 513 needs its
    // own block.
    if (n <= kSize) return 0;
    // Too large for the buffer: everything buffered belongs to this packet.
    big_ = AllocPacket(n + 1);
    if (!big_) return kNoMemory;
    big_len_ = n;
    big_fill_ = fill_ - pos_;
    memcpy(big_.get(), small_ + pos_, big_fill_);
    fill_ = pos_ = 0;
    return 0;
}

void RecvBuffer::Consume()
{
    if (big_) {
        big_.reset();
        big_len_ = big_fill_ = 0;
    } else {
        pos_ += cur_len_;
        // Once drained, both offsets restart at 0, which spares the next Space a move.
        if (pos_ >= fill_) pos_ = fill_ = 0;
    }
    cur_len_ = 0;
}

void RecvBuffer::Clear()
{
    big_.reset();
    big_len_ = big_fill_ = 0;
    fill_ = pos_ = cur_len_ = 0;
}

}  // namespace mqtt
