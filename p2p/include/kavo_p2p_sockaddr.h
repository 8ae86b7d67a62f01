// Socket address of the NAT-traversal stack: one value type for IPv4 and
// IPv6 addresses that STUN, TURN, ICE and the NAT detector pass around, with
// conversion from and to the OS form, literals, printing and the NAT64
// address synthesis used on IPv6-only networks. All operations are pure.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

struct kavo_p2p_sockaddr {
    uint16_t family; // AF_INET, AF_INET6, anything else: no address
    union {
        sockaddr addr;
        sockaddr_in ipv4;
        sockaddr_in6 ipv6;
    } os;
};

enum {
    KAVO_P2P_SOCKADDR_PRINT_PORT = 1,
    KAVO_P2P_SOCKADDR_PRINT_BRACKETS = 2,
};

int kavo_p2p_sockaddr_from_os(kavo_p2p_sockaddr *out, const sockaddr *os);
int kavo_p2p_sockaddr_to_os(const kavo_p2p_sockaddr *a, sockaddr_storage *out, socklen_t *len);
int kavo_p2p_sockaddr_parse(kavo_p2p_sockaddr *out, const char *text, uint16_t port);
bool kavo_p2p_sockaddr_is_valid(const kavo_p2p_sockaddr *a);
unsigned kavo_p2p_sockaddr_len(const kavo_p2p_sockaddr *a);
void kavo_p2p_sockaddr_set_port(kavo_p2p_sockaddr *a, uint16_t port);
uint16_t kavo_p2p_sockaddr_get_port(const kavo_p2p_sockaddr *a);
bool kavo_p2p_sockaddr_cmp(const kavo_p2p_sockaddr *a, const kavo_p2p_sockaddr *b);
void kavo_p2p_sockaddr_copy(kavo_p2p_sockaddr *dst, const kavo_p2p_sockaddr *src);
char *kavo_p2p_sockaddr_print(const kavo_p2p_sockaddr *a, char *buf, size_t size, unsigned flags);
// Address text in one static buffer: not re-entrant, worker thread only.
const char *kavo_p2p_sockaddr_ntop(const kavo_p2p_sockaddr *a);
int kavo_p2p_sockaddr_synthesize_nat64(const kavo_p2p_sockaddr *ipv4, const kavo_p2p_sockaddr *ipv6,
                                       kavo_p2p_sockaddr *out);
bool kavo_p2p_sockaddr_nat64_match(const kavo_p2p_sockaddr *first, const kavo_p2p_sockaddr *second);
