// Board path mapping under BELLCAM_ROOT. A board path is taken apart into
// its components and put together again under the root, so "." and ".."
// can never lead above the root. Without a root (unset, empty or "/") every
// board path maps below "/dev/null/", where nothing can be opened or created:
// the simulated board never reaches the host's own files.
#include "board/path.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kNoRoot = "/dev/null";

std::string normalise_root(const char* env) {
  if (env == nullptr) return {};
  std::string root(env);
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;  // "" when unset or "/"
}

std::mutex& root_mutex() {
  static std::mutex m;
  return m;
}

std::string& root_storage() {
  static std::string root = normalise_root(std::getenv("BELLCAM_ROOT"));
  return root;
}

// "/a/./b/../c" -> "/a/c"; ".." at the top stays at the top.
std::string clean(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out.append(p);
  }
  return out.empty() ? "/" : out;
}

bool under(std::string_view path, const std::string& root) {
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

const std::string& board_root() {
  std::lock_guard<std::mutex> lock(root_mutex());
  return root_storage();
}

std::string board_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  const std::string& root = board_root();
  const std::string base = root.empty() ? std::string(kNoRoot) : root;
  // Already mapped (a caller passing a host path back in).
  if (under(path, base)) path.remove_prefix(base.size());
  std::string tail = clean(path);
  return tail == "/" ? base : base + tail;
}

std::string board_unpath(std::string_view host_path) {
  const std::string& root = board_root();
  if (root.empty()) return std::string(host_path);
  if (host_path.size() >= root.size() && host_path.compare(0, root.size(), root) == 0) {
    if (host_path.size() == root.size()) return "/";
    if (host_path[root.size()] == '/') return std::string(host_path.substr(root.size()));
  }
  return std::string(host_path);
}

int board_root_check() {
  if (!board_root().empty()) return 0;
  std::fprintf(stderr, "BELLCAM_ROOT is not set: lay out a board root with scripts/mkroot DIR\n");
  return -1;
}

namespace board {
void reload_root() {
  std::lock_guard<std::mutex> lock(root_mutex());
  root_storage() = normalise_root(std::getenv("BELLCAM_ROOT"));
}
}  // namespace board
