// Reboot and mount guards of the simulated board.
#include "board/system.h"

#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "board/path.h"
#include "board/run.h"

namespace board {
namespace {
std::mutex g_mutex;
// Guarded by g_mutex. While it is empty, a reboot ends the process.
std::function<void(int)> g_reboot_handler;

// False for a null target or when no root is set, and *host is then left unset; otherwise *host
// receives the target's place under the root.
bool target_allowed(const char* target, std::string* host) {
  if (target == nullptr || board_root().empty()) return false;
  *host = board_path(target);
  return true;
}
}  // namespace

void set_reboot_handler(std::function<void(int how)> handler) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_reboot_handler = std::move(handler);
}

}  // namespace board

namespace {

std::function<void(int)> reboot_handler() {
  std::lock_guard<std::mutex> lock(board::g_mutex);
  // Hands out a copy, so the handler runs without the mutex and may itself call
  // set_reboot_handler.
  return board::g_reboot_handler;
}

void record_reboot(const std::string& what) {
  std::string dir = board_path("/run");
  // The result is ignored, since the folder usually exists already; if it cannot be made, fopen
  // fails and nothing is recorded.
  mkdir(dir.c_str(), 0755);
  if (FILE* f = std::fopen((dir + "/reboot").c_str(), "a")) {
    std::fprintf(f, "reboot %s\n", what.c_str());
    // fflush must come before fsync, which only writes out what the kernel already has.
    std::fflush(f);
    fsync(fileno(f));
    std::fclose(f);
  }
}

}  // namespace

int board_reboot(int how) {
  std::function<void(int)> handler = reboot_handler();
  char text[32];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(how));
  // Recorded before the handler is called or the process ends, so both ways leave a line in the
  // file.
  record_reboot(text);
  if (handler) {
    handler(how);
    return 0;
  }
  // _exit does not flush stdio, so all open output streams are flushed first.
  std::fflush(nullptr);
  _exit(BOARD_REBOOT_EXIT_CODE);
}

void board::watchdog_reset() {
  std::function<void(int)> handler = reboot_handler();
  record_reboot("watchdog");
  if (handler) {
    // -1 takes the place of the how value that board_reboot passes.
    handler(-1);
    return;
  }
  // Children would outlive this process, so they are killed before it exits; with a handler set
  // they keep running.
  board_kill_children();
  std::fflush(nullptr);
  _exit(BOARD_REBOOT_EXIT_CODE);
}

int board_mount(const char* source, const char* target, const char* fstype,
                unsigned long flags, const void* data) {
  std::string host;
  if (!board::target_allowed(target, &host)) {
    errno = EPERM;
    return -1;
  }
  std::string src = source ? source : "";
  // A device or image named by a board path lives under the root too.
  if (!src.empty() && src[0] == '/') {
    std::string mapped = board_path(src);
    struct stat st {};
    // The mapped name is used only if it exists; otherwise the source is passed on as given.
    if (stat(mapped.c_str(), &st) == 0) src = mapped;
  }
  return mount(src.c_str(), host.c_str(), fstype, flags, data);
}

int board_umount(const char* target) { return board_umount2(target, 0); }

int board_umount2(const char* target, int flags) {
  std::string host;
  if (!board::target_allowed(target, &host)) {
    errno = EPERM;
    return -1;
  }
  return umount2(host.c_str(), flags);
}
