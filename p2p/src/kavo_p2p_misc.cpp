// Clock, address, descriptor and hex routines of the P2P transport
// (see kavo_p2p_misc.h). They keep no state.
#include "kavo_p2p_misc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kavo_p2p_log.h"

namespace {

// Supplies small helpers for time, address classification, address text tests, blocking mode and
// hex text. The address scope is the base of the interface scan, which counts only globally scoped
// addresses as support for a family. Both family tests go through one bounded copy and libuv's
// parser. Case folding covers ASCII letters alone, so comparison does not depend on the locale.
const char *const kSrc = "src/kavo_misc";

struct ScopeRow4 {
    uint32_t net;
    uint32_t mask;
    int scope;
};

const ScopeRow4 kScopes4[] = {
    {0x7f000000u, 0xff000000u, KAVO_P2P_SCOPE_LOOPBACK},
    {0x00000000u, 0xff000000u, KAVO_P2P_SCOPE_UNSPECIFIED},
    {0xa9fe0000u, 0xffff0000u, KAVO_P2P_SCOPE_LINK_LOCAL},
};

int scope_v6(const in6_addr &a)
{
    static const uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t kZero[16] = {};
    if (std::memcmp(a.s6_addr, kLoop, 16) == 0) {
        return KAVO_P2P_SCOPE_LOOPBACK;
    }
    // Matches fe80::/10: ten bits are fixed, so the second byte may run from 0x80 to 0xbf.
    if (a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80) {
        return KAVO_P2P_SCOPE_LINK_LOCAL;
    }
    if (std::memcmp(a.s6_addr, kZero, 16) == 0) {
        return KAVO_P2P_SCOPE_UNSPECIFIED;
    }
    return KAVO_P2P_SCOPE_GLOBAL;
}

bool is_family_str(int family, const char *p, size_t len)
{
    if (!p) {
        return false;
    }
    char buf[64];
    // The precision bounds the read, so text without a terminator works; 63 characters and the
    // terminator fill buf.
    std::snprintf(buf, sizeof buf, "%.*s", static_cast<int>(len > 63 ? 63 : len), p);
    unsigned char out[sizeof(in6_addr)];
    return uv_inet_pton(family, buf, out) == 0;
}

} // namespace

// The clock is monotonic with an arbitrary origin, so values serve for differences, not as time of
// day.
uint64_t kavo_p2p_misc_now_ms(void) { return uv_hrtime() / 1000000u; }

bool kavo_p2p_misc_time_elapsed(uint64_t start_ms, uint32_t timeout_ms)
{
    // The subtraction is unsigned, so start_ms must not lie in the future, or the difference wraps
    // to a huge value. A start of 1000 with a timeout of 50 has elapsed at exactly 1050.
    return kavo_p2p_misc_now_ms() - start_ms >= timeout_ms;
}

// A null address or one of another family also comes out as global, which is why the interface
// scan still tests the family.
int kavo_p2p_misc_addr_scope(const struct sockaddr *addr)
{
    if (addr && addr->sa_family == AF_INET) {
        const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr);
        for (const ScopeRow4 &row : kScopes4) {
            if ((a & row.mask) == row.net) {
                return row.scope;
            }
        }
        return KAVO_P2P_SCOPE_GLOBAL;
    }
    if (addr && addr->sa_family == AF_INET6) {
        return scope_v6(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr);
    }
    return KAVO_P2P_SCOPE_GLOBAL;
}

int kavo_p2p_misc_check_ip_support(int *has_ipv4, int *has_ipv6)
{
    int v4 = 0;
    int v6 = 0;
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kSrc, "try check system support of ipv4/ipv6\n");
    uv_interface_address_t *list = nullptr;
    int count = 0;
    // If the query fails both flags stay 0 and the function still returns 0, so the outputs alone
    // carry the result.
    if (uv_interface_addresses(&list, &count) == 0) {
        for (int i = 0; i < count; ++i) {
            const sockaddr *sa = reinterpret_cast<const sockaddr *>(&list[i].address);
            if (kavo_p2p_misc_addr_scope(sa) != KAVO_P2P_SCOPE_GLOBAL) {
                continue;
            }
            if (sa->sa_family == AF_INET) {
                v4 = 1;
            } else if (sa->sa_family == AF_INET6) {
                v6 = 1;
            }
        }
        uv_free_interface_addresses(list, count);
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kSrc, "system has ipv4(%s), has ipv6(%s)\n", v4 ? "yes" : "no", v6 ? "yes" : "no");
    if (has_ipv4) {
        *has_ipv4 = v4;
    }
    if (has_ipv6) {
        *has_ipv6 = v6;
    }
    return 0;
}

bool kavo_p2p_misc_is_ipv4_str(const char *p, size_t len) { return is_family_str(AF_INET, p, len); }
bool kavo_p2p_misc_is_ipv6_str(const char *p, size_t len) { return is_family_str(AF_INET6, p, len); }
bool kavo_p2p_misc_is_ip_str(const char *p, size_t len)
{
    return kavo_p2p_misc_is_ipv4_str(p, len) || kavo_p2p_misc_is_ipv6_str(p, len);
}

void kavo_p2p_misc_set_blocking(int fd, int blocking)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "get nonblock failed\n");
        return;
    }
    // F_SETFL replaces the status flags as a set, so one bit is changed in the flags just read and
    // the others survive.
    const int next = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(fd, F_SETFL, next) < 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kSrc, "set nonblock failed\n");
    }
}

// libuv uses a handle until its close callback runs, so the memory may be released then at the
// earliest.
void kavo_p2p_misc_release_uv_handle(uv_handle_t *handle) { std::free(handle); }

int kavo_p2p_misc_hexdump(const char *prefix, const void *bytes, size_t count)
{
    if (!prefix || (!bytes && count)) {
        return -1;
    }
    char line[1024];
    size_t used = static_cast<size_t>(std::snprintf(line, sizeof line, "%s", prefix));
    const auto *b = static_cast<const unsigned char *>(bytes);
    // snprintf returns the length it wanted, so a cut write can push used past the buffer; the
    // bound stops the loop before line + used is formed again. With a prefix of 3 characters, 340
    // bytes fill the line (3 + 340 * 3 = 1023) and no newline follows.
    for (size_t i = 0; i < count && used < sizeof line - 1; ++i) {
        used += static_cast<size_t>(std::snprintf(line + used, sizeof line - used, " %02hhx", b[i]));
    }
    if (used < sizeof line - 1) {
        std::snprintf(line + used, sizeof line - used, "\n");
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_TRACE, kSrc, "%s", line);
    return 0;
}

char kavo_p2p_misc_hex_char(unsigned nibble)
{
    if (nibble > 15) {
        return '0';
    }
    return static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + (nibble - 10));
}

// Digits are written as the loop goes, so when room runs out and -1 is returned, out may hold a
// part without a terminator.
int kavo_p2p_misc_bin_to_hex(char *out, size_t out_size, const void *bytes, size_t count, char separator)
{
    if (!out || (!bytes && count)) {
        return -1;
    }
    const auto *b = static_cast<const unsigned char *>(bytes);
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        // The separator goes before each byte but the first: 3 bytes need 2 + 3 + 3 = 8
        // characters, plus the terminator.
        const size_t need = (separator && i > 0) ? 3 : 2;
        if (pos + need > out_size) {
            return -1;
        }
        if (separator && i > 0) {
            out[pos++] = separator;
        }
        out[pos++] = kavo_p2p_misc_hex_char(b[i] >> 4);
        out[pos++] = kavo_p2p_misc_hex_char(b[i] & 0x0f);
    }
    if (pos + 1 > out_size) {
        return -1;
    }
    out[pos] = '\0';
    return 0;
}

// A character that is no hex digit gives 0, just like '0', so a caller who must tell them apart
// has to check first.
int kavo_p2p_misc_hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 0;
}

int kavo_p2p_misc_tolower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

int kavo_p2p_misc_strncasecmp(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // The cast keeps bytes above 0x7f positive, so their order does not depend on the sign of
        // char.
        const int ca = kavo_p2p_misc_tolower(static_cast<unsigned char>(a[i]));
        const int cb = kavo_p2p_misc_tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) {
            return ca - cb;
        }
        // Both characters are equal here, so a zero ends both strings and reading on would pass
        // their terminators.
        if (ca == 0) {
            return 0;
        }
    }
    return 0;
}
