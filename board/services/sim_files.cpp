// File helpers of the simulated board services.
#include "sim_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "board/clock.h"
#include "board/fd.h"

namespace board::sim {
namespace {

// Gives the board services their file access: whole reads with a size limit, replacement by
// rename, and line appends. The writers create missing directories first through make_dirs(),
// which climbs with this function until it meets an existing one. Replacements are prepared in a
// temporary file beside the target, so rename() stays within one directory.
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return slash == 0 ? "/" : ".";
  return path.substr(0, slash);
}

}  // namespace

bool make_dirs(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string parent = parent_of(dir);
  // Recursion ends at the first existing ancestor, or at "/" or ".", which are never created here.
  if (parent != dir && parent != "." && !make_dirs(parent)) return false;
  // EEXIST covers another process or thread creating the directory after the stat() above.
  if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return true;
  return false;
}

bool write_file_atomic(const std::string& host_path, const void* data, size_t len, mode_t mode) {
  if (!make_dirs(parent_of(host_path))) return false;
  std::string tmp = host_path + ".tmp." + std::to_string(getpid());
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) return false;
    // open() applies the umask and ignores `mode` for a leftover temporary file, so fchmod() sets
    // the exact bits. fsync() comes before the rename so that the new name does not point to data
    // not yet on storage.
    bool ok = fchmod(fd.get(), mode) == 0 &&
              write_all(fd.get(), data, len) && fsync(fd.get()) == 0;
    // Closed by hand because close() can report a write error, which must stop the rename.
    int raw = fd.release();
    if (::close(raw) != 0) ok = false;
    if (!ok) {
      unlink(tmp.c_str());
      return false;
    }
  }
  if (rename(tmp.c_str(), host_path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool write_file_if_changed(const std::string& host_path, const std::string& text) {
  std::string old;
  // The limit is one byte above the text, enough to notice a longer file: for "on" up to 3 bytes
  // are accepted, and anything but "on" leads to a rewrite.
  if (read_file(host_path, &old, text.size() + 1) && old == text) return true;
  if (!make_dirs(parent_of(host_path))) return false;
  // A fresh file is renamed into place, so a reader never sees it half written.
  std::string tmp = host_path + ".tmp." + std::to_string(getpid());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  bool ok = write_all(fd.get(), text.data(), text.size());
  int raw = fd.release();
  if (::close(raw) != 0) ok = false;
  if (!ok || rename(tmp.c_str(), host_path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool read_file(const std::string& host_path, std::string* out, size_t max, bool* too_big) {
  if (too_big) *too_big = false;
  UniqueFd fd(::open(host_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    // Tested before the append, so *out never grows past `max`. On failure it may hold the part
    // read so far.
    if (out->size() + static_cast<size_t>(n) > max) {
      if (too_big) *too_big = true;
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool append_line(const std::string& host_path, const std::string& line) {
  if (!make_dirs(parent_of(host_path))) return false;
  UniqueFd fd(::open(host_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  // Joined first so that text and newline go out from one buffer and appends by others do not fall
  // between them.
  std::string text = line + "\n";
  return write_all(fd.get(), text.data(), text.size());
}

std::string mono_stamp() {
  struct timespec ts {};
  board_clock_gettime(CLOCK_MONOTONIC, &ts);
  char buf[48];
  // Milliseconds are cut, not rounded: 12 s and 45999999 ns give "12.045".
  std::snprintf(buf, sizeof buf, "%lld.%03ld", static_cast<long long>(ts.tv_sec),
                ts.tv_nsec / 1000000L);
  return buf;
}

bool plain_name(const char* name) {
  if (name == nullptr) return false;
  size_t len = std::strlen(name);
  if (len == 0 || len > 64) return false;
  // Both consist of allowed characters, so the loop below would accept them, yet they name
  // directories.
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (size_t i = 0; i < len; ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace board::sim
