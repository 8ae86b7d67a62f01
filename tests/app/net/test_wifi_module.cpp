// The Wi-Fi command thread over the station library, whose supplicant is
// the fake supplicant peer, with DHCP from busybox udhcpd in the peer
// namespace; judged by the module's mode and state, what reached the peer
// and the log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/bell_state.h"
#include "app/config.h"
#include "app/net_init.h"
#include "app/wifi_proc.h"
#include "board_root_fixture.h"
#include "services/fake.h"
#include "wifi_module_support.h"

namespace {

using nettest::eventually;
using nettest::sh;

TEST(WifiModuleApi, CommandsNeedTheModule) {
  EXPECT_EQ(-1, Wifi_cmd_send(CMD_STA_ENABLE));
  EXPECT_EQ(-1, Wifi_connect_cmd_add("home", "secret-pass"));
  // Without a module the mode reads 0, the same as with the station off, while the connect state
  // reads -1. Callers can't tell a missing module from an idle one by the mode alone.
  EXPECT_EQ(0, Wifi_mode_get());
  EXPECT_EQ(-1, Wifi_connect_state_get());
  EXPECT_EQ(-1, Wifi_dhcp_start("wlan0"));
  ASSERT_EQ(0, Wifi_thread_create());
  EXPECT_EQ(0, Wifi_thread_create()) << "a second create";
  EXPECT_EQ(-1, Wifi_cmd_add(nullptr));
  // Creating the thread does not settle the connect state: it stays -1 until a first state is set,
  // here by hand to 0.
  EXPECT_EQ(-1, Wifi_connect_state_get());
  Wifi_connect_state_set(0);
  EXPECT_EQ(0, Wifi_connect_state_get());
  EXPECT_EQ(0, Wifi_cmd_send(CMD_AP_ENABLE));
  Wifi_thread_destory();
  EXPECT_EQ(-1, Wifi_cmd_send(CMD_STA_ENABLE));
}

TEST(WifiModuleApi, SignalPercent) {
  // The values lie on a straight line from -100 dBm (0) to -39 dBm (100), rounded down: -70 gives
  // 30 * 100 / 61 = 49 and -61 gives 39 * 100 / 61 = 63. Levels outside that range are held at 0
  // or 100.
  struct {
    int rssi, percent;
  } cases[] = {{-39, 100}, {-70, 49}, {-100, 0}, {-20, 100}, {-61, 63}, {-120, 0}};
  for (const auto& c : cases) EXPECT_EQ(c.percent, Wifi_rssi_percent(c.rssi)) << c.rssi;

  // A result of 0 stands for "no level": the field is missing, has no digits, or its number is too
  // large for an int.
  struct {
    const char* iwconfig;
    int level;
  } outputs[] = {
      {"wlan0  IEEE 802.11  ESSID:\"home\"\n  Link Quality=70/70  Signal level=-39 dBm\n", -39},
      {"wlan0     IEEE 802.11  ESSID:off/any\n", 0},
      {"Signal level=", 0},
      {"Signal level=99999999999999999999", 0},
  };
  for (const auto& o : outputs) EXPECT_EQ(o.level, Wifi_signal_parse(o.iwconfig)) << o.iwconfig;
  EXPECT_EQ(0, Wifi_signal_parse(nullptr));
}

TEST(WifiModuleApi, AccessPointSsidFromTheMacAddress) {
  TempBoardRoot root;
  ASSERT_NE(nullptr, Bell_data_create());
  ConfigPara defaults{};
  Config_para_defaults(&defaults);
  // Puts a known SSID into the configuration, different from those derived below, so each good
  // address counts as a change and must request a save.
  Config_para_update([&](ConfigPara& c) {
    c = defaults;
    std::snprintf(c.network.wifi_ap_ssid, sizeof c.network.wifi_ap_ssid, "Homevista-123456");
  });
  Bell_cfgSave_take();
  // The suffix is the last three octets of the first line with the colons dropped and the letter
  // case kept: 44:55-style pairs such as 33:44:5A become 33445A. An address of five octets, or an
  // empty file, fails and leaves the destination empty.
  struct {
    const char* file;
    int result;
    const char* ssid;
  } cases[] = {
      {"aa:bb:cc:dd:ee:ff\n", 0, "Homevista-ddeeff"},
      {"00:11:22:33:44:5A\nsecond line\n", 0, "Homevista-33445A"},
      {"aa:bb:cc:dd:ee", -1, ""},
      {"", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    root.write("/sys/class/addr_mgt/addr_wifi", c.file);
    char dest[33] = {0};
    // Clears the pending save request, so that a request seen after the call can only come from
    // this case.
    Bell_cfgSave_take();
    EXPECT_EQ(c.result, Wifi_get_ap_ssid(dest));
    EXPECT_STREQ(c.ssid, dest);
    ConfigPara now{};
    Config_para_copy(&now);
    if (c.result == 0) {
      EXPECT_STREQ(c.ssid, now.network.wifi_ap_ssid);
      EXPECT_EQ(1, Bell_cfgSave_get()) << "a save was requested";
      // The same SSID again changes nothing and asks for no save.
      Bell_cfgSave_take();
      std::memset(dest, 0, sizeof dest);
      EXPECT_EQ(0, Wifi_get_ap_ssid(dest));
      EXPECT_EQ(0, Bell_cfgSave_get());
    }
  }
  EXPECT_EQ(-1, Wifi_get_ap_ssid(nullptr));
  Bell_data_destroy();
}

class WifiModule : public ::testing::Test {
 protected:
  // GoogleTest runs TearDown even when SetUp skips, so the stop calls there also run with no
  // module created.
  void SetUp() override {
    log_ = std::make_unique<nettest::LogCapture>();
    std::string why = nettest::private_network();
    if (!why.empty()) GTEST_SKIP() << "no private network: " << why;
    services_fake_reset();
  }
  // Prepares the board with the peer's rules before the command thread exists, so the first
  // command already finds a supplicant to talk to. The board's setup returns an empty string on
  // success and otherwise the text that the assertion prints.
  void start(const std::string& rules) {
    ASSERT_EQ("", board_.setup(rules));
    ASSERT_EQ(0, Wifi_thread_create());
  }
  // Waits for the mode and for the log line, because mode 1 alone does not prove a complete start:
  // it is also reached when the scan gives no results, and then the line is missing.
  void enable() {
    ASSERT_EQ(0, Wifi_cmd_send(CMD_STA_ENABLE));
    ASSERT_TRUE(eventually([] { return Wifi_mode_get() == 1; }, 20)) << log_->text();
    ASSERT_TRUE(log_->wait_for("sta start success", 1, 10)) << log_->text();
  }
  void TearDown() override {
    Wifi_thread_destory();
    WIFI_sta_stop();  // also after a disconnect left station mode running
    // The capture goes last, so it is still in place while the thread and the station shut down.
    log_.reset();
  }

  nettest::WifiBoard board_;
  std::unique_ptr<nettest::LogCapture> log_;
};

TEST_F(WifiModule, ConnectReachesThePeerAndLeasesWlan0) {
  start(nettest::station_rules());
  ASSERT_GT(board_.peer_->dhcp_server("wlan0p", "10.34.0", nettest::kWlanPeer), 0);
  // Removes any address wlan0 already has, so that the one found after connecting must come from
  // the lease.
  sh("ip -4 addr flush dev wlan0");
  enable();
  ASSERT_EQ(0, Wifi_connect_cmd_add("home", "secret-pass"));
  ASSERT_TRUE(eventually([] { return Wifi_connect_state_get() == 1; }, 20)) << log_->text();
  // The SSID travels as hex (686f6d65 is "home") and the pass phrase in quotes. The extra
  // backslashes match the JSON form in which the peer's commands are compared.
  EXPECT_TRUE(board_.peer_saw("\"SET_NETWORK 0 ssid 686f6d65\""));
  EXPECT_TRUE(board_.peer_saw("\"SET_NETWORK 0 psk \\\"secret-pass\\\"\""));
  EXPECT_TRUE(eventually([] { return services_fake_station_status() == 5; }, 5));
  ASSERT_TRUE(eventually([] { return Wifi_dhcp_flag_get() == 1; }, 20)) << log_->text();
  EXPECT_NE(std::string::npos, sh("ip -4 -o addr show dev wlan0").find("inet 10.34.0.1"));
  // The same line as in the percent table: (100 - 50) * 100 / 61 = 81, rounded down.
  EXPECT_EQ(81, Wifi_rssi_get()) << "-50 dBm from the matched network";
  EXPECT_EQ(std::string::npos, log_->text().find("secret-pass")) << "no pass phrase in the log";

  // A disconnected event clears the state and the DHCP flag.
  ASSERT_EQ(0, Wifi_cmd_send(CMD_STA_DISCONNECT));
  ASSERT_TRUE(eventually([] { return Wifi_connect_state_get() == 0; }, 10));
  EXPECT_TRUE(eventually([] { return Wifi_dhcp_flag_get() == 0 && Wifi_mode_get() == 0; }, 5));
  EXPECT_TRUE(eventually([] { return services_fake_station_status() == 4; }, 5));
}

TEST_F(WifiModule, DisconnectEndsARunningConnectLoop) {
  start(nettest::station_rules());
  enable();
  // A network the scan never finds: the loop fails and waits 5 s per try.
  ASSERT_EQ(0, Wifi_connect_cmd_add("elsewhere", "secret-pass"));
  ASSERT_TRUE(log_->wait_for("wifi tray connect 0", 1, 20)) << log_->text();
  ASSERT_EQ(0, Wifi_cmd_send(CMD_STA_DISCONNECT));
  // The limit of 4 s is shorter than the 5 s pause between tries, so the command has to cut the
  // pause short to be handled in time.
  ASSERT_TRUE(log_->wait_for("cmd_data.cmd=6", 1, 4)) << "the loop did not end: " << log_->text();
  EXPECT_EQ(std::string::npos, log_->text().find("wifi tray connect 1"));
  EXPECT_TRUE(eventually([] { return Wifi_mode_get() == 0; }, 5));
  // A connect posted after the disconnect runs again.
  ASSERT_EQ(0, Wifi_cmd_send(CMD_STA_ENABLE));
  ASSERT_TRUE(eventually([] { return Wifi_mode_get() == 1; }, 20));
  ASSERT_EQ(0, Wifi_connect_cmd_add("home", "secret-pass"));
  EXPECT_TRUE(eventually([] { return Wifi_connect_state_get() == 1; }, 20)) << log_->text();
}

TEST_F(WifiModule, UnloadTakesTheLinkDownAndKeepsTheMode) {
  start(nettest::station_rules());
  enable();
  ASSERT_EQ(0, Wifi_cmd_send(CMD_WIFI_UNLOAD));
  // The log line shows that the command was picked up. Polling the busy flag straight after the
  // send could read 0 before the work had begun.
  ASSERT_TRUE(log_->wait_for("wifi unload", 1, 5));
  ASSERT_TRUE(eventually([] { return Wifi_busy_get() == 0; }, 10));
  EXPECT_EQ(1, Wifi_mode_get());
  std::string link = sh("ip -o link show wlan0");
  // Looks only at the flags between < and >, since "state UP" can also stand later in the line.
  // LOWER_UP contains the text as well and would fail the check.
  EXPECT_EQ(std::string::npos, link.substr(link.find('<'), link.find('>') - link.find('<')).find("UP"))
      << link;
}

TEST_F(WifiModule, ScanWithoutResultsDoesNotBlockLaterCommands) {
  start(nettest::station_rules(false));
  // Bounds the wait for scan results, which these rules never deliver, so the enable gives up and
  // the mode changes within the 20 s allowed below.
  WIFI_scan_wait_limit_set(1500);
  ASSERT_EQ(0, Wifi_cmd_send(CMD_STA_ENABLE));
  ASSERT_TRUE(eventually([] { return Wifi_mode_get() == 1; }, 20)) << log_->text();
  EXPECT_NE(std::string::npos, log_->text().find("scan results not ready"));
  EXPECT_EQ(std::string::npos, log_->text().find("sta start success"));
  // The disable is queued behind the enable, so its effect shows that the command thread came out
  // of the scan wait.
  ASSERT_EQ(0, Wifi_cmd_send(CMD_STA_DISABLE));
  EXPECT_TRUE(eventually([] { return Wifi_mode_get() == 0; }, 10)) << log_->text();
}

TEST_F(WifiModule, QueriesAnswerWhileTheLeaseIsAwaited) {
  start(nettest::station_rules());
  net_dhcp_poll_budget_set(0);  // the full minute: no server answers
  enable();
  ASSERT_EQ(0, Wifi_connect_cmd_add("home", "secret-pass"));
  ASSERT_TRUE(eventually([] { return net_dhcp_running("wlan0") == 1; }, 20)) << log_->text();
  // The connected event and the lease wait are under way: every query
  // answers at once, from another thread.
  auto answer = std::async(std::launch::async, [] {
    // Packs both answers into one number: 11 means mode 1 and connect state 1.
    return Wifi_mode_get() + 10 * Wifi_connect_state_get();
  });
  // If a query hangs, the assertion fails after 2 s, but the future's destructor still blocks
  // until the query returns.
  ASSERT_EQ(std::future_status::ready, answer.wait_for(std::chrono::seconds(2)))
      << "a query waited for the lease";
  EXPECT_EQ(11, answer.get());
  EXPECT_EQ(0, Wifi_dhcp_flag_get());
  // Destroying the module ends the lease wait rather than sitting it out.
  auto t0 = std::chrono::steady_clock::now();
  // TearDown destroys the module again, so a second destroy has to be accepted.
  Wifi_thread_destory();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(-1, Wifi_dhcp_flag_get()) << "the module is gone";
}

TEST_F(WifiModule, ConnectedEventLeavesTheLeaseToTheCommandThread) {
  start(nettest::station_rules());
  // 25 polls in 5 s make one poll every 200 ms.
  net_dhcp_poll_budget_set(25);  // 5 s without a server
  // The supplicant joined on its own (no connect loop runs): the station
  // library's event thread reports it and goes back to its events.
  auto event = std::async(std::launch::async, [] { wpa_event_callback(3, nullptr); });
  ASSERT_EQ(std::future_status::ready, event.wait_for(std::chrono::seconds(2)))
      << "the event thread waited for the lease";
  ASSERT_TRUE(eventually([] { return net_dhcp_running("wlan0") == 1; }, 20)) << log_->text();
  auto answer = std::async(std::launch::async, [] {
    return Wifi_mode_get() + 10 * Wifi_connect_state_get();
  });
  ASSERT_EQ(std::future_status::ready, answer.wait_for(std::chrono::seconds(2)))
      << "a query waited for the lease";
  // Connect state 1 with mode 0: the event alone marks the station connected, and nobody enabled
  // station mode here.
  EXPECT_EQ(10, answer.get());
  EXPECT_TRUE(log_->wait_for("cmd_data.cmd=100", 1, 5)) << "the lease wait runs on the command thread";
}

}  // namespace

namespace {

// Start-up's network bring-up: station mode by cloud_cfg and the cable.
TEST(NetworkBringUp, StationModeByCloudSettingAndCable) {
  std::string why = nettest::private_network();
  if (!why.empty()) GTEST_SKIP() << "no private network: " << why;
  // With cloud_cfg 0 the station starts even with a cable and an address. With 1 it starts only
  // when eth0 has neither carrier nor address, as either one is enough to keep it off. With 2 it
  // stays off in the case tried.
  struct Case {
    int cloud_cfg;
    int carrier;
    bool address;
    bool enabled;
  } cases[] = {
      {0, 1, true, true}, {1, 1, false, false}, {1, 0, true, false}, {1, 0, false, true},
      {2, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cloud_cfg) + " " + std::to_string(c.carrier) + " " +
                 std::to_string(c.address));
    TempBoardRoot root;
    root.write("/sys/devices/platform/soc/5020000.eth/net/eth0/carrier",
               c.carrier ? "1\n" : "0\n");
    // The network namespace outlives each case, so an address added for the previous one has to go
    // first.
    sh("ip -4 addr flush dev eth0");
    if (c.address) sh(std::string("ip addr add ") + nettest::kEthIp + "/24 dev eth0");
    ConfigPara defaults{};
    Config_para_defaults(&defaults);
    Config_para_update([&](ConfigPara& p) {
      p = defaults;
      p.network.pairing_mode = 0;
      p.network.cloud_cfg = c.cloud_cfg;
    });
    // A new capture per case keeps the lines of earlier cases out of the searches below.
    nettest::LogCapture log;
    EXPECT_EQ(0, Chimex_network_init());
    EXPECT_EQ(c.enabled ? 1 : 0, Wifi_mode_get());
    // The escape character that follows the number in the log ends the match, so cmd=1 is not
    // found inside cmd=10 or cmd=100.
    EXPECT_EQ(c.enabled, log.text().find("cmd_data->cmd=1\x1b") != std::string::npos);
    // The DHCP client for eth0 is expected in every case, also without a carrier.
    EXPECT_NE(std::string::npos, log.text().find("udhcpc -i eth0 -p /var/run/udhcpc-eth0.pid"));
    // Both stops run inside the loop, so the next case starts with neither thread nor station left
    // over.
    Wifi_thread_destory();
    WIFI_sta_stop();
  }
}

}  // namespace
