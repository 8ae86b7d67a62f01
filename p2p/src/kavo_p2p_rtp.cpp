// RTP half of the RTP/RTCP toolkit (see kavo_p2p_rtp.h): sending sessions,
// the bounded decoder and receiver sequence tracking.
#include <arpa/inet.h>

#include <cassert>
#include <cstdio>
#include <cstring>

#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"
#include "kavo_p2p_rtp.h"

namespace {

// Builds outgoing RTP headers, parses incoming packets within their length and classifies received
// sequence numbers. A session is filled once by an init function; each encode then advances its
// timestamp and sequence number and hands out a pointer to the header inside it. On the receiving
// side a packet goes through decode first, and the header found there is passed to the sequence
// update. That update works on the peer fields of the same session struct, apart from the sending
// counters.
constexpr const char *kFile = "p2p/src/kavo_p2p_rtp.cpp";
constexpr uint32_t kMaxDropout = 3000;
// With these limits a packet up to 99 behind the newest is late, one up to 2999 ahead is progress
// with loss, and anything between is a suspect jump.
constexpr uint32_t kMaxMisorder = 100;
constexpr uint32_t kMinSequential = 2;
constexpr uint32_t kSeqMod = 1u << 16;

uint32_t random_u32()
{
    uint32_t v = 0;
    kavo_p2p_misc_random_bytes(&v, sizeof v);
    return v;
}

uint16_t read_u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The counter lives twice, in host order in ses->seq and in network order in the header, so each
// change of ses->seq must be followed by this call.
void write_seq(kavo_p2p_rtp_session *ses) { ses->header.seq = htons(static_cast<uint16_t>(ses->seq)); }

// kSeqMod + 1 does not fit in 16 bits, so no received number matches bad_seq until a real jump has
// stored one. The received count and probation are left alone.
void init_seq(kavo_p2p_rtp_seq_state *s, uint16_t seq)
{
    s->base_seq = seq;
    s->max_seq = seq;
    s->bad_seq = kSeqMod + 1;
    s->cycles = 0;
}

} // namespace

int kavo_p2p_rtp_session_init(kavo_p2p_rtp_session *ses, int default_pt, uint32_t ssrc)
{
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kFile, "kavo_p2p_rtp_session_init: ses=%p, default_pt=%d, ssrc=0x%x\n",
                 static_cast<void *>(ses), default_pt, ssrc);
    // 0 and 0xFFFFFFFF are never used as an SSRC, so passing 0 asks for a random one;
    // kavo_p2p_rtp_session_init_ex relies on this.
    while (ssrc == 0 || ssrc == 0xFFFFFFFFu) {
        ssrc = random_u32();
    }
    std::memset(ses, 0, sizeof *ses);
    ses->default_pt = default_pt;
    // 0x80 is RTP version 2 with no padding, extension or CSRC entries.
    ses->header.b0 = 0x80;
    ses->header.b1 = static_cast<uint8_t>(default_pt & 0x7F);
    ses->header.ssrc = htonl(ssrc);
    // Masking to 15 bits starts the counter in the lower half of its range, so at least 32768
    // packets go out before it wraps.
    ses->seq = static_cast<int>(random_u32() & 0x7FFF);
    write_seq(ses);
    return 0;
}

int kavo_p2p_rtp_session_init_ex(kavo_p2p_rtp_session *ses, unsigned options, int pt, uint32_t ssrc, uint16_t seq,
                                 uint32_t ts)
{
    kavo_p2p_rtp_session_init(ses, (options & KAVO_P2P_RTP_OPT_PT) ? pt : 0,
                              (options & KAVO_P2P_RTP_OPT_SSRC) ? ssrc : 0);
    // The encoder steps the counter before writing it, so seq = 100 here makes the first packet
    // carry 101. The timestamp likewise gets its first increment before it is sent.
    if (options & KAVO_P2P_RTP_OPT_SEQ) {
        ses->seq = seq;
        write_seq(ses);
    }
    if (options & KAVO_P2P_RTP_OPT_TS) {
        ses->header.ts = htonl(ts);
    }
    return 0;
}

// The returned header points into the session and is overwritten by the next call, so send or copy
// it first. A negative pt selects the session's default.
int kavo_p2p_rtp_encode(kavo_p2p_rtp_session *ses, int pt, int marker, size_t payload_len, uint32_t ts_increment,
                        const kavo_p2p_rtp_hdr **hdr_out, size_t *hdr_len_out)
{
    ses->header.ts = htonl(ntohl(ses->header.ts) + ts_increment);
    // An empty payload still moves the clock but uses no sequence number. The receiver then sees a
    // gap in time, not a lost packet.
    if (payload_len == 0) {
        if (hdr_out) {
            *hdr_out = nullptr;
        }
        if (hdr_len_out) {
            *hdr_len_out = 0;
        }
        return 0;
    }
    ses->seq = (ses->seq + 1) & 0xFFFF;
    const int use_pt = pt < 0 ? ses->default_pt : pt;
    ses->header.b1 = static_cast<uint8_t>((marker ? 0x80 : 0) | (use_pt & 0x7F));
    write_seq(ses);
    if (hdr_out) {
        *hdr_out = &ses->header;
    }
    if (hdr_len_out) {
        *hdr_len_out = sizeof(kavo_p2p_rtp_hdr);
    }
    return 0;
}

int kavo_p2p_rtp_decode_ext(const uint8_t *pkt, size_t len, const kavo_p2p_rtp_hdr **hdr, kavo_p2p_rtp_ext *ext,
                            const uint8_t **payload, size_t *payload_len)
{
    // Cleared before any check, so a failed decode or a packet without an extension leaves a null
    // start and zero length.
    if (ext) {
        std::memset(ext, 0, sizeof *ext);
    }
    if (!pkt || len == 0) {
        return KAVO_P2P_RTP_ERR_SHORT;
    }
    // The range 0x80 to 0xBF is exactly the set of first bytes whose top two bits are 10, which is
    // version 2.
    if (pkt[0] < 0x80 || pkt[0] > 0xBF) {
        return KAVO_P2P_RTP_ERR_VERSION;
    }
    // The low four bits count CSRC entries of 4 bytes each, so a count of 2 adds 8 bytes to the
    // fixed header.
    size_t hlen = sizeof(kavo_p2p_rtp_hdr) + 4u * (pkt[0] & 0x0F);
    if (len < hlen) {
        return KAVO_P2P_RTP_ERR_SHORT;
    }
    if (pkt[0] & 0x10) {
        // The extension header itself must lie inside the packet before it
        // is read, and its words must too.
        if (len < hlen + 4) {
            return KAVO_P2P_RTP_ERR_SHORT;
        }
        const uint8_t *start = pkt + hlen;
        const size_t words = read_u16(start + 2);
        // The length field counts 32-bit words after the 4-byte extension header: a value of 3
        // adds 4 + 12 = 16 bytes.
        const size_t total = hlen + 4 + words * 4;
        if (len < total) {
            return KAVO_P2P_RTP_ERR_SHORT;
        }
        if (ext) {
            ext->start = start;
            ext->data = start + 4;
            ext->length = words * 4;
            ext->profile = read_u16(start);
        }
        hlen = total;
    }
    size_t plen = len - hlen;
    // The last byte holds the padding size, itself included: 20 payload bytes ending in 4 leave
    // 16. Requiring plen > 0 keeps a header byte from being read as that count, and a count above
    // plen leaves the length as it is.
    if ((pkt[0] & 0x20) && plen > 0) {
        const uint8_t pad = pkt[len - 1];
        if (plen >= pad) {
            plen -= pad;
        }
    }
    if (hdr) {
        *hdr = reinterpret_cast<const kavo_p2p_rtp_hdr *>(pkt);
    }
    if (payload) {
        *payload = pkt + hlen;
    }
    if (payload_len) {
        *payload_len = plen;
    }
    return KAVO_P2P_RTP_OK;
}

int kavo_p2p_rtp_decode(const uint8_t *pkt, size_t len, const kavo_p2p_rtp_hdr **hdr, const uint8_t **payload,
                        size_t *payload_len)
{
    return kavo_p2p_rtp_decode_ext(pkt, len, hdr, nullptr, payload, payload_len);
}

// Returns a set of flags and, through diff_out, how far the newest sequence number advanced;
// duplicates and late packets give 0.
int kavo_p2p_rtp_seq_update(kavo_p2p_rtp_session *ses, const kavo_p2p_rtp_hdr *hdr, int *diff_out, int check_pt)
{
    int flags = 0;
    int diff = 0;
    const uint32_t ssrc = ntohl(hdr->ssrc);
    if (ses->peer_ssrc == 0) {
        ses->peer_ssrc = ssrc;
    } else if (ses->peer_ssrc != ssrc) {
        flags |= KAVO_P2P_RTP_SEQ_SSRC_CHANGED;
        ses->peer_ssrc = ssrc;
    }
    // A wrong payload type returns before the sequence state is touched, though the peer SSRC has
    // already been recorded.
    if (check_pt && (hdr->b1 & 0x7F) != (ses->default_pt & 0x7F)) {
        if (diff_out) {
            *diff_out = 0;
        }
        return flags | KAVO_P2P_RTP_SEQ_BAD | KAVO_P2P_RTP_SEQ_BAD_PT;
    }
    const uint16_t seq = ntohs(hdr->seq);
    kavo_p2p_rtp_seq_state *s = &ses->seq_state;
    if (!ses->seq_initialised) {
        ses->seq_initialised = 1;
        init_seq(s, seq);
        // Pretending the previous number was just seen makes the first packet count as in order,
        // so probation drops from 2 to 1 and the next consecutive packet ends it.
        s->max_seq = static_cast<uint16_t>(seq - 1);
        s->probation = kMinSequential;
    }
    if (s->probation) {
        const bool in_order = seq == static_cast<uint16_t>(s->max_seq + 1);
        const bool duplicate = seq == s->max_seq;
        s->max_seq = seq;
        if (in_order) {
            --s->probation;
            if (s->probation) {
                flags |= KAVO_P2P_RTP_SEQ_PROBATION;
            }
            diff = 1;
        } else {
            // The packet that broke the run counts as the first of a new one, so one consecutive
            // successor is enough.
            s->probation = kMinSequential - 1;
            flags |= KAVO_P2P_RTP_SEQ_BAD | KAVO_P2P_RTP_SEQ_PROBATION |
                     (duplicate ? KAVO_P2P_RTP_SEQ_DUPLICATE : KAVO_P2P_RTP_SEQ_OUT_OF_ORDER);
        }
    } else {
        // Unsigned 16-bit subtraction handles the wrap: from 65534 to 3 gives 5, and since 3 is
        // below 65534 a cycle of 65536 is added.
        const uint16_t udelta = static_cast<uint16_t>(seq - s->max_seq);
        if (udelta == 0) {
            flags |= KAVO_P2P_RTP_SEQ_DUPLICATE;
        } else if (udelta < kMaxDropout) {
            if (seq < s->max_seq) {
                s->cycles += kSeqMod;
            }
            s->max_seq = seq;
            diff = udelta;
        } else if (udelta > kSeqMod - kMaxMisorder) {
            flags |= KAVO_P2P_RTP_SEQ_OUT_OF_ORDER;
        } else if (seq == s->bad_seq) {
            init_seq(s, seq);
            flags |= KAVO_P2P_RTP_SEQ_RESTART | KAVO_P2P_RTP_SEQ_PROBATION;
            diff = 1;
        } else {
            // A large jump is accepted only if the following packet confirms it. From 1000, packet
            // 20000 is marked bad and stores 20001; if 20001 arrives next, tracking restarts
            // there.
            s->bad_seq = (seq + 1u) & (kSeqMod - 1);
            flags |= KAVO_P2P_RTP_SEQ_BAD | KAVO_P2P_RTP_SEQ_OUT_OF_ORDER;
        }
    }
    // Late packets count as received, and so do duplicates once probation is over.
    if ((flags & KAVO_P2P_RTP_SEQ_RESTART) || !(flags & KAVO_P2P_RTP_SEQ_BAD)) {
        ++ses->received;
    }
    if (diff_out) {
        *diff_out = diff;
    }
    return flags;
}

// The null result is also a valid timestamp, so a caller that must tell them apart has to check
// the pointer.
uint32_t kavo_p2p_rtp_get_timestamp(const kavo_p2p_rtp_hdr *hdr) { return hdr ? ntohl(hdr->ts) : 0xFFFFFFFFu; }

int kavo_p2p_rtp_set_timestamp(kavo_p2p_rtp_hdr *hdr, uint32_t ts)
{
    if (!hdr) {
        return -1;
    }
    hdr->ts = htonl(ts);
    return 0;
}

uint16_t kavo_p2p_rtp_get_seq(const kavo_p2p_rtp_hdr *hdr) { return hdr ? ntohs(hdr->seq) : 0xFFFF; }

void kavo_p2p_rtp_dump_rtp_hdr(const kavo_p2p_rtp_hdr *hdr)
{
    if (!hdr) {
        return;
    }
    // The longest possible text is 42 characters, well inside the buffer.
    char buf[256];
    int ret = std::snprintf(buf, sizeof buf, "%u %u %u %u %u %u ", hdr->b0 >> 6u, (hdr->b0 >> 5u) & 1u,
                            (hdr->b0 >> 4u) & 1u, hdr->b0 & 0x0Fu, hdr->b1 >> 7u, hdr->b1 & 0x7Fu);
    assert(ret < (int)sizeof(buf));
    ret += std::snprintf(buf + ret, sizeof buf - static_cast<size_t>(ret), "%u %u %u", ntohs(hdr->seq),
                         ntohl(hdr->ts), ntohl(hdr->ssrc));
    assert(ret < (int)sizeof(buf));
    KAVO_P2P_LOG(KAVO_P2P_LOG_TRACE, kFile, "rtp: %s\n", buf);
}
