// Interface, route and socket operations against the kernel of a private
// network namespace, judged by what `ip` and /proc report.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "app/ifc_utils.h"
#include "app/net_common.h"
#include "board_root_fixture.h"
#include "net_test_support.h"

namespace {

using nettest::sh;

// Each case built on this fixture calls the helpers and then reads the same fact back through ip,
// ss or /proc, so a wrong result cannot vouch for itself. private_network deletes and recreates
// both links before each of them, which lets a case take a link down, flush an address or add
// routes without undoing it. The free functions turn kernel output and raw values into text or
// counts that can be compared directly. The two plain TEST suites at the end need neither root nor
// a namespace: one converts address text, the other reads carrier files written under a temporary
// board root.
class NetOps : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = nettest::private_network();
    // A skip raised in SetUp also keeps the test body from running, so a run without root reports
    // these cases as skipped, not failed.
    if (!why.empty()) GTEST_SKIP() << "no private network: " << why;
  }
};

// Address, prefix length and hardware address of `ip -j addr show dev NAME`,
// as Python reads the JSON: "10.33.0.2 24 6e:..".
std::string ip_json(const std::string& name) {
  // The family filter passes over IPv6 entries. With no IPv4 address the [0] raises, and since sh
  // also captures stderr the traceback becomes the returned text and shows up in the failed
  // comparison. print ends the line, so the expected text needs a newline too.
  return sh("ip -j addr show dev " + name +
            " | python3 -c 'import json,sys; d=json.load(sys.stdin)[0]; "
            "v=[a for a in d[\"addr_info\"] if a[\"family\"]==\"inet\"][0]; "
            "print(v[\"local\"], v[\"prefixlen\"], d[\"address\"])'");
}

// Takes the address in network byte order, as s_addr holds it, so no swap is done here.
std::string dotted(uint32_t a) {
  char t[INET_ADDRSTRLEN];
  in_addr in;
  in.s_addr = a;
  inet_ntop(AF_INET, &in, t, sizeof t);
  return t;
}

// The count includes the descriptor opendir itself holds. That adds one to every call, so only
// differences between two counts mean anything.
int open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// The rows run in order on one link: "sideways" expects eth0 still up because the row before
// raised it. The up_after of nosuch0 is not checked, as there is no link to read.
TEST_F(NetOps, StatusWordsReachTheLink) {
  struct Case {
    const char* name;
    const char* word;
    int result;
    bool up_after;
  } cases[] = {
      {"eth0", "down", 1, false},
      {"eth0", "up", 1, true},
      {"eth0", "sideways", -1, true},
      {"nosuch0", "up", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.word);
    EXPECT_EQ(c.result, net_set_status(c.name, c.word));
    if (std::strcmp(c.name, "eth0") == 0) {
      std::string link = sh("ip -o link show eth0");
      // Only the part between the angle brackets is searched, since the rest of the line has a
      // state field that can also contain UP.
      std::string flags = link.substr(link.find('<'), link.find('>') - link.find('<'));
      EXPECT_EQ(c.up_after, flags.find("UP") != std::string::npos) << link;
    }
  }
}

TEST_F(NetOps, AddressesEqualWhatTheKernelReports) {
  for (const char* name : {"eth0", "wlan0"}) {
    SCOPED_TRACE(name);
    uint32_t ip = 0, mask = 0;
    unsigned char mac[6] = {};
    ASSERT_EQ(1, GetIpAddress(name, &ip));
    ASSERT_EQ(1, GetMaskAddress(name, &mask));
    ASSERT_EQ(1, GetMacAddress(name, mac));
    char text[64];
    std::snprintf(text, sizeof text, "%s %d %02x:%02x:%02x:%02x:%02x:%02x\n", dotted(ip).c_str(),
                  __builtin_popcount(mask), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    EXPECT_EQ(ip_json(name), text);
    // A bit count alone would accept scattered bits, so the mask is rebuilt from its count and
    // must come out identical.
    EXPECT_EQ(ifc_prefix_to_mask(__builtin_popcount(mask)), mask) << "a contiguous mask";
  }
  // A link without an IPv4 address, and one that does not exist.
  sh("ip addr flush dev wlan0");
  for (const char* name : {"wlan0", "nosuch0"}) {
    // Non-zero start values prove that a failing call writes 0 itself and does not just leave the
    // output alone.
    uint32_t ip = 0xdeadbeef, mask = 0xdeadbeef;
    EXPECT_EQ(0, GetIpAddress(name, &ip)) << name;
    EXPECT_EQ(0u, ip) << name;
    EXPECT_EQ(0, GetMaskAddress(name, &mask)) << name;
    EXPECT_EQ(0u, mask) << name;
  }
  unsigned char mac[6];
  EXPECT_EQ(0, GetMacAddress("nosuch0", mac));
}

TEST_F(NetOps, DefaultRouteIsSetOnceAndReadBackBothWays) {
  uint32_t gw = net_ip2int(nettest::kEthPeer);
  char text[16];
  EXPECT_EQ(0, GetGateWay("eth0", text, sizeof text)) << "no default route yet";
  EXPECT_EQ(0u, ifc_get_default_route("eth0"));

  ASSERT_EQ(0, ifc_set_default_route("eth0", gw));
  EXPECT_EQ(0, ifc_set_default_route("eth0", gw)) << "an existing route is no failure";
  std::string routes = sh("ip route show default");
  EXPECT_NE(std::string::npos, routes.find(std::string("default via ") + nettest::kEthPeer +
                                           " dev eth0"))
      << routes;
  // ip prints one route per line, so a single newline means the second call added no duplicate.
  EXPECT_EQ(1u, std::count(routes.begin(), routes.end(), '\n')) << routes;

  ASSERT_EQ(1, GetGateWay("eth0", text, sizeof text));
  EXPECT_STREQ(nettest::kEthPeer, text);
  EXPECT_EQ(gw, ifc_get_default_route("eth0"));
  EXPECT_EQ(0u, ifc_get_default_route("wlan0"));
  EXPECT_EQ(0, GetGateWay("wlan0", text, sizeof text));
  char small[15];
  EXPECT_EQ(0, GetGateWay("eth0", small, sizeof small));

  // A host route through the peer is added the same way, and is no default.
  EXPECT_EQ(0, ifc_route_change(SIOCADDRT, "wlan0", net_ip2int("10.99.0.7"), 32,
                                net_ip2int(nettest::kWlanPeer)));
  EXPECT_NE(std::string::npos, sh("ip route show 10.99.0.7").find("via 10.34.0.1 dev wlan0"));
  // wlan0 now has a route with a gateway, but to a single host, so the default lookup must still
  // find nothing.
  EXPECT_EQ(0u, ifc_get_default_route("wlan0"));
  EXPECT_LT(ifc_set_default_route("nosuch0", gw), 0);
}

TEST_F(NetOps, ServerSocketOnAUsedPortFailsWithoutLeaking) {
  for (int type : {1, 0}) {
    SCOPED_TRACE(type == 1 ? "tcp" : "udp");
    // Port 0 lets the kernel pick a free port; getsockname then tells which one, and the second
    // bind collides with it on purpose.
    int first = socket_server_create(nettest::kEthIp, 0, 0, 1, type);
    ASSERT_GE(first, 0);
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    ASSERT_EQ(0, getsockname(first, reinterpret_cast<sockaddr*>(&sin), &len));
    int port = ntohs(sin.sin_port);
    int before = open_fds();
    EXPECT_EQ(-3, socket_server_create(nettest::kEthIp, port, 0, 1, type));
    // The next port is used so that the bad address, not the port already taken, causes this
    // failure.
    EXPECT_EQ(-3, socket_server_create("not-an-address", port + 1, 0, 1, type));
    EXPECT_EQ(before, open_fds());
    if (type == 1) {
      std::string listen = sh("ss -Hltn");
      EXPECT_NE(std::string::npos,
                listen.find(std::string(nettest::kEthIp) + ":" + std::to_string(port)))
          << listen;
    }
    close(first);
  }
}

// The groups /proc/net/igmp lists under `dev`, as the kernel prints them.
std::string igmp_groups(const std::string& dev) {
  std::ifstream in("/proc/net/igmp");
  std::string line, out;
  bool inside = false;
  while (std::getline(in, line)) {
    // Interface lines start with an index and group lines with a tab, so a group belongs to the
    // last interface line seen. The heading line also lands here and matches no link name used by
    // the tests.
    if (!line.empty() && line[0] != '\t') {
      std::istringstream f(line);
      std::string idx, name;
      f >> idx >> name;
      inside = name == dev;
    } else if (inside) {
      std::istringstream f(line);
      std::string group;
      f >> group;
      out += group + " ";
    }
  }
  return out;
}

TEST_F(NetOps, MulticastMembershipShowsInTheKernel) {
  int s = socket_server_create(nullptr, 0, 1, 0, 0);
  ASSERT_GE(s, 0);
  uint32_t ifaddr = net_ip2int(nettest::kEthIp);
  // 239.1.2.3 as the kernel prints the stored value on this host.
  in_addr g;
  inet_pton(AF_INET, "239.1.2.3", &g);
  char hex[9];
  // The stored bytes are EF 01 02 03; a little-endian host reads them as one number and prints
  // 030201EF.
  std::snprintf(hex, sizeof hex, "%08X", g.s_addr);

  ASSERT_EQ(0, socket_add_multicast(s, ifaddr, "239.1.2.3", 1));
  EXPECT_NE(std::string::npos, igmp_groups("eth0").find(hex)) << igmp_groups("eth0");
  EXPECT_EQ(std::string::npos, igmp_groups("wlan0").find(hex));
  ASSERT_EQ(0, socket_drop_multicast(s, ifaddr, "239.1.2.3"));
  EXPECT_EQ(std::string::npos, igmp_groups("eth0").find(hex));

  EXPECT_EQ(-1, socket_add_multicast(s, ifaddr, "not-a-group", 1));
  EXPECT_EQ(-1, socket_add_multicast(s, ifaddr, nullptr, 1));
  EXPECT_EQ(-1, socket_add_multicast(-1, ifaddr, "239.1.2.3", 1));
  EXPECT_EQ(-1, socket_drop_multicast(s, ifaddr, "239.1.2.4")) << "never joined";
  close(s);
}

TEST(NetAddressText, PrefixMasksAndConversions) {
  struct {
    int prefix;
    // Lengths outside 0 to 32 give an empty mask, the same as 0, while 1 sets just the top bit of
    // the first byte.
    const char* mask;
  } masks[] = {{24, "255.255.255.0"}, {0, "0.0.0.0"},   {33, "0.0.0.0"},
               {32, "255.255.255.255"}, {1, "128.0.0.0"}, {-1, "0.0.0.0"}};
  for (const auto& m : masks) EXPECT_EQ(m.mask, dotted(ifc_prefix_to_mask(m.prefix))) << m.prefix;

  char out[16];
  EXPECT_EQ(0, net_Int2ip(net_ip2int("192.168.1.20"), out));
  EXPECT_STREQ("192.168.1.20", out);
  EXPECT_EQ(static_cast<in_addr_t>(-1), net_ip2int("192.168.1"));
  EXPECT_EQ(static_cast<in_addr_t>(-1), net_ip2int(nullptr));
  EXPECT_EQ(-1, net_Int2ip(1, nullptr));
}

}  // namespace

namespace {

TEST(NetCarrier, BoardCarrierNodes) {
  TempBoardRoot root;
  root.write("/sys/class/net/eth0/carrier", "1\n");
  root.write("/sys/class/net/wlan0/carrier", "0\n");
  root.write("/sys/devices/platform/soc/5020000.eth/net/eth0/carrier", "1\n");
  struct {
    const char* name;
    // Carrier 0 has two meanings, told apart by the second number: wlan0 exists without a link,
    // usb0 has no node at all. A null name counts as absent.
    int carrier, exists;
  } cases[] = {{"eth0", 1, 1}, {"wlan0", 0, 1}, {"usb0", 0, 0}, {nullptr, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.carrier, net_carrier_get(c.name)) << (c.name ? c.name : "null");
    EXPECT_EQ(c.exists, net_dev_exist(c.name)) << (c.name ? c.name : "null");
  }
  EXPECT_EQ(1, eth0_carrier_get());
}

}  // namespace
