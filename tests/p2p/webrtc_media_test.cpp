// Media core of WebRTC sessions, two instances in this process joined by
// plain functions and a manual clock: the device (DTLS client) and a
// stand-in viewer (DTLS server). The DTLS handshake keys SRTP on both ends;
// the fingerprint check judges only the peer's leaf certificate, whole and
// exact; bad input (DTLS garbage, a full DTLS queue, RTP of another payload
// type, SRTP that fails authentication, a malformed compound RTCP packet)
// is dropped and counted; NACKs are served by RTX within their budget and
// interval.
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <arpa/inet.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"
#include "kavo_p2p_rtc.h"
#include "kavo_rtc_media.h"

using namespace kavo_rtc;

namespace {

// Runs a device and a viewer media core against each other in one thread, without sockets. What
// one End sends is handed straight to the other's media_demux, which queues it until that end's
// dtls_step or media_step takes it, so a test decides the order of events by the order of its
// steps. Time is a plain variable shared by both ends and moves only when a test adds to it. SRTP
// keys come either from a real DTLS handshake with certificates made here or from key_directly,
// and one of the two has to run before packets are protected.
struct Drbg {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    Drbg()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        // The generator keeps the pointer to the entropy context for later reseeding, so both live
        // in one object and the generator is freed first.
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    }
    ~Drbg()
    {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

Drbg &drbg()
{
    // Built on first use and kept until the process exits, so it outlives the DTLS state of the
    // tests that were given its address.
    static Drbg d;
    return d;
}

std::string pem_of(mbedtls_x509write_cert *w)
{
    std::vector<unsigned char> buf(8192);
    EXPECT_EQ(mbedtls_x509write_crt_pem(w, buf.data(), buf.size(), mbedtls_ctr_drbg_random, &drbg().drbg), 0);
    // The writer ends the PEM text with a NUL, and building the string from a C pointer leaves the
    // unused rest of the buffer behind.
    return reinterpret_cast<const char *>(buf.data());
}

// A certificate of `subject` for `key`, signed by `issuer_key` as `issuer`.
std::string make_crt(const char *subject, mbedtls_pk_context *key, const char *issuer, mbedtls_pk_context *issuer_key,
                     bool ca)
{
    mbedtls_x509write_cert w;
    mbedtls_x509write_crt_init(&w);
    mbedtls_mpi serial;
    mbedtls_mpi_init(&serial);
    // A CA and the leaf it signs carry the same issuer name, so they need different serial
    // numbers: 1 and 2.
    mbedtls_mpi_lset(&serial, ca ? 1 : 2);
    mbedtls_x509write_crt_set_version(&w, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&w, MBEDTLS_MD_SHA256);
    // The writer stores pointers to both keys, not copies, so they have to stay alive until pem_of
    // has signed. A self-signed certificate passes the same key and name twice.
    mbedtls_x509write_crt_set_subject_key(&w, key);
    mbedtls_x509write_crt_set_issuer_key(&w, issuer_key);
    mbedtls_x509write_crt_set_subject_name(&w, subject);
    mbedtls_x509write_crt_set_issuer_name(&w, issuer);
    mbedtls_x509write_crt_set_serial(&w, &serial);
    mbedtls_x509write_crt_set_validity(&w, "20200101000000", "20400101000000");
    mbedtls_x509write_crt_set_basic_constraints(&w, ca ? 1 : 0, -1);
    std::string pem = pem_of(&w);
    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&w);
    return pem;
}

// An EC key in two forms: the parsed context signs certificates, the PEM text goes into a
// CertRecord.
struct Key {
    mbedtls_pk_context pk;
    std::string pem;
    Key()
    {
        char buf[8192];
        size_t len = sizeof buf;
        // On entry len is the size of the buffer, afterwards the length of the key. mbedTLS takes
        // input for PEM only if the length includes the final NUL, so len has to count it for the
        // parse below.
        EXPECT_EQ(kavo_p2p_misc_gen_ec_key(buf, &len), 0);
        pem.assign(buf);
        mbedtls_pk_init(&pk);
        EXPECT_EQ(mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char *>(buf), len, nullptr, 0), 0);
    }
    ~Key() { mbedtls_pk_free(&pk); }
};

// Gives the text form used in SDP: the hash name, a space, then hex pairs joined by colons.
std::string fingerprint_of(const std::string &pem)
{
    char fp[1024];
    EXPECT_EQ(kavo_p2p_misc_cert_fingerprint("sha-256", pem.c_str(), pem.size() + 1, fp, sizeof fp), 0);
    return fp;
}

CertRecord record(const std::string &cert_pem, const std::string &key_pem)
{
    CertRecord r{};
    std::snprintf(r.cert, sizeof r.cert, "%s", cert_pem.c_str());
    std::snprintf(r.key, sizeof r.key, "%s", key_pem.c_str());
    // Both lengths count the final NUL. They come from the strings and not from what was copied,
    // so the PEM text, a whole chain included, has to fit the arrays.
    r.cert_len = static_cast<uint32_t>(cert_pem.size() + 1);
    r.key_len = static_cast<uint32_t>(key_pem.size() + 1);
    return r;
}

// One end: a media core whose datagrams land in the other end's demux.
struct End {
    Media m;
    // The first close reason reported; 0 while there has been none.
    int reason = 0;
    // Copies of all datagrams this end sent, kept even when no peer receives them.
    std::vector<std::vector<uint8_t>> sent;
    // Null makes the datagrams of this end get lost on the way.
    End *peer = nullptr;
    uint64_t *clock;
    explicit End(uint64_t *c, uint32_t base) : clock(c)
    {
        EXPECT_TRUE(media_init(m, 2000));
        // The three callbacks capture this, so an End has to stay at the address where it was
        // built; moving or copying it would leave them pointing at the old object.
        m.now = [this] { return *clock; };
        m.send = [this](const uint8_t *d, size_t n) {
            sent.emplace_back(d, d + n);
            // Runs inside the sender's step. The peer handles the datagram later, in a step of its
            // own.
            if (peer) media_demux(peer->m, d, n);
            return static_cast<int>(n);
        };
        m.close_reason = [this](int r) {
            if (!reason) reason = r;
        };
        // A base of 0x1000 gives SSRCs 0x1001 to 0x1003, and 0x2000 gives 0x2001 to 0x2003, so the
        // two ends never share one.
        m.audio_ssrc = base + 1;
        m.video_ssrc = base + 2;
        m.rtx_ssrc = base + 3;
        m.rtx = true;
    }
};

class WebrtcMedia : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kavo_p2p_log_set_quiet(1);
        // libsrtp keeps global state that has to exist before the first session is created, so it
        // is set up once for the suite and shut down after the last test.
        srtp_init();
    }
    static void TearDownTestSuite() { srtp_shutdown(); }

    // Milliseconds, read by both ends through a pointer.
    uint64_t clock = 1000000;
    End dev{&clock, 0x1000}, view{&clock, 0x2000};

    void SetUp() override
    {
        dev.peer = &view;
        view.peer = &dev;
        // Each end is told the audio SSRC the other one sends with.
        dev.m.remote_audio_ssrc = view.m.audio_ssrc;
        view.m.remote_audio_ssrc = dev.m.audio_ssrc;
    }

    // Both ends keyed from the same material, as a handshake would.
    void key_directly()
    {
        // Two halves of 30 bytes, one for each direction. Since 7 is odd, no value repeats within
        // 60 bytes, so the halves differ and mixed-up directions would fail authentication.
        uint8_t km[60];
        for (int i = 0; i < 60; ++i) km[i] = static_cast<uint8_t>(i * 7 + 1);
        // The opposite flags make the half one end sends with the half the other receives with.
        ASSERT_TRUE(srtp_setup(dev.m, km, true));
        ASSERT_TRUE(srtp_setup(view.m, km, false));
        dev.m.stream_start = clock;
    }

    // Both ends with self-signed certificates whose fingerprints the other
    // end expects.
    void set_up_dtls()
    {
        Key dk, vk;
        const std::string dc = make_crt("CN=dev", &dk.pk, "CN=dev", &dk.pk, false);
        const std::string vc = make_crt("CN=viewer", &vk.pk, "CN=viewer", &vk.pk, false);
        dev.m.remote_fingerprint = fingerprint_of(vc);
        view.m.remote_fingerprint = fingerprint_of(dc);
        // The flag picks the DTLS role, true for the client, and has to differ between the ends.
        ASSERT_TRUE(dtls_setup(dev.m, record(dc, dk.pem), &drbg().drbg, true));
        ASSERT_TRUE(dtls_setup(view.m, record(vc, vk.pem), &drbg().drbg, false));
    }

    // Runs both handshakes until neither moves any more.
    void handshake()
    {
        // One end can finish before the other, so the loop goes on until both have a result. The
        // limit of 200 turns a stuck handshake into a failed check instead of a hang.
        for (int i = 0; i < 200 && (dev.m.dtls_result == 0 || view.m.dtls_result == 0); ++i) {
            dtls_step(dev.m);
            dtls_step(view.m);
        }
    }

    // The viewer's RTP packet, SRTP-protected by the viewer.
    std::vector<uint8_t> viewer_rtp(int pt, uint16_t seq, size_t payload_len, uint8_t first = 0)
    {
        // srtp_protect appends its authentication tag in place, so room for it is reserved here
        // and the packet is cut to the real length afterwards.
        std::vector<uint8_t> p(12 + payload_len + SRTP_MAX_TRAILER_LEN);
        // RTP version 2 with no padding, extension or CSRC list, which makes the header exactly 12
        // bytes.
        p[0] = 0x80;
        p[1] = static_cast<uint8_t>(pt);
        p[2] = static_cast<uint8_t>(seq >> 8);
        p[3] = static_cast<uint8_t>(seq);
        // PCMU has 8000 samples a second, so 160 samples are 20 ms; sequence number 1 gets
        // timestamp 160, which the pts check relies on.
        const uint32_t ts = htonl(160u * seq), ssrc = htonl(view.m.audio_ssrc);
        std::memcpy(&p[4], &ts, 4);
        std::memcpy(&p[8], &ssrc, 4);
        for (size_t i = 0; i < payload_len; ++i) p[12 + i] = static_cast<uint8_t>(first + i);
        int len = static_cast<int>(12 + payload_len);
        EXPECT_EQ(srtp_protect(view.m.srtp_out, p.data(), &len), srtp_err_status_ok);
        p.resize(static_cast<size_t>(len));
        return p;
    }

    // The viewer's SRTCP packet carrying the given RTCP bytes.
    std::vector<uint8_t> viewer_rtcp(std::vector<uint8_t> rtcp)
    {
        // Taken before the resize, so that only the real RTCP bytes are protected. The spare room
        // holds the tag and the 4-byte SRTCP index.
        int len = static_cast<int>(rtcp.size());
        rtcp.resize(rtcp.size() + SRTP_MAX_TRAILER_LEN + 4);
        EXPECT_EQ(srtp_protect_rtcp(view.m.srtp_out, rtcp.data(), &len), srtp_err_status_ok);
        rtcp.resize(static_cast<size_t>(len));
        return rtcp;
    }

    std::vector<uint8_t> nack(uint16_t pid, uint16_t blp = 0)
    {
        // A generic NACK: version 2 with format 1, type 205, and a length of 3, which is the 16
        // bytes in 32-bit words less one. pid names the lost packet, and each bit of blp one of
        // the 16 after it.
        std::vector<uint8_t> r = {0x81, 205, 0, 3};
        auto put32 = [&r](uint32_t v) {
            for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<uint8_t>(v >> s));
        };
        put32(view.m.audio_ssrc);
        put32(dev.m.video_ssrc);
        r.push_back(static_cast<uint8_t>(pid >> 8));
        r.push_back(static_cast<uint8_t>(pid));
        r.push_back(static_cast<uint8_t>(blp >> 8));
        r.push_back(static_cast<uint8_t>(blp));
        return r;
    }

    // Only queues the packet at the device; its effect on the counters of the media path shows
    // after step().
    void feed(const std::vector<uint8_t> &p) { media_demux(dev.m, p.data(), p.size()); }
    void step() { media_step(dev.m, nullptr); }

    // One key frame pushed and sent; the sequence number of its first packet.
    uint16_t send_key_frame()
    {
        // 0x65 has NAL type 5, an IDR slice. The filler has no zero bytes, so no second start code
        // appears in the frame.
        std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65};
        idr.resize(3000, 0x5a);
        kavo_p2p_rtc_frame_t f{idr.data(), 0, static_cast<uint32_t>(idr.size()), 40000, 0, KAVO_P2P_RTC_FRAME_VIDEO_KEY};
        EXPECT_EQ(media_push(dev.m, &f), 0);
        // Cleared so that the count below covers only the packets of this frame.
        dev.sent.clear();
        step();
        EXPECT_EQ(dev.sent.size(), 3u); // 3000 bytes: three FU-A fragments
        // The frame is still in the list after sending, where a NACK can find it. This reads the
        // list's first frame, so the helper is meant for one call per test.
        kavo_p2p_rtc_packetized_frame *fr = kavo_p2p_rtc_frame_list_first(dev.m.video);
        return static_cast<uint16_t>(fr->first_seq);
    }
};

TEST_F(WebrtcMedia, HandshakeKeysSrtpOnBothEnds)
{
    // An ASSERT in a helper only leaves the helper; this wrapper makes the test stop as well.
    ASSERT_NO_FATAL_FAILURE(set_up_dtls());
    handshake();
    ASSERT_EQ(dev.m.dtls_result, 1);
    ASSERT_EQ(view.m.dtls_result, 1);
    // What one end sends with, the other has to receive with: 30 bytes of key and salt for each
    // direction.
    EXPECT_EQ(std::memcmp(dev.m.local_key, view.m.remote_key, 30), 0);
    EXPECT_EQ(std::memcmp(dev.m.remote_key, view.m.local_key, 30), 0);
    // Audio from the device arrives at the viewer and back.
    uint8_t pcm[160];
    for (int i = 0; i < 160; ++i) pcm[i] = static_cast<uint8_t>(i);
    kavo_p2p_rtc_frame_t f{pcm, 0, sizeof pcm, 0, 0, KAVO_P2P_RTC_FRAME_AUDIO};
    ASSERT_EQ(media_push(dev.m, &f), 0);
    dev.m.stream_start = view.m.stream_start = clock;
    // The device's step sends into the viewer's queue and the viewer's step then decrypts it. In
    // the other order media_recv would find nothing yet.
    media_step(dev.m, nullptr);
    media_step(view.m, nullptr);
    uint8_t rx[200];
    kavo_p2p_rtc_frame_t r{rx, sizeof rx, 0, 0, 0, -1};
    ASSERT_EQ(media_recv(view.m, &r), 160);
    EXPECT_EQ(std::memcmp(rx, pcm, 160), 0);
}

// The peer presents a chain: its own certificate first, then the issuer.
// Only the first one proves who holds the DTLS key.
TEST_F(WebrtcMedia, OnlyTheLeafCertificateMatchesTheFingerprint)
{
    struct Case {
        const char *name;
        // Index into fps below, so the order there has to match.
        int which; // 0 leaf, 1 issuer, 2 the device's own
        int result;
        int reason;
    };
    const Case cases[] = {
        {"leaf", 0, 1, 0},
        {"second certificate of the chain", 1, -1, 9},
        {"another certificate", 2, -1, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t clk = 1000;
        // New ends for each case, since a finished or refused handshake cannot be run again.
        End d(&clk, 0x10), v(&clk, 0x20);
        d.peer = &v;
        v.peer = &d;
        Key dk, ca_key, leaf_key;
        const std::string dc = make_crt("CN=dev", &dk.pk, "CN=dev", &dk.pk, false);
        const std::string ca = make_crt("CN=issuer", &ca_key.pk, "CN=issuer", &ca_key.pk, true);
        const std::string leaf = make_crt("CN=viewer", &leaf_key.pk, "CN=issuer", &ca_key.pk, false);
        const std::string fps[] = {fingerprint_of(leaf), fingerprint_of(ca), fingerprint_of(dc)};
        d.m.remote_fingerprint = fps[c.which];
        v.m.remote_fingerprint = fingerprint_of(dc);
        ASSERT_TRUE(dtls_setup(d.m, record(dc, dk.pem), &drbg().drbg, true));
        // The leaf has to come first in the joined PEM text, because the private key belongs to
        // it. The issuer follows as the second certificate of the chain.
        ASSERT_TRUE(dtls_setup(v.m, record(leaf + ca, leaf_key.pem), &drbg().drbg, false));
        for (int i = 0; i < 200 && (d.m.dtls_result == 0 || v.m.dtls_result == 0); ++i) {
            dtls_step(d.m);
            dtls_step(v.m);
        }
        EXPECT_EQ(d.m.dtls_result, c.result);
        EXPECT_EQ(d.reason, c.reason);
        // A refused certificate must leave the device without SRTP, even though the peer proved
        // that it holds the leaf's key.
        EXPECT_EQ(d.m.srtp_ready, c.result == 1);
    }
}

TEST_F(WebrtcMedia, FingerprintTextMustMatchWhole)
{
    Key k;
    const std::string pem = make_crt("CN=viewer", &k.pk, "CN=viewer", &k.pk, false);
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    // fingerprint_check works on the DER bytes, which the parser leaves in crt.raw.
    ASSERT_EQ(mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char *>(pem.c_str()), pem.size() + 1), 0);
    const std::string fp = fingerprint_of(pem);
    std::string upper = fp;
    // Starts after the 8 characters of "sha-256 ", so only the digest changes case.
    for (size_t i = 8; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    std::string other = fp;
    // Changes just the last hex digit, to a value that surely differs, so a comparison that stops
    // early would be noticed.
    other.back() = other.back() == '0' ? '1' : '0';
    char sha1[256];
    ASSERT_EQ(kavo_p2p_misc_der_fingerprint("sha-1", crt.raw.p, crt.raw.len, sha1, sizeof sha1), 0);
    const struct {
        std::string sdp;
        int rc;
    } cases[] = {
        {fp, 0},
        {upper, 0},                        // hex digits in either case
        {sha1, 0},                         // the hash the SDP names
        {fp.substr(0, fp.size() - 3), -1}, // a prefix of the digest
        {"sha-256 ab", -1},
        {fp + ":00", -1},                  // longer than the digest
        {other, -1},
        {"sha-1" + fp.substr(7), -1},      // digest of another hash
        {fp.substr(8), -1},                // no hash name
        {"", -1},
        {"md5 " + fp.substr(8), -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sdp);
        EXPECT_EQ(fingerprint_check(c.sdp, crt.raw.p, crt.raw.len), c.rc);
    }
    mbedtls_x509_crt_free(&crt);
}

TEST_F(WebrtcMedia, DtlsGarbageLeavesTheHandshakeRunning)
{
    ASSERT_NO_FATAL_FAILURE(set_up_dtls());
    dev.peer = nullptr; // the ClientHello is lost; garbage arrives instead
    // Produces the ClientHello, which ends up only in dev.sent and is delivered by hand further
    // down.
    dtls_step(dev.m);
    // The first bytes, 20 to 63, are the range that marks DTLS on a shared port, so all four reach
    // the DTLS queue. The first record claims 0xffff bytes but has 3; the second is shorter than a
    // record header.
    const std::vector<std::vector<uint8_t>> junk = {
        {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 1, 2, 3},
        {23, 1, 2},
        std::vector<uint8_t>(1400, 20),
        {63},
    };
    for (const auto &j : junk) media_demux(dev.m, j.data(), j.size());
    dtls_step(dev.m);
    EXPECT_EQ(dev.m.dtls_result, 0);
    // The ClientHello again, now delivered: the handshake completes.
    dev.peer = &view;
    // The saved copy stands in for a retransmission, so the test need not wait for a DTLS timer.
    media_demux(view.m, dev.sent.front().data(), dev.sent.front().size());
    handshake();
    EXPECT_EQ(dev.m.dtls_result, 1);
    EXPECT_EQ(view.m.dtls_result, 1);
}

TEST_F(WebrtcMedia, FullReceiveQueuesDrop)
{
    // The first byte selects the queue: 22 is DTLS, 0x80 is RTP. No step runs in this test, so the
    // queues only fill: of 60 packets each takes 52 and drops 8.
    const std::vector<uint8_t> dtls(1000, 22), rtp(1000, 0x80);
    for (int i = 0; i < 60; ++i) {
        media_demux(dev.m, dtls.data(), dtls.size());
        media_demux(dev.m, rtp.data(), rtp.size());
    }
    EXPECT_EQ(dev.m.stats.dtls_dropped, 8u); // the 53rd 1000-byte packet meets a full queue
    EXPECT_EQ(dev.m.stats.rtp_dropped, 8u);
    // Leaves room for one packet over the limit, the one that arrived while the queue was not yet
    // full.
    EXPECT_LE(kavo_p2p_msg_queue_size(dev.m.dtls_q), kQueueLimit + 1000);
    const std::vector<uint8_t> huge(4000, 22); // larger than any datagram we read
    EXPECT_FALSE(media_demux(view.m, huge.data(), huge.size()));
    EXPECT_EQ(view.m.stats.dtls_dropped, 1u);
}

TEST_F(WebrtcMedia, ReceivedAudioIsCheckedAndCut)
{
    key_directly();
    struct Case {
        const char *name;
        std::vector<uint8_t> pkt;
        // Totals since the start of the test, not per case: bad_pt stays 1 in the rows after the
        // one that raised it.
        uint64_t bad_pt, srtp_failed, recv;
    };
    std::vector<uint8_t> tampered = viewer_rtp(0, 3, 160);
    // Byte 20 lies in the encrypted payload behind the 12-byte header; a single changed bit is
    // enough to break the tag.
    tampered[20] ^= 1;
    const Case cases[] = {
        {"PCMU", viewer_rtp(0, 1, 160, 9), 0, 0, 1},
        {"payload type 8", viewer_rtp(8, 2, 160), 1, 0, 1},
        {"authentication fails", tampered, 1, 1, 1},
        {"short", {0x80, 0}, 1, 1, 1},
        {"empty payload", viewer_rtp(0, 5, 0), 1, 1, 1},
        {"payload larger than a receive packet", viewer_rtp(0, 6, 400), 1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        feed(c.pkt);
        step();
        EXPECT_EQ(dev.m.stats.bad_pt, c.bad_pt);
        EXPECT_EQ(dev.m.stats.srtp_failed, c.srtp_failed);
        EXPECT_EQ(dev.m.stats.recv_cnt, c.recv);
    }
    // The one good packet: 160 bytes into a 100-byte buffer gives 100.
    uint8_t rx[100];
    kavo_p2p_rtc_frame_t f{rx, sizeof rx, 0, 0, 0, -1};
    ASSERT_EQ(media_recv(dev.m, &f), 100);
    EXPECT_EQ(rx[0], 9);
    EXPECT_EQ(rx[99], 9 + 99);
    EXPECT_EQ(f.type, KAVO_P2P_RTC_FRAME_AUDIO);
    // The RTP timestamp of sequence number 1 is 160, and 8 samples make a millisecond, so the pts
    // is 20.
    EXPECT_EQ(f.pts, 160u / 8);
    // The 60 bytes that did not fit are gone, not kept for the next call. 0 means nothing to read
    // for now, ECLOSED after the lists are closed that nothing more will come.
    EXPECT_EQ(media_recv(dev.m, &f), 0);
    media_close_lists(dev.m);
    EXPECT_EQ(media_recv(dev.m, &f), KAVO_P2P_RTC_ECLOSED);
}

TEST_F(WebrtcMedia, PFramesBeforeTheFirstKeyFrameAreRefused)
{
    key_directly();
    // 0x41 has NAL type 1, a slice of a non-IDR picture.
    uint8_t p[] = {0, 0, 0, 1, 0x41, 1, 2, 3};
    kavo_p2p_rtc_frame_t f{p, 0, sizeof p, 0, 0, KAVO_P2P_RTC_FRAME_VIDEO};
    // A refusal returns the length of the frame, not a negative code; 0 means accepted.
    EXPECT_EQ(media_push(dev.m, &f), static_cast<int>(sizeof p));
    step();
    EXPECT_TRUE(dev.sent.empty());
    EXPECT_EQ(dev.m.stats.v_write_cnt, 0u);
    send_key_frame();
    EXPECT_EQ(media_push(dev.m, &f), 0); // after the key frame P frames go
    // The key frame and the P frame after it; the refused one was not counted.
    EXPECT_EQ(dev.m.stats.v_write_cnt, 2u);
}

TEST_F(WebrtcMedia, NackIsServedWithinBudgetAndInterval)
{
    key_directly();
    const uint16_t first = send_key_frame();
    struct Step {
        uint64_t advance_ms;
        uint16_t seq;
        // Running totals, so each row shows which single counter its NACK raised.
        uint64_t success, time_limited, budget_limited, not_found;
    };
    // The interval counts from the last retransmission, not from the last NACK: the third row
    // comes 60 ms after the first one was served. The fourth comes exactly 50 ms after the third
    // and is still served, so the limit itself is allowed.
    const Step steps[] = {
        {20, first, 1, 0, 0, 0},              // 20 ms after sending: at once (interval becomes 50 ms)
        {10, first, 1, 1, 0, 0},              // 10 ms later: too soon
        {50, first, 2, 1, 0, 0},
        {50, first, 3, 1, 0, 0},
        {50, first, 3, 1, 1, 0},              // three retransmissions spent
        {0, static_cast<uint16_t>(first + 100), 3, 1, 1, 1},
    };
    for (const Step &s : steps) {
        clock += s.advance_ms;
        dev.sent.clear();
        feed(viewer_rtcp(nack(s.seq)));
        step();
        EXPECT_EQ(dev.m.stats.nack_success, s.success);
        EXPECT_EQ(dev.m.stats.nack_time_limited, s.time_limited);
        EXPECT_EQ(dev.m.stats.nack_budget_limited, s.budget_limited);
        EXPECT_EQ(dev.m.stats.nack_not_found, s.not_found);
    }
    // Repeated NACKs for one packet count as one loss, and only the first gives a round-trip
    // sample: the 20 ms since it was sent.
    EXPECT_EQ(dev.m.stats.rtp_lost_cnt, 1u);
    EXPECT_EQ(dev.m.stats.rtt_total, 20u);
    EXPECT_EQ(dev.m.stats.rtt_avg, 20u);
    // A retransmission is RTX: RTX SSRC and the original sequence number first.
    clock += 1000;
    // Another packet of the same frame. It is still served, so the budget belongs to the packet
    // and not to the frame.
    const uint16_t second = static_cast<uint16_t>(first + 1);
    dev.sent.clear();
    feed(viewer_rtcp(nack(second)));
    step();
    ASSERT_EQ(dev.sent.size(), 1u);
    std::vector<uint8_t> rtx = dev.sent[0];
    int len = static_cast<int>(rtx.size());
    // The viewer never steps in this test, so its SRTP session has not seen this packet and does
    // not refuse it as a replay.
    ASSERT_EQ(srtp_unprotect(view.m.srtp_in, rtx.data(), &len), srtp_err_status_ok);
    uint32_t ssrc;
    std::memcpy(&ssrc, &rtx[8], 4);
    EXPECT_EQ(ntohl(ssrc), dev.m.rtx_ssrc);
    // The mask removes the marker bit, which shares this byte with the payload type.
    EXPECT_EQ(rtx[1] & 0x7F, dev.m.rtx_pt);
    EXPECT_EQ(rtx[12] << 8 | rtx[13], second);
}

TEST_F(WebrtcMedia, MalformedCompoundRtcpEndsTheWalk)
{
    key_directly();
    const uint16_t first = send_key_frame();
    clock += 20;
    // The valid NACK comes first, so it is handled before the walk reaches the report, which
    // claims (40 + 1) * 4 = 164 bytes but has 8.
    std::vector<uint8_t> compound = nack(first);
    // A receiver report whose length runs past the packet.
    const std::vector<uint8_t> broken = {0x81, 201, 0, 40, 0, 0, 0, 1};
    compound.insert(compound.end(), broken.begin(), broken.end());
    feed(viewer_rtcp(compound));
    std::vector<uint8_t> tampered = viewer_rtcp(nack(first));
    // Byte 6 is part of the sender's SSRC, which SRTCP leaves readable but authenticates, so the
    // whole packet is refused and its NACK is never served.
    tampered[6] ^= 0x10;
    feed(tampered);
    step();
    EXPECT_EQ(dev.m.stats.rtcp_malformed, 1u);
    EXPECT_EQ(dev.m.stats.nack_success, 1u); // the NACK before the broken part
    EXPECT_EQ(dev.m.stats.srtp_failed, 1u);
}

TEST_F(WebrtcMedia, ReportIsDueEveryFiveSeconds)
{
    key_directly();
    int reports = 0;
    const auto report = [&reports] { ++reports; };
    // The total times are 4999, 5000, 9999, 10000 and 20000 ms. The last jump spans two periods
    // yet gives one report, as a step makes at most one.
    const uint64_t steps[] = {4999, 1, 4999, 1, 10000};
    const int expected[] = {0, 1, 1, 2, 3};
    for (size_t i = 0; i < 5; ++i) {
        clock += steps[i];
        media_step(dev.m, report);
        EXPECT_EQ(reports, expected[i]) << i;
    }
}

} // namespace
