// Socket address of the NAT-traversal stack (see kavo_p2p_sockaddr.h).
#include "kavo_p2p_sockaddr.h"

#include <arpa/inet.h>
#include <uv.h>

#include <cstdio>
#include <cstring>

#include "kavo_p2p_log.h"

namespace {

const char *const kSrc = "src/kavo_stun_message";

bool has(const char *text, char c) { return text && std::strchr(text, c) != nullptr; }

} // namespace

// `os` must point to a full address of its family and not into `out`, which is cleared first. An
// unsupported family returns -1 and leaves `out` zeroed.
int kavo_p2p_sockaddr_from_os(kavo_p2p_sockaddr *out, const sockaddr *os)
{
    if (!out || !os) {
        return -1;
    }
    std::memset(out, 0, sizeof *out);
    if (os->sa_family == AF_INET) {
        std::memcpy(&out->os.ipv4, os, sizeof(sockaddr_in));
    } else if (os->sa_family == AF_INET6) {
        std::memcpy(&out->os.ipv6, os, sizeof(sockaddr_in6));
    } else {
        return -1;
    }
    // The family is kept outside the union as well, and the other functions choose the union
    // member by this copy.
    out->family = os->sa_family;
    return 0;
}

int kavo_p2p_sockaddr_to_os(const kavo_p2p_sockaddr *a, sockaddr_storage *out, socklen_t *len)
{
    // A length of 0 covers both a null address and an unsupported family, so one test handles
    // both.
    const unsigned n = kavo_p2p_sockaddr_len(a);
    if (!out || n == 0) {
        return -1;
    }
    std::memset(out, 0, sizeof *out);
    std::memcpy(out, &a->os, n);
    if (len) {
        *len = n;
    }
    return 0;
}

// Takes numeric addresses only, with no name lookup; the separator found in the text chooses the
// parser. After a failure `out` no longer holds its earlier value.
int kavo_p2p_sockaddr_parse(kavo_p2p_sockaddr *out, const char *text, uint16_t port)
{
    if (!out || !text) {
        return -1;
    }
    std::memset(out, 0, sizeof *out);
    if (has(text, '.')) {
        if (uv_inet_pton(AF_INET, text, &out->os.ipv4.sin_addr) != 0) {
            return -1;
        }
        out->family = AF_INET;
    } else if (has(text, ':')) {
        if (uv_inet_pton(AF_INET6, text, &out->os.ipv6.sin6_addr) != 0) {
            return -1;
        }
        out->family = AF_INET6;
    } else {
        return -1;
    }
    // Both copies of the family must be set before the port, since kavo_p2p_sockaddr_set_port does
    // nothing without a known family.
    out->os.addr.sa_family = out->family;
    kavo_p2p_sockaddr_set_port(out, port);
    return 0;
}

// Valid means an IPv4 or IPv6 address that is not all zeros; the port is not looked at.
bool kavo_p2p_sockaddr_is_valid(const kavo_p2p_sockaddr *a)
{
    static const uint8_t kZero[16] = {};
    if (!a) {
        return false;
    }
    if (a->family == AF_INET) {
        return a->os.ipv4.sin_addr.s_addr != 0;
    }
    return a->family == AF_INET6 && std::memcmp(&a->os.ipv6.sin6_addr, kZero, 16) != 0;
}

// The result 0 stands for "no usable address": kavo_p2p_sockaddr_to_os fails on it and
// kavo_p2p_sockaddr_copy copies no address bytes.
unsigned kavo_p2p_sockaddr_len(const kavo_p2p_sockaddr *a)
{
    if (!a) {
        return 0;
    }
    if (a->family == AF_INET) {
        return sizeof(sockaddr_in);
    }
    return a->family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
}

// Takes the port in host order and stores it in network order. A null address or another family is
// ignored.
void kavo_p2p_sockaddr_set_port(kavo_p2p_sockaddr *a, uint16_t port)
{
    if (a && a->family == AF_INET) {
        a->os.ipv4.sin_port = htons(port);
    } else if (a && a->family == AF_INET6) {
        a->os.ipv6.sin6_port = htons(port);
    }
}

uint16_t kavo_p2p_sockaddr_get_port(const kavo_p2p_sockaddr *a)
{
    if (a && a->family == AF_INET) {
        return ntohs(a->os.ipv4.sin_port);
    }
    if (a && a->family == AF_INET6) {
        return ntohs(a->os.ipv6.sin6_port);
    }
    // Returned when there is no IPv4 or IPv6 address; a caller cannot tell it from a real port
    // 65535.
    return 65535;
}

// Compares address and port. The IPv6 flow label and scope id do not count, so addresses that
// differ only there are equal.
bool kavo_p2p_sockaddr_cmp(const kavo_p2p_sockaddr *a, const kavo_p2p_sockaddr *b)
{
    if (!a || !b || a->family != b->family) {
        return false;
    }
    if (a->family == AF_INET) {
        return a->os.ipv4.sin_addr.s_addr == b->os.ipv4.sin_addr.s_addr && a->os.ipv4.sin_port == b->os.ipv4.sin_port;
    }
    if (a->family == AF_INET6) {
        return std::memcmp(&a->os.ipv6.sin6_addr, &b->os.ipv6.sin6_addr, 16) == 0 &&
               a->os.ipv6.sin6_port == b->os.ipv6.sin6_port;
    }
    // Two addresses of the same other family count as equal, for example two zeroed ones.
    return true;
}

// dst and src must be different objects, because dst is cleared before src is read.
void kavo_p2p_sockaddr_copy(kavo_p2p_sockaddr *dst, const kavo_p2p_sockaddr *src)
{
    if (!dst || !src) {
        return;
    }
    std::memset(dst, 0, sizeof *dst);
    dst->family = src->family;
    std::memcpy(&dst->os, &src->os, kavo_p2p_sockaddr_len(src));
}

// Returns buf in each case: an empty text when there is no address, and a shortened one when size
// is too small.
char *kavo_p2p_sockaddr_print(const kavo_p2p_sockaddr *a, char *buf, size_t size, unsigned flags)
{
    if (!buf || size == 0) {
        return buf;
    }
    buf[0] = '\0';
    char text[INET6_ADDRSTRLEN] = "";
    if (a && a->family == AF_INET) {
        uv_inet_ntop(AF_INET, &a->os.ipv4.sin_addr, text, sizeof text);
    } else if (a && a->family == AF_INET6) {
        uv_inet_ntop(AF_INET6, &a->os.ipv6.sin6_addr, text, sizeof text);
    } else {
        return buf;
    }
    // Brackets keep the colons of an IPv6 address apart from the port's colon; for IPv4 the flag
    // has no effect.
    const bool brackets = (flags & KAVO_P2P_SOCKADDR_PRINT_BRACKETS) && a->family == AF_INET6;
    // A colon, five digits and the NUL need 7 bytes.
    char port[8] = "";
    if (flags & KAVO_P2P_SOCKADDR_PRINT_PORT) {
        std::snprintf(port, sizeof port, ":%d", kavo_p2p_sockaddr_get_port(a));
    }
    std::snprintf(buf, size, "%s%s%s%s", brackets ? "[" : "", text, brackets ? "]" : "", port);
    return buf;
}

const char *kavo_p2p_sockaddr_ntop(const kavo_p2p_sockaddr *a)
{
    // One buffer for all callers and threads: the next call overwrites the text, so copy it if it
    // must last.
    static char text[100];
    const void *src = nullptr;
    if (a && a->family == AF_INET) {
        src = &a->os.ipv4.sin_addr;
    } else if (a && a->family == AF_INET6) {
        src = &a->os.ipv6.sin6_addr;
    }
    // The test of src comes first, so a null address is never dereferenced for its family.
    if (!src || uv_inet_ntop(a->family, src, text, sizeof text) != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "uv_inet_ntop failed\n");
        return nullptr;
    }
    return text;
}

// Keeps the first 12 bytes of the IPv6 address as a 96-bit prefix and puts the IPv4 address in the
// last 4. The port comes from the IPv4 side.
int kavo_p2p_sockaddr_synthesize_nat64(const kavo_p2p_sockaddr *ipv4, const kavo_p2p_sockaddr *ipv6,
                                       kavo_p2p_sockaddr *out)
{
    if (!ipv4 || !ipv6 || !out || ipv4->family != AF_INET || ipv6->family != AF_INET6) {
        return -1;
    }
    // Built in a local copy, so `out` may be the same object as either input.
    kavo_p2p_sockaddr r;
    kavo_p2p_sockaddr_copy(&r, ipv6);
    std::memcpy(&r.os.ipv6.sin6_addr.s6_addr[12], &ipv4->os.ipv4.sin_addr, 4);
    // Both fields are in network order, so the port is copied without a swap.
    r.os.ipv6.sin6_port = ipv4->os.ipv4.sin_port;
    *out = r;
    return 0;
}

// The order of the arguments matters: IPv6 first, IPv4 second. Only the last 4 bytes are compared,
// so neither the prefix nor the ports have a say.
bool kavo_p2p_sockaddr_nat64_match(const kavo_p2p_sockaddr *first, const kavo_p2p_sockaddr *second)
{
    return first && second && first->family == AF_INET6 && second->family == AF_INET &&
           std::memcmp(&first->os.ipv6.sin6_addr.s6_addr[12], &second->os.ipv4.sin_addr, 4) == 0;
}
