// Recursive copies of directories, files and symbolic links (the factory
// configuration restore). A failure anywhere is reported to the caller and
// a partly written file is removed, so an incomplete copy never looks
// complete.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "app/log.h"
#include "app/utils.h"
#include "board/fd.h"
#include "board/path.h"

namespace {

constexpr const char* kTag = "DBG";
constexpr size_t kChunk = 64 * 1024;

// The copy is written beside its destination and renamed over it once
// complete and on disk, so a copy cut short by a kill or a power loss leaves
// either the old file or the new one, never half of one (restoring the
// factory configuration copies over the live configuration file).
int copy_file_host(const std::string& src, const std::string& dst) {
  board::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    APP_LOGE(kTag, "Open %s file failure\n", src.c_str());
    return -1;
  }
  struct stat st {};
  if (fstat(in.get(), &st) != 0) {
    std::perror("stat");
    return -1;
  }
  const std::string part = dst + ".copy";
  board::UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) {
    APP_LOGE(kTag, "Open %s file failure\n", dst.c_str());
    return -1;
  }
  std::vector<char> buf(kChunk);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror("read");
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!board::write_all(out.get(), buf.data(), static_cast<size_t>(n))) {
      std::perror("write");
      ok = false;
      break;
    }
  }
  if (ok && fchmod(out.get(), st.st_mode & 07777) != 0) {
    std::perror("chmod");
    ok = false;
  }
  if (ok && fsync(out.get()) != 0) {
    std::perror("fsync");
    ok = false;
  }
  if (out.close() != 0 && ok) {
    std::perror("close");
    ok = false;
  }
  if (ok && ::rename(part.c_str(), dst.c_str()) != 0) {
    std::perror("rename");
    ok = false;
  }
  if (!ok) {
    APP_LOGE(kTag, "copy %s to %s failed, removing the partial copy\n", src.c_str(), dst.c_str());
    ::unlink(part.c_str());
    return -1;
  }
  return 0;
}

int copy_link_host(const std::string& link, const std::string& dst) {
  char target[1024];
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) {
    std::perror("readlink");
    return -1;
  }
  target[n] = '\0';
  struct stat st {};
  if (lstat(dst.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(dst.c_str());
  if (symlink(target, dst.c_str()) != 0) {
    std::perror("symlink");
    return -1;
  }
  return 0;
}

int copy_dir_host(const std::string& src, const std::string& dst) {
  struct stat sst {};
  if (stat(src.c_str(), &sst) != 0) {
    std::perror("stat");
    return -1;
  }
  DIR* dir = opendir(src.c_str());
  if (dir == nullptr) {
    std::perror("opendir");
    return -1;
  }
  struct stat dst_st {};
  if (stat(dst.c_str(), &dst_st) != 0) {
    if (mkdir(dst.c_str(), sst.st_mode & 07777) != 0 || chmod(dst.c_str(), sst.st_mode & 07777) != 0) {
      std::perror("mkdir");
      closedir(dir);
      return -1;
    }
  } else if (!S_ISDIR(dst_st.st_mode)) {
    APP_LOGE(kTag, "%s is not a directory\n", dst.c_str());
    closedir(dir);
    return -1;
  }
  int result = 0;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string from = src + "/" + e->d_name;
    std::string to = dst + "/" + e->d_name;
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0) {
      std::perror("lstat\n");
      result = -1;
      break;
    }
    int rc = 0;
    if (S_ISDIR(st.st_mode))
      rc = copy_dir_host(from, to);
    else if (S_ISREG(st.st_mode))
      rc = copy_file_host(from, to);
    else if (S_ISLNK(st.st_mode))
      rc = copy_link_host(from, to);
    if (rc != 0) {
      result = -1;
      break;
    }
  }
  closedir(dir);
  return result;
}

}  // namespace

int copy_dir(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr) return -1;
  return copy_dir_host(board_path(source), board_path(destination));
}

int file_copy(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr) return -1;
  return copy_file_host(board_path(source), board_path(destination));
}

int link_copy(const char* link, const char* destination) {
  if (link == nullptr || destination == nullptr) return -1;
  return copy_link_host(board_path(link), board_path(destination));
}
