// Utility routines of the P2P transport: monotonic clock, address scopes and
// literals, descriptor flags, random strings and bytes (OS CSPRNG), hex
// conversion, and the DTLS identity (EC key, self-signed certificate and its
// fingerprint). Used by every P2P module.
#pragma once

#include <cstddef>
#include <cstdint>

struct sockaddr;
typedef struct uv_handle_s uv_handle_t;

enum {
    KAVO_P2P_SCOPE_LOOPBACK = 1,
    KAVO_P2P_SCOPE_LINK_LOCAL = 2,
    KAVO_P2P_SCOPE_UNSPECIFIED = 3,
    KAVO_P2P_SCOPE_GLOBAL = 4,
};

uint64_t kavo_p2p_misc_now_ms(void);
bool kavo_p2p_misc_time_elapsed(uint64_t start_ms, uint32_t timeout_ms);

int kavo_p2p_misc_addr_scope(const struct sockaddr *addr);
int kavo_p2p_misc_check_ip_support(int *has_ipv4, int *has_ipv6);
bool kavo_p2p_misc_is_ipv4_str(const char *p, size_t len);
bool kavo_p2p_misc_is_ipv6_str(const char *p, size_t len);
bool kavo_p2p_misc_is_ip_str(const char *p, size_t len);
void kavo_p2p_misc_set_blocking(int fd, int blocking);
void kavo_p2p_misc_release_uv_handle(uv_handle_t *handle);
int kavo_p2p_misc_hexdump(const char *prefix, const void *bytes, size_t count);

// Random values come from the operating system's CSPRNG (getrandom).
void kavo_p2p_misc_random_string(char *buf, size_t size);
void kavo_p2p_misc_random_digits(char *buf, size_t size);
void kavo_p2p_misc_random_bytes(void *buf, size_t size);

char kavo_p2p_misc_hex_char(unsigned nibble);
int kavo_p2p_misc_bin_to_hex(char *out, size_t out_size, const void *bytes, size_t count, char separator);
int kavo_p2p_misc_hex_value(char c);
int kavo_p2p_misc_tolower(int c);
int kavo_p2p_misc_strncasecmp(const char *a, const char *b, size_t n);

// DTLS identity. Lengths are in/out: buffer size in, text length + 1 out.
int kavo_p2p_misc_gen_ec_key(char *buf, size_t *len);
int kavo_p2p_misc_gen_cert(const char *key_pem, size_t key_len, char *buf, size_t *len);
// Fingerprint text "<hash name> <colon-separated lower-case hex>" of DER bytes.
int kavo_p2p_misc_der_fingerprint(const char *hash_name, const unsigned char *der, size_t der_len, char *out,
                                  size_t out_size);
int kavo_p2p_misc_cert_fingerprint(const char *hash_name, const char *cert_pem, size_t cert_len, char *out,
                                   size_t out_size);
