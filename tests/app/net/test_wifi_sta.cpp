// The Wi-Fi station library over a real wpa_supplicant (wired driver on the
// wlan0 end of a veth pair) in a private network namespace, started through
// the simulated board's driver script and supplicant shims.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/wifi_sta.h"
#include "board/path.h"
#include "board/run.h"
#include "board_root_fixture.h"
#include "net_test_support.h"

namespace {

using nettest::EventRecorder;
using nettest::sh;

// Supplicant processes the board's runner has running.
std::vector<pid_t> supplicants() {
  std::vector<pid_t> out;
  for (pid_t pid : board_children()) {
    // The arguments in cmdline are separated by NUL bytes, which reading through iterators keeps
    // in the string, so the search covers the whole command line. A process that has gone yields
    // empty text and is not counted.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd.find("wpa_supplicant") != std::string::npos) out.push_back(pid);
  }
  return out;
}

// Returns -1 when the pid file cannot be opened, because the failed read leaves the starting value
// in place.
pid_t pid_file_pid(const TempBoardRoot& root) {
  std::ifstream in(root / "var/run/wpa_supplicant.pid");
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// Each test begins with the library fully up: driver loaded, one supplicant running, callback
// registered and event thread started. Tests may stop or close parts themselves, and TearDown then
// repeats those calls.
class WifiSta : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<nettest::LogCapture>();
    std::string why = nettest::private_network();
    if (!why.empty()) GTEST_SKIP() << "no private network: " << why;
    if (access("/usr/sbin/wpa_supplicant", X_OK) != 0 && access("/sbin/wpa_supplicant", X_OK) != 0)
      FAIL() << "wpa_supplicant missing (scripts/setup installs wpasupplicant)";
    namespace fs = std::filesystem;
    std::string shims = nettest::source_dir() + "/board/sim/shims/";
    fs::create_directories(root_ / "etc/firmware/8189ftv");
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "var/run/wpa_supplicant");
    fs::copy_file(shims + "sta_ctrl.sh", root_ / "etc/firmware/sta_ctrl.sh");
    fs::copy_file(shims + "wpa_supplicant", root_ / "bin/wpa_supplicant");
    // The board's killall, recording its calls: the library must never use it.
    std::ofstream(root_ / "bin/killall")
        << "#!/bin/sh\necho \"killall $*\" >>\"" << root_ / "run/shims.log" << "\"\n";
    // The temporary stream closed the script at the end of its statement, and a new file is not
    // executable until its mode is set.
    fs::permissions(root_ / "bin/killall", fs::perms::owner_all);
    fs::create_directories(root_ / "run");
    // Saved configuration lets a test read back exactly what was set.
    std::ofstream(root_ / "var/run/wpa_supplicant/wpa.conf")
        << "ctrl_interface=" << root_ / "var/run/wpa_supplicant" << "\nupdate_config=1\n";
    // Set before the first library call, so that TearDown also cleans up when one of the
    // assertions below stops SetUp halfway. A skipped test never gets here, and TearDown then
    // leaves the library alone.
    started_ = true;
    ASSERT_EQ(0, wifi_sta_init());
    ASSERT_EQ(0, wifi_sta_open("wlan0"));
    // The library gets a bare pointer to events_, so TearDown unregisters the callback before the
    // members are destroyed.
    ASSERT_EQ(0, wifi_sta_register_eventcall("wlan0", &EventRecorder::callback, &events_));
    ASSERT_EQ(0, wifi_sta_start("wlan0"));
  }
  void TearDown() override {
    if (!started_) return;
    // Takes things down in the reverse order of SetUp: event thread, callback, supplicant, then
    // driver.
    wifi_sta_stop("wlan0");
    wifi_sta_unregister_eventcall("wlan0");
    wifi_sta_close("wlan0");
    wifi_sta_exit();
    log_.reset();
  }

  // Another control client, as an operator's wpa_cli.
  std::string cli(const std::string& args) {
    // -p names the directory of the control sockets under the temporary root, and -i picks the
    // wlan0 socket in it.
    return sh("wpa_cli -p " + root_ / "var/run/wpa_supplicant" + " -i wlan0 " + args);
  }

  // Security 0 means no key, and the zeroed structure leaves the pass phrase empty.
  wifi_ap_info open_network(const char* ssid) {
    wifi_ap_info ap{};
    std::snprintf(ap.ssid, sizeof ap.ssid, "%s", ssid);
    ap.security = 0;
    return ap;
  }

  // Declared first and so destroyed last: the files remain until the capture and the recorder are
  // gone.
  TempBoardRoot root_;
  std::unique_ptr<nettest::LogCapture> log_;
  EventRecorder events_;
  bool started_ = false;
};

TEST_F(WifiSta, OneSupplicantReportsConnectAndDisconnect) {
  std::ifstream wireless(root_ / "proc/net/wireless");
  std::string text((std::istreambuf_iterator<char>(wireless)), {});
  EXPECT_NE(std::string::npos, text.find(" wlan0: ")) << text;
  char ifname[16] = {};
  EXPECT_EQ(0, getWifiIfname(ifname));
  EXPECT_STREQ("wlan0", ifname);

  // A second open succeeds without starting another process, as the count of one supplicant below
  // shows.
  EXPECT_EQ(0, wifi_sta_open("wlan0")) << "a second open";
  auto running = supplicants();
  ASSERT_EQ(1u, running.size());
  EXPECT_EQ(running[0], pid_file_pid(root_));
  EXPECT_EQ(0, wifi_sta_start("wlan0")) << "a second start";

  // The event thread attaches on its own time. A connect sent earlier could complete before anyone
  // listens, and its event would be lost.
  ASSERT_TRUE(log_->wait_for("Attached to /var/run/wpa_supplicant/wlan0", 1, 10));
  wifi_ap_info ap = open_network("my net");
  ASSERT_EQ(0, wifi_sta_connect("wlan0", &ap));
  ASSERT_TRUE(events_.wait_for(WIFI_EVENT_CONNECTED, 1, 10));
  EXPECT_NE(std::string::npos, cli("status").find("wpa_state=COMPLETED"));
  EXPECT_EQ("\"my net\"", cli("get_network 0 ssid"));

  ASSERT_EQ(0, wifi_sta_disconnect("wlan0"));
  ASSERT_TRUE(events_.wait_for(WIFI_EVENT_DISCONNECTED, 1, 10));
  // Cuts off the header line; nothing after it means the supplicant holds no network.
  EXPECT_EQ("", cli("list_networks").substr(cli("list_networks").find('\n') + 1))
      << "the network was removed";

  ASSERT_EQ(0, wifi_sta_stop("wlan0"));
  // Read without waiting, so the thread's last event must be delivered before the stop returns,
  // and only once.
  EXPECT_EQ(1, events_.count(WIFI_EVENT_THREAD_END));
  ASSERT_EQ(0, wifi_sta_close("wlan0"));
  EXPECT_TRUE(supplicants().empty());
  // Closing ends the process and removes its pid file, while the wireless list and the driver last
  // until the exit call.
  EXPECT_FALSE(std::filesystem::exists(root_ / "var/run/wpa_supplicant.pid"));
  ASSERT_EQ(0, wifi_sta_exit());
  EXPECT_FALSE(std::filesystem::exists(root_ / "proc/net/wireless"));
  EXPECT_NE(std::string::npos,
            sh("cat " + root_ / "run/shims.log").find("sta_ctrl.sh 8189ftv unload"));
}

TEST_F(WifiSta, EventThreadReattachesToARestartedSupplicant) {
  const char* attached = "Attached to /var/run/wpa_supplicant/wlan0";
  ASSERT_TRUE(log_->wait_for(attached, 1, 10));
  wifi_ap_info ap = open_network("hall");
  ASSERT_EQ(0, wifi_sta_connect("wlan0", &ap));
  ASSERT_TRUE(events_.wait_for(WIFI_EVENT_CONNECTED, 1, 10));

  // The supplicant dies without a word; the library starts a new one.
  pid_t old = pid_file_pid(root_);
  // SIGKILL gives the supplicant no chance to send its terminating event or to tidy up, so the
  // library has to notice the loss by itself.
  ASSERT_EQ(0, board_signal(old, SIGKILL));
  // The event thread is not stopped around the close and open, so it must find the new control
  // socket without a new start call.
  ASSERT_EQ(0, wifi_sta_close("wlan0"));
  ASSERT_EQ(0, wifi_sta_open("wlan0"));
  EXPECT_NE(old, pid_file_pid(root_));
  // Counts run from SetUp on, so the second attach is number 2, and so is the second connected
  // event below.
  ASSERT_TRUE(log_->wait_for(attached, 2, 15)) << "the event thread never came back";

  // The first network was never saved to the configuration file, so the new supplicant knows
  // nothing of it and needs the connect again.
  ASSERT_EQ(0, wifi_sta_connect("wlan0", &ap));
  EXPECT_TRUE(events_.wait_for(WIFI_EVENT_CONNECTED, 2, 15))
      << "no event from the new supplicant";
}

TEST_F(WifiSta, NetworkSettingsReachTheSupplicantAsSet) {
  // Printable SSIDs are shown in quotes, with an inner quote left as it is. One with a newline is
  // shown in hex: 74776f is "two", 0a the newline and 6c696e6573 "lines". A key of 64 hex digits
  // is saved without quotes as a raw key, a pass phrase with them.
  struct Case {
    const char* ssid;
    int security;
    const char* secret;
    const char* shown_ssid;  // GET_NETWORK's answer
    const char* saved_ssid;  // as the supplicant writes it to its file
    const char* saved_key;
  } cases[] = {
      {"my net", 3, "secret-pass", "\"my net\"", "ssid=\"my net\"", "psk=\"secret-pass\""},
      {"quote\"d", 3, "with \"quote\" ok", "\"quote\"d\"", "ssid=\"quote\"d\"",
       "psk=\"with \"quote\" ok\""},
      {"two\nlines", 3, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       "74776f0a6c696e6573", "ssid=74776f0a6c696e6573",
       "psk=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"wep", 1, "abcde", "\"wep\"", "ssid=\"wep\"", "wep_key0=\"abcde\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ssid);
    wifi_ap_info ap{};
    std::snprintf(ap.ssid, sizeof ap.ssid, "%s", c.ssid);
    std::snprintf(ap.passwd, sizeof ap.passwd, "%s", c.secret);
    ap.security = c.security;
    ASSERT_EQ(0, wifi_sta_connect("wlan0", &ap));
    // The one network: "network id / ssid / ..." header, then its line.
    std::string list = cli("list_networks");
    // Skips the header and takes the text up to the first tab, so a line "0\tmy net\tany" gives
    // "0".
    std::string id = list.substr(list.find('\n') + 1);
    id = id.substr(0, id.find('\t'));
    EXPECT_EQ(c.shown_ssid, cli("get_network " + id + " ssid"));
    // The supplicant answers "*" instead of showing a key that is set, and FAIL when none is, as
    // for the WEP network.
    EXPECT_EQ(c.security == 3 ? "*" : "FAIL\n", cli("get_network " + id + " psk"))
        << "a pass phrase is set only for PSK";
    // Saving works because SetUp wrote update_config=1 into the configuration.
    ASSERT_EQ("OK\n", cli("save_config"));
    std::ifstream in(root_ / "var/run/wpa_supplicant/wpa.conf");
    std::string saved((std::istreambuf_iterator<char>(in)), {});
    // The leading tab and the final newline make this a match of a whole line, so a value with
    // extra text at either end fails.
    EXPECT_NE(std::string::npos, saved.find(std::string("\t") + c.saved_ssid + "\n")) << saved;
    EXPECT_NE(std::string::npos, saved.find(std::string("\t") + c.saved_key + "\n")) << saved;
    // Removes the network, so the next case again finds exactly one in the list.
    ASSERT_EQ(0, wifi_sta_disconnect("wlan0"));
  }
}

TEST_F(WifiSta, StopsOnlyItsOwnSupplicant) {
  // A supplicant on another interface that this library did not start.
  sh("ip link add wlan1 type veth peer name wlan1p && ip link set wlan1 up");
  // A control directory of its own keeps this supplicant apart from the library's sockets.
  std::string other_ctrl = root_ / "other_ctrl";
  std::ofstream(root_ / "other.conf") << "ctrl_interface=" << other_ctrl << "\n";
  // Started through the same runner as the library's supplicant, so it appears among the same
  // children, and only its pid tells it apart.
  pid_t other = board_spawn({"wpa_supplicant", "-Dwired", "-i", "wlan1", "-c",
                             root_ / "other.conf"});
  ASSERT_GT(other, 0);
  // Waits up to 200 * 10 ms = 2 s for the control socket, the sign that the other supplicant is
  // up.
  for (int i = 0; i < 200 && !std::filesystem::exists(other_ctrl + "/wlan1"); ++i)
    usleep(10000);

  ASSERT_EQ(0, wifi_sta_close("wlan0"));
  wifi_sta_exit();
  ASSERT_EQ(0, wifi_sta_init()) << "init again with one supplicant still running elsewhere";
  auto alive = board_children();
  EXPECT_NE(alive.end(), std::find(alive.begin(), alive.end(), other));
  EXPECT_EQ(1u, supplicants().size()) << "only the bystander runs";
  EXPECT_EQ(std::string::npos, sh("cat " + root_ / "run/shims.log").find("killall"));
  board_signal(other, SIGTERM);
  // Gives the process up to 3 s to end before its interface is deleted.
  for (int i = 0; i < 300 && !supplicants().empty(); ++i) usleep(10000);
  sh("ip link del wlan1");
}

}  // namespace
