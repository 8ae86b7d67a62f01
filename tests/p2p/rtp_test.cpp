// RTP and RTCP toolkit: sending sessions, the bounded decoder (every packet
// ends at an inaccessible page), receiver sequence tracking, the RTCP
// compound walker, Generic NACK lists and the demultiplexing test.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "kavo_p2p_rtp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns packets written as hex text into bytes, hands them to the RTP and RTCP functions and
// compares the results with values worked out by hand. Characters that are not hex digits are
// skipped, so the texts can be spaced freely, and a digit left without a partner is dropped.
// Tables of cases drive the decoders, and outputs are checked only where a case expects success.
// The sequence test is different: its steps share one session, so each expected flag depends on
// the steps before it and their order must stay.
Bytes hex(const std::string &text)
{
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

TEST(RtpDecode, HeadersExtensionsAndPaddingByTable)
{
    // When status is not 0 the three lengths and the profile are placeholders, since the loop
    // leaves before comparing them. header_len is the offset of the payload, so it includes CSRCs
    // and the extension.
    struct Case {
        const char *name;
        const char *bytes;
        int status;
        size_t header_len;
        size_t payload_len;
        size_t ext_len;
        uint16_t profile;
    };
    // In the second case 0x92 means version 2, extension present and two CSRCs: 12 fixed bytes, 8
    // of CSRCs, 4 of extension header and 4 of extension data put the payload at 28. With padding,
    // the last byte is the count: 5 bytes ending in 03 leave 2, while c8 (200) exceeds the 3 bytes
    // there, so all 3 remain payload.
    const Case cases[] = {
        {"plain", "80 60 00 01 00 00 00 02 00 00 00 03 aa bb", 0, 12, 2, 0, 0},
        {"two CSRCs and a one-word extension", "92 e0 12 34 00 00 00 02 00 00 00 03 00 00 00 0a 00 00 00 0b "
                                               "be de 00 01 11 22 33 44 01 02 03",
         0, 28, 3, 4, 0xBEDE},
        {"empty extension", "90 60 00 01 00 00 00 02 00 00 00 03 10 00 00 00 55", 0, 16, 1, 0, 0x1000},
        {"padding taken off", "a0 60 00 01 00 00 00 02 00 00 00 03 01 02 00 00 03", 0, 12, 2, 0, 0},
        {"padding count larger than the payload stays payload", "a0 60 00 01 00 00 00 02 00 00 00 03 01 02 c8", 0,
         12, 3, 0, 0},
        {"header only", "80 60 00 01 00 00 00 02 00 00 00 03", 0, 12, 0, 0, 0},
        {"empty", "", KAVO_P2P_RTP_ERR_SHORT, 0, 0, 0, 0},
        {"shorter than 12", "80 60 00 01 00 00 00 02 00 00 00", KAVO_P2P_RTP_ERR_SHORT, 0, 0, 0, 0},
        {"version 1", "40 60 00 01 00 00 00 02 00 00 00 03", KAVO_P2P_RTP_ERR_VERSION, 0, 0, 0, 0},
        {"version 3", "c0 60 00 01 00 00 00 02 00 00 00 03", KAVO_P2P_RTP_ERR_VERSION, 0, 0, 0, 0},
        {"CSRC count beyond the packet", "8f 60 00 01 00 00 00 02 00 00 00 03 00 00 00 01", KAVO_P2P_RTP_ERR_SHORT,
         0, 0, 0, 0},
        {"extension flag without room for its header", "90 60 00 01 00 00 00 02 00 00 00 03",
         KAVO_P2P_RTP_ERR_SHORT, 0, 0, 0, 0},
        {"extension header cut short", "90 60 00 01 00 00 00 02 00 00 00 03 be de",
         KAVO_P2P_RTP_ERR_SHORT, 0, 0, 0, 0},
        {"CSRCs fill the packet, extension header past its end",
         "91 60 00 01 00 00 00 02 00 00 00 03 00 00 00 09", KAVO_P2P_RTP_ERR_SHORT, 0, 0, 0, 0},
        {"extension length beyond the packet", "90 60 00 01 00 00 00 02 00 00 00 03 be de 00 0a 01 02 03 04",
         KAVO_P2P_RTP_ERR_SHORT, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        const GuardedBuffer pkt(hex(c.bytes));
        const kavo_p2p_rtp_hdr *hdr = nullptr;
        // Fresh outputs for each case, so values from an earlier packet cannot satisfy the checks
        // of this one.
        kavo_p2p_rtp_ext ext{};
        const uint8_t *payload = nullptr;
        size_t payload_len = 0;
        const int rc = kavo_p2p_rtp_decode_ext(pkt.data(), pkt.size(), &hdr, &ext, &payload, &payload_len);
        EXPECT_EQ(rc, c.status) << c.name;
        if (rc != 0) {
            continue;
        }
        EXPECT_EQ(static_cast<size_t>(payload - pkt.data()), c.header_len) << c.name;
        EXPECT_EQ(payload_len, c.payload_len) << c.name;
        EXPECT_EQ(ext.length, c.ext_len) << c.name;
        EXPECT_EQ(ext.profile, c.profile) << c.name;
        // An extension of zero length still has to set start. That pointer, not the length, tells
        // an empty extension from a missing one.
        EXPECT_EQ(ext.start != nullptr, (pkt.data()[0] & 0x10) != 0) << c.name;
        EXPECT_EQ(kavo_p2p_rtp_get_seq(hdr), ntohs(hdr->seq)) << c.name;
    }
    const uint8_t *payload = nullptr;
    size_t payload_len = 0;
    // The length alone would be enough for a fixed header, so the refusal here comes from the null
    // packet.
    EXPECT_EQ(kavo_p2p_rtp_decode(nullptr, 12, nullptr, &payload, &payload_len), KAVO_P2P_RTP_ERR_SHORT);
}

TEST(RtpSession, RandomIdentityCountersAndTimeStamps)
{
    kavo_p2p_rtp_session a{};
    kavo_p2p_rtp_session b{};
    kavo_p2p_rtp_session_init(&a, 96, 0);
    kavo_p2p_rtp_session_init(&b, 96, 0);
    EXPECT_NE(a.header.ssrc, 0u);
    EXPECT_NE(ntohl(a.header.ssrc), 0xFFFFFFFFu);
    EXPECT_NE(a.header.ssrc, b.header.ssrc);
    // The first sequence number lies in the lower half of the 16-bit range, which leaves at least
    // 32768 packets before the counter wraps.
    EXPECT_LE(a.seq, 0x7FFF);
    EXPECT_EQ(a.header.b0, 0x80);
    EXPECT_EQ(a.header.b1, 96);

    // An empty payload moves the clock but not the sequence.
    const int start = a.seq;
    // Both outputs start with values that encode has to replace. If it left them alone for an
    // empty payload, the null and zero checks below would fail.
    const kavo_p2p_rtp_hdr *hdr = &a.header;
    size_t hdr_len = 99;
    EXPECT_EQ(kavo_p2p_rtp_encode(&a, -1, 0, 0, 3000, &hdr, &hdr_len), 0);
    EXPECT_EQ(hdr, nullptr);
    EXPECT_EQ(hdr_len, 0u);
    EXPECT_EQ(a.seq, start);

    // The increment is added before the header is filled: the empty call brought the clock to 3000
    // and this one to 6000, and the sequence is likewise start + 1 in the first packet. A payload
    // type of -1 selects the session's default, and the marker becomes the top bit of b1.
    ASSERT_EQ(kavo_p2p_rtp_encode(&a, -1, 1, 100, 3000, &hdr, &hdr_len), 0);
    ASSERT_NE(hdr, nullptr);
    EXPECT_EQ(hdr_len, 12u);
    EXPECT_EQ(kavo_p2p_rtp_get_seq(hdr), static_cast<uint16_t>(start + 1));
    EXPECT_EQ(kavo_p2p_rtp_get_timestamp(hdr), 6000u);
    EXPECT_EQ(hdr->b1, 0x80 | 96);
    ASSERT_EQ(kavo_p2p_rtp_encode(&a, 97, 0, 100, 0, &hdr, &hdr_len), 0);
    EXPECT_EQ(hdr->b1, 97);
    EXPECT_EQ(kavo_p2p_rtp_get_seq(hdr), static_cast<uint16_t>(start + 2));

    // Explicit values, and the 16-bit wrap of the counter.
    struct Case {
        unsigned options;
        int pt;
        uint32_t ssrc;
        uint16_t seq;
        uint32_t ts;
    };
    const Case cases[] = {{15, 111, 0x01020304, 0xFFFF, 0xFFFFFFF0}, {2 | 4, 111, 7, 10, 5}, {1, 8, 0, 0, 0}};
    for (const Case &c : cases) {
        kavo_p2p_rtp_session s{};
        kavo_p2p_rtp_session_init_ex(&s, c.options, c.pt, c.ssrc, c.seq, c.ts);
        EXPECT_EQ(s.default_pt, (c.options & 1) ? c.pt : 0) << c.options;
        if (c.options & 2) {
            EXPECT_EQ(ntohl(s.header.ssrc), c.ssrc) << c.options;
        } else {
            EXPECT_NE(s.header.ssrc, 0u) << c.options;
        }
        // The one-byte payload is what makes a packet and moves the sequence. In the first case
        // 0xFFFF becomes 0, and 0xFFFFFFF0 + 0x20 wraps to 0x10.
        ASSERT_EQ(kavo_p2p_rtp_encode(&s, -1, 0, 1, 0x20, &hdr, &hdr_len), 0);
        if (c.options & 4) {
            EXPECT_EQ(kavo_p2p_rtp_get_seq(hdr), static_cast<uint16_t>(c.seq + 1)) << c.options;
        }
        EXPECT_EQ(kavo_p2p_rtp_get_timestamp(hdr), ((c.options & 8) ? c.ts : 0u) + 0x20u) << c.options;
    }
    // A null header reads as all ones in both fields, and the setter reports -1.
    EXPECT_EQ(kavo_p2p_rtp_get_timestamp(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(kavo_p2p_rtp_get_seq(nullptr), 0xFFFF);
    EXPECT_EQ(kavo_p2p_rtp_set_timestamp(nullptr, 1), -1);
}

TEST(RtpSequence, ProbationDuplicatesReorderJumpsAndWrap)
{
    struct Step {
        uint16_t seq;
        int flags;
    };
    // 5000 is too far from 102 to be accepted, but it is remembered, so 5001 directly after it
    // proves that the sender really moved and restarts the tracking. The same happens across the
    // wrap with 65535 and 0. The gap from 1 to 2900 is smaller and passes without a restart. Flags
    // are compared whole, so an extra bit fails the step.
    const Step steps[] = {
        {100, 32},    // first packet, still on probation
        {101, 0},     // second in order: accepted
        {102, 0},     //
        {102, 8},     // duplicate
        {101, 16},    // late
        {5000, 17},   // jump: bad, remembered
        {5001, 96},   // the jump goes on: restart
        {5002, 0},    //
        {65535, 17},  //
        {0, 96},      // restart at the wrap
        {1, 0},       //
        {2900, 0},    // within the dropout window
        {2899, 16},   //
    };
    kavo_p2p_rtp_session ses{};
    kavo_p2p_rtp_session_init(&ses, 0, 1);
    // b1 stays 0, which is the payload type the session was given; with the check switched on,
    // another type would be refused.
    kavo_p2p_rtp_hdr h{};
    h.b0 = 0x80;
    h.ssrc = htonl(0x1234);
    uint32_t counted = 0;
    for (const Step &s : steps) {
        h.seq = htons(s.seq);
        int diff = -1;
        const int flags = kavo_p2p_rtp_seq_update(&ses, &h, &diff, 1);
        EXPECT_EQ(flags, s.flags) << s.seq;
        // A restart step is counted even when the bad bit is set with it; other bad steps are not.
        // The session's own received counter must follow the same rule.
        if ((flags & KAVO_P2P_RTP_SEQ_RESTART) || !(flags & KAVO_P2P_RTP_SEQ_BAD)) {
            ++counted;
        }
    }
    EXPECT_EQ(ses.received, counted);
    // The packet carries its SSRC in network order, while the session keeps it in host order.
    EXPECT_EQ(ses.peer_ssrc, 0x1234u);

    // Wrapping in order counts a cycle.
    kavo_p2p_rtp_session w{};
    kavo_p2p_rtp_session_init(&w, 0, 1);
    for (uint16_t seq : {65534, 65535, 0, 1}) {
        h.seq = htons(seq);
        kavo_p2p_rtp_seq_update(&w, &h, nullptr, 0);
    }
    // Passing from 65535 to 0 adds one full cycle of 65536, so together with max_seq 1 the
    // extended sequence number is 65537.
    EXPECT_EQ(w.seq_state.cycles, 65536u);
    EXPECT_EQ(w.seq_state.max_seq, 1);

    // A foreign payload type is refused when checked; a new SSRC is flagged.
    h.b1 = 8;
    // 2 is the next number in order, so the payload type is the one thing wrong with this packet.
    h.seq = htons(2);
    EXPECT_EQ(kavo_p2p_rtp_seq_update(&w, &h, nullptr, 1), 3);
    h.b1 = 0;
    h.ssrc = htonl(0x9999);
    // Only the SSRC bit is tested, because this packet may raise other flags as well.
    EXPECT_EQ(kavo_p2p_rtp_seq_update(&w, &h, nullptr, 1) & KAVO_P2P_RTP_SEQ_SSRC_CHANGED,
              KAVO_P2P_RTP_SEQ_SSRC_CHANGED);
}

// SR with no report block (28 bytes) followed by an SDES with one chunk.
const char kSrSdes[] = "80 c8 00 06 11 22 33 44 e5 5a 1a 3b 80 00 00 00 00 00 0f a0 00 00 00 0a 00 00 06 40 "
                       "81 ca 00 03 11 22 33 44 01 04 63 61 6d 31 00 00";

TEST(RtcpHeader, CompoundWalkAndRefusals)
{
    const Bytes compound = hex(kSrSdes);
    size_t off = 0;
    std::vector<int> steps;
    std::vector<int> types;
    // The walk moves by the returned size, which covers header and payload. The assertion also
    // keeps the loop finite, since a result of 0 would leave off where it is. The length field
    // counts 32-bit words minus one: 6 gives 28 bytes and 3 gives 16.
    while (off < compound.size()) {
        kavo_p2p_rtcp_hdr hdr{};
        kavo_p2p_rtcp_payload payload{};
        uint8_t pad = 0;
        const int n = kavo_p2p_rtcp_parse_header(compound.data() + off, compound.size() - off, &hdr, &payload, &pad);
        ASSERT_GT(n, 0);
        steps.push_back(n);
        types.push_back(hdr.pt);
        if (hdr.pt == KAVO_P2P_RTCP_SR) {
            EXPECT_EQ(kavo_p2p_rtcp_dump_report(&hdr, payload.data, payload.length), 0);
        }
        off += static_cast<size_t>(n);
    }
    EXPECT_EQ(steps, (std::vector<int>{28, 16}));
    EXPECT_EQ(types, (std::vector<int>{200, 202}));

    // result is the whole size of the packet, padding included, or -1. payload_len is what remains
    // after padding has been taken off.
    struct Case {
        const char *name;
        const char *bytes;
        int result;
        size_t payload_len;
    };
    // Unlike RTP, where an oversized padding count is left as payload, RTCP refuses the packet
    // when the count is zero or larger than the payload. In the accepted case 8 payload bytes end
    // in 03, leaving 5, yet the result stays 12 so that a walk lands on the next packet.
    const Case cases[] = {
        {"three bytes", "80 c8 00", -1, 0},
        {"version 1", "40 c8 00 00", -1, 0},
        {"length beyond the buffer", "80 c9 00 02 00 00 00 01", -1, 0},
        {"padding with no payload", "a0 c9 00 00", -1, 0},
        {"padding count zero", "a0 cc 00 01 01 02 03 00", -1, 0},
        {"padding count beyond the payload", "a0 cc 00 01 01 02 03 05", -1, 0},
        {"padding taken off", "a0 cc 00 02 01 02 03 04 05 00 00 03", 12, 5},
        {"header only", "80 c9 00 00", 4, 0},
    };
    for (const Case &c : cases) {
        const GuardedBuffer buf(hex(c.bytes));
        kavo_p2p_rtcp_payload payload{};
        EXPECT_EQ(kavo_p2p_rtcp_parse_header(buf.data(), buf.size(), nullptr, &payload, nullptr), c.result) << c.name;
        if (c.result > 0) {
            EXPECT_EQ(payload.length, c.payload_len) << c.name;
        }
    }
    // A report whose blocks are cut short is refused by the dump.
    const Bytes rr = hex("81 c9 00 01 11 22 33 44");
    kavo_p2p_rtcp_hdr hdr{};
    kavo_p2p_rtcp_payload payload{};
    ASSERT_EQ(kavo_p2p_rtcp_parse_header(rr.data(), rr.size(), &hdr, &payload, nullptr), 8);
    EXPECT_EQ(kavo_p2p_rtcp_dump_report(&hdr, payload.data, payload.length), -1);
}

TEST(RtcpNack, LostSequenceNumbersByTable)
{
    // count is the number of distinct lost packets, or -1 for a refusal, in which case the outputs
    // are not looked at.
    struct Case {
        const char *name;
        const char *payload;  // after the common header
        int count;
        std::vector<uint16_t> lost;
    };
    // Each entry is a PID and a 16-bit mask in which bit i stands for PID + i + 1. For PID 100 and
    // mask 0x0005, bits 0 and 2 give 101 and 103. The sums wrap at 16 bits, and the list keeps the
    // order of the entries instead of sorting by number.
    const Case cases[] = {
        {"PID 100 BLP 0x0005", "00 00 00 01 00 00 00 02 00 64 00 05", 3, {100, 101, 103}},
        {"overlapping entries listed once", "00 00 00 01 00 00 00 02 00 64 00 01 00 65 00 01", 3, {100, 101, 102}},
        {"all sixteen after PID, wrapping", "00 00 00 01 00 00 00 02 ff fe ff ff", 17,
         {65534, 65535, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {"trailing partial entry ignored", "00 00 00 01 00 00 00 02 00 0a 00 00 00 0b", 1, {10}},
        {"too short", "00 00 00 01 00 00 00 02 00 64", -1, {}},
    };
    for (const Case &c : cases) {
        const Bytes p = hex(c.payload);
        uint32_t sender = 0;
        uint32_t media = 0;
        std::vector<uint16_t> lost;
        EXPECT_EQ(kavo_p2p_rtcp_parse_nack(p.data(), p.size(), &sender, &media, &lost), c.count) << c.name;
        if (c.count >= 0) {
            EXPECT_EQ(lost, c.lost) << c.name;
            EXPECT_EQ(sender, 1u) << c.name;
            EXPECT_EQ(media, 2u) << c.name;
        }
    }
}

TEST(RtcpDemux, PacketTypesAndHeaderWriter)
{
    struct Case {
        uint8_t b0;
        uint8_t b1;
        size_t len;
        bool rtcp;
    };
    // The second byte decides once version and length are acceptable: 192, 195, 200 and 207 are
    // RTCP here, 193 and 208 are not. An RTP packet of type 96 with its marker set has 224 there
    // and so stays outside.
    const Case cases[] = {{0x80, 200, 8, true},  {0x81, 207, 8, true},  {0x80, 192, 8, true},
                          {0x80, 195, 8, true},  {0x80, 193, 8, false}, {0x80, 208, 8, false},
                          {0x80, 0x80 | 96, 12, false}, {0x80, 96, 12, false}, {0x40, 200, 8, false},
                          {0x80, 200, 3, false}};
    for (const Case &c : cases) {
        const uint8_t pkt[12] = {c.b0, c.b1};
        EXPECT_EQ(kavo_p2p_is_rtcp(pkt, c.len), c.rtcp) << int(c.b0) << " " << int(c.b1) << " " << c.len;
    }
    uint8_t out[4] = {};
    // The last argument is the payload size in bytes. 12 bytes plus the 4 of the header are 4
    // words, written as 3.
    EXPECT_EQ(kavo_p2p_rtcp_write_header(out, 1, KAVO_P2P_RTCP_RTPFB, 12), 4);
    EXPECT_EQ(Bytes(out, out + 4), hex("81 cd 00 03"));
    // What the writer made the walker reads back.
    uint8_t pkt[16] = {};
    kavo_p2p_rtcp_write_header(pkt, 1, KAVO_P2P_RTCP_RTPFB, 12);
    kavo_p2p_rtcp_hdr hdr{};
    EXPECT_EQ(kavo_p2p_rtcp_parse_header(pkt, sizeof pkt, &hdr, nullptr, nullptr), 16);
    EXPECT_EQ(hdr.count, 1);
    EXPECT_EQ(hdr.pt, KAVO_P2P_RTCP_RTPFB);
}

} // namespace
