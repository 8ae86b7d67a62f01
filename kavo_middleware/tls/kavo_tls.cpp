// TLS client: mbedtls client sessions over connected sockets.
#include "kavo_tls.h"
#include "kavo_tls_internal.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <mbedtls/debug.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>

#include "mem_pool.h"
#include "tls_ca_hooks.h"
#include "uni_log.h"
#include "uni_mutex.h"
#include "uni_network.h"
#include "uni_system.h"

struct kavo_tls_session {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt chain;
    int socket;
    int timeout;  // seconds
    MutexHandle write_mutex;
    MutexHandle read_mutex;
    char host[256];
    // Handshake records not yet sent: a flight (key exchange, change
    // cipher spec, finished) leaves in one send when the handshake next
    // waits for the server or ends, one segment instead of one per record.
    unsigned char flight[1024];
    size_t flight_len;
    bool contexts_ready;
    bool handshake_failed;  // the host's CA is fetched again after disconnect
};

namespace {

// The cloud's cipher suites, offered in this order while the certificate
// loaded flag is 1.
const int kCloudSuites[] = {
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA,       // 0xC013
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256,    // 0xC027
    MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA256,          // 0x00AE
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,  // 0xC02B
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA,     // 0xC009
    0,
};

// Key exchange groups, fastest first. The library's default list starts
// with secp521r1, which a server that follows the client's order then
// picks: several times the cost of x25519 or secp256r1 on every handshake.
// The key exchange is most of a handshake's computing, and the library's
// x25519 takes some 15 % less than its secp256r1 (key and shared secret:
// 1.7 against 2.0 ms on the bench host).
const mbedtls_ecp_group_id kCurves[] = {
    MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_SECP384R1,
    MBEDTLS_ECP_DP_SECP521R1,  MBEDTLS_ECP_DP_NONE,
};

struct Settings {
    std::mutex mu;
    std::string uuid;
    std::string auth_key;
    // The configured root certificates, each in DER: a PEM root is
    // decoded once here, not on every connect.
    std::vector<std::vector<uint8_t>> root_ca;
};

Settings& Cfg()
{
    static Settings s;
    return s;
}

std::atomic<int> g_load_cert{1};

// Full-range bytes from the OS CSPRNG.
int TlsRandom(void* /*ctx*/, unsigned char* buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(buf + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

void TlsDebug(void* /*ctx*/, int /*level*/, const char* /*file*/, int line, const char* str)
{
    LogDirectOutput("%s %d:%s", "", line, str);
}

int SendAll(int fd, const unsigned char* buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        int ret = unw_send(fd, buf + done, len - done);
        if (ret < 0) {
            int err = errno;
            if (err == EINTR) continue;
            PR_ERR("unw_send error ret %d, errno %d", ret, err);
            return MBEDTLS_ERR_NET_SEND_FAILED;
        }
        done += static_cast<size_t>(ret);
    }
    return 0;
}

// Sends the held handshake records; 0 or a TLS error.
int FlushFlight(kavo_tls_session* h)
{
    if (h->flight_len == 0) return 0;
    int ret = SendAll(h->socket, h->flight, h->flight_len);
    h->flight_len = 0;
    return ret;
}

int SocketSendCb(void* ctx, const unsigned char* buf, size_t len)
{
    auto* h = static_cast<kavo_tls_session*>(ctx);
    if (h->flight_len + len > sizeof(h->flight)) {
        int ret = FlushFlight(h);
        if (ret != 0) return ret;
    }
    if (len > sizeof(h->flight)) {
        int ret = SendAll(h->socket, buf, len);
        return ret != 0 ? ret : static_cast<int>(len);
    }
    memcpy(h->flight + h->flight_len, buf, len);
    h->flight_len += len;
    return static_cast<int>(len);
}

int SocketRecvCb(void* ctx, unsigned char* buf, size_t len)
{
    auto* h = static_cast<kavo_tls_session*>(ctx);
    int flushed = FlushFlight(h);  // the server answers only a whole flight
    if (flushed != 0) return flushed;
    int was_blocking = unw_is_blocking(h->socket);
    if (was_blocking == 1) unw_set_blocking(h->socket, 0);
    int ret;
    int ready = unw_wait_readable(h->socket, static_cast<uint32_t>(h->timeout) * 1000u);
    if (ready <= 0) {
        PR_ERR("select fail.%d", ready);
        ret = -1;
    } else {
        ret = unw_recv(h->socket, buf, len);
        if (ret < 0) {
            int err = errno;
            PR_ERR("unw_recv error ret %d, errno %d", ret, err);
            ret = (err == EAGAIN || err == EINTR) ? MBEDTLS_ERR_SSL_WANT_READ
                                                  : MBEDTLS_ERR_NET_RECV_FAILED;
        }
    }
    if (was_blocking == 1) unw_set_blocking(h->socket, 1);
    return ret;
}

void InstallPsk(mbedtls_ssl_config* conf)
{
    uint8_t input[KAVO_TLS_PSK_INPUT_LEN];
    uint8_t identity[KAVO_TLS_PSK_ID_LEN];
    uint8_t key[KAVO_TLS_PSK_KEY_LEN];
    if (TlsRandom(nullptr, input, sizeof(input)) == 0 &&
        kavo_tls_psk_derive(input, identity, key) == 0) {
        int ret = mbedtls_ssl_conf_psk(conf, key, sizeof(key), identity, sizeof(identity));
        if (ret != 0) PR_ERR("mbedtls_ssl_conf_psk Fail. 0x%x", -ret);
    }
    // Without uuid and auth key no pre-shared key exists and the library
    // leaves the PSK suite out of the offer.
    mbedtls_platform_zeroize(input, sizeof(input));
    mbedtls_platform_zeroize(identity, sizeof(identity));
    mbedtls_platform_zeroize(key, sizeof(key));
}

// Root certificate(s) of the configuration, then the CA that the camera
// cloud services keep for this host.
int LoadChain(kavo_tls_session* h)
{
    std::vector<std::vector<uint8_t>> roots;
    {
        std::lock_guard<std::mutex> lk(Cfg().mu);
        roots = Cfg().root_ca;
    }
    for (const auto& der : roots) {
        int ret = mbedtls_x509_crt_parse_der(&h->chain, der.data(), der.size());
        if (ret != 0) {
            PR_ERR("cert parse fail. ret: %x", -ret);
            return ret;
        }
    }
    cloud_append_ca_for_url(&h->chain, h->host);
    mbedtls_ssl_conf_ca_chain(&h->conf, &h->chain, nullptr);
    return 0;
}

int Configure(kavo_tls_session* h, int load_cert)
{
    mbedtls_ssl_init(&h->ssl);
    mbedtls_ssl_config_init(&h->conf);
    mbedtls_x509_crt_init(&h->chain);
    h->contexts_ready = true;

    static std::once_flag debug_once;
    std::call_once(debug_once, [] { mbedtls_debug_set_threshold(1); });
    mbedtls_ssl_conf_dbg(&h->conf, TlsDebug, nullptr);
    mbedtls_ssl_conf_rng(&h->conf, TlsRandom, nullptr);

    int ret = mbedtls_ssl_config_defaults(&h->conf, MBEDTLS_SSL_IS_CLIENT,
                                          MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        PR_ERR("mbedtls_ssl_config_defaults Fail. %x %d", -ret, ret);
        return ret;
    }
    mbedtls_ssl_conf_min_version(&h->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_curves(&h->conf, kCurves);
    mbedtls_ssl_conf_authmode(&h->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    InstallPsk(&h->conf);
    ret = LoadChain(h);
    if (ret != 0) return ret;
    if (load_cert == 1) mbedtls_ssl_conf_ciphersuites(&h->conf, kCloudSuites);

    ret = mbedtls_ssl_setup(&h->ssl, &h->conf);
    if (ret != 0) {
        PR_ERR("mbedtls_ssl_setup Fail. 0x%x", -ret);
        return ret;
    }
    ret = mbedtls_ssl_set_hostname(&h->ssl, h->host);
    if (ret != 0) {
        PR_ERR("mbedtls_ssl_set_hostname Fail. 0x%x", -ret);
        return ret;
    }
    return 0;
}

int Handshake(kavo_tls_session* h)
{
    for (;;) {
        int ret = mbedtls_ssl_handshake(&h->ssl);
        if (ret == 0) return 0;
        if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
        // Any other result, certificate errors included, ends the handshake.
        PR_ERR("mbedtls_ssl_handshake returned %x %d", -ret, ret);
        return ret;
    }
}

}  // namespace

int kavo_tls_psk_inputs(std::string* uuid, std::string* auth_key)
{
    std::lock_guard<std::mutex> lk(Cfg().mu);
    if (Cfg().uuid.empty() || Cfg().auth_key.empty()) return OPRT_INVALID_PARM;
    *uuid = Cfg().uuid;
    *auth_key = Cfg().auth_key;
    return OPRT_OK;
}

int kavo_tls_random(void* ctx, unsigned char* buf, size_t len)
{
    return TlsRandom(ctx, buf, len);
}

extern "C" int kavo_tls_init(void)
{
    return OPRT_OK;
}

extern "C" void kavo_tls_set_psk_info(const char* uuid, const char* auth_key)
{
    std::lock_guard<std::mutex> lk(Cfg().mu);
    Cfg().uuid = uuid ? uuid : "";
    Cfg().auth_key = auth_key ? auth_key : "";
}

extern "C" int kavo_tls_set_verify_mode(int mode)
{
    if (mode != KAVO_TLS_VERIFY_REQUIRED) {
        PR_ERR("tls cert verify mode:%d refused, verification stays required", mode);
    }
    return KAVO_TLS_VERIFY_REQUIRED;
}

extern "C" void kavo_tls_set_load_cert(int flag)
{
    PR_DEBUG("set cert loaded:%d", flag);
    g_load_cert.store(flag);
}

extern "C" int kavo_tls_set_root_ca(const uint8_t* buf, size_t len)
{
    std::vector<std::vector<uint8_t>> roots;
    if (buf != nullptr && len > 0) {
        std::vector<uint8_t> copy(buf, buf + len);
        // PEM text must reach the parser NUL-terminated.
        static const char kPem[] = "-----BEGIN";
        if (len >= sizeof(kPem) - 1 && memcmp(buf, kPem, sizeof(kPem) - 1) == 0 &&
            copy.back() != 0) {
            copy.push_back(0);
        }
        mbedtls_x509_crt parsed;
        mbedtls_x509_crt_init(&parsed);
        int ret = kavo_tls_crt_parse(&parsed, copy.data(), copy.size());
        for (const mbedtls_x509_crt* c = &parsed; ret == 0 && c != nullptr && c->raw.p != nullptr;
             c = c->next) {
            roots.emplace_back(c->raw.p, c->raw.p + c->raw.len);
        }
        mbedtls_x509_crt_free(&parsed);
        if (ret != 0) {
            PR_ERR("cert parse fail. ret: %x", -ret);
            return ret;
        }
    }
    std::lock_guard<std::mutex> lk(Cfg().mu);
    Cfg().root_ca.swap(roots);
    return OPRT_OK;
}

extern "C" int kavo_tls_crt_parse(mbedtls_x509_crt* chain, const uint8_t* buf, size_t len)
{
    if (chain == nullptr || buf == nullptr || len == 0) return OPRT_INVALID_PARM;
    return mbedtls_x509_crt_parse(chain, buf, len);
}

extern "C" int kavo_tls_connect(kavo_tls_handle_t* handle, const char* host, int /*port*/,
                                int /*set_hostname*/, void* ctx, kavo_tls_send_fn send_fn,
                                kavo_tls_recv_fn recv_fn, int socket, int timeout_s)
{
    int load_cert = g_load_cert.exchange(1);
    if (handle == nullptr || host == nullptr) {
        PR_ERR("NULL Input");
        return OPRT_INVALID_PARM;
    }
    if (ctx == nullptr || send_fn == nullptr || recv_fn == nullptr) {
        PR_ERR("custom net ctx must be set");
        return OPRT_COM_ERROR;
    }
    if (socket < 0 || timeout_s <= 0) {
        PR_ERR("NULL Input");
        return OPRT_INVALID_PARM;
    }
    uint64_t t0 = GetMonotonicMs();
    auto* h = static_cast<kavo_tls_session*>(Malloc(sizeof(kavo_tls_session)));
    if (h == nullptr) {
        PR_ERR("malloc fails");
        return OPRT_MALLOC_FAILED;
    }
    memset(h, 0, sizeof(*h));
    int ret = CreateMutexAndInit(&h->write_mutex);
    if (ret != 0) {
        PR_ERR("mutex create Fail. %d", ret);
        Free(h);
        return ret;
    }
    ret = CreateMutexAndInit(&h->read_mutex);
    if (ret != 0) {
        PR_ERR("read_mutex create Fail. %d", ret);
        MutexRelease(h->write_mutex);
        Free(h);
        return ret;
    }
    strncpy(h->host, host, sizeof(h->host) - 1);
    *handle = h;

    ret = Configure(h, load_cert);
    if (ret != 0) return ret;

    h->socket = socket;
    h->timeout = timeout_s;
    unw_set_sock_timeout(socket, static_cast<uint32_t>(timeout_s) * 1000u, 1);
    // Every record goes out in one send; Nagle would hold back the small
    // handshake flights (and the last segment of each write) until the
    // peer's delayed ACK, some 40 ms a round trip.
    if (unw_disable_nagle(socket) != 0) PR_DEBUG("TCP_NODELAY not set on sock(%d)", socket);
    mbedtls_ssl_set_bio(&h->ssl, h, SocketSendCb, SocketRecvCb, nullptr);

    uint64_t t1 = GetMonotonicMs();
    ret = Handshake(h);
    // The last flight, or the alert that ends a failed handshake.
    int flushed = FlushFlight(h);
    if (ret == 0) ret = flushed;
    uint64_t t2 = GetMonotonicMs();
    if (ret == 0) {
        uint32_t flags = mbedtls_ssl_get_verify_result(&h->ssl);
        if (flags != 0) {
            PR_ERR("mbedtls_ssl_get_verify_result flag %x", flags);
            ret = MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;
        }
    }
    if (ret != 0) {
        h->handshake_failed = true;
        return ret;
    }
    uint64_t t3 = GetMonotonicMs();
    mbedtls_ssl_set_bio(&h->ssl, ctx, send_fn, recv_fn, nullptr);
    PR_INFO("sock(%d) Suit:%s Cost:%llu(setup)%llu(shake)%llu(verify)", socket,
            mbedtls_ssl_get_ciphersuite(&h->ssl), static_cast<unsigned long long>(t1 - t0),
            static_cast<unsigned long long>(t2 - t1), static_cast<unsigned long long>(t3 - t2));
    return OPRT_OK;
}

extern "C" int kavo_tls_write(kavo_tls_handle_t h, const uint8_t* data, uint32_t len)
{
    if (h == nullptr || data == nullptr || len == 0) {
        PR_ERR("Input Invalid");
        return OPRT_INVALID_PARM;
    }
    MutexLock(h->write_mutex);
    uint32_t done = 0;
    int result = 0;
    while (done < len) {
        int ret = mbedtls_ssl_write(&h->ssl, data + done, len - done);
        if (ret > 0) {
            done += static_cast<uint32_t>(ret);
            continue;
        }
        if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
        PR_ERR("mbedtls_ssl_write returned %d", ret);
        result = ret;
        break;
    }
    MutexUnlock(h->write_mutex);
    return result != 0 ? result : static_cast<int>(done);
}

extern "C" int kavo_tls_read(kavo_tls_handle_t h, uint8_t* buf, uint32_t len)
{
    if (h == nullptr || buf == nullptr || len == 0) return OPRT_INVALID_PARM;
    MutexLock(h->read_mutex);
    int ret = mbedtls_ssl_read(&h->ssl, buf, len);
    MutexUnlock(h->read_mutex);
    if (ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
    return ret;
}

extern "C" int kavo_tls_disconnect(kavo_tls_handle_t h)
{
    if (h == nullptr) return OPRT_INVALID_PARM;
    int ret = MutexLock(h->read_mutex);
    if (ret != 0) {
        PR_ERR("read_mutex lock err %d", ret);
        return ret;
    }
    if (h->contexts_ready) {
        mbedtls_x509_crt_free(&h->chain);
        mbedtls_ssl_free(&h->ssl);
        mbedtls_ssl_config_free(&h->conf);
    }
    MutexUnlock(h->read_mutex);
    MutexRelease(h->read_mutex);
    MutexRelease(h->write_mutex);
    bool refresh = h->handshake_failed;
    std::string host = h->host;
    Free(h);
    PR_DEBUG("KAVO_TLS Disconnect Success");
    // Only now, with nothing of the failed session held, may the CA be
    // fetched again (that fetch is itself an HTTPS request).
    if (refresh) cloud_replace_ca(host.c_str());
    return OPRT_OK;
}
