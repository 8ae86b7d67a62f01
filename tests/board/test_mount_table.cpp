// The one mount-table reader: both table formats, escapes, stacked mounts,
// malformed lines and the size limits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "board/mount_table.h"

namespace {

// Mount-table text goes through mount_table_parse, and the resulting entries are compared field by
// field or searched with mount_table_find; the last test reads the live tables under /proc with
// mount_table_read. Parse cases are plain data: a ParseCase pairs a text and its format with the
// entries wanted, and one parameterised test runs them all. Both formats yield the same three
// fields, so the lookup does not depend on where an entry came from.
struct ParseCase {
  const char* name;
  MountTableFormat format;
  std::string text;
  std::vector<MountEntry> want;
};


class MountTableParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(MountTableParse, GivesTheEntriesOfTheText) {
  const ParseCase& c = GetParam();
  std::vector<MountEntry> got = mount_table_parse(c.text.data(), c.text.size(), c.format);
  // The sizes must agree before the loop, which indexes c.want by the length of got.
  ASSERT_EQ(got.size(), c.want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].source, c.want[i].source) << i;
    EXPECT_EQ(got[i].mount_point, c.want[i].mount_point) << i;
    EXPECT_EQ(got[i].fstype, c.want[i].fstype) << i;
  }
}

constexpr MountTableFormat kMounts = MountTableFormat::kMounts;
constexpr MountTableFormat kInfo = MountTableFormat::kMountInfo;

// A mounts line starts with source, mount point and type. In mountinfo the mount point is the
// fifth field and the number of optional fields varies, so type and source are found after the
// lone "-": "master:1 shared:2 - ext3 /dev/root" gives ext3 and /dev/root. Escapes are three octal
// digits, \040 for a blank and \011 for a tab; \04 is one digit short and stays as text. Lines
// lacking a needed field are skipped without failing the parse.
INSTANTIATE_TEST_SUITE_P(
    Tables, MountTableParse,
    ::testing::Values(
        ParseCase{"mounts", kMounts, "proc /proc proc rw 0 0\n/dev/mmcblk0p1 /mnt/sdcard vfat rw 0 0\n",
                  {{"proc", "/proc", "proc"}, {"/dev/mmcblk0p1", "/mnt/sdcard", "vfat"}}},
        ParseCase{"escapes undone", kMounts, "/dev/sda1 /mnt/my\\040card\\011x exfat rw 0 0\n",
                  {{"/dev/sda1", "/mnt/my card\tx", "exfat"}}},
        ParseCase{"cut escape kept", kMounts, "a /b\\04 c\n", {{"a", "/b\\04", "c"}}},
        ParseCase{"short and blank lines skipped, no final newline", kMounts,
                  "only two\n\n   \nsrc /m t", {{"src", "/m", "t"}}},
        ParseCase{"tabs and runs of blanks", kMounts, "\tsrc \t /m  ext4\n", {{"src", "/m", "ext4"}}},
        ParseCase{"mountinfo with optional fields", kInfo,
                  "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 shared:2 - ext3 /dev/root rw\n"
                  "24 1 0:22 / /mnt/sd\\040card rw - vfat /dev/mmcblk0p1 rw\n",
                  {{"/dev/root", "/mnt/parent", "ext3"}, {"/dev/mmcblk0p1", "/mnt/sd card", "vfat"}}},
        ParseCase{"mountinfo without separator or source skipped", kInfo,
                  "1 2 3:4 / /a rw shared:1 ext4 /dev/x\n1 2 3:4 / /b rw - ext4\n", {}},
        ParseCase{"a mounts line is no mountinfo line", kInfo, "proc /proc proc rw 0 0\n", {}}),
    [](const ::testing::TestParamInfo<ParseCase>& i) {
      // Test names may hold only letters, digits and underscores, so "escapes undone" becomes
      // "escapes_undone". Case names must still differ after this replacement.
      std::string n = i.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(MountTable, FindTakesTheWholeFieldAndTheLastOfStackedMounts) {
  std::string text =
      "/dev/a /mnt/sdcard2 vfat rw 0 0\n/dev/b /mnt/sdcard vfat rw 0 0\n/dev/c /mnt/sdcard ext4 rw 0 0\n";
  std::vector<MountEntry> t = mount_table_parse(text.data(), text.size(), kMounts);
  // The trailing slash in the query is ignored. Both /dev/b and /dev/c sit on this point, and the
  // later one wins because it covers the earlier mount.
  const MountEntry* e = mount_table_find(t, "/mnt/sdcard/");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->source, "/dev/c");
  // "/mnt/sd" is a prefix of listed mount points and "/mnt" a parent of them; neither counts as a
  // match.
  EXPECT_EQ(mount_table_find(t, "/mnt/sd"), nullptr);
  EXPECT_EQ(mount_table_find(t, "/mnt"), nullptr);
  EXPECT_EQ(mount_table_find(t, "/mnt/sdcard2")->source, "/dev/a");
}

TEST(MountTable, EntriesAndBytesAreCapped) {
  std::string text;
  // Ten lines more than the cap: the surplus is dropped and the entries up to the cap are still
  // returned.
  for (size_t i = 0; i < kMountTableMaxEntries + 10; ++i) text += "s /m" + std::to_string(i) + " t\n";
  EXPECT_EQ(mount_table_parse(text.data(), text.size(), kMounts).size(), kMountTableMaxEntries);
  // A line that runs past the byte limit ends there.
  std::string big = "s /m t\n" + std::string(kMountTableMaxBytes, 'x') + " /n t\n";
  // The first line takes 7 bytes, so the limit falls inside the run of 'x'. What is left of that
  // line is a single field and is skipped; without the limit, /n would appear as a second entry.
  std::vector<MountEntry> t = mount_table_parse(big.data(), big.size(), kMounts);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].mount_point, "/m");
}

TEST(MountTable, ReadsAFileWithoutASizeAndReportsAMissingOne) {
  std::vector<MountEntry> t;
  // Files under /proc report a size of 0, so the reader has to read until end of file instead of
  // relying on the size.
  ASSERT_TRUE(mount_table_read("/proc/self/mounts", kMounts, &t));
  EXPECT_NE(mount_table_find(t, "/proc"), nullptr) << "the host's own table lists /proc";
  ASSERT_TRUE(mount_table_read("/proc/self/mountinfo", kInfo, &t));
  EXPECT_NE(mount_table_find(t, "/proc"), nullptr);
  // Clearing errno first ensures that the ENOENT checked below was set by this call and not left
  // over from an earlier one.
  errno = 0;
  EXPECT_FALSE(mount_table_read("/nonexistent/mounts", kMounts, &t));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
