// Machinery shared by the UDP and TCP relays: the socket state machine
// (CONNECT, REQUEST, ACK, STREAM, FAILED) with its statuses, timers,
// heartbeat and keep-alive, and the session state machine (HANDSHAKE,
// CONNECTED, FAILED) that runs one socket per server and keeps the first to
// complete. Each transport supplies its handle work through an operation
// table. Internal to the relay modules.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "kavo_p2p_relay.h"
#include "kavo_p2p_relay_tlv.h"
#include "kavo_stun_timer.h"

struct relay_sock;

struct relay_sock_ops {
    const char *name;  // "udp" / "tcp" in log texts
    const char *upper; // "UDP" / "TCP"
    // Opens the handle and starts reaching the server (CONNECT entry); sets
    // the connect status now or later. 0, or 1 when it cannot start.
    int (*open)(relay_sock *s);
    // Called with the first IPv6 address of the NAT64 lookup, or null.
    void (*resolved)(relay_sock *s, const sockaddr_in6 *addr);
    int (*write)(relay_sock *s, const uint8_t *data, size_t len);
    void (*stop_reading)(relay_sock *s);
    int resend; // handshake messages on every pass (UDP) or once on entry (TCP)
    int socktype;
};

struct relay_sock {
    const relay_sock_ops *ops;
    kavo_relay_socket_cfg cfg;
    int fd;
    int state;
    int entered;
    uint64_t start;
    uint32_t timeout;
    int running; // inside the machine's pass
    kavo_stun_timer *state_timer;
    kavo_stun_timer *hb_timer;
    kavo_stun_timer *ka_timer;
    int connect_st;
    int response_st;
    int complete_st;
    int keepalive_st;
    int reading;
    void *lookup; // pending uv_getaddrinfo_t
    kavo_relay_session rs;
    kavo_relay_info info;
};

// Creates the timers and starts the machine (no delay, then every 50 ms).
int relay_sock_init(relay_sock *s, const relay_sock_ops *ops, const kavo_relay_socket_cfg *cfg);
// Stops the timers, cancels a pending lookup and frees the keys.
void relay_sock_fini(relay_sock *s);
uint64_t relay_sock_now(const relay_sock *s);
// Runs the machine at once (a status changed).
void relay_sock_kick(relay_sock *s);
// Starts the NAT64 lookup of the host; 0 or 1.
int relay_sock_resolve(relay_sock *s);
// A handshake TLV from the server; discarded outside REQUEST and ACK.
void relay_sock_on_handshake(relay_sock *s, const uint8_t *tlv, size_t len);
void relay_sock_on_heartbeat(relay_sock *s);
// Stream broken: connect, response and complete fail.
void relay_sock_on_error(relay_sock *s);
void relay_sock_set_connected(relay_sock *s, int ok);

// Session of either transport.
struct relay_path_ops {
    const char *name;  // "udp" / "tcp"
    const char *upper; // "UDP" / "TCP"
    int transport;
    int (*sock_create)(const kavo_relay_socket_cfg *cfg, void **out);
    void (*sock_free)(void *sock);
    int (*sock_send)(void *sock, const uint8_t *data, size_t len);
    int (*sock_info)(const void *sock, kavo_relay_info *out);
};

struct relay_path {
    void *self; // the kavo_udp_session / kavo_tcp_session the callbacks get
    const relay_path_ops *ops;
    kavo_relay_session_cfg cfg;
    int number;
    uint64_t created;
    int has_ipv4;
    int has_ipv6;
    kavo_stun_timer *timer;
    kavo_relay_tp entries[KAVO_RELAY_MAX_SERVERS];
    int count;
    int selected; // index into entries, -1 before one completes
    int status;
    int state;
    int entered;
    uint64_t start;
    uint32_t timeout;
    void *user_data;
    uint64_t connected_time;
    char selected_text[128];
    int running;
    int dead; // freed during its own pass: released when the pass ends
};

// Allocates `size` bytes (a session type whose first member is its
// relay_path), numbers it and starts it; null with *rc 1001 on failure.
void *relay_path_new(size_t size, const relay_path_ops *ops, const kavo_relay_session_cfg *cfg, int number, int *rc);
// Frees everything and the session itself; during the session's own pass
// the release waits for the pass to end. The calls below take null.
void relay_path_free(relay_path *p);
int relay_path_send(relay_path *p, const uint8_t *data, size_t len);
int relay_path_get_info(const relay_path *p, kavo_relay_session_info *out);
int relay_path_set_user(relay_path *p, void *user);
void *relay_path_user(const relay_path *p);
int relay_path_state(const relay_path *p);
void *relay_path_selected_sock(const relay_path *p);
