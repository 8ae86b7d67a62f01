// Command policy of the simulated board: board commands resolve to the
// shims in "<root>/bin", and tools that would change the host itself (mkfs
// of a device, mknod) are refused unless their target belongs to the board
// root.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "../core/run_policy.h"
#include "board/path.h"

namespace board::run_policy {

std::string shim_dir() {
  const std::string& root = board_root();
  return root.empty() ? std::string() : root + "/bin";
}

namespace {

std::string real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf) == nullptr) return {};
  return buf;
}

bool under_root(const std::string& host) {
  const std::string& root = board_root();
  if (root.empty()) return false;
  std::string r = real_path(root);
  std::string h = real_path(host);
  return !r.empty() && !h.empty() && h.size() > r.size() && h.compare(0, r.size(), r) == 0 &&
         h[r.size()] == '/';
}

// A device that the board root owns: a file under the root, or a loop
// device whose backing file lies under the root.
bool root_owns_device(const std::string& dev) {
  std::string host = board_path(dev);
  struct stat st {};
  if (stat(host.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return under_root(host);
  if (!S_ISBLK(st.st_mode)) return false;
  std::string name = real_path(host);
  auto slash = name.rfind('/');
  if (slash == std::string::npos) return false;
  std::ifstream backing("/sys/block/" + name.substr(slash + 1) + "/loop/backing_file");
  std::string file;
  if (!std::getline(backing, file)) return false;
  return under_root(file);
}

// A node to be made (it need not exist yet) lies under the board root: the
// deepest existing ancestor is resolved, the rest is taken as written.
bool path_under_root(const std::string& host) {
  const std::string& root = board_root();
  if (root.empty() || host.empty() || host[0] != '/') return false;
  std::string r = real_path(root);
  if (r.empty()) return false;
  std::string head = host;
  std::string tail;
  std::string resolved;
  for (;;) {
    resolved = real_path(head);
    if (!resolved.empty()) break;
    auto slash = head.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    tail = head.substr(slash) + tail;
    head.erase(slash);
  }
  // A ".." left in the unresolved part could climb out again.
  if (tail.find("/..") != std::string::npos) return false;
  std::string full = resolved + tail;
  return full.size() > r.size() && full.compare(0, r.size(), r) == 0 && full[r.size()] == '/';
}

// mknod NAME TYPE [MAJOR MINOR]: NAME is the first non-option argument.
bool refused_mknod(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "-m" || a == "--mode") {
      ++i;
      continue;
    }
    if (a.empty() || a[0] == '-') continue;
    if (path_under_root(a)) return false;
    std::fprintf(stderr, "board: refusing mknod of %s: not under the board root\n", a.c_str());
    return true;
  }
  return true;
}

}  // namespace

bool refused(const std::vector<std::string>& argv) {
  std::string base = argv[0].substr(argv[0].rfind('/') + 1);
  if (base == "mknod") return refused_mknod(argv);
  if (base.compare(0, 4, "mkfs") != 0 && base != "mke2fs") return false;
  // The device is the last non-option argument.
  for (auto it = argv.rbegin(); it + 1 != argv.rend(); ++it) {
    if (!it->empty() && (*it)[0] != '-') {
      if (root_owns_device(*it)) return false;
      std::fprintf(stderr, "board: refusing %s on %s: not a device of the board root\n",
                   base.c_str(), it->c_str());
      return true;
    }
  }
  return true;
}

}  // namespace board::run_policy
