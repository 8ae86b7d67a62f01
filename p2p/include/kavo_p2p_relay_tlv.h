// Relay protocol messages: the root TLV codec (a four-byte type and length,
// then four-byte-aligned children, optionally signed with HMAC-SHA256), the
// relay handshake (request, response, ack, complete with AES-128-CBC bodies)
// and the TCP data wrapper. Used by the UDP and TCP relay sockets; runs on
// the P2P worker's loop, one kavo_relay_session per relay socket.
#pragma once

#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <cstddef>
#include <cstdint>

enum {
    RELAY_TLV_HANDSHAKE = 0xF400,
    RELAY_TLV_HEARTBEAT = 0xF500,
    RELAY_TLV_TCP_DATA = 0xF600,
};

enum {
    RELAY_CHILD_MSG_TYPE = 1,
    RELAY_CHILD_IV = 2,
    RELAY_CHILD_SESSION_ID = 3,
    RELAY_CHILD_USERNAME = 4,
    RELAY_CHILD_BODY = 7,
    RELAY_CHILD_SIGNATURE = 8,
};

enum {
    RELAY_MSG_REQUEST = 0,
    RELAY_MSG_RESPONSE = 1,
    RELAY_MSG_ACK = 2,
    RELAY_MSG_COMPLETE = 3,
};

// Kinds of a child's value.
enum {
    RELAY_KIND_U16 = 0,
    RELAY_KIND_U32 = 1,
    RELAY_KIND_BYTES = 2,
    RELAY_KIND_STRING = 3,
};

enum {
    RELAY_TLV_MAX_CHILDREN = 20,
    RELAY_SIG_LEN = 32,
    RELAY_HANDSHAKE_BUF = 1024,   // output buffer of a handshake message
    RELAY_BODY_MAX = 2048,        // JSON body with its padding
    RELAY_TCP_DATA_BUF = 2048,    // output buffer of a TCP data TLV
    RELAY_TCP_DATA_MAX = RELAY_TCP_DATA_BUF - 8,
};

// Results of relay_session_handle_handshake.
enum {
    RELAY_HS_RESPONSE_OK = 2,
    RELAY_HS_COMPLETE_OK = 3,
    RELAY_HS_FAIL = -1,
    RELAY_HS_COMPLETE_REFUSED = -3,
    RELAY_HS_DUPLICATE = -4,
};

struct root_tlv_child {
    uint16_t type;
    uint16_t length;
    const uint8_t *value; // points into the received bytes, or at the added value
    int kind;
    uint16_t padding;
    uint8_t scalar[4];    // big-endian copy of an added u16/u32
};

struct root_tlv_t {
    uint16_t root_type;
    uint16_t root_length;
    int child_count;
    root_tlv_child children[RELAY_TLV_MAX_CHILDREN];
    mbedtls_md_context_t *hmac; // keyed by the caller's session; null: unsigned only
    const mbedtls_md_info_t *hash;
    const uint8_t *key;
    size_t key_len;
};

root_tlv_t *root_tlv_create(uint16_t root_type, mbedtls_md_context_t *hmac, const mbedtls_md_info_t *hash,
                            const uint8_t *key, size_t key_len);
void root_tlv_free(root_tlv_t *tlv);
// Appends a child; -1 when the table is full. For u16/u32 `value` points at
// a host-order integer of that size.
int root_tlv_add(root_tlv_t *tlv, uint16_t type, uint16_t length, const void *value, int kind);
// Encoders write at buf[*pos] (the root starts at buf[0] when signed), never
// beyond `cap`; they compute the size first and return -1 when it does not
// fit.
int root_tlv_encode_signed(root_tlv_t *tlv, uint8_t *buf, size_t cap, size_t *pos);
int root_tlv_encode(root_tlv_t *tlv, uint8_t *buf, size_t cap, size_t *pos);
int root_tlv_write_tl(uint16_t type, uint8_t *buf, size_t cap, size_t *pos);
void root_tlv_read_tl(const uint8_t *bytes, uint16_t *type, uint16_t *length);
// Decoders read children within the root length (which must fit in
// `count`); children point into `bytes`.
int root_tlv_decode_verify(root_tlv_t *tlv, const uint8_t *bytes, size_t count);
int root_tlv_decode(root_tlv_t *tlv, const uint8_t *bytes, size_t count);
const root_tlv_child *root_tlv_find(const root_tlv_t *tlv, uint16_t type);

// Handshake state of one relay socket.
struct kavo_relay_session {
    char session_id[64];
    char username[64];
    int client_type;        // 1: the device called (outgoing session), 0: incoming
    char local_id[128];
    char remote_id[128];
    char random[33];        // made when the request state is entered
    char *server_signature; // from the relay's response, freed at STREAM/FAILED
    char *server_random;
    int response_handled;
    int complete_handled;
    mbedtls_md_context_t hmac;
    int hmac_ready;
    uint8_t tlv_key[16];
    size_t tlv_key_len;
    uint8_t auth_key[64];
    size_t auth_key_len;
    mbedtls_aes_context aes_enc;
    mbedtls_aes_context aes_dec;
    int aes_ready;
    // Last received handshake's fields.
    uint8_t rx_iv[16];
    char rx_session_id[128];
    char rx_username[128];
};

// Sets up the HMAC context, the TLV and authorization keys and the AES
// contexts from the credential. 0, or -1 ("get info of SHA256 failed").
int relay_session_setup_keys(kavo_relay_session *s, const char *credential);
// Releases the contexts and the server texts; the session can be set up again.
void relay_session_release(kavo_relay_session *s);
void relay_session_clear_server(kavo_relay_session *s);
// A fresh random and cleared one-shot flags, on entering the request state.
void relay_session_new_random(kavo_relay_session *s);

// PKCS#7 padding to a multiple of 16 in place: returns the padded length, or
// -1 when it would exceed `cap`.
int relay_session_pad(uint8_t *buf, size_t len, size_t cap);

int relay_session_encode_request(kavo_relay_session *s, uint8_t *buf, size_t cap, size_t *pos);
int relay_session_encode_ack(kavo_relay_session *s, uint8_t *buf, size_t cap, size_t *pos);
// Encodes a handshake message of the given type around a JSON body.
int relay_session_encode_handshake(kavo_relay_session *s, int msg_type, const char *json, uint8_t *buf, size_t cap,
                                   size_t *pos);
int relay_session_handle_handshake(kavo_relay_session *s, const uint8_t *bytes, size_t count);
int relay_session_encode_tcp_data(kavo_relay_session *s, const uint8_t *data, size_t length, uint8_t *buf, size_t cap,
                                  size_t *pos);
const uint8_t *relay_session_decode_tcp_data(kavo_relay_session *s, const uint8_t *bytes, size_t count,
                                             size_t *length);
// 64 lower-case hex digits of HMAC-SHA256 keyed with the authorization key
// over `text`; 0 or -1.
int relay_session_auth_signature(kavo_relay_session *s, const char *text, char out[65]);
