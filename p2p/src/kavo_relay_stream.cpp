// TCP stream reassembly of relay TLVs (see kavo_p2p_relay_stream.h).
#include "kavo_p2p_relay_stream.h"

#include <cstring>

#include "kavo_p2p_relay_tlv.h"

namespace {

// Hands out the whole TLVs at the front; 0 when more bytes are needed, -1
// for a TLV that can never fit, or the callback's result.
int drain(kavo_relay_stream *s, kavo_relay_stream_cb cb, void *arg)
{
    size_t off = 0;
    int rc = 0;
    while (s->used - off >= 4) {
        uint16_t type = 0;
        uint16_t length = 0;
        root_tlv_read_tl(s->buf + off, &type, &length);
        const size_t whole = 4u + length;
        if (whole > RELAY_STREAM_SIZE) {
            rc = -1;
            break;
        }
        if (s->used - off < whole) {
            break;
        }
        rc = cb(arg, s->buf + off, whole);
        off += whole;
        if (rc != 0) {
            break;
        }
    }
    std::memmove(s->buf, s->buf + off, s->used - off);
    s->used -= off;
    return rc;
}

} // namespace

void kavo_relay_stream_reset(kavo_relay_stream *s) { s->used = 0; }

int kavo_relay_stream_feed(kavo_relay_stream *s, const uint8_t *data, size_t n, kavo_relay_stream_cb cb, void *arg)
{
    while (n > 0) {
        const size_t room = RELAY_STREAM_SIZE - s->used;
        const size_t take = n < room ? n : room;
        std::memcpy(s->buf + s->used, data, take);
        s->used += take;
        data += take;
        n -= take;
        const int rc = drain(s, cb, arg);
        if (rc != 0) {
            return rc;
        }
        if (take == 0) {
            return -1; // full and no whole TLV at the front
        }
    }
    return 0;
}
