// DHCP client control against busybox udhcpd in a peer network namespace:
// leases, routes and name servers as the kernel and the board's resolv.conf
// show them, one pid file per interface, and the bounded stop.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "app/ifc_utils.h"
#include "app/net_common.h"
#include "app/net_dhcp.h"
#include "app/wifi_proc.h"
#include "board/run.h"
#include "board/sysutil.h"
#include "board_root_fixture.h"
#include "dhcp_peer.h"
#include "net_test_support.h"

namespace {

using nettest::sh;

class Dhcp : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<nettest::LogCapture>();
    std::string why = nettest::private_network();
    if (!why.empty()) GTEST_SKIP() << "no private network: " << why;
    if (access("/usr/bin/busybox", X_OK) != 0 && access("/bin/busybox", X_OK) != 0)
      FAIL() << "busybox missing (scripts/setup installs busybox)";
    nettest::install_dhcp_client(root_.path());
    peer_ = std::make_unique<nettest::PeerNet>(root_.path());
    ASSERT_TRUE(peer_->ready()) << "no peer namespace";
    ASSERT_EQ("", peer_->take("eth0p", std::string(nettest::kEthPeer) + "/24"));
    ASSERT_EQ("", peer_->take("wlan0p", std::string(nettest::kWlanPeer) + "/24"));
    // The board's links start without an address: the lease gives one.
    sh("ip -4 addr flush dev eth0; ip -4 addr flush dev wlan0");
  }
  void TearDown() override {
    net_dhcp_poll_budget_set(0);
    for (const char* i : {"eth0", "wlan0"}) net_dhcp_stop(i);
    board_kill_children();
    peer_.reset();
    log_.reset();
  }
  std::string host(const std::string& board) const { return root_.host(board); }
  std::string addr(const char* link) { return sh(std::string("ip -4 -o addr show dev ") + link); }

  TempBoardRoot root_;
  std::unique_ptr<nettest::LogCapture> log_;
  std::unique_ptr<nettest::PeerNet> peer_;
};

TEST_F(Dhcp, LeaseGivesAddressRouteAndNameServer) {
  ASSERT_GT(peer_->dhcp_server("eth0p", "10.33.0", nettest::kEthPeer), 0);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(0, net_dhcp_start("eth0")) << log_->text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_NE(std::string::npos, addr("eth0").find("inet 10.33.0.1")) << addr("eth0");
  EXPECT_NE(std::string::npos,
            sh("ip route show default").find(std::string("default via ") + nettest::kEthPeer +
                                             " dev eth0"));
  EXPECT_EQ(std::string("nameserver ") + nettest::kEthPeer + "\n", root_.read("/etc/resolv.conf"));
  EXPECT_EQ(1, net_dhcp_running("eth0"));
  int ping = -1;
  sh("ping -c 1 -W 1 " + std::string(nettest::kEthPeer), &ping);
  EXPECT_EQ(0, ping) << "the peer answers over the lease";
  char name[32];
  ASSERT_EQ(0, net_udhcpc_name("eth0", name, sizeof name));
  EXPECT_STREQ("udhcpc -i eth0", name);
  EXPECT_EQ(-1, net_udhcpc_name("eth0", name, 8));
  EXPECT_EQ(-1, net_udhcpc(nullptr));
  EXPECT_EQ(-1, net_udhcpc("eth0; reboot"));
  EXPECT_NE(std::string::npos, log_->text().find("Please input net note"));

  // A second start replaces the client rather than adding one.
  ASSERT_EQ(0, net_dhcp_start("eth0"));
  EXPECT_EQ(1, system_check_process("udhcpc -i eth0"));
}

TEST_F(Dhcp, NameServerReachesABindMountedResolvConf) {
  // The board's resolv.conf is a file mounted over it (as a read-only root
  // keeps it elsewhere), in a mount namespace of this test's own.
  ASSERT_EQ(0, unshare(CLONE_NEWNS)) << "no private mount namespace: " << std::strerror(errno);
  ASSERT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << std::strerror(errno);
  const std::string real = host("/run/resolv.conf.real");
  root_.write("/run/resolv.conf.real", "# kept here\n");
  root_.write("/etc/resolv.conf", "");
  ASSERT_EQ(0, mount(real.c_str(), host("/etc/resolv.conf").c_str(), nullptr, MS_BIND, nullptr))
      << std::strerror(errno);
  ASSERT_GT(peer_->dhcp_server("eth0p", "10.33.0", nettest::kEthPeer), 0);
  net_dhcp_poll_budget_set(50);  // 10 s
  EXPECT_EQ(0, net_dhcp_start("eth0")) << log_->text();
  EXPECT_EQ(std::string("nameserver ") + nettest::kEthPeer + "\n", root_.read("/run/resolv.conf.real"));
  net_dhcp_stop("eth0");
  umount2(host("/etc/resolv.conf").c_str(), MNT_DETACH);
}

TEST_F(Dhcp, EachInterfaceKeepsItsOwnClientAndPidFile) {
  ASSERT_GT(peer_->dhcp_server("eth0p", "10.33.0", nettest::kEthPeer), 0);
  ASSERT_GT(peer_->dhcp_server("wlan0p", "10.34.0", nettest::kWlanPeer), 0);
  ASSERT_EQ(0, net_dhcp_start("eth0"));
  ASSERT_EQ(0, net_dhcp_start("wlan0"));
  namespace fs = std::filesystem;
  ASSERT_TRUE(fs::exists(host("/var/run/udhcpc-eth0.pid")));
  ASSERT_TRUE(fs::exists(host("/var/run/udhcpc-wlan0.pid")));
  EXPECT_NE(root_.read("/var/run/udhcpc-eth0.pid"), root_.read("/var/run/udhcpc-wlan0.pid"));

  // Stopping eth0 leaves the wlan0 client, its pid file and its lease.
  ASSERT_EQ(0, net_dhcp_stop("eth0"));
  EXPECT_EQ(0, net_dhcp_running("eth0"));
  EXPECT_FALSE(fs::exists(host("/var/run/udhcpc-eth0.pid")));
  EXPECT_EQ(1, net_dhcp_running("wlan0"));
  EXPECT_TRUE(fs::exists(host("/var/run/udhcpc-wlan0.pid")));
  EXPECT_NE(std::string::npos, addr("wlan0").find("inet 10.34.0.1")) << addr("wlan0");
  // The wlan0 client answers its own signals: a release takes its address.
  ASSERT_EQ(0, net_dhcp_signal("wlan0", SIGUSR2));
  for (int i = 0; i < 100 && addr("wlan0").find("inet ") != std::string::npos; ++i) usleep(20000);
  EXPECT_EQ(std::string::npos, addr("wlan0").find("inet ")) << addr("wlan0");
  EXPECT_EQ(-1, net_dhcp_signal("eth0", SIGUSR1)) << "no eth0 client any more";
}

TEST_F(Dhcp, NoServerRunsOutTheBudgetAndLeavesTheFlagClear) {
  // A name server from an earlier lease is no lease of this one.
  root_.write("/etc/resolv.conf", "# old\nnameserver 10.9.9.9\n");
  net_dhcp_poll_budget_set(10);
  EXPECT_EQ(1, net_dhcp_start("eth0"));
  EXPECT_EQ(1, net_dhcp_running("eth0")) << "the client goes on asking";

  ASSERT_EQ(0, Wifi_thread_create());
  EXPECT_EQ(1, Wifi_dhcp_start("wlan0"));
  EXPECT_EQ(0, Wifi_dhcp_flag_get());
  ASSERT_GT(peer_->dhcp_server("wlan0p", "10.34.0", nettest::kWlanPeer), 0);
  net_dhcp_poll_budget_set(0);
  EXPECT_EQ(0, Wifi_dhcp_start("wlan0"));
  EXPECT_EQ(1, Wifi_dhcp_flag_get());
  EXPECT_EQ(-1, Wifi_dhcp_start("wlan0")) << "the flag stops a second start";
  Wifi_dhcp_stop("wlan0");
  EXPECT_EQ(0, Wifi_dhcp_flag_get());
  EXPECT_EQ(0, net_dhcp_running("wlan0"));
  Wifi_thread_destory();
  EXPECT_EQ(-1, Wifi_dhcp_start("wlan0")) << "no module";
}

// A client that shrugs off SIGTERM, under the client's name.
void install_stubborn_client(const std::string& udhcpc) {
  std::string helper = std::string(BELLCAM_NET_HELPER_DIR) + "/stubborn_dhcp_client";
  ASSERT_EQ(0, access(helper.c_str(), X_OK)) << helper;
  std::filesystem::remove(udhcpc);
  std::filesystem::create_symlink(helper, udhcpc);
}

TEST_F(Dhcp, ClientThatIgnoresTerminationIsKilledAfterTheBound) {
  ASSERT_NO_FATAL_FAILURE(install_stubborn_client(host("/bin/udhcpc")));
  ASSERT_EQ(1, net_udhcpc("eth0"));
  for (int i = 0; i < 100 && !std::filesystem::exists(host("/var/run/udhcpc-eth0.pid")); ++i)
    usleep(10000);
  ASSERT_EQ(1, net_dhcp_running("eth0"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, net_dhcp_stop("eth0"));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(0, net_dhcp_running("eth0"));
  EXPECT_NE(std::string::npos, log_->text().find("ignores SIGTERM, killed"));
  EXPECT_GE(std::stoi(root_.read("/run/stubborn.terms")), 2) << "SIGTERM was tried first";
}

TEST_F(Dhcp, ClientStoppedBeforeItWroteItsPidIsStillKilled) {
  ASSERT_NO_FATAL_FAILURE(install_stubborn_client(host("/bin/udhcpc")));
  // This client writes its pid file only once the stop has begun.
  setenv("STUBBORN_PID_AFTER_TERM", "1", 1);
  int started = net_udhcpc("eth0");
  unsetenv("STUBBORN_PID_AFTER_TERM");
  ASSERT_EQ(1, started);
  // Its SIGTERM handler in place (a sanitizer build's client takes a while
  // to get there; a SIGTERM before it would simply end it).
  for (int i = 0; i < 1000 && !std::filesystem::exists(host("/run/stubborn.ready")); ++i) usleep(10000);
  ASSERT_TRUE(std::filesystem::exists(host("/run/stubborn.ready")));
  ASSERT_EQ(1, net_dhcp_running("eth0"));
  ASSERT_FALSE(std::filesystem::exists(host("/var/run/udhcpc-eth0.pid")));
  EXPECT_EQ(0, net_dhcp_stop("eth0"));
  EXPECT_EQ(0, net_dhcp_running("eth0"));
  EXPECT_NE(std::string::npos, log_->text().find("ignores SIGTERM, killed"));
}

}  // namespace
