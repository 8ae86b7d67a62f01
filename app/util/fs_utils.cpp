// File-system work on mount points: re-making a file system, type and
// size queries. Mount points are looked up in the kernel's mount table by
// their whole field.
#include <sys/mount.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/log.h"
#include "app/utils.h"
#include "board/mount_table.h"
#include "board/path.h"
#include "board/run.h"
#include "board/system.h"

namespace {

// Works on file systems through their mount points: disk_format re-makes one in place, and the two
// query functions report its type and its size. A mount point is turned into a host path with
// board_path before it is looked up or passed to statfs. Formatting takes the device from the
// mount table, unmounts, runs the mkfs tool and mounts again, in that order. No state is kept
// between calls, so the mount table is read afresh where it is needed.
constexpr const char* kTag = "DBG";
constexpr const char* kMountTable = "/proc/mounts";

struct FsKind {
  const char* mkfs;
  const char* type;
};

// Code 3 has no entry and is refused like other unlisted values, so disk_format returns -1 before
// it touches the mount.
bool fs_for_format(int fs, FsKind* out) {
  switch (fs) {
    case 0: *out = {"mkfs.vfat", "vfat"}; return true;
    case 1: *out = {"mkfs.ext2", "ext2"}; return true;
    case 2: *out = {"mkfs.ext4", "ext4"}; return true;
    case 4: *out = {"mkfs.exfat", "exfat"}; return true;
    default: return false;
  }
}

}  // namespace

int disk_format(const char* mount_point, int fs) {
  if (mount_point == nullptr) {
    APP_LOGE(kTag, "mount_node is null!");
    return -1;
  }
  FsKind kind {};
  if (!fs_for_format(fs, &kind)) {
    APP_LOGE(kTag, "File system not support!");
    return -1;
  }
  std::vector<MountEntry> table;
  if (!mount_table_read(kMountTable, MountTableFormat::kMounts, &table)) {
    APP_LOGE(kTag, "open error mount proc %s \n", std::strerror(errno));
    return -1;
  }
  const MountEntry* entry = mount_table_find(table, board_path(mount_point));
  // A path that is not mounted gives -2, which the caller can tell from the -1 of bad arguments or
  // an unreadable table.
  if (entry == nullptr) return -2;
  const std::string device = entry->source;
  const std::string old_type = entry->fstype;

  // The unmount has to succeed before mkfs runs, since mkfs rewrites the device underneath a live
  // mount.
  if (int rc = board_umount(mount_point); rc != 0) {
    APP_LOGE(kTag, "umount %s failed,error:%s\n", mount_point, std::strerror(errno));
    return rc;
  }
  int made = board_run({kind.mkfs, device});
  if (made != 0) {
    APP_LOGE(kTag, "%s %s failed: %d\n", kind.mkfs, device.c_str(), made);
    // Put back what was there, so the mount point does not go missing.
    if (board_mount(device.c_str(), mount_point, old_type.c_str(), 0, nullptr) != 0)
      APP_LOGE(kTag, "mount %s to %s failed,error:%s\n", device.c_str(), mount_point,
               std::strerror(errno));
    // The mkfs status is returned even when the old file system was mounted again, so a restored
    // mount still counts as a failed format.
    return made;
  }
  if (int rc = board_mount(device.c_str(), mount_point, kind.type, 0, nullptr); rc != 0) {
    APP_LOGE(kTag, "mount %s to %s failed,error:%s\n", device.c_str(), mount_point,
             std::strerror(errno));
    return rc;
  }
  return 0;
}

int get_fileSystem_info(const char* path, int* type) {
  if (path == nullptr || type == nullptr) {
    APP_LOGE(kTag, "mount_node is null!");
    return -1;
  }
  struct statfs st {};
  if (statfs(board_path(path).c_str(), &st) != 0) {
    std::fprintf(stderr, "statfs %s\n", std::strerror(errno));
    *type = -1;
    return -1;
  }
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x4d44UL: *type = FS_FAT; return 0;
    case 0xef51UL: *type = FS_EXT2_OLD; return 0;
    // ext2, ext3 and ext4 share this magic number, so FS_EXT does not tell them apart.
    case 0xef53UL: *type = FS_EXT; return 0;
    case 0x5346544eUL: *type = FS_NTFS; return 0;
    case 0x2011bab0UL: *type = FS_EXFAT; return 0;
    default: *type = -1; return -1;
  }
}

// Returns 1 on success and 0 on failure, unlike the functions above. The sizes are zeroed first,
// so a failure leaves zeros in a non-null array.
int get_fileSystem_size(const char* path, uint64_t size[3]) {
  if (size == nullptr) return 0;
  size[0] = size[1] = size[2] = 0;
  if (path == nullptr) {
    APP_LOGE(kTag, "mount_node is null!");
    return 0;
  }
  std::vector<MountEntry> table;
  if (!mount_table_read(kMountTable, MountTableFormat::kMounts, &table)) {
    APP_LOGE(kTag, "open error mount proc %s \n", std::strerror(errno));
    return 0;
  }
  std::string host = board_path(path);
  // On a bare directory statfs would describe the file system that holds it, so a path missing
  // from the mount table is rejected.
  if (mount_table_find(table, host) == nullptr) return 0;
  struct statfs st {};
  if (statfs(host.c_str(), &st) != 0) return 0;
  // Block counts are in f_frsize units. With 4096-byte units, 1000 blocks and 250 free, the
  // results are 4096000 total, 3072000 used and 1024000 free bytes.
  uint64_t block = st.f_frsize > 0 ? static_cast<uint64_t>(st.f_frsize) : static_cast<uint64_t>(st.f_bsize);
  size[0] = block * st.f_blocks;
  size[1] = block * (st.f_blocks - st.f_bfree);
  size[2] = block * st.f_bfree;
  return 1;
}
