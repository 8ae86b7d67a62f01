// Driver of our RTP, RTCP, packetizer and SDP code for the acceptance tests
// against pion (tests/p2p/piongo). Packet files hold records {kind 'P'
// (RTP) or 'C' (RTCP), u16 length, bytes}. Commands:
//   packetize IN.h264 OUT: cuts an Annex-B stream into access units, pushes
//            them through a frame list and sends every packet with an RTP
//            session (25 frames a second), as the media step does
//   decode IN: one description line per packet, as piongo prints them
//   encode OUT: packets built by our RTP session and RTCP header writer,
//            with their description lines
//   answer OFFER ANSWER: the device's answer to a viewer's offer
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kavo_p2p_frame_list.h"
#include "kavo_p2p_log.h"
#include "kavo_p2p_rtp.h"
#include "kavo_p2p_sdp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Moves packets between record files, the project's RTP, RTCP and SDP functions, and text lines
// that another program's output can be compared with. Decoding splits a file into records and
// describes each one, while encoding writes records and describes the same bytes. Packetizing
// sends H.264 access units through a frame list and a session into records, and answering turns an
// offer file into an answer file. The commands share no state and return the exit code: 0 for
// success, 1 for a failure while producing output, 2 for input that cannot be read or wrong usage.
struct Record {
    char kind;
    Bytes data;
};

// Returns false only when the file cannot be opened; an empty file succeeds with no bytes. The
// stream buffer iterators copy raw bytes without skipping white space.
bool read_file(const char *path, Bytes *out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        return false;
    }
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// The length is big endian and excludes the 3 bytes of the head: 50 00 02 aa bb is one 'P' record
// of two bytes. A record cut short at the end of the file is dropped without an error, and the
// complete ones before it are returned.
std::vector<Record> read_records(const Bytes &raw)
{
    std::vector<Record> out;
    size_t pos = 0;
    while (pos + 3 <= raw.size()) {
        const size_t n = static_cast<size_t>(raw[pos + 1] << 8 | raw[pos + 2]);
        if (pos + 3 + n > raw.size()) {
            break;
        }
        out.push_back({static_cast<char>(raw[pos]), Bytes(raw.begin() + pos + 3, raw.begin() + pos + 3 + n)});
        pos += 3 + n;
    }
    return out;
}

// The head has 16 bits for the length, so len must not exceed 65535. A larger one would lose its
// upper bits and the reader would look for the next record in the middle of this one.
void put_record(std::ofstream &f, char kind, const uint8_t *data, size_t len)
{
    const char head[3] = {kind, static_cast<char>(len >> 8), static_cast<char>(len)};
    f.write(head, 3);
    f.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(len));
}

std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Reads four big-endian bytes, which the caller must have checked to be there. The first byte is
// widened before the shift because 24 places would push its top bit into the sign of an int.
uint32_t u32(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Gives one line per packet, or a fixed error text when the decoder refuses it. The format is
// compared with another program's lines, so field order and spacing are part of the contract.
std::string describe_rtp(const Bytes &pkt)
{
    const kavo_p2p_rtp_hdr *h = nullptr;
    kavo_p2p_rtp_ext ext{};
    const uint8_t *payload = nullptr;
    size_t len = 0;
    if (kavo_p2p_rtp_decode_ext(pkt.data(), pkt.size(), &h, &ext, &payload, &len) != 0) {
        return "rtp error";
    }
    const unsigned cc = h->b0 & 15u;
    std::string csrc;
    for (unsigned i = 0; i < cc; ++i) {
        // The decoder has already refused packets too short for their CSRC count, so these reads
        // stay inside the packet. The list begins after the 12 fixed bytes, with 4 bytes an entry.
        csrc += (i ? "," : "") + std::to_string(u32(pkt.data() + 12 + 4 * i));
    }
    char extbuf[16] = "-";
    std::string ext_text = "-";
    // A packet without an extension prints "-", while an empty one prints its profile and the
    // colon, such as "1000:".
    if (ext.start) {
        std::snprintf(extbuf, sizeof extbuf, "%04x:", ext.profile);
        ext_text = extbuf + hex(ext.data, ext.length);
    }
    std::ostringstream o;
    o << "rtp v=" << (h->b0 >> 6) << " p=" << ((h->b0 >> 5) & 1) << " x=" << ((h->b0 >> 4) & 1) << " cc=" << cc
      << " m=" << (h->b1 >> 7) << " pt=" << (h->b1 & 0x7F) << " seq=" << kavo_p2p_rtp_get_seq(h)
      << " ts=" << kavo_p2p_rtp_get_timestamp(h) << " ssrc=" << ntohl(h->ssrc) << " csrc=" << csrc
      << " ext=" << ext_text << " payload=" << hex(payload, len);
    return o.str();
}

// Walks a compound packet and gives a line for each part, plus one for the contents of a Generic
// NACK.
std::vector<std::string> describe_rtcp(const Bytes &pkt)
{
    std::vector<std::string> lines;
    size_t off = 0;
    while (off < pkt.size()) {
        kavo_p2p_rtcp_hdr hdr{};
        kavo_p2p_rtcp_payload payload{};
        const int n = kavo_p2p_rtcp_parse_header(pkt.data() + off, pkt.size() - off, &hdr, &payload, nullptr);
        // Without a valid length the start of the next part is unknown, so the walk ends here.
        // Lines already collected are kept.
        if (n < 0) {
            lines.emplace_back("rtcp error");
            break;
        }
        lines.push_back("rtcp pt=" + std::to_string(hdr.pt) + " count=" + std::to_string(hdr.count) +
                        " len=" + std::to_string(n));
        // For this packet type the count field holds the feedback format, and 1 is the Generic
        // NACK.
        if (hdr.pt == KAVO_P2P_RTCP_RTPFB && hdr.count == 1) {
            uint32_t sender = 0, media = 0;
            std::vector<uint16_t> lost;
            // A bad NACK list does not end the walk, because the header's length still leads to
            // the next part.
            if (kavo_p2p_rtcp_parse_nack(payload.data, payload.length, &sender, &media, &lost) < 0) {
                lines.emplace_back("nack error");
            } else {
                std::string l;
                for (size_t i = 0; i < lost.size(); ++i) {
                    l += (i ? "," : "") + std::to_string(lost[i]);
                }
                lines.push_back("nack sender=" + std::to_string(sender) + " media=" + std::to_string(media) +
                                " lost=" + l);
            }
        }
        off += static_cast<size_t>(n);
    }
    return lines;
}

// Malformed packets show up as error lines, not in the exit code. A record of a kind other than
// 'P' is described as RTCP.
int cmd_decode(const char *in)
{
    Bytes raw;
    if (!read_file(in, &raw)) {
        std::fprintf(stderr, "rtp_tool: cannot read %s\n", in);
        return 2;
    }
    for (const Record &r : read_records(raw)) {
        if (r.kind == 'P') {
            std::printf("%s\n", describe_rtp(r.data).c_str());
        } else {
            for (const std::string &l : describe_rtcp(r.data)) {
                std::printf("%s\n", l.c_str());
            }
        }
    }
    return 0;
}

// Access units of an Annex-B stream: every NAL unit up to and including
// the next slice (types 1 and 5) belongs to one unit.
std::vector<Bytes> access_units(const Bytes &s)
{
    struct Nal {
        size_t start;  // first byte of its start code
        uint8_t type;
    };
    std::vector<Nal> nals;
    // The bound keeps the byte after the start code readable, so a start code at the very end of
    // the stream is ignored for want of a NAL header.
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A zero in front belongs to the four-byte form of the start code and is included,
            // otherwise it would be left at the end of the previous unit.
            nals.push_back({(i > 0 && s[i - 1] == 0) ? i - 1 : i, static_cast<uint8_t>(s[i + 3] & 0x1F)});
            // Together with the loop's own step this continues at the NAL header, just after the
            // start code.
            i += 2;
        }
    }
    std::vector<Bytes> out;
    size_t au_start = 0;
    // A slice closes the unit, and whatever precedes it since the last slice goes with it. NAL
    // types 7, 8, 5, 1 give two units, the first holding 7, 8 and 5. A picture has to be a single
    // slice for a unit to be a whole picture.
    for (size_t k = 0; k < nals.size(); ++k) {
        if (nals[k].type != 1 && nals[k].type != 5) {
            continue;
        }
        const size_t end = k + 1 < nals.size() ? nals[k + 1].start : s.size();
        out.emplace_back(s.begin() + au_start, s.begin() + end);
        au_start = end;
    }
    // NAL units after the last slice form a unit of their own. A stream with no slice at all comes
    // out as one unit, and an empty stream as none.
    if (au_start < s.size()) {
        out.emplace_back(s.begin() + au_start, s.end());
    }
    return out;
}

// Each frame is packetized, appended and drained before the next one is taken, so packets are
// written in stream order.
int cmd_packetize(const char *in, const char *out)
{
    Bytes stream;
    if (!read_file(in, &stream)) {
        std::fprintf(stderr, "rtp_tool: cannot read %s\n", in);
        return 2;
    }
    std::ofstream f(out, std::ios::binary);
    kavo_p2p_rtc_frame_list *list = kavo_p2p_rtc_frame_list_create(100, 2048, 0, 1500);
    kavo_p2p_rtp_session ses{};
    kavo_p2p_rtp_session_init(&ses, 102, 0x5EED);
    int frames = 0, packets = 0;
    uint64_t pts_us = 0;
    for (const Bytes &au : access_units(stream)) {
        kavo_p2p_rtc_frame_t frame{};
        frame.data = const_cast<uint8_t *>(au.data());
        frame.length = static_cast<uint32_t>(au.size());
        frame.pts = pts_us;
        frame.type = KAVO_P2P_RTC_FRAME_VIDEO;
        // 40000 microseconds are one frame at 25 a second. It is added after the frame took its
        // time, so the first frame has time 0.
        pts_us += 40000;
        kavo_p2p_rtc_packetized_frame *pf = kavo_p2p_rtc_packetize_frame(kavo_p2p_rtc_frame_list_pool(list), &frame);
        // The frame is built from the pool of this list, so on failure it is given back before the
        // list is destroyed.
        if (!pf || kavo_p2p_rtc_frame_list_append(list, pf) != 0) {
            std::fprintf(stderr, "rtp_tool: frame %d refused\n", frames);
            kavo_p2p_rtc_packetized_frame_destroy(list, pf);
            kavo_p2p_rtc_frame_list_destroy(list);
            return 1;
        }
        ++frames;
        kavo_p2p_rtc_frame_list_check_limit(list, 2000);
        // The cursor is fetched again after each advance, here for frames and below for packets.
        // Leaving out either advance would hand back the same item again.
        for (kavo_p2p_rtc_packetized_frame *cur = kavo_p2p_rtc_frame_list_cursor(list); cur;
             cur = kavo_p2p_rtc_frame_list_cursor(list)) {
            for (kavo_p2p_rtc_packet *p = kavo_p2p_rtc_packetized_frame_cursor(cur); p;
                 p = kavo_p2p_rtc_packetized_frame_cursor(cur)) {
                const kavo_p2p_rtp_hdr *h = nullptr;
                size_t hlen = 0;
                // The session supplies sequence number, marker and payload type. The increment is
                // 0 because the timestamp comes from the frame's time, set below on the packet's
                // own copy. Without payload there would be no header to copy, so packets must hold
                // at least one byte.
                kavo_p2p_rtp_encode(&ses, -1, p->marker, static_cast<size_t>(p->payload_length), 0, &h, &hlen);
                uint8_t *data = kavo_p2p_rtc_packet_data(p);
                std::memcpy(data, h, hlen);
                // For a time in milliseconds the factor 90 gives ticks of the 90 kHz video clock,
                // 40 becoming 3600. The cast keeps the low 32 bits, so the timestamp wraps as RTP
                // expects.
                kavo_p2p_rtp_set_timestamp(reinterpret_cast<kavo_p2p_rtp_hdr *>(data),
                                           static_cast<uint32_t>(cur->pts * 90));
                const uint16_t seq = kavo_p2p_rtp_get_seq(h);
                kavo_p2p_rtc_frame_list_index_packet(list, seq, p);
                put_record(f, 'P', data, static_cast<size_t>(p->total_length));
                ++packets;
                kavo_p2p_rtc_packetized_frame_advance(cur);
            }
            kavo_p2p_rtc_frame_list_advance(list);
        }
    }
    kavo_p2p_rtc_frame_list_destroy(list);
    std::printf("{\"frames\": %d, \"packets\": %d}\n", frames, packets);
    return f ? 0 : 1;
}

int cmd_encode(const char *out)
{
    std::ofstream f(out, std::ios::binary);
    kavo_p2p_rtp_session ses{};
    // Option value 15 makes all four identity values explicit, so the output is the same on each
    // run.
    kavo_p2p_rtp_session_init_ex(&ses, 15, 0, 0xCAFE, 65534, 4000);
    struct Step {
        int pt;
        int marker;
        size_t len;
        uint32_t ts_inc;
    };
    // Starting from 65534 and 4000, the packets carry sequence 65535, 0, 1 and 2. The third step
    // makes no packet but still moves the clock to 4480; the next adds 0xFFFFFF00, which is 256
    // backwards, giving 4224, and the last gives 4225.
    const Step steps[] = {{-1, 0, 160, 160}, {-1, 1, 1, 160}, {8, 0, 0, 160}, {111, 1, 300, 0xFFFFFF00}, {-1, 0, 2, 1}};
    for (const Step &s : steps) {
        const kavo_p2p_rtp_hdr *h = nullptr;
        size_t hlen = 0;
        kavo_p2p_rtp_encode(&ses, s.pt, s.marker, s.len, s.ts_inc, &h, &hlen);
        if (!h) {
            continue;  // an empty payload makes no packet
        }
        Bytes pkt(reinterpret_cast<const uint8_t *>(h), reinterpret_cast<const uint8_t *>(h) + hlen);
        for (size_t i = 0; i < s.len; ++i) {
            // A pattern that depends on position and length, cut to 8 bits: the 300-byte packet
            // starts with 44, then 47.
            pkt.push_back(static_cast<uint8_t>(i * 3 + s.len));
        }
        put_record(f, 'P', pkt.data(), pkt.size());
        std::printf("%s\n", describe_rtp(pkt).c_str());
    }
    // A Generic NACK for 100, 101, 103 and 65535, 0 followed by a PLI.
    uint8_t rtcp[32] = {};
    // The announced 16 bytes are the two SSRCs and two NACK entries. With 4 + 16 + 4 + 8 bytes the
    // compound fills the 32-byte buffer exactly, so a longer list needs a larger buffer.
    size_t n = static_cast<size_t>(kavo_p2p_rtcp_write_header(rtcp, 1, KAVO_P2P_RTCP_RTPFB, 16));
    const uint8_t nack[] = {0, 0, 0, 5, 0, 0, 0, 6, 0, 100, 0, 5, 0xFF, 0xFF, 0, 1};
    std::memcpy(rtcp + n, nack, sizeof nack);
    n += sizeof nack;
    n += static_cast<size_t>(kavo_p2p_rtcp_write_header(rtcp + n, 1, KAVO_P2P_RTCP_PSFB, 8));
    const uint8_t pli[] = {0, 0, 0, 5, 0, 0, 0, 6};
    std::memcpy(rtcp + n, pli, sizeof pli);
    n += sizeof pli;
    put_record(f, 'C', rtcp, n);
    for (const std::string &l : describe_rtcp(Bytes(rtcp, rtcp + n))) {
        std::printf("%s\n", l.c_str());
    }
    return f ? 0 : 1;
}

// The answer goes to the file and to standard output.
int cmd_answer(const char *offer_path, const char *answer_path)
{
    Bytes raw;
    if (!read_file(offer_path, &raw)) {
        std::fprintf(stderr, "rtp_tool: cannot read %s\n", offer_path);
        return 2;
    }
    const std::string offer(raw.begin(), raw.end());
    kavo_p2p_sdp local{};
    kavo_p2p_sdp remote{};
    const char *fp = "sha-256 5D:26:2A:5B:1F:E3:90:6C:F2:7E:4B:1A:3D:89:0C:77:A1:02:63:4E:B8:5F:19:C0:2D:E6:74:3B:"
                     "98:0A:CF:11";
    kavo_p2p_sdp_init(&local, "4711", "device01", fp, "dEvU", "devicepassword0123456789abcdef", 1);
    kavo_p2p_sdp_init(&remote, "", "", "", nullptr, nullptr, 2);
    // The local codecs have to be in place before negotiation, which matches them against the
    // offer and takes over the viewer's payload type numbers.
    kavo_p2p_sdp_add_audio_codec(&local, nullptr, 0, 0x1001, 8000, 1);
    kavo_p2p_sdp_add_video_codec(&local, "H264", 96, 0x2002, 90000, "42e01f");
    kavo_p2p_sdp_add_rtx(&local, 97, 96, 0x3003, 90000);
    kavo_p2p_sdp_parse(&remote, offer.c_str());
    kavo_p2p_sdp_negotiate(&local, &remote, "offer");
    char buf[4096];
    const int n = kavo_p2p_sdp_write(&local, "answer", buf, sizeof buf);
    // The text is already in buf, so both descriptions can be released before the result is looked
    // at, which covers the failing path too.
    kavo_p2p_sdp_destroy(&local);
    kavo_p2p_sdp_destroy(&remote);
    if (n < 0) {
        std::fprintf(stderr, "rtp_tool: answer does not fit\n");
        return 1;
    }
    // The answer is written under another name and renamed when complete, so that a program
    // waiting for the final path does not find half an answer.
    const std::string tmp = std::string(answer_path) + ".tmp";
    {
        // The inner scope closes the stream, and thereby flushes it, before the rename.
        std::ofstream f(tmp, std::ios::binary);
        f.write(buf, n);
        if (!f) {
            return 1;
        }
    }
    std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
    return std::rename(tmp.c_str(), answer_path) == 0 ? 0 : 1;
}

} // namespace

// A command is accepted only with its exact number of arguments; otherwise the usage line is
// printed and the exit code is 2.
int main(int argc, char **argv)
{
    kavo_p2p_log_set_level(KAVO_P2P_LOG_WARN);
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "packetize" && argc == 4) {
        return cmd_packetize(argv[2], argv[3]);
    }
    if (cmd == "decode" && argc == 3) {
        return cmd_decode(argv[2]);
    }
    if (cmd == "encode" && argc == 3) {
        return cmd_encode(argv[2]);
    }
    if (cmd == "answer" && argc == 4) {
        return cmd_answer(argv[2], argv[3]);
    }
    std::fprintf(stderr, "usage: rtp_tool packetize IN OUT | decode IN | encode OUT | answer OFFER ANSWER\n");
    return 2;
}
