/* Socket adapter of the cloud SDK: thin wrappers of the BSD socket calls on
 * IPv4 addresses in host byte order, errno translated into the SDK's
 * negative codes, and host resolution through an 8-slot DNS cache.
 * Callers: the HTTP and TLS clients, later the MQTT client, the LAN
 * protocol and the pairing listeners.
 *
 * Operations taking a descriptor return fd - 3000 for fd < 0 without a
 * system call (so -1 gives -3001). The cache keeps its own lock; the cache
 * life cycle of uni_dns_cache.h only gates the platform start-up. */
#ifndef UNI_NETWORK_H
#define UNI_NETWORK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>
#include "kavo_error.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UNW_FD_INVALID_BASE (3000)
#define UNW_RESOLVE_FAILED  (-3000)

/* Code of the current errno: EINTR -2, EBADF -3, EAGAIN (= EWOULDBLOCK) -4,
 * ... ENOMEM -28, EMSGSIZE -29; an errno outside the table gives
 * -100 - errno. */
int unw_errno_to_code(void);
/* Code of the given errno value, same table. */
int unw_errno_value_to_code(int err);

/* udp nonzero: datagram socket; 0: TCP stream socket. The fd or -1. */
int unw_socket_create(int udp);
int unw_close(int fd);
int unw_shutdown(int fd, int how);
/* block 1 clears O_NONBLOCK, any other value sets it. 0 or -1. */
int unw_set_blocking(int fd, int block);
/* 1 for a blocking descriptor, 0 non-blocking, negative on error. */
int unw_is_blocking(int fd);
/* 1 when fd is non-blocking and errno is EAGAIN; 0 otherwise. */
int unw_nonblock_would_block(int fd);
/* select with the timeout in ms (0 waits without limit); count < 1
 * returns count - 3000. */
int unw_select(int maxfd, fd_set* rd, fd_set* wr, fd_set* err, uint32_t ms);
/* Waits until fd is readable: 1 readable, 0 time-out, negative error. */
int unw_wait_readable(int fd, uint32_t ms);
int unw_connect_ipv4(int fd, uint32_t addr, uint16_t port);
int unw_send(int fd, const void* buf, size_t len);
int unw_recv(int fd, void* buf, size_t len);
/* send_flag nonzero: SO_SNDTIMEO, 0: SO_RCVTIMEO. 0 or -1. */
int unw_set_sock_timeout(int fd, uint32_t ms, int send_flag);
/* Dotted text to a host-order address; 0xFFFFFFFF for NULL or invalid. */
uint32_t unw_ip_str_to_addr(const char* ip);

/* A dotted IPv4 text is taken as it is (no lookup, nothing cached); any
 * other name is looked up in the cache (a cached name answers every host
 * name that begins with it) and then resolved. 0 or -3000. */
int unw_resolve_host(const char* host, uint32_t* addr);
/* Empties the first slot whose name is a prefix of host. 0; -1 for NULL. */
int unw_dns_cache_clear_host(const char* host);
int unw_dns_cache_clear_all(void);

#ifdef __cplusplus
}
#endif
#endif
