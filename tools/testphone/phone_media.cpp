// The test phone's media side; see phone_media.h.
#include "phone_media.h"

#include <sys/time.h>

#include <cstring>

namespace phone {
namespace {

// Cuts a byte stream into RTP packets, logs them in a csv and writes the media they carry to one
// file per known payload type. Bytes enter through MediaStream::feed, and next yields one link
// header and one packet at a time. MediaRecorder::take parses the packet, updates the counters of
// its track and sends the payload through the video depacketizer, the AAC unpacking or straight to
// the file. Nothing here locks, so a caller with several threads must serialise take and the count
// readers. talk_frame serves the other direction and builds the frames the phone sends.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// RTP fields are big-endian while the link header around them is little-endian, so the two kinds
// of reader must not be swapped.
uint32_t be32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

constexpr size_t kMaxRtp = 1500;  // one packet of the phone's receive path
const uint8_t kStart[4] = {0, 0, 0, 1};

uint64_t wall_ms()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

void put_le32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

}  // namespace

// The payload pointer leads into the caller's buffer and is good only as long as that buffer is.
// On false, out is untouched. Example: first byte 0x92 means version 2, an extension and two CSRC
// entries, so at is 12 + 8 = 20; an extension of one word moves it to 28.
bool parse_rtp(const uint8_t* p, size_t n, RtpPacket& out)
{
    if (n < 12 || (p[0] >> 6) != 2) return false;
    const size_t cc = p[0] & 0x0F;
    size_t at = 12 + 4 * cc;
    if (at > n) return false;
    if (p[0] & 0x10) {  // header extension
        if (at + 4 > n) return false;
        at += 4 + 4 * static_cast<size_t>(p[at + 2] << 8 | p[at + 3]);
        if (at > n) return false;
    }
    size_t end = n;
    if (p[0] & 0x20) {  // padding
        // The last byte counts the padding including itself, so 0 is invalid. Padding may fill all
        // the rest, which leaves an empty payload.
        const size_t pad = p[n - 1];
        if (pad == 0 || pad > end - at) return false;
        end -= pad;
    }
    out.marker = p[1] & 0x80;
    out.pt = p[1] & 0x7F;
    out.seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
    out.ts = be32(p + 4);
    out.ssrc = be32(p + 8);
    out.payload = p + at;
    out.payload_len = end - at;
    return true;
}

// Used bytes are dropped here rather than in next, so taking several packets from one chunk does
// not shift the buffer each time.
void MediaStream::feed(const uint8_t* p, size_t n)
{
    if (at_ > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at_));
        at_ = 0;
    }
    buf_.insert(buf_.end(), p, p + n);
}

// False means either that more bytes are needed or that the framing is lost; broken() tells which.
// The header fields may already be partly overwritten then, so h counts only on true.
bool MediaStream::next(MediaHeader& h, std::vector<uint8_t>& rtp)
{
    if (broken_) return false;
    const size_t have = buf_.size() - at_;
    if (have < 24) return false;
    const uint8_t* p = buf_.data() + at_;
    h.info_len = le32(p + 16);
    // The header has no marker to search for, so these fixed values are the check that the
    // position is right. Once one fails, the stream is given up for good.
    if (le32(p + 4) != 0 || le32(p + 20) != 0 || (h.info_len != 0 && h.info_len != 8)) {
        broken_ = true;
        return false;
    }
    // 24 fixed bytes, 8 optional info bytes and the 4-byte RTP length make 36, or 28 without the
    // info.
    h.size = h.info_len ? 36 : 28;
    if (have < h.size) return false;
    h.req_id = le32(p);
    h.buf_ts = le32(p + 8) | static_cast<uint64_t>(le32(p + 12)) << 32;
    if (h.info_len) {
        h.kind = le16(p + 24);
        h.a = le16(p + 26);
        h.b = le16(p + 28);
        h.c = le16(p + 30);
    } else {
        h.kind = h.a = h.b = h.c = 0;
    }
    h.rtp_len = le32(p + h.size - 4);
    if (h.rtp_len > kMaxRtp) {
        broken_ = true;
        return false;
    }
    // at_ has not moved yet, so the next call reads the same header again. With info and an RTP
    // length of 1200, the packet waits until 1236 bytes are there.
    if (have < h.size + h.rtp_len) return false;
    rtp.assign(p + h.size, p + h.size + h.rtp_len);
    at_ += h.size + h.rtp_len;
    return true;
}

// Appends each complete NAL unit to out behind a start code. Fragments collect in nal_ across
// calls, so packets must come in order; a fragment that is accepted but not the last returns true
// and adds nothing.
bool VideoDepacketizer::push(const RtpPacket& p, std::vector<uint8_t>& out)
{
    const size_t hdr = h265_ ? 2 : 1;
    if (p.payload_len < hdr) return false;
    const uint8_t* q = p.payload;
    const unsigned type = h265_ ? (q[0] >> 1) & 0x3F : q[0] & 0x1F;
    const unsigned fu = h265_ ? 49 : 28;
    if (type == fu) {
        // RFC 6184 5.8 FU-A / RFC 7798 4.4.3 FU.
        if (p.payload_len < hdr + 1) return false;
        const uint8_t fh = q[hdr];
        const bool s = fh & 0x80, e = fh & 0x40;
        const unsigned inner = h265_ ? fh & 0x3F : fh & 0x1F;
        if (s) {
            nal_.clear();
            if (h265_) {
                // The unit's own type replaces the fragment type in the header: 0x62 with inner
                // type 19 becomes 0x26.
                nal_.push_back(static_cast<uint8_t>((q[0] & 0x81) | inner << 1));
                nal_.push_back(q[1]);
            } else {
                // The top three bits come from the indicator and the type from the fragment
                // header: 0x7C with 0x85 gives 0x65.
                nal_.push_back(static_cast<uint8_t>((q[0] & 0xE0) | inner));
            }
            in_fu_ = true;
        } else if (!in_fu_) {
            // The unit's header came with its first fragment, so without that one the rest cannot
            // be rebuilt.
            return false;
        }
        nal_.insert(nal_.end(), q + hdr + 1, q + p.payload_len);
        if (e) {
            out.insert(out.end(), kStart, kStart + 4);
            out.insert(out.end(), nal_.begin(), nal_.end());
            nal_.clear();
            in_fu_ = false;
        }
        return true;
    }
    if (in_fu_) {  // a fragmented unit never ended
        in_fu_ = false;
        nal_.clear();
        return false;
    }
    const unsigned agg = h265_ ? 48 : 24;
    if (type == agg) {  // STAP-A / AP: 16-bit sizes, then the units
        size_t at = hdr;
        while (at + 2 <= p.payload_len) {
            const size_t n = static_cast<size_t>(q[at] << 8 | q[at + 1]);
            at += 2;
            if (n == 0 || at + n > p.payload_len) return false;
            out.insert(out.end(), kStart, kStart + 4);
            out.insert(out.end(), q + at, q + at + n);
            at += n;
        }
        // A single byte left over makes the packet bad, though the units already appended stay in
        // out. Units of 5 and 3 bytes in H.264 end at 1 + 2 + 5 + 2 + 3 = 13.
        return at == p.payload_len;
    }
    // 24 and 28 were handled above, so this turns away 0, 25 to 27 and 29 to 31. H.265 has no such
    // test, and its other types pass whole.
    if (!h265_ && (type == 0 || type > 23)) return false;
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), q, q + p.payload_len);
    return true;
}

MediaRecorder::MediaRecorder(const std::string& dir) : dir_(dir)
{
    csv_ = std::fopen((dir + "/packets.csv").c_str(), "w");
    if (csv_)
        std::fprintf(csv_, "channel,pt,seq,ts,marker,ssrc,req_id,buf_ts,header,kind,a,b,c,rtp_len,payload_len,"
                           "recv_ms\n");
}

MediaRecorder::~MediaRecorder()
{
    for (auto& [pt, t] : tracks_) {
        if (t.out) std::fclose(t.out);
    }
    if (csv_) std::fclose(csv_);
}

// Makes the track at the first packet of a payload type. An unlisted type gets counters but no
// file, so it still shows in the summary.
MediaRecorder::Track& MediaRecorder::track(uint8_t pt)
{
    auto it = tracks_.find(pt);
    if (it != tracks_.end()) return it->second;
    Track& t = tracks_[pt];
    const char* name = nullptr;
    switch (pt) {
    case 96: name = "video.h264"; t.depack = std::make_unique<VideoDepacketizer>(false); break;
    case 95: name = "video.h265"; t.depack = std::make_unique<VideoDepacketizer>(true); break;
    case 0: name = "audio.mulaw"; break;
    case 8: name = "audio.alaw"; break;
    case 99: name = "audio.pcm"; break;
    case 97: name = "audio.au"; break;
    default: break;
    }
    if (name) t.out = std::fopen((dir_ + "/" + name).c_str(), "wb");
    return t;
}

void MediaRecorder::take(int channel, const MediaHeader& h, const std::vector<uint8_t>& rtp)
{
    RtpPacket p;
    // Such a packet has no payload type to count under, so it appears only in the summary's
    // unframed number.
    if (!parse_rtp(rtp.data(), rtp.size(), p)) {
        ++unframed_;
        return;
    }
    if (csv_)
        std::fprintf(csv_, "%d,%u,%u,%u,%d,%u,%u,%llu,%u,%u,%u,%u,%u,%u,%zu,%llu\n", channel, p.pt, p.seq, p.ts,
                     p.marker ? 1 : 0, p.ssrc, h.req_id, static_cast<unsigned long long>(h.buf_ts), h.size, h.kind,
                     h.a, h.b, h.c, h.rtp_len, p.payload_len, static_cast<unsigned long long>(wall_ms()));
    Track& t = track(p.pt);
    ++t.packets;
    // AAC packets advance their sequence number by 2 on this link.
    const uint16_t step = p.pt == 97 ? 2 : 1;
    // The cast wraps the sum to 16 bits, so 65535 is followed by 0 without a gap. A jump counts as
    // one gap however many packets it skips.
    if (t.have_seq && static_cast<uint16_t>(t.last_seq + step) != p.seq) ++t.seq_gaps;
    t.have_seq = true;
    t.last_seq = p.seq;
    // A frame is a run of packets with one time stamp; the marker bit plays no part.
    const bool new_unit = !t.have_ts || t.last_ts != p.ts;
    if (new_unit) ++t.frames;
    t.have_ts = true;
    t.last_ts = p.ts;
    if (t.depack) {
        // Units of one time stamp gather in pending and are written when the next stamp arrives,
        // so the file runs one stamp behind the packets.
        if (new_unit) {
            if (t.out && !t.pending.empty()) std::fwrite(t.pending.data(), 1, t.pending.size(), t.out);
            t.pending.clear();
        }
        if (!t.depack->push(p, t.pending)) ++t.bad;
    } else if (p.pt == 97) {
        // RFC 3640 AAC-hbr: AU-headers-length in bits, 13-bit size + 3-bit index each.
        if (p.payload_len < 2) {
            ++t.bad;
            return;
        }
        const size_t bits = static_cast<size_t>(p.payload[0] << 8 | p.payload[1]);
        const size_t hbytes = (bits + 7) / 8;
        size_t data_at = 2 + hbytes;
        // Each header takes 16 bits, and this test also keeps all header reads in the loop below
        // inside the payload. One unit has bits = 16, so its data starts at 4.
        if (data_at > p.payload_len || bits % 16) {
            ++t.bad;
            return;
        }
        for (size_t i = 0; i < bits / 16; ++i) {
            // The size is the upper 13 of the 16 bits: bytes 0x0A 0x40 give 320 + 8 = 328.
            const size_t size = static_cast<size_t>(p.payload[2 + 2 * i] << 5 | p.payload[3 + 2 * i] >> 3);
            if (data_at + size > p.payload_len) {
                ++t.bad;
                return;
            }
            if (t.out) std::fwrite(p.payload + data_at, 1, size, t.out);
            data_at += size;
        }
    } else if (t.out) {
        std::fwrite(p.payload, 1, p.payload_len, t.out);
    }
    // Flushing after a packet lets the files be read while the session is still running.
    if (t.out) std::fflush(t.out);
    if (csv_) std::fflush(csv_);
}

// Looks up with find rather than track(), so asking about a type not yet seen gives 0 and creates
// no track or file.
uint64_t MediaRecorder::packets(uint8_t pt) const
{
    const auto it = tracks_.find(pt);
    return it == tracks_.end() ? 0 : it->second.packets;
}

uint64_t MediaRecorder::frames(uint8_t pt) const
{
    const auto it = tracks_.find(pt);
    return it == tracks_.end() ? 0 : it->second.frames;
}

std::string MediaRecorder::summary() const
{
    std::string s = "{\"event\":\"media\",\"unframed\":" + std::to_string(unframed_) + ",\"tracks\":{";
    bool first = true;
    for (const auto& [pt, t] : tracks_) {
        s += (first ? "\"" : ",\"") + std::to_string(pt) + "\":{\"packets\":" + std::to_string(t.packets) +
             ",\"seq_gaps\":" + std::to_string(t.seq_gaps) + ",\"bad\":" + std::to_string(t.bad) +
             ",\"frames\":" + std::to_string(t.frames) + "}";
        first = false;
    }
    return s + "}}";
}

// Eight little-endian words form a 32-byte header, so 320 bytes of audio make a frame of 352. The
// length field holds announced, which may differ from the len bytes that follow.
std::vector<uint8_t> talk_frame(uint32_t mark, uint32_t req_id, uint32_t codec, uint32_t sample, uint32_t bits,
                                uint32_t channel, uint32_t stamp, const uint8_t* audio, uint32_t len,
                                uint32_t announced)
{
    std::vector<uint8_t> v;
    for (uint32_t w : {mark, req_id, codec, sample, bits, channel, stamp, announced}) put_le32(v, w);
    v.insert(v.end(), audio, audio + len);
    return v;
}

}  // namespace phone
