// UDP handles and server-name lookups of the NAT-traversal sockets (the STUN
// socket, the TURN client, the NAT detector): a bound UDP handle on the P2P
// loop, its release, one datagram out, and a getaddrinfo request its owner
// can drop at any time. Internal to the P2P library.
#pragma once

#include <netdb.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "kavo_p2p_sockaddr.h"

// A UDP handle bound to `bind_addr` with `data` as its user data; failures
// are logged under `log_src` ("uv_udp_init failed, ...", "uv_udp_bind
// failed, ...") and give null with nothing left behind.
uv_udp_t *kavo_p2p_udp_open(uv_loop_t *loop, const kavo_p2p_sockaddr *bind_addr, void *data, const char *log_src);
// Stops receiving, detaches the user data and closes (the memory goes with
// the close). Null is ignored.
void kavo_p2p_udp_close(uv_udp_t *udp);
// One datagram with uv_udp_try_send; nothing is sent without an address.
void kavo_p2p_udp_send(uv_udp_t *udp, const uint8_t *data, size_t len, const kavo_p2p_sockaddr *dst);

struct kavo_p2p_lookup;
// Runs once with the lookup's status and results (freed when it returns),
// unless the lookup was dropped first.
typedef void (*kavo_p2p_lookup_cb)(void *arg, int status, const addrinfo *res);
// Looks `host` up for `family` (datagram sockets); null when the request
// cannot be started (logged "<prefix>uv_getaddrinfo failed\n").
kavo_p2p_lookup *kavo_p2p_lookup_start(uv_loop_t *loop, const char *host, int family, kavo_p2p_lookup_cb cb,
                                       void *arg, const char *log_src, const char *log_prefix);
// The callback never runs afterwards; the request frees itself when the
// lookup ends. Null is ignored.
void kavo_p2p_lookup_drop(kavo_p2p_lookup *lookup);
// The first result of `family`, with `port`; false when there is none.
bool kavo_p2p_lookup_first(const addrinfo *res, int family, uint16_t port, kavo_p2p_sockaddr *out);
