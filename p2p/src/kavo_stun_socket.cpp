// STUN socket (see kavo_p2p_stun_sock.h): UDP handle, the Binding request
// through a STUN session, NAT64 resolution of the server, and the split of
// received datagrams between the session and the data callback.
#include "kavo_p2p_stun_sock.h"

#include <uv.h>

#include <cstdlib>
#include <cstring>

#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"
#include "kavo_p2p_stun_session.h"
#include "kavo_p2p_udp.h"

namespace {

// Each socket owns one UDP handle and one STUN session, and finds out the public address the
// server sees it under. Creation opens the handle, then the session, and sends a request at once,
// or after an IPv6 lookup of the server when bound to IPv6. The session sends through the same
// public send function as the caller's own data. Replies come back through the receive callback,
// and a new mapped address is stored before the status callback runs. Session and libuv callbacks
// reach the socket through user pointers, so it must outlive them.
const char *const kSrc = "src/kavo_stun_socket";
const size_t kRxSize = 2048;

} // namespace

struct kavo_p2p_stun_sock {
    kavo_p2p_stun_sock_cfg cfg;
    void *user;
    // Filled from the config text on IPv4, or by the lookup on IPv6, where it also serves as the
    // reference for NAT64 synthesis in kavo_p2p_stun_sock_send.
    kavo_p2p_sockaddr server;
    // Stays zeroed until the first response that carries an address.
    kavo_p2p_sockaddr mapped;
    uint8_t tsx_id[12];
    uv_udp_t *udp;
    kavo_p2p_lookup *resolver;
    kavo_p2p_stun_session *sess;
    // Request in flight, or null. The socket owns it: it is freed on completion, on a failed send
    // or in destroy.
    kavo_p2p_stun_req *binding;
    uint8_t rx[kRxSize];
};

namespace {

void free_template(kavo_p2p_stun_req *tmpl)
{
    if (tmpl) {
        kavo_p2p_stun_msg_clear(&tmpl->msg);
        std::free(tmpl);
    }
}

int send_binding(kavo_p2p_stun_sock *sock)
{
    if (sock->binding) {
        return 0; // one Binding request at a time
    }
    // The first ten id bytes name the socket, the last two the request.
    const uint16_t seq = static_cast<uint16_t>((sock->tsx_id[10] | sock->tsx_id[11] << 8) + 1);
    sock->tsx_id[10] = static_cast<uint8_t>(seq);
    sock->tsx_id[11] = static_cast<uint8_t>(seq >> 8);
    auto *tmpl = static_cast<kavo_p2p_stun_req *>(kavo_p2p_calloc(sizeof(kavo_p2p_stun_req)));
    if (!tmpl) {
        return KAVO_P2P_ENOMEM;
    }
    kavo_p2p_stun_msg_init(&tmpl->msg, KAVO_P2P_STUN_BINDING_REQUEST, KAVO_P2P_STUN_MAGIC, sock->tsx_id);
    kavo_p2p_sockaddr_copy(&tmpl->dst, &sock->server);
    // Set before the send so that a second call returns early while this request is pending. A
    // failed send takes it back and frees the template here; otherwise sess_on_request_complete or
    // destroy frees it.
    sock->binding = tmpl;
    const int rc = kavo_p2p_stun_session_send_request(sock->sess, sock, tmpl);
    if (rc != 0) {
        sock->binding = nullptr;
        free_template(tmpl);
    }
    return rc;
}

int sess_on_send(kavo_p2p_stun_session *sess, void *, const uint8_t *data, size_t len, const kavo_p2p_sockaddr *dst)
{
    auto *sock = static_cast<kavo_p2p_stun_sock *>(kavo_p2p_stun_session_get_user_data(sess));
    return kavo_p2p_stun_sock_send(sock, data, len, dst);
}

void sess_on_request_complete(kavo_p2p_stun_session *sess, void *, kavo_p2p_stun_req *tmpl, int status,
                              const kavo_p2p_stun_msg *resp, const kavo_p2p_sockaddr *)
{
    auto *sock = static_cast<kavo_p2p_stun_sock *>(kavo_p2p_stun_session_get_user_data(sess));
    // Clear the pointer before the template is freed, otherwise destroy would cancel and free it a
    // second time.
    if (tmpl == sock->binding) {
        sock->binding = nullptr;
    }
    free_template(tmpl);
    if (status != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kSrc, "sess_on_request_complete: status = %d\n", status);
        sock->cfg.on_status(sock, status);
        return;
    }
    const kavo_p2p_stun_attr_hdr *a = kavo_p2p_stun_msg_find_attr(resp, KAVO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0);
    if (!a) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "not get KAVO_P2P_STUN_ATTR_XOR_MAPPED_ADDR\n");
        // MAPPED-ADDRESS carries the same information without the XOR encoding and serves only as
        // the fallback.
        a = kavo_p2p_stun_msg_find_attr(resp, KAVO_P2P_STUN_ATTR_MAPPED_ADDR, 0);
    }
    if (!a) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kSrc, "sess_on_request_complete: status = %d, no mapped attr\n", status);
        // Status 0 means that the server answered. sock->mapped keeps its previous value, which is
        // empty if no address was ever learned.
        sock->cfg.on_status(sock, 0);
        return;
    }
    const kavo_p2p_sockaddr &mapped = reinterpret_cast<const kavo_p2p_stun_sockaddr_attr *>(a)->sockaddr;
    // kavo_p2p_sockaddr_cmp is used as an equality test here, nonzero for equal, unlike memcmp.
    // The callback therefore runs for the first address and for each change, while a repeated
    // address is dropped silently.
    if (!kavo_p2p_sockaddr_is_valid(&sock->mapped) || !kavo_p2p_sockaddr_cmp(&sock->mapped, &mapped)) {
        kavo_p2p_sockaddr_copy(&sock->mapped, &mapped);
        sock->cfg.on_status(sock, 0);
    }
}

// Gives the session the same short-term credential whatever it asks for. The strings are the
// socket's own copies, which create has terminated.
int get_cred(void *user, int, int, const kavo_p2p_str *, kavo_p2p_stun_cred *out)
{
    const auto *sock = static_cast<const kavo_p2p_stun_sock *>(user);
    kavo_p2p_stun_cred_short_term(out, sock->cfg.username, sock->cfg.password);
    return 0;
}

void on_alloc(uv_handle_t *h, size_t, uv_buf_t *buf)
{
    // One buffer per socket is enough because on_recv finishes with a datagram before libuv asks
    // for the next buffer. Whoever receives the bytes in on_rx_data must copy what it wants to
    // keep.
    auto *sock = static_cast<kavo_p2p_stun_sock *>(h->data);
    *buf = uv_buf_init(reinterpret_cast<char *>(sock->rx), kRxSize);
}

bool is_binding_response(const kavo_p2p_stun_sock *sock, const uint8_t *p, size_t n)
{
    // This check must come first, since the code below reads the type and the transaction id
    // straight from the header.
    if (kavo_p2p_stun_msg_check(p, n, KAVO_P2P_STUN_IS_DATAGRAM) != 0) {
        return false;
    }
    const uint16_t type = static_cast<uint16_t>(p[0] << 8 | p[1]);
    // The id starts at byte 8, after type, length and magic cookie. Only its first ten bytes are
    // compared, because the last two change with each request. A late answer to an earlier request
    // thus still goes to the session, and STUN traffic with other ids goes to the data callback.
    return (type == KAVO_P2P_STUN_BINDING_RESPONSE || type == KAVO_P2P_STUN_BINDING_ERROR_RESPONSE) &&
           std::memcmp(p + 8, sock->tsx_id, 10) == 0;
}

void on_recv(uv_udp_t *h, ssize_t nread, const uv_buf_t *buf, const sockaddr *addr, unsigned)
{
    auto *sock = static_cast<kavo_p2p_stun_sock *>(h->data);
    // libuv reports errors as a negative nread, and "nothing more to read" as 0 with a null
    // address. Empty datagrams are dropped here too.
    if (!sock || nread <= 0 || !addr) {
        return;
    }
    kavo_p2p_sockaddr src;
    if (kavo_p2p_sockaddr_from_os(&src, addr) != 0) {
        return;
    }
    const auto *p = reinterpret_cast<const uint8_t *>(buf->base);
    const size_t n = static_cast<size_t>(nread);
    if (is_binding_response(sock, p, n)) {
        size_t parsed = 0;
        kavo_p2p_stun_session_on_rx_pkt(sock->sess, nullptr, p, n, &parsed, &src);
    } else if (sock->cfg.on_rx_data) {
        sock->cfg.on_rx_data(sock, p, n, &src);
    }
}

void on_resolved(void *arg, int status, const addrinfo *res)
{
    auto *sock = static_cast<kavo_p2p_stun_sock *>(arg);
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "stun sock on nat64 discovery: status = %d\n", status);
    // The lookup is over, so destroy must not drop it again.
    sock->resolver = nullptr;
    for (const addrinfo *ai = res; ai; ai = ai->ai_next) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "query ip, type = %d(%d)\n", ai->ai_family, AF_INET6);
    }
    // A failed lookup short-circuits before sock->server is touched. The port comes from the
    // config, as the lookup was started with the host name alone.
    const bool found = status == 0 && kavo_p2p_lookup_first(res, AF_INET6, sock->cfg.port, &sock->server);
    if (found) {
        char text[64];
        KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "stun server: %s\n",
                     kavo_p2p_sockaddr_print(&sock->server, text, sizeof text,
                                             KAVO_P2P_SOCKADDR_PRINT_PORT | KAVO_P2P_SOCKADDR_PRINT_BRACKETS));
        send_binding(sock);
    } else {
        sock->cfg.on_status(sock, -1);
    }
}

int start_resolver(kavo_p2p_stun_sock *sock)
{
    // The Binding request has to wait for on_resolved, which fills in the server address and then
    // sends it.
    sock->resolver = kavo_p2p_lookup_start(sock->cfg.loop, sock->cfg.server, AF_INET6, on_resolved, sock, kSrc, "");
    return sock->resolver ? 0 : KAVO_P2P_ENOMEM;
}

int open_udp(kavo_p2p_stun_sock *sock)
{
    // On failure a handle that is already open stays in sock->udp, and create closes it through
    // kavo_p2p_stun_sock_destroy.
    sock->udp = kavo_p2p_udp_open(sock->cfg.loop, &sock->cfg.bind_addr, sock, kSrc);
    if (!sock->udp) {
        return KAVO_P2P_ENOMEM;
    }
    const int rc = uv_udp_recv_start(sock->udp, on_alloc, on_recv);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "uv_udp_recv_start failed, ret = %d\n", rc);
        return KAVO_P2P_ENOMEM;
    }
    return 0;
}

int open_session(kavo_p2p_stun_sock *sock)
{
    kavo_p2p_stun_session_cfg scfg;
    kavo_p2p_stun_session_cfg_default(&scfg);
    scfg.loop = sock->cfg.loop;
    scfg.on_send_msg = sess_on_send;
    scfg.on_request_complete = sess_on_request_complete;
    scfg.use_fingerprint = 1;
    if (kavo_p2p_stun_session_create(&scfg, &sock->sess) != 0) {
        return KAVO_P2P_ENOMEM;
    }
    // Must be set before the first request, because sess_on_send and sess_on_request_complete find
    // the socket only through it.
    kavo_p2p_stun_session_set_user_data(sock->sess, sock);
    const kavo_p2p_stun_cred_cb cb{sock, get_cred, nullptr};
    kavo_p2p_stun_session_set_credential(sock->sess, &cb);
    return 0;
}

} // namespace

void kavo_p2p_stun_sock_cfg_default(kavo_p2p_stun_sock_cfg *cfg)
{
    if (cfg) {
        // The zeroed config still lacks a loop and an on_status callback, and create rejects it
        // until the caller sets both.
        std::memset(cfg, 0, sizeof *cfg);
    }
}

int kavo_p2p_stun_sock_create(const kavo_p2p_stun_sock_cfg *cfg, kavo_p2p_stun_sock **out)
{
    if (!cfg || !out || !cfg->loop || !cfg->on_status) {
        return KAVO_P2P_EINVAL;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "create stun sock, server:%s:%d\n", cfg->server, cfg->port);
    // Zeroed memory matters: destroy relies on null members to tell what was opened, and an empty
    // mapped address means "not known yet".
    auto *sock = static_cast<kavo_p2p_stun_sock *>(kavo_p2p_calloc(sizeof(kavo_p2p_stun_sock)));
    if (!sock) {
        return KAVO_P2P_ENOMEM;
    }
    kavo_p2p_misc_random_bytes(sock->tsx_id, sizeof sock->tsx_id);
    sock->cfg = *cfg;
    // The text fields are fixed arrays that a caller may have filled to the last byte. Forcing a
    // terminator cuts such text by one character but keeps later string reads inside the array.
    sock->cfg.username[sizeof sock->cfg.username - 1] = '\0';
    sock->cfg.password[sizeof sock->cfg.password - 1] = '\0';
    sock->cfg.server[sizeof sock->cfg.server - 1] = '\0';
    int rc = open_udp(sock);
    if (rc == 0) {
        rc = open_session(sock);
    }
    // An IPv6 socket may sit behind NAT64, so its server address must come from an AAAA lookup.
    // Other sockets parse the text and send immediately.
    if (rc == 0 && cfg->bind_addr.family == AF_INET6) {
        rc = start_resolver(sock);
    } else if (rc == 0) {
        // A server text that is no IPv4 literal leaves the address empty: the
        // request then cannot be delivered and times out.
        kavo_p2p_sockaddr_parse(&sock->server, sock->cfg.server, sock->cfg.port);
        rc = send_binding(sock);
    }
    // Destroy copes with a half-built socket, so every failure ends here. Codes other than
    // KAVO_P2P_EINVAL are folded into KAVO_P2P_ENOMEM, and *out is written only on success.
    if (rc != 0) {
        kavo_p2p_stun_sock_destroy(sock);
        return rc == KAVO_P2P_EINVAL ? KAVO_P2P_EINVAL : KAVO_P2P_ENOMEM;
    }
    *out = sock;
    return 0;
}

int kavo_p2p_stun_sock_destroy(kavo_p2p_stun_sock *sock)
{
    if (!sock) {
        return 0;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "stun socket close\n");
    kavo_p2p_lookup_drop(sock->resolver); // its callback never runs
    sock->resolver = nullptr;
    kavo_p2p_udp_close(sock->udp);
    // From here on kavo_p2p_stun_sock_send refuses to send, even if the session calls it while
    // being torn down.
    sock->udp = nullptr;
    if (sock->binding) {
        // The session must let go of the request before its memory is freed, and this has to
        // happen while the session still exists.
        kavo_p2p_stun_session_cancel_request(sock->sess, sock->binding);
        free_template(sock->binding);
    }
    kavo_p2p_stun_session_destroy(sock->sess);
    std::free(sock);
    return 0;
}

void kavo_p2p_stun_sock_set_user_data(kavo_p2p_stun_sock *sock, void *user)
{
    if (sock) {
        sock->user = user;
    }
}

void *kavo_p2p_stun_sock_get_user_data(const kavo_p2p_stun_sock *sock) { return sock ? sock->user : nullptr; }

int kavo_p2p_stun_sock_send(kavo_p2p_stun_sock *sock, const uint8_t *data, size_t len, const kavo_p2p_sockaddr *dst)
{
    if (!sock || !data || !dst || !sock->udp) {
        return KAVO_P2P_EINVAL;
    }
    kavo_p2p_sockaddr to = *dst;
    // A destination of the socket's own family is used as it is. An IPv4 destination on an IPv6
    // socket is turned into a NAT64 address with the help of the resolved server address. IPv6
    // from an IPv4 socket is refused.
    if (dst->family != sock->cfg.bind_addr.family) {
        if (dst->family != AF_INET || sock->cfg.bind_addr.family != AF_INET6 ||
            kavo_p2p_sockaddr_synthesize_nat64(dst, &sock->server, &to) != 0) {
            return KAVO_P2P_EINVAL;
        }
    }
    kavo_p2p_udp_send(sock->udp, data, len, &to); // without an address the request times out
    return 0;
}

// On entry *count is the room in out, on return the number of addresses written. A usable bound
// address is the only result; otherwise the global interface addresses of the same family are
// listed.
int kavo_p2p_stun_sock_get_local_addrs(kavo_p2p_stun_sock *sock, kavo_p2p_sockaddr *out, unsigned *count)
{
    if (!sock || !out || !count || !sock->udp) {
        return KAVO_P2P_EINVAL;
    }
    sockaddr_storage os;
    int n = sizeof os;
    kavo_p2p_sockaddr bound;
    if (uv_udp_getsockname(sock->udp, reinterpret_cast<sockaddr *>(&os), &n) != 0 ||
        kavo_p2p_sockaddr_from_os(&bound, reinterpret_cast<const sockaddr *>(&os)) != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "stun sock get bound address failed\n");
        return KAVO_P2P_ENOMEM;
    }
    if (kavo_p2p_sockaddr_is_valid(&bound)) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "has bound address\n");
        // With no room nothing is written, *count stays 0 and the call still succeeds.
        if (*count > 0) {
            out[0] = bound;
            *count = 1;
        }
        return 0;
    }
    uv_interface_address_t *ifs = nullptr;
    int nifs = 0;
    unsigned found = 0;
    if (uv_interface_addresses(&ifs, &nifs) == 0) {
        for (int i = 0; i < nifs && found < *count; ++i) {
            kavo_p2p_sockaddr a;
            const auto *sa = reinterpret_cast<const sockaddr *>(&ifs[i].address);
            if (kavo_p2p_sockaddr_from_os(&a, sa) != 0 || a.family != bound.family ||
                kavo_p2p_misc_addr_scope(sa) != KAVO_P2P_SCOPE_GLOBAL) {
                continue;
            }
            kavo_p2p_sockaddr_set_port(&a, kavo_p2p_sockaddr_get_port(&bound));
            bool seen = false;
            for (unsigned k = 0; k < found; ++k) {
                seen = seen || kavo_p2p_sockaddr_cmp(&out[k], &a);
            }
            if (!seen) {
                out[found++] = a;
            }
        }
        uv_free_interface_addresses(ifs, nifs);
    }
    *count = found;
    return 0;
}

int kavo_p2p_stun_sock_get_addrs(kavo_p2p_stun_sock *sock, kavo_p2p_sockaddr *mapped, kavo_p2p_sockaddr *local)
{
    if (!sock || !mapped || !local) {
        return KAVO_P2P_EINVAL;
    }
    *mapped = sock->mapped;
    // Room for exactly one address, since local points to a single structure.
    unsigned n = 1;
    const int rc = kavo_p2p_stun_sock_get_local_addrs(sock, local, &n);
    if (rc != 0) {
        return rc;
    }
    // No interface address qualified, so the configured bind address is returned instead.
    if (n == 0) {
        *local = sock->cfg.bind_addr;
    }
    return 0;
}
