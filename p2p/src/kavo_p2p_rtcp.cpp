// RTCP half of the RTP/RTCP toolkit (see kavo_p2p_rtp.h): the header
// walker of compound packets, the Generic NACK parser, the demultiplexing
// test, the header writer and the report dump.
#include <algorithm>
#include <bitset>

#include "kavo_p2p_log.h"
#include "kavo_p2p_rtp.h"

namespace {

// Checks RTCP headers, extracts lost sequence numbers from Generic NACK feedback, logs reports and
// writes headers. The header parser returns the full size of one packet, so a caller can step
// through a compound datagram by that amount, and its payload view points into the caller's
// buffer. The NACK parser and the report dump take such a payload, without the 4-byte header.
// Wider fields are big-endian and read byte by byte, so the buffer needs no alignment.
constexpr const char *kFile = "p2p/src/kavo_p2p_rtcp.cpp";

uint16_t read_u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t read_u32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

} // namespace

int kavo_p2p_rtcp_parse_header(const uint8_t *buf, size_t size, kavo_p2p_rtcp_hdr *hdr,
                               kavo_p2p_rtcp_payload *payload, uint8_t *padding)
{
    if (!buf || size < 4) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kFile, "Too little data for RTCP\n");
        return -1;
    }
    // The top two bits must be 10 for version 2, which leaves first bytes from 0x80 to 0xBF.
    if (buf[0] < 0x80 || buf[0] > 0xBF) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kFile, "Invalid RTCP header: Version must be %d\n", 2);
        return -1;
    }
    const uint16_t words = read_u16(buf + 2);
    // The field counts 32-bit words after the first one: 7 gives n = 28 and a packet of 32 bytes.
    const size_t n = static_cast<size_t>(words) * 4;
    if (size < n + 4) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kFile,
                     "Buffer too small (%d bytes) to fit an rtcp packet with a header and payload %u bytes.\n",
                     static_cast<int>(size), static_cast<unsigned>(n));
        return -1;
    }
    size_t plen = n;
    uint8_t pad = 0;
    if (buf[0] & 0x20) {
        if (n == 0) {
            KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kFile,
                         "Invalid RTCP header: Padding bit set but 0 payload size specified.\n");
            return -1;
        }
        // The packet's last byte holds the padding count and is itself part of the padding, so 0
        // is invalid. With n = 28 and a count of 4, 24 payload bytes remain.
        pad = buf[n + 3];
        if (pad == 0 || pad > n) {
            KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kFile,
                         "Invalid RTCP header: padding bytes (%u), while packet payload size is %u bytes.\n",
                         static_cast<unsigned>(pad), static_cast<unsigned>(n));
            return -1;
        }
        plen = n - pad;
    }
    if (hdr) {
        hdr->version = static_cast<uint8_t>(buf[0] >> 6);
        hdr->padding = static_cast<uint8_t>((buf[0] >> 5) & 1);
        hdr->count = static_cast<uint8_t>(buf[0] & 0x1F);
        hdr->pt = buf[1];
        hdr->length = words;
    }
    if (payload) {
        payload->data = buf + 4;
        payload->length = plen;
    }
    if (padding) {
        *padding = pad;
    }
    // Includes the padding, so the next header is found behind a padded packet as well.
    return static_cast<int>(n + 4);
}

int kavo_p2p_rtcp_parse_nack(const uint8_t *payload, size_t len, uint32_t *sender_ssrc, uint32_t *media_ssrc,
                             std::vector<uint16_t> *lost)
{
    if (!payload || len < 12) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kFile, "Payload length %u is too small for a Nack.\n",
                     static_cast<unsigned>(len));
        return -1;
    }
    if (sender_ssrc) {
        *sender_ssrc = read_u32(payload);
    }
    if (media_ssrc) {
        *media_ssrc = read_u32(payload + 4);
    }
    std::vector<uint16_t> out;
    // Two SSRCs take the first 8 bytes. A rest shorter than an entry is ignored: 14 bytes give (14
    // - 8) / 4 = 1.
    const size_t entries = (len - 8) / 4;
    // An entry names at most 17 packets, its own number and 16 from the mask. Repeats are dropped,
    // so there can be no more than 65536.
    out.reserve(std::min<size_t>(entries * 17, 65536));
    std::bitset<65536> seen;
    auto add = [&out, &seen](uint16_t seq) {
        // The bitset drops repeats while out keeps the order in which the numbers first appeared.
        if (!seen.test(seq)) {
            seen.set(seq);
            out.push_back(seq);
            KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kFile, "lost packet seq=%u\n", static_cast<unsigned>(seq));
        }
    };
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t *fci = payload + 8 + 4 * i;
        const uint16_t pid = read_u16(fci);
        const uint16_t blp = read_u16(fci + 2);
        add(pid);
        for (unsigned bit = 0; bit < 16; ++bit) {
            if (blp & (1u << bit)) {
                // Bit 0 means the packet after pid. The cast wraps at 16 bits, so pid 65535 with
                // bit 0 set yields 0.
                add(static_cast<uint16_t>(pid + bit + 1));
            }
        }
    }
    const int count = static_cast<int>(out.size());
    if (lost) {
        *lost = std::move(out);
    }
    return count;
}

int kavo_p2p_rtcp_dump_report(const kavo_p2p_rtcp_hdr *hdr, const uint8_t *payload, size_t len)
{
    if (!hdr || !payload || (hdr->pt != KAVO_P2P_RTCP_SR && hdr->pt != KAVO_P2P_RTCP_RR)) {
        return -1;
    }
    const bool sr = hdr->pt == KAVO_P2P_RTCP_SR;
    // A sender report with 2 blocks needs 4 + 20 + 48 = 72 bytes. Checking this once covers the
    // reads below.
    const size_t need = 4 + (sr ? 20u : 0u) + 24u * hdr->count;
    if (len < need) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kFile, "No enough space for sender report\n");
        return -1;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kFile, "sender_ssrc: %x\n", read_u32(payload));
    const uint8_t *p = payload + 4;
    if (sr) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kFile, "sender report %u.%u %u %d %d\n", read_u32(p), read_u32(p + 4),
                     read_u32(p + 8), static_cast<int>(read_u32(p + 12)), static_cast<int>(read_u32(p + 16)));
        p += 20;
    }
    for (unsigned i = 0; i < hdr->count; ++i, p += 24) {
        // SSRC, fraction lost, cumulative lost, highest sequence, jitter,
        // last SR, delay since last SR.
        KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kFile, "receiver report: %x %u %u %u %u %u %u\n", read_u32(p),
                     static_cast<unsigned>(p[4]), read_u32(p + 4) & 0xFFFFFFu, read_u32(p + 8), read_u32(p + 12),
                     read_u32(p + 16), read_u32(p + 20));
    }
    return 0;
}

bool kavo_p2p_is_rtcp(const uint8_t *pkt, size_t len)
{
    if (!pkt || len < 4 || pkt[0] < 0x80 || pkt[0] > 0xBF) {
        return false;
    }
    const uint8_t pt = pkt[1];
    // In RTP this byte is the marker bit and payload type, so a marked packet of type 72 to 79
    // would also read as 200 to 207. Media must not use those types.
    return pt == KAVO_P2P_RTCP_FIR || pt == 195 || (pt >= 200 && pt <= 207);
}

int kavo_p2p_rtcp_write_header(uint8_t *cursor, int count, int pt, size_t length_bytes)
{
    // Takes the size without these 4 header bytes, matching the parser: 28 gives 7. A remainder is
    // dropped, so the size should be a multiple of 4.
    const size_t words = length_bytes / 4;
    // Version 2 with the padding bit clear; the mask keeps count within 5 bits, so a larger one
    // cannot spill into them.
    cursor[0] = static_cast<uint8_t>(0x80 | (count & 0x1F));
    cursor[1] = static_cast<uint8_t>(pt);
    cursor[2] = static_cast<uint8_t>(words >> 8);
    cursor[3] = static_cast<uint8_t>(words);
    return 4;
}
