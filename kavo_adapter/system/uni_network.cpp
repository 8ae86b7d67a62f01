// Socket adapter: BSD socket wrappers, errno translation and the DNS cache.
#include "uni_network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <string>

namespace {

struct ErrnoRow {
    int err;
    int code;
};

// Searched in order; EWOULDBLOCK equals EAGAIN here, so 11 always gives -4.
const ErrnoRow kErrnoTable[] = {
    {EINTR, -2},        {EBADF, -3},         {EAGAIN, -4},        {EFAULT, -5},
    {EBUSY, -6},        {EINVAL, -7},        {ENFILE, -8},        {EMFILE, -9},
    {ENOSPC, -10},      {EPIPE, -11},        {EWOULDBLOCK, -12},  {ENOTSOCK, -13},
    {ENOPROTOOPT, -14}, {EADDRINUSE, -15},   {EADDRNOTAVAIL, -16}, {ENETDOWN, -17},
    {ENETUNREACH, -18}, {ENETRESET, -19},    {ECONNRESET, -20},   {ENOBUFS, -21},
    {EISCONN, -22},     {ENOTCONN, -23},     {ETIMEDOUT, -24},    {ECONNREFUSED, -25},
    {EHOSTDOWN, -26},   {EHOSTUNREACH, -27}, {ENOMEM, -28},       {EMSGSIZE, -29},
};

constexpr size_t kDnsSlots = 8;
constexpr size_t kDnsNameMax = 127;

struct DnsSlot {
    std::string name;  // empty: free
    uint32_t addr = 0;
};

struct DnsCache {
    std::mutex mu;
    std::array<DnsSlot, kDnsSlots> slots;
};

DnsCache& Cache()
{
    static DnsCache cache;
    return cache;
}

sockaddr_in MakeAddr(uint32_t addr, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    return sa;
}

// Strict dotted-quad parse (inet_pton refuses shorthand forms).
bool ParseDotted(const char* text, uint32_t* addr)
{
    in_addr in{};
    if (text == nullptr || inet_pton(AF_INET, text, &in) != 1) return false;
    *addr = ntohl(in.s_addr);
    return true;
}

bool LookupSystem(const char* host, uint32_t* addr)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        printf("gethostbyname error %d\n", rc);
        return false;
    }
    auto* sa = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    *addr = ntohl(sa->sin_addr.s_addr);
    freeaddrinfo(res);
    return true;
}

}  // namespace

extern "C" int unw_errno_value_to_code(int err)
{
    for (const ErrnoRow& row : kErrnoTable) {
        if (row.err == err) return row.code;
    }
    return -100 - err;
}

extern "C" int unw_errno_to_code(void)
{
    return unw_errno_value_to_code(errno);
}

extern "C" int unw_socket_create(int udp)
{
    int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    return fd < 0 ? -1 : fd;
}

extern "C" int unw_close(int fd)
{
    if (fd < 0) return fd - UNW_FD_INVALID_BASE;
    return close(fd);
}

extern "C" int unw_shutdown(int fd, int how)
{
    if (fd < 0) return fd - UNW_FD_INVALID_BASE;
    return shutdown(fd, how);
}

extern "C" int unw_set_blocking(int fd, int block)
{
    if (fd < 0) return fd - UNW_FD_INVALID_BASE;
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0) return -1;
    fl = (block == 1) ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    return fcntl(fd, F_SETFL, fl) < 0 ? -1 : 0;
}

extern "C" int unw_is_blocking(int fd)
{
    if (fd < 0) return fd - UNW_FD_INVALID_BASE;
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0) return -1;
    return (fl & O_NONBLOCK) ? 0 : 1;
}

extern "C" int unw_nonblock_would_block(int fd)
{
    if (fd < 0) return -1;
    int saved = errno;
    int blocking = unw_is_blocking(fd);
    errno = saved;
    return (blocking == 0 && saved == EAGAIN) ? 1 : 0;
}

extern "C" int unw_select(int maxfd, fd_set* rd, fd_set* wr, fd_set* err, uint32_t ms)
{
    if (maxfd < 1) return maxfd - UNW_FD_INVALID_BASE;
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return select(maxfd, rd, wr, err, ms == 0 ? nullptr : &tv);
}

extern "C" int unw_wait_readable(int fd, uint32_t ms)
{
    if (fd < 0) return fd - UNW_FD_INVALID_BASE;
    if (fd >= FD_SETSIZE) return -1;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    int rc;
    do {
        rc = unw_select(fd + 1, &rd, nullptr, nullptr, ms);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

extern "C" int unw_connect_ipv4(int fd, uint32_t addr, uint16_t port)
{
    if (fd < 0) return fd - UNW_FD_INVALID_BASE;
    sockaddr_in sa = MakeAddr(addr, port);
    return connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
}

extern "C" int unw_send(int fd, const void* buf, size_t len)
{
    if (fd < 0) return fd - UNW_FD_INVALID_BASE;
    // MSG_NOSIGNAL: a peer that went away must give EPIPE, not end the process.
    return static_cast<int>(send(fd, buf, len, MSG_NOSIGNAL));
}

extern "C" int unw_recv(int fd, void* buf, size_t len)
{
    if (fd < 0) return fd - UNW_FD_INVALID_BASE;
    return static_cast<int>(recv(fd, buf, len, 0));
}

extern "C" int unw_set_sock_timeout(int fd, uint32_t ms, int send_flag)
{
    if (fd < 0) return fd - UNW_FD_INVALID_BASE;
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    int opt = send_flag ? SO_SNDTIMEO : SO_RCVTIMEO;
    return setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof(tv)) == 0 ? 0 : -1;
}

extern "C" uint32_t unw_ip_str_to_addr(const char* ip)
{
    uint32_t addr = 0;
    return ParseDotted(ip, &addr) ? addr : 0xFFFFFFFFu;
}

extern "C" int unw_resolve_host(const char* host, uint32_t* addr)
{
    if (host == nullptr || addr == nullptr || host[0] == '\0') return UNW_RESOLVE_FAILED;
    // A numeric address never goes to the resolver, whatever its first
    // character; a name that merely starts with a digit is resolved.
    if (ParseDotted(host, addr)) return OPRT_OK;

    DnsCache& cache = Cache();
    std::lock_guard<std::mutex> lk(cache.mu);
    int free_slot = -1;
    for (size_t i = 0; i < kDnsSlots; ++i) {
        const DnsSlot& s = cache.slots[i];
        if (s.name.empty()) {
            free_slot = static_cast<int>(i);
            continue;
        }
        if (strncmp(host, s.name.c_str(), s.name.size()) == 0) {
            *addr = s.addr;
            return OPRT_OK;
        }
    }
    uint32_t found = 0;
    if (!LookupSystem(host, &found)) {
        if (res_init() != 0) {
            printf("res init failed %d\n", errno);
        } else {
            printf("call kavo_hal_net_res_init");
        }
        return UNW_RESOLVE_FAILED;
    }
    *addr = found;
    if (free_slot >= 0) {
        printf("store dns info to position %d for %s 0x%08x\n", free_slot, host, found);
        DnsSlot& s = cache.slots[free_slot];
        s.name.assign(host, strnlen(host, kDnsNameMax));
        s.addr = found;
    }
    return OPRT_OK;
}

extern "C" int unw_dns_cache_clear_host(const char* host)
{
    if (host == nullptr) return OPRT_COM_ERROR;
    DnsCache& cache = Cache();
    std::lock_guard<std::mutex> lk(cache.mu);
    for (DnsSlot& s : cache.slots) {
        if (!s.name.empty() && strncmp(host, s.name.c_str(), s.name.size()) == 0) {
            s.name.clear();
            s.addr = 0;
            printf("clean dns info for %s\n", host);
            break;
        }
    }
    return OPRT_OK;
}

extern "C" int unw_dns_cache_clear_all(void)
{
    DnsCache& cache = Cache();
    std::lock_guard<std::mutex> lk(cache.mu);
    for (DnsSlot& s : cache.slots) {
        s.name.clear();
        s.addr = 0;
    }
    return OPRT_OK;
}
