// Call record of the placeholder services and their test settings.
#include "recorder.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "app/log.h"
#include "board/clock.h"
#include "board/path.h"
#include "services/fake.h"

namespace services_fake {
namespace {

// Holds the single state behind the placeholder services: calls made, answers chosen by tests, and
// reset hooks. Placeholders use the functions in services_fake, while tests use the global ones to
// read calls and change settings. Both sides go through one mutex. A settings file under the board
// root is read when first needed, and each recorded call goes to the log, to a run file and to
// memory.
constexpr const char* kTag = "svc_fake";
constexpr int kDefaultDurationMs = 1000;

struct State {
  std::mutex mutex;
  bool loaded = false;
  std::vector<ServicesFakeCall> calls;
  std::map<std::string, int> results;
  std::map<std::string, int> durations;
  int default_duration = kDefaultDurationMs;
  std::string default_pid;
  bool ap_saved = false;
  std::string ssid, password;
  int station = -1;
  // Hooks outlive a reset, since their modules register only once.
  std::vector<std::function<void()>> resets;
};

State& state() {
  // Created on first use because other files register hooks during static initialization, in an
  // order the language does not fix between files. It is never destroyed, so late calls still find
  // it.
  static State* s = new State();
  return *s;
}

int64_t mono_ms() {
  struct timespec ts {};
  board_clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Settings of process-level tests, "<root>/sim/services". Caller holds the mutex.
void load_settings(State& s) {
  if (s.loaded) return;
  // Set before reading, so a missing file is not looked for again at each call.
  s.loaded = true;
  if (board_root().empty()) return;
  std::ifstream in(board_path("/sim/services"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, a, b;
    words >> key >> a;
    // Takes the rest of the line as the value: "result media_rec_init -1" yields the key, the name
    // and "-1". A result or duration line without a value leaves this empty and is skipped.
    std::getline(words >> std::ws, b);
    if (key == "result" && !b.empty()) s.results[a] = std::atoi(b.c_str());
    else if (key == "duration" && !b.empty()) s.durations[a] = std::atoi(b.c_str());
    else if (key == "default_duration") s.default_duration = std::atoi(a.c_str());
    else if (key == "default_pid") s.default_pid = a;
  }
}

void append_run_log(const ServicesFakeCall& call) {
  if (board_root().empty()) return;  // never on the host's own /run
  // The result is ignored because the directory usually exists already; a real failure shows when
  // the file cannot be opened.
  mkdir(board_path("/run").c_str(), 0755);
  // Opened and closed for each call, so another process can read complete lines while this one
  // still runs.
  std::ofstream out(board_path("/run/services.log"), std::ios::app);
  if (!out) return;
  char stamp[32];
  // Zero padding keeps the fraction right: 12005 ms is written as 12.005.
  std::snprintf(stamp, sizeof stamp, "%lld.%03lld", static_cast<long long>(call.mono_ms / 1000),
                static_cast<long long>(call.mono_ms % 1000));
  out << stamp << ' ' << call.name;
  for (const std::string& a : call.args) out << ' ' << a;
  out << '\n';
}

}  // namespace

void record(const char* name, std::vector<std::string> args) {
  // The time is taken before the lock, so calls from several threads may be stored slightly out of
  // time order.
  ServicesFakeCall call{name, std::move(args), mono_ms()};
  std::string joined;
  for (const std::string& a : call.args) joined += (joined.empty() ? "" : ", ") + a;
  APP_LOGI(kTag, "%s(%s)", name, joined.c_str());
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  load_settings(s);
  // Written under the mutex so that lines of different threads do not mix, and before the move
  // below, which empties the call's arguments.
  append_run_log(call);
  s.calls.push_back(std::move(call));
}

int result(const char* name, int fallback) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  load_settings(s);
  auto it = s.results.find(name);
  return it == s.results.end() ? fallback : it->second;
}

// Tells a set result from a fallback even when the two values are equal, which `result` alone
// cannot.
bool has_result(const char* name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  load_settings(s);
  return s.results.count(name) > 0;
}

int duration_for(const std::string& path) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  load_settings(s);
  // The path must match the setting character for character; otherwise the default duration
  // applies.
  auto it = s.durations.find(path);
  return it == s.durations.end() ? s.default_duration : it->second;
}

std::string default_pid() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  load_settings(s);
  return s.default_pid;
}

bool saved_ap(std::string* ssid, std::string* password) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // When nothing is saved, the output strings are left untouched.
  if (!s.ap_saved) return false;
  *ssid = s.ssid;
  *password = s.password;
  return true;
}

void set_station_status(int status) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.station = status;
}

// Returns true only so that a module can register by initializing a namespace-level constant.
bool on_reset(std::function<void()> fn) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.resets.push_back(std::move(fn));
  return true;
}

}  // namespace services_fake

using services_fake::state;

std::vector<ServicesFakeCall> services_fake_calls() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Returns a copy, so the caller can walk it without the lock while further calls are recorded.
  return s.calls;
}

std::vector<ServicesFakeCall> services_fake_calls(const std::string& name) {
  std::vector<ServicesFakeCall> out;
  for (auto& c : services_fake_calls())
    if (c.name == name) out.push_back(c);
  return out;
}

void services_fake_reset() {
  std::vector<std::function<void()>> resets;
  {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
    s.results.clear();
    s.durations.clear();
    s.default_duration = services_fake::kDefaultDurationMs;
    s.default_pid.clear();
    s.ap_saved = false;
    s.ssid.clear();
    s.password.clear();
    s.station = -1;
    s.loaded = false;  // the sim file (if any) applies again at the next call
    resets = s.resets;
  }
  // The hooks run after the mutex is released because they take their modules' own locks.
  // svc_aplayer_file_play asks for its result while holding the player lock, so running hooks
  // under this mutex would take the two in opposite order and could deadlock.
  for (auto& fn : resets) fn();
}

void services_fake_set_result(const std::string& name, int result) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Replaces an earlier value for the same name and holds until the next reset.
  s.results[name] = result;
}

void services_fake_set_duration(const std::string& path, int ms) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.durations[path] = ms;
}

void services_fake_set_default_duration(int ms) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.default_duration = ms;
}

void services_fake_set_default_pid(const std::string& pid) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.default_pid = pid;
}

void services_fake_set_saved_ap(const std::string& ssid, const std::string& password) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A separate flag, so a saved network with an empty name or password still counts as saved.
  s.ap_saved = true;
  s.ssid = ssid;
  s.password = password;
}

// Returns the last value given to set_station_status, or -1 when there was none since start or
// reset.
int services_fake_station_status() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.station;
}
