// Live media of a session: the per-codec senders (header of channels 1 and
// 2, RTP packets, back-pressure of the transport) and the send thread that
// moves the session's live video and audio from the frame ring buffer.
#include <cstring>

#include "kavo_ipc_ring_buffer.h"
#include "kavo_ipc_rtp_pack.h"
#include "kavo_p2p_rtc.h"
#include "live_send.h"
#include "transfer_state.h"
#include "uni_log.h"

namespace transfer {
namespace {

// Sends a session's live frames as RTP packets, each behind a small header with request id,
// timestamp and packet length. The send thread takes frames from the ring buffer and hands them to
// a codec's sender, which builds packets one at a time in the session's video or audio packet
// buffer; __p2p_send_rtp_data then pushes each one out before the next is built. The command
// thread steers this through the session's flags, state and send_run, and sets up the buffers
// before it raises a live flag. A result of -1 makes the video turn ask for a retry, while -2
// means the input was refused.
constexpr uint32_t kDefaultMaxFrame = 307200;
constexpr uint32_t kG711Max = 1330;  // 36 + 12 + 1330 = 1378, the packet buffer
constexpr uint32_t kAacRawMax = 1326;
constexpr uint32_t kAdtsHeader = 7;

void put_u16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The ring buffer's own limit counts when it is positive; otherwise 307200 bytes are assumed.
uint32_t max_frame()
{
    const int m = kavo_ipc_ring_buffer_get_max_frame_size();
    return m > 0 ? static_cast<uint32_t>(m) : kDefaultMaxFrame;
}

bool slot_ok(uint32_t slot) { return slot < module().max_viewers && slot < module().sessions.size(); }

// A channel stays wanted while either its live or its playback flag is set, so dropping one of the
// two does not release a held packet.
uint32_t channel_flags(uint32_t channel)
{
    return channel == 1 ? (kFlagLiveVideo | kFlagPbVideo) : (kFlagLiveAudio | kFlagPbAudio);
}

// Puts the header in front of the RTP packet written after it, with the
// packet's length, and sends the whole.
int finish_and_send(uint32_t slot, uint32_t channel, uint8_t* pkt, const uint8_t* hdr, uint32_t hdr_len,
                    uint32_t rtp_len)
{
    std::memcpy(pkt, hdr, hdr_len);
    // The length sits in the last four header bytes: in a 36-byte header it is written at offset
    // 32, directly before the RTP packet.
    put_u32(pkt + hdr_len - 4, rtp_len);
    return __p2p_send_rtp_data(slot, channel, hdr_len + rtp_len);
}

using VideoPacker = int (*)(const kavo_nalu_t*, uint32_t, int, uint8_t*, uint32_t*, uint32_t, int);

// One NAL unit as a single packet or as fragments of 1250 payload bytes.
int send_nal(Session& s, VideoPacker pack, uint32_t single_below, const uint8_t* hdr, uint32_t hdr_len)
{
    const uint32_t len = s.nalu.len;
    const uint32_t pts = static_cast<uint32_t>(s.pts);
    uint8_t* pkt = s.video_pkt.data();
    // Each call overwrites the same packet buffer. That works because the send returns only when
    // the packet is out or given up.
    auto one = [&](uint32_t offset, int mode) {
        uint32_t rtp_len = 0;
        const int rc = pack(&s.nalu, offset, mode, pkt + hdr_len, &rtp_len, pts, static_cast<int>(s.index));
        if (rc != 0) {
            PR_ERR("pack h264 error");
            return rc;
        }
        return finish_and_send(s.index, 1, pkt, hdr, hdr_len, rtp_len);
    };
    if (len < single_below) return one(0, KAVO_RTP_NAL_SINGLE);
    // With fragments of 1250 bytes, a unit of 3000 gives (2999 + 1249) / 1250 = 3 pieces: the
    // start at 0, one middle at 1250 and the end at 2500.
    const uint32_t pieces = (len - 1 + KAVO_RTP_FRAGMENT_LEN - 1) / KAVO_RTP_FRAGMENT_LEN;
    int rc = one(0, KAVO_RTP_NAL_FU_START);
    uint32_t at = KAVO_RTP_FRAGMENT_LEN;
    // A failed piece ends the loop, and the end fragment is then not sent either.
    for (uint32_t i = 2; rc == 0 && i < pieces; ++i, at += KAVO_RTP_FRAGMENT_LEN) rc = one(at, KAVO_RTP_NAL_FU_MIDDLE);
    return rc == 0 ? one(at, KAVO_RTP_NAL_FU_END) : rc;
}

// Cuts an Annex B frame into its NAL units and sends them in order, stopping at the first unit
// that fails. The codec shows only in the packer and in single_below, the length from which a unit
// is split.
int send_video(const uint8_t* data, uint32_t len, uint32_t slot, VideoPacker pack, uint32_t single_below)
{
    if (!data) {
        PR_ERR("input error");
        return -2;
    }
    if (len > max_frame()) {
        PR_ERR("frame len too big[%d]", len);
        return -2;
    }
    if (!slot_ok(slot)) {
        PR_ERR("client num [%d]", slot);
        return -2;
    }
    Session& s = module().sessions[slot];
    // The video packet buffer is empty until a video start has sized it, so a frame that comes
    // earlier is refused here.
    if (s.frame_buf.size() < len || s.video_pkt.empty()) return -2;
    uint8_t hdr[kExtHeaderFull];
    uint32_t hdr_len = 0;
    // One header serves all packets of the frame; only its length field is rewritten for each
    // packet.
    __p2p_ext_protocol_pack(slot, false, hdr, &hdr_len);
    // Units are parsed and sent from the session's own copy, so a send that has to wait does not
    // go on reading the ring buffer's data.
    std::memcpy(s.frame_buf.data(), data, len);
    const uint8_t* buf = s.frame_buf.data();
    uint32_t pos = 0;
    bool any = false;
    while (pos < len) {
        int nal_len = 0;
        // The offset found is relative to pos. Fewer than four remaining bytes are not searched
        // and count as no unit found.
        const int off = len - pos >= 4 ? kavo_ipc_get_nal_offset(buf + pos, static_cast<int>(len - pos), &nal_len) : -1;
        if (off < 0) {
            if (any) break;  // bytes after the last unit
            PR_ERR("video_frame_data not support");
            return -2;
        }
        const uint32_t at = pos + static_cast<uint32_t>(off);
        if (kavo_ipc_get_annexb_nalu(&s.nalu, buf + at, nal_len) != 0) {
            PR_ERR("get_annexb_nalu error offset [%d] nalLen[%d] data_len[%d]", at, nal_len, len);
            return -2;
        }
        const int rc = send_nal(s, pack, single_below, hdr, hdr_len);
        if (rc != 0) return rc;
        any = true;
        // The next search starts right behind this unit: with pos 0, an offset of 4 and a unit of
        // 20 bytes, it starts at 24.
        pos = at + static_cast<uint32_t>(nal_len);
    }
    return 0;
}

}  // namespace

// Fills the header from the session's current request id and timestamp, so the turn must have
// stored the frame's values in the session first. Audio frames and video key frames get the full
// header with the media format; other video frames get the shorter one. The caller's buffer must
// hold kExtHeaderFull bytes even for the short form, since all of it is cleared.
void __p2p_ext_protocol_pack(uint32_t slot, bool audio, uint8_t* out, uint32_t* len)
{
    const Module& m = module();
    const Session& s = m.sessions[slot];
    std::memset(out, 0, kExtHeaderFull);
    put_u32(out, audio ? s.audio_req : s.video_req);
    const uint64_t ts = audio ? s.audio_timestamp : s.timestamp;
    // The timestamp is written lowest byte first, at offsets 8 to 15.
    for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<uint8_t>(ts >> (8 * i));
    if (audio) {
        put_u32(out + 16, 8);
        put_u16(out + 24, 2);
        put_u16(out + 26, m.av.sample);
        put_u16(out + 28, m.av.channel);
        put_u16(out + 30, m.av.databits);
        *len = kExtHeaderFull;
    } else if (s.key) {
        // Size and frame rate are those of the stream that the session's clarity selects, so they
        // follow a change of clarity at the next key frame.
        const uint32_t ch = clarity_channel(s.clarity);
        put_u32(out + 16, 8);
        put_u16(out + 24, 1);
        put_u16(out + 26, m.av.width[ch]);
        put_u16(out + 28, m.av.height[ch]);
        put_u16(out + 30, m.av.fps[ch]);
        *len = kExtHeaderFull;
    } else {
        *len = kExtHeaderVideo;
    }
}

int __p2p_pack_h264_rtp_and_send(const uint8_t* data, uint32_t len, uint32_t slot)
{
    // Units of up to 1250 bytes go out as a single packet; from 1251 on they are split.
    return send_video(data, len, slot, kavo_ipc_pack_h264_rtp_pack, 1251);
}

int __p2p_pack_h265_rtp_and_send(const uint8_t* data, uint32_t len, uint32_t slot)
{
    return send_video(data, len, slot, kavo_ipc_pack_h265_rtp_pack, 1253);
}

// Walks the buffer from one ADTS header to the next and sends each AAC frame without that header
// as one RTP packet. Bytes that do not parse as a header are stepped over one at a time until one
// does.
int __p2p_pack_aac_rtp_and_send(const uint8_t* data, uint32_t len, uint32_t slot)
{
    if (!data || !slot_ok(slot)) {
        PR_ERR("data[%p] client num [%d]", static_cast<const void*>(data), slot);
        return -2;
    }
    Session& s = module().sessions[slot];
    if (s.audio_pkt.empty()) return -2;
    PR_DEBUG("aac audio len[%d]", len);
    uint8_t hdr[kExtHeaderFull];
    uint32_t hdr_len = 0;
    __p2p_ext_protocol_pack(slot, true, hdr, &hdr_len);
    int rc = 0;
    uint32_t i = 0;
    while (i + kAdtsHeader <= len) {
        kavo_adts_header_t adts{};
        // A length below 7 could not even cover the header, and the subtraction of kAdtsHeader
        // further down would wrap around.
        if (kavo_ipc_parse_adts_header(data + i, &adts) != 0 || adts.aac_frame_length < kAdtsHeader) {
            ++i;
            continue;
        }
        const uint32_t f = adts.aac_frame_length;
        // The frame claims more bytes than the buffer still has, so nothing of it is read.
        if (f > len - i) {
            PR_ERR("calc len error parse index[%d]aac_len[%d]len[%d]", i, f, len);
            return -1;
        }
        PR_DEBUG("parse aac i[%d] data_len[%d]", i, f);
        // A frame length of 207 gives 200 raw bytes, taken from i + 7, and the walk goes on at i +
        // 207.
        const uint32_t raw = f - kAdtsHeader;
        // A frame too large for the packet buffer is left out, and the walk still goes on to the
        // frames behind it.
        if (raw > kAacRawMax) {
            PR_ERR("aac data too big [%d] [%d]", raw, kAacRawMax);
        } else {
            uint8_t* pkt = s.audio_pkt.data();
            uint32_t rtp_len = 0;
            if (kavo_ipc_pack_aac_rtp(data + i + kAdtsHeader, raw, &rtp_len, pkt + hdr_len,
                                      static_cast<int>(slot)) != 0)
                return -1;
            rc = finish_and_send(slot, 2, pkt, hdr, hdr_len, rtp_len);
        }
        i += f;
        PR_DEBUG("parse aac i[%d]", i);
    }
    return rc;
}

// Sends the whole block as one packet. There is no splitting, so a block over 1330 bytes is
// refused rather than cut.
int __p2p_pack_g711_rtp_and_send(const uint8_t* data, uint32_t len, uint32_t codec, uint32_t slot)
{
    if (!data || !slot_ok(slot)) {
        PR_ERR("data[%p] client num [%d]", static_cast<const void*>(data), slot);
        return -2;
    }
    if (len > kG711Max) {
        PR_ERR("data too big %d", len);
        return -2;
    }
    Session& s = module().sessions[slot];
    if (s.audio_pkt.empty()) return -2;
    uint8_t hdr[kExtHeaderFull];
    uint32_t hdr_len = 0;
    __p2p_ext_protocol_pack(slot, true, hdr, &hdr_len);
    uint8_t* pkt = s.audio_pkt.data();
    uint32_t rtp_len = 0;
    if (kavo_ipc_pack_pcm_rtp(data, len, static_cast<int>(codec), &rtp_len, pkt + hdr_len,
                              static_cast<uint32_t>(s.audio_pts), static_cast<int>(slot)) != 0) {
        PR_ERR("kavo_ipc_pack_pcm_rtp failed");
        return -1;
    }
    return finish_and_send(slot, 2, pkt, hdr, hdr_len, rtp_len);
}

// The channel carries length-prefixed packets, so a packet the transport
// takes only in part is completed: the rest goes out on the next tries.
// The hold before a packet's first byte (too many bytes waiting, or no room
// in the transport) ends when the channel's stream is stopped; once a
// packet has begun it is finished while the session lives. A packet that
// cannot be finished marks the video stream torn (it goes on at the next
// key frame) and is never reported as sent.
int __p2p_send_rtp_data(uint32_t slot, uint32_t channel, uint32_t len)
{
    if (!slot_ok(slot) || (channel != 1 && channel != 2)) {
        PR_ERR("input errorclient[%d]channel[%d]", slot, channel);
        return -2;
    }
    Session& s = module().sessions[slot];
    const p2p_transfer_env_t& e = env();
    uint32_t sent = 0, tries = 0;
    // The lock covers the flag check, the buffer check and the send together, and is released only
    // around the sleep. A stop from the command thread therefore takes effect between two tries.
    std::unique_lock<std::mutex> lk(s.mu);
    const uint8_t* pkt = channel == 1 ? s.video_pkt.data() : s.audio_pkt.data();
    // Only a video packet of which some bytes are already out tears the stream; a failure before
    // the first byte leaves no partial packet behind.
    auto torn = [&](int rc) {
        if (sent > 0 && channel == 1) s.video_torn = true;
        return rc;
    };
    for (;;) {
        // A stop before the first byte returns 0, so the caller does not ask for the frame again.
        if (sent == 0 && !(s.flags & channel_flags(channel))) return 0;
        if (s.send_run != 1 && sent > 0) return torn(-1);
        int waiting = 0;
        if (e.rtc_check_buffer(s.handle, static_cast<int>(channel), &waiting, nullptr) < 0) return torn(-1);
        int rc = KAVO_P2P_RTC_ETIMEOUT;
        if (waiting > kMaxWaiting) {
            // Logs on tries 1, 101, 201 and so on, which at 20 ms a try is about every two
            // seconds.
            if (++tries % 100 == 1)
                PR_ERR("Check_Buffer not enough buffer_size[%d] len[%d] session[%d] channel[%d]", waiting, len,
                       s.handle, channel);
        } else {
            rc = e.rtc_send(s.handle, static_cast<int>(channel), pkt + sent, static_cast<int>(len - sent), 0);
            // A timeout is no failure: it counts as no bytes taken, and the same rest is tried
            // again.
            if (rc < 0 && rc != KAVO_P2P_RTC_ETIMEOUT) return torn(-1);
            if (rc > 0) {
                // If 800 of 1300 bytes are taken, the next try sends 500 bytes from offset 800.
                sent += static_cast<uint32_t>(rc);
                if (sent >= len) return 0;
                PR_ERR("Write data failed [%d][%d]", rc, len);
            }
        }
        lk.unlock();
        sleep_ms(20);
        lk.lock();
    }
}

namespace {

// The frame the node holds, with the pts it is sent under.
uint64_t node_pts(const ring_buffer_node_t* n) { return n->pts ? n->pts : n->timestamp * 1000u; }

// Lives on the send thread's stack, so each run of the thread starts from zero. The two retry
// marks are handed to the next ring buffer read; the other members only pace the log lines.
struct SendCounters {
    uint32_t turn = 0, video_fail = 0, video_miss = 0, audio_fail = 0, audio_miss = 0, audio_frames = 0;
    int video_retry = 0, audio_retry = 0;
};

// Takes at most one frame from the ring buffer and sends it. The session fields set here are what
// the header and the packers read, so they must be filled before the sender is called.
void video_turn(Session& s, SendCounters& c)
{
    const Module& m = module();
    const uint32_t ch = clarity_channel(s.clarity);
    ring_buffer_node_t* n = kavo_ipc_ring_buffer_get_video_frame(ch, reader_of(s), c.video_retry);
    if (!n) {
        if (++c.video_miss % 1000 == 0) PR_DEBUG("no video data count = [%d]\n", c.video_miss);
        sleep_ms(10);
        return;
    }
    // After a packet was cut off, the frames up to the next key frame are read and dropped, and so
    // is any pending retry.
    if (s.video_torn) {
        if (n->type != E_VIDEO_I_FRAME) {
            c.video_retry = 0;
            return;
        }
        s.video_torn = false;
    }
    s.pts = node_pts(n);
    s.timestamp = n->timestamp;
    s.key = n->type == E_VIDEO_I_FRAME;
    if (s.key) ++s.key_frames;
    // Marks the session's buffers as in use; wait_concurr_idle watches this mark before the
    // command thread replaces or empties them.
    s.packing = 1;
    const int rc = m.av.video_codec[ch] == 20 ? __p2p_pack_h265_rtp_and_send(n->data, n->size, s.index)
                                              : __p2p_pack_h264_rtp_and_send(n->data, n->size, s.index);
    s.packing = 0;
    // Only -1 asks for the frame again. A frame refused with -2 would be refused once more, so it
    // is let go.
    if (rc == -1) {
        if (++c.video_fail % 50 == 0) PR_ERR("video send failed count = [%d]\n", c.video_fail);
        c.video_retry = 1;
        return;
    }
    c.video_retry = 0;
    // True for key frames 1, 31, 61 and so on, which keeps the log short.
    if (rc == 0 && s.key && s.key_frames % 30 == 1) {
        PR_NOTICE("session[%d] I Frame Send ok len[%d] pts[%llu] count[%u]timestamp[%llu]", s.handle, n->size,
                  static_cast<unsigned long long>(s.pts), s.key_frames.load(),
                  static_cast<unsigned long long>(s.timestamp));
        log_add_num(32, s.handle);
    }
}

// The audio counterpart of video_turn: one frame per call, with the codec number choosing the
// sender. It has no torn state, since an audio frame does not wait for a key frame.
void audio_turn(Session& s, SendCounters& c)
{
    const uint32_t codec = module().av.audio_codec;
    ring_buffer_node_t* n = kavo_ipc_ring_buffer_get_audio_frame(E_IPC_STREAM_AUDIO_MAIN, reader_of(s), c.audio_retry);
    if (!n) {
        sleep_ms(10);
        if (++c.audio_miss % 1000 == 0) PR_DEBUG("no audio data count = [%d]\n", c.audio_miss);
        return;
    }
    s.audio_pts = node_pts(n);
    s.audio_timestamp = n->timestamp;
    int rc = 0;
    s.packing = 1;
    if (codec == 131) rc = __p2p_pack_aac_rtp_and_send(n->data, n->size, s.index);
    else if (codec == 129 || codec == 133 || codec == 134) rc = __p2p_pack_g711_rtp_and_send(n->data, n->size, codec, s.index);
    // Other codecs have no packer: their frames are read and left unsent.
    s.packing = 0;
    if (rc != 0) {
        if (++c.audio_fail % 50 == 0) PR_ERR("audio send failed count = [%d]", c.audio_fail);
        c.audio_retry = 1;
        return;
    }
    // The count is raised after this test, so the first frame sent is logged, then every hundredth
    // one after it.
    if (c.audio_frames % 100 == 0) {
        PR_DEBUG("session[%d] audio Frame Send type[%d] count[%u]", s.handle, codec, c.audio_frames);
        log_add_num(33, s.handle);
    }
    ++c.audio_frames;
    c.audio_retry = 0;
}

}  // namespace

// Body of a session's send thread. It runs while send_run is 1 and gives video and then audio one
// turn per round, so neither can hold back the other by more than one frame's send.
void session_send_thread(Session* sp)
{
    Session& s = *sp;
    PR_DEBUG("cur send audio type[%d], into p2p video send, index %d", module().av.audio_codec, s.index);
    pthread_setname_np(pthread_self(), "p2p_video");
    // end_session waits for this mark to fall before it joins the thread.
    s.send_alive = true;
    log_add_num(31, s.handle);
    SendCounters c;
    while (s.send_run == 1) {
        uint32_t flags;
        int state;
        {
            // The round works on a copy taken under the lock. A stop that comes after it is caught
            // by the flag check in __p2p_send_rtp_data.
            std::lock_guard<std::mutex> lk(s.mu);
            flags = s.flags;
            state = s.state;
        }
        if (++c.turn % 1000 == 0) PR_DEBUG("video send proc alive [%d][%d] stat[%d]cmd[%d]", s.handle, s.index, state, flags);
        // The live starts set state 2; until then the thread only polls every 20 ms.
        if (state != 2) {
            sleep_ms(20);
            continue;
        }
        if (flags & kFlagLiveVideo) video_turn(s, c);
        if (flags & kFlagLiveAudio) audio_turn(s, c);
        // Waits 5 ms between rounds while a live stream is on, and 30 ms when there is nothing to
        // send.
        sleep_ms(flags & (kFlagLiveVideo | kFlagLiveAudio) ? 5 : 30);
    }
    log_add_num(34, s.handle);
    s.send_alive = false;
}

}  // namespace transfer
