// What the back end decides for the command runner (core/run.cpp): the
// folder of board-command shims searched before PATH, and the commands it
// refuses to start. Internal to board/.
#pragma once

#include <string>
#include <vector>

namespace board::run_policy {

// Folder searched first for command names without '/'; "" for none.
std::string shim_dir();
// True (after printing why) when argv must not be started.
bool refused(const std::vector<std::string>& argv);

}  // namespace board::run_policy
