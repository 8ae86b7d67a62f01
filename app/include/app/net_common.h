// Network interface, address and socket operations of the device core: the
// Wi-Fi and DHCP control, the factory test services, the network
// supervision thread and the cloud SDK's Wi-Fi hooks call these small
// wrappers around interface ioctls, getifaddrs, "/proc/net/route" and the
// interface carrier nodes. Addresses are IPv4 and passed as 32-bit values in
// network byte order. Failures are logged with the "net_common" tag.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

// "up" sets IFF_UP and IFF_RUNNING, "down" clears IFF_UP. 1 done, 0 failed,
// -1 for another word.
int net_set_status(const char* name, const char* status);

// 1 with the interface's IPv4 address / netmask; 0 (output 0) when it has
// none or on error.
int GetIpAddress(const char* name, uint32_t* addr);
int GetMaskAddress(const char* name, uint32_t* mask);
// 1 with the 6-byte hardware address, 0 on error.
int GetMacAddress(const char* name, unsigned char* mac);
// 1 with the dotted default gateway of that interface (output of more than
// 15 bytes), 0 when there is none or on error.
int GetGateWay(const char* name, char* out, size_t size);

// Carrier nodes of the board ("/sys/class/net/<name>/carrier").
int net_carrier_get(const char* name);   // 1 link up, else 0
int net_dev_exist(const char* name);     // 1 present, 0 absent
int eth0_carrier_get();                  // the value read, 1 link up

// inet_pton of a dotted text; (in_addr_t)-1 for no text or a bad one.
in_addr_t net_ip2int(const char* ip);
// Dotted text of `addr` into `out` (16 bytes); 0, or -1.
int net_Int2ip(uint32_t addr, char* out);
// Logs a received message: the sender (when given) and the bytes in hex.
void Net_print(const struct sockaddr_in* from, const void* data, int len);

// type 1: TCP listening socket (backlog 5), else UDP. The socket, or -1
// socket, -2 SO_REUSEADDR, -3 bind, -4 listen, -5 TCP_NODELAY failure (the
// socket is closed on every failure). `addr` null binds any address.
int socket_server_create(const char* addr, int port, int reuse, int nodelay, int type);
// Joins / leaves multicast `group` on the interface with address `ifaddr`.
// 0, or -1.
int socket_add_multicast(int sock, uint32_t ifaddr, const char* group, int loop);
int socket_drop_multicast(int sock, uint32_t ifaddr, const char* group);
