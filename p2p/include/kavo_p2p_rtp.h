// RTP and RTCP toolkit of the WebRTC media path: the sending session that
// owns an SSRC, a payload type and a sequence counter and hands out 12-byte
// headers; the bounded RTP decoder; receiver sequence tracking (RFC 3550
// A.1); the RTCP header walker for compound packets, the Generic NACK
// parser, the RTP/RTCP demultiplexing test and debug dumps. Called by the
// media step of WebRTC sessions and by the frame lists. Every multi-byte
// header field is big-endian on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Decoder status codes.
enum {
    KAVO_P2P_RTP_OK = 0,
    KAVO_P2P_RTP_ERR_VERSION = 120122,
    KAVO_P2P_RTP_ERR_SHORT = 120125,
};

// Bits of the sequence-update result.
enum {
    KAVO_P2P_RTP_SEQ_BAD = 1,
    KAVO_P2P_RTP_SEQ_BAD_PT = 2,
    KAVO_P2P_RTP_SEQ_SSRC_CHANGED = 4,
    KAVO_P2P_RTP_SEQ_DUPLICATE = 8,
    KAVO_P2P_RTP_SEQ_OUT_OF_ORDER = 16,
    KAVO_P2P_RTP_SEQ_PROBATION = 32,
    KAVO_P2P_RTP_SEQ_RESTART = 64,
};

// Option bits of kavo_p2p_rtp_session_init_ex.
enum {
    KAVO_P2P_RTP_OPT_PT = 1,
    KAVO_P2P_RTP_OPT_SSRC = 2,
    KAVO_P2P_RTP_OPT_SEQ = 4,
    KAVO_P2P_RTP_OPT_TS = 8,
};

// The fixed 12-byte header as it lies on the wire (network byte order).
// Packed: a header may start at any byte of a received buffer.
struct __attribute__((packed)) kavo_p2p_rtp_hdr {
    uint8_t b0;  // version (7-6), padding (5), extension (4), CSRC count (3-0)
    uint8_t b1;  // marker (7), payload type (6-0)
    uint16_t seq;
    uint32_t ts;
    uint32_t ssrc;
};
static_assert(sizeof(kavo_p2p_rtp_hdr) == 12, "RTP header is 12 bytes");

// Header extension found by the decoder; all null/zero without one.
struct kavo_p2p_rtp_ext {
    const uint8_t *start;  // the 4-byte extension header
    const uint8_t *data;   // first byte of the extension words
    size_t length;         // bytes of extension data (words x 4)
    uint16_t profile;
};

struct kavo_p2p_rtp_seq_state {
    uint16_t max_seq;
    uint32_t cycles;
    uint32_t base_seq;
    uint32_t bad_seq;
    uint32_t probation;
};

struct kavo_p2p_rtp_session {
    kavo_p2p_rtp_hdr header;  // template handed out by encode
    int default_pt;
    int seq;  // 16-bit counter kept in an int
    // Receive side.
    uint32_t peer_ssrc;
    int seq_initialised;
    kavo_p2p_rtp_seq_state seq_state;
    uint32_t received;
};

int kavo_p2p_rtp_session_init(kavo_p2p_rtp_session *ses, int default_pt, uint32_t ssrc);
int kavo_p2p_rtp_session_init_ex(kavo_p2p_rtp_session *ses, unsigned options, int pt, uint32_t ssrc, uint16_t seq,
                                 uint32_t ts);
// Next header: -1 takes the default payload type. A zero payload length only
// advances the time stamp and returns no header.
int kavo_p2p_rtp_encode(kavo_p2p_rtp_session *ses, int pt, int marker, size_t payload_len, uint32_t ts_increment,
                        const kavo_p2p_rtp_hdr **hdr_out, size_t *hdr_len_out);

// Every length is checked before the bytes it covers are read.
int kavo_p2p_rtp_decode_ext(const uint8_t *pkt, size_t len, const kavo_p2p_rtp_hdr **hdr, kavo_p2p_rtp_ext *ext,
                            const uint8_t **payload, size_t *payload_len);
int kavo_p2p_rtp_decode(const uint8_t *pkt, size_t len, const kavo_p2p_rtp_hdr **hdr, const uint8_t **payload,
                        size_t *payload_len);

// diff_out (may be null) receives the step of the highest sequence number.
int kavo_p2p_rtp_seq_update(kavo_p2p_rtp_session *ses, const kavo_p2p_rtp_hdr *hdr, int *diff_out, int check_pt);

uint32_t kavo_p2p_rtp_get_timestamp(const kavo_p2p_rtp_hdr *hdr);
int kavo_p2p_rtp_set_timestamp(kavo_p2p_rtp_hdr *hdr, uint32_t ts);
uint16_t kavo_p2p_rtp_get_seq(const kavo_p2p_rtp_hdr *hdr);
void kavo_p2p_rtp_dump_rtp_hdr(const kavo_p2p_rtp_hdr *hdr);

// RTCP.
enum {
    KAVO_P2P_RTCP_FIR = 192,
    KAVO_P2P_RTCP_SR = 200,
    KAVO_P2P_RTCP_RR = 201,
    KAVO_P2P_RTCP_SDES = 202,
    KAVO_P2P_RTCP_BYE = 203,
    KAVO_P2P_RTCP_APP = 204,
    KAVO_P2P_RTCP_RTPFB = 205,
    KAVO_P2P_RTCP_PSFB = 206,
};

// Common header in host order.
struct kavo_p2p_rtcp_hdr {
    uint8_t version;
    uint8_t padding;
    uint8_t count;  // count or feedback format
    uint8_t pt;
    uint16_t length;  // 32-bit words minus one
};

struct kavo_p2p_rtcp_payload {
    const uint8_t *data;
    size_t length;
};

// Total length of this packet (header + payload + padding), the offset of
// the next one in a compound packet, or -1.
int kavo_p2p_rtcp_parse_header(const uint8_t *buf, size_t size, kavo_p2p_rtcp_hdr *hdr,
                               kavo_p2p_rtcp_payload *payload, uint8_t *padding);
// Lost sequence numbers of a Generic NACK (payload after the common header),
// in the order the entries give them, without repeats; count or -1.
int kavo_p2p_rtcp_parse_nack(const uint8_t *payload, size_t len, uint32_t *sender_ssrc, uint32_t *media_ssrc,
                             std::vector<uint16_t> *lost);
int kavo_p2p_rtcp_dump_report(const kavo_p2p_rtcp_hdr *hdr, const uint8_t *payload, size_t len);
bool kavo_p2p_is_rtcp(const uint8_t *pkt, size_t len);
// Writes the 4-byte common header at cursor; returns 4.
int kavo_p2p_rtcp_write_header(uint8_t *cursor, int count, int pt, size_t length_bytes);
