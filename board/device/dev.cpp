// Device access of the board build: every call goes straight to the kernel
// on the real device node (no model, no board root).
#include "board/dev.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

int board_open(const char* path, int flags, mode_t mode) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::open(path, flags | O_CLOEXEC, mode);
}

int board_close(int fd) { return ::close(fd); }

int board_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

ssize_t board_read(int fd, void* buf, size_t len) { return ::read(fd, buf, len); }

ssize_t board_write(int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }

void* board_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return ::mmap(addr, length, prot, flags, fd, offset);
}

int board_munmap(void* addr, size_t length) { return ::munmap(addr, length); }

int board_stat(const char* path, struct stat* st) {
  if (path == nullptr || st == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::stat(path, st);
}

int board_access(const char* path, int mode) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return ::access(path, mode);
}
