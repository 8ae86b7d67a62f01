// Interface state, addresses, carrier nodes and server/multicast sockets of
// the device core (see app/net_common.h).
#include "app/net_common.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/log.h"
#include "board/fd.h"
#include "board/path.h"
#include "board/sysutil.h"

namespace {

// Wraps the interface ioctls, the kernel's route table and the socket calls in small functions
// that keep no state of their own between calls. The address, mask and MAC readers go through
// query_interface, which opens a socket for that one request, while the flag change reads and
// writes on a single socket. Failures come back as codes, but success is not uniform: the getters
// and net_set_status give 1, the multicast calls and net_Int2ip give 0. IPv4 addresses travel as
// 32-bit values in network byte order.
constexpr const char* TAG = "net_common";

// Fills an ifreq with the interface name; false when it does not fit.
bool ifreq_for(const char* name, struct ifreq* ifr) {
  // The zero fill also supplies the terminator that the copy below leaves out.
  std::memset(ifr, 0, sizeof *ifr);
  // The field has to keep room for the terminator: with Linux's 16-byte field a name of 15
  // characters fits and one of 16 is refused.
  if (std::strlen(name) >= sizeof ifr->ifr_name) return false;
  std::memcpy(ifr->ifr_name, name, std::strlen(name));
  return true;
}

// One reading ioctl of the interface on a socket of its own: 0; -1 no
// socket (logged as `no_socket`); -2 the request failed (the caller logs).
int query_interface(const char* name, unsigned long request, struct ifreq* ifr,
                    const char* no_socket) {
  board::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) {
    APP_LOGE(TAG, "%s\n", no_socket);
    return -1;
  }
  // A name that does not fit gives -2 as well, without the ioctl being issued.
  return ifreq_for(name, ifr) && ioctl(s.get(), request, ifr) == 0 ? 0 : -2;
}

int change_flags(const char* name, short set, short clear) {
  board::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) {
    APP_LOGE(TAG, "Can't creat socket\n");
    return 0;
  }
  struct ifreq ifr;
  if (!ifreq_for(name, &ifr) || ioctl(s.get(), SIOCGIFFLAGS, &ifr) < 0) {
    APP_LOGE(TAG, "%s: unknown interface: %s\n", name, std::strerror(errno));
    return 0;
  }
  // SIOCSIFFLAGS replaces the whole flag word, so the bits just read must be carried over. `clear`
  // is applied last and wins over `set`: flags 0x1043 with IFF_UP (0x1) cleared become 0x1042.
  ifr.ifr_flags = static_cast<short>((ifr.ifr_flags | set) & ~clear);
  if (ioctl(s.get(), SIOCSIFFLAGS, &ifr) < 0) {
    APP_LOGE(TAG, "SIOCSIFFLAGS:%s\n", std::strerror(errno));
    return 0;
  }
  return 1;
}

// Lets unique_ptr free the list on every way out of the walk, including the early return on a
// match.
struct IfaddrsFree {
  void operator()(struct ifaddrs* p) const { freeifaddrs(p); }
};

// True when getifaddrs lists an IPv4 entry of that interface; logs the walk's
// own failures.
bool has_ipv4_entry(const char* name, const char* absent_text) {
  struct ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    APP_LOGE(TAG, "Could not get interface list\n");
    return false;
  }
  std::unique_ptr<struct ifaddrs, IfaddrsFree> list(raw);
  for (struct ifaddrs* a = raw; a; a = a->ifa_next) {
    // getifaddrs may list an interface with a null ifa_addr, so the pointer is tested before the
    // family is read.
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && a->ifa_name &&
        std::strcmp(a->ifa_name, name) == 0)
      return true;
  }
  // GetIpAddress passes null here, so polling an interface that has no address yet adds no log
  // line for each try.
  if (absent_text) APP_LOGE(TAG, "%s\n", absent_text);
  return false;
}

// Reads one IPv4 address of the interface with `request`; 1 or 0.
int read_ifaddr(const char* name, uint32_t* out, unsigned long request, const char* absent,
                const char* fail) {
  if (!name || !out) {
    APP_LOGE(TAG, "input inteface error!\n");
    return 0;
  }
  *out = 0;
  // An interface without an IPv4 entry ends here with *out already 0, before any ioctl is tried.
  if (!has_ipv4_entry(name, absent)) return 0;
  struct ifreq ifr;
  int ret = query_interface(name, request, &ifr, "Can't creat socket  ");
  if (ret == -2) APP_LOGE(TAG, "%s\n", fail);
  if (ret != 0) return 0;
  struct sockaddr_in sin;
  // The request returns a generic sockaddr; copying it into a sockaddr_in avoids reading it
  // through a pointer of another type.
  std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
  *out = sin.sin_addr.s_addr;
  return 1;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string carrier_node(const char* name) {
  return board_path(std::string("/sys/class/net/") + name + "/carrier");
}

bool exists(const std::string& host) {
  struct stat st {};
  return stat(host.c_str(), &st) == 0;
}

}  // namespace

// Gives 1 when the flags were set, 0 when the kernel refused and -1 for a null argument or a word
// other than "up" and "down". Compare with 1, since -1 also counts as true.
int net_set_status(const char* name, const char* status) {
  if (!name || !status) return -1;
  if (std::strcmp(status, "up") == 0) return change_flags(name, IFF_UP | IFF_RUNNING, 0);
  if (std::strcmp(status, "down") == 0) return change_flags(name, 0, IFF_UP);
  return -1;
}

int GetIpAddress(const char* name, uint32_t* addr) {
  return read_ifaddr(name, addr, SIOCGIFADDR, nullptr, "Can't get ip address");
}

int GetMaskAddress(const char* name, uint32_t* mask) {
  return read_ifaddr(name, mask, SIOCGIFNETMASK, "input interface no found",
                     "Can't get net mask");
}

// Writes six raw bytes with no terminator, and leaves `mac` untouched on failure. Unlike the
// address readers it needs no IPv4 entry on the interface.
int GetMacAddress(const char* name, unsigned char* mac) {
  if (!name || !mac) return 0;
  struct ifreq ifr;
  int ret = query_interface(name, SIOCGIFHWADDR, &ifr, "Could not open test socket");
  if (ret == -2) APP_LOGE(TAG, "failed to request hardware address for %s\n", name);
  if (ret != 0) return 0;
  std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  return 1;
}

int GetGateWay(const char* name, char* out, size_t size) {
  if (!name) {
    APP_LOGE(TAG, "input inteface error!\n");
    return 0;
  }
  if (!out || size <= 15) {
    APP_LOGE(TAG, "input mac address error\n");
    return 0;
  }
  const char* route = "/proc/net/route";
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(route, "re"), &std::fclose);
  if (!f) {
    APP_LOGE(TAG, "open %s error\n", route);
    return 0;
  }
  char line[1024];
  uint32_t found = 0;
  // Stops at the first matching route with a nonzero gateway; a default route whose gateway is 0
  // leaves `found` at 0 and the search goes on.
  while (!found && std::fgets(line, sizeof line, f.get())) {
    // Each buffer is one byte larger than its sscanf width, which leaves room for the terminator.
    char ifname[17], dest[129], gw[129], mask[129];
    unsigned flags = 0;
    int refcnt, use, metric, mtu, window, irtt;
    int n = std::sscanf(line, "%16s %128s %128s %X %d %d %d %128s %d %d %d", ifname, dest, gw,
                        &flags, &refcnt, &use, &metric, mask, &mtu, &window, &irtt);
    // Ten fields reach as far as `window`, so a missing last column is tolerated, while the header
    // line fails at its first number. Bit 0x1 marks a route that is up, and a zero destination
    // with a zero mask is the default route.
    if (n < 10 || !(flags & 0x1) || std::strncmp(ifname, name, 4) != 0 ||
        std::strcmp(dest, "00000000") != 0 || std::strcmp(mask, "00000000") != 0)
      continue;
    // The kernel prints the stored 32-bit value, so its digits read as a
    // native integer give the address bytes in network order again.
    if (std::strlen(gw) != 8) {
      APP_LOGE(TAG, "Can't convert the gateway string to integer.\n");
      return 0;
    }
    // For example "0101A8C0" builds 0x0101A8C0, which a little-endian machine stores as C0 A8 01
    // 01, that is 192.168.1.1.
    uint32_t value = 0;
    for (int i = 0; i < 8; i += 2) {
      int hi = hex_digit(gw[i]), lo = hex_digit(gw[i + 1]);
      if (hi < 0 || lo < 0) {
        APP_LOGE(TAG, "Can't convert the gateway string to integer.\n");
        return 0;
      }
      value = (value << 8) | static_cast<uint32_t>(hi << 4 | lo);
    }
    found = value;
  }
  if (!found) return 0;
  struct in_addr a;
  a.s_addr = found;
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &a, text, sizeof text)) return 0;
  std::snprintf(out, size, "%s", text);
  return 1;
}

// Only a reading of exactly 1 counts as a link; a missing interface and any other value both give
// 0.
int net_carrier_get(const char* name) {
  if (!name) return 0;
  std::string node = carrier_node(name);
  if (!exists(node)) return 0;
  return note_value_get2(board_unpath(node).c_str()) == 1 ? 1 : 0;
}

// Tests that the carrier file is there, not what it says, so an interface without a link still
// exists.
int net_dev_exist(const char* name) {
  return name && exists(carrier_node(name)) ? 1 : 0;
}

int eth0_carrier_get() {
  return note_value_get("/sys/devices/platform/soc/5020000.eth/net/eth0/carrier", 0);
}

in_addr_t net_ip2int(const char* ip) {
  if (!ip) {
    APP_LOGE(TAG, "ip is NULL\n");
    return static_cast<in_addr_t>(-1);
  }
  struct in_addr a;
  if (inet_pton(AF_INET, ip, &a) != 1) {
    APP_LOGE(TAG, "inet_pton:%s\n", ip);
    return static_cast<in_addr_t>(-1);
  }
  return a.s_addr;
}

// `out` has no size argument and must hold 16 bytes; it is written only on success.
int net_Int2ip(uint32_t addr, char* out) {
  if (!out) {
    APP_LOGE(TAG, "ip is NULL\n");
    return -1;
  }
  struct in_addr a;
  a.s_addr = addr;
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &a, text, sizeof text)) {
    APP_LOGE(TAG, "inet_ntop %d invaild ip\n", static_cast<int>(addr));
    return -1;
  }
  std::memcpy(out, text, std::strlen(text) + 1);
  return 0;
}

// The sender and the data are logged independently, so either may be null.
void Net_print(const struct sockaddr_in* from, const void* data, int len) {
  if (from) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from->sin_addr, text, sizeof text);
    APP_LOGI(TAG, "Recv(%d) message from server:%s\n", len, text);
  }
  if (!data || len <= 0) return;
  std::string hex;
  // Each byte becomes two digits and a space: 0a ff turns into "0a ff ".
  hex.reserve(static_cast<size_t>(len) * 3 + 1);
  const auto* p = static_cast<const unsigned char*>(data);
  char b[4];
  for (int i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x ", p[i]);
    hex += b;
  }
  APP_LOGI(TAG, "Recv(%d)\n%s\n", len, hex.c_str());
}

// Type 1 makes a listening TCP socket and any other value a bound UDP one. The negative result
// names the failed step: -1 socket, -2 SO_REUSEADDR, -3 address or bind, -4 listen, -5
// TCP_NODELAY.
int socket_server_create(const char* addr, int port, int reuse, int nodelay, int type) {
  bool tcp = type == 1;
  board::UniqueFd s(socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
  if (s.get() < 0) {
    APP_LOGE(TAG, "socket error:%s\n", std::strerror(errno));
    return -1;
  }
  // Has to be set before bind, which is where the kernel checks whether the address is in use.
  int on = reuse ? 1 : 0;
  if (setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    APP_LOGE(TAG, "setsockopt SO_REUSEADDR failure:%s\n", std::strerror(errno));
    return -2;
  }
  struct sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  // A null `addr` keeps INADDR_ANY and so binds on all local addresses.
  if (addr && inet_pton(AF_INET, addr, &sin.sin_addr) != 1) {
    APP_LOGE(TAG, "bind port(%d),error:%s\n", port, "bad address");
    return -3;
  }
  if (bind(s.get(), reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) < 0) {
    APP_LOGE(TAG, "bind port(%d),error:%s\n", port, std::strerror(errno));
    return -3;
  }
  if (tcp) {
    if (listen(s.get(), 5) < 0) {
      APP_LOGE(TAG, "listen error:%s\n", std::strerror(errno));
      return -4;
    }
    int nd = nodelay ? 1 : 0;
    if (setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &nd, sizeof nd) < 0) {
      APP_LOGE(TAG, "setsockopt TCP_NODELAY failure:%s\n", std::strerror(errno));
      return -5;
    }
    // Read back so that the log shows the value the kernel holds, not the one asked for.
    int back = 0;
    socklen_t len = sizeof back;
    getsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &back, &len);
    APP_LOGI(TAG, "TCP_NODELAY:%d\n", back);
  }
  // Hands the descriptor to the caller, who must close it; until here the UniqueFd owns it.
  return s.release();
}

namespace {
// Fills the membership request; false (logged) for a bad group text.
bool membership(uint32_t ifaddr, const char* group, struct ip_mreq* m) {
  std::memset(m, 0, sizeof *m);
  // Group and interface address together identify a membership, so a drop must pass the same
  // `ifaddr` as the add.
  m->imr_interface.s_addr = ifaddr;
  if (inet_pton(AF_INET, group, &m->imr_multiaddr) != 1) {
    APP_LOGE(TAG, "inet_pton:%s\n", group);
    return false;
  }
  return true;
}
}  // namespace

int socket_add_multicast(int sock, uint32_t ifaddr, const char* group, int loop) {
  if (sock < 0 || !group) return -1;
  struct in_addr ifa;
  ifa.s_addr = ifaddr;
  // Chooses the interface for outgoing multicast only; receiving on it comes from the membership
  // joined below.
  if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) < 0) {
    APP_LOGE(TAG, "setsockopt IP_MULTICAST_IF failure:%s\n", std::strerror(errno));
    return -1;
  }
  struct ip_mreq m;
  if (!membership(ifaddr, group, &m)) return -1;
  unsigned char lp = loop ? 1 : 0;
  if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &lp, sizeof lp) < 0) {
    APP_LOGE(TAG, "setsockopt IP_MULTICAST_LOOP failure:%s\n", std::strerror(errno));
    return -1;
  }
  // Joining comes last, so a failure in an earlier step leaves no membership behind.
  if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) < 0) {
    APP_LOGE(TAG, "setsockopt IP_ADD_MEMBERSHIP failure:%s\n", std::strerror(errno));
    return -1;
  }
  return 0;
}

// Leaves the group only: the socket stays open and keeps its outgoing interface and loop settings.
int socket_drop_multicast(int sock, uint32_t ifaddr, const char* group) {
  if (sock < 0 || !group) return -1;
  struct ip_mreq m;
  if (!membership(ifaddr, group, &m)) return -1;
  if (setsockopt(sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m) < 0) {
    APP_LOGE(TAG, "setsockopt IP_DROP_MEMBERSHIP failure:%s\n", std::strerror(errno));
    return -1;
  }
  return 0;
}
