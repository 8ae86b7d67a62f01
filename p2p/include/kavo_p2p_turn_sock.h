// TURN client: one UDP allocation on one TURN server for the ICE agent. It
// allocates a relayed address with long-term credentials (the realm/nonce
// challenge is answered by its STUN session), keeps the allocation, its
// permissions and the NAT binding alive with periodic Refresh,
// CreatePermission and keep-alive messages, relays datagrams to peers in
// Send indications, hands Data indications from the server back, and gives
// the allocation up on close. Runs on the P2P worker's libuv loop; the ICE
// agent creates one per "turn:" server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavo_p2p_sockaddr.h"
#include "kavo_p2p_stun_clock.h"

typedef struct uv_loop_s uv_loop_t;
struct kavo_p2p_turn_sock;

enum {
    KAVO_P2P_TURN_MAX_PERMISSIONS = 32,
    KAVO_P2P_TURN_REFRESH_INTERVAL_MS = 480000,
    KAVO_P2P_TURN_PERMISSION_INTERVAL_MS = 280000,
    KAVO_P2P_TURN_KEEPALIVE_INTERVAL_MS = 15000,
};

// Allocation state and closing progress.
enum {
    KAVO_P2P_TURN_ALLOCATING = 0,
    KAVO_P2P_TURN_ALLOCATED = 1,
    KAVO_P2P_TURN_FAILED = 2,
};

struct kavo_p2p_turn_sock_cfg {
    uv_loop_t *loop;
    kavo_p2p_stun_clock *clock; // optional: the client's and its session's timers run on it
    uint32_t refresh_interval;    // ms between Refresh requests
    uint32_t permission_interval; // ms between CreatePermission requests
    uint32_t keepalive_interval;  // ms between keep-alive indications
    kavo_p2p_sockaddr bind_addr;  // "0.0.0.0" or "::" port 0; IPv6 resolves the server for NAT64
    // Data a peer sent to the relayed address.
    void (*on_data)(kavo_p2p_turn_sock *sock, const uint8_t *data, size_t len, const kavo_p2p_sockaddr *peer);
    // Status 0 with allocated 1: the allocation succeeded; status 1001: the
    // client failed (allocated is then meaningless). Reported once each.
    void (*on_status)(kavo_p2p_turn_sock *sock, int status, int allocated);
    char username[65];
    char password[65];
    char server[65]; // IPv4 literal, or a name on IPv6 networks
    uint16_t port;
};

// Zero-fills the record and sets the three intervals.
void kavo_p2p_turn_sock_cfg_default(kavo_p2p_turn_sock_cfg *cfg);
int kavo_p2p_turn_sock_create(const kavo_p2p_turn_sock_cfg *cfg, kavo_p2p_turn_sock **out);
// Closes (one deallocating Refresh) and frees everything.
int kavo_p2p_turn_sock_destroy(kavo_p2p_turn_sock *sock);
// Gives the allocation up with one Refresh of LIFETIME 0; later calls send
// nothing. Always 0.
int kavo_p2p_turn_sock_close(kavo_p2p_turn_sock *sock);
// One Send indication to `peer` through the server (no permission check).
int kavo_p2p_turn_sock_send(kavo_p2p_turn_sock *sock, const uint8_t *data, size_t len, const kavo_p2p_sockaddr *peer);
int kavo_p2p_turn_sock_get_relayed_addr(const kavo_p2p_turn_sock *sock, kavo_p2p_sockaddr *out);
// Adds peers to the permission list (at most 32, 1010 beyond) and installs
// the whole list with one CreatePermission.
int kavo_p2p_turn_sock_add_permission(kavo_p2p_turn_sock *sock, unsigned count, const kavo_p2p_sockaddr *addrs);
void kavo_p2p_turn_sock_set_user_data(kavo_p2p_turn_sock *sock, void *user);
void *kavo_p2p_turn_sock_get_user_data(const kavo_p2p_turn_sock *sock);
int kavo_p2p_turn_sock_get_state(const kavo_p2p_turn_sock *sock);
