// UDP relay path of a P2P session: one UDP socket per relay server of the
// "udpRelay" token, the relay handshake on all of them at once (request and
// ack resent every 50 ms), the first to complete kept and the others closed,
// then datagrams to and from that server with heartbeats every second.
// Created by the RTC core on the P2P worker's loop; nothing here is thread
// safe.
#pragma once

#include "kavo_p2p_relay.h"

struct kavo_udp_session;
struct kavo_udp_socket;

int kavo_udp_session_create(const kavo_udp_session_cfg *cfg, kavo_udp_session **out);
void kavo_udp_session_free(kavo_udp_session *s);
int kavo_udp_session_send(kavo_udp_session *s, const uint8_t *data, size_t length);
int kavo_udp_session_set_user_data(kavo_udp_session *s, void *user);
void *kavo_udp_session_get_user_data(const kavo_udp_session *s);
int kavo_udp_session_get_info(const kavo_udp_session *s, kavo_relay_session_info *out);
int kavo_udp_session_read_stop(kavo_udp_session *s);
int kavo_udp_session_read_resume(kavo_udp_session *s);
int kavo_udp_session_state(const kavo_udp_session *s);

int kavo_udp_socket_create(const kavo_udp_socket_cfg *cfg, kavo_udp_socket **out);
void kavo_udp_socket_free(kavo_udp_socket *sock);
int kavo_udp_socket_send(kavo_udp_socket *sock, const uint8_t *data, size_t length);
int kavo_udp_socket_read_stop(kavo_udp_socket *sock);
int kavo_udp_socket_read_resume(kavo_udp_socket *sock);
int kavo_udp_socket_get_info(const kavo_udp_socket *sock, kavo_relay_info *out);
int kavo_udp_socket_state(const kavo_udp_socket *sock);
