// Key store of the simulated board: entries are exactly the bytes written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "board/key_data.h"
#include "sim_root.h"

// Each test builds its own SimRoot, stores entries with key_data_write and checks them through
// key_data_read or by looking at the file under /keystore. Data travels with an explicit length in
// both directions, so an entry may hold NUL bytes or be empty. The return code is asserted before
// len and buf are used.
TEST(KeyStore, RoundTripKeepsBytesWithoutTerminator) {
  SimRoot root;
  // 29 is 6 bytes of "update", the NUL and 22 bytes of path; without the count the string would
  // end at the NUL.
  const std::string value("update\0/mnt/sdcard/update.img", 29);
  ASSERT_EQ(key_data_write("Doorbell", value.data(), static_cast<int>(value.size())), KEY_DATA_OK);

  EXPECT_EQ(root.read("/keystore/Doorbell"), value);  // one file, no terminator
  char buf[128];
  // The filler makes a write past the entry visible: buf[29] keeps its 'x' only if the reader
  // stopped after 29 bytes.
  std::memset(buf, 'x', sizeof buf);
  int len = -1;
  ASSERT_EQ(key_data_read("Doorbell", buf, sizeof buf, &len), KEY_DATA_OK);
  EXPECT_EQ(len, static_cast<int>(value.size()));
  EXPECT_EQ(std::string(buf, len), value);
  EXPECT_EQ(buf[len], 'x') << "the reader must not add a terminator";

  // Every entry is owner-only, also one that was there with a looser mode.
  root.write("/keystore/OtaUpdate", "old");
  // Setting the mode explicitly proves that writing to an existing file tightens it, not just that
  // new files start out as 0600.
  chmod(root.host("/keystore/OtaUpdate").c_str(), 0644);
  ASSERT_EQ(key_data_write("OtaUpdate", "/mnt/sdcard/u.img", 17), KEY_DATA_OK);
  for (const char* name : {"Doorbell", "OtaUpdate"}) {
    struct stat st {};
    ASSERT_EQ(stat(root.host(std::string("/keystore/") + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(KeyStore, WriteReplacesTheWholeEntry) {
  SimRoot root;
  ASSERT_EQ(key_data_write("Doorbell", "silence", 7), KEY_DATA_OK);
  // The second value is shorter on purpose: overwriting without truncation would read back as
  // "nonence".
  ASSERT_EQ(key_data_write("Doorbell", "none", 4), KEY_DATA_OK);
  char buf[128];
  int len = 0;
  ASSERT_EQ(key_data_read("Doorbell", buf, sizeof buf, &len), KEY_DATA_OK);
  EXPECT_EQ(std::string(buf, len), "none");
  // An empty entry is valid and reads back as KEY_DATA_OK with length 0, unlike an absent one,
  // which gives KEY_DATA_ENOENT.
  ASSERT_EQ(key_data_write("OtaUpdate", "", 0), KEY_DATA_OK);
  ASSERT_EQ(key_data_read("OtaUpdate", buf, sizeof buf, &len), KEY_DATA_OK);
  EXPECT_EQ(len, 0);
}

TEST(KeyStore, MissingEntryAndSmallBufferAreNotAvailable) {
  SimRoot root;
  char buf[8];
  int len = 0;
  EXPECT_EQ(key_data_read("OtaUpdate", buf, sizeof buf, &len), KEY_DATA_ENOENT);
  ASSERT_EQ(key_data_write("OtaUpdate", "/mnt/sdcard/update.img", 22), KEY_DATA_OK);
  // 22 bytes do not fit into 8, and the reader reports this instead of handing back a cut value as
  // success.
  EXPECT_EQ(key_data_read("OtaUpdate", buf, sizeof buf, &len), KEY_DATA_E2BIG);
}

TEST(KeyStore, RefusesNamesThatLeaveTheStore) {
  SimRoot root;
  char buf[16];
  int len = 0;
  for (const char* name : {"", ".", "..", "../escape", "a/b", "/abs", "sp ace"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(key_data_write(name, "x", 1), KEY_DATA_EINVAL);
    EXPECT_EQ(key_data_read(name, buf, sizeof buf, &len), KEY_DATA_EINVAL);
  }
  EXPECT_EQ(key_data_write(nullptr, "x", 1), KEY_DATA_EINVAL);
  EXPECT_EQ(key_data_write("Doorbell", nullptr, 3), KEY_DATA_EINVAL);
  EXPECT_EQ(key_data_write("Doorbell", "x", -1), KEY_DATA_EINVAL);
  // From /keystore, "../escape" would land directly under the root, so this shows that the refused
  // write left no file there.
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/escape"));
}
