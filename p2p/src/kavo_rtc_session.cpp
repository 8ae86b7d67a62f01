// Sessions of the RTC core: creation and destruction, the four-state machine
// driven by the session timer on the worker loop, the three transports (ICE,
// UDP relay, TCP relay) with their status and data callbacks, and the
// transport weights that spread an app session's datagrams.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "kavo_p2p_ice.h"
#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"
#include "kavo_p2p_tcp_relay.h"
#include "kavo_p2p_udp_relay.h"
#include "kavo_rtc_core.h"

namespace kavo_rtc {

namespace {

#define LOGI(...) KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kLogFile, __VA_ARGS__)
#define LOGE(...) KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kLogFile, __VA_ARGS__)

// Indexed by transport number, so the order has to match T_ICE, T_UDP and T_TCP, the same numbers
// that index status[] and weight[] in the session.
const char *const kTransportName[3] = {"ice", "udp", "tcp"};
// How long a closed session waits for its disconnect record to be acknowledged.
constexpr uint64_t kLingerMs = 1000;

uint64_t now_ms() { return kavo_p2p_misc_now_ms(); }

// session_run may delete the session on this tick, so nothing may touch it after the call returns.
void on_timer(uv_timer_t *t) { session_run(static_cast<Session *>(t->data)); }

// --- transport callbacks -------------------------------------------------
void ice_state(kavo_p2p_ice *a, int event)
{
    // The four ICE and relay callbacks for status and data do no work themselves: each finds its
    // session through the transport's user data and forwards the event with its transport number.
    // An event that finds no session is dropped.
    if (auto *s = static_cast<Session *>(kavo_p2p_ice_get_user_data(a))) session_transport_status(s, T_ICE, event);
}
void ice_data(kavo_p2p_ice *a, kavo_p2p_ice_buf buf, const kavo_p2p_sockaddr *)
{
    if (auto *s = static_cast<Session *>(kavo_p2p_ice_get_user_data(a))) {
        session_transport_data(s, T_ICE, buf.data, buf.length);
    }
}
void ice_nat(kavo_p2p_ice *a, int family, int type)
{
    auto *s = static_cast<Session *>(kavo_p2p_ice_get_user_data(a));
    if (!s) return;
    if (family == 2) s->nat_v4 = type;
    if (family == 10) s->nat_v6 = type;
}
void udp_status(void *r, int status)
{
    auto *s = static_cast<Session *>(kavo_udp_session_get_user_data(static_cast<kavo_udp_session *>(r)));
    if (s) session_transport_status(s, T_UDP, status);
}
void udp_data(void *r, const uint8_t *d, size_t n)
{
    auto *s = static_cast<Session *>(kavo_udp_session_get_user_data(static_cast<kavo_udp_session *>(r)));
    if (s) session_transport_data(s, T_UDP, d, n);
}
void tcp_status(void *r, int status)
{
    auto *s = static_cast<Session *>(kavo_tcp_session_get_user_data(static_cast<kavo_tcp_session *>(r)));
    if (s) session_transport_status(s, T_TCP, status);
}
void tcp_data(void *r, const uint8_t *d, size_t n)
{
    auto *s = static_cast<Session *>(kavo_tcp_session_get_user_data(static_cast<kavo_tcp_session *>(r)));
    if (s) session_transport_data(s, T_TCP, d, n);
}

// Turns 32 hex digits into 16 bytes, high digit first, so "a5" becomes 0xa5. A wrong length or a
// non-hex character returns false; key may then be partly written, so the caller must not use it.
bool decode_key(const std::string &hex, uint8_t key[16])
{
    if (hex.size() != 32) return false;
    for (int i = 0; i < 16; ++i) {
        const int hi = kavo_p2p_misc_hex_value(hex[2 * i]), lo = kavo_p2p_misc_hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Tokens arrive as JSON text and are parsed here so that they nest as objects in the message
// instead of as quoted strings. Empty or unparsable text adds no field.
void add_token(cJSON *msg, const char *key, const std::string &text)
{
    if (text.empty()) return;
    if (cJSON *t = cJSON_Parse(text.c_str())) cJSON_AddItemToObject(msg, key, t);
}

// Builds the offer (outgoing) or answer (incoming) from local_sdp, with the path tokens beside it,
// then sends and records the same text. An SDP that does not fit the 4096-byte buffer or cannot be
// written fails the session, because run_connect treats false as fatal.
bool send_sdp(Session *s)
{
    std::vector<char> buf(4096);
    const char *type = s->p.incoming ? "answer" : "offer";
    if (kavo_p2p_sdp_write(&s->local_sdp, type, buf.data(), buf.size()) < 0) {
        LOGE("rtc session %d write sdp failed\n", s->handle);
        return false;
    }
    cJSON *msg = cJSON_CreateObject();
    cJSON_AddStringToObject(msg, "sdp", buf.data());
    add_token(msg, "token", s->p.ice_token);
    add_token(msg, "udp_token", s->p.udp_token);
    add_token(msg, "tcp_token", s->p.tcp_token);
    const std::string text = session_message(s, type, msg);
    session_send_message(s, text, false);
    session_record(s, true, type, text);
    return true;
}

// One relay path of the session; a path that cannot be made counts as
// failed, one that cannot carry the session fails it (-1).
template <typename Relay>
int open_relay(Session *s, const std::string &token, const char *name, int transport, Relay **out,
               int (*create)(const kavo_relay_session_cfg *, Relay **), int (*set_user)(Relay *, void *),
               void (*on_status)(void *, int), void (*on_data)(void *, const uint8_t *, size_t))
{
    auto cfg = std::make_unique<kavo_relay_session_cfg>();
    cfg->loop = &s->ctx->loop;
    cfg->on_status = on_status;
    cfg->on_data = on_data;
    cfg->incoming = s->p.incoming;
    // The ids are cut to 127 characters, so two longer ids that differ after that point would look
    // the same to the relay.
    std::snprintf(cfg->local_id, sizeof cfg->local_id, "%.127s", s->ctx->opt.local_id);
    std::snprintf(cfg->remote_id, sizeof cfg->remote_id, "%.127s", s->p.remote_id.c_str());
    std::snprintf(cfg->session_id, sizeof cfg->session_id, "%.127s", s->p.session_id.c_str());
    std::snprintf(cfg->token, sizeof cfg->token, "%s", token.c_str());
    // A create error still returns 0 and leaves the path's status as it was, so the session goes
    // on with whatever other transports it has.
    if (create(cfg.get(), out) != 0 || !*out) {
        LOGE("rtc session %d create %s session failed\n", s->handle, name);
        *out = nullptr;
        return 0;
    }
    // The callbacks reach the session through this pointer. A relay without it could run but never
    // report, which is why this failure ends the session while a failed create does not.
    if (set_user(*out, s) != 0) {
        LOGE("rtc session %d set %s session user data failed\n", s->handle, name);
        return -1;
    }
    // 0 marks a path that exists but has not connected. The weights are not recomputed here; that
    // happens once the path reports a status.
    s->status[transport] = 0;
    return 0;
}

// Opens one path for each token the session was given. RES_FAIL is returned when user data cannot
// be attached; a path that cannot be created is left out, and run_connect judges the remaining
// ones.
int create_transports(Session *s)
{
    Context *ctx = s->ctx;
    if (!s->p.ice_token.empty()) {
        auto opts = std::make_unique<kavo_p2p_ice_opts>();
        opts->on_candidate = on_local_candidate;
        opts->on_state = ice_state;
        opts->on_rx_data = ice_data;
        opts->on_nat_type = ice_nat;
        // A browser-class viewer that made the offer is the controlling agent
        // (RFC 8445 6.1.1) and does not give way on a role conflict, so the
        // device answers its WebRTC offers as the controlled side.
        const bool controlling = s->p.incoming && !s->p.webrtc;
        opts->role = controlling ? KAVO_P2P_ICE_ROLE_CONTROLLING : KAVO_P2P_ICE_ROLE_CONTROLLED;
        opts->loop = &ctx->loop;
        // The agent takes at most 7 characters of ufrag and 31 of password, while the peer learns
        // them from local_sdp through send_sdp. Longer values would make the two sides disagree,
        // and connectivity checks would fail.
        std::snprintf(opts->local_ufrag, sizeof opts->local_ufrag, "%.7s", s->local_sdp.ice_ufrag);
        std::snprintf(opts->local_password, sizeof opts->local_password, "%.31s", s->local_sdp.ice_pwd);
        opts->nomination_wait = 200;
        std::snprintf(opts->ice_servers, sizeof opts->ice_servers, "%s", s->p.ice_token.c_str());
        if (kavo_p2p_ice_create(opts.get(), &s->ice) != 0 || !s->ice) {
            LOGE("rtc session %d create ice session failed\n", s->handle);
            s->ice = nullptr;
            s->status[T_ICE] = -1;
        } else if (kavo_p2p_ice_set_user_data(s->ice, s) != 0) {
            LOGE("rtc session %d set ice user data failed\n", s->handle);
            return RES_FAIL;
        } else {
            s->status[T_ICE] = 0;
            // For an incoming session the offer is already parsed, so its credentials and
            // candidates can be applied at once.
            kavo_p2p_ice_set_remote_cred(s->ice, s->remote_sdp.ice_ufrag, s->remote_sdp.ice_pwd);
            for (const auto &c : s->remote_sdp.candidates) kavo_p2p_ice_add_remote_cand(s->ice, c.text);
        }
    }
    if (!s->p.udp_token.empty() &&
        open_relay(s, s->p.udp_token, "udp", T_UDP, &s->udp, kavo_udp_session_create, kavo_udp_session_set_user_data,
                   udp_status, udp_data) != 0) {
        return RES_FAIL;
    }
    if (!s->p.tcp_token.empty() &&
        open_relay(s, s->p.tcp_token, "tcp", T_TCP, &s->tcp, kavo_tcp_session_create, kavo_tcp_session_set_user_data,
                   tcp_status, tcp_data) != 0) {
        return RES_FAIL;
    }
    return RES_STAY;
}

// Hands the remote ICE credentials to the agent once per arrival: both strings are emptied
// afterwards, so the calls on later ticks return at the first line until new ones are written. The
// first hand-over also sets t_answer, which stops the retransmissions in run_connect.
void take_remote_cred(Session *s)
{
    if (!s->remote_sdp.ice_ufrag[0] || !s->remote_sdp.ice_pwd[0]) return;
    if (s->ice) kavo_p2p_ice_set_remote_cred(s->ice, s->remote_sdp.ice_ufrag, s->remote_sdp.ice_pwd);
    s->remote_sdp.ice_ufrag[0] = '\0';
    s->remote_sdp.ice_pwd[0] = '\0';
    if (!s->t_answer) s->t_answer = now_ms();
}

// A path's status is negative when it failed, 0 while it is being set up, 1 when connected and 2
// once data has come in over it, so anything above 0 can carry traffic.
bool any_alive(const Session *s) { return s->status[0] > 0 || s->status[1] > 0 || s->status[2] > 0; }

int run_connect(Session *s)
{
    const uint64_t now = now_ms();
    // session_run clears entered on each state change, so this block runs once per visit to the
    // state. Its order matters: keys and channels are ready before the SDP is sent and before a
    // transport can deliver data.
    if (!s->entered) {
        s->entered = true;
        s->state_start = now;
        s->state_timeout = static_cast<uint64_t>(s->p.connect_timeout_ms);
        if (s->p.webrtc) {
            if (!webrtc_connect_entry(s)) return RES_FAIL;
        } else if (s->p.incoming) {
            // The offer must carry the session key: without it the channels
            // would run on a key anyone can guess.
            if (kavo_p2p_sdp_get_aes_key(&s->remote_sdp, s->key, sizeof s->key) != 0) {
                LOGE("rtc session %d offer has no valid aes key\n", s->handle);
                return RES_FAIL;
            }
            s->key_set = true;
        }
        // An outgoing app session got its key in session_create and an incoming one just above.
        // WebRTC sessions skip this because their SRTP keys come from the DTLS handshake.
        if (!s->p.webrtc && (!s->key_set || channels_init_aes(s) != 0)) {
            LOGE("rtc session %d init mbedtls failed\n", s->handle);
            return RES_FAIL;
        }
        if (!send_sdp(s)) return RES_FAIL;
        if (create_transports(s) == RES_FAIL) return RES_FAIL;
    }
    if (s->connect_break) {
        LOGI("rtc session %d connect break\n", s->handle);
        return RES_FAIL;
    }
    take_remote_cred(s);
    // The wait is measured from the start of the state and the threshold doubles: starting at 1500
    // ms, the message is repeated about 1.5, 3, 6 and 12 s after entry. It ends when remote
    // credentials have been taken or ICE leaves status 0.
    if (s->status[T_ICE] == 0 && !s->t_answer && now - s->state_start >= s->retransmit_interval) {
        session_retransmit(s);
        s->retransmit_interval = std::max<uint64_t>(s->retransmit_interval * 2, 1000);
    }
    // Tested before the close, timeout and all-failed checks, so a path that comes up on the very
    // tick the timeout expires still wins.
    if (any_alive(s)) {
        s->t_connected = now;
        return RES_DONE;
    }
    if (s->local_close || s->remote_close) {
        LOGI("rtc session %d close: %d,%d\n", s->handle, s->local_close, s->remote_close ? 1 : 0);
        return RES_FAIL;
    }
    if (now - s->state_start >= s->state_timeout) {
        s->set_close_reason(10);
        LOGE("rtc session %d connect timeout\n", s->handle);
        return RES_FAIL;
    }
    // One path that is still at 0 keeps the session waiting. When all three are negative there is
    // nothing left to wait for, so the session fails without using up the timeout.
    if (s->status[0] < 0 && s->status[1] < 0 && s->status[2] < 0) {
        s->set_close_reason(10);
        LOGE("rtc session %d connect failed\n", s->handle);
        return RES_FAIL;
    }
    return RES_STAY;
}

// App sessions pass through here as well, since next_state has no direct step from P2P_CONNECT to
// STREAM.
int run_key_nego(Session *s) { return webrtc_key_nego(s); }

int run_stream(Session *s)
{
    if (!s->entered) {
        // accepted makes sure the application gets one result per session: 1 here, or -1 from
        // run_failed if the session fails before streaming. A session that fails after streaming
        // adds no second event.
        if (!s->accepted) {
            s->accepted = true;
            push_accept(s->ctx, {s->handle, 1, s->p.incoming, s->p.session_id});
        }
        s->entered = true;
        s->state_start = now_ms();
        s->t_dtls = s->state_start;
    }
    take_remote_cred(s);
    if (s->local_close || s->remote_close) {
        LOGI("rtc %d closed by remote or local, local:%d remote:%d\n", s->handle, s->local_close,
             s->remote_close ? 1 : 0);
        return RES_FAIL;
    }
    // One live path is enough to keep streaming. The session ends here when the last one drops to
    // 0 or below.
    if (any_alive(s)) {
        if (s->p.webrtc) webrtc_stream_step(s);
        else channels_update(s);
        return RES_STAY;
    }
    LOGE("rtc %d keepalive failed\n", s->handle);
    s->set_close_reason(6);
    return RES_FAIL;
}

int run_failed(Session *s)
{
    // Keep the signalling channel going so that the disconnect record can
    // leave (and be acknowledged) before the transports are destroyed.
    channels_update(s);
    if (!s->entered) {
        if (!s->accepted) {
            s->accepted = true;
            push_accept(s->ctx, {s->handle, -1, s->p.incoming, s->p.session_id});
        }
        cJSON *msg = cJSON_CreateObject();
        cJSON_AddNumberToObject(msg, "close_reason_local", s->user_close_reason);
        cJSON_AddNumberToObject(msg, "close_reason", s->close_reason);
        const std::string text = session_message(s, "disconnect", msg);
        session_send_message(s, text, false);
        session_record(s, true, "disconnect", text);
        // A second update in the same tick gives the record just queued a chance to leave before
        // channels_close.
        channels_update(s);
        channels_close(s);
        if (s->media) media_close_lists(*s->media);
        s->entered = true;
        s->t_closed = now_ms();
        queue_connection_log(s);
    }
    // The session stays in FAILED, still listed and ticking, until the user closes it. Then it
    // moves from sessions to closing, where find_session no longer sees it, and its list reference
    // is given back. Setting local_close to 2 makes this happen once and lets session_run consider
    // destroying it.
    if (s->local_close == 1) {
        {
            std::lock_guard<std::mutex> lk(s->ctx->list_mu);
            auto &v = s->ctx->sessions;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (*it == s) {
                    v.erase(it);
                    break;
                }
            }
            s->ctx->closing.push_back(s);
        }
        put_session(s);
        s->local_close = 2;
    }
    return RES_STAY;
}

// Rows are states; columns are the RES_ results in the order advance, fail, stay, so the enum
// values must keep that order. For example P2P_CONNECT with result 1 gives FAILED, and with result
// 2 stays put. Out-of-range input gives STATE_INVALID.
int next_state(int state, int result)
{
    static const int table[4][3] = {
        {DTLS_SRTP_KEY_NEGO, FAILED, P2P_CONNECT},
        {STREAM, FAILED, DTLS_SRTP_KEY_NEGO},
        {STATE_INVALID, FAILED, STREAM},
        {STATE_INVALID, STATE_INVALID, FAILED},
    };
    if (state < 0 || state > 3 || result < 0 || result > 2) return STATE_INVALID;
    return table[state][result];
}

} // namespace

const char *state_name(int state)
{
    switch (state) {
    case P2P_CONNECT: return "P2P_CONNECT";
    case DTLS_SRTP_KEY_NEGO: return "DTLS_SRTP_KEY_NEGO";
    case STREAM: return "STREAM";
    case FAILED: return "FAILED";
    default: return "INVALID";
    }
}

// Splits traffic by path status. A path that has received data (2) is preferred, in the order ICE,
// UDP, TCP, while a connected but unproven one (1) gets a share beside it. For example {1,2,0}
// gives {100,100,0}, {0,1,1} gives {0,100,10}, and {2,2,2} gives {100,0,0}, as proven ICE takes
// everything.
void compute_weights(const int st[3], int w[3])
{
    const int i = st[0], u = st[1], t = st[2];
    if (i == 2) {
        w[0] = 100, w[1] = 0, w[2] = 0;
    } else if (u == 2) {
        w[0] = i >= 1 ? 100 : 0, w[1] = 100, w[2] = 0;
    } else if (t == 2) {
        w[0] = i >= 1 ? 100 : 0, w[1] = u >= 1 ? 10 : 0, w[2] = 100;
    } else if (i == 1) {
        w[0] = 100, w[1] = u >= 1 ? 10 : 0, w[2] = t >= 1 ? 10 : 0;
    } else if (u == 1) {
        w[0] = 0, w[1] = 100, w[2] = t >= 1 ? 10 : 0;
    } else {
        w[0] = 0, w[1] = 0, w[2] = t == 1 ? 100 : 0;
    }
}

// Returns a session with its timer already started, or null. reason is 12 when the session limit
// is reached and 0 for every other refusal or error. It must run on the loop's thread, since libuv
// timers are not thread-safe.
Session *session_create(Context *ctx, const SessionParams &p, int *reason)
{
    *reason = 0;
    {
        std::lock_guard<std::mutex> lk(ctx->list_mu);
        if (ctx->session_count >= static_cast<int>(ctx->opt.max_session_number)) {
            LOGE("incoming connection refused: %d/%d, sessionid: %s\n", ctx->session_count,
                 static_cast<int>(ctx->opt.max_session_number), p.session_id.c_str());
            *reason = 12;
            return nullptr;
        }
        if (ctx->pending_set) {
            LOGE("incoming connection refused: reseting local id\n");
            return nullptr;
        }
        // The slot is taken under the same lock as the limit check, so parallel calls cannot
        // overshoot it. session_destroy gives it back, which is why the failure path below goes
        // through it.
        ++ctx->session_count;
    }
    auto s = std::make_unique<Session>();
    s->ctx = ctx;
    s->p = p;
    s->t_create = now_ms();
    s->retransmit_interval = 1500;
    kavo_p2p_sdp_init(&s->local_sdp, p.session_id.c_str(), ctx->opt.local_id, "", p.local_ufrag.c_str(),
                      p.local_pwd.c_str(), p.incoming);
    kavo_p2p_sdp_init(&s->remote_sdp, "", "", "", nullptr, nullptr, p.incoming ? 2 : 0);
    // Initialised before anything can fail, so that mbedtls_md_free in session_destroy is valid on
    // every path. The last argument of the setup call, 1, asks for HMAC state.
    mbedtls_md_init(&s->hmac);
    bool ok = mbedtls_md_setup(&s->hmac, mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), 1) == 0;
    s->hmac_ready = ok;
    if (p.webrtc) {
        ok = ok && webrtc_create(s.get());
    } else {
        s->slab = kavo_p2p_slab_create(KAVO_P2P_MBUF_SIZE, 100);
        ok = ok && s->slab && channels_create(s.get()) == 0;
    }
    // Only the caller's side makes the key here and puts it in its offer. An incoming app session
    // reads it from that offer in run_connect.
    if (ok && !p.incoming && !p.webrtc) {
        kavo_p2p_sdp_add_media(&s->local_sdp, "kavo0", "kavo");
        // The caller's key is the session's AES and MAC key: 32 hex digits or no session.
        ok = decode_key(p.aes_key_hex, s->key);
        s->key_set = ok;
        if (ok) kavo_p2p_sdp_set_aes_key(&s->local_sdp, s->key, sizeof s->key);
    }
    if (ok && !p.webrtc) kavo_p2p_sdp_add_app_codec(&s->local_sdp, "AES/KCP", 6001, static_cast<int>(p.channel_count));
    if (!ok) {
        session_destroy(s.release());
        return nullptr;
    }
    s->timer = new uv_timer_t();
    uv_timer_init(&ctx->loop, s->timer);
    s->timer->data = s.get();
    // A delay of 0 fires on the loop's next turn, not inside this call, so session_insert has to
    // follow before control returns to the loop for the first run to see a handle. After that the
    // session ticks every 5 ms.
    uv_timer_start(s->timer, on_timer, 0, 5);
    return s.release();
}

void session_insert(Context *ctx, Session *s)
{
    {
        std::lock_guard<std::mutex> lk(ctx->list_mu);
        // Handles count up from 1 and wrap as signed values; 0 and -1 are never used.
        int next = static_cast<int>(static_cast<uint32_t>(ctx->last_handle) + 1u);
        if (next == 0 || next == -1) next = 1;
        ctx->last_handle = next;
        s->handle = ctx->last_handle;
        // This is the reference held for the session list; run_failed gives it back through
        // put_session after a local close.
        s->refs = 1;
        ctx->sessions.push_back(s);
    }
    history_add(ctx, s->p.session_id);
}

// Both ids must match. The result carries no reference of its own, so it is good only as long as
// the session cannot be destroyed in the meantime.
Session *find_session(Context *ctx, const std::string &remote_id, const std::string &session_id)
{
    std::lock_guard<std::mutex> lk(ctx->list_mu);
    for (Session *s : ctx->sessions) {
        if (s->p.remote_id == remote_id && s->p.session_id == session_id) return s;
    }
    return nullptr;
}

// Restarts the timer so the state machine runs on the loop's next turn. Transport callbacks use
// this instead of calling session_run, which could destroy the very transport whose callback is
// still on the stack.
void session_run_soon(Session *s)
{
    if (s->timer) uv_timer_start(s->timer, on_timer, 0, 5);
}

void session_run(Session *s)
{
    // Keeps going while the state changes, so a new state does its entry work in the same tick. A
    // failure during connect, for instance, sends its disconnect record at once instead of 5 ms
    // later.
    for (;;) {
        int result = RES_STAY;
        switch (s->state) {
        case P2P_CONNECT: result = run_connect(s); break;
        case DTLS_SRTP_KEY_NEGO: result = run_key_nego(s); break;
        case STREAM: result = run_stream(s); break;
        case FAILED: result = run_failed(s); break;
        default: break;
        }
        const int next = next_state(s->state, result);
        if (next == s->state) break;
        LOGI("rtc session %u state change: %s -> %s\n", static_cast<unsigned>(s->handle), state_name(s->state),
             state_name(next));
        s->state = next;
        s->state_seen = next;
        s->entered = false;
        if (next == STATE_INVALID) break;
    }
    bool unused;
    {
        std::lock_guard<std::mutex> sl(s->mu);
        unused = s->refs == 0 && s->local_close == 2;
    }
    // Even with no references left, destruction waits until the last channel's KCP has nothing
    // unsent or unacknowledged, or until kLingerMs has passed since t_closed. A peer that has gone
    // away thus delays it by about a second at most.
    if (unused && (s->channels.empty() || ikcp_waitsnd(s->channels.back()->kcp) == 0 ||
                   now_ms() - s->t_closed >= kLingerMs)) {
        session_destroy(s);
    }
}

// Also used for sessions that session_create could not finish, so each member may still be null.
// The caller must not use s afterwards.
void session_destroy(Session *s)
{
    LOGI("destroy rtc session %d\n", s->handle);
    if (s->ice) kavo_p2p_ice_destroy(s->ice);
    if (s->tcp) kavo_tcp_session_free(s->tcp);
    if (s->udp) kavo_udp_session_free(s->udp);
    // The pointers are cleared before the channels are torn down, so that nothing in that teardown
    // can reach a freed transport.
    s->ice = nullptr, s->tcp = nullptr, s->udp = nullptr;
    channels_destroy(s);
    s->media.reset();
    if (s->slab) kavo_p2p_slab_destroy(s->slab);
    kavo_p2p_sdp_destroy(&s->local_sdp);
    kavo_p2p_sdp_destroy(&s->remote_sdp);
    if (s->timer) {
        uv_timer_stop(s->timer);
        // libuv finishes closing on a later loop turn and needs the handle until then. The timer
        // is therefore a separate allocation, freed in the close callback after the session itself
        // is gone.
        uv_close(reinterpret_cast<uv_handle_t *>(s->timer),
                 [](uv_handle_t *h) { delete reinterpret_cast<uv_timer_t *>(h); });
    }
    mbedtls_md_free(&s->hmac);
    {
        std::lock_guard<std::mutex> lk(s->ctx->list_mu);
        --s->ctx->session_count;
        auto &c = s->ctx->closing;
        // A session still lingering in closing counts towards the limit until this point. One that
        // never got that far is simply not found, and the erase does nothing.
        c.erase(std::remove(c.begin(), c.end(), s), c.end());
    }
    delete s;
}

void session_transport_status(Session *s, int transport, int status)
{
    LOGI("rtc session %d on %s status: %d, cost: %llu\n", s->handle, kTransportName[transport], status,
         static_cast<unsigned long long>(now_ms() - s->t_create));
    // Status moves upwards or to a failure. A late 1 on a path already raised to 2 by incoming
    // data is ignored, so it does not lose its preferred weight.
    if (status < 0 || status > s->status[transport]) {
        s->status[transport] = status;
        compute_weights(s->status, s->weight);
        ++s->updates;
        LOGI("rtc %d transport update %d: %d %d %d, %d %d %d\n", s->handle, s->updates, s->status[0], s->status[1],
             s->status[2], s->weight[0], s->weight[1], s->weight[2]);
    }
    session_run_soon(s);
}

void session_transport_data(Session *s, int transport, const uint8_t *data, size_t len)
{
    // The first data on a connected path proves that it works in this direction and raises it to
    // 2, which can shift all the weights. Data on a path in another state is still delivered but
    // changes nothing.
    if (s->status[transport] == 1) {
        s->status[transport] = 2;
        compute_weights(s->status, s->weight);
        ++s->updates;
        LOGI("rtc %d transport update %d: %d %d %d, %d %d %d\n", s->handle, s->updates, s->status[0], s->status[1],
             s->status[2], s->weight[0], s->weight[1], s->weight[2]);
        LOGI("rtc %d on %s data, cost: %llu\n", s->handle, kTransportName[transport],
             static_cast<unsigned long long>(now_ms() - s->t_create));
    }
    // App data goes straight to the channels. WebRTC data is queued by kind, and a queued DTLS
    // record triggers an early run so the handshake does not wait for the next tick.
    if (!s->p.webrtc) {
        channel_input(s, data, len);
    } else if (s->media && media_demux(*s->media, data, len)) {
        session_run_soon(s);
    }
}

} // namespace kavo_rtc
