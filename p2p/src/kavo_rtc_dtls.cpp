// DTLS of WebRTC-type sessions: set-up with the session's certificate,
// the non-blocking handshake over the session's DTLS queue, the check of
// the peer's leaf certificate against the remote SDP fingerprint, and the
// SRTP keys exported from the handshake (RFC 5764).
#include <mbedtls/error.h>

#include <cstdio>
#include <cstring>

#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"
#include "kavo_rtc_media.h"

namespace kavo_rtc {

namespace {

constexpr const char *kLog = "src/kavo_rtc_dtls";
#define LOGI(...) KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kLog, __VA_ARGS__)
#define LOGE(...) KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kLog, __VA_ARGS__)

// Send callback of mbedtls. A missing or failing transport is reported as WANT_WRITE, which
// dtls_step takes as "try again later", so a send that fails for the moment does not end the
// handshake.
int bio_send(void *user, const unsigned char *buf, size_t len)
{
    auto *m = static_cast<Media *>(user);
    if (!m->send || m->send(buf, len) < 0) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return static_cast<int>(len);
}

// Receive callback of mbedtls, fed from the queue that media_demux fills. One call takes one
// datagram, and it does not wait: an empty queue gives WANT_READ and the handshake goes on in a
// later step.
int bio_recv(void *user, unsigned char *buf, size_t len)
{
    auto *m = static_cast<Media *>(user);
    // Has the size of the largest datagram that queue_datagram accepts, so a queued message fits
    // whole.
    std::vector<uint8_t> tmp(2048);
    int type = 0, n = static_cast<int>(tmp.size());
    const int rc = kavo_p2p_msg_queue_try_pop(m->dtls_q, &type, tmp.data(), &n);
    // A closed queue gets a code that is neither WANT_READ nor WANT_WRITE, so dtls_step counts the
    // handshake as failed instead of polling on.
    if (rc < 0) return -0x4C;
    if (rc == 0 || n <= 0) return MBEDTLS_ERR_SSL_WANT_READ;
    // A datagram longer than the buffer of mbedtls is cut, and its tail is not kept for the next
    // call.
    const size_t take = std::min(len, static_cast<size_t>(n));
    std::memcpy(buf, tmp.data(), take);
    return static_cast<int>(take);
}

// mbedtls calls this during the handshake, when the master secret exists. It saves what key_srtp
// needs afterwards: the secret, the two randoms and the PRF that was negotiated.
int export_keys(void *user, const unsigned char *ms, const unsigned char *, size_t, size_t, size_t,
                const unsigned char client_random[32], const unsigned char server_random[32],
                mbedtls_tls_prf_types prf)
{
    auto *m = static_cast<Media *>(user);
    std::memcpy(m->master, ms, sizeof m->master);
    // The client random has to come first whichever side this is, because both ends feed the same
    // seed to the exporter and must get the same bytes.
    std::memcpy(m->randbytes, client_random, 32);
    std::memcpy(m->randbytes + 32, server_random, 32);
    m->prf = prf;
    m->keys_exported = true;
    return 0;
}

std::string lower(std::string s)
{
    for (char &c : s) c = static_cast<char>(kavo_p2p_misc_tolower(static_cast<unsigned char>(c)));
    return s;
}

bool key_srtp(Media &m)
{
    // Runs once the handshake is complete. A peer can finish DTLS without agreeing on an SRTP
    // profile, and then there is no cipher for the media, so that counts as a failure.
    mbedtls_dtls_srtp_info info{};
    mbedtls_ssl_get_dtls_srtp_negotiation_result(&m.ssl, &info);
    if (info.chosen_dtls_srtp_profile != MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_80 || !m.keys_exported) {
        LOGE("rtc session %d dtls-srtp profile not negotiated\n", m.handle);
        return false;
    }
    uint8_t material[60]; // two 16-byte keys and two 14-byte salts
    if (mbedtls_ssl_tls_prf(m.prf, m.master, sizeof m.master, "EXTRACTOR-dtls_srtp", m.randbytes,
                            sizeof m.randbytes, material, sizeof material) != 0) {
        LOGE("rtc session %d export srtp key material failed\n", m.handle);
        return false;
    }
    // Both ends derive the same 60 bytes. The role decides which half is used for sending, so it
    // is read back from the configuration that the handshake ran with.
    const bool ok = srtp_setup(m, material, m.conf.endpoint == MBEDTLS_SSL_IS_CLIENT);
    // srtp_setup has copied the keys by now, so the derived block and the master secret are wiped
    // and not left in memory for the life of the session.
    mbedtls_platform_zeroize(material, sizeof material);
    mbedtls_platform_zeroize(m.master, sizeof m.master);
    return ok;
}

} // namespace

// Creates a key, a certificate for it and the SHA-256 fingerprint of that certificate, in this
// order because each step needs the one before. On failure the record may be partly filled, but
// its lengths are still 0.
bool make_cert(CertRecord &r)
{
    std::memset(&r, 0, sizeof r);
    // On the way in these are the buffer sizes, on the way out the lengths written.
    size_t klen = sizeof r.key, clen = sizeof r.cert;
    if (kavo_p2p_misc_gen_ec_key(r.key, &klen) != 0 || kavo_p2p_misc_gen_cert(r.key, klen, r.cert, &clen) != 0 ||
        kavo_p2p_misc_cert_fingerprint("sha-256", r.cert, clen, r.fingerprint, sizeof r.fingerprint) != 0) {
        return false;
    }
    r.key_len = static_cast<uint32_t>(klen);
    r.cert_len = static_cast<uint32_t>(clen);
    return true;
}

// Compares the certificate with the fingerprint line of the remote SDP, which is a hash name, one
// space and the digest. Returns 0 on a match and -1 otherwise.
int fingerprint_check(const std::string &sdp_fingerprint, const uint8_t *der, size_t der_len)
{
    char name[32], value[256];
    if (std::sscanf(sdp_fingerprint.c_str(), "%31s %255s", name, value) != 2) {
        LOGE("on dtls verify cert failed: invalid remote fingerprint\n");
        return -1;
    }
    char mine[256];
    // The SDP names the hash, so the digest is computed with that one. The helper's text includes
    // the hash name, which is why it is compared with name and value together.
    if (kavo_p2p_misc_der_fingerprint(lower(name).c_str(), der, der_len, mine, sizeof mine) != 0) {
        LOGE("on dtls verify cert failed: calculate cert fingerprint, md type: %s\n", name);
        return -1;
    }
    // The whole text must match: same hash, every digest byte, same length.
    const std::string expected = lower(std::string(name) + " " + value);
    // Case is ignored but length is not. "SHA-256 AB:CD" and its lower-case form both have 13
    // characters and can match. A second space, trailing text or a value cut at 255 characters
    // makes the sizes differ and fails the check.
    if (lower(mine) != expected || sdp_fingerprint.size() != expected.size()) {
        LOGE("on dtls verify cert failed: invalid md value\n");
        LOGE("dtls_cert_fingerprint: %s\n", mine);
        LOGE("sdp_cert_fingerprint: %s\n", sdp_fingerprint.c_str());
        return -1;
    }
    return 0;
}

// Returning 0 lets mbedtls carry on, and with optional verification the flags do not stop the
// handshake either. The verdict that counts is fingerprint_verified, which dtls_step tests at the
// end.
int dtls_verify_cb(void *user, mbedtls_x509_crt *crt, int depth, uint32_t *flags)
{
    auto *m = static_cast<Media *>(user);
    if (!m) {
        LOGE("on dtls verify cert failed: invalid user data\n");
        *flags |= MBEDTLS_X509_BADCERT_OTHER;
        return 0;
    }
    // Only the certificate the peer signs the handshake with counts; what
    // else its chain carries proves nothing about who is on the other end.
    if (depth != 0) return 0;
    if (fingerprint_check(m->remote_fingerprint, crt->raw.p, crt->raw.len) == 0) {
        LOGI("on dtls verify cert success\n");
        m->fingerprint_verified = true;
        return 0;
    }
    m->fingerprint_verified = false;
    if (m->close_reason) m->close_reason(9);
    *flags |= MBEDTLS_X509_BADCERT_OTHER;
    return 0;
}

// The configuration keeps pointers to m, its certificate and its key, and the ssl context keeps
// one to the configuration. The Media must therefore stay at its address until its destructor
// frees them.
bool dtls_setup(Media &m, const CertRecord &rec, mbedtls_ctr_drbg_context *drbg, bool client)
{
    mbedtls_ssl_init(&m.ssl);
    mbedtls_ssl_config_init(&m.conf);
    mbedtls_x509_crt_init(&m.cert);
    mbedtls_pk_init(&m.key);
    m.dtls_ready = true; // the objects exist and are freed with the session
    char err[128];
    int rc = mbedtls_x509_crt_parse(&m.cert, reinterpret_cast<const unsigned char *>(rec.cert), rec.cert_len);
    if (rc != 0) {
        mbedtls_strerror(rc, err, sizeof err);
        LOGE("parse cert failed!  mbedtls_x509_crt_parse returned %d\n", rc);
        LOGE("err msg: %s\n", err);
        return false;
    }
    rc = mbedtls_pk_parse_key(&m.key, reinterpret_cast<const unsigned char *>(rec.key), rec.key_len, nullptr, 0);
    if (rc != 0) {
        mbedtls_strerror(rc, err, sizeof err);
        LOGE("parse key failed!  mbedtls_pk_parse_key returned %d:%s\n", rc, err);
        return false;
    }
    rc = mbedtls_ssl_config_defaults(&m.conf, client ? MBEDTLS_SSL_IS_CLIENT : MBEDTLS_SSL_IS_SERVER,
                                     MBEDTLS_SSL_TRANSPORT_DATAGRAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) {
        LOGE("ssl conf set to default failed! mbedtls_ssl_config_defaults returned %d\n", rc);
        return false;
    }
    mbedtls_ssl_conf_rng(&m.conf, mbedtls_ctr_drbg_random, drbg);
    // Optional makes a server ask for the client's certificate, yet does not fail on a chain that
    // leads to no known authority. With no CA list set, the fingerprint alone decides who the peer
    // is.
    mbedtls_ssl_conf_authmode(&m.conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
    mbedtls_ssl_conf_ca_chain(&m.conf, nullptr, nullptr);
    mbedtls_ssl_conf_verify(&m.conf, dtls_verify_cb, &m);
    // Null callbacks switch the HelloVerifyRequest exchange off. The defaults of mbedtls would
    // make a server handshake fail.
    mbedtls_ssl_conf_dtls_cookies(&m.conf, nullptr, nullptr, nullptr);
    mbedtls_ssl_conf_export_keys_ext_cb(&m.conf, export_keys, &m);
    rc = mbedtls_ssl_conf_own_cert(&m.conf, &m.cert, &m.key);
    if (rc != 0) {
        LOGE("dtls handshake failed! mbedtls_ssl_conf_own_cert returned %d\n", rc);
        return false;
    }
    // mbedtls keeps the pointer and not a copy, so the list has to be static.
    // MBEDTLS_TLS_SRTP_UNSET ends it.
    static const mbedtls_ssl_srtp_profile kProfiles[] = {MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_80,
                                                         MBEDTLS_TLS_SRTP_UNSET};
    rc = mbedtls_ssl_conf_dtls_srtp_protection_profiles(&m.conf, kProfiles);
    if (rc != 0) {
        LOGE("dtls handshake failed! mbedtls_ssl_conf_dtls_srtp_protection_profiles returned %d\n", rc);
        return false;
    }
    mbedtls_ssl_conf_srtp_mki_value_supported(&m.conf, MBEDTLS_SSL_DTLS_SRTP_MKI_UNSUPPORTED);
    rc = mbedtls_ssl_setup(&m.ssl, &m.conf);
    if (rc != 0) {
        LOGE("dtls handshake failed! mbedtls_ssl_setup returned %d\n", rc);
        return false;
    }
    // DTLS resends lost flights by this timer. It is polled inside mbedtls_ssl_handshake, so
    // dtls_step has to be called repeatedly even when nothing arrives.
    mbedtls_ssl_set_timer_cb(&m.ssl, &m.timer, mbedtls_timing_set_delay, mbedtls_timing_get_delay);
    mbedtls_ssl_set_bio(&m.ssl, &m, bio_send, bio_recv, nullptr);
    return true;
}

// Moves the handshake on as far as the queued input allows. dtls_result is 0 while it is running,
// 1 when SRTP is keyed and -1 on failure, and once it is not 0 further calls do nothing.
void dtls_step(Media &m)
{
    if (m.dtls_result != 0) return;
    const uint64_t t0 = m.now();
    const int rc = mbedtls_ssl_handshake(&m.ssl);
    const uint64_t took = m.now() - t0;
    if (took > 10) LOGI("mbedtls_ssl_handshake: %llu ms\n", static_cast<unsigned long long>(took));
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) return;
    if (rc != 0) {
        LOGE("dtls handshake failed, ret = 0x%02x\n", -rc);
        m.dtls_result = -1;
        return;
    }
    // Complete: the leaf certificate must have matched, and SRTP must key.
    if (!m.fingerprint_verified) {
        LOGE("rtc session %d dtls done without a verified fingerprint\n", m.handle);
        if (m.close_reason) m.close_reason(9);
        m.dtls_result = -1;
        return;
    }
    m.dtls_result = key_srtp(m) ? 1 : -1;
}

// Splits the exported block into a key and salt for each direction and opens the two SRTP
// sessions. A client sends with bytes 0 to 15 and 32 to 45 and receives with 16 to 31 and 46 to
// 59. A server does the reverse, so the two ends meet.
bool srtp_setup(Media &m, const uint8_t km[60], bool client)
{
    // client key | server key | client salt | server salt
    const uint8_t *ck = km, *sk = km + 16, *cs = km + 32, *ss = km + 46;
    uint8_t *tx = m.local_key, *rx = m.remote_key;
    std::memcpy(tx, client ? ck : sk, 16);
    // libsrtp expects the 14-byte salt directly behind the 16-byte key, 30 bytes in one piece.
    std::memcpy(tx + 16, client ? cs : ss, 14);
    std::memcpy(rx, client ? sk : ck, 16);
    std::memcpy(rx + 16, client ? ss : cs, 14);

    srtp_policy_t in{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&in.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&in.rtcp);
    // One inbound policy covers whatever SSRC the peer uses. The outgoing side lists its three
    // streams by SSRC instead.
    in.ssrc.type = ssrc_any_inbound;
    in.key = m.remote_key;
    in.window_size = 128;
    in.allow_repeat_tx = 0;
    srtp_policy_t out[3]{};
    const uint32_t ssrcs[3] = {m.audio_ssrc, m.video_ssrc, m.rtx_ssrc};
    for (int i = 0; i < 3; ++i) {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&out[i].rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&out[i].rtcp);
        out[i].ssrc.type = ssrc_specific;
        out[i].ssrc.value = ssrcs[i];
        out[i].key = m.local_key;
        out[i].window_size = 128;
        // libsrtp then refuses to protect a sequence number twice. This is why a retransmission
        // either takes a new number from the RTX stream or resends bytes that are already
        // protected.
        out[i].allow_repeat_tx = 0;
        out[i].next = i < 2 ? &out[i + 1] : nullptr;
    }
    srtp_err_status_t st = srtp_create(&m.srtp_in, &in);
    // If this second call fails, the inbound session stays in m and is released by the destructor.
    if (st == srtp_err_status_ok) st = srtp_create(&m.srtp_out, out);
    if (st != srtp_err_status_ok) {
        LOGE("srtp_create failed, res = %d\n", static_cast<int>(st));
        return false;
    }
    kavo_p2p_rtp_session_init(&m.video_rtp, m.video_pt, m.video_ssrc);
    kavo_p2p_rtp_session_init(&m.rtx_rtp, m.rtx_pt, m.rtx_ssrc);
    kavo_p2p_rtp_session_init(&m.audio_rtp, m.audio_pt, m.audio_ssrc);
    // Set last, because media_step does nothing until it sees this flag.
    m.srtp_ready = true;
    return true;
}

} // namespace kavo_rtc
