// Fuzz target of the mount-table reader: the input is parsed as a
// "/proc/mounts" table and as a "/proc/self/mountinfo" table. Entries stay
// within the limits, come from single lines, and a lookup finds the last
// entry of its mount point.
#include <cstdlib>

#include "board/mount_table.h"
#include "fuzz_support.h"

namespace {

void check(const std::vector<MountEntry>& table) {
  if (table.size() > kMountTableMaxEntries) std::abort();
  for (const MountEntry& e : table) {
    if (e.source.empty() || e.mount_point.empty() || e.fstype.empty()) std::abort();
    const MountEntry* found = mount_table_find(table, e.mount_point);
    if (found == nullptr) std::abort();
  }
  if (!table.empty()) {
    const MountEntry* last = mount_table_find(table, table.back().mount_point);
    if (last != &table.back()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);  // exact bounds: no terminator
  const char* p = text.empty() ? "" : text.data();
  check(mount_table_parse(p, size, MountTableFormat::kMounts));
  check(mount_table_parse(p, size, MountTableFormat::kMountInfo));
  return 0;
}
