// Command policy of the board build: board commands are the board's own
// programs in PATH, and every command may run.
#include "../core/run_policy.h"

namespace board::run_policy {

std::string shim_dir() { return {}; }

bool refused(const std::vector<std::string>&) { return false; }

}  // namespace board::run_policy
