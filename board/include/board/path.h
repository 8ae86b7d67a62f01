// Board paths. Every path of the board's file system ("/mnt/...", "/dev/...",
// "/sys/...", "/etc/...", "/usr/res/...", "/var/run/...", the key store) goes
// through board_path(), which places it under the root named by BELLCAM_ROOT.
// The simulated board needs a root: without one (unset, empty or "/") board
// paths lead nowhere ("/dev/null/..."), and bellcam refuses to start
// (board_root_check). Called by every module that touches a board file.
#pragma once

#include <string>
#include <string_view>

// The root directory of the board file system, without a trailing slash
// ("" when the root is "/").
const std::string& board_root();

// Maps a board path to the host path: "." and ".." are resolved as text and
// never climb above the root. Relative paths are returned unchanged.
std::string board_path(std::string_view path);

// Inverse of board_path for paths under the root; other paths unchanged.
std::string board_unpath(std::string_view host_path);

// 0 when a board root is set; otherwise prints why to standard error and
// returns -1 (the program must not start).
int board_root_check();

namespace board {
// Re-reads BELLCAM_ROOT (tests that change the variable call this).
void reload_root();
}  // namespace board
