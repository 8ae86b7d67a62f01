// TURN client (see kavo_p2p_turn_sock.h): the UDP handle towards the server,
// Allocate / Refresh / CreatePermission requests through a STUN session with
// the long-term credential, the four timers, Send indications out and Data
// indications in.
#include "kavo_p2p_turn_sock.h"

#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"
#include "kavo_p2p_stun_session.h"
#include "kavo_p2p_udp.h"
#include "kavo_stun_timer.h"

namespace {

const char *const kSrc = "src/kavo_turn_socket";
const size_t kRxSize = 2048;
const uint32_t kUdpTransport = 0x11000000u; // protocol 17 in the first byte
// A message holds 32 attributes; the session adds SOFTWARE, USERNAME, REALM,
// NONCE, MESSAGE-INTEGRITY and FINGERPRINT to each request.
const unsigned kPeersPerRequest = KAVO_P2P_STUN_MAX_ATTR - 6;
// Rounds up, so a partly filled last request gets a slot too. With 26 peers per request, 60
// permissions would need (60 + 25) / 26 = 3 slots.
const unsigned kPermRequests =
    (KAVO_P2P_TURN_MAX_PERMISSIONS + kPeersPerRequest - 1) / kPeersPerRequest;

} // namespace

// One TURN client and all it owns: UDP handle, STUN session, timers, pending request templates and
// the permission list. Creation zero-fills it and never assigns state, so KAVO_P2P_TURN_ALLOCATING
// has to be the zero value. The alloc timer starts the Allocate request; its success starts the
// other three timers, which keep the allocation and permissions alive until close or destroy.
struct kavo_p2p_turn_sock {
    kavo_p2p_turn_sock_cfg cfg;
    kavo_stun_timer *alloc_timer;
    kavo_stun_timer *refresh_timer;
    kavo_stun_timer *keepalive_timer;
    kavo_stun_timer *perm_timer;
    // Each slot holds the template of a request still in progress and is null otherwise. The
    // client owns the template and frees it on completion, cancellation or failed send.
    kavo_p2p_stun_req *alloc_req;
    kavo_p2p_stun_req *refresh_req;
    kavo_p2p_stun_req *perm_req[kPermRequests]; // the list, in request-sized parts
    uv_udp_t *udp;
    // Used only to identify the socket in log lines.
    int fd;
    kavo_p2p_sockaddr perms[KAVO_P2P_TURN_MAX_PERMISSIONS];
    // Entries 0 to perm_count - 1 of perms are valid and distinct; the list only grows.
    unsigned perm_count;
    kavo_p2p_lookup *resolver;
    kavo_p2p_stun_session *sess;
    kavo_p2p_sockaddr relayed;
    kavo_p2p_sockaddr server;
    int state;
    int closing; // 0 open, 1 close requested, 2 deallocating Refresh sent
    void *user;
    // Empty until set_cred stores the server's challenge. get_cred signs requests only when both
    // realm and nonce are present.
    char realm[32];
    char nonce[32];
    uint8_t rx[kRxSize];
};

namespace {

enum { kOpen = 0, kCloseRequested = 1, kDeallocSent = 2 };

// Clears the message first, because its attributes are released separately from the template that
// contains it.
void free_template(kavo_p2p_stun_req *tmpl)
{
    if (tmpl) {
        kavo_p2p_stun_msg_clear(&tmpl->msg);
        std::free(tmpl);
    }
}

// Cancels the pending request of one kind and frees its template.
void drop_pending(kavo_p2p_turn_sock *sock, kavo_p2p_stun_req **slot)
{
    if (*slot) {
        // The session has to let go of the template before it is freed.
        kavo_p2p_stun_session_cancel_request(sock->sess, *slot);
        free_template(*slot);
        *slot = nullptr;
    }
}

// Builds a request addressed to the server, or returns null when memory runs out; send_pending
// accepts that null, so callers only have to skip adding attributes.
kavo_p2p_stun_req *new_template(const kavo_p2p_turn_sock *sock, uint16_t type)
{
    auto *tmpl = static_cast<kavo_p2p_stun_req *>(kavo_p2p_calloc(sizeof(kavo_p2p_stun_req)));
    if (tmpl) {
        kavo_p2p_stun_msg_init(&tmpl->msg, type, KAVO_P2P_STUN_MAGIC, nullptr);
        std::memset(tmpl->msg.tsx_id, 0, sizeof tmpl->msg.tsx_id); // the session draws the id
        kavo_p2p_sockaddr_copy(&tmpl->dst, &sock->server);
    }
    return tmpl;
}

// Sends a filled template and keeps it in its slot; a failed send frees it.
void send_pending(kavo_p2p_turn_sock *sock, kavo_p2p_stun_req **slot, kavo_p2p_stun_req *tmpl, int build_rc)
{
    if (!tmpl) {
        return;
    }
    *slot = tmpl;
    // A build error skips the send. Either failure empties the slot again, so send_allocate does
    // not mistake a request that never left for one in progress.
    if (build_rc != 0 || kavo_p2p_stun_session_send_request(sock->sess, sock, tmpl) != 0) {
        *slot = nullptr;
        free_template(tmpl);
    }
}

// Sends nothing while closing, while an Allocate is already pending, or once the state has moved
// past allocating, so at most one Allocate is in progress.
void send_allocate(kavo_p2p_turn_sock *sock)
{
    if (sock->closing != kOpen || sock->alloc_req || sock->state != KAVO_P2P_TURN_ALLOCATING) {
        return;
    }
    kavo_p2p_stun_req *tmpl = new_template(sock, KAVO_P2P_STUN_ALLOCATE_REQUEST);
    const int rc = tmpl ? kavo_p2p_stun_msg_add_uint_attr(&tmpl->msg, KAVO_P2P_STUN_ATTR_REQ_TRANSPORT, kUdpTransport)
                        : KAVO_P2P_ENOMEM;
    send_pending(sock, &sock->alloc_req, tmpl, rc);
}

// Sends either a normal Refresh or the final one. closing goes from 1 to 2 before the final send,
// so it is attempted once, and later timer ticks return at the top.
void refresh_routine(kavo_p2p_turn_sock *sock)
{
    if (sock->closing == kDeallocSent) {
        return;
    }
    const bool closing = sock->closing == kCloseRequested;
    if (closing) {
        sock->closing = kDeallocSent;
    }
    // A Refresh still waiting for its answer is replaced, because the slot can hold only one
    // template.
    drop_pending(sock, &sock->refresh_req);
    kavo_p2p_stun_req *tmpl = new_template(sock, KAVO_P2P_STUN_REFRESH_REQUEST);
    int rc = tmpl ? 0 : KAVO_P2P_ENOMEM;
    if (tmpl && closing) {
        // In TURN a lifetime of 0 deletes the allocation. A normal Refresh carries no LIFETIME
        // attribute and leaves the duration to the server.
        rc = kavo_p2p_stun_msg_add_uint_attr(&tmpl->msg, KAVO_P2P_STUN_ATTR_LIFETIME, 0);
    }
    send_pending(sock, &sock->refresh_req, tmpl, rc);
}

// Installs the whole permission list. An empty request would be refused
// (and end the client), so without peers nothing is sent; a list longer than
// one message holds goes out in consecutive requests.
void send_create_permission(kavo_p2p_turn_sock *sock)
{
    if (sock->closing != kOpen) {
        return;
    }
    // The full list is sent again below, so older requests are cancelled first. This also empties
    // every slot before it is refilled.
    for (kavo_p2p_stun_req *&slot : sock->perm_req) {
        drop_pending(sock, &slot);
    }
    // With 26 peers per request and perm_count 30, part 0 carries peers 0 to 25 and part 1 peers
    // 26 to 29; part 2 would start at 52 and ends the loop. perm_count never exceeds the maximum,
    // so part stays inside perm_req.
    for (unsigned part = 0; part * kPeersPerRequest < sock->perm_count; ++part) {
        kavo_p2p_stun_req *tmpl = new_template(sock, KAVO_P2P_STUN_CREATE_PERM_REQUEST);
        int rc = tmpl ? 0 : KAVO_P2P_ENOMEM;
        // rc is tested first: it is non-zero when tmpl is null, which keeps the body from using
        // it.
        for (unsigned i = part * kPeersPerRequest; rc == 0 && i < sock->perm_count && i < (part + 1) * kPeersPerRequest;
             ++i) {
            rc = kavo_p2p_stun_msg_add_sockaddr_attr(&tmpl->msg, KAVO_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, &sock->perms[i]);
        }
        send_pending(sock, &sock->perm_req[part], tmpl, rc);
    }
}

// One Send indication; without a peer it is the keep-alive to the server.
void send_indication(kavo_p2p_turn_sock *sock, const uint8_t *data, size_t len, const kavo_p2p_sockaddr *peer)
{
    // The template can live on the stack because an indication gets no response and so is not kept
    // in a slot.
    kavo_p2p_stun_req tmpl{};
    kavo_p2p_stun_msg_init(&tmpl.msg, KAVO_P2P_STUN_SEND_INDICATION, KAVO_P2P_STUN_MAGIC, nullptr);
    kavo_p2p_sockaddr_copy(&tmpl.dst, &sock->server);
    int rc = peer ? kavo_p2p_stun_msg_add_sockaddr_attr(&tmpl.msg, KAVO_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, peer) : 0;
    if (rc == 0) {
        // The keep-alive passes through here too, with null data and length 0, and so carries an
        // empty DATA attribute.
        rc = kavo_p2p_stun_msg_add_binary_attr(&tmpl.msg, KAVO_P2P_STUN_ATTR_DATA, data, len);
    }
    if (rc == 0) {
        kavo_p2p_stun_session_send_indication(sock->sess, sock, &tmpl);
    }
    kavo_p2p_stun_msg_clear(&tmpl.msg);
}

// Ends the client and reports it at most once. This relies on KAVO_P2P_TURN_FAILED being greater
// than the two working states. The owner always gets KAVO_P2P_ENOMEM, whatever the cause. Callers
// return right after this, since the owner may destroy the socket in the callback.
void fail(kavo_p2p_turn_sock *sock)
{
    if (sock->state < KAVO_P2P_TURN_FAILED) {
        sock->state = KAVO_P2P_TURN_FAILED;
        if (sock->cfg.on_status) {
            sock->cfg.on_status(sock, KAVO_P2P_ENOMEM, 0);
        }
    }
}

// Repeating timers re-arm themselves before they act.
void on_alloc_timer(void *arg) { send_allocate(static_cast<kavo_p2p_turn_sock *>(arg)); }

// The timer keeps running after a close, but refresh_routine then does nothing.
void on_refresh_timer(void *arg)
{
    auto *sock = static_cast<kavo_p2p_turn_sock *>(arg);
    kavo_stun_timer_start(sock->refresh_timer, sock->cfg.refresh_interval);
    refresh_routine(sock);
}

// Regular traffic keeps a NAT binding towards the server open. It stops as soon as closing begins.
void on_keepalive_timer(void *arg)
{
    auto *sock = static_cast<kavo_p2p_turn_sock *>(arg);
    kavo_stun_timer_start(sock->keepalive_timer, sock->cfg.keepalive_interval);
    if (sock->closing == kOpen) {
        send_indication(sock, nullptr, 0, nullptr);
    }
}

// Permissions expire on a TURN server unless they are installed again, so the whole list is
// repeated at this interval.
void on_perm_timer(void *arg)
{
    auto *sock = static_cast<kavo_p2p_turn_sock *>(arg);
    kavo_stun_timer_start(sock->perm_timer, sock->cfg.permission_interval);
    send_create_permission(sock);
}

// Handles a successful Allocate response: stores the relayed address, starts the periodic timers
// and tells the owner.
void on_allocated(kavo_p2p_turn_sock *sock, const kavo_p2p_stun_msg *resp)
{
    const auto *a = reinterpret_cast<const kavo_p2p_stun_sockaddr_attr *>(
        kavo_p2p_stun_msg_find_attr(resp, KAVO_P2P_STUN_ATTR_XOR_RELAYED_ADDR, 0));
    if (!a || !kavo_p2p_sockaddr_is_valid(&a->sockaddr)) {
        return; // not an allocation: nothing changes
    }
    kavo_p2p_sockaddr_copy(&sock->relayed, &a->sockaddr);
    // A response that arrives after the client has failed must not revive it or start the timers.
    if (sock->state != KAVO_P2P_TURN_ALLOCATING) {
        return;
    }
    // Set before on_status runs, because kavo_p2p_turn_sock_get_relayed_addr answers only in this
    // state and the owner may ask for the address in the callback.
    sock->state = KAVO_P2P_TURN_ALLOCATED;
    kavo_stun_timer_start(sock->perm_timer, sock->cfg.permission_interval);
    kavo_stun_timer_start(sock->refresh_timer, sock->cfg.refresh_interval);
    kavo_stun_timer_start(sock->keepalive_timer, sock->cfg.keepalive_interval);
    // Peers added while the allocation was under way are installed now, not
    // a permission interval later.
    if (sock->perm_count > 0) {
        send_create_permission(sock);
    }
    if (sock->cfg.on_status) {
        sock->cfg.on_status(sock, 0, 1); // last: the owner may destroy the socket here
    }
}

// End of every request, answered or not. It releases the template, then decides by status and
// method; Refresh and CreatePermission successes need no action because their timers are already
// armed.
void sess_on_request_complete(kavo_p2p_stun_session *sess, void *, kavo_p2p_stun_req *tmpl, int status,
                              const kavo_p2p_stun_msg *resp, const kavo_p2p_sockaddr *)
{
    auto *sock = static_cast<kavo_p2p_turn_sock *>(kavo_p2p_stun_session_get_user_data(sess));
    // Read now, because the template is freed before the method is compared with the response.
    const uint16_t method = kavo_p2p_stun_method(tmpl->msg.type);
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "turn socket %d got response(%d) for request(%d)\n", sock->fd, status,
                 method);
    // Clears whichever slot refers to this template, so that a later drop_pending cannot cancel or
    // free it a second time.
    for (kavo_p2p_stun_req **slot : {&sock->alloc_req, &sock->refresh_req}) {
        *slot = *slot == tmpl ? nullptr : *slot;
    }
    for (kavo_p2p_stun_req *&slot : sock->perm_req) {
        slot = slot == tmpl ? nullptr : slot;
    }
    free_template(tmpl);
    // Any failed request ends the client, a Refresh or CreatePermission as much as the Allocate.
    if (status != 0) {
        fail(sock);
        return;
    }
    if (!resp || kavo_p2p_stun_method(resp->type) != method) {
        return; // a success of another method answers nothing of ours
    }
    if (method == KAVO_P2P_STUN_ALLOCATE_REQUEST) {
        on_allocated(sock, resp);
    }
}

// Delivers relayed peer data to the owner. Anything that lacks a peer address or a DATA attribute
// is dropped silently.
int sess_on_rx_indication(kavo_p2p_stun_session *sess, void *, const kavo_p2p_stun_msg *msg,
                          const kavo_p2p_sockaddr *src)
{
    auto *sock = static_cast<kavo_p2p_turn_sock *>(kavo_p2p_stun_session_get_user_data(sess));
    // Only the server relays: anything else claiming to be a Data indication
    // would let any host inject traffic as a peer.
    if (msg->type != KAVO_P2P_STUN_DATA_INDICATION || !src || !kavo_p2p_sockaddr_cmp(src, &sock->server)) {
        return 0;
    }
    const auto *peer = reinterpret_cast<const kavo_p2p_stun_sockaddr_attr *>(
        kavo_p2p_stun_msg_find_attr(msg, KAVO_P2P_STUN_ATTR_XOR_PEER_ADDR, 0));
    const auto *data = reinterpret_cast<const kavo_p2p_stun_binary_attr *>(
        kavo_p2p_stun_msg_find_attr(msg, KAVO_P2P_STUN_ATTR_DATA, 0));
    if (peer && data && sock->cfg.on_data) {
        // Data and peer address point into the parsed message and are not copied here. The owner
        // may not rely on them after its callback returns.
        sock->cfg.on_data(sock, data->data, data->length, &peer->sockaddr);
    }
    return 0;
}

int sess_on_rx_request(kavo_p2p_stun_session *, void *, const kavo_p2p_stun_msg *, const kavo_p2p_sockaddr *)
{
    return 0; // nobody sends requests to a TURN client
}

// The session's way out to the network. The send result is ignored, as a lost datagram and a
// failed send look the same to the request's timeout.
int sess_on_send(kavo_p2p_stun_session *sess, void *, const uint8_t *data, size_t len, const kavo_p2p_sockaddr *dst)
{
    auto *sock = static_cast<kavo_p2p_turn_sock *>(kavo_p2p_stun_session_get_user_data(sess));
    kavo_p2p_udp_send(sock->udp, data, len, dst); // no server address yet: the request times out
    return 0;
}

// Supplies the long-term credential for a request. The key is the MD5 of
// "username:realm:password", so it depends on the realm the server sent and is computed anew at
// each call.
int get_cred(void *user, int, int, const kavo_p2p_str *, kavo_p2p_stun_cred *out)
{
    const auto *sock = static_cast<const kavo_p2p_turn_sock *>(user);
    out->type = KAVO_P2P_STUN_CRED_LONG_TERM;
    if (!sock->realm[0] || !sock->nonce[0]) {
        return 0; // not challenged yet: the request goes out unsigned
    }
    std::snprintf(out->username, sizeof out->username, "%.63s", sock->cfg.username);
    std::snprintf(out->realm, sizeof out->realm, "%s", sock->realm);
    std::snprintf(out->nonce, sizeof out->nonce, "%s", sock->nonce);
    char text[128];
    const int n = std::snprintf(text, sizeof text, "%s:%s:%s", sock->cfg.username, sock->realm, sock->cfg.password);
    // snprintf returns the length it wanted to write, which can exceed the buffer. For n = 150 the
    // length becomes 127, so the hash never reads past text; a negative n gives 0.
    const size_t len = n < 0 ? 0 : static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    kavo_p2p_md5(reinterpret_cast<const uint8_t *>(text), len, out->password);
    // The size of an MD5 digest. These are raw bytes that may contain zeros, so the length has to
    // be given explicitly.
    out->password_len = 16;
    return 0;
}

// Stores the realm and nonce from the server for get_cred to use in the requests that follow. A
// new call replaces both.
int set_cred(void *user, const char *realm, size_t realm_len, const char *nonce, size_t nonce_len)
{
    auto *sock = static_cast<kavo_p2p_turn_sock *>(user);
    // The inputs come with lengths and need not end in a zero byte, hence the precision in the
    // format. One byte stays reserved for the terminator, and the format expects an int.
    const int rl = static_cast<int>(realm_len < sizeof sock->realm - 1 ? realm_len : sizeof sock->realm - 1);
    const int nl = static_cast<int>(nonce_len < sizeof sock->nonce - 1 ? nonce_len : sizeof sock->nonce - 1);
    std::snprintf(sock->realm, sizeof sock->realm, "%.*s", rl, realm ? realm : "");
    std::snprintf(sock->nonce, sizeof sock->nonce, "%.*s", nl, nonce ? nonce : "");
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "set credential: realm(%.*s), nonce(%.*s)\n", rl, sock->realm, nl,
                 sock->nonce);
    return 0;
}

// One buffer is enough, since on_recv passes each datagram to the session before the next one is
// read.
void on_alloc_buf(uv_handle_t *h, size_t, uv_buf_t *buf)
{
    auto *sock = static_cast<kavo_p2p_turn_sock *>(h->data);
    *buf = uv_buf_init(reinterpret_cast<char *>(sock->rx), kRxSize);
}

// Entry point for everything received. Only well-formed STUN datagrams reach the session, which
// then calls the completion or indication handler above.
void on_recv(uv_udp_t *h, ssize_t nread, const uv_buf_t *buf, const sockaddr *addr, unsigned)
{
    auto *sock = static_cast<kavo_p2p_turn_sock *>(h->data);
    if (!sock) {
        return;
    }
    if (nread < 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "turn socket %d recv eof or error: %d(%s)\n", sock->fd,
                     static_cast<int>(nread), uv_strerror(static_cast<int>(nread)));
        // The handle stays open; it is closed by destroy.
        fail(sock);
        return;
    }
    kavo_p2p_sockaddr src;
    // libuv reports "nothing more to read" as 0 bytes with a null address, and the source is
    // needed later to check that an indication came from the server.
    if (nread == 0 || !addr || kavo_p2p_sockaddr_from_os(&src, addr) != 0) {
        return;
    }
    const auto *p = reinterpret_cast<const uint8_t *>(buf->base);
    const size_t n = static_cast<size_t>(nread);
    if (kavo_p2p_stun_msg_check(p, n, KAVO_P2P_STUN_IS_DATAGRAM) == 0) {
        size_t parsed = 0;
        // Must stay the last use of sock: an Allocate response handled in here can lead the owner
        // to destroy it.
        kavo_p2p_stun_session_on_rx_pkt(sock->sess, sock, p, n, &parsed, &src);
    }
}

// Second half of creation for IPv6. Behind NAT64 the lookup yields an IPv6 address for a server
// that only has IPv4.
void on_resolved(void *arg, int status, const addrinfo *res)
{
    auto *sock = static_cast<kavo_p2p_turn_sock *>(arg);
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "on nat64 discovery: status = %d\n", status);
    // The lookup is finished, so its pointer is cleared before anything else; fail may lead to
    // destroy, which would otherwise drop it again.
    sock->resolver = nullptr;
    for (const addrinfo *ai = res; ai; ai = ai->ai_next) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "query ip, type = %d(%d)\n", ai->ai_family, AF_INET6);
    }
    // Stores the first IPv6 result with the configured port as the server, then starts the
    // Allocate that creation had to postpone.
    if (status == 0 && kavo_p2p_lookup_first(res, AF_INET6, sock->cfg.port, &sock->server)) {
        kavo_stun_timer_start(sock->alloc_timer, 0);
    } else {
        fail(sock);
    }
}

// Opens the bound UDP handle and starts receiving. On failure the handle stays in sock->udp, where
// destroy closes it.
int open_udp(kavo_p2p_turn_sock *sock)
{
    sock->udp = kavo_p2p_udp_open(sock->cfg.loop, &sock->cfg.bind_addr, sock, kSrc);
    if (!sock->udp) {
        return KAVO_P2P_ENOMEM;
    }
    uv_os_fd_t fd = -1;
    int rc = uv_fileno(reinterpret_cast<uv_handle_t *>(sock->udp), &fd);
    if (rc != 0 || fd < 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "invalid udp fileno, ret = %d, %d\n", rc, fd);
        return KAVO_P2P_ENOMEM;
    }
    sock->fd = fd;
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "turn socket create, udp fd = %d\n", fd);
    if ((rc = uv_udp_recv_start(sock->udp, on_alloc_buf, on_recv)) != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "uv_udp_recv_start failed, ret = %d, %s\n", rc, uv_strerror(rc));
        return KAVO_P2P_ENOMEM;
    }
    return 0;
}

// Creates the STUN session and connects it to the handlers above.
int open_session(kavo_p2p_turn_sock *sock)
{
    kavo_p2p_stun_session_cfg scfg;
    kavo_p2p_stun_session_cfg_default(&scfg);
    scfg.loop = sock->cfg.loop;
    scfg.clock = sock->cfg.clock;
    scfg.on_send_msg = sess_on_send;
    scfg.on_request_complete = sess_on_request_complete;
    scfg.on_rx_indication = sess_on_rx_indication;
    scfg.on_rx_request = sess_on_rx_request;
    scfg.use_fingerprint = 1;
    if (kavo_p2p_stun_session_create(&scfg, &sock->sess) != 0) {
        return KAVO_P2P_ENOMEM;
    }
    // The session callbacks receive only the session and get back to the client through this
    // pointer, so it must be set before any packet or request.
    kavo_p2p_stun_session_set_user_data(sock->sess, sock);
    const kavo_p2p_stun_cred_cb cb{sock, get_cred, set_cred};
    kavo_p2p_stun_session_set_credential(sock->sess, &cb);
    return 0;
}

// Creates all four timers without starting any. If one fails, the others stay in their fields for
// destroy to clean up.
int open_timers(kavo_p2p_turn_sock *sock)
{
    uv_loop_t *loop = sock->cfg.loop;
    kavo_p2p_stun_clock *clock = sock->cfg.clock;
    sock->alloc_timer = kavo_stun_timer_create(loop, clock, on_alloc_timer, sock);
    sock->refresh_timer = kavo_stun_timer_create(loop, clock, on_refresh_timer, sock);
    sock->keepalive_timer = kavo_stun_timer_create(loop, clock, on_keepalive_timer, sock);
    sock->perm_timer = kavo_stun_timer_create(loop, clock, on_perm_timer, sock);
    return sock->alloc_timer && sock->refresh_timer && sock->keepalive_timer && sock->perm_timer ? 0
                                                                                                  : KAVO_P2P_ENOMEM;
}

} // namespace

// Call this before setting fields, since it zeroes the whole configuration. Loop and server still
// have to be filled in by the caller.
void kavo_p2p_turn_sock_cfg_default(kavo_p2p_turn_sock_cfg *cfg)
{
    if (!cfg) {
        return;
    }
    std::memset(cfg, 0, sizeof *cfg);
    cfg->refresh_interval = KAVO_P2P_TURN_REFRESH_INTERVAL_MS;
    cfg->permission_interval = KAVO_P2P_TURN_PERMISSION_INTERVAL_MS;
    cfg->keepalive_interval = KAVO_P2P_TURN_KEEPALIVE_INTERVAL_MS;
}

// Builds the client in the order UDP handle, session, timers, and then starts either the lookup or
// the Allocate. Success means only that work has begun; the allocation result arrives through
// on_status.
int kavo_p2p_turn_sock_create(const kavo_p2p_turn_sock_cfg *cfg, kavo_p2p_turn_sock **out)
{
    if (!out) {
        return KAVO_P2P_EINVAL;
    }
    *out = nullptr;
    if (!cfg || !cfg->loop) {
        return KAVO_P2P_ENOMEM;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "create turn sock, server:%.64s:%d\n", cfg->server, cfg->port);
    auto *sock = static_cast<kavo_p2p_turn_sock *>(kavo_p2p_calloc(sizeof(kavo_p2p_turn_sock)));
    if (!sock) {
        return KAVO_P2P_ENOMEM;
    }
    // The configuration is copied, so the caller's struct may go away, but the loop and clock it
    // points to must outlive the client.
    sock->cfg = *cfg;
    // 0 is a valid descriptor, so the zeroed field cannot stand for "none".
    sock->fd = -1;
    // The strings are printed with %s later on, so each is forced to end inside its array.
    sock->cfg.username[sizeof sock->cfg.username - 1] = '\0';
    sock->cfg.password[sizeof sock->cfg.password - 1] = '\0';
    sock->cfg.server[sizeof sock->cfg.server - 1] = '\0';
    int rc = open_udp(sock);
    if (rc == 0) {
        rc = open_session(sock);
    }
    if (rc == 0) {
        rc = open_timers(sock);
    }
    // The family of the bind address decides: an IPv6 socket needs an IPv6 server address and
    // looks it up, while otherwise the server text is parsed directly as an address.
    if (rc == 0 && cfg->bind_addr.family == AF_INET6) {
        sock->resolver =
            kavo_p2p_lookup_start(sock->cfg.loop, sock->cfg.server, AF_INET6, on_resolved, sock, kSrc, "");
        rc = sock->resolver ? 0 : KAVO_P2P_ENOMEM;
    } else if (rc == 0) {
        kavo_p2p_sockaddr_parse(&sock->server, sock->cfg.server, sock->cfg.port);
        // Going through the timer lets the Allocate be sent by the same path as after a lookup.
        kavo_stun_timer_start(sock->alloc_timer, 0);
    }
    if (rc != 0) {
        sock->closing = kDeallocSent; // nothing was allocated: destroy sends nothing
        kavo_p2p_turn_sock_destroy(sock);
        return KAVO_P2P_ENOMEM;
    }
    *out = sock;
    return 0;
}

// Releases everything, including a client that creation left half built, so session, timers and
// handle may each be missing. The pointer is invalid afterwards.
int kavo_p2p_turn_sock_destroy(kavo_p2p_turn_sock *sock)
{
    if (!sock) {
        return KAVO_P2P_EINVAL;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "turn socket close\n");
    if (sock->sess) {
        // Comes first because the deallocating Refresh needs both session and UDP handle. Its
        // pending request is cancelled just below, so no answer is awaited. After an earlier close
        // this does nothing.
        kavo_p2p_turn_sock_close(sock);
    }
    kavo_p2p_lookup_drop(sock->resolver);
    if (sock->sess) {
        // Has to precede the session's destruction, because cancelling a request uses the session.
        drop_pending(sock, &sock->alloc_req);
        drop_pending(sock, &sock->refresh_req);
        for (kavo_p2p_stun_req *&slot : sock->perm_req) {
            drop_pending(sock, &slot);
        }
    }
    for (kavo_stun_timer *t : {sock->alloc_timer, sock->refresh_timer, sock->keepalive_timer, sock->perm_timer}) {
        kavo_stun_timer_destroy(t);
    }
    if (sock->sess) {
        kavo_p2p_stun_session_destroy(sock->sess);
    }
    kavo_p2p_udp_close(sock->udp);
    std::free(sock);
    return 0;
}

// Asks the server to drop the allocation but keeps the client's memory; the owner still has to
// call destroy. Only the first call has an effect.
int kavo_p2p_turn_sock_close(kavo_p2p_turn_sock *sock)
{
    if (sock && sock->closing == kOpen) {
        sock->closing = kCloseRequested;
        refresh_routine(sock);
    }
    return 0;
}

// Relays data to a peer through the server. A return of 0 means the arguments were accepted, not
// that anything was delivered. A TURN server discards data for peers without a permission, so
// kavo_p2p_turn_sock_add_permission belongs before it.
int kavo_p2p_turn_sock_send(kavo_p2p_turn_sock *sock, const uint8_t *data, size_t len, const kavo_p2p_sockaddr *peer)
{
    if (!sock || !data || len == 0 || !peer) {
        return KAVO_P2P_EINVAL;
    }
    send_indication(sock, data, len & 0xFFFF, peer);
    return 0;
}

int kavo_p2p_turn_sock_get_relayed_addr(const kavo_p2p_turn_sock *sock, kavo_p2p_sockaddr *out)
{
    if (!sock || !out) {
        return KAVO_P2P_EINVAL;
    }
    // The address is given out only while the allocation stands; before it, and after a failure,
    // the call returns an error.
    if (sock->state != KAVO_P2P_TURN_ALLOCATED) {
        return KAVO_P2P_ENOMEM;
    }
    kavo_p2p_sockaddr_copy(out, &sock->relayed);
    return 0;
}

// Merges new peers into the list. This may be called before the allocation exists, in which case
// on_allocated sends the list.
int kavo_p2p_turn_sock_add_permission(kavo_p2p_turn_sock *sock, unsigned count, const kavo_p2p_sockaddr *addrs)
{
    if (!sock || !addrs || count == 0) {
        return KAVO_P2P_ENOMEM;
    }
    for (unsigned i = 0; i < count; ++i) {
        bool known = false;
        // Skipping known peers keeps the list free of duplicates, so repeated calls with the same
        // address do not use up entries.
        for (unsigned k = 0; k < sock->perm_count && !known; ++k) {
            known = kavo_p2p_sockaddr_cmp(&sock->perms[k], &addrs[i]);
        }
        if (known) {
            continue;
        }
        // Peers from this call that were added before the limit was reached stay in the list.
        if (sock->perm_count == KAVO_P2P_TURN_MAX_PERMISSIONS) {
            return KAVO_P2P_ETOOMANY;
        }
        kavo_p2p_sockaddr_copy(&sock->perms[sock->perm_count++], &addrs[i]);
        char text[64];
        KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "turn socket %d create permission for peer: %s\n", sock->fd,
                     kavo_p2p_sockaddr_print(&addrs[i], text, sizeof text, KAVO_P2P_SOCKADDR_PRINT_PORT));
    }
    // Before the allocation exists the server would refuse the request (and
    // end the client): the list is installed once the allocation succeeds.
    if (sock->state == KAVO_P2P_TURN_ALLOCATED) {
        send_create_permission(sock);
        // The full list has just been sent, so the next periodic repeat is counted from now.
        kavo_stun_timer_start(sock->perm_timer, sock->cfg.permission_interval);
    }
    return 0;
}

// The pointer is only stored for the owner; the client never uses or frees it.
void kavo_p2p_turn_sock_set_user_data(kavo_p2p_turn_sock *sock, void *user)
{
    if (sock) {
        sock->user = user;
    }
}

void *kavo_p2p_turn_sock_get_user_data(const kavo_p2p_turn_sock *sock) { return sock ? sock->user : nullptr; }

// A null client reads as failed, so callers need no separate check.
int kavo_p2p_turn_sock_get_state(const kavo_p2p_turn_sock *sock) { return sock ? sock->state : KAVO_P2P_TURN_FAILED; }
