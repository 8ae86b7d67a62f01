// Reboot and mount of the board build: the kernel's own calls. File data is
// flushed before a reboot so that a boot flag written just before survives.
#include "board/system.h"

#include <sys/mount.h>
#include <sys/reboot.h>
#include <unistd.h>

int board_reboot(int how) {
  sync();
  return reboot(how);
}

int board_mount(const char* source, const char* target, const char* fstype,
                unsigned long flags, const void* data) {
  return mount(source, target, fstype, flags, data);
}

int board_umount(const char* target) { return umount(target); }

int board_umount2(const char* target, int flags) { return umount2(target, flags); }
