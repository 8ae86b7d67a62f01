// UDP relay (see kavo_p2p_udp_relay.h): the UDP handle under the shared
// relay socket machine, the filter on the datagram's source, and the UDP
// session over the shared session machine.
#include "kavo_p2p_udp_relay.h"

#include <uv.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kavo_p2p_log.h"
#include "kavo_p2p_mem.h"
#include "kavo_p2p_misc.h"
#include "kavo_p2p_sockaddr.h"
#include "kavo_relay_core.h"

// Carries relay traffic over a libuv UDP handle that two shared machines drive through tables of
// functions. The socket machine opens, writes and stops the handle through kUdpOps; the session
// machine creates, frees and uses sockets through kPathOps, whose entries lead back to the public
// socket functions. An arriving datagram lands in rx, passes the source and length checks in
// on_recv, then goes by its root TLV type to the handshake step, the heartbeat step or the owner's
// on_data. Both opening routes set the server address before reading starts, because on_recv
// compares each source with it.
struct kavo_udp_socket {
    relay_sock core; // first: the machine's callbacks hand it back
    // Allocated apart from the socket because uv_close finishes on a later loop turn, when
    // kavo_udp_socket_free has already freed the socket.
    uv_udp_t *udp;
    kavo_p2p_sockaddr server;
    // Kept in step with server by set_server and printed with the same last argument as in
    // on_recv, so strcmp can match the two texts.
    char server_text[64];
    // One buffer serves every receive. A root TLV with its 4-byte header fits up to length 4092; a
    // longer one arrives cut and fails the length check in on_recv.
    uint8_t rx[4096];
};

struct kavo_udp_session {
    relay_path path; // first: freed through it
};

namespace {

const char *const kSrc = "src/kavo_udp_relay";
// Atomic, so sessions created on different threads get different numbers; the first is 1.
std::atomic<int> g_session_numbers{0};

kavo_udp_socket *udp_of(relay_sock *s) { return reinterpret_cast<kavo_udp_socket *>(s); }

// Ignores the suggested size and lends rx each time. This works because libuv delivers one
// datagram to on_recv before it asks for the next buffer.
void on_alloc(uv_handle_t *h, size_t, uv_buf_t *buf)
{
    auto *u = static_cast<kavo_udp_socket *>(h->data);
    *buf = uv_buf_init(reinterpret_cast<char *>(u->rx), sizeof u->rx);
}

void on_recv(uv_udp_t *h, ssize_t nread, const uv_buf_t *buf, const sockaddr *addr, unsigned)
{
    auto *u = static_cast<kavo_udp_socket *>(h->data);
    // libuv reports "nothing left to read" as nread 0 with a null address and errors as a negative
    // nread. Both end here without telling the machine, as does an empty datagram.
    if (!u || nread <= 0 || !addr) {
        return;
    }
    kavo_p2p_sockaddr src;
    if (kavo_p2p_sockaddr_from_os(&src, addr) != 0 || src.family != u->server.family) {
        return;
    }
    char text[64];
    kavo_p2p_sockaddr_print(&src, text, sizeof text, 0);
    if (std::strcmp(text, u->server_text) != 0) {
        return; // not the relay's address
    }
    // A differing port is only noted here, because handshakes and heartbeats are accepted from any
    // port of the relay's address.
    const bool same_port = kavo_p2p_sockaddr_get_port(&src) == kavo_p2p_sockaddr_get_port(&u->server);
    relay_sock *s = &u->core;
    const auto *p = reinterpret_cast<const uint8_t *>(buf->base);
    const size_t n = static_cast<size_t>(nread);
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "udp socket recv success [%4d] < ----------\n", static_cast<int>(n));
    // Too short for the type and length fields. This is reported to the machine as an error,
    // whereas an incomplete TLV below is merely dropped.
    if (n < 4) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "invalid udp header [4B]\n");
        relay_sock_on_error(s);
        return;
    }
    uint16_t type = 0;
    uint16_t length = 0;
    root_tlv_read_tl(p, &type, &length);
    // With length 100 the datagram needs at least 104 bytes. Extra bytes after the TLV are
    // tolerated and stay counted in n.
    if (4u + length > n) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "not enough data for whole root TLV\n");
        return;
    }
    // These two types are handled whatever complete_st is. Other types arriving before it is 1 are
    // dropped without a log line.
    if (type == RELAY_TLV_HANDSHAKE) {
        relay_sock_on_handshake(s, p, n);
    } else if (type == RELAY_TLV_HEARTBEAT) {
        relay_sock_on_heartbeat(s);
    } else if (!same_port) {
        // Relay data is taken only from the port the relay was reached on.
        KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "udp data from another port of the relay dropped\n");
    } else if (s->complete_st == 1) {
        // The callback gets the whole datagram, header included. The bytes lie in rx, so they must
        // be used or copied before the next receive.
        s->cfg.on_data(s->cfg.user, u, p, n); // last: the callback may free the session
    }
}

int start_reading(kavo_udp_socket *u)
{
    if (uv_udp_recv_start(u->udp, on_alloc, on_recv) != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "failed to start udp read\n");
        return 1;
    }
    // Set before the descriptor check, so that if the check fails udp_stop_reading still knows
    // there is a receive to stop.
    u->core.reading = 1;
    // The descriptor exists by now because udp_open has bound the handle; uv_udp_init alone
    // creates no socket.
    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<uv_handle_t *>(u->udp), &fd) != 0 || fd < 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "invalid udp fileno, ret = %d, %d\n", -1, fd);
        return 1;
    }
    u->core.fd = fd;
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "udp socket create, fd = %d\n", fd);
    return 0;
}

void set_server(kavo_udp_socket *u, const kavo_p2p_sockaddr *a)
{
    kavo_p2p_sockaddr_copy(&u->server, a);
    kavo_p2p_sockaddr_print(&u->server, u->server_text, sizeof u->server_text, 0);
}

int udp_open(relay_sock *s)
{
    kavo_udp_socket *u = udp_of(s);
    u->udp = static_cast<uv_udp_t *>(kavo_p2p_calloc(sizeof(uv_udp_t)));
    if (!u->udp || uv_udp_init(s->cfg.loop, u->udp) != 0) {
        // A handle that failed to initialise never joined the loop, so it is freed directly. The
        // null pointer then makes later checks of udp skip it.
        std::free(u->udp);
        u->udp = nullptr;
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "malloc & memset(0) uv_udp_t failed\n");
        return 1;
    }
    u->udp->data = u;
    kavo_p2p_sockaddr bind_addr;
    // The resolver hands udp_resolved an IPv6 address, so that route binds the IPv6 wildcard. Port
    // 0 lets the system pick a local port.
    kavo_p2p_sockaddr_parse(&bind_addr, s->cfg.resolve ? "::" : "0.0.0.0", 0);
    const int rc = uv_udp_bind(u->udp, &bind_addr.os.addr, 0);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "uv_udp_bind %s failed, ret = %d, %s\n", s->cfg.resolve ? "IPV6" : "IPV4",
                     rc, uv_strerror(rc));
        return 1;
    }
    // On this route the server is still unknown; udp_resolved later sets it, starts reading and
    // reports the outcome.
    if (s->cfg.resolve) {
        return relay_sock_resolve(s);
    }
    kavo_p2p_sockaddr server;
    if (kavo_p2p_sockaddr_parse(&server, s->cfg.host, s->cfg.port) != 0) {
        return 1;
    }
    set_server(u, &server);
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "udp sock to %s:%d\n", s->cfg.host, s->cfg.port);
    if (start_reading(u) != 0) {
        return 1;
    }
    // UDP has no connection to wait for, so a numeric host counts as connected once reading has
    // started.
    relay_sock_set_connected(s, 1);
    return 0;
}

void udp_resolved(relay_sock *s, const sockaddr_in6 *addr)
{
    kavo_udp_socket *u = udp_of(s);
    kavo_p2p_sockaddr server;
    if (!addr || kavo_p2p_sockaddr_from_os(&server, reinterpret_cast<const sockaddr *>(addr)) != 0) {
        relay_sock_set_connected(s, 0);
        return;
    }
    set_server(u, &server);
    // start_reading returns 0 on success, so the comparison turns it into the 1 or 0 that the
    // machine expects.
    relay_sock_set_connected(s, start_reading(u) == 0);
}

int udp_write(relay_sock *s, const uint8_t *data, size_t len)
{
    kavo_udp_socket *u = udp_of(s);
    // Until set_server has run, server is still zeroed from allocation, so a send before
    // resolution finishes is refused here.
    if (!u->udp || !kavo_p2p_sockaddr_is_valid(&u->server)) {
        return KAVO_RELAY_EINVAL;
    }
    uv_buf_t b = uv_buf_init(reinterpret_cast<char *>(const_cast<uint8_t *>(data)), static_cast<unsigned>(len));
    // Sends at once or fails, for instance with UV_EAGAIN, and queues nothing, so data need only
    // live for this call. The byte count becomes 0; a negative libuv code is passed on.
    const int rc = uv_udp_try_send(u->udp, &b, 1, &u->server.os.addr);
    return rc >= 0 ? 0 : rc; // a refused datagram is lost
}

void udp_stop_reading(relay_sock *s)
{
    kavo_udp_socket *u = udp_of(s);
    if (u->udp && s->reading) {
        uv_udp_recv_stop(u->udp);
    }
    s->reading = 0;
}

const relay_sock_ops kUdpOps = {"udp", "UDP", udp_open, udp_resolved, udp_write, udp_stop_reading, 1, SOCK_DGRAM};

int path_sock_create(const kavo_relay_socket_cfg *cfg, void **out)
{
    // Stays null if creation fails, so the session machine never receives a stray pointer.
    kavo_udp_socket *sock = nullptr;
    const int rc = kavo_udp_socket_create(cfg, &sock);
    *out = sock;
    return rc;
}
void path_sock_free(void *sock) { kavo_udp_socket_free(static_cast<kavo_udp_socket *>(sock)); }
int path_sock_send(void *sock, const uint8_t *data, size_t len)
{
    return kavo_udp_socket_send(static_cast<kavo_udp_socket *>(sock), data, len);
}
int path_sock_info(const void *sock, kavo_relay_info *out)
{
    return kavo_udp_socket_get_info(static_cast<const kavo_udp_socket *>(sock), out);
}

const relay_path_ops kPathOps = {"udp", "UDP", KAVO_RELAY_TRANSPORT_UDP, path_sock_create, path_sock_free,
                                 path_sock_send, path_sock_info};

// Maps a null session to a null path, leaving the relay_path functions to answer for it.
relay_path *path_of(kavo_udp_session *s) { return s ? &s->path : nullptr; }
const relay_path *path_of(const kavo_udp_session *s) { return s ? &s->path : nullptr; }

} // namespace

int kavo_udp_socket_create(const kavo_udp_socket_cfg *cfg, kavo_udp_socket **out)
{
    // Both callbacks are required up front because on_recv calls on_data without checking it. On
    // this return *out is left untouched; later failures leave it null.
    if (!cfg || !out || !cfg->on_status || !cfg->on_data) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "!cfg || !sock\n");
        return KAVO_RELAY_ENOMEM;
    }
    *out = nullptr;
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "create udp sock to: [%s:%d]\n", cfg->host, cfg->port);
    auto *u = static_cast<kavo_udp_socket *>(kavo_p2p_calloc(sizeof(kavo_udp_socket)));
    if (!u) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "malloc & memset(0) failed\n");
        return KAVO_RELAY_ENOMEM;
    }
    if (relay_sock_init(&u->core, &kUdpOps, cfg) != KAVO_RELAY_OK) {
        std::free(u);
        return KAVO_RELAY_ENOMEM;
    }
    *out = u;
    return KAVO_RELAY_OK;
}

void kavo_udp_socket_free(kavo_udp_socket *sock)
{
    if (!sock) {
        return;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "udp sock destroy\n");
    // Reading stops and data is cleared before the close, so no callback can reach the socket once
    // it is freed.
    udp_stop_reading(&sock->core);
    if (sock->udp) {
        sock->udp->data = nullptr;
        uv_close(reinterpret_cast<uv_handle_t *>(sock->udp), kavo_p2p_misc_release_uv_handle);
    }
    relay_sock_fini(&sock->core);
    std::free(sock);
}

int kavo_udp_socket_send(kavo_udp_socket *sock, const uint8_t *data, size_t length)
{
    if (!sock || !data || length == 0) {
        return KAVO_RELAY_EINVAL;
    }
    return udp_write(&sock->core, data, length);
}

// Also halts handshakes and heartbeats, since they arrive through the same on_recv. Stopping twice
// succeeds, and the reading flag changes only on success.
int kavo_udp_socket_read_stop(kavo_udp_socket *sock)
{
    if (!sock || !sock->udp) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "stop udp read with invalid params\n");
        return -1;
    }
    const int rc = uv_udp_recv_stop(sock->udp);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "stop udp read failed: %d\n", rc);
        return -1;
    }
    sock->core.reading = 0;
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "stop udp [%d] read success\n", sock->core.fd);
    return 0;
}

int kavo_udp_socket_read_resume(kavo_udp_socket *sock)
{
    if (!sock || !sock->udp) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "resume udp read with invalid params\n");
        return -1;
    }
    // libuv answers UV_EALREADY if the handle is already receiving, so a second resume returns -1
    // while reading stays 1.
    const int rc = uv_udp_recv_start(sock->udp, on_alloc, on_recv);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "start udp read failed: %d\n", rc);
        return -1;
    }
    sock->core.reading = 1;
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "resume udp [%d] read success\n", sock->core.fd);
    return 0;
}

int kavo_udp_socket_get_info(const kavo_udp_socket *sock, kavo_relay_info *out)
{
    if (!sock || !out) {
        return KAVO_RELAY_EINVAL;
    }
    *out = sock->core.info;
    return KAVO_RELAY_OK;
}

int kavo_udp_socket_state(const kavo_udp_socket *sock) { return sock ? sock->core.state : -1; }

int kavo_udp_session_create(const kavo_udp_session_cfg *cfg, kavo_udp_session **out)
{
    if (!out) {
        return KAVO_RELAY_ENOMEM;
    }
    // The session number is taken before relay_path_new runs, so a failed creation still uses one
    // up.
    int rc = KAVO_RELAY_OK;
    *out = static_cast<kavo_udp_session *>(
        relay_path_new(sizeof(kavo_udp_session), &kPathOps, cfg, ++g_session_numbers, &rc));
    return rc;
}

void kavo_udp_session_free(kavo_udp_session *s) { relay_path_free(path_of(s)); }

int kavo_udp_session_send(kavo_udp_session *s, const uint8_t *data, size_t length)
{
    return relay_path_send(path_of(s), data, length);
}

int kavo_udp_session_set_user_data(kavo_udp_session *s, void *user) { return relay_path_set_user(path_of(s), user); }

void *kavo_udp_session_get_user_data(const kavo_udp_session *s) { return relay_path_user(path_of(s)); }

int kavo_udp_session_get_info(const kavo_udp_session *s, kavo_relay_session_info *out)
{
    return relay_path_get_info(path_of(s), out);
}

// Acts only on the socket the path has currently selected, and returns -1 while there is none.
int kavo_udp_session_read_stop(kavo_udp_session *s)
{
    auto *sock = static_cast<kavo_udp_socket *>(s ? relay_path_selected_sock(&s->path) : nullptr);
    return sock ? kavo_udp_socket_read_stop(sock) : -1;
}

int kavo_udp_session_read_resume(kavo_udp_session *s)
{
    auto *sock = static_cast<kavo_udp_socket *>(s ? relay_path_selected_sock(&s->path) : nullptr);
    return sock ? kavo_udp_socket_read_resume(sock) : -1;
}

int kavo_udp_session_state(const kavo_udp_session *s) { return relay_path_state(path_of(s)); }
