// Network peers of the DHCP, Wi-Fi and supervision tests: a network
// namespace of its own for the far ends of the board's links (held by a
// child process; it goes away with that child), a busybox udhcpd per link
// inside it, and the board root's DHCP client shims. Every process here is
// started and stopped by its pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.h"

namespace nettest {

inline pid_t spawn_argv(std::vector<std::string> argv, const std::string& log = "") {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!log.empty())
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline void stop_pid(pid_t& pid, int sig) {
  if (pid <= 0) return;
  kill(pid, sig);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// Installs the board's DHCP client and its event script in the root.
inline void install_dhcp_client(const std::string& root) {
  namespace fs = std::filesystem;
  std::string shims = source_dir() + "/board/sim/shims/";
  fs::create_directories(root + "/bin");
  fs::create_directories(root + "/etc/udhcpc");
  fs::create_directories(root + "/run");
  fs::create_directories(root + "/var/run");
  fs::copy_file(shims + "udhcpc", root + "/bin/udhcpc", fs::copy_options::overwrite_existing);
  fs::copy_file(shims + "udhcpc.script", root + "/etc/udhcpc/default.script",
                fs::copy_options::overwrite_existing);
}

class PeerNet {
 public:
  // `dir`: where server configurations, leases and logs go.
  explicit PeerNet(std::string dir) : dir_(std::move(dir)) {
    holder_ = spawn_argv({"unshare", "-n", "sleep", "100000"});
    std::string own = ns_of(getpid());
    for (int i = 0; i < 500 && holder_ > 0; ++i) {
      std::string ns = ns_of(holder_);
      if (!ns.empty() && ns != own) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop_pid(holder_, SIGKILL);
  }
  ~PeerNet() {
    for (pid_t& p : servers_) stop_pid(p, SIGTERM);
    stop_pid(holder_, SIGKILL);
  }
  PeerNet(const PeerNet&) = delete;
  PeerNet& operator=(const PeerNet&) = delete;

  bool ready() const { return holder_ > 0; }
  // Runs a command inside the peer's namespace.
  std::string in(const std::string& cmd, int* status = nullptr) const {
    return sh("nsenter -t " + std::to_string(holder_) + " -n " + cmd, status);
  }
  // Moves the far end `link` here with address `cidr`; empty, or what failed.
  std::string take(const std::string& link, const std::string& cidr) {
    int st = 0;
    std::string out = sh("ip link set " + link + " netns " + std::to_string(holder_), &st);
    if (st != 0) return out;
    out = in("ip addr add " + cidr + " dev " + link, &st);
    if (st != 0) return out;
    in("ip link set lo up");
    out = in("ip link set " + link + " up", &st);
    return st == 0 ? std::string() : out;
  }
  // A DHCP server on `link` handing out prefix.100-150 with router and
  // name server `self`; its pid.
  pid_t dhcp_server(const std::string& link, const std::string& prefix, const std::string& self) {
    std::string conf = dir_ + "/udhcpd-" + link + ".conf";
    std::string leases = dir_ + "/udhcpd-" + link + ".leases";
    std::ofstream(leases).flush();
    std::ofstream(conf) << "interface " << link << "\nstart " << prefix << ".100\nend " << prefix
                        << ".150\nlease_file " << leases << "\npidfile " << dir_ << "/udhcpd-"
                        << link << ".pid\nopt subnet 255.255.255.0\nopt router " << self
                        << "\nopt dns " << self << "\nopt lease 3600\n";
    pid_t pid = spawn_argv({"nsenter", "-t", std::to_string(holder_), "-n", "busybox", "udhcpd",
                            "-f", "-a", "100", conf},
                           dir_ + "/udhcpd-" + link + ".log");
    if (pid > 0) servers_.push_back(pid);
    return pid;
  }
  void stop_servers() {
    for (pid_t& p : servers_) stop_pid(p, SIGTERM);
    servers_.clear();
  }

 private:
  static std::string ns_of(pid_t pid) {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec);
    return ec ? std::string() : p.string();
  }

  std::string dir_;
  pid_t holder_ = -1;
  std::vector<pid_t> servers_;
};

}  // namespace nettest
