// Credential store and the card's license files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "board/kxuuid.h"
#include "sim_root.h"

namespace {

// Credentials reach the store in two ways, directly through uuid_write or from a license file on
// the card through uuid_queue_write, and read_store fetches them back for comparison. Each case
// starts from a fresh SimRoot, so a failing read_store after a refused call shows that nothing was
// stored. A Read carries usable strings only when its rc is 0.
struct Read {
  int rc;
  std::string uuid, auth, pid;
};

// The buffers are turned into strings only on success, as they are uninitialised until uuid_read
// fills them; after a failure the three strings stay empty.
Read read_store() {
  char u[KXUUID_LEN], a[KXUUID_LEN], p[KXUUID_LEN];
  Read r;
  r.rc = uuid_read(u, a, p);
  if (r.rc == 0) r.uuid = u, r.auth = a, r.pid = p;
  return r;
}

// The same uuid_queue_write(0) call serves both paths, and the tests choose by which file they
// create: kSingle holds one record, kQueue a list whose used records get marked.
const char* kSingle = "/mnt/sdcard/kavo_license.lic";
const char* kQueue = "/mnt/sdcard/kavo_license_queue.lic";

}  // namespace

TEST(Credentials, WriteReadRoundTripInPrivateFile) {
  SimRoot root;
  EXPECT_NE(read_store().rc, 0) << "nothing stored yet";
  ASSERT_EQ(uuid_write("kavo0123456789abcdef", "AuthKey0123456789abcdefABCDEF012", "pk16charsproduct"), 0);
  Read r = read_store();
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.uuid, "kavo0123456789abcdef");
  EXPECT_EQ(r.auth, "AuthKey0123456789abcdefABCDEF012");
  EXPECT_EQ(r.pid, "pk16charsproduct");
  struct stat st {};
  ASSERT_EQ(stat(root.host("/keystore/kxuuid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(uuid_write("kavo1111", "auth2222", nullptr), 0);
  r = read_store();
  EXPECT_EQ(r.uuid, "kavo1111");
  EXPECT_EQ(r.pid, "pk16charsproduct") << "a null product key keeps the stored one";
}

TEST(Credentials, RefusesValuesThatCannotBeStored) {
  SimRoot root;
  const std::string too_long(64, 'a');
  // Each pair spoils one field and keeps the other valid, so a refusal points to that field:
  // empty, blank, newline, comma or 64 characters long.
  const char* bad[][2] = {{"", "auth"}, {"uuid", ""}, {"uu id", "auth"}, {"uuid", "au\nth"},
                          {"uu,id", "auth"}, {too_long.c_str(), "auth"}};
  for (auto& b : bad) {
    SCOPED_TRACE(b[0]);
    EXPECT_EQ(uuid_write(b[0], b[1], nullptr), -1);
  }
  EXPECT_EQ(uuid_write(nullptr, "auth", nullptr), -1);
  EXPECT_NE(read_store().rc, 0);
}

TEST(Credentials, SingleLicenseFileIsTaken) {
  SimRoot root;
  EXPECT_EQ(uuid_queue_write(0), -1) << "no card file";
  // The line starting with '#' does not count as a record, so this file still holds exactly one.
  root.write(kSingle, "# factory batch 7\nkavo00000000000000a1,Secret0000000000000000000000000a1,pk00000000000001\n");
  ASSERT_EQ(uuid_queue_write(0), 0);
  Read r = read_store();
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.uuid, "kavo00000000000000a1");
  EXPECT_EQ(r.auth, "Secret0000000000000000000000000a1");
  EXPECT_EQ(r.pid, "pk00000000000001");
}

TEST(Credentials, MalformedLicenseFilesAreRefused) {
  // In order: too few fields, too many fields, two records where one is allowed, no record at all,
  // and a blank inside a field.
  const char* files[] = {"just-one-field\n", "a,b,c,d\n", "uuid,auth\nuuid2,auth2\n", "", "uuid,au th\n"};
  for (const char* text : files) {
    SCOPED_TRACE(text);
    // A new root for each text keeps one case's store from affecting the read check of the next.
    SimRoot root;
    root.write(kSingle, text);
    EXPECT_EQ(uuid_queue_write(0), -1);
    EXPECT_NE(read_store().rc, 0);
  }
}

TEST(Credentials, QueueHandsOutEachRecordOnceThenIsExhausted) {
  SimRoot root;
  root.write(kQueue, "kavoA,authA\nkavoB,authB,pidB\n");
  ASSERT_EQ(uuid_queue_write(0), 0);
  EXPECT_EQ(read_store().uuid, "kavoA");
  ASSERT_EQ(uuid_queue_write(0), 0);
  Read r = read_store();
  EXPECT_EQ(r.uuid, "kavoB");
  EXPECT_EQ(r.pid, "pidB");
  // A used record stays in its place and gains a leading '-'; the next call takes the first record
  // without one, so kavoA goes before kavoB.
  EXPECT_EQ(root.read(kQueue), "-kavoA,authA\n-kavoB,authB,pidB\n");
  // The rewritten queue holds other devices' keys: owner-only, like the store.
  struct stat st {};
  ASSERT_EQ(stat(root.host(kQueue).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // -2 tells a fully used queue apart from -1, which stands for an absent or malformed file.
  EXPECT_EQ(uuid_queue_write(0), -2);
  EXPECT_EQ(read_store().uuid, "kavoB") << "an exhausted queue leaves the store alone";

  // The second line has no comma, and it fails the call even though a good unused record comes
  // before it.
  root.write(kQueue, "kavoC,authC\nbroken line\n");
  EXPECT_EQ(uuid_queue_write(0), -1);
}
