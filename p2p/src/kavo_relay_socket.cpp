// Relay socket state machine shared by the UDP and TCP relays (see
// kavo_relay_core.h): per-state handlers returning 0 (advance), 1 (fail) or
// 2 (stay), the transition table, the handshake result handling, and the
// heartbeat and keep-alive timers.
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"
#include "kavo_relay_core.h"

namespace {

// Takes one relay connection from connecting through the handshake to streaming, or to failure,
// stepped by a timer on cfg.loop. on_state_timer calls the handler of the current state, looks its
// result up in kRows and keeps going until a handler answers 2. Transport events do not change the
// state: they set connect_st, response_st, complete_st or keepalive_st and call relay_sock_kick,
// and the waiting handler reads the flag on its next run. What differs between transports sits
// behind s->ops. relay_sock_init has to come first, and relay_sock_fini ends the timers and
// detaches a lookup that is still running.
const char *const kSrc = "src/kavo_relay_socket";
// A waiting state is polled at this step even without a kick. For transports with ops->resend it
// also spaces the handshake repeats, so roughly 200 of them fit into the 10000 ms limit.
const uint32_t kStepMs = 50;
const uint32_t kTimeoutMs = 10000;
const uint32_t kHeartbeatMs = 1000;
const uint32_t kKeepAliveMs = 10000;
// Shared by every relay socket: only the worker thread sends.
const uint8_t kHeartbeat[4] = {0xF5, 0x00, 0x00, 0x00};

struct Row {
    int state;
    int result;
    int next;
};

// A pair with no row, such as STREAM with 0, makes next_state return KAVO_RELAY_STATE_INVALID,
// which ends the machine. FAILED has just the "stay" row, so nothing leads out of it.
const Row kRows[] = {
    {KAVO_RELAY_SOCK_CONNECT, 0, KAVO_RELAY_SOCK_REQUEST}, {KAVO_RELAY_SOCK_CONNECT, 1, KAVO_RELAY_SOCK_FAILED},
    {KAVO_RELAY_SOCK_CONNECT, 2, KAVO_RELAY_SOCK_CONNECT}, {KAVO_RELAY_SOCK_REQUEST, 0, KAVO_RELAY_SOCK_ACK},
    {KAVO_RELAY_SOCK_REQUEST, 1, KAVO_RELAY_SOCK_FAILED},  {KAVO_RELAY_SOCK_REQUEST, 2, KAVO_RELAY_SOCK_REQUEST},
    {KAVO_RELAY_SOCK_ACK, 0, KAVO_RELAY_SOCK_STREAM},      {KAVO_RELAY_SOCK_ACK, 1, KAVO_RELAY_SOCK_FAILED},
    {KAVO_RELAY_SOCK_ACK, 2, KAVO_RELAY_SOCK_ACK},         {KAVO_RELAY_SOCK_STREAM, 1, KAVO_RELAY_SOCK_FAILED},
    {KAVO_RELAY_SOCK_STREAM, 2, KAVO_RELAY_SOCK_STREAM},   {KAVO_RELAY_SOCK_FAILED, 2, KAVO_RELAY_SOCK_FAILED},
};

const char *state_name(int state)
{
    // Indexed by the state value, so the order must follow the state constants up to
    // KAVO_RELAY_SOCK_FAILED.
    static const char *const kNames[] = {"CONNECT", "REQUEST", "ACK", "STREAM", "FAILED"};
    return (state >= 0 && state <= KAVO_RELAY_SOCK_FAILED) ? kNames[state] : "INVALID";
}

int next_state(int state, int result)
{
    for (const Row &r : kRows) {
        if (r.state == state && r.result == result) {
            return r.next;
        }
    }
    return KAVO_RELAY_STATE_INVALID;
}

// Marks the entry work of a state as done and starts its clock. STREAM and FAILED pass 0 because
// they never ask timed_out.
void enter(relay_sock *s, uint32_t timeout)
{
    s->entered = 1;
    s->start = relay_sock_now(s);
    s->timeout = timeout;
}

bool timed_out(const relay_sock *s) { return relay_sock_now(s) - s->start >= s->timeout; }

// 0 when `status` is reached, 1 when it failed or the state timed out.
int wait_status(relay_sock *s, int status, const char *what)
{
    // The flag is tested before the clock, so an answer that is noticed only after the deadline
    // still counts.
    if (status == 1) {
        return 0;
    }
    if (status == -1) {
        return 1;
    }
    if (timed_out(s)) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "%s %s timeout\n", s->ops->name, what);
        return 1;
    }
    return 2;
}

void send_handshake(relay_sock *s, bool ack)
{
    uint8_t buf[RELAY_HANDSHAKE_BUF] = {};
    size_t pos = 0;
    const int rc = ack ? relay_session_encode_ack(&s->rs, buf, sizeof buf, &pos)
                       : relay_session_encode_request(&s->rs, buf, sizeof buf, &pos);
    if (rc != 0) {
        // Not passed on to the caller: the handler keeps waiting, and either a later resend
        // succeeds or the state times out.
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "%s socket encode handshake %s failed: %d\n", s->ops->name,
                     ack ? "ack" : "request", rc);
        return;
    }
    s->ops->write(s, buf, pos);
}

int on_connect(relay_sock *s)
{
    if (!s->entered) {
        enter(s, kTimeoutMs);
        // A failure here fails the state at once instead of waiting out the 10 s.
        if (relay_session_setup_keys(&s->rs, s->cfg.credential) != 0 || s->ops->open(s) != 0) {
            return 1;
        }
    }
    return wait_status(s, s->connect_st, "connect to server");
}

int on_request(relay_sock *s)
{
    if (!s->entered) {
        enter(s, kTimeoutMs);
        std::snprintf(s->rs.session_id, sizeof s->rs.session_id, "%s", s->cfg.session_id);
        std::snprintf(s->rs.username, sizeof s->rs.username, "%s", s->cfg.username);
        std::snprintf(s->rs.local_id, sizeof s->rs.local_id, "%s", s->cfg.local_id);
        std::snprintf(s->rs.remote_id, sizeof s->rs.remote_id, "%s", s->cfg.remote_id);
        s->rs.client_type = s->cfg.client;
        // Drawn once per entry, after the identity fields are filled in and before the first
        // encode. Repeats from the polling below therefore go out without drawing a new one.
        relay_session_new_random(&s->rs);
        // Without ops->resend the request goes out once, here. With it, the first copy is sent
        // further down in this same pass.
        if (!s->ops->resend) {
            send_handshake(s, false);
        }
    }
    const int r = wait_status(s, s->response_st, "wait handshake response");
    // Resends only while still waiting, so no request follows an answer or a failure.
    if (r == 2 && s->ops->resend) {
        send_handshake(s, false);
    }
    return r;
}

int on_ack(relay_sock *s)
{
    if (!s->entered) {
        enter(s, kTimeoutMs);
        if (!s->ops->resend) {
            send_handshake(s, true);
        }
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "ACK: complete_status: %d\n", s->complete_st);
    const int r = wait_status(s, s->complete_st, "wait handshake complete");
    if (r == 2 && s->ops->resend) {
        send_handshake(s, true);
    }
    return r;
}

void on_heartbeat_timer(void *arg)
{
    auto *s = static_cast<relay_sock *>(arg);
    s->ops->write(s, kHeartbeat, sizeof kHeartbeat);
    // The timer re-arms itself, so heartbeats go on until on_failed stops it or relay_sock_fini
    // destroys it.
    kavo_stun_timer_start(s->hb_timer, kHeartbeatMs);
}

void on_keepalive_timer(void *arg)
{
    auto *s = static_cast<relay_sock *>(arg);
    KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "%s relay heartbeat lost\n", s->ops->name);
    // Only flags the loss; on_stream turns it into result 1 after the kick.
    s->keepalive_st = -1;
    relay_sock_kick(s);
}

int on_stream(relay_sock *s)
{
    if (!s->entered) {
        enter(s, 0);
        relay_session_clear_server(&s->rs);
        kavo_stun_timer_start(s->hb_timer, kHeartbeatMs);
        kavo_stun_timer_start(s->ka_timer, kKeepAliveMs);
        // This runs inside on_state_timer with running set, so a kick made from the callback does
        // nothing. The flags are tested right after it anyway.
        s->cfg.on_status(s->cfg.user, s, 1);
    }
    // The earlier flags are 1 by now, but relay_sock_on_error sets them back to -1 when the
    // transport breaks during streaming.
    if (s->connect_st == -1 || s->response_st == -1 || s->complete_st == -1 || s->keepalive_st == -1) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "connect [%d] / response [%d] / complete [%d] / keepalive [%d]\n",
                     s->connect_st, s->response_st, s->complete_st, s->keepalive_st);
        return 1;
    }
    return 2;
}

int on_failed(relay_sock *s)
{
    // Guarded by entered, so the user hears of the failure once. It runs in the same timer pass
    // that detected the failure, because on_state_timer loops on.
    if (!s->entered) {
        enter(s, 0);
        relay_session_clear_server(&s->rs);
        s->ops->stop_reading(s);
        kavo_stun_timer_stop(s->hb_timer);
        kavo_stun_timer_stop(s->ka_timer);
        s->cfg.on_status(s->cfg.user, s, -1);
    }
    return 2;
}

int run_state(relay_sock *s)
{
    switch (s->state) {
    case KAVO_RELAY_SOCK_CONNECT:
        return on_connect(s);
    case KAVO_RELAY_SOCK_REQUEST:
        return on_request(s);
    case KAVO_RELAY_SOCK_ACK:
        return on_ack(s);
    case KAVO_RELAY_SOCK_STREAM:
        return on_stream(s);
    case KAVO_RELAY_SOCK_FAILED:
        return on_failed(s);
    default:
        return 2;
    }
}

void on_state_timer(void *arg)
{
    auto *s = static_cast<relay_sock *>(arg);
    // Makes relay_sock_kick a no-op while handlers run; the timer is re-armed below in any case.
    s->running = 1;
    for (;;) {
        const int r = run_state(s);
        if (r == 2) {
            break;
        }
        const int next = next_state(s->state, r);
        KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "%s %d state change: %s -> %s\n", s->ops->name, s->fd,
                     state_name(s->state), state_name(next));
        s->state = next;
        // Makes the next handler do its entry work. The loop runs it immediately: a finished
        // CONNECT enters REQUEST in the same pass, not 50 ms later.
        s->entered = 0;
        if (next == KAVO_RELAY_STATE_INVALID) {
            break;
        }
    }
    s->running = 0;
    if (s->state != KAVO_RELAY_SOCK_FAILED && s->state != KAVO_RELAY_STATE_INVALID) {
        kavo_stun_timer_start(s->state_timer, kStepMs);
    }
}

void on_lookup(uv_getaddrinfo_t *req, int status, addrinfo *res)
{
    auto *s = static_cast<relay_sock *>(req->data);
    // The request is owned by this callback, whether or not the socket still exists.
    std::free(req);
    if (!s) { // socket freed while the lookup ran
        uv_freeaddrinfo(res);
        return;
    }
    s->lookup = nullptr;
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "%s sock on nat64 discovery: status = %d\n", s->ops->name, status);
    const sockaddr_in6 *found = nullptr;
    // On an error status the list is not walked, and found stays null.
    for (addrinfo *ai = status == 0 ? res : nullptr; ai; ai = ai->ai_next) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "query ip, type = %d, expect(%d)\n", ai->ai_family, AF_INET6);
        if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            found = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr);
            break;
        }
    }
    sockaddr_in6 addr{};
    if (found) {
        // Copied because the list is freed before the address is used. The port is set by hand
        // since the lookup was made without a service name.
        addr = *found;
        addr.sin6_port = htons(s->cfg.port);
        char text[INET6_ADDRSTRLEN] = "";
        uv_ip6_name(&addr, text, sizeof text);
        KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "server ipv6 addr: [%s:%d]\n", text, s->cfg.port);
    }
    uv_freeaddrinfo(res);
    s->ops->resolved(s, found ? &addr : nullptr);
    relay_sock_kick(s);
}

} // namespace

// Sets only some of the fields: entered, running, lookup and the *_st flags must already be zero
// on entry.
int relay_sock_init(relay_sock *s, const relay_sock_ops *ops, const kavo_relay_socket_cfg *cfg)
{
    s->ops = ops;
    s->cfg = *cfg;
    s->fd = -1;
    s->state = KAVO_RELAY_SOCK_CONNECT;
    std::snprintf(s->info.server, sizeof s->info.server, "%.120s:%d", cfg->host, cfg->port);
    s->state_timer = kavo_stun_timer_create(cfg->loop, cfg->clock, on_state_timer, s);
    s->hb_timer = kavo_stun_timer_create(cfg->loop, cfg->clock, on_heartbeat_timer, s);
    s->ka_timer = kavo_stun_timer_create(cfg->loop, cfg->clock, on_keepalive_timer, s);
    if (!s->state_timer || !s->hb_timer || !s->ka_timer) {
        relay_sock_fini(s);
        return KAVO_RELAY_ENOMEM;
    }
    // A zero delay makes the first step run from the loop, not inside this call.
    kavo_stun_timer_start(s->state_timer, 0);
    return KAVO_RELAY_OK;
}

void relay_sock_fini(relay_sock *s)
{
    kavo_stun_timer_destroy(s->state_timer);
    kavo_stun_timer_destroy(s->hb_timer);
    kavo_stun_timer_destroy(s->ka_timer);
    s->state_timer = s->hb_timer = s->ka_timer = nullptr;
    if (s->lookup) {
        auto *req = static_cast<uv_getaddrinfo_t *>(s->lookup);
        req->data = nullptr; // its callback frees it
        // Cancelling can fail once the lookup is being worked on. The callback comes in both
        // cases, so the loop must still run afterwards for the request to be freed.
        uv_cancel(reinterpret_cast<uv_req_t *>(req));
        s->lookup = nullptr;
    }
    relay_session_release(&s->rs);
}

uint64_t relay_sock_now(const relay_sock *s) { return kavo_stun_timer_now(s->state_timer); }

void relay_sock_kick(relay_sock *s)
{
    // While handlers run, the re-arm at the end of on_state_timer picks up the change within 50
    // ms.
    if (!s->running && s->state != KAVO_RELAY_SOCK_FAILED) {
        kavo_stun_timer_start(s->state_timer, 0);
    }
}

int relay_sock_resolve(relay_sock *s)
{
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "getaddrinfo NAT64 from %s\n", s->cfg.host);
    auto *req = static_cast<uv_getaddrinfo_t *>(std::calloc(1, sizeof(uv_getaddrinfo_t)));
    if (!req) {
        return 1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = s->ops->socktype;
    req->data = s;
    // On 0 the answer arrives later through ops->resolved. On failure no callback follows, so the
    // request is freed here.
    if (uv_getaddrinfo(s->cfg.loop, req, on_lookup, s->cfg.host, nullptr, &hints) != 0) {
        std::free(req);
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "uv_getaddrinfo failed\n");
        return 1;
    }
    s->lookup = req;
    return 0;
}

void relay_sock_on_handshake(relay_sock *s, const uint8_t *tlv, size_t len)
{
    if (s->state != KAVO_RELAY_SOCK_REQUEST && s->state != KAVO_RELAY_SOCK_ACK) {
        return;
    }
    const int rc = relay_session_handle_handshake(&s->rs, tlv, len);
    switch (rc) {
    case RELAY_HS_RESPONSE_OK:
        // A repeated response keeps the first response_time.
        if (s->response_st != 1) {
            s->response_st = 1;
            s->info.response_time = relay_sock_now(s);
        }
        break;
    case RELAY_HS_COMPLETE_OK:
        // A completion that arrives before the response was accepted is ignored.
        if (s->response_st == 1) {
            s->complete_st = 1;
            s->info.complete_time = relay_sock_now(s);
        }
        break;
    case RELAY_HS_COMPLETE_REFUSED:
        s->complete_st = -1;
        break;
    case RELAY_HS_DUPLICATE:
        KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "skip duplicated handshake pkt\n");
        return;
    default:
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "relay session handle handshake msg fail: %d\n", rc);
        return;
    }
    relay_sock_kick(s);
}

void relay_sock_on_heartbeat(relay_sock *s)
{
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "recv %s heartbeat\n", s->ops->upper);
    // Before STREAM the keep-alive timer must not run; on_stream starts it on entry.
    if (s->state == KAVO_RELAY_SOCK_STREAM) {
        kavo_stun_timer_start(s->ka_timer, kKeepAliveMs);
    }
}

void relay_sock_on_error(relay_sock *s)
{
    // Whichever flag the current state waits on, it now reads as failed.
    s->connect_st = -1;
    s->response_st = -1;
    s->complete_st = -1;
    relay_sock_kick(s);
}

void relay_sock_set_connected(relay_sock *s, int ok)
{
    s->connect_st = ok ? 1 : -1;
    if (ok) {
        s->info.connect_time = relay_sock_now(s);
    }
    relay_sock_kick(s);
}
