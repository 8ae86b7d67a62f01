// H.264 RTP packetizer (see kavo_p2p_h264.h).
#include "kavo_p2p_h264.h"

#include <cstring>

#include "kavo_p2p_frame_list.h"
#include "kavo_p2p_log.h"

namespace {

// Splits an Annex B byte stream into NAL units and turns each into RTP payloads linked to the
// frame. The main loop finds a unit between two start codes, passes it on by size and resumes at
// the unit's end. A unit that fits one packet goes out as a STAP-A holding just that unit; a
// larger one is cut into FU-A fragments. Packets come from the caller's pool and are linked as
// soon as they are taken, so after a failure the frame still holds those made so far.
constexpr const char *kFile = "p2p/src/kavo_p2p_h264.cpp";
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;

// First 00 00 01 in [from, end), or null.
const uint8_t *find_start_code(const uint8_t *from, const uint8_t *end)
{
    for (const uint8_t *p = from; end - p >= 3; ++p) {
        if (p[0] == 0 && p[1] == 0 && p[2] == 1) {
            return p;
        }
    }
    return nullptr;
}

// Linking and counting happen together, so packet_count matches the number of packets added here.
// A failed allocation changes neither.
kavo_p2p_rtc_packet *take_packet(kavo_p2p_memory_pool *pool, size_t payload_len, kavo_p2p_rtc_packetized_frame *frame)
{
    kavo_p2p_rtc_packet *pkt = kavo_p2p_rtc_packet_alloc(pool, KAVO_P2P_RTC_PACKET_VIDEO, payload_len);
    if (pkt) {
        kavo_p2p_list_add_tail(&pkt->link, &frame->packets);
        ++frame->packet_count;
    }
    return pkt;
}

} // namespace

// Finds the unit after the first start code at or after from. The payload excludes the one-byte
// NAL header, which is returned separately because both packet forms rewrite it. The outputs are
// written only on success.
int kavo_p2p_h264_find_next_nal(const uint8_t *from, const uint8_t *end, const uint8_t **payload,
                                const uint8_t **payload_end, uint8_t *header)
{
    const uint8_t *sc = (from && end && from < end) ? find_start_code(from, end) : nullptr;
    if (!sc) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kFile, "find next nal unit failed: can find nal start\n");
        return -1;
    }
    const uint8_t *hdr = sc + 3;
    if (hdr >= end) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kFile, "find next nal unit failed: can find nal header\n");
        return -1;
    }
    const uint8_t *start = hdr + 1;
    const uint8_t *next = find_start_code(start, end);
    const uint8_t *stop = end;
    if (next) {
        // A four-byte start code is a zero followed by the three-byte one, and that zero must not
        // count as payload. In 00 00 00 01 67 AA 00 00 00 01 68 the second match is at offset 7,
        // the byte before it is 0, so the payload is just AA. The test next > start keeps the
        // header byte from being taken for such a zero.
        stop = (next > start && next[-1] == 0) ? next - 1 : next;
    }
    *header = *hdr;
    *payload = start;
    *payload_end = stop;
    return 0;
}

int kavo_p2p_h264_packetize_nal_stapa(kavo_p2p_memory_pool *pool, const uint8_t *payload, size_t n, uint8_t header,
                                      kavo_p2p_rtc_packetized_frame *frame)
{
    kavo_p2p_rtc_packet *pkt = take_packet(pool, n + 4, frame);
    if (!pkt) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kFile, "packetize nal stapa failed: allocate memory\n");
        return -1;
    }
    uint8_t *out = kavo_p2p_rtc_packet_payload(pkt);
    // The STAP-A size field counts the NAL header as well, and goes out high byte first. For n =
    // 300 it is 301, sent as 01 2D. A header of 67 gives a first byte of 78: the top three bits
    // are kept and the type becomes 24.
    const size_t size = n + 1;
    out[0] = static_cast<uint8_t>((header & 0xE0) | kStapA);
    out[1] = static_cast<uint8_t>(size >> 8);
    out[2] = static_cast<uint8_t>(size);
    out[3] = header;
    if (n) {
        std::memcpy(out + 4, payload, n);
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_TRACE, kFile, "stapa rtp payload: %02hhx %02hhx %02hhx %02hhx...[%d]\n", out[0], out[1],
                 out[2], out[3], pkt->payload_length);
    return 1;
}

int kavo_p2p_h264_packetize_nal_fua(kavo_p2p_memory_pool *pool, const uint8_t *payload, size_t n, uint8_t header,
                                    kavo_p2p_rtc_packetized_frame *frame)
{
    const size_t max = KAVO_P2P_H264_MAX_NAL_PAYLOAD;
    // Rounds up, so 2 * max + 1 bytes make three fragments, the last with one byte. The dispatcher
    // comes here only above max, which means at least two fragments, and start and end bits never
    // fall on the same one.
    const size_t count = (n + max - 1) / max;
    for (size_t i = 0; i < count; ++i) {
        const size_t off = i * max;
        const size_t frag = (n - off < max) ? n - off : max;
        kavo_p2p_rtc_packet *pkt = take_packet(pool, frag + 2, frame);
        if (!pkt) {
            KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kFile, "packetize nal fua failed: allocate memory\n");
            return -1;
        }
        uint8_t *out = kavo_p2p_rtc_packet_payload(pkt);
        out[0] = static_cast<uint8_t>((header & 0xE0) | kFuA);
        // The original NAL header is not sent; the receiver rebuilds it from the top bits of the
        // first byte and the type in this one. For header 65 the first byte is 7C, and this one is
        // 85 at the start, 05 in the middle and 45 at the end.
        out[1] = static_cast<uint8_t>((i == 0 ? 0x80 : 0) | (i + 1 == count ? 0x40 : 0) | (header & 0x1F));
        std::memcpy(out + 2, payload + off, frag);
    }
    return static_cast<int>(count);
}

int kavo_p2p_h264_packetize_nal(kavo_p2p_memory_pool *pool, const uint8_t *payload, size_t n, uint8_t header,
                                kavo_p2p_rtc_packetized_frame *frame)
{
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kFile, "h264 packetize nal: %p:%d\n", static_cast<const void *>(payload),
                 static_cast<int>(n));
    if (n <= KAVO_P2P_H264_MAX_NAL_PAYLOAD) {
        return kavo_p2p_h264_packetize_nal_stapa(pool, payload, n, header, frame);
    }
    return kavo_p2p_h264_packetize_nal_fua(pool, payload, n, header, frame);
}

int kavo_p2p_h264_packetize(kavo_p2p_memory_pool *pool, const uint8_t *data, size_t length,
                            kavo_p2p_rtc_packetized_frame *frame)
{
    if (!pool || !data || !frame) {
        return -1;
    }
    const uint8_t *pos = data;
    const uint8_t *end = data + length;
    int total = 0;
    // Each pass moves pos past at least a start code and a header, so the loop ends. Zero length
    // yields 0 packets, while leftover bytes without a start code fail the whole call.
    while (pos < end) {
        const uint8_t *payload = nullptr;
        const uint8_t *payload_end = nullptr;
        uint8_t header = 0;
        if (kavo_p2p_h264_find_next_nal(pos, end, &payload, &payload_end, &header) != 0) {
            KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kFile, "h264 packetize failed: find next nal unit failed\n");
            return -1;
        }
        const int made =
            kavo_p2p_h264_packetize_nal(pool, payload, static_cast<size_t>(payload_end - payload), header, frame);
        if (made < 0) {
            KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kFile, "h264 packetize failed: packetize nal failed\n");
            return -1;
        }
        total += made;
        pos = payload_end;
    }
    return total;
}
