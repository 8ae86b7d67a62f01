// WebRTC-type sessions in the session state machine: their media objects
// and local codecs at creation, the offer's authentication and the DTLS
// set-up when P2P_CONNECT is entered, the DTLS_SRTP_KEY_NEGO handler with
// its 15 s limit, and the media step of STREAM with the 5 s statistics
// report sent to the viewer.
#include <cjson/cJSON.h>

#include <cstring>

#include "kavo_p2p_ice.h"
#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"
#include "kavo_rtc_core.h"

namespace kavo_rtc {

namespace {

#define LOGI(...) KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kLogFile, __VA_ARGS__)
#define LOGE(...) KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kLogFile, __VA_ARGS__)

// Draws again until the value is non-zero, so 0 stays free to mean that no SSRC is set.
uint32_t random_ssrc()
{
    uint32_t v = 0;
    while (v == 0) kavo_p2p_misc_random_bytes(&v, sizeof v);
    return v;
}

// webrtc_key_nego takes both its start time and its later readings from this clock. A constant
// skew therefore cancels out, while a skew changed during the handshake moves the elapsed time.
uint64_t dtls_clock(const Session *s)
{
    return kavo_p2p_misc_now_ms() + static_cast<uint64_t>(s->ctx->dtls_clock_skew_ms.load());
}

// A fresh certificate from the queue becomes the current one; without one
// the current certificate serves again.
const CertRecord &take_cert(Context *ctx)
{
    auto rec = std::make_unique<CertRecord>();
    int type = 0, len = static_cast<int>(sizeof(CertRecord));
    // The popped size must match the whole record; otherwise rec is discarded and current_cert
    // stays as it was.
    if (kavo_p2p_msg_queue_try_pop(ctx->certs, &type, rec.get(), &len) > 0 && len == static_cast<int>(sizeof(CertRecord))) {
        ctx->current_cert = std::move(rec);
    }
    // With nothing popped, current_cert must already be set. The reference holds until a later
    // call replaces the certificate.
    return *ctx->current_cert;
}

// Builds the part that outgoing audio and video have in common; the drop and delay members are
// constant zeros. The caller owns the object until it attaches it to a parent. A first of -1 means
// that no frame has been counted yet.
cJSON *out_counts(uint64_t write_cnt, uint64_t write_bytes, uint64_t send_bytes, int64_t first)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "frame_write_cnt", static_cast<double>(write_cnt));
    cJSON_AddNumberToObject(o, "frame_write_drop_cnt", 0);
    cJSON_AddNumberToObject(o, "frame_send_drop_cnt", 0);
    cJSON_AddNumberToObject(o, "frame_send_buf_delay_ms", 0);
    cJSON_AddNumberToObject(o, "frame_send_pacing_delay_ms", 0);
    cJSON_AddNumberToObject(o, "frame_write_bytes", static_cast<double>(write_bytes));
    cJSON_AddNumberToObject(o, "frame_send_bytes", static_cast<double>(send_bytes));
    cJSON_AddNumberToObject(o, "frame_first_ms", static_cast<double>(first));
    return o;
}

} // namespace

// A false return leaves s->media allocated but without its callbacks, so the session must not go
// on to the later steps.
bool webrtc_create(Session *s)
{
    s->media = std::make_unique<Media>();
    Media &m = *s->media;
    if (!media_init(m, s->ctx->opt.video_bitrate_kbps)) return false;
    // s->ice is looked up at each send, so the transport may be created after this point; until
    // then a send returns -1. The callbacks hold the bare session pointer and must not be called
    // once the session is gone.
    m.send = [s](const uint8_t *d, size_t n) { return s->ice ? kavo_p2p_ice_send(s->ice, d, n) : -1; };
    m.now = [] { return kavo_p2p_misc_now_ms(); };
    m.close_reason = [s](int r) { s->set_close_reason(r); };
    // Only the side that makes the offer adds the media sections here, and it must do so before
    // the codecs are added below.
    if (!s->p.incoming) {
        kavo_p2p_sdp_add_media(&s->local_sdp, "audio0", "audio");
        kavo_p2p_sdp_add_media(&s->local_sdp, "video0", "video");
    }
    kavo_p2p_sdp_add_audio_codec(&s->local_sdp, "PCMU", 0, random_ssrc(), 8000, 1);
    kavo_p2p_sdp_add_video_codec(&s->local_sdp, "H264", 96, random_ssrc(), 90000, "42001f");
    // Retransmissions use payload type 97, tied to the H264 type 96, and have an SSRC of their
    // own.
    kavo_p2p_sdp_add_rtx(&s->local_sdp, 97, 96, random_ssrc(), 90000);
    return true;
}

// Authentication comes first, so a rejected offer uses up no certificate from the queue. A false
// return means that the connection must not proceed.
bool webrtc_connect_entry(Session *s)
{
    Context *ctx = s->ctx;
    Media &m = *s->media;
    m.handle = s->handle;
    if (s->p.incoming) {
        // Both branches yield a temporary string, and binding it to the reference keeps it alive
        // through the callback.
        const std::string &id = s->p.sub_dev_id.empty() ? std::string(ctx->opt.local_id) : s->p.sub_dev_id;
        // Without an auth callback the result is -1, so incoming sessions are refused by default.
        const int rc = ctx->opt.cb.auth ? ctx->opt.cb.auth(id.c_str(), static_cast<int>(id.size()), s->p.auth.c_str(),
                                                           static_cast<int>(s->p.auth.size()))
                                        : -1;
        if (rc < 0) {
            s->set_close_reason(7);
            // The auth text is a credential: only its length is logged.
            LOGE("rtc session %d auth failed(%d bytes)\n", s->handle, static_cast<int>(s->p.auth.size()));
            return false;
        }
        LOGI("rtc session %d auth success\n", s->handle);
    }
    const CertRecord &cert = take_cert(ctx);
    // The announced fingerprint and the certificate given to dtls_setup must be the same one, or
    // the peer's check of the handshake would fail.
    kavo_p2p_sdp_set_fingerprint(&s->local_sdp, cert.fingerprint);
    m.remote_fingerprint = s->remote_sdp.fingerprint;
    // Matches the fixed payload type under which webrtc_create registered PCMU; the video type
    // below comes from the negotiation instead.
    m.audio_pt = 0;
    m.audio_ssrc = s->local_sdp.audio.negotiated.ssrc;
    m.remote_audio_ssrc = s->remote_sdp.audio.negotiated.ssrc;
    m.video_pt = s->local_sdp.video.negotiated.pt;
    m.video_ssrc = s->local_sdp.video.negotiated.ssrc;
    m.rtx = s->local_sdp.video.rtx_state == KAVO_P2P_SDP_RTX_IN_USE;
    m.rtx_pt = s->local_sdp.video.rtx_pt;
    m.rtx_ssrc = s->local_sdp.video.rtx_ssrc;
    if (!dtls_setup(m, cert, &ctx->drbg, s->p.incoming != 0)) {
        LOGE("rtc session %d dtls init failed\n", s->handle);
        return false;
    }
    return true;
}

// Called repeatedly while the handshake runs: RES_STAY asks for another call, RES_DONE and
// RES_FAIL end the state.
int webrtc_key_nego(Session *s)
{
    if (s->connect_break) {
        LOGI("rtc session %d connect break\n", s->handle);
        return RES_FAIL;
    }
    // Sessions of other kinds have nothing to negotiate here and leave before s->media is touched.
    if (!s->p.webrtc) return RES_DONE;
    Media &m = *s->media;
    const uint64_t now = dtls_clock(s);
    // The first call starts the time limit; later calls keep the same start.
    if (!s->entered) {
        s->entered = true;
        s->state_start = now;
        s->state_timeout = kDtlsTimeoutMs;
    }
    dtls_step(m);
    // Tested before the handshake result, so a closed session or one with neither ICE nor UDP up
    // fails even if DTLS has just finished.
    if (s->local_close || s->remote_close || (s->status[T_ICE] <= 0 && s->status[T_UDP] <= 0)) return RES_FAIL;
    if (m.dtls_result == 1) return RES_DONE;
    // With a start of 1000 and a limit of 15000, a reading of 15999 stays and 16000 fails. A
    // result other than 0 or 1 fails at once, whatever the time.
    if (m.dtls_result == 0 && now - s->state_start < s->state_timeout) return RES_STAY;
    s->set_close_reason(2);
    return RES_FAIL;
}

void webrtc_stream_step(Session *s)
{
    Media &m = *s->media;
    // Runs on the first step of the stream. dtls_done becomes the zero point for the times in
    // webrtc_report, so it must be set before media_step can ask for a report.
    if (!m.stream_start) {
        m.stream_start = s->t_dtls;
        m.dtls_done = s->t_dtls;
    }
    media_step(m, [s] {
        const std::string text = webrtc_report(s);
        // A report that can't be built or posted is logged and dropped; the stream itself goes on.
        if (text.empty() || post_out_signaling(s->ctx, text, PATH_MQTT) != 0) LOGE("report failed\n");
    });
}

std::string webrtc_report(Session *s)
{
    const Media &m = *s->media;
    const MediaStats &st = m.stats;
    // A time stamp of 0 means that the event hasn't happened and gives -1. With dtls_done at 5000,
    // a first frame at 5120 gives 120.
    auto rel = [&m](uint64_t t) { return t ? static_cast<int64_t>(t - m.dtls_done) : int64_t{-1}; };
    cJSON *info = cJSON_CreateObject();
    if (!info) {
        LOGE("invalid report info\n");
        return std::string();
    }
    cJSON *out = cJSON_AddObjectToObject(info, "out");
    // Adding an item hands it to its parent, so the pieces need no freeing of their own.
    cJSON_AddItemToObject(out, "audio", out_counts(st.a_write_cnt, st.a_write_bytes, st.a_send_bytes, rel(st.a_first)));
    cJSON *v = out_counts(st.v_write_cnt, st.v_write_bytes, st.v_send_bytes, rel(st.v_first));
    const std::pair<const char *, uint64_t> nack[] = {
        {"rtp_send_cnt", st.rtp_send_cnt},
        {"rtp_lost_cnt", st.rtp_lost_cnt},
        {"rtp_nack_success_cnt", st.nack_success},
        {"rtp_nack_failed_not_found_cnt", st.nack_not_found},
        {"rtp_nack_failed_time_limited_cnt", st.nack_time_limited},
        {"rtp_nack_failed_budget_limited_cnt", st.nack_budget_limited},
        {"rtp_nack_rtt_ms", st.rtt_avg},
        {"rtp_nack_rtt_total_ms", st.rtt_total},
    };
    for (const auto &kv : nack) cJSON_AddNumberToObject(v, kv.first, static_cast<double>(kv.second));
    cJSON_AddItemToObject(out, "video", v);
    cJSON *in = cJSON_AddObjectToObject(info, "in");
    cJSON *ia = cJSON_AddObjectToObject(in, "audio");
    cJSON_AddNumberToObject(ia, "frame_read_cnt", static_cast<double>(st.read_cnt));
    cJSON_AddNumberToObject(ia, "frame_recv_cnt", static_cast<double>(st.recv_cnt));
    cJSON_AddNumberToObject(ia, "frame_read_bytes", static_cast<double>(st.read_bytes));
    cJSON_AddNumberToObject(ia, "frame_recv_bytes", static_cast<double>(st.recv_bytes));
    cJSON_AddNumberToObject(ia, "frame_first_ms", static_cast<double>(rel(st.recv_first)));
    // Incoming video has no counters, but the member is still present as an empty object.
    cJSON_AddObjectToObject(in, "video");
    cJSON *misc = cJSON_AddObjectToObject(info, "misc");
    cJSON_AddNumberToObject(misc, "connection_time_ms", static_cast<double>(kavo_p2p_misc_now_ms() - m.dtls_done));
    cJSON *msg = cJSON_CreateObject();
    cJSON_AddStringToObject(msg, "type", "kavo_sdk_webrtc");
    // From here info belongs to msg, and the whole tree goes to session_message.
    cJSON_AddItemToObject(msg, "info", info);
    return session_message(s, "report", msg);
}

int count_sessions_in_state(Context *ctx, int state)
{
    // The lock keeps the list from changing during the walk. state_seen is atomic and can be read
    // while a session moves on, so the result is a snapshot.
    std::lock_guard<std::mutex> lk(ctx->list_mu);
    int n = 0;
    for (const Session *s : ctx->sessions) n += s->state_seen.load() == state;
    return n;
}

} // namespace kavo_rtc
