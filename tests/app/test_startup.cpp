// Boot flags, the staged image path and the update script run, and the
// boot-flag handling of start-up (apply, fail, give up, refuse).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "app/startup.h"
#include "app/watchdog.h"
#include "boot_test_support.h"

namespace {

using namespace boottest;

// Drives the handling of a staged update or factory reset at start-up, which hangs on a word in
// the key store entry Doorbell and an image path in the entry OtaUpdate. A test stages these
// entries and files under the test root, calls the flag, path or start-up functions, then reads
// back the entries, the captured log and the record of programs run. The attempt count lives in
// the key store too, so it carries over from one Chimex_init call to the next as it would over
// reboots. TearDown stops the watchdog before the base class tears down, since some tests leave it
// running.
class StartupTest : public BootTest {
 protected:
  void TearDown() override {
    Watchdog_thread_stop();
    BootTest::TearDown();
  }
  // Tests look for chroot_ota.sh in this text to tell whether the update script was started and
  // with which arguments.
  std::string shims() const { return coretest::read_file(host("/run/shims.log")); }
};

struct FlagCase {
  const char* stored;  // null: key store entry unreadable
  int flag;
  // 0 when the stored word matches the flag's word, -1 for a mismatch, an unknown flag or an
  // unreadable entry.
  int result;
};

class FlagCheck : public StartupTest, public ::testing::WithParamInterface<FlagCase> {};

// Only as many bytes as the flag's own word has are compared: updateXYZ matches flag 4 by its
// first six bytes, while upd is too short and gives -1.
TEST_P(FlagCheck, StoredWordIsComparedOverTheFlagsLength) {
  const FlagCase& c = GetParam();
  if (c.stored == nullptr) {
    // A directory in place of the entry's file makes reading fail even for root, which removing
    // permissions would not do. The file has to go first, or mkdir would fail.
    coretest::sh("rm -f '" + host("/keystore/Doorbell") + "' && mkdir '" + host("/keystore/Doorbell") + "'");
  } else {
    set_key("Doorbell", c.stored);
  }
  EXPECT_EQ(Flash_flag_check(c.flag), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Words, FlagCheck,
    ::testing::Values(FlagCase{"reset", 0, 0}, FlagCase{"update", 4, 0}, FlagCase{"updateXYZ", 4, 0},
                      FlagCase{"silence", 5, 0}, FlagCase{"upd", 4, -1}, FlagCase{"none", 0, -1},
                      FlagCase{"reset", 4, -1}, FlagCase{"update", 6, -1}, FlagCase{"update", -1, -1},
                      FlagCase{nullptr, 4, -1}, FlagCase{"", 5, -1}),
    [](const ::testing::TestParamInfo<FlagCase>& i) {
      // gtest needs unique names made of letters, digits and underscores, so -1 is written as 99:
      // the word update with flag -1 becomes update_flag99.
      std::string w = i.param.stored == nullptr ? "unreadable" : (*i.param.stored ? i.param.stored : "empty");
      return w + "_flag" + std::to_string(i.param.flag < 0 ? 99 : i.param.flag);
    });

TEST_F(StartupTest, FlagSetAndClearWriteTheWords) {
  EXPECT_EQ(Flash_flag_set(FLASH_FLAG_SILENCE), 0);
  EXPECT_EQ(key("Doorbell"), "silence");
  // Clearing stores the word none; the entry itself stays.
  EXPECT_EQ(Flash_flag_clear(FLASH_FLAG_SILENCE), 0);
  EXPECT_EQ(key("Doorbell"), "none");
  EXPECT_EQ(Flash_flag_set(6), -1);
  EXPECT_EQ(Flash_flag_clear(6), -1);
  EXPECT_EQ(key("Doorbell"), "none");
}

TEST_F(StartupTest, ImagePathStoreAndRead) {
  coretest::LogCapture logs;
  EXPECT_EQ(OtaUpdate_path_set(nullptr, 5), -1);
  EXPECT_TRUE(logs.contains("Input update image is NULL"));
  EXPECT_EQ(OtaUpdate_path_set("/mnt/sdcard/x.img", 0), -1);

  // The length is the byte count without the terminating zero: 12 for /mnt/sdcard/ and 6 for
  // fw.img.
  EXPECT_EQ(OtaUpdate_path_set("/mnt/sdcard/fw.img", 18), 0);
  EXPECT_EQ(key("OtaUpdate"), "/mnt/sdcard/fw.img");
  char buf[128];
  ASSERT_EQ(OtaUpdate_path_get(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/mnt/sdcard/fw.img");
  EXPECT_EQ(OtaUpdate_path_get(nullptr), -1);

  // A path of 127 bytes fits, one of 128 is refused rather than cut.
  std::string fits = "/mnt/sdcard/" + std::string(127 - 12, 'a');
  set_key("OtaUpdate", fits);
  ASSERT_EQ(OtaUpdate_path_get(buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), fits);
  // The added b makes 128 bytes, which leaves no room for the terminating zero in a buffer of 128.
  // The result -2 keeps this case apart from the -1 for a null buffer.
  set_key("OtaUpdate", fits + "b");
  EXPECT_EQ(OtaUpdate_path_get(buf, sizeof buf), -2);
  EXPECT_TRUE(logs.contains("too long"));
}

// A path must name something below /mnt/sdcard/, without climbing out through .. and without a
// newline. The length limit is the same 127 bytes: 12 + 115 passes, 12 + 116 is refused.
TEST_F(StartupTest, ImagePathsTheUpdateAccepts) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/mnt/sdcard/update.img", true},
      {"/mnt/sdcard/fw/v2 final.img", true},
      {"/mnt/sdcard/a; touch x", true},  // harmless: never parsed by a shell
      {"/mnt/sdcard/", false},
      {"/mnt/sdcard/../etc/passwd", false},
      {"/mnt/sdcardX/update.img", false},
      {"/tmp/update.img", false},
      {"/mnt/sdcard/a\nb", false},
      {"/mnt/sdcard/" + std::string(116, 'a'), false},
      {"/mnt/sdcard/" + std::string(115, 'a'), true},
  };
  for (const Case& c : cases) EXPECT_EQ(Update_image_path_valid(c.path.c_str()), c.ok) << c.path;
  EXPECT_FALSE(Update_image_path_valid(nullptr));
}

TEST_F(StartupTest, ScriptRunsWithoutAShell) {
  coretest::LogCapture logs;
  EXPECT_EQ(Update_image_apply(nullptr), -1);
  EXPECT_TRUE(logs.contains("Update file is NULL!"));

  std::string evil = "/mnt/sdcard/a; touch " + host("/pwned");
  EXPECT_EQ(Update_image_apply(evil.c_str()), 1);
  // A shell would turn ${IFS} into a blank and run touch x, and would run touch y from the
  // backquotes. Started directly, the script gets the whole text as one argument.
  std::string odd = "/mnt/sdcard/a;touch${IFS}x`touch y`";
  coretest::write_file(host(odd), "img");
  EXPECT_EQ(Update_image_apply(odd.c_str()), 1);
  EXPECT_NE(shims().find("chroot_ota.sh " + host("/mnt/sdcard") + "/ " + host(odd)), std::string::npos)
      << shims();
  struct stat st;
  // None of the files that the embedded commands would create may exist, neither under the root
  // nor in the working directory, where a relative touch would put them.
  EXPECT_NE(stat(host("/pwned").c_str(), &st), 0);
  EXPECT_NE(stat(host("/x").c_str(), &st), 0);
  EXPECT_NE(stat("x", &st), 0);
  EXPECT_NE(stat("y", &st), 0);

  // With status 1 the script fails and the result turns from 1 to 0. A refused path gives the same
  // 0.
  coretest::write_file(host("/sim/ota_status"), "1");
  EXPECT_EQ(Update_image_apply("/mnt/sdcard/update.img"), 0);
  EXPECT_EQ(Update_image_apply("/tmp/update.img"), 0) << "refused path";
}

// A staged image whose script keeps failing: the watchdog runs again after
// every try and the image is given up after a few tries.
TEST_F(StartupTest, FailingUpdateRestartsTheWatchdogAndIsGivenUp) {
  coretest::LogCapture logs;
  ASSERT_EQ(Watchdog_thread_run(16, 2), 0);
  coretest::write_file(host("/mnt/sdcard/update.img"), "img");
  coretest::write_file(host("/sim/ota_status"), "1");
  set_key("Doorbell", "update");
  ASSERT_EQ(OtaUpdate_path_set("/mnt/sdcard/update.img", 22), 0);
  // Each Chimex_init call plays one start-up that finds the same staged image.
  for (int run = 1; run <= OTA_MAX_ATTEMPTS; ++run) {
    ASSERT_EQ(Chimex_init(), 0);
    EXPECT_EQ(Watchdog_running(), 1) << "run " << run;
    // The last run clears both the flag and the count, so the running values are checked only
    // before it.
    if (run < OTA_MAX_ATTEMPTS) {
      EXPECT_EQ(key("Doorbell"), "update") << "run " << run;
      EXPECT_EQ(Update_attempts_get(), run);
    }
  }
  EXPECT_EQ(logs.count("****** update failure ******"), static_cast<size_t>(OTA_MAX_ATTEMPTS));
  EXPECT_EQ(key("Doorbell"), "none");
  EXPECT_EQ(Update_attempts_get(), 0);
  EXPECT_TRUE(logs.contains("given up"));
  std::string wd = coretest::read_file(host("/run/watchdog.log"));
  size_t enables = 0;
  for (const std::string& l : lines_of(wd)) enables += l == "enable";
  // One enable comes from the start at the top of the test, and one from the restart after each
  // failed try.
  EXPECT_EQ(enables, 1u + OTA_MAX_ATTEMPTS);

  // Staging a new image starts the count again.
  ASSERT_EQ(Config_para_init(), 0);
  ASSERT_EQ(OtaUpdate_path_set("/mnt/sdcard/update.img", 22), 0);
  EXPECT_EQ(Update_attempts_get(), 0);
}

// The attempt is on record before the script runs, so an update that never
// comes back (hangs until the watchdog resets the board, or kills the
// process) still counts; the last attempt clears the flag before it runs.
TEST_F(StartupTest, AttemptIsCountedBeforeTheScriptRuns) {
  coretest::write_file(host("/mnt/sdcard/update.img"), "img");
  // This script records the attempt count and the flag as they stand while it runs, then fails.
  coretest::write_file(host("/etc/chroot_ota.sh"),
                       "#!/bin/sh\n{ cat \"$BELLCAM_ROOT/keystore/OtaAttempts\"; echo \" $(cat "
                       "\"$BELLCAM_ROOT/keystore/Doorbell\")\"; } >> \"$BELLCAM_ROOT/seen\"\nexit 1\n");
  chmod(host("/etc/chroot_ota.sh").c_str(), 0755);
  set_key("Doorbell", "update");
  ASSERT_EQ(OtaUpdate_path_set("/mnt/sdcard/update.img", 22), 0);
  // The run past the limit must add no line to the record, since the flag is gone by then.
  for (int run = 1; run <= OTA_MAX_ATTEMPTS + 1; ++run) ASSERT_EQ(Chimex_init(), 0) << "run " << run;
  EXPECT_EQ(coretest::read_file(host("/seen")), "1 update\n2 update\n0 none\n")
      << "what the script saw of the count and the flag on each run";
}

TEST_F(StartupTest, MissingImageKeepsTheFlagAndTheWatchdog) {
  coretest::LogCapture logs;
  ASSERT_EQ(Watchdog_thread_run(16, 2), 0);
  set_key("Doorbell", "update");
  ASSERT_EQ(Chimex_init(), 0);
  EXPECT_TRUE(logs.contains("update /mnt/sdcard/update.img not found"));
  EXPECT_TRUE(logs.contains("update 1.5 file:/mnt/sdcard/update.img"));
  EXPECT_EQ(key("Doorbell"), "update");
  EXPECT_EQ(Watchdog_running(), 1);
  EXPECT_EQ(shims().find("chroot_ota.sh"), std::string::npos);
}

TEST_F(StartupTest, RefusedImagePathDropsTheStagedImage) {
  coretest::LogCapture logs;
  set_key("Doorbell", "update");
  // 212 bytes exceed the limit, so this path is refused for its length; the second one below is
  // short but climbs out of the card.
  set_key("OtaUpdate", "/mnt/sdcard/" + std::string(200, 'a'));
  ASSERT_EQ(Chimex_init(), 0);
  EXPECT_TRUE(logs.contains("refused"));
  EXPECT_EQ(key("Doorbell"), "none");
  EXPECT_EQ(shims().find("chroot_ota.sh"), std::string::npos);

  set_key("Doorbell", "update");
  set_key("OtaUpdate", "/mnt/sdcard/../../etc/shadow");
  // The file the path leads to exists, so the refusal cannot come from a missing image.
  coretest::write_file(host("/etc/shadow"), "x");
  ASSERT_EQ(Chimex_init(), 0);
  EXPECT_EQ(key("Doorbell"), "none");
  EXPECT_EQ(shims().find("chroot_ota.sh"), std::string::npos);
}

TEST_F(StartupTest, ResetFlagRestoresTheFactoryConfiguration) {
  coretest::LogCapture logs;
  // The live configuration is made to differ from the factory one, so that equal contents
  // afterwards prove the restore.
  coretest::write_file(host("/mnt/UDISK/config.cfg"), "[door]\nring_vol=99\n");
  set_key("Doorbell", "reset");
  ASSERT_EQ(Chimex_init(), 0);
  EXPECT_TRUE(logs.contains("reset starting..."));
  EXPECT_EQ(coretest::read_file(host("/mnt/UDISK/config.cfg")),
            coretest::read_file(host("/usr/res/config/config.cfg")));
  EXPECT_EQ(key("Doorbell"), "none");
}

}  // namespace
