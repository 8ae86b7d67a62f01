// TCP relay path of a P2P session: one TCP connection per relay server of
// the "tcpRelay" token, the relay handshake over each (sent once), the first
// to complete kept, then the session's packets wrapped in TCP data TLVs
// (0xF600), reassembled from the stream on the way in, with heartbeats every
// second. Created by the RTC core on the P2P worker's loop; nothing here is
// thread safe.
#pragma once

#include "kavo_p2p_relay.h"

struct kavo_tcp_session;
struct kavo_tcp_socket;

int kavo_tcp_session_create(const kavo_tcp_session_cfg *cfg, kavo_tcp_session **out);
void kavo_tcp_session_free(kavo_tcp_session *s);
int kavo_tcp_session_send(kavo_tcp_session *s, const uint8_t *data, size_t length);
int kavo_tcp_session_set_user_data(kavo_tcp_session *s, void *user);
void *kavo_tcp_session_get_user_data(const kavo_tcp_session *s);
int kavo_tcp_session_get_info(const kavo_tcp_session *s, kavo_relay_session_info *out);
int kavo_tcp_session_read_stop(kavo_tcp_session *s);
int kavo_tcp_session_read_resume(kavo_tcp_session *s);
int kavo_tcp_session_pending_bytes(kavo_tcp_session *s);
int kavo_tcp_session_state(const kavo_tcp_session *s);

int kavo_tcp_socket_create(const kavo_tcp_socket_cfg *cfg, kavo_tcp_socket **out);
void kavo_tcp_socket_free(kavo_tcp_socket *sock);
int kavo_tcp_socket_send(kavo_tcp_socket *sock, const uint8_t *data, size_t length);
int kavo_tcp_socket_pending_bytes(kavo_tcp_socket *sock);
int kavo_tcp_socket_read_stop(kavo_tcp_socket *sock);
int kavo_tcp_socket_read_resume(kavo_tcp_socket *sock);
int kavo_tcp_socket_get_info(const kavo_tcp_socket *sock, kavo_relay_info *out);
int kavo_tcp_socket_state(const kavo_tcp_socket *sock);
