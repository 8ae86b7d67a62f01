// Signalling of the RTC core: the incoming filter on the caller's thread and
// the session-id history with its user strings, the worker's handling of
// incoming messages, the session messages with their records and
// retransmission, the MQTT and LAN outbox tasks, and the interpreter of the
// control commands that the API posts.
#include <cjson/cJSON.h>

#include <cstring>
#include <memory>

#include "kavo_p2p_ice.h"
#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"
#include "kavo_rtc_core.h"

namespace kavo_rtc {

namespace {

#define LOGI(...) KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kLogFile, __VA_ARGS__)
#define LOGE(...) KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kLogFile, __VA_ARGS__)

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
// Wraps a raw tree so that cJSON_Delete frees it, children included, on every way out of a
// function. Raw pointers elsewhere in this code are either borrowed from such a tree or on their
// way to being attached to one.
Json json(cJSON *p) { return Json(p, cJSON_Delete); }

// The buffer comes from cJSON's allocator, so it has to go back through cJSON_free. A null object
// or a failed print gives an empty string.
std::string print(const cJSON *obj)
{
    std::unique_ptr<char, decltype(&cJSON_free)> t(cJSON_PrintUnformatted(obj), cJSON_free);
    return t ? std::string(t.get()) : std::string();
}

// The result points into the tree or at dflt, so it must not outlive either. A null obj, a missing
// key and a value of another type all give dflt; a numeric "from": 5, for instance, counts as
// absent.
const char *str_or(const cJSON *obj, const char *key, const char *dflt)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(v) ? v->valuestring : dflt;
}

// Replaces an existing entry because cJSON_AddStringToObject does not look for duplicates: it
// would append a second "path", and lookups would still find the old one first.
void set_path(cJSON *header, const char *path)
{
    if (cJSON_GetObjectItemCaseSensitive(header, "path")) {
        cJSON_ReplaceItemInObjectCaseSensitive(header, "path", cJSON_CreateString(path));
    } else {
        cJSON_AddStringToObject(header, "path", path);
    }
}

// The caller owns the result until it attaches it to a tree. The strings are copied, so arguments
// may point into another message. No "path" is set here; it is stamped per route just before
// sending.
cJSON *make_header(const char *from, const char *to, const char *sub_dev_id, const char *sessionid,
                   const char *moto_id, const char *type, const char *trace_id)
{
    cJSON *h = cJSON_CreateObject();
    cJSON_AddStringToObject(h, "from", from);
    cJSON_AddStringToObject(h, "to", to);
    cJSON_AddStringToObject(h, "sub_dev_id", sub_dev_id);
    cJSON_AddStringToObject(h, "sessionid", sessionid);
    cJSON_AddStringToObject(h, "moto_id", moto_id);
    cJSON_AddStringToObject(h, "type", type);
    cJSON_AddStringToObject(h, "trace_id", trace_id);
    return h;
}

// The token's JSON text when it fits a session parameter; "" when it does not.
std::string token_text(const cJSON *tok)
{
    // The text is kept whole or not at all, as a cut would leave broken JSON: 2047 bytes pass,
    // 2048 give "".
    std::string t = print(tok);
    return t.size() <= 2047 ? t : std::string();
}

// Answers an offer for which no session could be made, so the message is built from the offer's
// own header, with the sender turned into the recipient.
void refuse_offer(Context *ctx, cJSON *header, int path, int reason)
{
    Json root = json(cJSON_CreateObject());
    cJSON_AddItemToObject(root.get(), "header",
                          make_header(ctx->opt.local_id, str_or(header, "from", ""), str_or(header, "sub_dev_id", ""),
                                      str_or(header, "sessionid", ""), str_or(header, "moto_id", ""), "disconnect",
                                      str_or(header, "trace_id", "")));
    cJSON *msg = cJSON_AddObjectToObject(root.get(), "msg");
    cJSON_AddNumberToObject(msg, "close_reason_local", 0);
    // The reason that session_create reported is passed on to the peer.
    cJSON_AddNumberToObject(msg, "close_reason", reason);
    // The relay has no outbox; post_out_signaling would only return -1 for it.
    if (path != PATH_RELAY) post_out_signaling(ctx, print(root.get()), path);
}

// Turns a remote offer into a session. True means the session is already in the context's list,
// which process_signaling relies on when it looks it up again. On false nothing was inserted; a
// refusal goes out only when session_create failed, not when the tokens are missing.
bool create_incoming(Context *ctx, cJSON *header, cJSON *msg, int path)
{
    SessionParams p;
    const char *mode = str_or(msg, "mode", "");
    p.webrtc = std::strcmp(mode, "webrtc") == 0;
    cJSON *ice = cJSON_GetObjectItemCaseSensitive(msg, "token");
    cJSON *udp = cJSON_GetObjectItemCaseSensitive(msg, "udp_token");
    cJSON *tcp = cJSON_GetObjectItemCaseSensitive(msg, "tcp_token");
    // The three tokens differ in shape: the ICE one is an array, the UDP and TCP ones are objects.
    // One of the right type is enough; the others stay unset.
    const bool has_ice = cJSON_IsArray(ice), has_udp = cJSON_IsObject(udp), has_tcp = cJSON_IsObject(tcp);
    if (!has_ice && !has_udp && !has_tcp) {
        LOGE("invalid signaling: invalid json, no token field\n");
        return false;
    }
    if (has_ice) p.ice_token = token_text(ice);
    if (has_udp) p.udp_token = token_text(udp);
    if (has_tcp) p.tcp_token = token_text(tcp);
    p.incoming = 1;
    p.connect_timeout_ms = 15000;
    p.remote_id = str_or(header, "from", "");
    p.session_id = str_or(header, "sessionid", "");
    p.sub_dev_id = str_or(header, "sub_dev_id", "");
    p.trace_id = str_or(header, "trace_id", "");
    p.moto_id = str_or(header, "moto_id", "");
    // Either spelling of the key is accepted, and the lower-case one wins when both are strings.
    p.auth = str_or(msg, "auth", str_or(msg, "Auth", ""));
    if (p.auth.size() > 127) p.auth.resize(127);
    const cJSON *st = cJSON_GetObjectItemCaseSensitive(msg, "stream_type");
    // Zero, negative and non-numeric values all end up as 0.
    p.stream_type = cJSON_IsNumber(st) && st->valuedouble > 0 ? st->valueint : 0;
    // The buffers have room for 4 and 24 characters plus the terminator. ICE requires at least 4
    // for the ufrag and 22 for the password, so they must not shrink below that.
    char ufrag[5], pwd[25];
    kavo_p2p_misc_random_string(ufrag, sizeof ufrag);
    kavo_p2p_misc_random_string(pwd, sizeof pwd);
    p.local_ufrag = ufrag;
    p.local_pwd = pwd;
    p.channel_count = ctx->opt.max_channel_number;
    int reason = 0;
    Session *s = nullptr;
    s = session_create(ctx, p, &reason);
    if (!s) {
        LOGE("create session failed\n");
        refuse_offer(ctx, header, path, reason);
        return false;
    }
    session_insert(ctx, s);
    return true;
}

} // namespace

// Null and unknown names count as MQTT, so the result can index a session's t_arrival without a
// further check.
int path_number(const char *path)
{
    if (!path) return PATH_MQTT;
    if (std::strcmp(path, "lan") == 0) return PATH_LAN;
    if (std::strcmp(path, "http") == 0) return PATH_HTTP;
    if (std::strcmp(path, "relay") == 0) return PATH_RELAY;
    return PATH_MQTT;
}

// Returns 0 when the id is new and -1 when it is already known. Lookup and insertion share one
// lock, so of two threads bringing the same offer just one gets 0.
int history_add(Context *ctx, const std::string &session_id)
{
    std::lock_guard<std::mutex> lk(ctx->history_mu);
    // Ids are compared by their first 63 characters, here and in the two user-string functions;
    // longer ids that differ only after that count as the same.
    const std::string id = session_id.substr(0, 63);
    for (const auto &e : ctx->history) {
        if (e.session_id == id) return -1;
    }
    const uint64_t now = kavo_p2p_misc_now_ms();
    ctx->history.push_back({id, "", now});
    LOGI("ctx_add_session: session id: %s\n", id.c_str());
    // Entries are appended in order of time, so the oldest is at the front and the loop can stop
    // at the first one that is neither surplus nor too old. Expiry happens only when a new id is
    // added; until then an aged entry still marks an offer as repeated.
    while (!ctx->history.empty() &&
           (ctx->history.size() > kHistoryMax || now - ctx->history.front().added_ms >= kHistoryAgeMs)) {
        LOGI("ctx_del_session: session id: %s\n", ctx->history.front().session_id.c_str());
        ctx->history.pop_front();
    }
    return 0;
}

// Fills an entry that history_add has made; an id that is not in the history is ignored. The
// string is cut to 63 characters and replaces an earlier one.
void history_set_user(Context *ctx, const std::string &session_id, const std::string &user)
{
    std::lock_guard<std::mutex> lk(ctx->history_mu);
    for (auto &e : ctx->history) {
        if (e.session_id == session_id.substr(0, 63)) {
            e.user_string = user.substr(0, 63);
            return;
        }
    }
}

// False means the id is unknown and leaves out untouched. A known id without a user string gives
// true and an empty string.
bool history_get_user(Context *ctx, const std::string &session_id, std::string &out)
{
    std::lock_guard<std::mutex> lk(ctx->history_mu);
    for (auto &e : ctx->history) {
        if (e.session_id == session_id.substr(0, 63)) {
            out = e.user_string;
            return true;
        }
    }
    return false;
}

// Does just enough parsing to reject malformed text and spot repeated offers; session work is left
// to the worker, which is reached through the inbox. Since no session is touched here, it needs no
// lock but the history's.
void incoming_filter(Context *ctx, const char *text, int len, const char *user_string)
{
    if (!text || len <= 0) return;
    // Parsing is bounded by len, so the text need not be null-terminated.
    Json root = json(cJSON_ParseWithLength(text, static_cast<size_t>(len)));
    if (!root) {
        LOGE("set signaling: not a json (%d bytes)\n", len);
        return;
    }
    cJSON *header = cJSON_GetObjectItemCaseSensitive(root.get(), "header");
    const cJSON *sid = cJSON_GetObjectItemCaseSensitive(header, "sessionid");
    // cJSON lookups and type checks accept null, so the session id may be fetched before the
    // header itself has been checked.
    if (!cJSON_IsObject(header) || !cJSON_IsString(sid) ||
        !cJSON_IsString(cJSON_GetObjectItemCaseSensitive(header, "from")) ||
        !cJSON_IsString(cJSON_GetObjectItemCaseSensitive(header, "type"))) {
        LOGE("set signaling: invalid json\n");
        return;
    }
    const char *path = str_or(header, "path", "mqtt");
    const char *type = str_or(header, "type", "");
    if (std::strcmp(type, "offer") != 0) {
        kavo_p2p_msg_queue_push(ctx->inbox, MSG_SIGNALING, text, len);
    } else if (history_add(ctx, sid->valuestring) != 0) {
        // A repeated offer suggests that the peer has not received our replies. Instead of the
        // offer, the worker gets a command to send them again, along with the path the repeat came
        // by.
        LOGI("got repeated offer, drop\n");
        cJSON *args = cJSON_CreateObject();
        cJSON_AddStringToObject(args, "session_id", sid->valuestring);
        cJSON_AddStringToObject(args, "remote_id", str_or(header, "from", ""));
        cJSON_AddStringToObject(args, "path", path);
        Json cmd = json(cJSON_CreateObject());
        cJSON_AddStringToObject(cmd.get(), "cmd", "retransmit_signaling");
        cJSON_AddItemToObject(cmd.get(), "args", args);
        const std::string t = print(cmd.get());
        kavo_p2p_msg_queue_push(ctx->inbox, MSG_CONTROL, t.c_str(), static_cast<int>(t.size()) + 1);
    } else {
        kavo_p2p_msg_queue_push(ctx->inbox, MSG_SIGNALING, text, len);
    }
    // This has to follow history_add, because history_set_user does not create entries. With a
    // repeated offer, the new string overwrites the stored one.
    if (user_string) {
        LOGI("ctx_set_user_string: session id: %s, user str: %s\n", sid->valuestring, user_string);
        history_set_user(ctx, sid->valuestring, user_string);
    }
}

// Validates the message, finds or creates its session, records the message and applies it to the
// SDP and the ICE agent, then has the session run. A message that fails a check or repeats an
// earlier one returns before that last step.
void process_signaling(Context *ctx, cJSON *root)
{
    cJSON *header = cJSON_GetObjectItemCaseSensitive(root, "header");
    if (!cJSON_IsObject(header)) {
        LOGE("invalid signaling: invalid json, no header field\n");
        return;
    }
    for (const char *k : {"from", "to", "sessionid", "type"}) {
        if (!cJSON_IsString(cJSON_GetObjectItemCaseSensitive(header, k))) {
            LOGE("invalid signaling: invalid header\n");
            return;
        }
    }
    const int path = path_number(str_or(header, "path", nullptr));
    if (std::strcmp(str_or(header, "to", ""), ctx->opt.local_id) != 0) {
        LOGE("invalid signaling: invalid local id\n");
        return;
    }
    cJSON *msg = cJSON_GetObjectItemCaseSensitive(root, "msg");
    if (!cJSON_IsObject(msg)) {
        LOGE("invalid signaling: invalid json, no msg field\n");
        return;
    }
    const char *type = str_or(header, "type", "");
    LOGI("process signaling %s\n", type);
    Session *s = find_session(ctx, str_or(header, "from", ""), str_or(header, "sessionid", ""));
    if (!s) {
        // Only an offer may open a session; an answer, candidate or disconnect for an unknown one
        // is dropped.
        if (std::strcmp(type, "offer") != 0) {
            LOGE("can not find rtc session\n");
            return;
        }
        if (!create_incoming(ctx, header, msg, path)) return;
        s = find_session(ctx, str_or(header, "from", ""), str_or(header, "sessionid", ""));
        if (!s) return;
    }
    // A non-zero arrival time marks the path as usable for replies, which session_send_message
    // checks on incoming sessions. It is set before the duplicate test, so even a repeated message
    // can open a path.
    if (s->t_arrival[path] == 0) s->t_arrival[path] = kavo_p2p_misc_now_ms();
    // Printing the parsed tree evens out whitespace, so two copies that differ only in layout
    // compare equal. The header is part of the comparison, its path included.
    const std::string text = print(root);
    for (const auto &r : s->incoming) {
        if (r.content == text) return;
    }
    session_record(s, false, type, text);
    if (std::strcmp(type, "candidate") == 0) {
        const cJSON *c = cJSON_GetObjectItemCaseSensitive(msg, "candidate");
        if (!cJSON_IsString(c)) {
            LOGE("invalid signaling: type: candidate\n");
            return;
        }
        // The candidate is kept in the remote SDP even when there is no ICE agent yet; an existing
        // agent gets it at once.
        kavo_p2p_sdp_add_candidate(&s->remote_sdp, c->valuestring);
        if (s->ice) kavo_p2p_ice_add_remote_cand(s->ice, c->valuestring);
    } else if (std::strcmp(type, "offer") == 0 || std::strcmp(type, "answer") == 0) {
        const cJSON *sdp = cJSON_GetObjectItemCaseSensitive(msg, "sdp");
        if (!cJSON_IsString(sdp)) {
            LOGE("invalid signaling: type: sdp\n");
            return;
        }
        // Parsing must come first, since negotiation matches the local description against what
        // the peer has just sent. Candidates embedded in the SDP are then handed to the agent one
        // by one.
        kavo_p2p_sdp_parse(&s->remote_sdp, sdp->valuestring);
        kavo_p2p_sdp_negotiate(&s->local_sdp, &s->remote_sdp, type);
        if (s->ice) {
            for (const auto &c : s->remote_sdp.candidates) kavo_p2p_ice_add_remote_cand(s->ice, c.text);
        }
    } else if (std::strcmp(type, "disconnect") == 0) {
        s->remote_close = true;
        // Reason 5 stands for a close by the peer; process_control uses 3, 4 and 11 for closes
        // that start on this side.
        s->set_close_reason(5);
    } else {
        LOGE("invalid signaling msg type\n");
    }
    session_run_soon(s);
}

// Returns 0 once the text is queued, which says nothing about delivery. It returns -1 when the
// path has no queue, as with the relay, or when the queue is at its limit; the new message is then
// dropped and the queued ones stay.
int post_out_signaling(Context *ctx, const std::string &text, int path)
{
    kavo_p2p_msg_queue *q = nullptr;
    // HTTP has no outbox of its own and shares the MQTT one.
    if (path == PATH_MQTT || path == PATH_HTTP) q = ctx->mqtt_out;
    else if (path == PATH_LAN) q = ctx->lan_out;
    if (!q) return -1;
    if (static_cast<size_t>(kavo_p2p_msg_queue_size(q)) >= kOutboxLimit) return -1;
    kavo_p2p_msg_queue_push(q, MSG_SIGNALING, text.c_str(), static_cast<int>(text.size()));
    return 0;
}

// Body of both outbox threads; lan selects the queue, the path stamp and the callback. It runs
// until pop_whole reports a negative value, and a bad message is skipped without ending the loop.
void outbox_task(Context *ctx, bool lan)
{
    pthread_setname_np(pthread_self(), lan ? "kavo_p2p_lan" : "kavo_p2p_mqtt");
    WholeMessage m;
    for (;;) {
        if (pop_whole(lan ? ctx->lan_out : ctx->mqtt_out, m, true) < 0) {
            LOGI(lan ? "lan task quit\n" : "mqtt task quit\n");
            return;
        }
        if (m.length >= 65536) {
            LOGE(lan ? "lan msg too large: %d\n" : "mqtt msg too large: %d\n", m.length);
            continue;
        }
        // Text that does not parse leaves root null, the header lookup then gives null too, and
        // the message is skipped.
        Json root = json(cJSON_ParseWithLength(m.buf.data(), static_cast<size_t>(m.length)));
        cJSON *header = cJSON_GetObjectItemCaseSensitive(root.get(), "header");
        if (!cJSON_IsObject(header)) continue;
        // The stamp tells the receiver which way the message came. It is applied here because the
        // same text may have been queued for both routes.
        set_path(header, lan ? "lan" : "mqtt");
        const std::string text = print(root.get());
        const char *moto = str_or(header, "moto_id", "");
        const char *to = str_or(header, "to", "");
        const int n = static_cast<int>(text.size());
        if (lan) {
            if (*to && ctx->opt.cb.lan_signaling) ctx->opt.cb.lan_signaling(to, text.c_str(), n);
        } else if (*moto) {
            if (ctx->opt.cb.moto_signaling) ctx->opt.cb.moto_signaling(moto, text.c_str(), n);
        } else if (*to && ctx->opt.cb.signaling) {
            ctx->opt.cb.signaling(to, text.c_str(), n);
        }
    }
}

// Takes ownership of msg, which must not belong to another tree; null gives an empty "msg" object.
// The text has no path yet.
std::string session_message(Session *s, const char *type, cJSON *msg)
{
    Json root = json(cJSON_CreateObject());
    cJSON_AddItemToObject(root.get(), "header",
                          make_header(s->ctx->opt.local_id, s->p.remote_id.c_str(), s->p.sub_dev_id.c_str(),
                                      s->p.session_id.c_str(), s->p.moto_id.c_str(), type, s->p.trace_id.c_str()));
    cJSON_AddItemToObject(root.get(), "msg", msg ? msg : cJSON_CreateObject());
    return print(root.get());
}

// The incoming list serves to recognise duplicates, the outgoing one is what session_retransmit
// sends again.
void session_record(Session *s, bool outgoing, const char *type, const std::string &text)
{
    (outgoing ? s->outgoing : s->incoming).push_back({type, kavo_p2p_misc_now_ms(), text});
}

// Chooses the routes. A session opened from this side sends a new message over both LAN and MQTT
// but repeats it over MQTT alone. An incoming session answers, first time or repeat, only over
// paths on which the peer has been heard. It does not record the message; callers do that
// themselves.
void session_send_message(Session *s, const std::string &text, bool retransmission)
{
    Context *ctx = s->ctx;
    if (!retransmission) {
        // A new message also goes in-band over the last channel, marked "relay" and wrapped as a
        // signaling record. This is an extra copy: a failure is logged and the ordinary routes
        // below are still used.
        if (!s->p.webrtc && !s->channels.empty()) {
            Json root = json(cJSON_Parse(text.c_str()));
            cJSON *header = cJSON_GetObjectItemCaseSensitive(root.get(), "header");
            if (cJSON_IsObject(header)) {
                set_path(header, "relay");
                const std::string rec = sigrec_wrap(SIGREC_MESSAGE, print(root.get()));
                const int rc = rec.empty() ? -3
                                           : channel_send(s, s->channels.back().get(),
                                                          reinterpret_cast<const uint8_t *>(rec.data()),
                                                          static_cast<int>(rec.size()), 0);
                if (rc < 0) LOGE("rtc %d send signaling through relay failed, ret = %d\n", s->handle, rc);
            }
        }
        if (!s->p.incoming) {
            post_out_signaling(ctx, text, PATH_LAN);
            post_out_signaling(ctx, text, PATH_MQTT);
            return;
        }
    } else if (!s->p.incoming) {
        post_out_signaling(ctx, text, PATH_MQTT);
        return;
    }
    // MQTT and HTTP arrivals are tested together because they share an outbox; a peer heard on
    // both gets one copy. With no arrival on any of these paths, nothing is sent.
    if (s->t_arrival[PATH_MQTT] || s->t_arrival[PATH_HTTP]) post_out_signaling(ctx, text, PATH_MQTT);
    if (s->t_arrival[PATH_LAN]) post_out_signaling(ctx, text, PATH_LAN);
}

void session_retransmit(Session *s)
{
    const uint64_t now = kavo_p2p_misc_now_ms();
    LOGI("rtc session %d retransmit signaling, time: %llu\n", s->handle, static_cast<unsigned long long>(now));
    // process_control measures its 500 ms pause from this time.
    s->t_retransmit = now;
    // Passing true keeps the repeats off the relay channel. The loop depends on
    // session_send_message not appending to outgoing, which would invalidate the iteration.
    for (const auto &r : s->outgoing) session_send_message(s, r.content, true);
}

// Sends a local candidate to the peer as soon as the agent reports it, without waiting for the
// others. The agent's user data must be the session; a null session, a non-zero status or a null
// text ends the call.
void on_local_candidate(kavo_p2p_ice *agent, int status, const char *text)
{
    auto *s = static_cast<Session *>(kavo_p2p_ice_get_user_data(agent));
    LOGI("on local ice candidate: status[%d] %s\n", status, text ? text : "(null)");
    if (!s || status != 0 || !text) return;
    // An empty text is not added to the SDP but is still sent to the peer.
    if (*text) kavo_p2p_sdp_add_candidate(&s->local_sdp, text);
    cJSON *msg = cJSON_CreateObject();
    cJSON_AddStringToObject(msg, "candidate", text);
    const std::string m = session_message(s, "candidate", msg);
    session_send_message(s, m, false);
    // Recording it lets a later session_retransmit include this candidate.
    session_record(s, true, "candidate", m);
    session_run_soon(s);
}

// Runs one command posted to the inbox as {"cmd": ..., "args": {...}}. Each branch checks its
// argument types before reading valuestring or valueint, since cJSON leaves valuestring null on
// non-strings. Unknown commands are logged and otherwise ignored.
void process_control(Context *ctx, cJSON *root)
{
    const cJSON *cmdv = cJSON_GetObjectItemCaseSensitive(root, "cmd");
    if (!cJSON_IsString(cmdv)) {
        LOGE("invalid control msg: invalid json, no cmd field\n");
        return;
    }
    cJSON *args = cJSON_GetObjectItemCaseSensitive(root, "args");
    if (!cJSON_IsObject(args)) {
        LOGE("invalid control msg: invalid json, no args field\n");
        return;
    }
    const std::string cmd = cmdv->valuestring;
    LOGI("process control %s\n", cmd.c_str());
    auto arg = [args](const char *k) { return cJSON_GetObjectItemCaseSensitive(args, k); };
    if (cmd == "connect") {
        cJSON *tok = arg("token");
        cJSON *session = cJSON_GetObjectItemCaseSensitive(tok, "session");
        // Read before any validation so that a failure can name the session; a missing token or
        // session simply gives "".
        std::string sid = str_or(session, "sessionId", "");
        // Failures of a connect are reported through push_accept as well as logged, so each early
        // exit of this branch has to go through here.
        auto fail = [&](const char *why) {
            LOGE("%s", why);
            push_accept(ctx, {0, -1, 0, sid});
        };
        if (!cJSON_IsString(arg("remote_id")) || !cJSON_IsString(arg("trace_id")) || !cJSON_IsObject(tok) ||
            !cJSON_IsNumber(arg("timeout_ms")) || !cJSON_IsNumber(arg("lan_mode"))) {
            return fail("invalid control msg:connect: invalid args\n");
        }
        if (!cJSON_IsObject(session)) return fail("invalid control msg:connect: invalid args\n");
        for (const char *k : {"uid", "devId", "sessionId", "iceUfrag", "icePassword", "aesKey"}) {
            if (!cJSON_IsString(cJSON_GetObjectItemCaseSensitive(session, k))) {
                return fail("invalid control msg:connect: invalid args\n");
            }
        }
        cJSON *ices = cJSON_GetObjectItemCaseSensitive(tok, "ices");
        cJSON *udp = cJSON_GetObjectItemCaseSensitive(tok, "udpRelay");
        cJSON *tcp = cJSON_GetObjectItemCaseSensitive(tok, "tcpRelay");
        // One usable token kind is enough, as with an incoming offer.
        if (!cJSON_IsArray(ices) && !cJSON_IsObject(udp) && !cJSON_IsObject(tcp)) {
            return fail("format server tokens failed\n");
        }
        SessionParams p;
        p.lan_mode = arg("lan_mode")->valueint;
        if (cJSON_IsArray(ices)) p.ice_token = token_text(ices);
        // A non-zero lan_mode leaves out both relay tokens, while the ICE token is still passed
        // on.
        if (p.lan_mode == 0) {
            if (cJSON_IsObject(udp)) p.udp_token = token_text(udp);
            if (cJSON_IsObject(tcp)) p.tcp_token = token_text(tcp);
        }
        p.incoming = 0;
        p.connect_timeout_ms = arg("timeout_ms")->valueint;
        p.remote_id = arg("remote_id")->valuestring;
        // Cut to the same 63 characters as the ids in the history.
        p.session_id = sid.substr(0, 63);
        p.trace_id = arg("trace_id")->valuestring;
        p.local_ufrag = std::string(str_or(session, "iceUfrag", "")).substr(0, 31);
        p.local_pwd = std::string(str_or(session, "icePassword", "")).substr(0, 31);
        p.aes_key_hex = std::string(str_or(session, "aesKey", "")).substr(0, 63);
        p.channel_count = ctx->opt.max_channel_number;
        int reason = 0;
        Session *s = session_create(ctx, p, &reason);
        if (!s) return fail("create rtc session failed\n");
        session_insert(ctx, s);
    } else if (cmd == "connect_break") {
        std::lock_guard<std::mutex> lk(ctx->list_mu);
        for (Session *s : ctx->sessions) {
            // The flag is set on all sessions, but only those still connecting or negotiating keys
            // get a close reason; sessions in other states are merely woken.
            s->connect_break = true;
            if (s->state == P2P_CONNECT || s->state == DTLS_SRTP_KEY_NEGO) s->set_close_reason(3);
            session_run_soon(s);
        }
    } else if (cmd == "listen_break") {
        // This entry names no session. Its third field is 1, where a failed connect has 0.
        push_accept(ctx, {-1, -1, 1, ""});
    } else if (cmd == "retransmit_signaling") {
        if (!cJSON_IsString(arg("session_id")) || !cJSON_IsString(arg("remote_id")) || !cJSON_IsString(arg("path"))) {
            LOGE("invalid control msg:retransmit_signaling: invalid args\n");
            return;
        }
        Session *s = find_session(ctx, arg("remote_id")->valuestring, arg("session_id")->valuestring);
        // Past the connecting state, or once the session is gone, a repeated offer needs no
        // answer.
        if (!s || s->state != P2P_CONNECT) return;
        const int path = path_number(arg("path")->valuestring);
        // The repeat may be the first message to come by this path. If the offer came over MQTT
        // and its copy over LAN, replies go out on both from now on.
        if (s->t_arrival[path] == 0) s->t_arrival[path] = kavo_p2p_misc_now_ms();
        // Limits the repeats: with the last one at 1000 ms, a command at 1300 ms sends nothing and
        // one at 1500 ms sends everything again.
        if (kavo_p2p_misc_now_ms() - s->t_retransmit >= 500) session_retransmit(s);
    } else if (cmd == "close") {
        const cJSON *h = arg("handle");
        if (!cJSON_IsString(h) || !cJSON_IsNumber(arg("reason"))) {
            LOGE("invalid control msg:close: invalid args\n");
            return;
        }
        // The handle arrives as a string; atoi turns text without leading digits into 0.
        const int handle = std::atoi(h->valuestring);
        Session *s = nullptr;
        {
            std::lock_guard<std::mutex> lk(ctx->list_mu);
            for (Session *x : ctx->sessions) {
                if (x->handle == handle) s = x;
            }
        }
        if (!s) return;
        // The first close wins: a second one, or one after a reset, does not change the stored
        // user reason.
        if (s->local_close == 0) {
            s->user_close_reason = arg("reason")->valueint;
            s->local_close = 1;
        }
        s->set_close_reason(4);
        session_run_soon(s);
    } else if (cmd == "set_remote_online") {
        if (!cJSON_IsString(arg("remote_id"))) {
            LOGE("invalid control msg:set_remote_online: invalid args\n");
            return;
        }
        std::lock_guard<std::mutex> lk(ctx->list_mu);
        for (Session *s : ctx->sessions) {
            if (s->p.remote_id == arg("remote_id")->valuestring) {
                // Halves on every call, so two calls take an interval of 1000 to 500 and then 250.
                s->retransmit_interval /= 2;
                s->t_remote_online = kavo_p2p_misc_now_ms();
            }
        }
    } else if (cmd == "reset") {
        if (!cJSON_IsString(arg("local_id"))) {
            LOGE("invalid control msg:reset: invalid args\n");
            return;
        }
        LOGI("handling reset local id\n");
        std::lock_guard<std::mutex> lk(ctx->list_mu);
        for (Session *s : ctx->sessions) {
            // An earlier close by the user keeps its value.
            if (s->local_close == 0) s->local_close = 1;
            s->set_close_reason(11);
            session_run_soon(s);
        }
        // The new id is only parked here, cut to 79 characters. ctx->opt.local_id stays as it is
        // in this function, so messages built from it, such as those of the sessions now closing,
        // still carry the old id.
        ctx->pending_local_id = std::string(arg("local_id")->valuestring).substr(0, 79);
        ctx->pending_set = true;
    }
}

} // namespace kavo_rtc
