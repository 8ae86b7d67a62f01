// Reassembly of relay root TLVs from a TCP byte stream: reads are appended
// to a 4096-byte buffer and every whole TLV is handed out from its front, in
// order. A TLV that cannot fit the buffer is a stream error (the TCP relay
// socket then drops the connection). Pure; used by the TCP relay socket.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    RELAY_STREAM_SIZE = 4096,
};

struct kavo_relay_stream {
    uint8_t buf[RELAY_STREAM_SIZE];
    size_t used;
};

// Called with each whole TLV (header included). A non-zero return stops the
// feed at once and is returned by it.
typedef int (*kavo_relay_stream_cb)(void *arg, const uint8_t *tlv, size_t length);

void kavo_relay_stream_reset(kavo_relay_stream *s);
// Appends `n` bytes and hands out every whole TLV. 0, -1 for a TLV longer
// than the buffer (nothing is written past it), or the callback's non-zero
// result.
int kavo_relay_stream_feed(kavo_relay_stream *s, const uint8_t *data, size_t n, kavo_relay_stream_cb cb, void *arg);
