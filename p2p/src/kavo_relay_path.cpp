// Relay session machine shared by the UDP and TCP relays (see
// kavo_relay_core.h): one socket per server entry during HANDSHAKE, the
// first to stream selected, the others closed on entering CONNECTED, and the
// relay token parser that makes the entries.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kavo_p2p_log.h"
#include "kavo_p2p_mem.h"
#include "kavo_p2p_misc.h"
#include "kavo_relay_core.h"

namespace {

const char *const kSrc = "src/kavo_relay_session";
// Longest wait between two runs of the state machine while it is active; a socket status that
// matters starts the timer at once instead.
const uint32_t kStepMs = 50;
const uint32_t kHandshakeMs = 10000;

struct JsonFree {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};

// The state is the index into the table, so the names must keep the order of the constants. The
// range test covers KAVO_RELAY_STATE_INVALID and other stray values in log lines.
const char *state_name(int state)
{
    static const char *const kNames[] = {"HANDSHAKE", "CONNECTED", "FAILED"};
    return (state >= 0 && state <= KAVO_RELAY_SESSION_FAILED) ? kNames[state] : "INVALID";
}

// Maps the result of run_state to the following state: 0 means the state has reached its goal, 1
// that it failed, 2 that it goes on. A pair without a row, such as CONNECTED with 0, gives
// KAVO_RELAY_STATE_INVALID, which stops the timer. A new state or result needs its rows here.
int next_state(int state, int result)
{
    struct Row {
        int state, result, next;
    };
    static const Row kRows[] = {
        {KAVO_RELAY_SESSION_HANDSHAKE, 0, KAVO_RELAY_SESSION_CONNECTED},
        {KAVO_RELAY_SESSION_HANDSHAKE, 1, KAVO_RELAY_SESSION_FAILED},
        {KAVO_RELAY_SESSION_HANDSHAKE, 2, KAVO_RELAY_SESSION_HANDSHAKE},
        {KAVO_RELAY_SESSION_CONNECTED, 1, KAVO_RELAY_SESSION_FAILED},
        {KAVO_RELAY_SESSION_CONNECTED, 2, KAVO_RELAY_SESSION_CONNECTED},
        {KAVO_RELAY_SESSION_FAILED, 2, KAVO_RELAY_SESSION_FAILED},
    };
    for (const Row &r : kRows) {
        if (r.state == state && r.result == result) {
            return r.next;
        }
    }
    return KAVO_RELAY_STATE_INVALID;
}

// Copies a required string member. Missing, empty, non-string and overlong values are all refused,
// so snprintf never cuts the text.
bool take_member(const cJSON *root, const char *name, char *out, size_t size)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, name);
    if (!cJSON_IsString(v) || !v->valuestring || !v->valuestring[0] || std::strlen(v->valuestring) >= size) {
        return false;
    }
    std::snprintf(out, size, "%s", v->valuestring);
    return true;
}

// Decimal port 1..65535 filling the whole text.
bool parse_port(const char *p, uint16_t *out)
{
    if (!*p) {
        return false;
    }
    unsigned long v = 0;
    for (; *p; ++p) {
        // Testing v before the next digit is added stops long input before it can overflow:
        // "655360" is refused at its last digit, when v is 65536. "65536" passes the loop and is
        // caught by the test after it. *out is written only on success.
        if (*p < '0' || *p > '9' || v > 65535) {
            return false;
        }
        v = v * 10 + static_cast<unsigned long>(*p - '0');
    }
    if (v == 0 || v > 65535) {
        return false;
    }
    *out = static_cast<uint16_t>(v);
    return true;
}

// One URL into `e` (host and port); false when it is not kept.
bool parse_url(const char *url, int transport, int has_ipv6, const char *domain, kavo_relay_tp *e)
{
    // Both prefixes are 5 characters long, which the comparisons and the url + 5 below rely on.
    const char *v4 = transport == KAVO_RELAY_TRANSPORT_UDP ? "udp4:" : "tcp4:";
    const char *v6 = transport == KAVO_RELAY_TRANSPORT_UDP ? "udp6:" : "tcp6:";
    if (transport == KAVO_RELAY_TRANSPORT_TCP && std::strncmp(url, "tls4:", 5) == 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "currently tls4 not supported\n");
        return false;
    }
    if (transport == KAVO_RELAY_TRANSPORT_TCP && std::strncmp(url, "tls6:", 5) == 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "currently tls6 not supported\n");
        return false;
    }
    if (std::strncmp(url, v4, 5) == 0) {
        // For "udp4:relay:5000" the host is the 5 characters before the colon, and all the rest
        // must be the port. A host that would not fit with its NUL is refused.
        const char *host = url + 5;
        const char *colon = std::strchr(host, ':');
        const size_t n = colon ? static_cast<size_t>(colon - host) : 0;
        if (!colon || n == 0 || n >= sizeof e->host || !parse_port(colon + 1, &e->port)) {
            return false;
        }
        std::memcpy(e->host, host, n);
        e->host[n] = '\0';
        e->ipv6 = 0;
        return true;
    }
    if (std::strncmp(url, v6, 5) == 0) {
        const char *colon = std::strchr(url + 5, ':');
        if (!colon) {
            return false;
        }
        // Without local IPv6 the entry is dropped at once, so no socket is opened that could not
        // connect.
        if (!has_ipv6) {
            KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "client no ipv6 address, ignore domain connect\n");
            return false;
        }
        // The port follows the first ':' after the prefix; it may be the
        // last part of an IPv6 text, so take the digits up to the next ':'.
        char port[8] = "";
        const char *end = std::strchr(colon + 1, ':');
        const size_t n = end ? static_cast<size_t>(end - colon - 1) : std::strlen(colon + 1);
        if (n == 0 || n >= sizeof port) {
            return false;
        }
        std::memcpy(port, colon + 1, n);
        port[n] = '\0';
        if (!parse_port(port, &e->port)) {
            return false;
        }
        // The URL supplies only the port here. The host is the token's domain, so the address is
        // found later by name lookup.
        std::snprintf(e->host, sizeof e->host, "%s", domain);
        e->ipv6 = 1;
        return true;
    }
    return false;
}

// Finds an entry by its socket pointer and not by position, so callbacks still match after
// close_others has moved the kept entry to index 0.
kavo_relay_tp *entry_of(relay_path *p, const void *sock)
{
    for (int i = 0; i < p->count; ++i) {
        if (p->entries[i].sock == sock) {
            return &p->entries[i];
        }
    }
    return nullptr;
}

// Turns socket events into the fields that run_state reads; the state itself changes only in
// on_timer. The first status 1 during HANDSHAKE picks the socket. A failure of one socket in that
// phase is ignored, as another may still succeed and the timeout covers the case where none does.
void on_sock_status(void *user, void *sock, int status)
{
    auto *p = static_cast<relay_path *>(user);
    const kavo_relay_tp *e = entry_of(p, sock);
    if (!e) {
        return;
    }
    const int idx = static_cast<int>(e - p->entries);
    // Once a socket is selected the rest no longer count, including whatever they report while
    // close_others frees them.
    if (p->selected >= 0 && idx != p->selected) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "%s status not from selected network source\n", p->ops->upper);
        return;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "%s %d on %s sock status: %d\n", p->ops->name, p->number, p->ops->name,
                 status);
    if (p->state == KAVO_RELAY_SESSION_HANDSHAKE && status == 1 && p->selected < 0) {
        p->selected = idx;
        p->status = 1;
    } else if (p->state == KAVO_RELAY_SESSION_CONNECTED && status == -1) {
        p->status = -1;
    } else {
        return;
    }
    // Handles the change at once and not at the next 50 ms step. During a timer pass no start is
    // needed, because run_state looks at p->status after its callbacks and on_timer arranges the
    // next run.
    if (!p->running) {
        kavo_stun_timer_start(p->timer, 0);
    }
}

// Data counts only from the selected socket, so nothing reaches the user before one has been
// chosen.
void on_sock_data(void *user, void *sock, const uint8_t *data, size_t len)
{
    auto *p = static_cast<relay_path *>(user);
    if (p->selected < 0 || p->entries[p->selected].sock != sock) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "%s data not from selected network source\n", p->ops->upper);
        return;
    }
    if (p->cfg.on_data) {
        p->cfg.on_data(p->self, data, len);
    }
}

// Starts all servers side by side. A socket that cannot be created leaves a null entry and the
// others go on; if none is left, the handshake timeout ends the session.
void open_sockets(relay_path *p)
{
    for (int i = 0; i < p->count; ++i) {
        kavo_relay_tp &e = p->entries[i];
        kavo_relay_socket_cfg c{};
        c.loop = p->cfg.loop;
        c.clock = p->cfg.clock;
        c.user = p;
        c.on_status = on_sock_status;
        c.on_data = on_sock_data;
        c.client = p->cfg.incoming ? 0 : 1;
        std::snprintf(c.local_id, sizeof c.local_id, "%s", p->cfg.local_id);
        std::snprintf(c.remote_id, sizeof c.remote_id, "%s", p->cfg.remote_id);
        std::snprintf(c.session_id, sizeof c.session_id, "%s", e.session_id);
        std::snprintf(c.username, sizeof c.username, "%s", e.username);
        std::snprintf(c.credential, sizeof c.credential, "%s", e.credential);
        std::snprintf(c.host, sizeof c.host, "%s", e.host);
        c.port = e.port;
        // Anything that is not a dotted IPv4 text needs a name lookup, which includes the domain
        // stored for IPv6 entries.
        c.resolve = !kavo_p2p_misc_is_ipv4_str(e.host, std::strlen(e.host));
        if (p->ops->sock_create(&c, &e.sock) != 0) {
            e.sock = nullptr;
            KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "failed to create %s_socket on %s:%d\n", p->ops->name, e.host,
                         e.port);
        }
    }
}

// Needs a valid p->selected, which changes only after the loop so that late events of the freed
// sockets are still ignored. With count at 1 the stale pointers behind entry 0 are out of reach,
// and destroy does not free them again.
void close_others(relay_path *p)
{
    kavo_relay_tp keep = p->entries[p->selected];
    for (int i = 0; i < p->count; ++i) {
        if (i != p->selected && p->entries[i].sock) {
            p->ops->sock_free(p->entries[i].sock);
        }
    }
    p->entries[0] = keep;
    p->count = 1;
    p->selected = 0;
}

// Does one step of the current state and returns 0, 1 or 2 for next_state. Work that belongs to
// entering a state runs once, on the first step after on_timer has cleared p->entered.
int run_state(relay_path *p)
{
    const uint64_t now = kavo_stun_timer_now(p->timer);
    const bool fresh = !p->entered;
    if (fresh) {
        p->entered = 1;
        p->start = now;
    }
    switch (p->state) {
    case KAVO_RELAY_SESSION_HANDSHAKE:
        if (fresh) {
            p->timeout = kHandshakeMs;
            open_sockets(p);
        }
        // Read after open_sockets, so a status set while the sockets were being opened counts in
        // the same pass.
        if (p->status == 1) {
            return 0;
        }
        if (p->status == -1) {
            return 1;
        }
        // Entered at 5000, the handshake fails on the first step at 15000 or later. Success is
        // tested earlier, so a socket that was ready in time wins over the timeout.
        if (now - p->start >= p->timeout) {
            KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "%s handshake timeout\n", p->ops->name);
            return 1;
        }
        return 2;
    case KAVO_RELAY_SESSION_CONNECTED:
        if (fresh) {
            p->connected_time = now;
            const kavo_relay_tp &e = p->entries[p->selected];
            std::snprintf(p->selected_text, sizeof p->selected_text, "%.120s:%d", e.host, e.port);
            KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "select server [%s:%d]\n", e.host, e.port);
            close_others(p);
            // The user hears of the connection only after the other sockets are closed and the
            // kept one is at index 0, so sending from within this callback already works.
            if (p->cfg.on_status) {
                p->cfg.on_status(p->self, 1);
            }
        }
        return p->status == -1 ? 1 : 2;
    case KAVO_RELAY_SESSION_FAILED:
        // Failure is reported once, and the timer is not started again afterwards. The sockets
        // stay open until the session is destroyed.
        if (fresh && p->cfg.on_status) {
            p->cfg.on_status(p->self, -1);
        }
        return 2;
    default:
        return 2;
    }
}

// Frees the session for good. The timer goes first, so it cannot fire on a session that is being
// taken apart.
void destroy(relay_path *p)
{
    kavo_stun_timer_destroy(p->timer);
    for (int i = 0; i < p->count; ++i) {
        if (p->entries[i].sock) {
            p->ops->sock_free(p->entries[i].sock);
        }
    }
    std::free(p);
}

// Runs states until one wants to wait, so a change from HANDSHAKE to CONNECTED is handled in the
// same pass. While running is 1, a user callback may call relay_path_free: that only sets dead,
// the loop ends, and the memory is released here after its last use.
void on_timer(void *arg)
{
    auto *p = static_cast<relay_path *>(arg);
    p->running = 1;
    while (!p->dead) {
        const int r = run_state(p);
        if (r == 2) {
            break;
        }
        const int next = next_state(p->state, r);
        KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "%s session state change: %s -> %s\n", p->ops->name,
                     state_name(p->state), state_name(next));
        p->state = next;
        p->entered = 0;
        if (next == KAVO_RELAY_STATE_INVALID) {
            break;
        }
    }
    p->running = 0;
    if (p->dead) {
        destroy(p);
        return;
    }
    // FAILED and the invalid state have nothing left to wait for, so the timer stays off.
    if (p->state != KAVO_RELAY_SESSION_FAILED && p->state != KAVO_RELAY_STATE_INVALID) {
        kavo_stun_timer_start(p->timer, kStepMs);
    }
}

} // namespace

// Makes one entry for each usable URL, up to max; URLs that are not kept are skipped without an
// error. The return value 0 therefore means a well-formed token, and *count may still be 0. The
// domain is required even when no IPv6 URL is listed.
int kavo_relay_parse_token(const char *token, int transport, int has_ipv6, kavo_relay_tp *out, int max, int *count)
{
    if (!token || !out || !count) {
        return -1;
    }
    *count = 0;
    std::unique_ptr<cJSON, JsonFree> root(cJSON_Parse(token));
    const cJSON *urls = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "urls") : nullptr;
    kavo_relay_tp base{};
    char domain[128];
    // The object test comes first because root is null after a failed parse, and the member
    // lookups run only if it passes.
    if (!cJSON_IsObject(root.get()) || !cJSON_IsArray(urls) || !take_member(root.get(), "domain", domain, sizeof domain) ||
        !take_member(root.get(), "sessionId", base.session_id, sizeof base.session_id) ||
        !take_member(root.get(), "username", base.username, sizeof base.username) ||
        !take_member(root.get(), "credential", base.credential, sizeof base.credential)) {
        return -1;
    }
    const cJSON *url = nullptr;
    cJSON_ArrayForEach(url, urls)
    {
        if (*count >= max) {
            break;
        }
        if (!cJSON_IsString(url) || !url->valuestring) {
            continue;
        }
        // Each entry starts as a copy of the shared session id, username and credential; parse_url
        // adds host, port and address family.
        kavo_relay_tp e = base;
        if (parse_url(url->valuestring, transport, has_ipv6, domain, &e)) {
            out[(*count)++] = e;
        }
    }
    return 0;
}

// Creates the session and plans its first step; sockets are opened later, in the timer callback.
// size lets the caller allocate a larger object that begins with relay_path. *rc becomes
// KAVO_RELAY_OK only right before the successful return.
void *relay_path_new(size_t size, const relay_path_ops *ops, const kavo_relay_session_cfg *cfg, int number, int *rc)
{
    *rc = KAVO_RELAY_ENOMEM;
    auto *p = static_cast<relay_path *>(cfg && cfg->loop ? kavo_p2p_calloc(size) : nullptr);
    if (!p) {
        return nullptr;
    }
    p->self = p;
    p->ops = ops;
    p->cfg = *cfg;
    p->number = number;
    p->selected = -1;
    p->state = KAVO_RELAY_SESSION_HANDSHAKE;
    p->timer = kavo_stun_timer_create(cfg->loop, cfg->clock, on_timer, p);
    if (!p->timer) {
        destroy(p);
        return nullptr;
    }
    p->created = kavo_stun_timer_now(p->timer);
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "create %s session: %d, time: %lld\n", ops->name, number,
                 static_cast<long long>(p->created));
    // Must come before the token is parsed, since has_ipv6 decides whether IPv6 URLs are kept.
    kavo_p2p_misc_check_ip_support(&p->has_ipv4, &p->has_ipv6);
    if (kavo_relay_parse_token(cfg->token, ops->transport, p->has_ipv6, p->entries, KAVO_RELAY_MAX_SERVERS,
                               &p->count) != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "%sRelay token invalid\n", ops->name);
        p->count = 0;
        destroy(p);
        return nullptr;
    }
    for (int i = 0; i < p->count; ++i) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "%s addr %s, port %d\n", ops->name, p->entries[i].host,
                     p->entries[i].port);
    }
    kavo_stun_timer_start(p->timer, 0);
    *rc = KAVO_RELAY_OK;
    return p;
}

int relay_path_set_user(relay_path *p, void *user)
{
    if (!p) {
        return KAVO_RELAY_EINVAL;
    }
    p->user_data = user;
    return KAVO_RELAY_OK;
}

void *relay_path_user(const relay_path *p) { return p ? p->user_data : nullptr; }

int relay_path_state(const relay_path *p) { return p ? p->state : -1; }

// Inside a timer pass the session is still in use further up the call stack, so only dead is set
// and on_timer destroys it. Otherwise it is gone when this returns.
void relay_path_free(relay_path *p)
{
    if (!p) {
        return;
    }
    if (p->running) {
        p->dead = 1;
        return;
    }
    destroy(p);
}

// Null until on_timer has entered CONNECTED, even if a socket is already selected, and null again
// after a failure.
void *relay_path_selected_sock(const relay_path *p)
{
    return (p && p->state == KAVO_RELAY_SESSION_CONNECTED && p->selected >= 0) ? p->entries[p->selected].sock
                                                                               : nullptr;
}

// Refuses with KAVO_RELAY_EINVAL unless the session is connected; otherwise the result is that of
// the transport's own send.
int relay_path_send(relay_path *p, const uint8_t *data, size_t len)
{
    if (!p) {
        return KAVO_RELAY_EINVAL;
    }
    void *sock = relay_path_selected_sock(p);
    if (!sock) {
        return KAVO_RELAY_EINVAL;
    }
    return p->ops->sock_send(sock, data, len);
}

int relay_path_get_info(const relay_path *p, kavo_relay_session_info *out)
{
    if (!p || !out) {
        return KAVO_RELAY_EINVAL;
    }
    *out = kavo_relay_session_info{};
    out->connected_time = p->connected_time;
    std::snprintf(out->selected, sizeof out->selected, "%s", p->selected_text);
    for (int i = 0; i < p->count; ++i) {
        // The count grows only when the socket gave its data, so a slot whose query failed is used
        // again by the next socket and the list has no gaps.
        if (p->entries[i].sock && p->ops->sock_info(p->entries[i].sock, &out->sockets[out->count]) == 0) {
            ++out->count;
        }
    }
    return KAVO_RELAY_OK;
}
