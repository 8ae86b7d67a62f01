// STUN socket: one UDP socket bound to a local address and paired with one
// STUN server. It learns its server-reflexive (mapped) address with a single
// Binding request and otherwise carries the ICE agent's traffic; on IPv6-only
// networks it reaches an IPv4 STUN server through NAT64. Runs on the P2P
// worker's libuv loop. Created by the ICE agent, one per "stun:" server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavo_p2p_sockaddr.h"

typedef struct uv_loop_s uv_loop_t;
struct kavo_p2p_stun_sock;

struct kavo_p2p_stun_sock_cfg {
    uv_loop_t *loop;
    char username[65]; // short-term credential of the Binding request (empty from ICE)
    char password[65];
    char server[65];   // IPv4 literal, or a host name on IPv6-only networks
    uint16_t port;
    kavo_p2p_sockaddr bind_addr; // its family selects IPv4 or NAT64 mode
    void (*on_rx_data)(kavo_p2p_stun_sock *sock, const uint8_t *data, size_t len, const kavo_p2p_sockaddr *src);
    // 0: mapped address learnt or changed; else the Binding failure (10004,
    // an ERROR-CODE value), -1 when the NAT64 resolution failed. Required.
    void (*on_status)(kavo_p2p_stun_sock *sock, int status);
};

void kavo_p2p_stun_sock_cfg_default(kavo_p2p_stun_sock_cfg *cfg);
int kavo_p2p_stun_sock_create(const kavo_p2p_stun_sock_cfg *cfg, kavo_p2p_stun_sock **out);
int kavo_p2p_stun_sock_destroy(kavo_p2p_stun_sock *sock);
void kavo_p2p_stun_sock_set_user_data(kavo_p2p_stun_sock *sock, void *user);
void *kavo_p2p_stun_sock_get_user_data(const kavo_p2p_stun_sock *sock);
int kavo_p2p_stun_sock_send(kavo_p2p_stun_sock *sock, const uint8_t *data, size_t len, const kavo_p2p_sockaddr *dst);
int kavo_p2p_stun_sock_get_local_addrs(kavo_p2p_stun_sock *sock, kavo_p2p_sockaddr *out, unsigned *count);
int kavo_p2p_stun_sock_get_addrs(kavo_p2p_stun_sock *sock, kavo_p2p_sockaddr *mapped, kavo_p2p_sockaddr *local);
