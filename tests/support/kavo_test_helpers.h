// Small helpers shared by the adapter tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Kernel names of this process's threads.
std::vector<std::string> ThreadNames();
// Polls cond every 5 ms until it holds or timeoutMs passes.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs);
