// Board path mapping under BELLCAM_ROOT.
#include "board/path.h"

#include <cstdlib>
#include <mutex>

namespace {

std::string normalise_root(const char* env) {
  if (env == nullptr) return {};
  std::string root(env);
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;  // "" stands for the host's "/"
}

std::mutex& root_mutex() {
  static std::mutex m;
  return m;
}

std::string& root_storage() {
  static std::string root = normalise_root(std::getenv("BELLCAM_ROOT"));
  return root;
}

}  // namespace

const std::string& board_root() {
  std::lock_guard<std::mutex> lock(root_mutex());
  return root_storage();
}

std::string board_path(std::string_view path) {
  const std::string& root = board_root();
  if (path.empty() || path.front() != '/' || root.empty()) return std::string(path);
  // Already mapped (a caller passing a host path back in).
  if (path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
      (path.size() == root.size() || path[root.size()] == '/'))
    return std::string(path);
  std::string out;
  out.reserve(root.size() + path.size());
  out.append(root);
  out.append(path);
  return out;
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

namespace board {
void reload_root() {
  std::lock_guard<std::mutex> lock(root_mutex());
  root_storage() = normalise_root(std::getenv("BELLCAM_ROOT"));
}
}  // namespace board
