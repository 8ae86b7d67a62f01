// Records shared by the UDP and TCP relay paths of a P2P session: their
// result codes, the session and socket configurations the RTC core gives,
// the info records they report, and the relay token's server entries.
// Included by kavo_p2p_udp_relay.h and kavo_p2p_tcp_relay.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavo_p2p_stun_clock.h"

typedef struct uv_loop_s uv_loop_t;

enum {
    KAVO_RELAY_OK = 0,
    KAVO_RELAY_ENOMEM = 1001, // allocation failure, invalid token
    KAVO_RELAY_EINVAL = 1004, // bad argument or not connected
};

enum {
    KAVO_RELAY_MAX_SERVERS = 8,
    KAVO_RELAY_TRANSPORT_UDP = 0,
    KAVO_RELAY_TRANSPORT_TCP = 1,
};

// State numbers of the session and socket machines; a (state, result) pair
// that no table row names leads to KAVO_RELAY_STATE_INVALID.
enum {
    KAVO_RELAY_SESSION_HANDSHAKE = 0,
    KAVO_RELAY_SESSION_CONNECTED = 1,
    KAVO_RELAY_SESSION_FAILED = 2,
    KAVO_RELAY_SOCK_CONNECT = 0,
    KAVO_RELAY_SOCK_REQUEST = 1,
    KAVO_RELAY_SOCK_ACK = 2,
    KAVO_RELAY_SOCK_STREAM = 3,
    KAVO_RELAY_SOCK_FAILED = 4,
    KAVO_RELAY_STATE_INVALID = 1000,
};

// One server entry of a relay token ("urls" with the token's credentials).
struct kavo_relay_tp {
    char session_id[64];
    char username[64];
    char credential[64];
    char host[128];
    uint16_t port;
    int ipv6;   // came from a "udp6:"/"tcp6:" URL
    void *sock; // its relay socket while one is open
};
typedef kavo_relay_tp udp_tp_t;
typedef kavo_relay_tp tcp_tp_t;

// Parses a "udpRelay" (transport UDP) or "tcpRelay" token into at most
// `max` entries. 0, or -1 for an invalid token (not an object, no "urls",
// an empty or non-string "domain", "sessionId", "username" or "credential",
// or one longer than its field).
int kavo_relay_parse_token(const char *token, int transport, int has_ipv6, kavo_relay_tp *out, int max, int *count);

struct kavo_relay_info {
    char server[128]; // "%s:%d"
    uint64_t connect_time;
    uint64_t response_time;
    uint64_t complete_time;
};

struct kavo_relay_session_info {
    uint64_t connected_time;
    char selected[128];
    int count;
    kavo_relay_info sockets[KAVO_RELAY_MAX_SERVERS];
};

// Configuration of one relay socket (one server).
struct kavo_relay_socket_cfg {
    uv_loop_t *loop;
    kavo_p2p_stun_clock *clock; // timers on a manual clock (tests); null: libuv timers
    void *user;
    void (*on_status)(void *user, void *sock, int status);                     // 1 streaming, -1 failed
    void (*on_data)(void *user, void *sock, const uint8_t *data, size_t len); // once complete
    int client;                                                               // 1: outgoing P2P session
    char local_id[128];
    char remote_id[128];
    char session_id[64];
    char username[64];
    char credential[64];
    char host[128];
    uint16_t port;
    int resolve; // host is not an IPv4 literal: look it up as IPv6 (NAT64)
};
typedef kavo_relay_socket_cfg kavo_udp_socket_cfg;
typedef kavo_relay_socket_cfg kavo_tcp_socket_cfg;

// Configuration of a relay session, copied at creation. The callbacks get the
// kavo_udp_session / kavo_tcp_session they belong to.
struct kavo_relay_session_cfg {
    uv_loop_t *loop;
    kavo_p2p_stun_clock *clock;
    void (*on_status)(void *session, int status); // 1 CONNECTED, -1 FAILED
    void (*on_data)(void *session, const uint8_t *data, size_t len);
    int incoming;
    char local_id[128];
    char remote_id[128];
    char session_id[128];
    char token[2048];
};
typedef kavo_relay_session_cfg kavo_udp_session_cfg;
typedef kavo_relay_session_cfg kavo_tcp_session_cfg;
