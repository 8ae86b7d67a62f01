// TCP relay (see kavo_p2p_tcp_relay.h): the TCP connection under the shared
// relay socket machine, queued writes with their pending-byte count, TLV
// reassembly from the stream, the data wrapper, and the TCP session over the
// shared session machine.
#include "kavo_p2p_tcp_relay.h"

#include <uv.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kavo_p2p_log.h"
#include "kavo_p2p_mem.h"
#include "kavo_p2p_misc.h"
#include "kavo_p2p_relay_stream.h"
#include "kavo_p2p_sockaddr.h"
#include "kavo_relay_core.h"

// One TCP connection to the relay server, driven by the shared machine in core through kTcpOps.
// libuv callbacks find this struct through the data pointer of the handle or connect request. That
// pointer becomes null once the socket lets go of them, which is how a late callback can tell that
// the struct is gone. tcp is null whenever no handle is open.
struct kavo_tcp_socket {
    relay_sock core; // first: the machine's callbacks hand it back
    uv_tcp_t *tcp;
    // Set only while a connect is in flight. on_connect frees the request, so the socket keeps
    // this pointer just to detach itself if it goes first.
    uv_connect_t *connecting;
    kavo_p2p_sockaddr server;
    // Bytes handed to uv_write and not yet reported as written, counted after encoding, so wrapper
    // bytes are included.
    long pending;
    int in_read; // inside the read callback: a free waits for its end
    int dead;
    kavo_relay_stream stream;
    uint8_t rx[1024];
};

// The session adds no state of its own: relay_path_new allocates the whole struct and the shared
// path code works on its first member.
struct kavo_tcp_session {
    relay_path path; // first: freed through it
};

namespace {

const char *const kSrc = "src/kavo_tcp_relay";
// Shared by all TCP sessions and atomic, so sessions created on different threads still get
// distinct numbers.
std::atomic<int> g_session_numbers{0};

// Request and payload in one allocation, so a single free in on_write releases both. req has to
// stay the first member, because on_write casts the uv_write_t pointer back to WriteReq.
struct WriteReq {
    uv_write_t req;
    size_t length;
    uint8_t bytes[1]; // `length` bytes follow
};

// Valid only because core is the first member of kavo_tcp_socket, which gives both the same
// address.
kavo_tcp_socket *tcp_of(relay_sock *s) { return reinterpret_cast<kavo_tcp_socket *>(s); }

void close_handle(kavo_tcp_socket *t)
{
    if (t->tcp) {
        // uv_close completes later, and cancelled write callbacks still run before the handle is
        // released. With data set to null they no longer reach a socket that may already be freed.
        t->tcp->data = nullptr;
        uv_close(reinterpret_cast<uv_handle_t *>(t->tcp), kavo_p2p_misc_release_uv_handle);
        t->tcp = nullptr;
    }
    t->core.reading = 0;
}

// Called by the stream parser for each reassembled TLV. Handshake and heartbeat go to the shared
// machine; any other type is taken as data, but only once complete_st is 1, and is dropped before
// that.
int on_tlv(void *arg, const uint8_t *tlv, size_t len)
{
    auto *t = static_cast<kavo_tcp_socket *>(arg);
    relay_sock *s = &t->core;
    uint16_t type = 0;
    uint16_t length = 0;
    root_tlv_read_tl(tlv, &type, &length);
    if (type == RELAY_TLV_HANDSHAKE) {
        relay_sock_on_handshake(s, tlv, len);
    } else if (type == RELAY_TLV_HEARTBEAT) {
        relay_sock_on_heartbeat(s);
    } else if (s->complete_st == 1) {
        size_t n = 0;
        const uint8_t *data = relay_session_decode_tcp_data(&s->rs, tlv, len, &n);
        if (!data) {
            KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "decode tcp in kcp fail\n");
        } else {
            s->cfg.on_data(s->cfg.user, t, data, n); // may free the session and this socket
        }
    }
    // A free requested inside on_data only sets dead, so t is still readable here. The value tells
    // the parser that the socket is on its way out.
    return t->dead;
}

// One fixed buffer serves all reads, because on_read feeds the bytes to the parser before it
// returns. A TLV larger than the 1024 bytes simply arrives over several reads and is joined in
// t->stream.
void on_alloc(uv_handle_t *h, size_t, uv_buf_t *buf)
{
    auto *t = static_cast<kavo_tcp_socket *>(h->data);
    *buf = uv_buf_init(reinterpret_cast<char *>(t->rx), sizeof t->rx);
}

void on_read(uv_stream_t *h, ssize_t nread, const uv_buf_t *buf)
{
    auto *t = static_cast<kavo_tcp_socket *>(h->data);
    // In libuv a count of 0 means nothing to read right now, not end of stream; the end arrives as
    // a negative UV_EOF below.
    if (!t || nread == 0) {
        return;
    }
    if (nread < 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "tcp socket %d recv EOF or Error: %d(%s)\n", t->core.fd,
                     static_cast<int>(nread), uv_strerror(static_cast<int>(nread)));
        uv_read_stop(h);
        t->core.reading = 0;
        // in_read is 0 here, so a free made during this call takes effect at once. Nothing may
        // touch t afterwards.
        relay_sock_on_error(&t->core);
        return;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "tcp socket <<< [%4d]\n", static_cast<int>(nread));
    // From here until the flag is cleared, kavo_tcp_socket_free only marks the socket, since the
    // parser is still working on t->stream and t->rx.
    t->in_read = 1;
    const int rc = kavo_relay_stream_feed(&t->stream, reinterpret_cast<const uint8_t *>(buf->base),
                                          static_cast<size_t>(nread), on_tlv, t);
    t->in_read = 0;
    // Checked before rc, because on_tlv also returns non-zero for a dead socket and that is not a
    // stream error. in_read is already 0, so this second call to free really releases the memory.
    if (t->dead) {
        kavo_tcp_socket_free(t);
        return;
    }
    if (rc != 0) {
        // A TLV longer than the reassembly buffer: the stream cannot be
        // followed any more, so the connection is dropped.
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "tcp socket %d stream error: TLV over %d bytes\n", t->core.fd,
                     RELAY_STREAM_SIZE);
        // The handle is closed before the error is reported, so sends made from that report find
        // tcp null and are refused.
        close_handle(t);
        relay_sock_on_error(&t->core);
    }
}

int start_reading(kavo_tcp_socket *t)
{
    const int rc = uv_read_start(reinterpret_cast<uv_stream_t *>(t->tcp), on_alloc, on_read);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "start tcp read failed: , %d\n", rc);
        return -1;
    }
    // core.reading mirrors libuv's state; tcp_stop_reading relies on it to decide whether
    // uv_read_stop is needed.
    t->core.reading = 1;
    return 0;
}

// Runs once for each started connect, also when closing the handle cancels it, so this is the one
// place that frees an accepted request.
void on_connect(uv_connect_t *req, int status)
{
    auto *t = static_cast<kavo_tcp_socket *>(req->data);
    std::free(req);
    if (!t) {
        return; // the socket went first
    }
    t->connecting = nullptr;
    if (status != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "connect to tcp server failed: %d, %s\n", status, uv_strerror(status));
        relay_sock_set_connected(&t->core, 0);
        return;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "connect to tcp server [%s:%d] success\n", t->core.cfg.host,
                 t->core.cfg.port);
    // Reading starts before the machine learns of the connection, so replies can be received from
    // then on. The report comes last because nothing here may use t after it.
    start_reading(t);
    relay_sock_set_connected(&t->core, 1);
}

// Starts the connect to t->server and records the descriptor; 0 means under way, not connected.
// The outcome arrives in on_connect.
int start_connect(kavo_tcp_socket *t)
{
    auto *req = static_cast<uv_connect_t *>(kavo_p2p_calloc(sizeof(uv_connect_t)));
    if (!req) {
        return 1;
    }
    req->data = t;
    // When uv_tcp_connect refuses the request its callback never runs, so the request has to be
    // freed here.
    if (uv_tcp_connect(req, t->tcp, &t->server.os.addr, on_connect) != 0) {
        std::free(req);
        return 1;
    }
    t->connecting = req;
    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<uv_handle_t *>(t->tcp), &fd) != 0 || fd < 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "invalid tcp fileno, ret = %d, %d\n", -1, fd);
        return 1;
    }
    t->core.fd = fd;
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "tcp socket create, fd = %d\n", fd);
    return 0;
}

// Opens and binds the handle, then takes one of two routes: with cfg.resolve set the connect waits
// for tcp_resolved, otherwise cfg.host is parsed as an address and the connect starts at once.
int tcp_open(relay_sock *s)
{
    kavo_tcp_socket *t = tcp_of(s);
    t->tcp = static_cast<uv_tcp_t *>(kavo_p2p_calloc(sizeof(uv_tcp_t)));
    if (!t->tcp || uv_tcp_init(s->cfg.loop, t->tcp) != 0) {
        // The handle did not get initialised, so plain free is right; after a successful
        // uv_tcp_init it must go through uv_close instead.
        std::free(t->tcp);
        t->tcp = nullptr;
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "malloc & memset(0) uv_tcp_t failed\n");
        return 1;
    }
    t->tcp->data = t;
    uv_tcp_nodelay(t->tcp, 1);
    kavo_p2p_sockaddr bind_addr;
    // The bind address fixes the socket's family, which must match the server address:
    // tcp_resolved delivers a sockaddr_in6, hence "::". Port 0 lets the system choose the local
    // port.
    kavo_p2p_sockaddr_parse(&bind_addr, s->cfg.resolve ? "::" : "0.0.0.0", 0);
    const int rc = uv_tcp_bind(t->tcp, &bind_addr.os.addr, 0);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "uv_tcp_bind %s failed, ret = %d, %s\n", s->cfg.resolve ? "IPV6" : "IPV4",
                     rc, uv_strerror(rc));
        return 1;
    }
    if (s->cfg.resolve) {
        return relay_sock_resolve(s);
    }
    if (kavo_p2p_sockaddr_parse(&t->server, s->cfg.host, s->cfg.port) != 0) {
        return 1;
    }
    return start_connect(t);
}

// Second half of tcp_open for the resolving route. tcp_open has long returned by now, so failures
// can only be reported through relay_sock_set_connected.
void tcp_resolved(relay_sock *s, const sockaddr_in6 *addr)
{
    kavo_tcp_socket *t = tcp_of(s);
    if (!addr || kavo_p2p_sockaddr_from_os(&t->server, reinterpret_cast<const sockaddr *>(addr)) != 0 ||
        start_connect(t) != 0) {
        relay_sock_set_connected(s, 0);
    }
}

void on_write(uv_write_t *req, int status)
{
    auto *w = reinterpret_cast<WriteReq *>(req);
    uv_stream_t *h = req->handle;
    auto *t = static_cast<kavo_tcp_socket *>(h->data);
    // A closed handle has null data, so the counter of a freed socket is left alone. The request
    // itself is freed on every path.
    if (t && !uv_is_closing(reinterpret_cast<uv_handle_t *>(h))) {
        if (status != 0) {
            KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "tcp socket write failed\n");
        } else {
            KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "tcp socket >>> [%4d]\n", static_cast<int>(w->length));
            t->pending -= static_cast<long>(w->length);
        }
    }
    std::free(w);
}

// Queues one already encoded message. uv_write does not copy the payload and finishes later, while
// kavo_tcp_socket_send passes a stack buffer, so the bytes are copied into the request first.
int tcp_write(relay_sock *s, const uint8_t *data, size_t len)
{
    kavo_tcp_socket *t = tcp_of(s);
    if (!t->tcp || !data || len == 0) {
        return KAVO_RELAY_EINVAL;
    }
    auto *w = static_cast<WriteReq *>(kavo_p2p_calloc(sizeof(WriteReq) + len));
    if (!w) {
        return KAVO_RELAY_ENOMEM;
    }
    std::memcpy(w->bytes, data, len);
    w->length = len;
    uv_buf_t b = uv_buf_init(reinterpret_cast<char *>(w->bytes), static_cast<unsigned>(len));
    t->pending += static_cast<long>(len);
    const int rc = uv_write(&w->req, reinterpret_cast<uv_stream_t *>(t->tcp), &b, 1, on_write);
    if (rc != 0) {
        // A refused uv_write never calls on_write, so the count and the memory are both taken back
        // here.
        t->pending -= static_cast<long>(len);
        std::free(w);
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "tcp socket write failed\n");
        return rc;
    }
    return 0;
}

void tcp_stop_reading(relay_sock *s)
{
    kavo_tcp_socket *t = tcp_of(s);
    if (t->tcp && s->reading) {
        uv_read_stop(reinterpret_cast<uv_stream_t *>(t->tcp));
    }
    s->reading = 0;
}

// The shared machine reaches the TCP handle through this table. The entries are positional and
// must follow the field order of relay_sock_ops.
const relay_sock_ops kTcpOps = {"tcp", "TCP", tcp_open, tcp_resolved, tcp_write, tcp_stop_reading, 0, SOCK_STREAM};

// Adapts the typed constructor to the path's void pointer. sock starts as null and is filled only
// on success, so a failure hands null to the path.
int path_sock_create(const kavo_relay_socket_cfg *cfg, void **out)
{
    kavo_tcp_socket *sock = nullptr;
    const int rc = kavo_tcp_socket_create(cfg, &sock);
    *out = sock;
    return rc;
}
void path_sock_free(void *sock) { kavo_tcp_socket_free(static_cast<kavo_tcp_socket *>(sock)); }
int path_sock_send(void *sock, const uint8_t *data, size_t len)
{
    return kavo_tcp_socket_send(static_cast<kavo_tcp_socket *>(sock), data, len);
}
int path_sock_info(const void *sock, kavo_relay_info *out)
{
    return kavo_tcp_socket_get_info(static_cast<const kavo_tcp_socket *>(sock), out);
}

// Lets the shared path code create, free, send on and query TCP sockets without knowing their
// type; also positional.
const relay_path_ops kPathOps = {"tcp", "TCP", KAVO_RELAY_TRANSPORT_TCP, path_sock_create, path_sock_free,
                                 path_sock_send, path_sock_info};

// The socket the path currently uses, or null without a session or a selection. Callers must
// handle null.
kavo_tcp_socket *selected(kavo_tcp_session *s)
{
    return static_cast<kavo_tcp_socket *>(s ? relay_path_selected_sock(&s->path) : nullptr);
}

// Keeps a null session null instead of forming a member address from it.
relay_path *path_of(kavo_tcp_session *s) { return s ? &s->path : nullptr; }
const relay_path *path_of(const kavo_tcp_session *s) { return s ? &s->path : nullptr; }

} // namespace

// The new socket is written to out only after relay_sock_init succeeds; after any later failure
// out holds null. Both callbacks are required, as on_tlv calls on_data without a check.
int kavo_tcp_socket_create(const kavo_tcp_socket_cfg *cfg, kavo_tcp_socket **out)
{
    if (!cfg || !out || !cfg->on_status || !cfg->on_data) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "!cfg || !sock\n");
        return KAVO_RELAY_ENOMEM;
    }
    *out = nullptr;
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "create tcp sock to: [%s:%d]\n", cfg->host, cfg->port);
    auto *t = static_cast<kavo_tcp_socket *>(kavo_p2p_calloc(sizeof(kavo_tcp_socket)));
    if (!t) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "malloc & memset(0) failed\n");
        return KAVO_RELAY_ENOMEM;
    }
    if (relay_sock_init(&t->core, &kTcpOps, cfg) != KAVO_RELAY_OK) {
        std::free(t);
        return KAVO_RELAY_ENOMEM;
    }
    *out = t;
    return KAVO_RELAY_OK;
}

// May be called from inside on_data. In that case the struct lives on until on_read has left the
// parser; otherwise it is released here.
void kavo_tcp_socket_free(kavo_tcp_socket *sock)
{
    if (!sock) {
        return;
    }
    if (sock->in_read) {
        sock->dead = 1; // freed when the read callback ends
        return;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "tcp sock destroy\n");
    tcp_stop_reading(&sock->core);
    if (sock->connecting) {
        // Must happen before close_handle: the close cancels the connect, and on_connect then sees
        // null data and leaves the freed socket alone.
        sock->connecting->data = nullptr; // its callback (cancelled by the close) frees it
    }
    close_handle(sock);
    relay_sock_fini(&sock->core);
    std::free(sock);
}

// Wraps the payload with the socket's relay session, then queues it. The encoded form has to fit
// in RELAY_TCP_DATA_BUF. Errors are KAVO_RELAY_EINVAL, -1 for a failed encode, or whatever
// tcp_write returns, which can be a libuv code.
int kavo_tcp_socket_send(kavo_tcp_socket *sock, const uint8_t *data, size_t length)
{
    if (!sock || !sock->tcp || !data) {
        return KAVO_RELAY_EINVAL;
    }
    uint8_t buf[RELAY_TCP_DATA_BUF] = {};
    size_t pos = 0;
    if (relay_session_encode_tcp_data(&sock->core.rs, data, length, buf, sizeof buf, &pos) != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "encode tcp in kcp fail\n");
        return -1;
    }
    return tcp_write(&sock->core, buf, pos);
}

// Lets a sender pace itself. Two queued writes of 100 and 60 encoded bytes give 160; once the
// first has been written, 60 remain. -1 means there is no open handle, so it must not be taken for
// a byte count.
int kavo_tcp_socket_pending_bytes(kavo_tcp_socket *sock)
{
    return (sock && sock->tcp) ? static_cast<int>(sock->pending) : -1;
}

// Pauses the whole stream, not just data: handshake and heartbeat TLVs share it and are not read
// either until kavo_tcp_socket_read_resume.
int kavo_tcp_socket_read_stop(kavo_tcp_socket *sock)
{
    if (!sock || !sock->tcp) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "stop tcp read with invalid params\n");
        return -1;
    }
    const int rc = uv_read_stop(reinterpret_cast<uv_stream_t *>(sock->tcp));
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "stop tcp read failed: %d\n", rc);
        return -1;
    }
    sock->core.reading = 0;
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "stop tcp [%d] read success\n", sock->core.fd);
    return 0;
}

int kavo_tcp_socket_read_resume(kavo_tcp_socket *sock)
{
    if (!sock || !sock->tcp) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "resume tcp read with invalid params\n");
        return -1;
    }
    if (start_reading(sock) != 0) {
        return -1;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "resume tcp [%d] read success\n", sock->core.fd);
    return 0;
}

int kavo_tcp_socket_get_info(const kavo_tcp_socket *sock, kavo_relay_info *out)
{
    if (!sock || !out) {
        return KAVO_RELAY_EINVAL;
    }
    *out = sock->core.info;
    return KAVO_RELAY_OK;
}

int kavo_tcp_socket_state(const kavo_tcp_socket *sock) { return sock ? sock->core.state : -1; }

// The counter is raised before use, so the first session gets number 1, and a failed creation
// still uses up its number.
int kavo_tcp_session_create(const kavo_tcp_session_cfg *cfg, kavo_tcp_session **out)
{
    if (!out) {
        return KAVO_RELAY_ENOMEM;
    }
    int rc = KAVO_RELAY_OK;
    *out = static_cast<kavo_tcp_session *>(
        relay_path_new(sizeof(kavo_tcp_session), &kPathOps, cfg, ++g_session_numbers, &rc));
    return rc;
}

void kavo_tcp_session_free(kavo_tcp_session *s) { relay_path_free(path_of(s)); }

int kavo_tcp_session_send(kavo_tcp_session *s, const uint8_t *data, size_t length)
{
    return relay_path_send(path_of(s), data, length);
}

int kavo_tcp_session_set_user_data(kavo_tcp_session *s, void *user) { return relay_path_set_user(path_of(s), user); }

void *kavo_tcp_session_get_user_data(const kavo_tcp_session *s) { return relay_path_user(path_of(s)); }

int kavo_tcp_session_get_info(const kavo_tcp_session *s, kavo_relay_session_info *out)
{
    return relay_path_get_info(path_of(s), out);
}

// Acts on the socket selected at this moment; the pause is not remembered in the session for a
// socket selected later.
int kavo_tcp_session_read_stop(kavo_tcp_session *s)
{
    kavo_tcp_socket *sock = selected(s);
    return sock ? kavo_tcp_socket_read_stop(sock) : -1;
}

int kavo_tcp_session_read_resume(kavo_tcp_session *s)
{
    kavo_tcp_socket *sock = selected(s);
    return sock ? kavo_tcp_socket_read_resume(sock) : -1;
}

// Here -1 also covers a session that has no selected socket.
int kavo_tcp_session_pending_bytes(kavo_tcp_session *s)
{
    kavo_tcp_socket *sock = selected(s);
    return sock ? kavo_tcp_socket_pending_bytes(sock) : -1;
}

int kavo_tcp_session_state(const kavo_tcp_session *s) { return relay_path_state(path_of(s)); }
