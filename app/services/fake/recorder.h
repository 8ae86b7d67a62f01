// Call record and settings shared by the placeholder services (see
// services/fake.h). Internal to the services library.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace services_fake {

// Logs the call, records it and appends it to the run log.
void record(const char* name, std::vector<std::string> args);
// The result set by a test for `name`, else `fallback`.
int result(const char* name, int fallback);
bool has_result(const char* name);
int duration_for(const std::string& path);
std::string default_pid();
bool saved_ap(std::string* ssid, std::string* password);
void set_station_status(int status);
// Runs `fn` on every services_fake_reset() (module state).
bool on_reset(std::function<void()> fn);
// Text of a pointer argument: "null" or "set".
inline std::string ptr_arg(const void* p) { return p ? "set" : "null"; }

}  // namespace services_fake
