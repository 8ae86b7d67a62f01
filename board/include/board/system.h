// Guards around the operations that change the machine itself: reboot and
// mount. In sim builds a reboot never reaches the kernel: it records the
// request in "<root>/run/reboot" and ends the process with
// BOARD_REBOOT_EXIT_CODE; mounts are allowed only below a board root that is
// not the host's "/".
#pragma once

#include <functional>

constexpr int BOARD_REBOOT_EXIT_CODE = 0;

// `how` is a reboot(2) command (RB_AUTOBOOT ...). Does not return in
// sim builds unless a test handler is installed.
int board_reboot(int how);
int board_mount(const char* source, const char* target, const char* fstype,
                unsigned long flags, const void* data);
int board_umount(const char* target);
int board_umount2(const char* target, int flags);

namespace board {
// The board resets (the simulated watchdog fired): "reboot watchdog" is
// recorded in "<root>/run/reboot", the programs the board's runner started
// are killed and the process ends with BOARD_REBOOT_EXIT_CODE; with a test
// reboot handler installed, the handler is called (with -1) instead.
void watchdog_reset();
// Tests: called instead of ending the process.
void set_reboot_handler(std::function<void(int how)> handler);
}  // namespace board
