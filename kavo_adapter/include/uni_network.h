/* Socket adapter of the cloud SDK: thin wrappers of the BSD socket calls on
 * IPv4 addresses and ports in host byte order, errno translated into the
 * SDK's negative codes, and TCP connection to a named host through the DNS
 * cache of uni_dns_cache.h (included here: one cache for every caller).
 * Callers: the HTTP and TLS clients, the MQTT client, the LAN protocol, the
 * pairing listeners, the online log service and the camera cloud services.
 *
 * Operations taking a descriptor that say "fd guard" return fd - 3000 for
 * fd < 0 without a system call (so -1 gives -3001). The socket operations
 * keep no state. Texts of this module go to standard output. */
#ifndef UNI_NETWORK_H
#define UNI_NETWORK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>

#include "kavo_error.h"
#include "uni_dns_cache.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UNW_FD_INVALID_BASE (3000)
/* unw_ip_str_to_addr: NULL or not a dotted IPv4 address. */
#define UNW_ADDR_INVALID    OPRT_INVALID_PARM
/* unw_recv_nd_size: the connection closed or failed before n bytes. */
#define UNW_RECV_FAILED     (-2)

/* Code of the current errno: EINTR -2, EBADF -3, EAGAIN (= EWOULDBLOCK) -4,
 * ... ENOMEM -28, EMSGSIZE -29; an errno outside the table gives
 * -100 - errno (ECONNABORTED 103 gives -203). */
int unw_errno_to_code(void);
/* Code of the given errno value, same table. */
int unw_errno_value_to_code(int err);

/* udp nonzero: datagram socket; 0: TCP stream socket. The fd or -1. */
int unw_socket_create(int udp);
/* fd guard; the system call's result. */
int unw_close(int fd);
int unw_shutdown(int fd, int how);
/* fd guard; block 1 clears O_NONBLOCK, any other value sets it. 0 or -1. */
int unw_set_blocking(int fd, int block);
/* fd guard; 1 for a blocking descriptor, 0 non-blocking, -1 on error. */
int unw_is_blocking(int fd);
/* 1 when fd is non-blocking and errno is EAGAIN; 0 otherwise; -1 for fd < 0. */
int unw_nonblock_would_block(int fd);
/* select with the timeout in ms (0 waits without limit); count < 1
 * returns count - 3000. */
int unw_select(int maxfd, fd_set* rd, fd_set* wr, fd_set* err, uint32_t ms);
/* fd guard; waits until fd is readable: 1 readable, 0 time-out, -1 error. */
int unw_wait_readable(int fd, uint32_t ms);
/* fd guard; connect to the IPv4 address. The system call's result. */
int unw_connect_ipv4(int fd, uint32_t addr, uint16_t port);
/* fd guard; bind to the address and port. */
int unw_bind(int fd, uint32_t addr, uint16_t port);
/* bind to the dotted address with port 0; 0 or -1 (also for an invalid
 * text); -3000 for NULL. */
int unw_bind_ip_str(int fd, const char* ip);
/* fd guard. */
int unw_listen(int fd, int backlog);
/* fd guard; the new descriptor or -1; peer address and port stored when
 * the out pointers are not NULL. */
int unw_accept(int fd, uint32_t* addr, uint16_t* port);
/* fd guard; send without SIGPIPE (a vanished peer gives EPIPE). */
int unw_send(int fd, const void* buf, size_t len);
int unw_sendto(int fd, const void* buf, size_t len, uint32_t addr, uint16_t port);
/* fd guard; recv with no flags. */
int unw_recv(int fd, void* buf, size_t len);
/* The sender (each out pointer may be NULL) is stored only when the result
 * is positive. */
int unw_recvfrom(int fd, void* buf, size_t len, uint32_t* addr, uint16_t* port);
/* Receives exactly n bytes into buf (capacity size), waiting 10 ms and
 * retrying while the call would block or is interrupted. n; 0 for n = 0;
 * -1 for a NULL buffer, size < n or n > INT_MAX; -2 when the peer closes or
 * any other error comes first. */
int unw_recv_nd_size(int fd, void* buf, size_t size, size_t n);
/* fd guard; send_flag nonzero: SO_SNDTIMEO, 0: SO_RCVTIMEO. 0 or -1. */
int unw_set_sock_timeout(int fd, uint32_t ms, int send_flag);
/* fd guard; SO_REUSEADDR on. 0 or -1. */
int unw_set_reuse(int fd);
/* fd guard; TCP_NODELAY on. 0 or -1. */
int unw_disable_nagle(int fd);
/* fd guard; SO_BROADCAST on. 0 or -1. */
int unw_enable_broadcast(int fd);
/* fd guard; SO_KEEPALIVE to the flag, TCP_KEEPIDLE, TCP_KEEPINTVL and
 * TCP_KEEPCNT to the values. All four are set; -1 if any failed, else 0. */
int unw_enable_keepalive(int fd, int keepalive, int idle_s, int interval_s, int count);
/* fd guard; FD_CLOEXEC on. 0 or -1. */
int unw_set_close_on_exec(int fd);

/* Dotted IPv4 text (strict a.b.c.d) to its host-order address,
 * 0 .. 0xFFFFFFFF; UNW_ADDR_INVALID (negative) for NULL or any other text,
 * so "255.255.255.255" and a bad text never look alike. */
int64_t unw_ip_str_to_addr(const char* ip);

/* Connects a blocking TCP socket to host:port. A dotted address is used as
 * it is, any other name is resolved through the DNS cache. Socket creation
 * is tried retries + 1 times, 1 s apart; ms is the send time-out. 0 with the
 * descriptor in *fd; -1 on any failure with *fd = -1 (never a valid
 * descriptor such as 0), and the host's cache entry cleared. */
int unw_tcp_connect_host(int* fd, const char* host, uint16_t port, int retries, uint32_t ms);

#ifdef __cplusplus
}
#endif
#endif
