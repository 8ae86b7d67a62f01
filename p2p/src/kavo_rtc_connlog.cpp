// Connection log of a session: built when the session fails or closes and
// queued to the async task, which hands it to the cloud through cb.log.
// Tokens go in as the JSON the cloud gave; their secrets (relay and TURN
// credentials) are replaced by their length before the log leaves.
#include <cjson/cJSON.h>

#include <cstring>

#include "kavo_p2p_ice.h"
#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"
#include "kavo_p2p_tcp_relay.h"
#include "kavo_p2p_udp_relay.h"
#include "kavo_rtc_core.h"

namespace kavo_rtc {

namespace {

#define LOGE(...) KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kLogFile, __VA_ARGS__)

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Event times go out relative to the creation of the session, and -1 stands for an event that did
// not happen, because a zero stamp means unset. With t_create at 5000, a stamp of 5230 gives 230.
// The difference is taken as signed, so a stamp of 4990 gives -10 and not a huge unsigned number.
double rel(const Session *s, uint64_t t) { return t ? static_cast<double>(static_cast<int64_t>(t - s->t_create)) : -1; }

// The match is on the exact member name, case included. A credential that comes under a new name
// has to be added to this list, or redact will leave its text in the log.
bool secret_key(const char *k)
{
    static const char *const kSecrets[] = {"credential", "password", "username", "token", "aesKey", "aes_key",
                                           "icePassword", "key", "secret"};
    for (const char *name : kSecrets) {
        // The elements of a cJSON array have no name, so k can be null here.
        if (k && std::strcmp(k, name) == 0) return true;
    }
    return false;
}

// Replaces every secret string of a token by "<n bytes>".
void redact(cJSON *node)
{
    // Siblings are walked by the loop and children by recursion, so nested objects and arrays are
    // reached too. A leaf has no child and ends the recursion.
    for (cJSON *c = node ? node->child : nullptr; c; c = c->next) {
        if (cJSON_IsString(c) && secret_key(c->string)) {
            // The length still lets a reader tell an empty credential from a filled one: a
            // password of 20 characters becomes "<20 bytes>". It is measured before the value is
            // replaced.
            const std::string hidden = "<" + std::to_string(std::strlen(c->valuestring)) + " bytes>";
            cJSON_SetValuestring(c, hidden.c_str());
        } else {
            redact(c);
        }
    }
}

// Parses the token, redacts the tree and gives it to o, which then owns it. Text that does not
// parse is left out whole, because redact works on a tree and could not hide a secret inside a raw
// string.
void add_token(cJSON *o, const char *key, const std::string &text)
{
    if (text.empty()) return;
    cJSON *t = cJSON_Parse(text.c_str());
    if (!t) return;
    redact(t);
    cJSON_AddItemToObject(o, key, t);
}

// The tokens and the connect timeout come from the parameters of this session, the bitrate and the
// limits from the options of the context. The caller owns the result until it attaches it to the
// root.
cJSON *open_part(const Session *s)
{
    const kavo_p2p_rtc_options_t &o = s->ctx->opt;
    cJSON *open = cJSON_CreateObject();
    cJSON_AddNumberToObject(open, "init_time", static_cast<double>(s->t_create));
    add_token(open, "ice_token", s->p.ice_token);
    add_token(open, "tcp_token", s->p.tcp_token);
    add_token(open, "udp_token", s->p.udp_token);
    cJSON_AddNumberToObject(open, "connect_limit_time_ms", s->p.connect_timeout_ms);
    cJSON_AddNumberToObject(open, "video_bitrate_kbps", o.video_bitrate_kbps);
    cJSON_AddNumberToObject(open, "max_session_number", o.max_session_number);
    cJSON_AddNumberToObject(open, "max_channel_number", o.max_channel_number);
    cJSON *snd = cJSON_AddArrayToObject(open, "max_send_buffer_size");
    cJSON *rcv = cJSON_AddArrayToObject(open, "max_recv_buffer_size");
    // Without the arrays the buffer sizes are lost, but the fields added so far still go out.
    if (!snd || !rcv) {
        LOGE("ctx_session_upload_log_connection_open error: create channel buffer bytes object failed\n");
        return open;
    }
    // Entry i of both arrays belongs to channel i. The second bound limits the index by the
    // compile-time maximum, whatever the option says.
    for (uint32_t i = 0; i < o.max_channel_number && i < KAVO_P2P_RTC_MAX_CHANNELS; ++i) {
        cJSON_AddItemToArray(snd, cJSON_CreateNumber(o.max_send_buffer_size[i]));
        cJSON_AddItemToArray(rcv, cJSON_CreateNumber(o.max_recv_buffer_size[i]));
    }
    return open;
}

// Serves the TCP and the UDP relay alike. A zeroed info, as handshake_part passes for a transport
// the session does not have, gives connected -1 and an empty handshake list, so the log keeps its
// shape.
cJSON *relay_part(const Session *s, const kavo_relay_session_info &info)
{
    cJSON *r = cJSON_CreateObject();
    cJSON_AddNumberToObject(r, "connected", rel(s, info.connected_time));
    cJSON_AddStringToObject(r, "server", info.selected);
    cJSON *hs = cJSON_AddArrayToObject(r, "handshakes");
    // One entry for each server, with its three stages. A -1 among them shows a stage that the
    // attempt did not reach.
    for (int i = 0; i < info.count && i < KAVO_RELAY_MAX_SERVERS; ++i) {
        const kavo_relay_info &k = info.sockets[i];
        cJSON *h = cJSON_CreateObject();
        cJSON_AddStringToObject(h, "server", k.server);
        cJSON_AddNumberToObject(h, "connected", rel(s, k.connect_time));
        cJSON_AddNumberToObject(h, "response", rel(s, k.response_time));
        cJSON_AddNumberToObject(h, "complete", rel(s, k.complete_time));
        cJSON_AddItemToArray(hs, h);
    }
    return r;
}

// Used for both sides of the session. A description without candidates gives an empty array, not a
// missing field.
cJSON *candidates(const Session *s, const kavo_p2p_sdp &sdp)
{
    cJSON *a = cJSON_CreateArray();
    for (const auto &c : sdp.candidates) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "candidate", c.text);
        cJSON_AddNumberToObject(o, "time", rel(s, c.time_ms));
        cJSON_AddItemToArray(a, o);
    }
    return a;
}

cJSON *handshake_part(const Session *s)
{
    cJSON *hs = cJSON_CreateObject();
    cJSON *t = cJSON_AddObjectToObject(hs, "time");
    cJSON *sig = cJSON_AddObjectToObject(t, "signaling");
    // t_arrival is indexed by the Path values, which run from 1 to 4, so slot 0 has no meaning
    // here. A path on which nothing arrived shows -1.
    cJSON_AddNumberToObject(sig, "mqtt", rel(s, s->t_arrival[PATH_MQTT]));
    cJSON_AddNumberToObject(sig, "http", rel(s, s->t_arrival[PATH_HTTP]));
    cJSON_AddNumberToObject(sig, "lan", rel(s, s->t_arrival[PATH_LAN]));
    cJSON_AddNumberToObject(sig, "relay", rel(s, s->t_arrival[PATH_RELAY]));
    cJSON_AddNumberToObject(t, "answer", rel(s, s->t_answer));
    cJSON_AddNumberToObject(t, "dtls_handshake", rel(s, s->t_dtls));
    cJSON_AddNumberToObject(t, "connected", rel(s, s->t_connected));
    cJSON_AddNumberToObject(t, "remote_online", rel(s, s->t_remote_online));
    // The info structs start zeroed because a session may lack a relay or the ICE agent. The
    // getter is then skipped and rel turns the zero times into -1.
    kavo_relay_session_info tcp{}, udp{};
    if (s->tcp) kavo_tcp_session_get_info(s->tcp, &tcp);
    if (s->udp) kavo_udp_session_get_info(s->udp, &udp);
    cJSON_AddItemToObject(hs, "tcp", relay_part(s, tcp));
    cJSON_AddItemToObject(hs, "udp", relay_part(s, udp));
    kavo_p2p_ice_stats ice{};
    if (s->ice) kavo_p2p_ice_get_stats(s->ice, &ice);
    cJSON *i = cJSON_AddObjectToObject(hs, "ice");
    cJSON_AddNumberToObject(i, "mode", ice.path_kind);
    cJSON_AddNumberToObject(i, "connected", rel(s, ice.connected_time));
    cJSON_AddNumberToObject(i, "p2p", rel(s, ice.first_direct_time));
    cJSON_AddNumberToObject(i, "relay", rel(s, ice.first_relayed_time));
    cJSON *nego = cJSON_AddObjectToObject(i, "nego");
    cJSON_AddStringToObject(nego, "local", ice.local_address);
    cJSON_AddStringToObject(nego, "remote", ice.remote_address);
    cJSON_AddItemToObject(hs, "local_candidates", candidates(s, s->local_sdp));
    cJSON_AddItemToObject(hs, "remote_candidates", candidates(s, s->remote_sdp));
    return hs;
}

// The channel figures are laid out as one array for each measure, and the same position in every
// array belongs to the same channel. The last position is the signalling channel, so the arrays
// are one longer than the number of application channels.
cJSON *close_part(const Session *s)
{
    cJSON *c = cJSON_CreateObject();
    if (!c) {
        LOGE("ctx_session_upload_log_connection_close error: create json object failed\n");
        return nullptr;
    }
    cJSON_AddNumberToObject(c, "close_time_ms", static_cast<double>(s->t_closed - s->t_create));
    // set_close_reason keeps the first non-zero reason, so this shows what started the closing and
    // not what followed from it. The reason given by the user has a field of its own.
    cJSON_AddNumberToObject(c, "close_reason", s->close_reason);
    cJSON_AddNumberToObject(c, "close_reason_local", s->user_close_reason);
    cJSON_AddNumberToObject(c, "ipv4_nat_type", s->nat_v4);
    cJSON_AddNumberToObject(c, "ipv6_nat_type", s->nat_v6);
    cJSON *ci = cJSON_AddObjectToObject(c, "channel_info");
    // Names and values are matched by position: kKeys[k] labels v[k] below. A new measure needs an
    // entry at the same place in both, and each 11 in this function has to grow with them.
    static const char *const kKeys[] = {"write_bytes",        "read_bytes",          "send_bytes",
                                        "recv_bytes",         "socket_send_bytes",   "socket_recv_bytes",
                                        "first_send_time_ms", "first_write_time_ms", "first_read_time_ms",
                                        "first_read_try_time_ms", "first_data_time_ms"};
    cJSON *arr[11];
    for (int k = 0; k < 11; ++k) arr[k] = cJSON_AddArrayToObject(ci, kKeys[k]);
    for (const auto &ch : s->channels) {
        // The two counters are atomics and are read once, so write_bytes equals send_bytes and
        // read_bytes equals recv_bytes in the log even if a count moves meanwhile.
        const uint64_t w = ch->write_bytes, r = ch->read_bytes;
        const double v[11] = {static_cast<double>(w),
                              static_cast<double>(r),
                              static_cast<double>(w),
                              static_cast<double>(r),
                              static_cast<double>(ch->sock_send_bytes.load()),
                              static_cast<double>(ch->sock_recv_bytes.load()),
                              rel(s, ch->first_send),
                              rel(s, ch->first_write),
                              rel(s, ch->first_read),
                              rel(s, ch->first_read_try),
                              rel(s, ch->first_data)};
        for (int k = 0; k < 11; ++k) cJSON_AddItemToArray(arr[k], cJSON_CreateNumber(v[k]));
    }
    return c;
}

} // namespace

// Reads the session without taking its mutex, so it has to run on the worker thread. An empty
// result means that the log could not be built.
std::string connection_log(Session *s)
{
    // The root owns each part once it is attached, so an early return frees the whole tree.
    Json root(cJSON_CreateObject(), cJSON_Delete);
    if (!root) {
        LOGE("ctx_session_upload_log_connection error: create json object failed\n");
        return std::string();
    }
    cJSON *o = root.get();
    cJSON_AddStringToObject(o, "type", "connection");
    cJSON_AddStringToObject(o, "connection_type", s->p.webrtc ? "webrtc" : "kcp");
    cJSON_AddStringToObject(o, "session_id", s->p.session_id.c_str());
    cJSON_AddStringToObject(o, "trace_id", s->p.trace_id.c_str());
    cJSON_AddStringToObject(o, "moto_id", s->p.moto_id.c_str());
    cJSON_AddNumberToObject(o, "session_handle", s->handle);
    cJSON_AddStringToObject(o, "role", s->p.incoming ? "callee" : "caller");
    cJSON_AddStringToObject(o, "local_id", s->ctx->opt.local_id);
    cJSON_AddStringToObject(o, "remote_id", s->p.remote_id.c_str());
    cJSON_AddStringToObject(o, "sub_dev_id", s->p.sub_dev_id.c_str());
    cJSON_AddStringToObject(o, "sdk_version", "kavo_p2p_sdk_v3.3.1");
    cJSON_AddItemToObject(o, "open", open_part(s));
    cJSON_AddItemToObject(o, "handshake", handshake_part(s));
    // A close part that could not be created is left out, and the rest of the log still goes.
    if (cJSON *c = close_part(s)) cJSON_AddItemToObject(o, "close", c);
    // The printed text comes from the allocator of cJSON and has to go back through cJSON_free. It
    // is null when printing fails.
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(o), cJSON_free);
    if (!text) {
        LOGE("ctx_session_upload_log_connection_open error: print json failed\n");
        return std::string();
    }
    return std::string(text.get());
}

void queue_connection_log(Session *s)
{
    const std::string text = connection_log(s);
    if (text.empty()) return;
    // When the queue size has reached 102400 the log is dropped, so a stalled consumer neither
    // blocks the worker nor lets the queue grow further.
    if (kavo_p2p_msg_queue_size(s->ctx->async_out) >= static_cast<int>(kOutboxLimit)) return;
    kavo_p2p_msg_queue_push(s->ctx->async_out, MSG_LOG, text.c_str(), static_cast<int>(text.size()));
}

} // namespace kavo_rtc
