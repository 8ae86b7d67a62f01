// Descriptor helpers.
#include "board/fd.h"

#include <sys/types.h>

#include <cerrno>

// Files and directories are read with 64-bit offsets and inode numbers, as
// the board's C library always has them. A 32-bit glibc build without
// _FILE_OFFSET_BITS=64 (the ARM toolchain file sets it) fails readdir and
// stat with EOVERFLOW on large file systems, so a directory reads as empty.
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "build with 64-bit file offsets (_FILE_OFFSET_BITS=64)");

namespace board {

bool write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace board
