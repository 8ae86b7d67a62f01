// Board paths of the board build: the board's file system is the real one,
// so every board path is its own host path.
#include "board/path.h"

const std::string& board_root() {
  static const std::string root;  // "/"
  return root;
}

std::string board_path(std::string_view path) { return std::string(path); }

std::string board_unpath(std::string_view host_path) { return std::string(host_path); }

// The board's own file system is the root: there is nothing to check.
int board_root_check() { return 0; }

namespace board {
void reload_root() {}
}  // namespace board
