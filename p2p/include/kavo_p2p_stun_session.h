// STUN session: the protocol engine that each STUN user (STUN socket, TURN
// client, ICE agent, NAT detector) owns one of. It turns request templates
// into authenticated, encoded messages, runs one client transaction per
// request, matches and authenticates responses, authenticates incoming
// requests (short-term and long-term credentials with the realm/nonce
// challenge), keeps sent responses 3 s to answer retransmitted requests,
// and hands the rest to its owner. It never touches a socket: the owner
// sends the bytes and feeds received datagrams in. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavo_p2p_stun_clock.h"
#include "kavo_p2p_stun_msg.h"

typedef struct uv_loop_s uv_loop_t;
struct kavo_p2p_stun_session;

enum {
    KAVO_P2P_STUN_CRED_SHORT_TERM = 1,
    KAVO_P2P_STUN_CRED_LONG_TERM = 2,
    KAVO_P2P_STUN_RESPONSE_CACHE_MS = 3000,
};

// Request template: the message's type, transaction id (may be all zero:
// one is generated and written back) and attributes, the destination and a
// pointer for the owner. The owner keeps it until the completion callback.
struct kavo_p2p_stun_req {
    kavo_p2p_stun_msg msg;
    kavo_p2p_sockaddr dst;
    void *owner;
};

struct kavo_p2p_stun_cred {
    int type;
    char username[65];
    uint8_t password[64]; // key bytes; the long-term owners store the derived key
    char realm[33];
    char nonce[33];
    size_t password_len;
};

struct kavo_p2p_stun_session_cfg {
    uv_loop_t *loop;
    kavo_p2p_stun_clock *clock; // optional: timers on this clock instead of the loop
    int (*on_send_msg)(kavo_p2p_stun_session *sess, void *token, const uint8_t *data, size_t len,
                       const kavo_p2p_sockaddr *dst);
    int (*on_rx_request)(kavo_p2p_stun_session *sess, void *token, const kavo_p2p_stun_msg *msg,
                         const kavo_p2p_sockaddr *src);
    void (*on_request_complete)(kavo_p2p_stun_session *sess, void *token, kavo_p2p_stun_req *tmpl, int status,
                                const kavo_p2p_stun_msg *response, const kavo_p2p_sockaddr *src);
    int (*on_rx_indication)(kavo_p2p_stun_session *sess, void *token, const kavo_p2p_stun_msg *msg,
                            const kavo_p2p_sockaddr *src);
    uint16_t rto;        // ms; values under 20 are used as 20
    int use_fingerprint; // every outgoing message ends with FINGERPRINT
    uint32_t magic;
    char software[65];   // SOFTWARE text of every outgoing message, none when empty
};

// get_cred (received, response): (0,0) building a request, (0,1) building a
// response, (1,0) checking a received request (username given), (1,1)
// checking a received response.
struct kavo_p2p_stun_cred_cb {
    void *user;
    int (*get_cred)(void *user, int received, int response, const kavo_p2p_str *username, kavo_p2p_stun_cred *out);
    int (*set_cred)(void *user, const char *realm, size_t realm_len, const char *nonce, size_t nonce_len);
};

void kavo_p2p_stun_session_cfg_default(kavo_p2p_stun_session_cfg *cfg);
int kavo_p2p_stun_session_create(const kavo_p2p_stun_session_cfg *cfg, kavo_p2p_stun_session **out);
int kavo_p2p_stun_session_destroy(kavo_p2p_stun_session *sess);
void kavo_p2p_stun_session_set_user_data(kavo_p2p_stun_session *sess, void *user);
void *kavo_p2p_stun_session_get_user_data(const kavo_p2p_stun_session *sess);
int kavo_p2p_stun_session_set_credential(kavo_p2p_stun_session *sess, const kavo_p2p_stun_cred_cb *cb);

int kavo_p2p_stun_session_send_request(kavo_p2p_stun_session *sess, void *token, kavo_p2p_stun_req *tmpl);
int kavo_p2p_stun_session_send_indication(kavo_p2p_stun_session *sess, void *token, kavo_p2p_stun_req *tmpl);
int kavo_p2p_stun_session_respond(kavo_p2p_stun_session *sess, void *token, const kavo_p2p_stun_msg *request,
                                  const kavo_p2p_stun_req *extra, int code, const char *reason,
                                  const kavo_p2p_sockaddr *dst);
int kavo_p2p_stun_session_retransmit_request(kavo_p2p_stun_session *sess, const kavo_p2p_stun_msg *msg);
int kavo_p2p_stun_session_cancel_request(kavo_p2p_stun_session *sess, const kavo_p2p_stun_req *tmpl);
// The caller runs the packet check (kavo_p2p_stun_msg_check) first.
int kavo_p2p_stun_session_on_rx_pkt(kavo_p2p_stun_session *sess, void *token, const uint8_t *pkt, size_t len,
                                    size_t *parsed_len, const kavo_p2p_sockaddr *src);

// Authentication.
// Fills a short-term credential from texts: the key is the password's bytes.
void kavo_p2p_stun_cred_short_term(kavo_p2p_stun_cred *out, const char *username, const char *password);
bool kavo_p2p_stun_auth_valid_for_msg(const kavo_p2p_stun_msg *msg);
int kavo_p2p_stun_authenticate_request(const uint8_t *pkt, size_t len, const kavo_p2p_stun_msg *msg,
                                       const kavo_p2p_str *username, const uint8_t *key, size_t key_len);
int kavo_p2p_stun_authenticate_response(const uint8_t *pkt, size_t len, const kavo_p2p_stun_msg *msg,
                                        const uint8_t *key, size_t key_len);
int kavo_p2p_stun_authenticate_received_request(const kavo_p2p_stun_cred_cb *cb, const uint8_t *pkt, size_t len,
                                                const kavo_p2p_stun_msg *msg);
