// DHCP client control: start, lease wait, signals and a bounded stop of the
// per-interface udhcpc.
#include "app/net_dhcp.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/ifc_utils.h"
#include "app/log.h"
#include "app/net_common.h"
#include "board/path.h"
#include "board/run.h"
#include "board/sysutil.h"

namespace {

constexpr const char* kTag = "wifi";
constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr int kDefaultPolls = 301;
constexpr auto kPollGap = std::chrono::milliseconds(200);
constexpr auto kStep = std::chrono::milliseconds(20);
constexpr int kKillRounds = 50;       // before a new start: 1 s
constexpr int kStartRounds = 100;     // for the new client to show (2 s)
constexpr int kStopRounds = 100;      // SIGTERM for 2 s, then SIGKILL
constexpr int kKilledRounds = 250;    // after SIGKILL: a big process takes a while to go

std::atomic<int> g_polls{kDefaultPolls};

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Interface names as the kernel takes them; nothing else reaches argv.
bool valid_ifname(const char* ifname) {
  if (ifname == nullptr || *ifname == '\0') return false;
  size_t n = std::strlen(ifname);
  if (n > 15) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(ifname[i]);
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string client_name(const char* ifname) { return std::string("udhcpc -i ") + ifname; }

std::string pid_path(const char* ifname) {
  return std::string("/var/run/udhcpc-") + ifname + ".pid";
}

bool running(const std::string& name) { return system_check_process(name.c_str()) > 0; }

pid_t pid_from_file(const char* ifname) {
  std::ifstream in(board_path(pid_path(ifname)));
  long pid = -1;
  if (!(in >> pid) || pid <= 0) return -1;
  return static_cast<pid_t>(pid);
}

// A line that is no comment and names a name server.
bool has_nameserver() {
  std::ifstream in(board_path(kResolvConf));
  if (!in) {
    APP_LOGI(kTag, "waiting dhcp file %s: \n", kResolvConf);
    return false;
  }
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#' && line.find("nameserver") != std::string::npos)
      return true;
  return false;
}

bool has_address(const char* ifname) {
  uint32_t addr = 0;
  return GetIpAddress(ifname, &addr) == 1 && addr != 0;
}

}  // namespace

int net_udhcpc_name(const char* ifname, char* buf, size_t size) {
  if (ifname == nullptr || buf == nullptr || size == 0) return -1;
  int n = std::snprintf(buf, size, "udhcpc -i %s", ifname);
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

int net_udhcpc_pid_path(const char* ifname, char* buf, size_t size) {
  if (!valid_ifname(ifname) || buf == nullptr || size == 0) return -1;
  int n = std::snprintf(buf, size, "%s", pid_path(ifname).c_str());
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

int net_udhcpc(const char* ifname) {
  if (!valid_ifname(ifname)) {
    APP_LOGE(kTag, "Please input net note\n");
    return -1;
  }
  std::string pidfile = board_path(pid_path(ifname));
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(pidfile).parent_path(), ec);
  // -R gives the lease back when the client is told to end.
  pid_t pid = board_spawn({"udhcpc", "-i", ifname, "-p", pidfile, "-R"});
  APP_LOGI(kTag, "%s -p %s -R\n", client_name(ifname).c_str(), pid_path(ifname).c_str());
  return pid > 0 ? 1 : 0;
}

int net_dhcp_running(const char* ifname) {
  if (!valid_ifname(ifname)) return 0;
  return running(client_name(ifname)) ? 1 : 0;
}

int net_dhcp_signal(const char* ifname, int sig) {
  if (!valid_ifname(ifname)) return -1;
  pid_t pid = pid_from_file(ifname);
  // The pid file names our client only while the runner still has it.
  if (pid > 0 && board_signal(pid, sig) == 0) return 0;
  return -1;
}

int net_dhcp_start(const char* ifname, const std::function<bool()>& cancelled) {
  if (!valid_ifname(ifname)) {
    APP_LOGE(kTag, "Please input net note\n");
    return -1;
  }
  const std::string name = client_name(ifname);
  for (int i = 0; i < kKillRounds && running(name); ++i) {
    system_kill_process(name.c_str());
    pause(kStep);
  }
  if (running(name)) net_dhcp_stop(ifname);
  if (net_udhcpc(ifname) != 1) {
    APP_LOGE(kTag, "start %s failed\n", name.c_str());
    return -1;
  }
  for (int i = 0; i < kStartRounds && !running(name); ++i) pause(kStep);
  const int polls = g_polls.load();
  for (int i = 0; i < polls; ++i) {
    if (!running(name)) {
      APP_LOGE(kTag, "%s ended\n", name.c_str());
      return -1;
    }
    // A name server left from an earlier lease (another interface, an
    // earlier run) is no lease of this interface: it needs its address too.
    if (has_nameserver() && has_address(ifname)) {
      uint32_t gw = ifc_get_default_route(ifname);
      APP_LOGI(kTag, "default_route %x\n", gw);
      if (gw != 0) ifc_set_default_route(ifname, gw);
      return 0;
    }
    if (cancelled && cancelled()) break;
    pause(kPollGap);
  }
  return 1;
}

int net_dhcp_stop(const char* ifname) {
  if (!valid_ifname(ifname)) {
    APP_LOGE(kTag, "Please input net note\n");
    return -1;
  }
  const std::string name = client_name(ifname);
  const std::string pidfile = board_path(pid_path(ifname));
  for (int i = 0; i < kStopRounds && running(name); ++i) {
    system_kill_process(name.c_str());
    pause(kStep);
  }
  if (running(name)) {
    APP_LOGW(kTag, "%s ignores SIGTERM, killed\n", name.c_str());
    // Read only now: a client stopped just after its start may not have
    // written its pid when the stop began.
    pid_t pid = pid_from_file(ifname);
    if (pid > 0) board_signal(pid, SIGKILL);
    for (int i = 0; i < kKilledRounds && running(name); ++i) pause(kStep);
  }
  unlink(pidfile.c_str());
  if (running(name)) {
    APP_LOGE(kTag, "%s still running\n", name.c_str());
    return -1;
  }
  return 0;
}

void net_dhcp_poll_budget_set(int polls) { g_polls = polls < 1 ? kDefaultPolls : polls; }
