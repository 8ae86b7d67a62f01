// Media of WebRTC-type sessions: demultiplexing of what ICE delivers, the
// media step of the streaming state (audio and video out as SRTP, audio in,
// RTCP with NACK served by retransmission), and the push and receive calls
// the camera cloud services make from their own threads.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kavo_p2p_log.h"
#include "kavo_p2p_memory_pool.h"
#include "kavo_p2p_misc.h"
#include "kavo_p2p_rtc.h"
#include "kavo_rtc_media.h"

namespace kavo_rtc {

namespace {

constexpr const char *kLog = "src/kavo_rtc_media";
#define LOGD(...) KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kLog, __VA_ARGS__)
#define LOGI(...) KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kLog, __VA_ARGS__)
#define LOGE(...) KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kLog, __VA_ARGS__)

constexpr int kRxBuffer = 2048;
constexpr int kFramesPerStep = 5;
constexpr uint64_t kFrameAgeMs = 2000;

// Puts a datagram in one of the three input queues. Oversized ones are refused here because the
// readers pop into buffers of kRxBuffer bytes. The counter belongs to the caller's queue, so drops
// are told apart by kind.
bool queue_datagram(kavo_p2p_msg_queue *q, const uint8_t *data, size_t len, uint64_t &dropped)
{
    if (len > static_cast<size_t>(kRxBuffer) || kavo_p2p_msg_queue_size(q) >= kQueueLimit) {
        ++dropped;
        return false;
    }
    return kavo_p2p_msg_queue_push(q, 0, data, static_cast<int>(len)) >= 0;
}

// Plain send: header from the packet's session, protected in place.
int send_plain(Media &m, kavo_p2p_rtc_packet *p, kavo_p2p_rtp_session *ses)
{
    const kavo_p2p_rtp_hdr *hdr = nullptr;
    size_t hlen = 0;
    kavo_p2p_rtp_encode(ses, -1, p->marker, static_cast<size_t>(p->payload_length), 0, &hdr, &hlen);
    if (!hdr) return -1;
    // The header is copied so that the timestamp can be set in the copy and not in what the
    // encoder returned.
    kavo_p2p_rtp_hdr h = *hdr;
    kavo_p2p_rtp_set_timestamp(&h, static_cast<uint32_t>(p->timestamp));
    uint8_t *data = kavo_p2p_rtc_packet_data(p);
    std::memcpy(data, &h, sizeof h);
    p->sequence_number = kavo_p2p_rtp_get_seq(&h);
    int len = p->header_length + p->payload_length;
    const int room = static_cast<int>(kavo_p2p_rtc_packet_room(static_cast<size_t>(p->capacity)));
    // srtp_protect appends its tag behind the payload in the same buffer, so room for the largest
    // trailer must exist before the call.
    if (len + SRTP_MAX_TRAILER_LEN > room) {
        LOGE("send frame: srtp result len too big, rtp_len = %d\n", len);
        return -1;
    }
    const srtp_err_status_t st = srtp_protect(m.srtp_out, data, &len);
    if (st != srtp_err_status_ok) {
        LOGE("send frame: srtp failed, stat = %d\n", static_cast<int>(st));
        return -1;
    }
    // From here on the stored packet is the protected one, and total_length includes the tag: 1012
    // bytes become 1022 with the 80-bit tag. Without RTX, media_handle_nack resends exactly these
    // bytes.
    p->total_length = len;
    p->send_time_ms = m.now();
    return m.send(data, static_cast<size_t>(len)) < 0 ? -1 : len;
}

// RTX-capable send: assembled and protected in a buffer of its own so that
// the stored packet stays plain for later retransmissions.
int send_rtx_capable(Media &m, kavo_p2p_rtc_packet *p, bool retransmission)
{
    // A retransmission goes out on the RTX stream with its own SSRC, payload type and sequence
    // numbers. Its payload starts with the two bytes of the original sequence number, hence the
    // extra 2.
    kavo_p2p_rtp_session *ses = retransmission ? &m.rtx_rtp : &m.video_rtp;
    const size_t extra = retransmission ? 2 : 0;
    const size_t payload = static_cast<size_t>(p->payload_length) + extra;
    const kavo_p2p_rtp_hdr *hdr = nullptr;
    size_t hlen = 0;
    kavo_p2p_rtp_encode(ses, -1, p->marker, payload, 0, &hdr, &hlen);
    if (!hdr) return -1;
    kavo_p2p_rtp_hdr h = *hdr;
    kavo_p2p_rtp_set_timestamp(&h, static_cast<uint32_t>(p->timestamp));
    uint8_t buf[kRtxBufferSize + SRTP_MAX_TRAILER_LEN];
    int len = static_cast<int>(sizeof h + payload);
    // Checked before anything is copied into buf. The buffer is larger than this limit by
    // SRTP_MAX_TRAILER_LEN, so srtp_protect has space for its tag even at the limit.
    if (len > kRtxBufferSize) {
        LOGE("send frame: srtp result len too big, rtp_len = %d\n", len);
        return -1;
    }
    std::memcpy(buf, &h, sizeof h);
    if (retransmission) {
        // The original number goes in high byte first: 0x1234 is stored as 0x12, 0x34. The
        // receiver uses it to put the payload back in its place.
        buf[12] = static_cast<uint8_t>(p->sequence_number >> 8);
        buf[13] = static_cast<uint8_t>(p->sequence_number);
    } else {
        // Stored on the first send alone. A retransmission must leave it unchanged, because a
        // later NACK names the original number again.
        p->sequence_number = kavo_p2p_rtp_get_seq(&h);
    }
    std::memcpy(buf + sizeof h + extra, kavo_p2p_rtc_packet_payload(p), static_cast<size_t>(p->payload_length));
    const srtp_err_status_t st = srtp_protect(m.srtp_out, buf, &len);
    if (st != srtp_err_status_ok) {
        LOGE("send frame: srtp failed, stat = %d\n", static_cast<int>(st));
        return -1;
    }
    // Second check, now with the tag included: a packet that fitted before protection can exceed
    // the limit after it.
    if (len > kRtxBufferSize) {
        LOGE("send frame: srtp result len too big, rtp_len = %d\n", len);
        return -1;
    }
    // media_handle_nack measures the age of the packet from the latest send, so a retransmission
    // restarts the waiting time.
    p->send_time_ms = m.now();
    return m.send(buf, static_cast<size_t>(len)) < 0 ? -1 : len;
}

// Empties the audio list. Each packet is freed whether or not it was sent, since audio is not kept
// for retransmission.
void send_audio(Media &m)
{
    kavo_p2p_rtc_packet *p = nullptr;
    while (kavo_p2p_rtc_packet_list_pop(m.audio_out, &p) == 0 && p) {
        const int rc = send_plain(m, p, &m.audio_rtp);
        if (rc < 0) LOGE("send rtp packet failed, ret = %d\n", rc);
        else m.stats.a_send_bytes += static_cast<uint64_t>(rc);
        kavo_p2p_rtc_packet_free(p);
        p = nullptr;
    }
}

void send_video(Media &m)
{
    kavo_p2p_rtc_frame_list_check_limit(m.video, kFrameAgeMs);
    // At most five frames leave in one step, so a backlog of video does not hold up the audio and
    // RTCP that the same step still has to read.
    for (int n = 0; n < kFramesPerStep; ++n) {
        kavo_p2p_rtc_packetized_frame *f = kavo_p2p_rtc_frame_list_cursor(m.video);
        if (!f) return;
        for (kavo_p2p_rtc_packet *p = kavo_p2p_rtc_packetized_frame_cursor(f); p;
             p = kavo_p2p_rtc_packetized_frame_cursor(f)) {
            // Converts pts from milliseconds to the 90 kHz clock of RTP video: 40 ms are 3600
            // ticks. All packets of a frame share the value.
            p->timestamp = f->pts * 90;
            const int rc = m.rtx ? send_rtx_capable(m, p, false) : send_plain(m, p, &m.video_rtp);
            if (rc < 0) {
                LOGE("send rtp packet failed, ret = %d\n", rc);
                return;
            }
            m.stats.v_send_bytes += static_cast<uint64_t>(rc);
            ++m.stats.rtp_send_cnt;
            const uint16_t seq = static_cast<uint16_t>(p->sequence_number);
            // Makes the packet findable by sequence number. Without this entry media_handle_nack
            // would count a request for it as not found.
            kavo_p2p_rtc_frame_list_index_packet(m.video, seq, p);
            // A negative value means that no packet of the frame has been sent, so this keeps the
            // number of the first one.
            if (f->first_seq < 0) f->first_seq = seq;
            kavo_p2p_rtc_packetized_frame_advance(f);
        }
        kavo_p2p_rtc_frame_list_advance(m.video);
    }
}

// Reads the RTP queue until it is empty, and skips a bad packet without stopping. The tests go
// from cheap to costly: length, payload type, then decryption.
void receive_audio(Media &m)
{
    std::vector<uint8_t> buf(kRxBuffer + 16);
    for (;;) {
        int type = 0, len = kRxBuffer;
        if (kavo_p2p_msg_queue_try_pop(m.rtp_q, &type, buf.data(), &len) <= 0) return;
        // The payload type is in the second byte, so the length has to be tested before buf is
        // read.
        if (len < 4) {
            LOGE("invalid rtp pkt, len = %d/%d\n", len, 4);
            continue;
        }
        // The mask removes the marker bit: 0x88 is payload type 8 with the marker set.
        const int pt = buf[1] & 0x7F;
        if (pt != m.audio_pt) {
            LOGE("invalid rtp pt = %d\n", pt);
            ++m.stats.bad_pt;
            continue;
        }
        // Decrypts in place and lowers len by the tag, so the lengths used below are those of the
        // plain packet.
        const srtp_err_status_t st = srtp_unprotect(m.srtp_in, buf.data(), &len);
        if (st != srtp_err_status_ok) {
            LOGE("srtp unprotect failed, ret = %d\n", static_cast<int>(st));
            ++m.stats.srtp_failed;
            continue;
        }
        const kavo_p2p_rtp_hdr *hdr = nullptr;
        const uint8_t *payload = nullptr;
        size_t plen = 0;
        const int rc = kavo_p2p_rtp_decode(buf.data(), static_cast<size_t>(len), &hdr, &payload, &plen);
        if (rc != 0) {
            LOGE("rtp decocde failed, ret = %d\n", rc);
            continue;
        }
        // A remote_audio_ssrc of 0 means that the remote side named none, and then any source is
        // accepted. The header field is in network byte order.
        if (m.remote_audio_ssrc && ntohl(hdr->ssrc) != m.remote_audio_ssrc) continue;
        kavo_p2p_memory_pool *pool = kavo_p2p_rtc_packet_list_pool(m.audio_in);
        // The block size of the pool is fixed, so header and payload must fit one block before
        // they are copied. An empty payload is dropped as well.
        if (plen == 0 || sizeof *hdr + plen > kavo_p2p_rtc_packet_room(kavo_p2p_memory_pool_block_size(pool))) {
            LOGE("invalid rtp len ? %d/%d\n", static_cast<int>(plen), len);
            continue;
        }
        kavo_p2p_rtc_packet *p = kavo_p2p_rtc_packet_alloc(pool, KAVO_P2P_RTC_PACKET_AUDIO, plen);
        if (!p) continue; // every receive packet is waiting to be read: dropped
        std::memcpy(kavo_p2p_rtc_packet_data(p), hdr, sizeof *hdr);
        std::memcpy(kavo_p2p_rtc_packet_payload(p), payload, plen);
        p->timestamp = kavo_p2p_rtp_get_timestamp(hdr);
        // When the list does not take the packet, it still belongs to this function and has to be
        // freed here.
        if (kavo_p2p_rtc_packet_list_append(m.audio_in, p) != 0) {
            kavo_p2p_rtc_packet_free(p);
            continue;
        }
        ++m.stats.recv_cnt;
        m.stats.recv_bytes += plen + 12;
        if (!m.stats.recv_first) m.stats.recv_first = m.now();
    }
}

// Acts on generic NACK and only logs the other types. In feedback packets h.count is not a count
// but the format number.
void handle_rtcp_packet(Media &m, const kavo_p2p_rtcp_hdr &h, const kavo_p2p_rtcp_payload &pl)
{
    switch (h.pt) {
    case KAVO_P2P_RTCP_SR:
        LOGD("Receive Sender report RTCP packet\n");
        kavo_p2p_rtcp_dump_report(&h, pl.data, pl.length);
        return;
    case KAVO_P2P_RTCP_RR:
        LOGD("Receive Receiver report RTCP packet\n");
        kavo_p2p_rtcp_dump_report(&h, pl.data, pl.length);
        return;
    case KAVO_P2P_RTCP_SDES: LOGD("Receive Source description RTCP packet\n"); return;
    case KAVO_P2P_RTCP_BYE: LOGD("Receive Goodbye RTCP packet\n"); return;
    case KAVO_P2P_RTCP_APP: LOGD("Receive Application-defined RTCP packet\n"); return;
    case KAVO_P2P_RTCP_RTPFB:
        if (h.count == 1) {
            LOGD("Receive Generic NACK\n");
            uint32_t sender = 0, media = 0;
            std::vector<uint16_t> lost;
            if (kavo_p2p_rtcp_parse_nack(pl.data, pl.length, &sender, &media, &lost) < 0) {
                ++m.stats.rtcp_malformed;
                return;
            }
            // A NACK can name any stream of the session. Only packets of the video stream are
            // indexed for retransmission, so others are ignored.
            if (media == m.video_ssrc) media_handle_nack(m, lost);
        } else {
            LOGD("Unkown RTCP Transport layer FB message, fmt=%u\n", static_cast<unsigned>(h.count));
        }
        return;
    case KAVO_P2P_RTCP_PSFB: {
        // Indexed by the format number. The null entries, 0 and 8 to 14, fall through to the
        // message for unknown formats.
        static const char *const kNames[16] = {
            nullptr,
            "Receive Picture Loss Indication\n",
            "Receive Slice Loss Indication\n",
            "Receive Reference Picture Selection Indication\n",
            "Receive Full intra request\n",
            "Receive Temporal-Spatial Trade-off Request\n",
            "Receive Temporal-Spatial Trade-off Notificationt\n",
            "Receive Video Back Channel Message\n",
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            "Receive Application layer FB\n",
        };
        if (h.count < 16 && kNames[h.count]) LOGD("%s", kNames[h.count]);
        else LOGD("Unkown RTCP Payload-specific FB message, fmt=%u\n", static_cast<unsigned>(h.count));
        return;
    }
    default: LOGD("Unkown RTCP type %u\n", static_cast<unsigned>(h.pt)); return;
    }
}

// Handles every waiting RTCP datagram and then, with the queue empty, checks whether a report is
// due.
void receive_rtcp(Media &m, const std::function<void()> &report)
{
    std::vector<uint8_t> buf(kRxBuffer + 16);
    for (;;) {
        int type = 0, len = kRxBuffer;
        if (kavo_p2p_msg_queue_try_pop(m.rtcp_q, &type, buf.data(), &len) <= 0) {
            const uint64_t now = m.now();
            // Until the first report the interval counts from the start of the stream, so no
            // report is made right at the beginning.
            const uint64_t since = m.last_report ? m.last_report : m.stream_start;
            if (now - since >= kReportIntervalMs) {
                m.last_report = now;
                if (report) report();
            }
            return;
        }
        const srtp_err_status_t st = srtp_unprotect_rtcp(m.srtp_in, buf.data(), &len);
        if (st != srtp_err_status_ok) {
            LOGE("srtp unprotect failed, ret = %d\n", static_cast<int>(st));
            ++m.stats.srtp_failed;
            continue;
        }
        size_t off = 0;
        // One datagram may hold several RTCP packets back to back. If the first uses 28 bytes, the
        // next header is read at offset 28.
        while (off < static_cast<size_t>(len)) {
            kavo_p2p_rtcp_hdr h{};
            kavo_p2p_rtcp_payload pl{};
            uint8_t pad = 0;
            const int used = kavo_p2p_rtcp_parse_header(buf.data() + off, static_cast<size_t>(len) - off, &h, &pl, &pad);
            // Without a positive length there is no way to find the next packet, and the loop
            // would not advance. The rest of the datagram is given up.
            if (used <= 0) {
                LOGE("Fail to parse rtcp\n");
                ++m.stats.rtcp_malformed;
                break;
            }
            handle_rtcp_packet(m, h, pl);
            off += static_cast<size_t>(used);
        }
    }
}

} // namespace

Media::~Media()
{
    // The mbedtls objects are initialised in dtls_setup, so they are freed only if it ran. A
    // set-up that failed halfway has the flag set too.
    if (dtls_ready) {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_x509_crt_free(&cert);
        mbedtls_pk_free(&key);
    }
    if (srtp_in) srtp_dealloc(srtp_in);
    if (srtp_out) srtp_dealloc(srtp_out);
    // These two hold the SRTP keys and salts, which are wiped before the memory is given back.
    mbedtls_platform_zeroize(local_key, sizeof local_key);
    mbedtls_platform_zeroize(remote_key, sizeof remote_key);
    // The video list holds packets of its own pool; frames go first.
    if (video) kavo_p2p_rtc_frame_list_destroy(video);
    if (audio_in) kavo_p2p_rtc_packet_list_destroy(audio_in);
    if (audio_out) kavo_p2p_rtc_packet_list_destroy(audio_out);
    for (auto *q : {dtls_q, rtp_q, rtcp_q}) {
        if (q) kavo_p2p_msg_queue_destroy(q);
    }
}

// Creates the lists and queues. On false, those that were created remain in m and are released by
// its destructor.
bool media_init(Media &m, uint32_t bitrate_kbps)
{
    // Estimates packets per second at 9600 bits, or 1200 bytes, each. At 1000 kbps this is 1024000
    // / 9600 = 106, and the frame list below is created with 318 and 159.
    const int pps = static_cast<int>(bitrate_kbps * 1024 / 9600);
    LOGI("bitrate %dkbps, packet num 1s:%d, max packet num:%d\n", static_cast<int>(bitrate_kbps), pps, 3 * pps);
    m.audio_in = kavo_p2p_rtc_packet_list_create(100, 320);
    m.audio_out = kavo_p2p_rtc_packet_list_create(50, 500);
    m.video = kavo_p2p_rtc_frame_list_create(100, 3 * pps, pps * 3 / 2, 1500);
    m.dtls_q = kavo_p2p_msg_queue_create();
    m.rtp_q = kavo_p2p_msg_queue_create();
    m.rtcp_q = kavo_p2p_msg_queue_create();
    return m.audio_in && m.audio_out && m.video && m.dtls_q && m.rtp_q && m.rtcp_q;
}

// Ends the calls of the application threads: media_push and media_recv return KAVO_P2P_RTC_ECLOSED
// when their list operation fails. The lists themselves stay until the destructor, so a call still
// under way does not lose them here.
void media_close_lists(Media &m)
{
    kavo_p2p_rtc_packet_list_close(m.audio_in);
    kavo_p2p_rtc_packet_list_close(m.audio_out);
    kavo_p2p_rtc_frame_list_close(m.video);
}

// Sorts a datagram by its first byte. DTLS records start with 20 to 63, for example 22 for a
// handshake message, while RTP and RTCP of version 2 start with 128 to 191. True is returned only
// when a DTLS record was queued; media gives false even if it was accepted.
bool media_demux(Media &m, const uint8_t *data, size_t len)
{
    if (len == 0) return false;
    if (data[0] >= 20 && data[0] <= 63) {
        LOGD("on dtls msg: len = %d\n", static_cast<int>(len));
        if (kavo_p2p_msg_queue_size(m.dtls_q) >= kQueueLimit) {
            LOGE("recv dtls packet but rtc state = %d\n", m.dtls_result);
            ++m.stats.dtls_dropped;
            return false;
        }
        return queue_datagram(m.dtls_q, data, len, m.stats.dtls_dropped);
    }
    // RTP and RTCP arrive on the same transport and look alike in the first byte, so a helper
    // tells them apart.
    if (kavo_p2p_is_rtcp(data, len)) queue_datagram(m.rtcp_q, data, len, m.stats.rtcp_dropped);
    else queue_datagram(m.rtp_q, data, len, m.stats.rtp_dropped);
    return false;
}

// One round of the streaming state. New packets are sent and indexed before RTCP is read, so a
// NACK is looked up in a current index. Until SRTP is keyed nothing is touched and received
// packets wait in their queues.
void media_step(Media &m, const std::function<void()> &report)
{
    if (!m.srtp_ready) return;
    send_audio(m);
    send_video(m);
    receive_audio(m);
    receive_rtcp(m, report);
}

// Decides for each lost number whether to resend. A packet must still be indexed, have budget left
// and have waited its interval since the last send.
void media_handle_nack(Media &m, const std::vector<uint16_t> &lost)
{
    for (const uint16_t seq : lost) {
        kavo_p2p_rtc_packet *p = nullptr;
        if (kavo_p2p_rtc_frame_list_find_packet(m.video, seq, &p) != 0 || !p) {
            LOGD("rtc session %d handle nack %d failed: pkt not found\n", m.handle, seq);
            ++m.stats.nack_not_found;
            continue;
        }
        const uint64_t age = m.now() - p->send_time_ms;
        // A budget of 3 marks the first request for this packet. Its age is then close to one
        // round trip, so it feeds the average. The decrement below moves the budget off 3, which
        // keeps later requests out of it.
        if (p->budget == 3) {
            ++m.stats.rtp_lost_cnt;
            m.stats.rtt_total += age;
            m.stats.rtt_avg = m.stats.rtt_total / m.stats.rtp_lost_cnt;
        }
        if (p->budget < 1) {
            LOGD("rtc session %d handle nack %d failed: rtx budget limited\n", m.handle, seq);
            ++m.stats.nack_budget_limited;
            continue;
        }
        // A repeated NACK may have been sent before the last copy could arrive, so it is ignored
        // until the interval has passed. At first the interval is 0 and nothing is held back.
        if (age < static_cast<uint64_t>(p->interval_ms)) {
            LOGD("rtc session %d handle nack %d failed: rtx time limited\n", m.handle, seq);
            ++m.stats.nack_time_limited;
            continue;
        }
        --p->budget;
        if (p->interval_ms == 0) {
            // Fixed at the first resend to 80 percent of the age, kept between 50 and 300 ms: an
            // age of 40 gives 50, 200 gives 160 and 1000 gives 300.
            const uint64_t iv = age * 8 / 10;
            p->interval_ms = static_cast<int>(iv < 50 ? 50 : iv > 300 ? 300 : iv);
        }
        int rc;
        if (m.rtx) {
            rc = send_rtx_capable(m, p, true);
        } else {
            // The stored bytes are already protected and go out unchanged, under the same sequence
            // number. Protecting them again would fail, because srtp_setup does not allow a
            // repeated number.
            rc = m.send(kavo_p2p_rtc_packet_data(p), static_cast<size_t>(p->total_length)) < 0 ? -1 : p->total_length;
            p->send_time_ms = m.now();
        }
        if (rc > 0) m.stats.v_send_bytes += static_cast<uint64_t>(rc);
        LOGD("rtc session %d handle nack %d : budget = %d\n", m.handle, seq, p->budget);
        ++m.stats.nack_success;
    }
}

// Called from the threads of the application. It only packs the frame and appends it to a list;
// encryption and sending follow in media_step on the worker.
int media_push(Media &m, const kavo_p2p_rtc_frame_t *f)
{
    if (f->type == KAVO_P2P_RTC_FRAME_VIDEO || f->type == KAVO_P2P_RTC_FRAME_VIDEO_KEY) {
        if (m.wait_key) {
            // Frames between key frames depend on earlier ones, so they are dropped until a key
            // frame gives the decoder a new start.
            if (f->type == KAVO_P2P_RTC_FRAME_VIDEO) return static_cast<int>(f->length);
            m.wait_key = false;
            uint64_t zero = 0;
            // wait_key can be set again later, so the exchange from zero keeps the time of the
            // very first key frame.
            m.stats.v_first.compare_exchange_strong(zero, m.now());
        }
        ++m.stats.v_write_cnt;
        m.stats.v_write_bytes += f->length;
        kavo_p2p_rtc_packetized_frame *pf = kavo_p2p_rtc_packetize_frame(kavo_p2p_rtc_frame_list_pool(m.video), f);
        if (!pf) {
            // The frame is lost, and the ones that follow build on it, so video pauses until the
            // next key frame.
            m.wait_key = true;
            LOGE("packetize frame failed\n");
            return 0;
        }
        if (kavo_p2p_rtc_frame_list_append(m.video, pf) != 0) {
            // A frame that was not appended is still owned here and has to be destroyed.
            kavo_p2p_rtc_packetized_frame_destroy(nullptr, pf);
            return KAVO_P2P_RTC_ECLOSED;
        }
        return 0;
    }
    // Any type that is not video is handled as audio. The first frame picks a random starting
    // point for the timestamps, as RTP asks for.
    if (!m.audio_started.exchange(true)) {
        m.stats.a_first = m.now();
        uint32_t r = 0;
        kavo_p2p_misc_random_bytes(&r, sizeof r);
        m.audio_base = r;
    }
    ++m.stats.a_write_cnt;
    m.stats.a_write_bytes += f->length;
    kavo_p2p_rtc_packet *p =
        kavo_p2p_rtc_packet_alloc(kavo_p2p_rtc_packet_list_pool(m.audio_out), KAVO_P2P_RTC_PACKET_AUDIO, 0);
    if (!p) {
        LOGE("allocate audio frame packet failed\n");
        return 0;
    }
    p->marker = 1;
    p->budget = 0;
    // audio_base counts microseconds, and times 8 / 1000 turns it into ticks of an 8 kHz clock.
    // One byte lasts 125 microseconds, so a frame of 160 bytes adds 20000, which is 20 ms or 160
    // ticks. The frame's own pts is not used.
    p->timestamp = m.audio_base * 8 / 1000;
    m.audio_base += 125ull * f->length;
    const size_t room = kavo_p2p_rtc_packet_room(static_cast<size_t>(p->capacity));
    // The tag is counted as well because send_plain protects the packet in this same block. The
    // test has to come before the copy.
    if (static_cast<size_t>(p->header_length) + f->length + SRTP_MAX_TRAILER_LEN > room) {
        kavo_p2p_rtc_packet_free(p);
        return 0;
    }
    p->payload_length = static_cast<int>(f->length);
    p->total_length = p->header_length + p->payload_length;
    std::memcpy(kavo_p2p_rtc_packet_payload(p), f->data, f->length);
    if (kavo_p2p_rtc_packet_list_append(m.audio_out, p) != 0) {
        kavo_p2p_rtc_packet_free(p);
        return KAVO_P2P_RTC_ECLOSED;
    }
    return 0;
}

// Gives the application one received audio packet. The length is cleared first, so it is 0 both
// when the list is closed and when nothing is waiting; the return value tells these apart.
int media_recv(Media &m, kavo_p2p_rtc_frame_t *f)
{
    f->length = 0;
    kavo_p2p_rtc_packet *p = nullptr;
    if (kavo_p2p_rtc_packet_list_pop(m.audio_in, &p) != 0) return KAVO_P2P_RTC_ECLOSED;
    if (!p) return 0;
    // A packet larger than the caller's buffer is cut, and the rest is lost because the packet is
    // freed below.
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(p->payload_length), f->size);
    std::memcpy(f->data, kavo_p2p_rtc_packet_payload(p), n);
    f->length = n;
    f->type = KAVO_P2P_RTC_FRAME_AUDIO;
    // Turns ticks of the 8 kHz clock into milliseconds: 160 ticks are 20 ms.
    f->pts = f->timestamp = p->timestamp / 8;
    kavo_p2p_rtc_packet_free(p);
    ++m.stats.read_cnt;
    m.stats.read_bytes += n;
    return static_cast<int>(n);
}

} // namespace kavo_rtc
