// Shared pieces of the network tests: a private network namespace for the
// test process with the board's interfaces eth0 and wlan0 (each one end of
// a veth pair whose other end, eth0p / wlan0p, plays the network), a fake
// supplicant peer started and stopped by its pid, and a recorder of station
// events.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "command_output.h"

extern char** environ;

namespace nettest {

inline std::string source_dir() {
  const char* s = std::getenv("BELLCAM_SOURCE_DIR");
  return s ? s : NET_TEST_SOURCE_DIR;
}

// Runs a test-controlled command line; its output (stderr included).
inline std::string sh(const std::string& cmd, int* status = nullptr) {
  return command_output(cmd + " 2>&1", status);
}

// Board side and network side of the two links.
constexpr const char* kEthIp = "10.33.0.2";
constexpr const char* kEthPeer = "10.33.0.1";
constexpr const char* kWlanIp = "10.34.0.2";
constexpr const char* kWlanPeer = "10.34.0.1";

// Moves this process into a network namespace of its own (it ends with the
// process, so nothing is left behind) and lays out fresh eth0 and wlan0
// links. Empty on success, else why it could not (the caller skips).
inline std::string private_network() {
  static bool entered = false;
  if (!entered) {
    if (geteuid() != 0) return "needs root for a private network namespace";
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed");
    entered = true;
  }
  int st = 0;
  std::string out = sh("ip link set lo up", &st);
  for (const char* link : {"eth0", "wlan0"}) {
    sh(std::string("ip link del ") + link);  // from an earlier case of this process
    out += sh(std::string("ip link add ") + link + " type veth peer name " + link + "p", &st);
    if (st != 0) return "ip link add " + std::string(link) + ": " + out;
  }
  // The far ends stay without an address: the peer addresses are neighbours
  // on the board's links, not local addresses of this namespace.
  out += sh(std::string("ip addr add ") + kEthIp + "/24 dev eth0 && ip addr add " + kWlanIp +
                "/24 dev wlan0 && ip link set eth0p up && ip link set wlan0p up &&" +
                " ip link set eth0 up && ip link set wlan0 up",
            &st);
  return st == 0 ? std::string() : "address set-up: " + out;
}

// The fake supplicant peer on a control socket path, with its rules.
class FakeSupplicant {
 public:
  FakeSupplicant(const std::string& socket_path, const std::string& rules_json,
                 const std::string& work_dir)
      : path_(socket_path), log_(work_dir + "/fake_supplicant.log") {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    std::string rules = work_dir + "/fake_supplicant_rules.json";
    std::ofstream(rules) << rules_json;
    std::string script = source_dir() + "/tests/app/net/fake_supplicant.py";
    std::vector<std::string> argv = {"python3", script, "--path", path_, "--rules", rules,
                                     "--log", log_};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    // Python may take seconds to start on a loaded machine; a peer that
    // ended (a bad rule file) is not waited for.
    for (int i = 0; i < 3000 && pid_ > 0 && !std::filesystem::exists(path_); ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~FakeSupplicant() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  FakeSupplicant(const FakeSupplicant&) = delete;
  FakeSupplicant& operator=(const FakeSupplicant&) = delete;

  bool ready() const { return pid_ > 0 && std::filesystem::exists(path_); }
  // Commands the peer received, in order (PINGs left out).
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      std::string cmd = json_string(line);
      if (cmd != "PING") out.push_back(cmd);
    }
    return out;
  }

 private:
  // Decodes the peer's one-line JSON strings (its escapes: \" \\ \n \t \uXXXX).
  static std::string json_string(const std::string& s) {
    std::string out;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      char c = s[i];
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = s[++i];
      if (e == 'n') out += '\n';
      else if (e == 't') out += '\t';
      else if (e == 'r') out += '\r';
      else if (e == 'u') {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 4), nullptr, 16));
        i += 4;
      } else out += e;
    }
    return out;
  }

  std::string path_;
  std::string log_;
  pid_t pid_ = -1;
};

// Log lines the application printed while it lives (from any thread).
class LogCapture {
 public:
  LogCapture() { app_log_set_hook(&hook, this); }
  ~LogCapture() { app_log_set_hook(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  // Waits until `needle` has been printed `count` times in all.
  bool wait_for(const std::string& needle, int count, int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(seconds), [&] {
      int n = 0;
      for (size_t p = text_.find(needle); p != std::string::npos; p = text_.find(needle, p + 1))
        ++n;
      return n >= count;
    });
  }

 private:
  static void hook(int, const char* line, void* ctx) {
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->text_ += line;
    self->cond_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::string text_;
};

// Station events as the callback saw them.
class EventRecorder {
 public:
  static void callback(int event, void* user) {
    auto* self = static_cast<EventRecorder*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back(event);
    self->cond_.notify_all();
  }
  // Waits until `event` has been seen `count` times in all.
  bool wait_for(int event, int count, int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(seconds), [&] {
      int n = 0;
      for (int e : events_) n += e == event;
      return n >= count;
    });
  }
  int count(int event) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (int e : events_) n += e == event;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<int> events_;
};

}  // namespace nettest
