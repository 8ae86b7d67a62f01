// Frame lists and packet lists of WebRTC sessions. Pushed video frames are
// cut into RTP packets at once (kavo_p2p_h264.h) and kept, frame by frame,
// in a frame list until the worker has sent them and they are too old to be
// asked for again; a lost packet is found again by its RTP sequence number
// through the list's index. Audio travels as single packets in packet lists.
// Every packet is a block of the list's own kavo_p2p_memory_pool. Called by
// the push/receive API threads and by the P2P worker; every operation that
// touches links, cursors or flags holds the list's mutex (taken before the
// pool's); the index is the worker's alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavo_p2p_list.h"
#include "kavo_p2p_rtc_frame.h"

struct kavo_p2p_memory_pool;

enum {
    KAVO_P2P_RTC_PACKET_AUDIO = 0,
    KAVO_P2P_RTC_PACKET_VIDEO = 3,
};

// One pool block: this record, 12 bytes of room for the RTP header, then
// the payload.
struct kavo_p2p_rtc_packet {
    kavo_p2p_list link;
    int capacity;        // the pool's block size
    int total_length;    // RTP header + payload
    int header_length;   // 12
    int extra_offset;    // added to the header length to find the payload
    int payload_length;
    int marker;          // last packet of a video frame, every audio packet
    int kind;            // KAVO_P2P_RTC_PACKET_*
    int budget;          // retransmissions left (the sender's)
    int interval_ms;     // retransmission interval, 0 until first resend
    uint64_t timestamp;  // RTP time stamp, set by the sender
    uint64_t sequence_number;  // 16-bit RTP sequence number once sent
    uint64_t send_time_ms;
};

inline uint8_t *kavo_p2p_rtc_packet_data(kavo_p2p_rtc_packet *p) { return reinterpret_cast<uint8_t *>(p + 1); }
inline uint8_t *kavo_p2p_rtc_packet_payload(kavo_p2p_rtc_packet *p)
{
    return kavo_p2p_rtc_packet_data(p) + p->header_length + p->extra_offset;
}
// Bytes of a block of `block_size` usable after the record.
inline size_t kavo_p2p_rtc_packet_room(size_t block_size)
{
    return block_size > sizeof(kavo_p2p_rtc_packet) ? block_size - sizeof(kavo_p2p_rtc_packet) : 0;
}

struct kavo_p2p_rtc_packetized_frame {
    kavo_p2p_list link;
    kavo_p2p_list *cursor;  // next packet to send (a link in packets), null when all sent
    int type;
    int length;
    uint64_t time_value;
    uint64_t pts;  // milliseconds
    kavo_p2p_list packets;
    uint64_t frame_number;
    int64_t first_seq;  // -1 until the sender notes the first packet's
    int packet_count;
};

struct kavo_p2p_rtc_frame_list;
struct kavo_p2p_rtc_packet_list;

kavo_p2p_rtc_frame_list *kavo_p2p_rtc_frame_list_create(int frame_count, int packet_count, int min_free_packets,
                                                        int packet_size);
void kavo_p2p_rtc_frame_list_destroy(kavo_p2p_rtc_frame_list *list);
kavo_p2p_memory_pool *kavo_p2p_rtc_frame_list_pool(kavo_p2p_rtc_frame_list *list);
void kavo_p2p_rtc_frame_list_close(kavo_p2p_rtc_frame_list *list);
int kavo_p2p_rtc_frame_list_is_closed(kavo_p2p_rtc_frame_list *list);
int kavo_p2p_rtc_frame_list_append(kavo_p2p_rtc_frame_list *list, kavo_p2p_rtc_packetized_frame *frame);
int kavo_p2p_rtc_frame_list_pop(kavo_p2p_rtc_frame_list *list, kavo_p2p_rtc_packetized_frame **out);
kavo_p2p_rtc_packetized_frame *kavo_p2p_rtc_frame_list_cursor(kavo_p2p_rtc_frame_list *list);
kavo_p2p_rtc_packetized_frame *kavo_p2p_rtc_frame_list_first(kavo_p2p_rtc_frame_list *list);
void kavo_p2p_rtc_frame_list_advance(kavo_p2p_rtc_frame_list *list);
void kavo_p2p_rtc_frame_list_check_limit(kavo_p2p_rtc_frame_list *list, uint64_t age_limit_ms);
int kavo_p2p_rtc_frame_list_index_packet(kavo_p2p_rtc_frame_list *list, uint16_t seq, kavo_p2p_rtc_packet *packet);
int kavo_p2p_rtc_frame_list_find_packet(kavo_p2p_rtc_frame_list *list, uint16_t seq, kavo_p2p_rtc_packet **out);
size_t kavo_p2p_rtc_frame_list_index_size(kavo_p2p_rtc_frame_list *list);
void kavo_p2p_rtc_frame_list_dump(kavo_p2p_rtc_frame_list *list);

kavo_p2p_rtc_packetized_frame *kavo_p2p_rtc_packetize_frame(kavo_p2p_memory_pool *pool,
                                                            const kavo_p2p_rtc_frame_t *frame);
// An empty frame record (no packets, first sequence -1), freed with
// kavo_p2p_rtc_packetized_frame_destroy.
kavo_p2p_rtc_packetized_frame *kavo_p2p_rtc_packetized_frame_create(void);
void kavo_p2p_rtc_packetized_frame_destroy(kavo_p2p_rtc_frame_list *list, kavo_p2p_rtc_packetized_frame *frame);
kavo_p2p_rtc_packet *kavo_p2p_rtc_packetized_frame_first_packet(kavo_p2p_rtc_packetized_frame *frame);
kavo_p2p_rtc_packet *kavo_p2p_rtc_packetized_frame_last_packet(kavo_p2p_rtc_packetized_frame *frame);
kavo_p2p_rtc_packet *kavo_p2p_rtc_packetized_frame_cursor(kavo_p2p_rtc_packetized_frame *frame);
void kavo_p2p_rtc_packetized_frame_advance(kavo_p2p_rtc_packetized_frame *frame);
void kavo_p2p_rtc_packetized_frame_dump(kavo_p2p_rtc_packetized_frame *frame);
void kavo_p2p_rtc_packet_dump(kavo_p2p_rtc_packet *packet);

kavo_p2p_rtc_packet_list *kavo_p2p_rtc_packet_list_create(int block_count, int block_size);
void kavo_p2p_rtc_packet_list_destroy(kavo_p2p_rtc_packet_list *list);
kavo_p2p_memory_pool *kavo_p2p_rtc_packet_list_pool(kavo_p2p_rtc_packet_list *list);
void kavo_p2p_rtc_packet_list_close(kavo_p2p_rtc_packet_list *list);
int kavo_p2p_rtc_packet_list_is_closed(kavo_p2p_rtc_packet_list *list);
int kavo_p2p_rtc_packet_list_append(kavo_p2p_rtc_packet_list *list, kavo_p2p_rtc_packet *packet);
int kavo_p2p_rtc_packet_list_pop(kavo_p2p_rtc_packet_list *list, kavo_p2p_rtc_packet **out);
int kavo_p2p_rtc_packet_list_count(kavo_p2p_rtc_packet_list *list);

// A packet block taken from `pool`, its record filled for a payload of
// `payload_len` bytes; null when the pool is empty or the block too small.
kavo_p2p_rtc_packet *kavo_p2p_rtc_packet_alloc(kavo_p2p_memory_pool *pool, int kind, size_t payload_len);
void kavo_p2p_rtc_packet_free(kavo_p2p_rtc_packet *packet);
