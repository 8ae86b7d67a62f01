// The kernel's mount tables, read one way everywhere: "/proc/mounts" and
// "/proc/self/mounts" (source, mount point, type, options, ...) and
// "/proc/self/mountinfo" (ids, root, mount point, options, optional fields,
// "-", type, source, ...). Callers: the application's file-system utilities,
// the configuration-partition update at start-up and the mount thread, the
// audio debug counters and the ISP context save (these two read the board's
// own table at board_path("/proc/mounts")).
//
// Texts are parsed line by line with their octal escapes ("\040" for a
// blank) undone; a line that lacks a field is skipped. Limits are fixed
// before anything is kept: at most kMountTableMaxBytes of a file and
// kMountTableMaxEntries entries.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct MountEntry {
  std::string source;
  std::string mount_point;
  std::string fstype;
};

enum class MountTableFormat {
  kMounts,     // "/proc/mounts", "/proc/self/mounts"
  kMountInfo,  // "/proc/self/mountinfo"
};

constexpr size_t kMountTableMaxBytes = 1u << 20;
constexpr size_t kMountTableMaxEntries = 4096;

// The entries of a table text, in table order.
std::vector<MountEntry> mount_table_parse(const char* text, size_t len, MountTableFormat format);
// Reads and parses the table at a host path; false (errno set) when the file
// cannot be opened or read.
bool mount_table_read(const std::string& host_path, MountTableFormat format,
                      std::vector<MountEntry>* out);
// The entry mounted at `mount_point` (trailing slashes ignored): the last one
// when mounts are stacked, as that is the one in view. Null when none.
const MountEntry* mount_table_find(const std::vector<MountEntry>& table,
                                   const std::string& mount_point);
