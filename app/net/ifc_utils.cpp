// Default-route reading and setting of the device core (see app/ifc_utils.h).
#include "app/ifc_utils.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/log.h"
#include "board/fd.h"

namespace {

constexpr const char* TAG = "ifc_utils";

board::UniqueFd control_socket() {
  return board::UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

// Takes the address in network byte order. Copying a filled sockaddr_in avoids writing through a
// pointer of the wrong type.
void set_sin(struct sockaddr* sa, uint32_t addr) {
  struct sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;
  std::memcpy(sa, &sin, sizeof sin);
}

// Returns 0 or a negative errno. Prefix 0 with destination 0 describes the default route; prefix
// 32 is marked as a host route.
int route_change(int fd, int request, const char* name, uint32_t dest, int prefix_length,
                 uint32_t gateway) {
  struct rtentry rt {};
  char dev[IFNAMSIZ] = {};
  std::snprintf(dev, sizeof dev, "%s", name);
  set_sin(&rt.rt_dst, dest);
  set_sin(&rt.rt_genmask, ifc_prefix_to_mask(prefix_length));
  rt.rt_flags = RTF_UP;
  if (prefix_length == 32) rt.rt_flags |= RTF_HOST;
  // Without a gateway the destination is reached directly on the interface.
  if (gateway != 0) {
    rt.rt_flags |= RTF_GATEWAY;
    set_sin(&rt.rt_gateway, gateway);
  }
  // The kernel reads the name during the ioctl, so the local buffer lives long enough.
  rt.rt_dev = dev;
  if (ioctl(fd, static_cast<unsigned long>(request), &rt) < 0) {
    int err = errno;
    // A route that already exists counts as success, so adding it twice is harmless.
    return err == EEXIST ? 0 : -err;
  }
  return 0;
}

}  // namespace

uint32_t ifc_prefix_to_mask(int prefix_length) {
  if (prefix_length < 1 || prefix_length > 32) return 0;
  // For prefix 24 the shift leaves 0x000000ff, and inverting gives 0xffffff00, or 255.255.255.0.
  // Prefix 32 is set apart because the expression would yield it only by shifting the full width,
  // which is undefined in C++.
  uint32_t host = prefix_length == 32 ? 0xffffffffu : ~(0xffffffffu >> prefix_length);
  return htonl(host);
}

uint32_t ifc_get_default_route(const char* name) {
  if (!name) return 0;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen("/proc/net/route", "re"), &std::fclose);
  if (!f) return 0;
  char line[1024];
  if (!std::fgets(line, sizeof line, f.get())) return 0;  // header
  while (std::fgets(line, sizeof line, f.get())) {
    char ifname[64];
    unsigned dest, gw, flags, mask;
    int refcnt, use, metric, mtu, window, irtt;
    int n = std::sscanf(line, "%63s%X%X%X%d%d%d%X%d%d%d", ifname, &dest, &gw, &flags, &refcnt,
                        &use, &metric, &mask, &mtu, &window, &irtt);
    // A line with fewer than eleven fields ends the search.
    if (n != 11) break;
    // The first match in table order wins; metrics are not compared.
    if ((flags & (RTF_UP | RTF_GATEWAY)) == (RTF_UP | RTF_GATEWAY) && dest == 0 &&
        std::strcmp(ifname, name) == 0)
      return gw;
  }
  return 0;
}

int ifc_route_change(int request, const char* name, uint32_t dest, int prefix_length,
                     uint32_t gateway) {
  if (!name) return -EINVAL;
  board::UniqueFd s = control_socket();
  if (s.get() < 0) return -errno;
  return route_change(s.get(), request, name, dest, prefix_length, gateway);
}

int ifc_set_default_route(const char* name, uint32_t gateway) {
  if (!name) return -EINVAL;
  board::UniqueFd s = control_socket();
  if (s.get() < 0) return -errno;
  // Only adds: a default route through another gateway is not removed first.
  int ret = route_change(s.get(), SIOCADDRT, name, 0, 0, gateway);
  if (ret < 0) {
    char text[INET_ADDRSTRLEN] = "";
    struct in_addr a;
    a.s_addr = gateway;
    inet_ntop(AF_INET, &a, text, sizeof text);
    APP_LOGE(TAG, "failed to add %s as default route for %s: %s\n", text, name,
             std::strerror(-ret));
  }
  return ret;
}
