// Fixture pieces of the Wi-Fi module and supervision tests: a board root
// whose supplicant is the fake supplicant peer (started by the station
// library through the board's runner, as the real one is), the driver
// script, the DHCP client shims and a peer namespace for the far ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/net_dhcp.h"
#include "app/wifi_proc.h"
#include "app/wifi_sta.h"
#include "board/run.h"
#include "board_root_fixture.h"
#include "dhcp_peer.h"
#include "net_test_support.h"
#include "services/fake.h"

namespace nettest {

// Peer rules: a scan that reports one WPA2 network "home" at -50 dBm,
// network 0, a connect that reports connected, a disconnect that reports
// disconnected.
inline std::string station_rules(bool scan_reports = true) {
  std::string scan = scan_reports ? R"({"cmd": "SCAN", "reply": "OK\n", "notify": ["<3>CTRL-EVENT-SCAN-RESULTS "]})"
                                  : R"({"cmd": "SCAN", "reply": "OK\n"})";
  return "[" + scan + R"(,
 {"cmd": "SCAN_RESULTS", "reply": "bssid / frequency / signal level / flags / ssid\n00:11:22:33:44:55\t2412\t-50\t[WPA2-PSK-CCMP][ESS]\thome\n"},
 {"cmd": "ADD_NETWORK", "reply": "0\n"},
 {"cmd": "RECONNECT", "reply": "OK\n", "notify": ["<3>CTRL-EVENT-CONNECTED - Connection to 00:11:22:33:44:55 completed [id=0]"]},
 {"cmd": "DISCONNECT", "reply": "OK\n", "notify": ["<3>CTRL-EVENT-DISCONNECTED bssid=00:11:22:33:44:55 reason=3"]}])";
}

class WifiBoard {
 public:
  // Empty on success, else why the board cannot be laid out.
  std::string setup(const std::string& rules) {
    namespace fs = std::filesystem;
    const std::string r = root_.path();
    std::string shims = source_dir() + "/board/sim/shims/";
    fs::create_directories(r + "/etc/firmware/8189ftv");
    fs::create_directories(r + "/bin");
    fs::create_directories(r + "/var/run/wpa_supplicant");
    fs::create_directories(r + "/run");
    fs::copy_file(shims + "sta_ctrl.sh", r + "/etc/firmware/sta_ctrl.sh");
    std::ofstream(r + "/rules.json") << rules;
    // The board's supplicant is the peer, started by the station library.
    std::ofstream(r + "/bin/wpa_supplicant")
        << "#!/bin/sh\nexec python3 " << source_dir() << "/tests/app/net/fake_supplicant.py"
        << " --path " << r << WIFI_CTRL_PATH << " --rules " << r << "/rules.json --log " << r
        << "/peer.log\n";
    fs::permissions(r + "/bin/wpa_supplicant", fs::perms::owner_all);
    install_dhcp_client(r);
    peer_ = std::make_unique<PeerNet>(r);
    if (!peer_->ready()) return "no peer namespace";
    std::string e = peer_->take("eth0p", std::string(kEthPeer) + "/24");
    if (e.empty()) e = peer_->take("wlan0p", std::string(kWlanPeer) + "/24");
    return e;
  }
  ~WifiBoard() {
    Wifi_thread_destory();
    net_dhcp_poll_budget_set(0);
    WIFI_scan_wait_limit_set(0);
    board_kill_children();
    peer_.reset();
    services_fake_reset();
  }
  // Commands the peer received (PINGs left out).
  std::vector<std::string> peer_commands() const {
    std::vector<std::string> out;
    std::ifstream in(root_.path() + "/peer.log");
    std::string line;
    while (std::getline(in, line))
      if (line != "\"PING\"") out.push_back(line);
    return out;
  }
  bool peer_saw(const std::string& json_line) const {
    for (const auto& c : peer_commands())
      if (c == json_line) return true;
    return false;
  }

  TempBoardRoot root_;
  std::unique_ptr<PeerNet> peer_;
};

// Polls `pred` every 20 ms for up to `seconds`.
template <typename Pred>
bool eventually(Pred pred, int seconds) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (pred()) return true;
    usleep(20000);
  }
  return pred();
}

}  // namespace nettest
