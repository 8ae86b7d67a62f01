// Socket adapter: BSD socket wrappers, errno translation, TCP connect to a host.
#include "uni_network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <chrono>
#include <thread>

namespace {

// Wraps the BSD socket calls so that callers pass plain integers: addresses and ports are in host
// byte order on both sides, and MakeAddr and ParseDotted convert them. A failed system call leaves
// its reason in errno, which unw_errno_to_code translates. unw_tcp_connect_host joins the parts:
// it resolves the host, creates a socket, sets the send timeout and connects. When resolving,
// creating or connecting fails, it also drops the host from the DNS cache.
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

int SetIntOption(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? 0 : -1;
}

}  // namespace

extern "C" int unw_errno_value_to_code(int err)
{
    for (const ErrnoRow& row : kErrnoTable) {
        if (row.err == err) return row.code;
    }
    // An errno without a row stays recoverable: EPERM, 1, becomes -101.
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
    // The refused descriptor stays readable in the result: adding UNW_FD_INVALID_BASE gives it
    // back.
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
    // Only 1 means blocking; another value, even 2, makes the socket non-blocking. Starting from
    // the flags just read keeps the other ones.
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
    // The answer is about the caller's last socket call, so its errno is saved before fcntl can
    // change it. Call this straight after the failed operation.
    int saved = errno;
    int blocking = unw_is_blocking(fd);
    errno = saved;
    return (blocking == 0 && saved == EAGAIN) ? 1 : 0;
}

extern "C" int unw_select(int maxfd, fd_set* rd, fd_set* wr, fd_set* err, uint32_t ms)
{
    if (maxfd < 1) return maxfd - UNW_FD_INVALID_BASE;
    timeval tv{};
    // 2500 ms becomes 2 s and 500000 us; the microsecond part stays below one second.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    // 0 ms passes no timeout at all, so the call waits until a descriptor is ready.
    return select(maxfd, rd, wr, err, ms == 0 ? nullptr : &tv);
}

extern "C" int unw_wait_readable(int fd, uint32_t ms)
{
    if (fd < 0) return fd - UNW_FD_INVALID_BASE;
    // An fd_set has no bit for such a descriptor, and FD_SET would write outside it.
    if (fd >= FD_SETSIZE) return -1;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    int rc;
    do {
        // A signal restarts the wait with the full ms, so the total can be longer. The set needs
        // no refill, since select leaves it unchanged on error.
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
    // On a TCP socket 0 means the peer closed its side; -1 leaves the reason in errno.
    return static_cast<int>(recv(fd, buf, len, 0));
}

extern "C" int unw_bind(int fd, uint32_t addr, uint16_t port)
{
    if (fd < 0) return fd - UNW_FD_INVALID_BASE;
    sockaddr_in sa = MakeAddr(addr, port);
    return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
}

extern "C" int unw_bind_ip_str(int fd, const char* ip)
{
    if (ip == nullptr) return -UNW_FD_INVALID_BASE;
    uint32_t addr = 0;
    if (!ParseDotted(ip, &addr)) return -1;
    // Port 0 lets the system pick a free port, so only the local address is fixed.
    sockaddr_in sa = MakeAddr(addr, 0);
    return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 ? 0 : -1;
}

extern "C" int unw_listen(int fd, int backlog)
{
    if (fd < 0) return fd - UNW_FD_INVALID_BASE;
    return listen(fd, backlog);
}

extern "C" int unw_accept(int fd, uint32_t* addr, uint16_t* port)
{
    if (fd < 0) return fd - UNW_FD_INVALID_BASE;
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    int nfd = accept(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    // Failures of accept all give -1. On success the caller owns the new descriptor and may pass
    // null for an address or port it does not want.
    if (nfd < 0) return -1;
    if (addr != nullptr) *addr = ntohl(sa.sin_addr.s_addr);
    if (port != nullptr) *port = ntohs(sa.sin_port);
    return nfd;
}

extern "C" int unw_sendto(int fd, const void* buf, size_t len, uint32_t addr, uint16_t port)
{
    // A negative descriptor goes on to the kernel here and comes back as -1 with EBADF.
    sockaddr_in sa = MakeAddr(addr, port);
    return static_cast<int>(
        sendto(fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
}

extern "C" int unw_recvfrom(int fd, void* buf, size_t len, uint32_t* addr, uint16_t* port)
{
    sockaddr_in sa{};
    socklen_t salen = sizeof(sa);
    int n = static_cast<int>(recvfrom(fd, buf, len, 0, reinterpret_cast<sockaddr*>(&sa), &salen));
    // The sender is reported only along with data: an empty datagram returns 0 and leaves addr and
    // port as they were.
    if (n > 0) {
        if (addr != nullptr) *addr = ntohl(sa.sin_addr.s_addr);
        if (port != nullptr) *port = ntohs(sa.sin_port);
    }
    return n;
}

extern "C" int unw_recv_nd_size(int fd, void* buf, size_t size, size_t n)
{
    // The count is returned as an int, hence the INT_MAX limit. n = 0 returns 0 without touching
    // the socket.
    if (buf == nullptr || size < n || n > static_cast<size_t>(INT_MAX)) return OPRT_COM_ERROR;
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < n) {
        // Asks only for what is still missing: for n = 8, after 5 bytes the next call wants 3 at
        // offset 5.
        ssize_t r = recv(fd, p + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r < 0) {
            int code = unw_errno_to_code();
            // Interrupted or nothing there yet: try again after 10 ms, so a non-blocking socket
            // does not spin. A receive timeout reports EAGAIN as well and therefore does not end
            // the wait.
            if (code == -4 || code == -12 || code == -2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
        }
        return UNW_RECV_FAILED;  // closed by the peer, or a real error
    }
    return static_cast<int>(n);
}

extern "C" int unw_set_sock_timeout(int fd, uint32_t ms, int send_flag)
{
    if (fd < 0) return fd - UNW_FD_INVALID_BASE;
    timeval tv{};
    // A zero timeval switches the timeout off, so ms = 0 means wait without limit.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    int opt = send_flag ? SO_SNDTIMEO : SO_RCVTIMEO;
    return setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof(tv)) == 0 ? 0 : -1;
}

extern "C" int unw_set_reuse(int fd)
{
    if (fd < 0) return fd - UNW_FD_INVALID_BASE;
    // Lets a server bind its port again while old connections on it are still in TIME_WAIT.
    return SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
}

extern "C" int unw_disable_nagle(int fd)
{
    if (fd < 0) return fd - UNW_FD_INVALID_BASE;
    // Small writes go out at once instead of waiting to be merged.
    return SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

extern "C" int unw_enable_broadcast(int fd)
{
    if (fd < 0) return fd - UNW_FD_INVALID_BASE;
    return SetIntOption(fd, SOL_SOCKET, SO_BROADCAST, 1);
}

extern "C" int unw_enable_keepalive(int fd, int keepalive, int idle_s, int interval_s, int count)
{
    if (fd < 0) return fd - UNW_FD_INVALID_BASE;
    // Every option is tried, even after one failed.
    int failed = 0;
    // Together these set how soon a silent peer is given up: idle 60, interval 10 and count 3 take
    // about 60 + 3 * 10 = 90 s.
    failed |= SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, keepalive);
    failed |= SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle_s);
    failed |= SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval_s);
    failed |= SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, count);
    return failed ? -1 : 0;
}

extern "C" int unw_set_close_on_exec(int fd)
{
    if (fd < 0) return fd - UNW_FD_INVALID_BASE;
    int fl = fcntl(fd, F_GETFD, 0);
    if (fl < 0) return -1;
    // The descriptor is not passed on to a program started with exec; its other flags stay.
    return fcntl(fd, F_SETFD, fl | FD_CLOEXEC) < 0 ? -1 : 0;
}

extern "C" int64_t unw_ip_str_to_addr(const char* ip)
{
    uint32_t addr = 0;
    return ParseDotted(ip, &addr) ? static_cast<int64_t>(addr) : UNW_ADDR_INVALID;
}

extern "C" int unw_tcp_connect_host(int* fd, const char* host, uint16_t port, int retries, uint32_t ms)
{
    if (fd == nullptr) return OPRT_COM_ERROR;
    *fd = -1;
    if (host == nullptr) return OPRT_COM_ERROR;
    // Numeric addresses are taken as they are inside unw_resolve_host.
    uint32_t addr = 0;
    if (unw_resolve_host(host, &addr) != OPRT_OK) {
        unw_dns_cache_clear_host(host);
        printf("Socket creation for %s:%d failed\n", host, port);
        return OPRT_COM_ERROR;
    }
    // retries counts the extra tries: 3 makes up to 4 attempts, and a negative value makes 1. They
    // cover creating the socket; the connect below is tried once.
    int attempts = retries < 0 ? 1 : retries + 1;
    int sock = -1;
    for (int i = 0; i < attempts; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        sock = unw_socket_create(0);
        if (sock >= 0) break;
    }
    if (sock < 0) {
        printf("Unable to create socket");
        unw_dns_cache_clear_host(host);
        printf("Socket creation for %s:%d failed\n", host, port);
        return OPRT_COM_ERROR;
    }
    // Has to come before the connect: on Linux the send timeout also limits a blocking connect,
    // and later sends keep it.
    unw_set_sock_timeout(sock, ms, 1);
    printf("Connecting .. %s:%d\n", host, port);
    if (unw_connect_ipv4(sock, addr, port) != 0) {
        printf("tcp connect failed %s:%d errno=%d\n", host, port, errno);
        close(sock);
        // The cached address may be out of date, so the next call asks the resolver again.
        unw_dns_cache_clear_host(host);
        return OPRT_COM_ERROR;
    }
    printf("Connected .. sockfd: %d\n", sock);
    *fd = sock;
    // The caller now owns the socket and closes it; on the failure paths *fd stays -1.
    return OPRT_OK;
}
