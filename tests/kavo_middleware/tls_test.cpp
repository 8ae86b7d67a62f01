// TLS client against openssl s_server and loopback listeners.
#include <gtest/gtest.h>

#include <mbedtls/base64.h>
#include <mbedtls/md5.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with the data segment counts
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cloud_ca_cache.h"
#include "httpc.h"
#include "kavo_tls.h"
#include "mem_pool.h"
#include "peers.h"
#include "uni_network.h"

namespace {

// Passed as the callback context. The callbacks read fd at the moment of each call, so this object
// must outlive the TLS session that holds its address.
struct Conn {
    int fd = -1;
};

// Hands unw_send's result back unchanged, so short counts and error codes reach the TLS layer as
// the network layer reported them.
int SendCb(void* ctx, const unsigned char* buf, size_t len)
{
    return unw_send(static_cast<Conn*>(ctx)->fd, buf, len);
}

int RecvCb(void* ctx, unsigned char* buf, size_t len)
{
    return unw_recv(static_cast<Conn*>(ctx)->fd, buf, len);
}

// A TCP connection to 127.0.0.1:port with a TLS session over it.
class TlsClient {
 public:
    // Also covers tests that leave early through a failed ASSERT, and connects that failed
    // halfway.
    ~TlsClient() { Close(); }
    // The TCP address is fixed, while host is only the name given to the TLS layer, so a test can
    // ask for other.example and still reach the local server. Returns 0, the TLS error, or -9999
    // when TCP itself failed. Start from a closed client, because fd is overwritten here.
    int Connect(int port, const char* host = "localhost", int timeout_s = 5)
    {
        conn_.fd = unw_socket_create(0);
        if (unw_connect_ipv4(conn_.fd, unw_ip_str_to_addr("127.0.0.1"), port) != 0) return -9999;
        // The descriptor goes in twice, inside conn_ for the callbacks and directly as an
        // argument. h_ can be set even when this fails, so a failed connect needs Close() as well.
        return kavo_tls_connect(&h_, host, port, 1, &conn_, SendCb, RecvCb, conn_.fd, timeout_s);
    }
    // The session goes before the socket, so a callback made during the disconnect still finds an
    // open descriptor. Both members are reset, which makes a second call, such as the destructor's
    // after an explicit Close(), do nothing.
    void Close()
    {
        // A null handle is skipped because kavo_tls_disconnect(nullptr) returns OPRT_INVALID_PARM,
        // which would fail the expectation after a refused TCP connection.
        if (h_ != nullptr) {
            EXPECT_EQ(0, kavo_tls_disconnect(h_));
        }
        h_ = nullptr;
        if (conn_.fd >= 0) unw_close(conn_.fd);
        conn_.fd = -1;
    }
    kavo_tls_handle_t handle() const { return h_; }
    int fd() const { return conn_.fd; }

 private:
    Conn conn_;
    kavo_tls_handle_t h_ = nullptr;
};

// The root, the CA cache, its fetcher, the suite flag and the PSK info are set through free
// functions and outlast any one session. The fixture brings them to a known state so that tests do
// not depend on their order.
class TlsTest : public ::testing::Test {
 protected:
    void SetUp() override
    {
        const Pki& pki = TestPki();
        // An empty dir means openssl could not make the certificates; a fatal failure here keeps
        // the test body from running.
        ASSERT_FALSE(pki.dir.empty());
        std::string pem = ReadFile(pki.ca_pem);
        ASSERT_EQ(0, kavo_tls_set_root_ca(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()));
        cloud_ca_cache_clear();
        cloud_ca_set_fetcher(nullptr);
        kavo_tls_set_load_cert(1);
        // ClientHelloOffersExactlyTheCloudSuitesInOrder sets PSK info and leaves it set, so it is
        // cleared here for the next test.
        kavo_tls_set_psk_info(nullptr, nullptr);
    }
    void TearDown() override
    {
        kavo_tls_set_root_ca(nullptr, 0);
        cloud_ca_set_fetcher(nullptr);
        cloud_ca_cache_clear();
    }
};

// cert is a pointer to member, so the table can name a Pki field and the loop reads the path from
// the shared PKI.
struct VerifyCase {
    const char* name;
    std::string Pki::*cert;
    const char* host;
    bool ok;
};

// The rows in which the name is wrong cover both directions: a certificate for other.example when
// localhost was asked for, and the reverse.
TEST_F(TlsTest, HandshakeNeedsTrustedChainAndMatchingName)
{
    const Pki& pki = TestPki();
    const VerifyCase cases[] = {
        {"trusted localhost", &Pki::server_cert, "localhost", true},
        {"name mismatch", &Pki::wrong_cert, "localhost", false},
        {"asked for another name", &Pki::server_cert, "other.example", false},
        {"expired", &Pki::expired_cert, "localhost", false},
        {"unknown CA", &Pki::unknown_cert, "localhost", false},
    };
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        SServer server;
        std::string key = pki.*c.cert;
        // Derives the key path from the certificate path by swapping the last four characters: a
        // name ending in unknown.pem would become unknown.key. This needs a three-letter extension
        // and a key stored beside its certificate.
        key.replace(key.size() - 4, 4, ".key");
        ASSERT_TRUE(server.Start(pki.*c.cert, key));
        TlsClient client;
        int ret = client.Connect(server.port(), c.host);
        if (c.ok) {
            EXPECT_EQ(0, ret);
        } else {
            // The exact code matters: a refused TCP connection (-9999) or a handshake that broke
            // for another reason must not pass as a rejected certificate.
            EXPECT_EQ(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, ret);
        }
    }
}

TEST_F(TlsTest, VerificationCannotBeLoweredOrSkipped)
{
    const Pki& pki = TestPki();
    EXPECT_EQ(KAVO_TLS_VERIFY_REQUIRED, kavo_tls_set_verify_mode(0));
    EXPECT_EQ(KAVO_TLS_VERIFY_REQUIRED, kavo_tls_set_verify_mode(1));
    // This certificate does carry the name localhost, so only its unknown issuer can cause the
    // refusal.
    SServer stranger;
    ASSERT_TRUE(stranger.Start(pki.unknown_cert, pki.dir + "/unknown.key"));
    TlsClient c1;
    EXPECT_EQ(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, c1.Connect(stranger.port()));

    // No root configured and nothing cached: nothing is trusted.
    kavo_tls_set_root_ca(nullptr, 0);
    // HandshakeNeedsTrustedChainAndMatchingName accepts this same certificate, so the missing root
    // is what makes the connect fail.
    SServer good;
    ASSERT_TRUE(good.Start(pki.server_cert, pki.server_key));
    TlsClient c2;
    EXPECT_NE(0, c2.Connect(good.port()));
}

// The configured root is kept across connects in every form it may be
// given; every certificate of a PEM bundle stays trusted, not only the
// first, and a root that does not parse is refused and changes nothing.
TEST_F(TlsTest, RootCaFormsAndBundlesAreTrustedOnEveryConnect)
{
    const Pki& pki = TestPki();
    std::string pem = ReadFile(pki.ca_pem);
    std::string bundle = ReadFile(pki.wrong_cert) + pem;  // a leaf first, then the root
    // mbedTLS wants the terminating NUL counted in the length of a PEM buffer, so callers may pass
    // either form. The explicit one-character string is needed because appending "\0" as a literal
    // would add nothing.
    std::string pem_nul = pem + std::string(1, '\0');
    struct RootCase {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const RootCase cases[] = {
        {"PEM", {pem.begin(), pem.end()}},
        {"PEM with its NUL", {pem_nul.begin(), pem_nul.end()}},
        {"DER", pki.ca_der},
        {"bundle, root second", {bundle.begin(), bundle.end()}},
    };
    SServer server;
    ASSERT_TRUE(server.Start(pki.server_cert, pki.server_key));
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, kavo_tls_set_root_ca(c.bytes.data(), c.bytes.size()));
        // The second connect would fail if the first one had used up or released the stored root.
        for (int i = 0; i < 2; ++i) {
            TlsClient client;
            EXPECT_EQ(0, client.Connect(server.port()));
        }
    }
    const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_NE(0, kavo_tls_set_root_ca(junk, sizeof(junk)));
    // The bundle from the last loop pass is still the configured root, and this connect proves
    // that the refused input did not replace it.
    TlsClient after_junk;
    EXPECT_EQ(0, after_junk.Connect(server.port()));
    // Only the leaf: the server's chain has no trusted root.
    std::string leaf = ReadFile(pki.wrong_cert);
    // Setting the leaf succeeds because it parses as a certificate. The refusal comes only at the
    // connect, since holding a leaf does not make its issuer trusted.
    ASSERT_EQ(0, kavo_tls_set_root_ca(reinterpret_cast<const uint8_t*>(leaf.data()), leaf.size()));
    TlsClient untrusted;
    EXPECT_EQ(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, untrusted.Connect(server.port()));
}

TEST_F(TlsTest, CloudSuitesOnlyUnlessFlagClearedForOneConnect)
{
    const Pki& pki = TestPki();
    struct {
        const char* cipher;
        bool ok;
    } cases[] = {
        {"ECDHE-RSA-AES128-SHA", true},
        {"ECDHE-RSA-AES128-SHA256", true},
        {"ECDHE-RSA-AES256-GCM-SHA384", false},
        {"AES128-SHA", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cipher);
        SServer server;
        // The server accepts a single suite, so the handshake completes only if the client offered
        // exactly that one.
        ASSERT_TRUE(server.Start(pki.server_cert, pki.server_key, {"-cipher", c.cipher}));
        TlsClient client;
        int ret = client.Connect(server.port());
        EXPECT_EQ(c.ok, ret == 0) << ret;
    }

    SServer other;
    ASSERT_TRUE(other.Start(pki.server_cert, pki.server_key, {"-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}));
    // Nothing sets the flag back to 1 below, so the failure of the second connect shows that the
    // first one used up the exception.
    kavo_tls_set_load_cert(0);
    {
        TlsClient client;
        EXPECT_EQ(0, client.Connect(other.port()));
    }
    TlsClient again;
    EXPECT_NE(0, again.Connect(other.port()));
}

// Cipher suite list of a TLS 1.2 ClientHello record.
std::vector<int> OfferedSuites(const std::vector<uint8_t>& rec)
{
    std::vector<int> out;
    // record header 5, handshake header 4, version 2, random 32
    size_t p = 5 + 4 + 2 + 32;
    // The session id length sits at offset 43, so 44 bytes are needed, which also covers the two
    // type bytes. 0x16 marks a handshake record and 0x01 a ClientHello; anything else gives an
    // empty list.
    if (rec.size() < p + 1 || rec[0] != 0x16 || rec[5] != 0x01) return out;
    // Skips the length byte and the id: an empty id moves p from 43 to 44, a 32-byte id to 76.
    p += 1 + rec[p];
    if (rec.size() < p + 2) return out;
    // This counts bytes, not suites: five suites and the renegotiation signal make 12.
    size_t n = (rec[p] << 8) | rec[p + 1];
    p += 2;
    // The first condition ignores an odd trailing byte, the second stops at the end of a record
    // that was cut short.
    for (size_t i = 0; i + 1 < n && p + i + 1 < rec.size(); i += 2) {
        int suite = (rec[p + i] << 8) | rec[p + i + 1];
        if (suite != 0x00FF) out.push_back(suite);  // skip the renegotiation signal
    }
    return out;
}

// Key exchange groups of a TLS 1.2 ClientHello record (supported_groups).
std::vector<int> OfferedGroups(const std::vector<uint8_t>& rec)
{
    std::vector<int> out;
    size_t p = 5 + 4 + 2 + 32;
    if (rec.size() < p + 1) return out;
    p += 1 + rec[p];                                  // session id
    if (rec.size() < p + 2) return out;
    p += 2 + ((rec[p] << 8) | rec[p + 1]);            // cipher suites
    if (rec.size() < p + 1) return out;
    p += 1 + rec[p];                                  // compression methods
    if (rec.size() < p + 2) return out;
    // The extensions end where their length field says or where the received bytes end, whichever
    // comes first.
    size_t end = std::min(rec.size(), p + 2 + ((rec[p] << 8) | rec[p + 1]));
    for (p += 2; p + 4 <= end;) {
        int type = (rec[p] << 8) | rec[p + 1];
        size_t len = (rec[p + 2] << 8) | rec[p + 3];
        // Type 10 is supported_groups. Its data opens with a two-byte list length, so the entries
        // start at p + 6. Four groups give len 10, and i takes p + 6, 8, 10 and 12.
        if (type == 10 && len >= 2 && p + 4 + len <= end) {
            for (size_t i = p + 6; i + 1 < p + 4 + len; i += 2) out.push_back((rec[i] << 8) | rec[i + 1]);
        }
        p += 4 + len;
    }
    return out;
}

TEST_F(TlsTest, ClientHelloOffersExactlyTheCloudSuitesInOrder)
{
    // The expected list contains 0x00AE, a pre-shared-key suite, so an identity is set before
    // connecting.
    kavo_tls_set_psk_info("uuid-0001", "auth-key-0001");
    SilentListener listener;
    TlsClient client;
    std::atomic<int> ret{1};
    // Connect blocks until the server answers, which this listener never does, so it runs on its
    // own thread while this one reads the hello.
    std::thread t([&] { ret = client.Connect(listener.port(), "localhost", 3); });
    int fd = listener.Accept(3000);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> rec(4096);
    size_t got = 0;
    for (int i = 0; i < 50 && got < 5; ++i) {
        ssize_t n = recv(fd, rec.data() + got, rec.size() - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    // TCP may deliver the record in pieces. Bytes 3 and 4 hold the body length, so 0x00 0xC8 means
    // 200 more bytes after the header, 205 in all.
    size_t want = 5 + ((rec[3] << 8) | rec[4]);
    while (got < want && got < rec.size()) {
        ssize_t n = recv(fd, rec.data() + got, rec.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // Drops the zero fill, so that the parsers' size checks work on received bytes only.
    rec.resize(got);
    // Ends the client's wait for a ServerHello, so the join need not sit out the 3 s timeout.
    shutdown(fd, SHUT_RDWR);
    t.join();
    EXPECT_NE(0, ret.load());
    // Nagle off on the session's socket: the handshake's small flights go
    // out at once instead of waiting for the peer's delayed ACK.
    int nodelay = 0;
    socklen_t optlen = sizeof(nodelay);
    EXPECT_EQ(0, getsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &optlen));
    EXPECT_EQ(1, nodelay);
    EXPECT_EQ((std::vector<int>{0xC013, 0xC027, 0x00AE, 0xC02B, 0xC009}), OfferedSuites(rec));
    // x25519, secp256r1, secp384r1, secp521r1: the cheapest first.
    EXPECT_EQ((std::vector<int>{29, 23, 24, 25}), OfferedGroups(rec));
}

// Data segments the client has sent on fd, retransmissions left out.
int FreshDataSegmentsOut(int fd)
{
    tcp_info info{};
    socklen_t len = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    // The segment counter includes retransmissions, so 3 sent with 1 repeated counts as 2. The -1
    // of a failed query can never match an expected count.
    return static_cast<int>(info.tcpi_data_segs_out) - static_cast<int>(info.tcpi_total_retrans);
}

// Each flight of the client leaves as one segment: the hello, then key
// exchange, change cipher spec and finished together (not one segment per
// record); a handshake that fails on the server's chain still delivers
// its alert after the hello.
TEST_F(TlsTest, HandshakeFlightsLeaveOneSegmentEach)
{
    const Pki& pki = TestPki();
    struct FlightCase {
        const char* name;
        std::string cert;
        std::string key;
        bool ok;
    };
    const FlightCase cases[] = {
        {"full handshake", pki.server_cert, pki.server_key, true},
        {"untrusted server", pki.unknown_cert, pki.dir + "/unknown.key", false},
    };
    for (const FlightCase& c : cases) {
        SCOPED_TRACE(c.name);
        SServer server;
        ASSERT_TRUE(server.Start(c.cert, c.key));
        TlsClient client;
        int ret = client.Connect(server.port());
        EXPECT_EQ(c.ok, ret == 0) << ret;
        // Read while the client is still open, because anything sent while disconnecting would be
        // counted too.
        EXPECT_EQ(2, FreshDataSegmentsOut(client.fd()));
    }
}

TEST_F(TlsTest, WriteReturnsTheWholeLength)
{
    const Pki& pki = TestPki();
    SServer server;
    ASSERT_TRUE(server.Start(pki.server_cert, pki.server_key));
    TlsClient client;
    ASSERT_EQ(0, client.Connect(server.port()));
    // A TLS record carries at most 16384 bytes of plaintext, so 10000 fits in one while 40000
    // needs at least three, and the write must go on until all are sent.
    for (uint32_t len : {10000u, 40000u}) {
        std::vector<uint8_t> data(len, 'a');
        EXPECT_EQ(static_cast<int>(len), kavo_tls_write(client.handle(), data.data(), len));
    }
    uint8_t b = 0;
    EXPECT_EQ(OPRT_INVALID_PARM, kavo_tls_write(client.handle(), &b, 0));
    EXPECT_EQ(OPRT_INVALID_PARM, kavo_tls_write(nullptr, &b, 1));
}

TEST_F(TlsTest, SilentServerFailsAfterAboutTheTimeout)
{
    SilentListener listener;
    TlsClient client;
    auto t0 = std::chrono::steady_clock::now();
    // Accept is not called: the kernel completes the TCP connection for a listening socket, so the
    // wait is spent in the TLS handshake.
    int ret = client.Connect(listener.port(), "localhost", 1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_NE(0, ret);
    // The lower bound leaves slack under the 1 s timeout but rules out an immediate failure; the
    // upper one catches a timeout that is restarted or ignored.
    EXPECT_GE(ms, 800);
    EXPECT_LT(ms, 5000);
    ASSERT_NE(nullptr, client.handle());
    client.Close();  // frees everything (checked by the sanitizer build)
}

TEST_F(TlsTest, ArgumentErrors)
{
    kavo_tls_handle_t h = nullptr;
    Conn c;
    EXPECT_EQ(OPRT_INVALID_PARM, kavo_tls_connect(nullptr, "localhost", 0, 1, &c, SendCb, RecvCb, 3, 1));
    EXPECT_EQ(OPRT_INVALID_PARM, kavo_tls_connect(&h, nullptr, 0, 1, &c, SendCb, RecvCb, 3, 1));
    EXPECT_EQ(OPRT_COM_ERROR, kavo_tls_connect(&h, "localhost", 0, 1, nullptr, SendCb, RecvCb, 3, 1));
    EXPECT_EQ(OPRT_INVALID_PARM, kavo_tls_disconnect(nullptr));
    // Refused calls leave the handle null, so there is nothing to disconnect.
    EXPECT_EQ(nullptr, h);
}

// Fetcher of the CA cache: answers with the test root, or (failing mode)
// makes its own HTTPS request to a server it cannot trust, as the real
// certificate request would when the cloud's certificate changed.
std::atomic<int> g_fetches{0};
std::atomic<bool> g_fetch_fails{false};
std::atomic<int> g_fetch_port{0};

// On success *result receives a NUL-terminated Base64 string of the DER root, allocated with
// Malloc. No pointer to it is kept here, so it belongs to the caller.
int TestFetcher(const char* /*host*/, char** result)
{
    g_fetches++;
    if (g_fetch_fails) {
        http_session_t s = nullptr;
        std::string url = "https://localhost:" + std::to_string(g_fetch_port.load()) + "/cert";
        int ret = http_open_session(&s, url.c_str(), 0, 0);
        if (s != nullptr) http_close_session(&s);
        // Failing mode leaves *result unset, so even a request that opened must be reported as an
        // error.
        return ret != 0 ? ret : -1;
    }
    const std::vector<unsigned char>& der = TestPki().ca_der;
    size_t n = 0;
    // With no buffer this call only stores the needed size, terminator included: 3 DER bytes give
    // 4 characters and n = 5. The second call then writes the text and sets n to its length
    // without the NUL.
    mbedtls_base64_encode(nullptr, 0, &n, der.data(), der.size());
    auto* out = static_cast<char*>(Malloc(n + 1));
    mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out), n + 1, &n, der.data(), der.size());
    *result = out;
    return 0;
}

TEST_F(TlsTest, CachedHostCaIsTrustedAndRefreshedOnceAfterFailure)
{
    const Pki& pki = TestPki();
    // With the configured root gone, trust can only come from the CA cache.
    kavo_tls_set_root_ca(nullptr, 0);
    g_fetches = 0;
    g_fetch_fails = false;
    cloud_ca_set_fetcher(TestFetcher);
    ASSERT_EQ(0, cloud_require_new_ca("localhost", 9));
    EXPECT_EQ(1, g_fetches.load());

    SServer good;
    ASSERT_TRUE(good.Start(pki.server_cert, pki.server_key));
    {
        TlsClient client;
        EXPECT_EQ(0, client.Connect(good.port()));
    }
    EXPECT_EQ(1, g_fetches.load());  // success asks for nothing

    SServer stranger;
    ASSERT_TRUE(stranger.Start(pki.unknown_cert, pki.dir + "/unknown.key"));
    g_fetch_port = stranger.port();
    g_fetch_fails = true;
    g_fetches = 0;
    {
        // The refresh starts when the failed session is disconnected, which happens as client
        // leaves this scope. The count is therefore 0 inside and 3 after it.
        TlsClient client;
        EXPECT_EQ(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, client.Connect(stranger.port()));
        EXPECT_EQ(0, g_fetches.load());  // not while the failed session exists
    }
    // One refresh of three attempts; the attempts' own failed handshakes
    // start no further refresh, and nothing deadlocks.
    EXPECT_EQ(3, g_fetches.load());
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    // The failing fetcher never delivers a certificate, so finding one here means the entry from
    // the first fetch survived the failed refresh.
    EXPECT_EQ(0, cloud_append_ca_for_url(&chain, "localhost"));
    mbedtls_x509_crt_free(&chain);
}

TEST(TlsCaCache, LookupErrors)
{
    // This test runs without the TlsTest fixture, so it has to empty the cache itself.
    cloud_ca_cache_clear();
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    EXPECT_EQ(OPRT_CA_NOT_FOUND, cloud_append_ca_for_url(&chain, "nowhere.example"));
    EXPECT_EQ(OPRT_INVALID_PARM, cloud_append_ca_for_url(nullptr, "x"));
    EXPECT_EQ(OPRT_INVALID_PARM, cloud_append_ca_for_url(&chain, nullptr));
    EXPECT_EQ(OPRT_COM_ERROR, cloud_replace_ca("nowhere.example"));
    EXPECT_EQ(OPRT_INVALID_PARM, cloud_require_new_ca(nullptr, 9));
    cloud_ca_set_fetcher(nullptr);
    EXPECT_EQ(OPRT_CA_GET_FAILED, cloud_require_new_ca("nowhere.example", 9));
    mbedtls_x509_crt_free(&chain);
}

TEST(TlsPsk, IdentityCarriesDigestsOfCopiedInputs)
{
    uint8_t in[KAVO_TLS_PSK_INPUT_LEN] = {1, 2, 3};
    uint8_t id[KAVO_TLS_PSK_ID_LEN];
    uint8_t key[KAVO_TLS_PSK_KEY_LEN];
    kavo_tls_set_psk_info(nullptr, nullptr);
    // Without identity and key there is nothing to derive from, and the call is refused.
    EXPECT_EQ(OPRT_INVALID_PARM, kavo_tls_psk_derive(in, id, key));

    std::string uuid = "uuid-abcdef";
    std::string auth = "authkey-123456";
    kavo_tls_set_psk_info(uuid.c_str(), auth.c_str());
    uuid.assign(uuid.size(), 'X');  // the caller's buffers may change afterwards
    auth.assign(auth.size(), 'Y');
    ASSERT_EQ(0, kavo_tls_psk_derive(in, id, key));
    uint8_t md5_uuid[16];
    uint8_t md5_auth[16];
    // The digests are taken from literals because the strings have been overwritten by now. The
    // lengths 11 and 14 leave out the NUL.
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>("uuid-abcdef"), 11, md5_uuid);
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>("authkey-123456"), 14, md5_auth);
    EXPECT_EQ(1, id[0]);
    // The checked identity layout is the byte 1 at offset 0, 16 random bytes at 2 to 17, the
    // uuid's MD5 at 18 to 33 and the auth key's at 34 to 49.
    EXPECT_EQ(0, memcmp(id + 18, md5_uuid, 16));
    EXPECT_EQ(0, memcmp(id + 34, md5_auth, 16));

    uint8_t id2[KAVO_TLS_PSK_ID_LEN];
    uint8_t key2[KAVO_TLS_PSK_KEY_LEN];
    // The same input is used again, so any difference in the identity or key comes from the fresh
    // random part.
    ASSERT_EQ(0, kavo_tls_psk_derive(in, id2, key2));
    EXPECT_NE(0, memcmp(id + 2, id2 + 2, 16));  // fresh random part
    EXPECT_NE(0, memcmp(key, key2, sizeof(key)));
    // No TearDown runs for a plain TEST, so the PSK info is cleared by hand for whatever runs
    // next.
    kavo_tls_set_psk_info(nullptr, nullptr);
}

}  // namespace
