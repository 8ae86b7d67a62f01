// Media side of WebRTC-type sessions: the DTLS handshake that keys SRTP
// (the device is the DTLS client of an incoming session), the packet
// demultiplexer, the media step of the streaming state (audio and video
// out, audio in, RTCP with NACK served by retransmission) and the counters
// the statistics report and connection log read. The core has no I/O of
// its own: the datagram send function and the clock are injected, so the
// session code runs it over ICE and the tests over a plain function.
// Everything runs on the P2P worker except push/receive (frame and packet
// lists, counters and the key-frame flag), which run on the caller's thread.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/timing.h>
#include <mbedtls/x509_crt.h>
#include <srtp2/srtp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "kavo_p2p_frame_list.h"
#include "kavo_p2p_msg_queue.h"
#include "kavo_p2p_rtp.h"

namespace kavo_rtc {

constexpr int kQueueLimit = 51200;  // bytes a receive queue holds before it drops
constexpr uint64_t kDtlsTimeoutMs = 15000;
constexpr uint64_t kReportIntervalMs = 5000;
constexpr int kRtxBufferSize = 1500;

// Certificate record handed from the async task to new DTLS sessions.
struct CertRecord {
    char cert[8192];
    char key[8192];
    char fingerprint[1024];
    uint32_t cert_len;
    uint32_t key_len;
};
bool make_cert(CertRecord &r);

struct MediaStats {
    // out
    std::atomic<uint64_t> a_write_cnt{0}, a_write_bytes{0}, a_send_bytes{0}, a_first{0};
    std::atomic<uint64_t> v_write_cnt{0}, v_write_bytes{0}, v_send_bytes{0}, v_first{0};
    uint64_t rtp_send_cnt = 0, rtp_lost_cnt = 0, nack_success = 0, nack_not_found = 0, nack_time_limited = 0,
             nack_budget_limited = 0, rtt_avg = 0, rtt_total = 0;
    // in
    std::atomic<uint64_t> read_cnt{0}, read_bytes{0};
    uint64_t recv_cnt = 0, recv_bytes = 0, recv_first = 0;
    // dropped input, by kind (not reported, for logs and tests)
    uint64_t dtls_dropped = 0, rtp_dropped = 0, rtcp_dropped = 0, bad_pt = 0, srtp_failed = 0, rtcp_malformed = 0;
};

struct Media {
    // Injected by the owner.
    std::function<int(const uint8_t *, size_t)> send;  // one datagram over ICE; <0 on failure
    std::function<uint64_t()> now;                     // monotonic ms
    std::function<void(int)> close_reason;             // sets the session's close reason when none is set
    int handle = 0;

    // Negotiated media.
    uint32_t audio_ssrc = 0, video_ssrc = 0, rtx_ssrc = 0, remote_audio_ssrc = 0;
    int audio_pt = 0, video_pt = 96, rtx_pt = 97;
    bool rtx = false;
    std::string remote_fingerprint;  // "sha-256 AB:CD:..."

    // DTLS
    mbedtls_ssl_context ssl{};
    mbedtls_ssl_config conf{};
    mbedtls_x509_crt cert{};
    mbedtls_pk_context key{};
    mbedtls_timing_delay_context timer{};
    bool dtls_ready = false;
    bool fingerprint_verified = false;
    int dtls_result = 0;  // 0 running, 1 done, -1 failed
    uint64_t dtls_start = 0;
    unsigned char master[48]{};
    unsigned char randbytes[64]{};
    mbedtls_tls_prf_types prf = MBEDTLS_SSL_TLS_PRF_NONE;
    bool keys_exported = false;

    // SRTP
    uint8_t local_key[30]{}, remote_key[30]{};
    srtp_t srtp_in = nullptr, srtp_out = nullptr;
    bool srtp_ready = false;
    kavo_p2p_rtp_session audio_rtp{}, video_rtp{}, rtx_rtp{};

    // Lists and queues.
    kavo_p2p_rtc_packet_list *audio_in = nullptr, *audio_out = nullptr;
    kavo_p2p_rtc_frame_list *video = nullptr;
    kavo_p2p_msg_queue *dtls_q = nullptr, *rtp_q = nullptr, *rtcp_q = nullptr;
    std::atomic<bool> wait_key{true};
    std::atomic<bool> audio_started{false};
    uint64_t audio_base = 0;  // microseconds
    uint64_t stream_start = 0, last_report = 0, dtls_done = 0;
    MediaStats stats;

    Media() = default;
    Media(const Media &) = delete;
    Media &operator=(const Media &) = delete;
    ~Media();
};

// Lists and queues for `bitrate_kbps`; false when one cannot be made.
bool media_init(Media &m, uint32_t bitrate_kbps);
void media_close_lists(Media &m);

// RFC 5764 first-byte demultiplexing into the three receive queues; true
// when a DTLS record was queued (the handshake should run at once).
bool media_demux(Media &m, const uint8_t *data, size_t len);

// DTLS: set-up with our certificate, one handshake step, the fingerprint
// check of the peer's leaf certificate, SRTP keying.
bool dtls_setup(Media &m, const CertRecord &cert, mbedtls_ctr_drbg_context *drbg, bool client);
void dtls_step(Media &m);
// 0 when `cert_der` hashed with the SDP text's hash equals the SDP text
// exactly (hash name and digest, case-insensitive); -1 otherwise.
int fingerprint_check(const std::string &sdp_fingerprint, const uint8_t *cert_der, size_t der_len);
// The verify callback of the handshake: judges the leaf (depth 0) only.
int dtls_verify_cb(void *user, mbedtls_x509_crt *crt, int depth, uint32_t *flags);
// Keys SRTP from 60 bytes of exported key material (client key, server
// key, client salt, server salt) for the given role; false on failure.
bool srtp_setup(Media &m, const uint8_t material[60], bool client);

// Media step of STREAM; `report` is called when the 5 s report is due.
void media_step(Media &m, const std::function<void()> &report);
void media_handle_nack(Media &m, const std::vector<uint16_t> &lost);

// Push and receive (caller's thread).
int media_push(Media &m, const kavo_p2p_rtc_frame_t *frame);
int media_recv(Media &m, kavo_p2p_rtc_frame_t *frame);

} // namespace kavo_rtc
