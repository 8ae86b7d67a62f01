// The test phone's media side: reads the device's live media channels (1
// video, 2 audio), strips the 28- or 36-byte header in front of every RTP
// packet, checks the RTP sequence numbers and re-assembles the payloads
// (H.264 after RFC 6184, H.265 after RFC 7798, AAC after RFC 3640, G.711
// and PCM as they are) into Annex B, AAC and G.711 files plus one CSV line
// per packet. Also the phone's talk-back sender on channel 2. Written from
// the RFCs and the client protocol; shares no code with the device.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace phone {

// The header in front of an RTP packet on channels 1 and 2.
struct MediaHeader {
    uint32_t req_id = 0;
    uint64_t buf_ts = 0;
    uint32_t info_len = 0;
    uint16_t kind = 0, a = 0, b = 0, c = 0;  // video: width, height, fps; audio: sample, channel, bits codes
    uint32_t rtp_len = 0;
    uint32_t size = 0;  // 28 or 36
};

struct RtpPacket {
    bool marker = false;
    uint8_t pt = 0;
    uint16_t seq = 0;
    uint32_t ts = 0, ssrc = 0;
    const uint8_t* payload = nullptr;
    size_t payload_len = 0;
};

// Parses an RTP packet (RFC 3550); false when it is not one.
bool parse_rtp(const uint8_t* p, size_t n, RtpPacket& out);

// Splits a channel's byte stream into (header, RTP packet) records.
class MediaStream {
public:
    void feed(const uint8_t* p, size_t n);
    // The next complete record; false when none is complete or the stream
    // is no longer framed.
    bool next(MediaHeader& h, std::vector<uint8_t>& rtp);
    // A header that cannot be one was met: nothing more is taken.
    bool broken() const { return broken_; }

private:
    std::vector<uint8_t> buf_;
    size_t at_ = 0;
    bool broken_ = false;
};

// Re-assembles NAL units of one video payload format into Annex B.
class VideoDepacketizer {
public:
    explicit VideoDepacketizer(bool h265) : h265_(h265) {}
    // Appends complete NAL units (each with a 4-byte start code) to out.
    // false on a payload that breaks the format (lost start, bad type).
    bool push(const RtpPacket& p, std::vector<uint8_t>& out);

private:
    bool h265_;
    std::vector<uint8_t> nal_;
    bool in_fu_ = false;
};

// One recording of a session's media. A video access unit (the units of
// one RTP time stamp) is written once the next one begins, so the file
// never ends in a unit the session's close cut short.
class MediaRecorder {
public:
    explicit MediaRecorder(const std::string& dir);
    ~MediaRecorder();
    // Handles one record of channel 1 or 2.
    void take(int channel, const MediaHeader& h, const std::vector<uint8_t>& rtp);
    // One JSON line with the counts.
    std::string summary() const;
    // Packets of payload type pt taken so far.
    uint64_t packets(uint8_t pt) const;
    // Frames (distinct RTP time stamps in a row) of payload type pt so far.
    uint64_t frames(uint8_t pt) const;

private:
    struct Track {
        bool have_seq = false;
        uint16_t last_seq = 0;
        uint64_t packets = 0, seq_gaps = 0, bad = 0, frames = 0;
        uint32_t last_ts = 0;
        bool have_ts = false;
        std::unique_ptr<VideoDepacketizer> depack;
        std::vector<uint8_t> pending;  // the video access unit being received
        FILE* out = nullptr;
    };
    Track& track(uint8_t pt);
    std::string dir_;
    FILE* csv_ = nullptr;
    std::map<uint8_t, Track> tracks_;
    uint64_t unframed_ = 0;
};

// The 32-byte talk-back header in front of a frame's audio bytes.
std::vector<uint8_t> talk_frame(uint32_t mark, uint32_t req_id, uint32_t codec, uint32_t sample, uint32_t bits,
                                uint32_t channel, uint32_t stamp, const uint8_t* audio, uint32_t len,
                                uint32_t announced);

}  // namespace phone
