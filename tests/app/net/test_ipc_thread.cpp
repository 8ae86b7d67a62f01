// The network supervision thread with the placeholder camera layer: cable
// changes against busybox udhcpd in the peer namespace and the fake
// supplicant, and the nightly silent reboot judged on the board's clock
// (offsets, never hours of waiting) and by what reached the board root.
#include <gtest/gtest.h>
#include <time.h>

#include <memory>
#include <string>

#include "app/bell_state.h"
#include "app/config.h"
#include "app/ipc_thread.h"
#include "app/wifi_proc.h"
#include "board/clock.h"
#include "board/system.h"
#include "services/fake.h"
#include "wifi_module_support.h"

namespace {

using nettest::eventually;
using nettest::sh;

class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<nettest::LogCapture>();
    std::string why = nettest::private_network();
    if (!why.empty()) GTEST_SKIP() << "no private network: " << why;
    ASSERT_EQ("", board_.setup(nettest::station_rules()));
    services_fake_reset();
    services_fake_set_result("ipc_init", 0);
    board_.root_.write("/mnt/UDISK/.keep", "");
    ASSERT_EQ(0, Config_para_init());
    bell_ = Bell_data_create();
    ASSERT_NE(nullptr, bell_);
    board::set_reboot_handler([this](int) { ++reboots_; });
    Ipc_check_host_set(nettest::kEthPeer);
    carrier(0);
    ASSERT_EQ(0, Wifi_thread_create());
  }
  void TearDown() override {
    ipc_thread_destroy();
    Wifi_thread_destory();
    WIFI_sta_stop();
    Ipc_check_host_set(nullptr);
    board::set_reboot_handler(nullptr);
    board::clock_set_realtime_offset(0);
    board::clock_set_monotonic_offset(0);
    Bell_data_destroy();
    log_.reset();
  }
  // The board's Ethernet carrier node, as the kernel shows a cable.
  void carrier(int on) {
    board_.root_.write("/sys/devices/platform/soc/5020000.eth/net/eth0/carrier",
                       on ? "1\n" : "0\n");
  }
  // Plugs or pulls the cable at the network's end: the peer's end of eth0
  // goes up or down, and once the kernel shows the change on eth0 the
  // board's carrier node says so too.
  void cable(bool plugged) {
    board_.peer_->in(std::string("ip link set eth0p ") + (plugged ? "up" : "down"));
    auto no_carrier = [] { return sh("ip -o link show dev eth0").find("NO-CARRIER") != std::string::npos; };
    ASSERT_TRUE(eventually([&] { return no_carrier() != plugged; }, 5)) << sh("ip -o link show dev eth0");
    carrier(plugged ? 1 : 0);
  }
  std::string root_file(const std::string& board) { return board_.root_.read(board); }
  int posted(int cmd) {
    std::string needle = "cmd_data->cmd=" + std::to_string(cmd) + "\x1b";
    std::string t = log_->text();
    int n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }
  // On Wi-Fi with a wlan0 lease, then a working cable: the thread moves to
  // Ethernet.
  // Without `station` the device starts with Wi-Fi off.
  void on_wifi_then_cable(bool station = true) {
    ASSERT_GT(board_.peer_->dhcp_server("eth0p", "10.33.0", nettest::kEthPeer), 0);
    ASSERT_GT(board_.peer_->dhcp_server("wlan0p", "10.34.0", nettest::kWlanPeer), 0);
    sh("ip -4 addr flush dev eth0; ip -4 addr flush dev wlan0");
    if (station) {
      ASSERT_EQ(0, Wifi_cmd_send(CMD_STA_ENABLE));
      ASSERT_TRUE(eventually([] { return Wifi_mode_get() == 1; }, 20)) << log_->text();
      ASSERT_EQ(0, net_dhcp_start("wlan0"));
    }
    carrier(1);
    ASSERT_EQ(0, ipc_thread_create(bell_));
    ASSERT_TRUE(eventually([this] { return posted(CMD_STA_DISABLE) == 1; }, 20)) << log_->text();
    ASSERT_TRUE(eventually([] { return Wifi_mode_get() == 0; }, 20)) << log_->text();
    EXPECT_TRUE(eventually([] { return net_dhcp_running("wlan0") == 0; }, 5));
    EXPECT_NE(std::string::npos, sh("ip -4 -o addr show dev eth0").find("inet 10.33.0.1"));
    EXPECT_EQ(1, net_dhcp_running("eth0"));
  }

  nettest::WifiBoard board_;
  std::unique_ptr<nettest::LogCapture> log_;
  bell_data* bell_ = nullptr;
  std::atomic<int> reboots_{0};
};

TEST_F(Supervision, ShortCablePullIsWaitedOut) {
  on_wifi_then_cable();
  cable(false);
  sleep(5);
  cable(true);
  ASSERT_TRUE(log_->wait_for(" ->1\x1b", 1, 15)) << log_->text();
  std::string t = log_->text();
  size_t p = t.find("try_times:");
  int back = std::stoi(t.substr(p + 10));
  EXPECT_GT(back, 0);
  EXPECT_LT(back, 150);
  EXPECT_NE(std::string::npos, t.find("try_times:" + std::to_string(back) + " ->1"));
  // The lease is renewed and the check repeated; Wi-Fi stays off.
  EXPECT_TRUE(eventually([this] { return posted(CMD_STA_DISABLE) == 2; }, 10)) << log_->text();
  EXPECT_EQ(1, posted(CMD_STA_ENABLE)) << "only the test's own";
  EXPECT_EQ(0, Wifi_mode_get());
}

TEST_F(Supervision, CableGoneForGoodBringsTheSavedNetworkBack) {
  services_fake_set_saved_ap("home", "secret-pass");
  on_wifi_then_cable();
  cable(false);
  ASSERT_TRUE(log_->wait_for("try_times:150 ->0", 1, 30)) << log_->text();
  ASSERT_TRUE(eventually([] { return Wifi_connect_state_get() == 1; }, 20)) << log_->text();
  EXPECT_EQ(2, posted(CMD_STA_ENABLE)) << "the test's own and the thread's";
  EXPECT_TRUE(board_.peer_saw("\"SET_NETWORK 0 ssid 686f6d65\""));
  // The eth0 lease was given back (SIGUSR2: the client deconfigures eth0).
  EXPECT_TRUE(eventually(
      [] { return sh("ip -4 -o addr show dev eth0").find("inet ") == std::string::npos; }, 5));
  EXPECT_TRUE(eventually([] { return Wifi_dhcp_flag_get() == 1; }, 20)) << log_->text();
  EXPECT_NE(std::string::npos, sh("ip -4 -o addr show dev wlan0").find("inet 10.34.0.1"));
  EXPECT_EQ(std::string::npos, log_->text().find("secret-pass"));
}

TEST_F(Supervision, CableWithoutAnAnswerToTheCheckKeepsWifi) {
  ASSERT_GT(board_.peer_->dhcp_server("eth0p", "10.33.0", nettest::kEthPeer), 0);
  sh("ip -4 addr flush dev eth0");
  ASSERT_EQ(0, Wifi_cmd_send(CMD_STA_ENABLE));
  ASSERT_TRUE(eventually([] { return Wifi_mode_get() == 1; }, 20)) << log_->text();
  Ipc_check_host_set("10.33.0.77");  // nobody there
  carrier(1);
  ASSERT_EQ(0, ipc_thread_create(bell_));
  ASSERT_TRUE(eventually([] { return net_dhcp_running("eth0") == 1; }, 10)) << log_->text();
  // Two passes, each with a check nobody answered.
  ASSERT_TRUE(eventually([] { return services_fake_calls("ipc_mqtt_status").size() >= 2; }, 30));
  EXPECT_EQ(0, posted(CMD_STA_DISABLE));
  EXPECT_EQ(1, Wifi_mode_get());
  // The check runs again on a later pass: once it is answered, Ethernet
  // takes over without a new cable.
  Ipc_check_host_set(nettest::kEthPeer);
  EXPECT_TRUE(eventually([this] { return posted(CMD_STA_DISABLE) == 1; }, 20)) << log_->text();
  EXPECT_TRUE(eventually([] { return Wifi_mode_get() == 0; }, 20));
}

TEST_F(Supervision, CableGoneWithoutASavedNetworkChangesNothing) {
  on_wifi_then_cable(false);
  cable(false);
  ASSERT_TRUE(log_->wait_for("try_times:150 ->0", 1, 30)) << log_->text();
  EXPECT_TRUE(log_->wait_for("wifi_hal_get_saved_ap", 1, 5)) << log_->text();
  EXPECT_EQ(0, posted(CMD_STA_ENABLE));
  EXPECT_EQ(1, posted(CMD_STA_DISABLE));
  EXPECT_EQ(0, Wifi_mode_get());
  EXPECT_EQ(1, net_dhcp_running("eth0")) << "the eth0 client is left alone";
}

// Silent reboot: the board clock placed at `hh:mm` today (a date not before
// the build), `uptime` seconds after boot, cloud time synced unless the
// case says otherwise.
class NightlyReboot : public Supervision {
 protected:
  void at(int hh, int mm, int64_t uptime = 4 * 3600) {
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = 0;
    board::clock_set_realtime(static_cast<int64_t>(mktime(&tm)));
    struct timespec up {};
    clock_gettime(CLOCK_MONOTONIC_RAW, &up);
    board::clock_set_monotonic_offset(uptime - static_cast<int64_t>(up.tv_sec));
    services_fake_set_result("ipc_mqtt_status", 1);
    services_fake_set_result("ipc_sync_time", sync_fails_ ? -1 : 0);
    // Station mode on: the thread does not wait for the network at start.
    ASSERT_EQ(0, Wifi_cmd_send(CMD_STA_ENABLE));
    ASSERT_TRUE(eventually([] { return Wifi_mode_get() == 1; }, 20));
    Config_ring_vol_set(3);
    ASSERT_EQ(0, ipc_thread_create(bell_));
  }
  size_t passes() { return services_fake_calls("ipc_sync_time").size(); }
  bool sync_fails_ = false;
};

TEST_F(NightlyReboot, IdleDeviceRebootsSilentlyWithinFivePasses) {
  at(3, 45);
  ASSERT_TRUE(log_->wait_for("Silense reboot", 1, 15)) << log_->text();
  EXPECT_LE(passes(), 5u);
  ASSERT_TRUE(eventually([this] { return reboots_.load() == 1; }, 15));
  EXPECT_EQ("silence", root_file("/keystore/Doorbell"));
  EXPECT_NE(std::string::npos, root_file("/run/reboot").find("reboot"));
  EXPECT_NE(std::string::npos, root_file("/mnt/UDISK/config.cfg").find("ring_vol=3"));
  EXPECT_EQ(1, Bell_reboot_get());
  EXPECT_EQ(1u, services_fake_calls("ipc_md_stop").size());
}

// One condition of the nightly reboot missing at a time: no reboot.
struct QuietNight {
  const char* name;
  int hh, mm;
  int64_t uptime;
  int viewers, sd_recording, call;
  bool sync_fails;
};

class NightlyRebootHeldBack : public NightlyReboot, public ::testing::WithParamInterface<QuietNight> {};

TEST_P(NightlyRebootHeldBack, NoReboot) {
  const QuietNight& c = GetParam();
  services_fake_set_result("ipc_client_count", c.viewers);
  services_fake_set_result("ipc_local_rec_status", c.sd_recording);
  sync_fails_ = c.sync_fails;
  Bell_callState_set(c.call);
  at(c.hh, c.mm, c.uptime);
  ASSERT_TRUE(eventually([this] { return passes() >= 6; }, 20));
  EXPECT_EQ(0, reboots_.load());
  EXPECT_EQ(std::string::npos, log_->text().find("Silense reboot"));
  EXPECT_EQ(0, Bell_reboot_get());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NightlyRebootHeldBack,
    ::testing::Values(QuietNight{"at_four", 4, 0, 4 * 3600, 0, 0, 0, false},
                      QuietNight{"a_viewer", 3, 45, 4 * 3600, 1, 0, 0, false},
                      QuietNight{"up_two_hours", 3, 45, 2 * 3600, 0, 0, 0, false},
                      QuietNight{"clock_never_synced", 3, 45, 4 * 3600, 0, 0, 0, true},
                      QuietNight{"sd_recording", 3, 45, 4 * 3600, 0, 1, 0, false},
                      QuietNight{"in_a_call", 3, 45, 4 * 3600, 0, 0, 1, false}),
    [](const ::testing::TestParamInfo<QuietNight>& i) { return std::string(i.param.name); });

}  // namespace
