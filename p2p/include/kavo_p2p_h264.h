// H.264 RTP packetizer (RFC 6184, non-interleaved): every NAL unit of up to
// 1190 payload bytes goes alone into a STAP-A packet, larger ones are cut
// into FU-A fragments of 1190 bytes. Packets are blocks of the given pool,
// linked in order to the given frame. Called when a video frame is pushed.
#pragma once

#include <cstddef>
#include <cstdint>

struct kavo_p2p_memory_pool;
struct kavo_p2p_rtc_packetized_frame;

enum { KAVO_P2P_H264_MAX_NAL_PAYLOAD = 1190 };

// Packets made for the whole access unit, or -1 (the packets made so far
// stay linked to the frame, which the caller destroys).
int kavo_p2p_h264_packetize(kavo_p2p_memory_pool *pool, const uint8_t *data, size_t length,
                            kavo_p2p_rtc_packetized_frame *frame);
// The next NAL unit at or after `from`: its header byte and the payload
// after it (the zero that opens a following four-byte start code excluded).
int kavo_p2p_h264_find_next_nal(const uint8_t *from, const uint8_t *end, const uint8_t **payload,
                                const uint8_t **payload_end, uint8_t *header);
int kavo_p2p_h264_packetize_nal(kavo_p2p_memory_pool *pool, const uint8_t *payload, size_t n, uint8_t header,
                                kavo_p2p_rtc_packetized_frame *frame);
int kavo_p2p_h264_packetize_nal_stapa(kavo_p2p_memory_pool *pool, const uint8_t *payload, size_t n, uint8_t header,
                                      kavo_p2p_rtc_packetized_frame *frame);
int kavo_p2p_h264_packetize_nal_fua(kavo_p2p_memory_pool *pool, const uint8_t *payload, size_t n, uint8_t header,
                                    kavo_p2p_rtc_packetized_frame *frame);
