/* TLS client of the cloud SDK: wraps an already connected TCP socket in a
 * TLS 1.2 client session (mbedtls) for the HTTP client and the device's
 * MQTT connection. The handshake runs over the client's own socket
 * callbacks with a receive time-out; afterwards the session uses the
 * caller's send and receive functions. One reader and one writer may use a
 * handle at the same time (separate read and write mutexes).
 *
 * Trust: the server chain is always verified (verification required) and
 * the host name always checked; the trusted root is configuration, given
 * with kavo_tls_set_root_ca, plus the per-host CA that the camera cloud
 * services keep (tls_ca_hooks.h). Without a configured root or cached CA no
 * handshake can succeed. */
#ifndef KAVO_TLS_H
#define KAVO_TLS_H

#include <stddef.h>
#include <stdint.h>
#include <mbedtls/x509_crt.h>
#include "kavo_error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kavo_tls_session* kavo_tls_handle_t;

/* Transport functions of the caller (mbedtls bio shape): bytes moved, or a
 * negative code. */
typedef int (*kavo_tls_send_fn)(void* ctx, const unsigned char* buf, size_t len);
typedef int (*kavo_tls_recv_fn)(void* ctx, unsigned char* buf, size_t len);

#define KAVO_TLS_VERIFY_REQUIRED 2

/* Sizes of the pre-shared-key login material. */
#define KAVO_TLS_PSK_INPUT_LEN 16
#define KAVO_TLS_PSK_ID_LEN 50
#define KAVO_TLS_PSK_KEY_LEN 32

int kavo_tls_init(void);
/* Copies uuid and auth key (NULL clears them) for the pre-shared-key hook. */
void kavo_tls_set_psk_info(const char* uuid, const char* auth_key);
/* The verify mode stays "required" (2): a lower mode is refused and logged.
 * Returns the mode in effect. */
int kavo_tls_set_verify_mode(int mode);
/* 1: the next connect restricts the cipher suites to the cloud's five;
 * 0: exactly the next connect offers the library's defaults. Every connect
 * sets the flag back to 1. The chain is verified either way. */
void kavo_tls_set_load_cert(int flag);
/* Trusted root certificate(s), DER or PEM (PEM: len counts the NUL); copied.
 * NULL or len 0 removes it. 0 or the X.509 parse error. */
int kavo_tls_set_root_ca(const uint8_t* buf, size_t len);
/* Parses a DER or PEM certificate into chain; the mbedtls result. */
int kavo_tls_crt_parse(mbedtls_x509_crt* chain, const uint8_t* buf, size_t len);

/* Handshakes over socket. port is not used; host is required (checked
 * against the server certificate). timeout_s bounds every wait for
 * handshake data and sets the socket's send time-out. 0; -2 NULL handle
 * pointer or host; -1 NULL ctx; -3 no memory; mutex codes; mbedtls codes.
 * On failure *handle may be set: the caller frees it with
 * kavo_tls_disconnect. */
int kavo_tls_connect(kavo_tls_handle_t* handle, const char* host, int port, int set_hostname,
                     void* ctx, kavo_tls_send_fn send_fn, kavo_tls_recv_fn recv_fn, int socket,
                     int timeout_s);
/* Writes all len bytes; len or a negative code (-2 bad arguments). */
int kavo_tls_write(kavo_tls_handle_t handle, const uint8_t* data, uint32_t len);
/* One read: bytes, 0 when the peer closed, or a negative code. */
int kavo_tls_read(kavo_tls_handle_t handle, uint8_t* buf, uint32_t len);
/* Frees everything of the handle. A handle whose handshake failed then asks
 * the camera cloud services to fetch the host's CA again. 0; -2 NULL. */
int kavo_tls_disconnect(kavo_tls_handle_t handle);

/* The pre-shared-key hook: derives a 50-byte identity (version byte, a
 * reserved byte, 16 random bytes, MD5 of uuid, MD5 of auth key) and a
 * 32-byte key (AES-128-CBC of the two digests under MD5(input) with the IV
 * MD5(identity)). -2 when no uuid and auth key are set. */
int kavo_tls_psk_derive(const uint8_t input[KAVO_TLS_PSK_INPUT_LEN],
                        uint8_t identity[KAVO_TLS_PSK_ID_LEN], uint8_t key[KAVO_TLS_PSK_KEY_LEN]);

#ifdef __cplusplus
}
#endif
#endif
