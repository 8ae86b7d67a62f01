// Test hooks of the placeholder services. Until the real media and cloud
// services land, every service call is logged, recorded here and appended
// to "<root>/run/services.log" ("<monotonic s> <name> <args...>", one line
// per call; only under a board root; the frequent position and duration
// polls of the audio player are not recorded). Calls return the failure or neutral
// result a caller can handle; tests change results here, or through
// "<root>/sim/services" (read at the first call) with lines
//   "result <name> <value>", "duration <board path> <ms>",
//   "default_duration <ms>", "default_pid <text>".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ServicesFakeCall {
  std::string name;
  std::vector<std::string> args;
  int64_t mono_ms;  // board monotonic clock at the call
};

// Every call since the last reset, or those of one name.
std::vector<ServicesFakeCall> services_fake_calls();
std::vector<ServicesFakeCall> services_fake_calls(const std::string& name);
// Clears calls, results, durations and the small service state; the sim
// file is read again at the next call.
void services_fake_reset();
// The result an int-returning call gives from now on.
void services_fake_set_result(const std::string& name, int result);
// Duration in ms that a played file reports (default 1000).
void services_fake_set_duration(const std::string& path, int ms);
void services_fake_set_default_duration(int ms);
void services_fake_set_default_pid(const std::string& pid);
void services_fake_set_saved_ap(const std::string& ssid, const std::string& password);
// Last station status set through wifi_hal_station_status_set (-1 none).
int services_fake_station_status();
