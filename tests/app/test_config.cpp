// Device configuration: load, save, digest guard, factory restore and the
// values read back by independent readers (Python configparser, md5sum).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>
#include <random>
#include <string>
#include <thread>

#include "app/config.h"
#include "core_test_support.h"
#include "loop_image.h"

using coretest::read_file;
using coretest::sh;
using coretest::write_file;

namespace {

// Reads INI files with Python's configparser (one interpreter for all of
// them); per file "section.key" -> value. An entry "!error" holds the
// parser's complaint when a file does not parse.
using IniMap = std::map<std::string, std::string>;
// Drives the configuration through load, change, save and restore under a temporary root, and
// checks the files left there with programs that share no code with it. Config_para_init fills one
// block in memory from the file, the setters and Config_para_update change only that block, and a
// save or exit writes it out with its digest. The block outlives a fixture, so tests that read
// values place their files first and then call Config_para_init. install_config writes a file and
// digest that agree; tests of the restore spoil one of the two afterwards.
std::vector<IniMap> python_ini_files(const std::vector<std::string>& paths) {
  // The script prints one line per key as index, space, section.key, equals sign and value, so a
  // single interpreter can serve many files. Interpolation is off so that a percent sign in a
  // value is read literally.
  std::string cmd =
      "python3 -c 'import configparser,sys\n"
      "for i,f in enumerate(sys.argv[1:]):\n"
      "  c=configparser.ConfigParser(comment_prefixes=(\"#\",\";\"),interpolation=None)\n"
      "  try:\n"
      "    c.read_file(open(f))\n"
      "  except Exception as e:\n"
      "    print(str(i)+\" !error=\"+type(e).__name__); continue\n"
      "  print(str(i)+\" !parsed=1\")\n"
      "  for s in c.sections():\n"
      "    for k,v in c.items(s): print(str(i)+\" \"+s+\".\"+k+\"=\"+v)\n'";
  // The paths go to the shell in single quotes, so they must not contain one themselves.
  for (const std::string& p : paths) cmd += " '" + p + "'";
  cmd += " 2>&1";
  std::vector<IniMap> out(paths.size());
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    for (IniMap& m : out) m["!error"] = "popen";
    return out;
  }
  char line[4096];
  while (fgets(line, sizeof(line), p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    size_t sp = l.find(' ');
    size_t eq = l.find('=');
    // Splits at the first space and the first equals sign: "3 network.alias=Front gate" has them
    // at 1 and 15, and the value keeps its own space. Lines of another shape, such as interpreter
    // messages, are skipped.
    if (sp == std::string::npos || eq == std::string::npos || eq < sp) continue;
    size_t idx = std::strtoul(l.substr(0, sp).c_str(), nullptr, 10);
    if (idx >= out.size()) continue;
    out[idx][l.substr(sp + 1, eq - sp - 1)] = l.substr(eq + 1);
  }
  int st = pclose(p);
  // A failed interpreter marks every file as bad, even those already parsed, and a file without
  // any output is marked too. The success marker is then removed so that size() counts
  // configuration keys only.
  for (IniMap& m : out) {
    if (st != 0) m["!error"] = "python exit " + std::to_string(st);
    if (!m.count("!parsed") && !m.count("!error")) m["!error"] = "no output";
    m.erase("!parsed");
  }
  return out;
}

IniMap python_ini(const std::string& path) { return python_ini_files({path})[0]; }

std::string md5sum_of(const std::string& path) {
  FILE* p = popen(("md5sum '" + path + "'").c_str(), "r");
  char buf[128] = {0};
  if (p == nullptr) return "";
  if (!fgets(buf, sizeof(buf), p)) buf[0] = '\0';
  pclose(p);
  // The digest is the first 32 characters of the output, ahead of the file name. When the command
  // fails the result is shorter and matches no valid digest.
  return std::string(buf).substr(0, 32);
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the directories are made here. Each test decides whether a factory copy, a saved file
    // or neither is present, since that selects the path taken at load.
    root_.mkdir("/mnt/UDISK");
    root_.mkdir("/usr/res/config");
    factory_ = read_file(coretest::source_dir() + "/app/res/config/config.cfg");
    ASSERT_FALSE(factory_.empty()) << "factory configuration missing from app/res/config";
  }

  std::string cfg() const { return root_("/mnt/UDISK/config.cfg"); }
  std::string md5() const { return root_("/mnt/UDISK/md5"); }
  void install_factory() { write_file(root_("/usr/res/config/config.cfg"), factory_); }
  // A configuration file together with its matching digest.
  void install_config(const std::string& text) {
    // The file must be written first because the digest is computed from what is on disk. It is
    // stored as the bare 32 characters with no newline.
    write_file(cfg(), text);
    write_file(md5(), md5sum_of(cfg()));
  }
  void expect_digest_matches() {
    EXPECT_EQ(read_file(md5()), md5sum_of(cfg()));
    // Without the length check, an empty digest file and a failed md5sum would compare as equal.
    EXPECT_EQ(read_file(md5()).size(), 32u);
  }

  coretest::TempRoot root_;
  std::string factory_;
};

// Every key of the file, with the distinct value the test gives it.
struct KeyValue {
  const char* key;  // "section.key"
  const char* value;
};

// Values are written as the file must show them, including a negative number and a text with a
// space. The length of this table is also the number of keys a complete file must have, so a key
// added to the configuration needs a row here.
const KeyValue kAllKeys[] = {
    {"system.version", "test-v9.9"},   {"system.device_name", "frontdoor"},
    {"system.language", "1136"},       {"system.lock2_delay", "5"},
    {"system.h_flip", "1"},            {"system.v_flip", "1"},
    {"door.door_lock_delay", "4"},     {"door.talk_volume", "9"},
    {"door.ring_mode", "1"},           {"door.ring_type", "11"},
    {"door.ring_time", "45"},          {"door.ring_vol", "3"},
    {"door.backlight_en", "0"},        {"door.motion", "1"},
    {"door.motion_sensitivity", "2"},  {"network.device_type", "7"},
    {"network.device_id", "-12"},      {"network.alias", "Front gate"},
    {"network.device", "wlan0"},       {"network.net_type", "wifi"},
    {"network.ip_addr", "192.168.1.20"}, {"network.netmask", "255.255.255.0"},
    {"network.broadcast", "192.168.1.255"}, {"network.multicast", "239.0.0.1"},
    {"network.gateway", "192.168.1.1"}, {"network.wifi_ap_ssid", "Homevista-ABCDEF"},
    {"network.pairing_mode", "1"},     {"network.cloud_cfg", "1"},
    {"event.event_key", "/dev/input/event3"},
};

TEST_F(ConfigTest, SavedFileReadsBackInConfigparserWithDigestAndMarker) {
  install_factory();
  ASSERT_EQ(Config_para_init(), 0);
  // Setters where they exist, the block update for the text fields.
  Config_h_flip_set(1);
  Config_talk_volume_set(9);
  Config_backlight_en_set(0);
  Config_motion_set(1);
  Config_motion_sensitivity_set(2);
  Config_ring_type_set(11);
  Config_ring_vol_set(3);
  Config_ring_time_set(45);
  Config_cloud_cfg_set(1);
  // The callback changes the same block as the setters above, so one save covers both. snprintf
  // keeps each text inside its field and terminated.
  Config_para_update([](ConfigPara& c) {
    snprintf(c.system.version, sizeof(c.system.version), "test-v9.9");
    snprintf(c.system.device_name, sizeof(c.system.device_name), "frontdoor");
    c.system.language = 1136;
    c.system.lock2_delay = 5;
    c.system.v_flip = 1;
    c.door.door_lock_delay = 4;
    c.door.ring_mode = 1;
    c.network.device_type = 7;
    c.network.device_id = -12;
    snprintf(c.network.alias, sizeof(c.network.alias), "Front gate");
    snprintf(c.network.device, sizeof(c.network.device), "wlan0");
    snprintf(c.network.net_type, sizeof(c.network.net_type), "wifi");
    snprintf(c.network.ip_addr, sizeof(c.network.ip_addr), "192.168.1.20");
    snprintf(c.network.netmask, sizeof(c.network.netmask), "255.255.255.0");
    snprintf(c.network.broadcast, sizeof(c.network.broadcast), "192.168.1.255");
    snprintf(c.network.multicast, sizeof(c.network.multicast), "239.0.0.1");
    snprintf(c.network.gateway, sizeof(c.network.gateway), "192.168.1.1");
    snprintf(c.network.wifi_ap_ssid, sizeof(c.network.wifi_ap_ssid), "Homevista-ABCDEF");
    c.network.pairing_mode = 1;
    snprintf(c.event.event_key, sizeof(c.event.event_key), "/dev/input/event3");
  });
  ASSERT_EQ(Config_para_changed(0), 1);
  ASSERT_EQ(Config_para_save(), 0);
  EXPECT_EQ(Config_para_changed(0), 0);

  auto ini = python_ini(cfg());
  ASSERT_EQ(ini.count("!error"), 0u) << ini["!error"];
  // The equal count and the lookup of each key below together rule out both missing and extra
  // keys.
  EXPECT_EQ(ini.size(), sizeof(kAllKeys) / sizeof(kAllKeys[0]));
  for (const KeyValue& kv : kAllKeys) {
    ASSERT_EQ(ini.count(kv.key), 1u) << kv.key;
    EXPECT_EQ(ini[kv.key], kv.value) << kv.key;
  }
  expect_digest_matches();
  std::string empty = read_file(root_("/mnt/UDISK/.empty"));
  EXPECT_EQ(empty, std::string(4096, '\x80'));
  struct stat st;
  ASSERT_EQ(stat(md5().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(root_("/mnt/UDISK/.empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A restart loads what was saved, unchanged.
  ASSERT_EQ(Config_para_init(), 0);
  // Config_para_init has refilled the block from the files, so these values come from disk and not
  // from the setters.
  EXPECT_EQ(Config_ring_type_get(), 11);
  EXPECT_EQ(Config_cloud_cfg_get(), 1);
  ConfigPara c;
  Config_para_copy(&c);
  EXPECT_STREQ(c.network.wifi_ap_ssid, "Homevista-ABCDEF");
  EXPECT_EQ(c.network.device_id, -12);
}

// Start-up with a damaged or missing guard.
TEST_F(ConfigTest, DamagedFileOrDigestRestoresTheFactoryCopy) {
  // Volume 2 differs from the factory's 7, so the value read later tells which of the two files
  // was loaded.
  const std::string saved = "[door]\nring_vol=2\n\n";
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"flipped byte", [&] {
         install_config(saved);
         std::string t = read_file(cfg());
         // The text holds a single '2', so this changes exactly one byte while the digest still
         // belongs to the old text.
         t[t.find('2')] = '3';
         write_file(cfg(), t);
       }},
      {"missing digest", [&] {
         install_config(saved);
         unlink(md5().c_str());
       }},
      {"short digest", [&] {
         install_config(saved);
         write_file(md5(), "0123456789abcdef");
       }},
      {"binary garbage", [&] {
         // The digest on disk is the one the previous case's restore left for the factory copy, so
         // it cannot match this content. The fixed seed gives the same bytes on each run.
         std::string junk;
         std::mt19937 rng(7);
         for (int i = 0; i < 3000; ++i) junk.push_back(static_cast<char>(rng()));
         write_file(cfg(), junk);
       }},
      {"missing file", [&] {
         install_config(saved);
         unlink(cfg().c_str());
       }},
  };
  install_factory();
  // The cases run in one root, and each ends with the factory copy and its digest in place. A new
  // case therefore has to set up its own damage from the start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    c.second();
    ASSERT_EQ(Config_para_init(), 0);
    EXPECT_EQ(read_file(cfg()), factory_);
    expect_digest_matches();
    EXPECT_EQ(Config_ring_vol_get(), 7);
    EXPECT_EQ(Config_ring_time_get(), 30);
  }
}

TEST_F(ConfigTest, IntactFileWithDigestIsLoadedAsIs) {
  install_factory();
  install_config("[door]\nring_vol=2\n\n");
  ASSERT_EQ(Config_para_init(), 0);
  EXPECT_EQ(Config_ring_vol_get(), 2);
  // Keys missing from the file stay zero: no defaults are mixed in.
  EXPECT_EQ(Config_ring_time_get(), 0);
  // Loading must not rewrite the file, even though it holds a single key.
  EXPECT_EQ(read_file(cfg()), "[door]\nring_vol=2\n\n");
}

// The configuration partition is a real file system (an ext4 loop image
// mounted in a private mount namespace) that also holds the cloud SDK's
// key-value store. A digest mismatch puts the factory file back and leaves
// the partition, and the record on it, alone.
TEST_F(ConfigTest, MismatchRestoreKeepsTheCloudRecordsOfThePartition) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a loop device and a private mount namespace";
  LoopImage img;
  std::string why;
  if (!img.make(root_.path(), "udisk", &why)) GTEST_SKIP() << why;
  install_factory();
  std::string report;
  // The mount is made in a child with its own mount namespace, so it never shows in the test
  // process. Failed checks in a child would not count in the parent, so they are gathered as text
  // and returned with an exit code.
  int code = coretest::run_in_child(CLONE_NEWNS, [&](std::string* out) {
    std::string udisk = root_("/mnt/UDISK");
    if (mount(img.dev().c_str(), udisk.c_str(), "ext4", 0, nullptr) != 0) {
      *out = std::string("mount of the loop image: ") + strerror(errno);
      return 1;
    }
    // Has to follow the mount: files written earlier would lie hidden beneath it.
    install_config("[door]\nring_vol=2\n\n");
    write_file(root_("/mnt/UDISK/kavo_user.db"), "paired-device-record");
    // Only the file is replaced; the digest still belongs to the text with volume 2.
    write_file(cfg(), "[door]\nring_vol=5\n\n");  // the digest no longer matches
    int rc = Config_para_init();
    std::string fails;
    if (rc != 0) fails += "init result " + std::to_string(rc) + "\n";
    if (read_file(cfg()) != factory_) fails += "config.cfg is not the factory copy\n";
    if (read_file(root_("/mnt/UDISK/kavo_user.db")) != "paired-device-record")
      fails += "the cloud record did not survive the restore\n";
    struct stat st {};
    if (stat(cfg().c_str(), &st) != 0 || (st.st_mode & 0777) != 0600)
      fails += "restored config.cfg mode " + std::to_string(st.st_mode & 0777) + "\n";
    std::string mounts = read_file("/proc/self/mounts");
    // The spaces around the path and the type make the whole mount point field match, so a longer
    // path with the same ending or beginning does not pass.
    if (mounts.find(" " + udisk + " ext4 ") == std::string::npos)
      fails += "the partition is no longer the ext4 one\n";
    // A lazy unmount detaches the file system at once, even if something on it is still open.
    umount2(udisk.c_str(), MNT_DETACH);
    *out = fails;
    return fails.empty() ? 0 : 1;
  }, &report);
  if (code == 77) GTEST_SKIP() << "private mount namespace not permitted: " << report;
  EXPECT_EQ(code, 0) << report;
}

TEST_F(ConfigTest, NoFileAndNoFactoryCopyWritesDefaultsAndReadsThemBack) {
  // Neither SetUp nor this test has installed a factory copy, so there is nothing to restore from
  // and the built-in defaults are written.
  ASSERT_EQ(Config_para_init(), 0);
  auto ini = python_ini(cfg());
  ASSERT_EQ(ini.count("!error"), 0u) << ini["!error"];
  EXPECT_EQ(ini["system.version"], "vestra-v1.0");
  EXPECT_EQ(ini["system.device_name"], "vestra");
  EXPECT_EQ(ini["system.language"], "1024");
  EXPECT_EQ(ini["door.ring_time"], "30");
  EXPECT_EQ(ini["door.ring_vol"], "7");
  EXPECT_EQ(ini["door.backlight_en"], "1");
  EXPECT_EQ(ini["network.alias"], "");
  EXPECT_EQ(ini["event.event_key"], "/dev/input/event0");
  // Keys with an empty value, such as the alias, are written too and count here.
  EXPECT_EQ(ini.size(), sizeof(kAllKeys) / sizeof(kAllKeys[0]));
  expect_digest_matches();
  ConfigPara loaded, defaults;
  Config_para_copy(&loaded);
  Config_para_defaults(&defaults);
  // memcmp also covers the bytes behind each string's terminator and any padding, so loading and
  // filling in defaults must leave those bytes equal as well.
  EXPECT_EQ(memcmp(&loaded, &defaults, sizeof(loaded)), 0);
  // The next start finds file and digest in order and loads the same.
  ASSERT_EQ(Config_para_init(), 0);
  Config_para_copy(&loaded);
  EXPECT_EQ(memcmp(&loaded, &defaults, sizeof(loaded)), 0);
}

struct LoadCase {
  const char* text;  // value of door.ring_time in the file
  int value;
};

TEST_F(ConfigTest, IntegerNotationsAndSaturation) {
  // The prefix selects the base: 0x10 is hexadecimal 16 and 010 is octal 8. Text without digits
  // gives 0, and a number too large for int stops at INT_MAX instead of wrapping.
  const LoadCase cases[] = {{"0x10", 16}, {"010", 8}, {"abc", 0}, {"99999999999", INT_MAX},
                            {"-3", -3}};
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.text);
    // A matching digest is written for each text; with a stale one the value under test would
    // never be loaded.
    install_config(std::string("[door]\nring_time=") + c.text + "\n");
    ASSERT_EQ(Config_para_init(), 0);
    EXPECT_EQ(Config_ring_time_get(), c.value);
  }
}

TEST_F(ConfigTest, ShortEventKeyIsFixedInMemoryOnly) {
  install_config("[event]\nevent_key=/dev/input/ev\n");
  ASSERT_EQ(Config_para_init(), 0);
  ConfigPara c;
  Config_para_copy(&c);
  EXPECT_STREQ(c.event.event_key, "/dev/input/event0");
  // The newline is part of the search, so a file rewritten with the longer event0 path would not
  // match.
  EXPECT_NE(read_file(cfg()).find("event_key=/dev/input/ev\n"), std::string::npos);
}

TEST_F(ConfigTest, OverlongStringsAreCutAndTerminated) {
  std::string alias(100, 'a');
  std::string device(17, 'd');  // exactly the field size
  install_config("[network]\nalias=" + alias + "\ndevice=" + device +
                 "\nnet_type=wifi\n[system]\nversion=" + std::string(40, 'v') + "\nlanguage=1040\n");
  ASSERT_EQ(Config_para_init(), 0);
  ConfigPara c;
  Config_para_copy(&c);
  // Each field keeps its size less one for the terminator: 100 characters become 63, 17 become 16
  // and 40 become 31.
  EXPECT_EQ(std::string(c.network.alias), std::string(63, 'a'));
  EXPECT_EQ(std::string(c.network.device), std::string(16, 'd'));
  // The keys that follow the overlong ones still load, so a cut value neither spills into its
  // neighbour nor upsets the reading of later lines.
  EXPECT_STREQ(c.network.net_type, "wifi");
  EXPECT_EQ(std::string(c.system.version), std::string(31, 'v'));
  EXPECT_EQ(c.system.language, 1040);
}

TEST_F(ConfigTest, UnchangedValueIsNotWrittenAgain) {
  install_factory();
  ASSERT_EQ(Config_para_init(), 0);
  // Saving 4 first makes the second set of 4 a repeat of the saved value.
  Config_ring_vol_set(4);
  ASSERT_EQ(Config_para_save(), 0);
  struct stat before, after;
  ASSERT_EQ(stat(cfg().c_str(), &before), 0);
  std::string digest = read_file(md5());
  // Time for the clock to move on, so that a rewrite would show as a different modification time.
  usleep(20000);
  coretest::LogCapture log;
  Config_ring_vol_set(4);
  EXPECT_EQ(Config_para_changed(0), 0);
  ASSERT_EQ(Config_para_save(), 0);
  EXPECT_TRUE(log.contains("Config not change"));
  ASSERT_EQ(stat(cfg().c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // A save that replaced the file by renaming a temporary one over it would leave a new inode,
  // even with the same content.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(read_file(md5()), digest);
}

TEST_F(ConfigTest, FailedWriteRecordsNothingAndTheNextSaveRetries) {
  install_factory();
  ASSERT_EQ(Config_para_init(), 0);
  const std::string file_before = read_file(cfg());
  const std::string digest_before = read_file(md5());
  // The temporary file's name is taken by a directory: the write fails.
  ASSERT_EQ(mkdir((cfg() + ".tmp").c_str(), 0700), 0);
  Config_ring_vol_set(1);
  EXPECT_EQ(Config_para_save(), -1);
  EXPECT_EQ(read_file(cfg()), file_before);
  EXPECT_EQ(read_file(md5()), digest_before);
  EXPECT_EQ(Config_para_changed(0), 1) << "a failed save must not count as saved";

  ASSERT_EQ(rmdir((cfg() + ".tmp").c_str()), 0);
  // No setter runs in between: the change left over from the failed save must be enough to make
  // this one write.
  EXPECT_EQ(Config_para_save(), 0);
  EXPECT_EQ(python_ini(cfg())["door.ring_vol"], "1");
  expect_digest_matches();
}

TEST_F(ConfigTest, ExitWritesTheBlockAndDigest) {
  install_factory();
  ASSERT_EQ(Config_para_init(), 0);
  Config_motion_set(1);
  // No save comes first, so exit itself has to write the pending change.
  EXPECT_EQ(Config_para_exit(), 32);
  EXPECT_EQ(python_ini(cfg())["door.motion"], "1");
  expect_digest_matches();
}

TEST_F(ConfigTest, SaveWritesAConsistentSnapshotUnderConcurrentChanges) {
  install_factory();
  ASSERT_EQ(Config_para_init(), 0);
  std::atomic<bool> stop{false};
  // Two related settings always change together.
  auto change = [](int i) {
    // All four fields change inside one update call, so a save can only see them from the same
    // round. A save that read the block halfway through would mix two values of i.
    Config_para_update([i](ConfigPara& c) {
      c.door.ring_vol = i % 11;
      c.door.talk_volume = i % 11;
      snprintf(c.network.alias, sizeof(c.network.alias), "alias-%d", i);
      snprintf(c.network.device, sizeof(c.network.device), "dev-%d", i);
    });
  };
  // Runs before the thread starts, so the first save already sees matching pairs and an alias long
  // enough for the substr(6) below, which throws on a shorter text.
  change(1000);
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      change(i);
      std::this_thread::yield();
    }
  });
  // A failed ASSERT returns from the test early, and destroying a thread that was not joined ends
  // the process. Declared after the thread, this object is destroyed before it and joins it first.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joiner{stop, writer};
  std::vector<std::string> copies;
  for (int i = 0; i < 40; ++i) {
    ASSERT_GE(Config_para_save(), 0);
    copies.push_back(root_("/saved-" + std::to_string(i)));
    // Only this thread saves, so the file is at rest while it is copied. Parsing waits until all
    // 40 copies exist and then needs one interpreter.
    write_file(copies.back(), read_file(cfg()));
  }
  auto inis = python_ini_files(copies);
  for (size_t i = 0; i < inis.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(inis[i].count("!error"), 0u) << inis[i]["!error"];
    EXPECT_EQ(inis[i]["door.ring_vol"], inis[i]["door.talk_volume"]);
    // Compares the counter behind the prefixes: "alias-1000" from position 6 and "dev-1000" from
    // position 4 both give "1000".
    EXPECT_EQ(inis[i]["network.alias"].substr(6), inis[i]["network.device"].substr(4));
  }
  // Ends the changes before the last save, so that it writes a block at rest. The joiner then
  // finds nothing left to join.
  stop = true;
  writer.join();
  EXPECT_EQ(Config_para_save(), 0);
  expect_digest_matches();
}

TEST_F(ConfigTest, UnknownSectionTypeGivesNull) {
  coretest::LogCapture log;
  EXPECT_EQ(Config_para_get(static_cast<ConfigParaType>(4)), nullptr);
  EXPECT_TRUE(log.contains("Config_para_get not fount"));
  EXPECT_NE(Config_para_get(CONFIG_EVENT), nullptr);
}

TEST_F(ConfigTest, ReadOnlyPartitionWithoutFilesFailsToCreate) {
  std::string report;
  const std::string udisk = root_("/mnt/UDISK");
  int code = coretest::run_in_child(CLONE_NEWNS, [&](std::string* out) {
    // The empty read-only mount covers the directory, so no file or digest is found there and
    // creating one fails as well.
    if (mount("tmpfs", udisk.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
      *out = std::string("mount: ") + strerror(errno);
      // This code makes the parent skip the test where the mount is not permitted, while 1 reports
      // a real failure.
      return 77;
    }
    // The capture has to live in the child, where the message is logged.
    coretest::LogCapture log;
    int ret = Config_para_init();
    if (ret != -1) {
      *out = "init returned " + std::to_string(ret);
      return 1;
    }
    // The logged path is the device's own, without the test root in front.
    if (!log.contains("Open /mnt/UDISK/config.cfg Error:Read-only file system")) {
      *out = "log was: " + log.all();
      return 1;
    }
    return 0;
  }, &report);
  if (code == 77) GTEST_SKIP() << "private mount namespace not permitted: " << report;
  EXPECT_EQ(code, 0) << report;
}

// Saves in a loop while being killed: after each kill the file still parses,
// and after the restart it parses and matches its digest.
TEST_F(ConfigTest, KilledDuringSavesNeverLeavesABrokenFile) {
  install_factory();
  // The helper is built next to this test program.
  char self[4096] = {0};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  std::string helper(self);
  helper = helper.substr(0, helper.find_last_of('/')) + "/config_save_loop";
  ASSERT_EQ(access(helper.c_str(), X_OK), 0) << helper;
  std::mt19937 rng(42);
  std::vector<std::string> killed, restarted;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = fork();
    if (pid == 0) {
      execl(helper.c_str(), helper.c_str(), static_cast<char*>(nullptr));
      // Reached only if the helper could not be started. _exit skips the exit handlers and
      // buffered output inherited from the test process, and the plain exit code fails the signal
      // check below.
      _exit(127);
    }
    // Waits 5 to just under 45 ms, so the kills fall at varying points of the save loop. The fixed
    // seed repeats the same series of waits.
    usleep(5000 + rng() % 40000);
    kill(pid, SIGKILL);
    int status = 0;
    // Once the helper has been reaped it can no longer write, so the file is read at rest.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "helper ended on its own: " << status;
    // An early kill may come before the first file exists, which is not a failure.
    if (access(cfg().c_str(), F_OK) == 0) {
      killed.push_back(root_("/killed-" + std::to_string(round)));
      write_file(killed.back(), read_file(cfg()));
    }
    ASSERT_EQ(Config_para_init(), 0);
    // The digest is checked only after Config_para_init, because a kill between writing the file
    // and writing the digest leaves two that do not agree. Loading then puts the factory copy
    // back.
    ASSERT_EQ(read_file(md5()), md5sum_of(cfg()));
    restarted.push_back(root_("/restarted-" + std::to_string(round)));
    write_file(restarted.back(), read_file(cfg()));
  }
  // Every file left by a kill parses and is complete; so is every file
  // after the restart.
  for (const IniMap& ini : python_ini_files(killed)) {
    ASSERT_EQ(ini.count("!error"), 0u) << ini.at("!error");
    // A file cut short can still parse, so the number of keys is what shows that it is complete.
    EXPECT_EQ(ini.size(), sizeof(kAllKeys) / sizeof(kAllKeys[0]));
  }
  for (const IniMap& ini : python_ini_files(restarted)) {
    ASSERT_EQ(ini.count("!error"), 0u) << ini.at("!error");
    EXPECT_EQ(ini.size(), sizeof(kAllKeys) / sizeof(kAllKeys[0]));
  }
}

}  // namespace
