// The station library and its control connection against a fake supplicant
// peer that gives the replies a real one will not: 40 scan results, escaped
// SSIDs, failures and silence. Judged by what reached the peer and what the
// library returned and logged.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/log.h"
#include "app/wifi_sta.h"
#include "app/wpa_ctrl.h"
#include "app/wpa_parse.h"
#include "board_root_fixture.h"
#include "net_test_support.h"

namespace {

using nettest::FakeSupplicant;
using nettest::LogCapture;

std::string json_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Six characters and the terminator fit. The cast in the condition matters where char is
      // signed: UTF-8 bytes would be negative there and be escaped as control characters.
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

class WpaPeer : public ::testing::Test {
 protected:
  // Starts the peer at the board's control socket with these rules.
  void peer(const std::string& rules) {
    peer_ = std::make_unique<FakeSupplicant>(root_.host(WIFI_CTRL_PATH), rules, root_.path());
    ASSERT_TRUE(peer_->ready()) << "fake supplicant did not start";
  }
  // The whole record since the peer started; unlike sent_now(), it leaves the mark in seen_ where
  // it is.
  std::vector<std::string> sent() const { return peer_->commands(); }
  // Commands that reached the peer since the last call.
  std::vector<std::string> sent_now() {
    auto all = peer_->commands();
    // The minimum keeps the start within the list should it be shorter than the mark.
    std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())),
                                   all.end());
    seen_ = all.size();
    return fresh;
  }

  TempBoardRoot root_;
  std::unique_ptr<FakeSupplicant> peer_;
  size_t seen_ = 0;
};

// 40 networks; the first ones carry the flags and SSID forms under test.
std::string forty_networks() {
  std::string r = "bssid / frequency / signal level / flags / ssid\n";
  const char* first[] = {
      "00:11:22:33:44:00\t2412\t-40\t[WPA2-PSK-CCMP][ESS]\tmy\\x20net",
      "00:11:22:33:44:01\t2437\t-51\t[WPA-PSK-CCMP+TKIP]\tcafe with spaces",
      "00:11:22:33:44:02\t2462\t-63\t[ESS]\topen",
      "00:11:22:33:44:03\t5180\t-70\t[WPA2-EAP-CCMP][ESS]\tq\\\"uote\\\\",
      "00:11:22:33:44:04\t2412\t-80\t[WEP][ESS]\t",
      "00:11:22:33:44:05\t2412\t-81\t[WPA-PSK-TKIP]\t\\xe4\\xbd\\xa0",
      "00:11:22:33:44:06\t2412\t-82\t[ESS]\tbssid frequency",
      "00:11:22:33:44:07\t2412\t-83\t[ESS]\t  two spaces before  ",
  };
  // These lines end in \r\n and the generated ones in \n, so both line ends are parsed, and a
  // carriage return must not end up in an SSID.
  for (const char* l : first) r += std::string(l) + "\r\n";
  for (int i = 8; i < 40; ++i) {
    char line[96];
    // Entry 31, for example, has the address ending in 1f, level -71 and the name net31.
    std::snprintf(line, sizeof line, "00:11:22:33:44:%02x\t2412\t-%d\t[ESS]\tnet%d\n", i, 40 + i,
                  i);
    r += line;
  }
  return r;
}

TEST_F(WpaPeer, ScanResultsAreCappedDecodedAndClassified) {
  peer("[{\"cmd\": \"SCAN_RESULTS\", \"reply\": " + json_quote(forty_networks()) + "}]");
  wifi_ap_list list;
  ASSERT_EQ(0, wifi_sta_get_scan_results("wlan0", &list));
  ASSERT_EQ(32, list.num);
  // Security is 3 for PSK, 2 for EAP, 1 for WEP and 0 for open. The algorithm is 0 for CCMP, 1 for
  // TKIP, 2 for both and 3 for neither, which includes WEP. An empty SSID keeps its entry, outer
  // spaces are kept, and an SSID that reads like the header is not skipped.
  struct {
    const char* ssid;
    const char* bssid;
    int freq, db, security, alg;
  } want[] = {
      {"my net", "00:11:22:33:44:00", 2412, -40, 3, 0},
      {"cafe with spaces", "00:11:22:33:44:01", 2437, -51, 3, 2},
      {"open", "00:11:22:33:44:02", 2462, -63, 0, 3},
      {"q\"uote\\", "00:11:22:33:44:03", 5180, -70, 2, 0},
      {"", "00:11:22:33:44:04", 2412, -80, 1, 3},
      {"\xe4\xbd\xa0", "00:11:22:33:44:05", 2412, -81, 3, 1},
      {"bssid frequency", "00:11:22:33:44:06", 2412, -82, 0, 3},
      {"  two spaces before  ", "00:11:22:33:44:07", 2412, -83, 0, 3},
  };
  for (size_t i = 0; i < sizeof want / sizeof want[0]; ++i) {
    SCOPED_TRACE(i);
    const wifi_ap_info& a = list.ap[i];
    EXPECT_STREQ(want[i].ssid, a.ssid);
    EXPECT_STREQ(want[i].bssid, a.bssid);
    EXPECT_EQ(want[i].freq, a.freq);
    EXPECT_EQ(want[i].db, a.db);
    EXPECT_EQ(want[i].security, a.security);
    EXPECT_EQ(want[i].alg, a.alg_type);
  }
  // The list is cut at its end: the first 32 entries stay in the peer's order, so the last index
  // holds net31.
  EXPECT_STREQ("net31", list.ap[31].ssid);
  EXPECT_EQ(std::vector<std::string>{"SCAN_RESULTS"}, sent());
}

TEST_F(WpaPeer, NetworkIdComesFromTheAddReply) {
  // An id may have several digits, but the whole reply must be a number: "1x" is refused, and so
  // is 7121712111, which is above the int limit of 2147483647. The SSID follows in hex,
  // 6d79206e6574 for "my net".
  struct {
    const char* reply;
    int result;
    const char* first_set;  // first command after ADD_NETWORK, "" for none
  } cases[] = {
      {"12\n", 0, "SET_NETWORK 12 ssid 6d79206e6574"},
      {"104\n", 0, "SET_NETWORK 104 ssid 6d79206e6574"},
      {"FAIL\n", -1, ""},
      {"1x\n", -1, ""},
      {"7121712111\n", -1, ""},
  };
  std::string replies;
  // The peer hands out these replies one per ADD_NETWORK, so the order of the table must match the
  // order of the calls.
  for (const auto& c : cases) replies += (replies.empty() ? "" : ", ") + json_quote(c.reply);
  peer("[{\"cmd\": \"ADD_NETWORK\", \"replies\": [" + replies + "]}]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    wifi_ap_info ap{};
    std::strcpy(ap.ssid, "my net");
    EXPECT_EQ(c.result, wifi_sta_connect("wlan0", &ap));
    auto cmds = sent_now();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ("ADD_NETWORK", cmds[0]);
    if (*c.first_set) {
      ASSERT_GE(cmds.size(), 2u);
      EXPECT_EQ(c.first_set, cmds[1]);
      // RECONNECT comes last, once the network is fully set. After a bad id nothing follows the
      // ADD_NETWORK.
      EXPECT_EQ("RECONNECT", cmds.back());
    } else {
      EXPECT_EQ(1u, cmds.size());
    }
  }
}

TEST_F(WpaPeer, PassPhrasesAreCheckedBeforeAnyCommand) {
  const std::string hex64(64, 'a');
  // A PSK pass phrase needs 8 to 63 printable ASCII characters. At 64 only hex digits pass, and
  // they are sent without quotes as a raw key. A carriage return in a WEP key is refused too, as
  // are the security values 2, 4, 5 and -1.
  struct Case {
    int security;
    std::string secret;
    bool accepted;
    std::string psk_command;  // what the peer gets when accepted
  } cases[] = {
      {3, "1234567", false, ""},
      {3, "12345678", true, "SET_NETWORK 5 psk \"12345678\""},
      {3, std::string(63, 'p'), true, "SET_NETWORK 5 psk \"" + std::string(63, 'p') + "\""},
      {3, std::string(64, 'p'), false, ""},
      {3, hex64, true, "SET_NETWORK 5 psk " + hex64},
      {3, "line\nbreak!", false, ""},
      {3, "tab\there!!", false, ""},
      {3, "caf\xc3\xa9-latte", false, ""},
      {1, "wep\rkey", false, ""},
      {2, "", false, ""},
      {4, "12345678", false, ""},
      {5, "12345678", false, ""},
      {-1, "", false, ""},
  };
  // The peer refuses the secret so that the failure path is logged too.
  peer("[{\"cmd\": \"ADD_NETWORK\", \"reply\": \"5\\n\"},"
       " {\"cmd\": \"SET_NETWORK 5 psk*\", \"reply\": \"FAIL\\n\"}]");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.security) + " " + c.secret);
    wifi_ap_info ap{};
    std::strcpy(ap.ssid, "home");
    std::snprintf(ap.passwd, sizeof ap.passwd, "%s", c.secret.c_str());
    ap.security = c.security;
    LogCapture log;
    // Accepted secrets end in -1 as well, because the peer refuses them. Only the commands sent
    // tell the two kinds apart.
    EXPECT_EQ(-1, wifi_sta_connect("wlan0", &ap));
    auto cmds = sent_now();
    if (c.accepted) {
      // ADD_NETWORK, the SSID, then the key. The refused key ends the sequence, so no RECONNECT
      // follows.
      ASSERT_EQ(3u, cmds.size());
      EXPECT_EQ(c.psk_command, cmds[2]);
    } else {
      EXPECT_TRUE(cmds.empty()) << cmds[0];
    }
    if (c.security == 4 || c.security == 5) {
      EXPECT_NE(std::string::npos, log.text().find("Don't support this security:[" +
                                                   std::to_string(c.security) + "]"));
    }
    // An empty secret would be found in any text, so those cases are left out of the search.
    if (c.secret.size() >= 4) {
      EXPECT_EQ(std::string::npos, log.text().find(c.secret)) << log.text();
    }
  }
}

TEST_F(WpaPeer, FailedScanStartLeavesNoScanRunning) {
  // The replies are used up in order, so the first two starts fail and the third succeeds.
  peer("[{\"cmd\": \"SCAN\", \"replies\": [\"FAIL-BUSY\\n\", \"FAIL-BUSY\\n\", \"OK\\n\"]}]");
  int status = 0;
  EXPECT_EQ(-1, wifi_sta_get_scan_status("wlan0", &status));
  EXPECT_EQ(-1, wifi_sta_start_scan("wlan0"));
  EXPECT_EQ(-1, wifi_sta_get_scan_status("wlan0", &status)) << "status " << status;
  EXPECT_EQ(-1, wifi_sta_start_scan("wlan0")) << "the next start asks again";
  // Two starts and two status calls gave just two commands: the status is answered from the
  // library's own record, without asking the peer.
  EXPECT_EQ((std::vector<std::string>{"SCAN", "SCAN"}), sent_now());

  EXPECT_EQ(0, wifi_sta_start_scan("wlan0"));
  EXPECT_EQ(0, wifi_sta_get_scan_status("wlan0", &status));
  // Status 2 means a scan is running. It holds here because no event thread was started to report
  // the results.
  EXPECT_EQ(2, status);
  EXPECT_EQ(0, wifi_sta_start_scan("wlan0")) << "a running scan is not started twice";
  EXPECT_EQ(std::vector<std::string>{"SCAN"}, sent_now());
}

// Global because the callback receives only the message and its length, with no pointer for a
// caller's own data.
std::vector<std::string> g_events;
void keep_event(char* msg, size_t len) { g_events.emplace_back(msg, len); }

TEST_F(WpaPeer, RequestPassesEarlyEventsAndWaitsTenSecondsForAReply) {
  peer("[{\"cmd\": \"STATUS\", \"events\": [\"<3>CTRL-EVENT-SCAN-RESULTS \"],"
       " \"reply\": \"wpa_state=DISCONNECTED\\n\"},"
       " {\"cmd\": \"SILENT\", \"reply\": null}]");
  std::unique_ptr<wpa_ctrl_conn, WpaCtrlRelease> c(
      wpa_ctrl_open(root_.host(WIFI_CTRL_PATH).c_str()));
  ASSERT_TRUE(c);
  char reply[64];
  size_t len = sizeof reply;
  g_events.clear();
  // The length goes in as the buffer size and comes back as the reply size, so it is set again
  // before the next request. The event that arrives ahead of the reply goes to the callback and
  // does not count as the answer.
  ASSERT_EQ(0, wpa_ctrl_request(c.get(), "STATUS", 6, reply, &len, keep_event));
  EXPECT_EQ("wpa_state=DISCONNECTED\n", std::string(reply, len));
  EXPECT_EQ(std::vector<std::string>{"<3>CTRL-EVENT-SCAN-RESULTS "}, g_events);

  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  len = sizeof reply;
  // -2 marks a timeout, apart from other failures. Without a callback the request still has to
  // wait its full time.
  EXPECT_EQ(-2, wpa_ctrl_request(c.get(), "SILENT", 6, reply, &len, nullptr));
  clock_gettime(CLOCK_MONOTONIC, &t1);
  // The nanosecond part may be negative and the sum is still right: 11 s and -0.5 s make 10.5 s.
  double waited = static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
  EXPECT_GE(waited, 10.0);
  EXPECT_LT(waited, 30.0);
}

TEST_F(WpaPeer, ControlPathsTooLongOrStale) {
  peer("[]");
  // A path that cannot be a UNIX socket address.
  EXPECT_EQ(nullptr, wpa_ctrl_open(std::string(108, 'p').c_str()));
  {
    // A path of normal length opens on the same peer. The connection is released at the end of the
    // block.
    std::unique_ptr<wpa_ctrl_conn, WpaCtrlRelease> ok(
        wpa_ctrl_open(root_.host(WIFI_CTRL_PATH).c_str()));
    EXPECT_TRUE(ok);
  }

  // A stale local socket left at the next local path by an earlier process
  // with this pid.
  std::string next;
  {
    std::unique_ptr<wpa_ctrl_conn, WpaCtrlRelease> c(
        wpa_ctrl_open(root_.host(WIFI_CTRL_PATH).c_str()));
    ASSERT_TRUE(c);
    // Local paths end in a dash and a counter that grows with each open, so a path ending in -4 is
    // followed by one ending in -5. Nothing else may open a connection before the last open below,
    // or the predicted path would be wrong.
    std::string local = c->local.sun_path;
    size_t dash = local.rfind('-');
    next = local.substr(0, dash + 1) + std::to_string(std::stoi(local.substr(dash + 1)) + 1);
    EXPECT_FALSE(std::filesystem::exists(next));
  }
  int stale = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", next.c_str());
  ASSERT_EQ(0, bind(stale, reinterpret_cast<sockaddr*>(&sun), sizeof sun));
  // Closing a UNIX socket leaves its file behind, so the path stays taken though nobody listens,
  // and a plain bind to it fails.
  close(stale);
  LogCapture log;
  std::unique_ptr<wpa_ctrl_conn, WpaCtrlRelease> c(
      wpa_ctrl_open(root_.host(WIFI_CTRL_PATH).c_str()));
  ASSERT_TRUE(c) << log.text();
  // The stale file is removed and the same path bound on the second attempt, rather than moving on
  // to the next number.
  EXPECT_STREQ(next.c_str(), c->local.sun_path);
  EXPECT_NE(std::string::npos, log.text().find("Do bind next. tries:1"));
  EXPECT_EQ(0, wpa_ctrl_events_on(c.get()));
  c.reset();
  EXPECT_FALSE(std::filesystem::exists(next)) << "release deletes the local path";
}

TEST(WpaText, EventsAndInterfaceList) {
  // The event name must follow the priority prefix directly, so the same words inside a later SSID
  // give 0. The space after CONNECTED is part of the match: without it the result is 0, as for
  // events that are not in the list.
  struct {
    const char* msg;
    int event;
  } events[] = {
      {"<3>CTRL-EVENT-CONNECTED - Connection to 01:80:c2:00:00:03 completed [id=0]", 3},
      {"<3>CTRL-EVENT-DISCONNECTED bssid=01:80:c2:00:00:03 reason=3", 4},
      {"<3>CTRL-EVENT-SSID-REENABLED id=0 ssid=\"x\"", 5},
      {"<3>CTRL-EVENT-SSID-TEMP-DISABLED id=0 ssid=\"x\" auth_failures=1", 6},
      {"<3>CTRL-EVENT-SCAN-RESULTS ", 8},
      {"<3>CTRL-EVENT-TERMINATING ", 9},
      {"<3>CTRL-EVENT-CONNECTED", 0},
      {"<3>CTRL-EVENT-BSS-ADDED 0 00:11:22:33:44:55", 0},
      {"<3>Trying to associate with SSID 'CTRL-EVENT-CONNECTED '", 0},
  };
  for (const auto& e : events) EXPECT_EQ(e.event, wpa_parse_event(e.msg)) << e.msg;

  // The two header lines are skipped and the first interface wins, whatever its indentation.
  // Without one the result is 1 and the name stays empty.
  struct {
    const char* text;
    int result;
    const char* name;
  } lists[] = {
      {"Inter-| sta-|\n face | tus |\n wlan0: 0000   70.\n", 0, "wlan0"},
      {"Inter-| sta-|\n face | tus |\n  wlp2s0: 0000\n wlan1: 0000\n", 0, "wlp2s0"},
      {"Inter-| sta-|\n face | tus |\n", 1, ""},
      {"", 1, ""},
  };
  for (const auto& l : lists) {
    char name[16] = {};
    EXPECT_EQ(l.result, wpa_parse_wireless_ifname(l.text, name, sizeof name)) << l.text;
    EXPECT_STREQ(l.name, name);
  }
}

}  // namespace
