// Device configuration: load, save, digest guard and factory restore.
#include "app/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <board/fd.h>
#include <board/path.h>

#include "app/ini.h"
#include "app/log.h"
#include "app/utils.h"

// Loads the settings from an INI file into one memory block, serves them under a mutex and writes
// them back through a temporary file and a rename. Two kinds of MD5 are in play: one of the file's
// contents, stored beside it and checked at start-up, and one of the block's raw bytes, kept in
// memory to tell whether anything changed. Config_para_init has to run before the settings mean
// anything. Setters change memory only, and Config_para_save carries a snapshot to disk. Where
// both mutexes are needed, save_mutex is taken before block_mutex.
#define LOG_TAG "config"
#define LOGI(...) APP_LOGI(LOG_TAG, __VA_ARGS__)
#define LOGW(...) APP_LOGW(LOG_TAG, __VA_ARGS__)
#define LOGE(...) APP_LOGE(LOG_TAG, __VA_ARGS__)

namespace {

// MD5 gives 16 bytes, written as 32 hex characters; buffers add one byte for the terminator.
constexpr int kDigestLen = 32;
constexpr size_t kEmptySize = 4096;

struct ConfigState {
  std::mutex block_mutex;      // guards block and saved_digest
  ConfigPara block{};
  // Digest of the block as last loaded or saved, not of the file. While it is empty, the block
  // counts as changed.
  char saved_digest[kDigestLen + 1] = {0};
  std::mutex save_mutex;       // serialises load, save and exit (and the INI object)
  EtcFile* ini = nullptr;
};

ConfigState& state() {
  static ConfigState s;
  return s;
}

std::string host(const char* board) { return board_path(board); }

// Copies `src` into a fixed field, always terminated.
void copy_field(char* dst, size_t size, const char* src) {
  // Longer text is cut: a 32-byte field keeps at most 31 characters.
  std::snprintf(dst, size, "%s", src);
}

// Flushes the directory entry of a rename to storage.
// Flushes the configuration partition only (not every file system of the
// machine, as sync() would).
void sync_disk() {
  // Best effort: when the directory cannot be opened, the flush is skipped without a message.
  int fd = ::open(host(CONFIG_DISK_PATH).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

void sync_dir(const std::string& path) {
  // "/mnt/UDISK/md5" gives "/mnt/UDISK"; a file directly under the root gives an empty string,
  // which is opened as "/". Syncing the directory is what makes the rename itself survive a power
  // cut.
  std::string dir = path.substr(0, path.find_last_of('/'));
  int fd = ::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}


// Replaces `board_file` atomically with `len` bytes (temp file, fsync,
// rename, directory sync). Mode 0600. 0, or -1 after logging.
int replace_file(const char* board_file, const void* data, size_t len) {
  std::string path = host(board_file);
  // The temporary file sits in the same directory because rename is atomic only within one file
  // system.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    LOGE("Open %s Error:%s\n", board_file, strerror(errno));
    return -1;
  }
  bool ok = board::write_all(fd, data, len);
  // The data must reach storage before the rename, or the final name could point at incomplete
  // contents after a power cut. Writing the call before "&& ok" makes fsync and close run even
  // when the write failed, so the descriptor is not leaked.
  ok = (::fsync(fd) == 0) && ok;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    LOGE("Write %s failure!\n", board_file);
    ::unlink(tmp.c_str());
    return -1;
  }
  sync_dir(path);
  return 0;
}

// Writes the marker, 4096 bytes of 0x80, straight into its final place. The mode passed to open
// counts only when the file is created, hence the extra fchmod for one that already exists.
int write_empty() {
  std::string path = host(CONFIG_EMPTY_PATH);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    LOGE("Open %s Error:%s\n", CONFIG_EMPTY_PATH, strerror(errno));
    return -1;
  }
  ::fchmod(fd, 0600);
  char fill[kEmptySize];
  std::memset(fill, 0x80, sizeof(fill));
  bool ok = board::write_all(fd, fill, sizeof(fill));
  ok = (::fsync(fd) == 0) && ok;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    LOGE("Write %s failure!\n", CONFIG_EMPTY_PATH);
    return -1;
  }
  return 0;
}

// Records the file digest (atomically), then the marker. 32 or -1.
int write_md5(const char* digest) {
  if (replace_file(CONFIG_MD5_PATH, digest, kDigestLen) != 0) return -1;
  LOGI("Write md5:%s\n", digest);
  // The result is ignored on purpose of the return value: only the digest file decides whether
  // this function succeeds.
  write_empty();
  return kDigestLen;
}

// Reads up to 32 bytes of the stored digest. Count, -1, or -2 when the file
// is not readable.
int read_md5(char* buf) {
  // The buffer needs 33 bytes, as a terminator follows the data. A short file returns its smaller
  // count, so callers must compare the result with kDigestLen and not merely test for a positive
  // value.
  std::string path = host(CONFIG_MD5_PATH);
  if (::access(path.c_str(), R_OK) != 0) {
    // No digest yet is what a first boot looks like: a notice, not an error.
    if (errno == ENOENT)
      LOGI("no config digest %s yet\n", CONFIG_MD5_PATH);
    else
      LOGE("%s: %s\n", CONFIG_MD5_PATH, strerror(errno));
    return -2;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LOGE("Open %s Error:%s\n", CONFIG_MD5_PATH, strerror(errno));
    return -1;
  }
  ssize_t n = ::read(fd, buf, kDigestLen);
  // Saved at once because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n > 0) {
    buf[n] = '\0';
    std::printf("\nRead md5:%s\n", buf);
    return static_cast<int>(n);
  }
  // An empty file gives n == 0 and sets no errno, so EIO is reported for it.
  LOGE("Read %s failure:%s\n", CONFIG_MD5_PATH, strerror(n < 0 ? err : EIO));
  return -1;
}

bool readable_writable(const char* board_file) {
  return ::access(host(board_file).c_str(), R_OK | W_OK) == 0;
}

// Digest of the configuration file as 32 hex characters; 0 or -1.
int file_digest(char* out) { return md5_file(CONFIG_FILE_PATH, out); }

// Hashes every byte of the struct, including the bytes after each string's terminator and any
// padding. With 4-byte int, ConfigNetwork has 3 padding bytes after wifi_ap_ssid, which ends at
// offset 249 while pairing_mode starts at 252. Blocks must therefore be zeroed before they are
// filled, or equal settings could give different digests.
void block_digest(const ConfigPara& block, char* out) {
  md5_buffer(reinterpret_cast<const unsigned char*>(&block), sizeof(block), out);
}

// Puts every key of the block into the INI object, in file order.
void Config_para_write(EtcFile* ini, const ConfigPara& c) {
  // Changes the INI object only; write_config_file puts it on disk. Section and key names have to
  // match those in Config_para_read, otherwise a saved setting is not found at the next load. A
  // new field needs a line in both functions.
  const ConfigSystem& s = c.system;
  SetStringToEtc(ini, "system", "version", s.version);
  SetStringToEtc(ini, "system", "device_name", s.device_name);
  setValueToEtc(ini, "system", "language", s.language);
  setValueToEtc(ini, "system", "lock2_delay", s.lock2_delay);
  setValueToEtc(ini, "system", "h_flip", s.h_flip);
  setValueToEtc(ini, "system", "v_flip", s.v_flip);
  const ConfigDoor& d = c.door;
  setValueToEtc(ini, "door", "door_lock_delay", d.door_lock_delay);
  setValueToEtc(ini, "door", "talk_volume", d.talk_volume);
  setValueToEtc(ini, "door", "ring_mode", d.ring_mode);
  setValueToEtc(ini, "door", "ring_type", d.ring_type);
  setValueToEtc(ini, "door", "ring_time", d.ring_time);
  setValueToEtc(ini, "door", "ring_vol", d.ring_vol);
  setValueToEtc(ini, "door", "backlight_en", d.backlight_en);
  setValueToEtc(ini, "door", "motion", d.motion);
  setValueToEtc(ini, "door", "motion_sensitivity", d.motion_sensitivity);
  const ConfigNetwork& n = c.network;
  setValueToEtc(ini, "network", "device_type", n.device_type);
  setValueToEtc(ini, "network", "device_id", n.device_id);
  SetStringToEtc(ini, "network", "alias", n.alias);
  SetStringToEtc(ini, "network", "device", n.device);
  SetStringToEtc(ini, "network", "net_type", n.net_type);
  SetStringToEtc(ini, "network", "ip_addr", n.ip_addr);
  SetStringToEtc(ini, "network", "netmask", n.netmask);
  SetStringToEtc(ini, "network", "broadcast", n.broadcast);
  SetStringToEtc(ini, "network", "multicast", n.multicast);
  SetStringToEtc(ini, "network", "gateway", n.gateway);
  SetStringToEtc(ini, "network", "wifi_ap_ssid", n.wifi_ap_ssid);
  setValueToEtc(ini, "network", "pairing_mode", n.pairing_mode);
  setValueToEtc(ini, "network", "cloud_cfg", n.cloud_cfg);
  SetStringToEtc(ini, "event", "event_key", c.event.event_key);
}

template <size_t N>
void read_str(const EtcFile* ini, const char* sect, const char* key, char (&field)[N]) {
  // N is deduced from the array, so each field passes its own size, such as 17 for device and 64
  // for alias; a plain pointer would not compile here.
  etc_get_string(ini, sect, key, field, static_cast<int>(N));
}

void read_int(const EtcFile* ini, const char* sect, const char* key, int* field) {
  etc_get_int(ini, sect, key, field);
}

// Reads every key of the INI object into a block (missing keys stay zero).
void Config_para_read(const EtcFile* ini, ConfigPara* c) {
  ConfigSystem& s = c->system;
  read_str(ini, "system", "version", s.version);
  read_str(ini, "system", "device_name", s.device_name);
  read_int(ini, "system", "language", &s.language);
  read_int(ini, "system", "lock2_delay", &s.lock2_delay);
  read_int(ini, "system", "h_flip", &s.h_flip);
  read_int(ini, "system", "v_flip", &s.v_flip);
  ConfigDoor& d = c->door;
  read_int(ini, "door", "door_lock_delay", &d.door_lock_delay);
  read_int(ini, "door", "talk_volume", &d.talk_volume);
  read_int(ini, "door", "ring_mode", &d.ring_mode);
  read_int(ini, "door", "ring_type", &d.ring_type);
  read_int(ini, "door", "ring_time", &d.ring_time);
  read_int(ini, "door", "ring_vol", &d.ring_vol);
  read_int(ini, "door", "backlight_en", &d.backlight_en);
  read_int(ini, "door", "motion", &d.motion);
  read_int(ini, "door", "motion_sensitivity", &d.motion_sensitivity);
  ConfigNetwork& n = c->network;
  read_int(ini, "network", "device_type", &n.device_type);
  read_int(ini, "network", "device_id", &n.device_id);
  read_str(ini, "network", "alias", n.alias);
  read_str(ini, "network", "device", n.device);
  read_str(ini, "network", "net_type", n.net_type);
  read_str(ini, "network", "ip_addr", n.ip_addr);
  read_str(ini, "network", "netmask", n.netmask);
  read_str(ini, "network", "broadcast", n.broadcast);
  read_str(ini, "network", "multicast", n.multicast);
  read_str(ini, "network", "gateway", n.gateway);
  read_str(ini, "network", "wifi_ap_ssid", n.wifi_ap_ssid);
  read_int(ini, "network", "pairing_mode", &n.pairing_mode);
  read_int(ini, "network", "cloud_cfg", &n.cloud_cfg);
  read_str(ini, "event", "event_key", c->event.event_key);
  // The fallback path has 17 characters; an absent or shorter value, below 16, is replaced by it.
  // Config_para_init takes the block digest after this step, so the replacement does not count as
  // an unsaved change.
  if (std::strlen(c->event.event_key) < 16)
    copy_field(c->event.event_key, sizeof(c->event.event_key), "/dev/input/event0");
}

// Writes the INI object to the configuration file atomically. 0 or -1.
int write_config_file(const EtcFile* ini) {
  std::string path = host(CONFIG_FILE_PATH);
  std::string tmp = path + ".tmp";
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // Saving under the temporary name leaves the current file untouched if etc_save fails.
  int ret = etc_save(ini, tmp.c_str());
  if (ret != ETC_OK) {
    LOGE("save %s failed:%s\n", CONFIG_FILE_PATH, etc_strerror(ret));
    ::unlink(tmp.c_str());
    return -1;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    LOGE("save %s failed:%s\n", CONFIG_FILE_PATH, strerror(errno));
    ::unlink(tmp.c_str());
    return -1;
  }
  sync_dir(path);
  clock_gettime(CLOCK_MONOTONIC, &end);
  Calc_time(&start, &end);
  return 0;
}

// Digest of the file on disk, written as the new digest. 32 or negative.
int record_file_digest() {
  // Reads the file back instead of hashing the INI object, so it must run after the rename. It is
  // needed after each rewrite of the file: a stored digest that does not match makes the next
  // Config_para_init restore the factory files.
  char digest[kDigestLen + 1] = {0};
  if (file_digest(digest) != 0) return -1;
  return write_md5(digest);
}

// The configuration file holds the owner's settings: owner-only, whatever
// mode the factory copy has.
void restrict_config_file() { ::chmod(host(CONFIG_FILE_PATH).c_str(), 0600); }

// Puts the factory configuration back after a missing or mismatching
// digest: the factory files are copied over the partition's files, which
// keeps every other record on the partition (the cloud SDK's key-value
// store). Only when the copy fails is the partition re-made, and then
// copied once more.
int Config_file_restore() {
  LOGI("Config restore from %s\n", CONFIG_FACTORY_DIR);
  // Checked before anything is touched, so the partition is not re-made when there is nothing to
  // copy onto it.
  if (::access(host(CONFIG_FACTORY_FILE).c_str(), R_OK) != 0) {
    LOGE("factory config %s not exist\n", CONFIG_FACTORY_FILE);
    return -1;
  }
  int ret = copy_dir(CONFIG_FACTORY_DIR, CONFIG_DISK_PATH);
  if (ret != 0) {
    disk_format(CONFIG_DISK_PATH, 0);
    ret = copy_dir(CONFIG_FACTORY_DIR, CONFIG_DISK_PATH);
  }
  restrict_config_file();
  sync_disk();
  return ret;
}

void free_ini(ConfigState& st) {
  // The caller holds save_mutex. The null pointer left behind tells later code to load the file
  // again.
  if (st.ini != nullptr) etc_free(st.ini);
  st.ini = nullptr;
}

}  // namespace

void Config_para_defaults(ConfigPara* c) {
  // Zeroes the padding too, and leaves the whole network section at 0 or empty, as no line below
  // sets it.
  std::memset(c, 0, sizeof(*c));
  copy_field(c->system.version, sizeof(c->system.version), "vestra-v1.0");
  copy_field(c->system.device_name, sizeof(c->system.device_name), "vestra");
  c->system.language = 1024;
  c->system.lock2_delay = 3;
  c->door.door_lock_delay = 2;
  c->door.talk_volume = 6;
  c->door.ring_mode = 0;
  c->door.ring_type = 1;
  c->door.ring_time = 30;
  c->door.ring_vol = 7;
  c->door.backlight_en = 1;
  c->door.motion = 0;
  c->door.motion_sensitivity = 1;
  copy_field(c->event.event_key, sizeof(c->event.event_key), "/dev/input/event0");
}

int Config_disk_factory(int flag) {
  LOGI("Config_disk_factory ->%d\n", flag);
  // Unlike Config_file_restore, this re-makes the partition before the first copy, so other
  // records on it are lost. The block in memory and the INI object are not reloaded here, and flag
  // is only logged.
  disk_format(CONFIG_DISK_PATH, 0);
  int ret = copy_dir(CONFIG_FACTORY_DIR, CONFIG_DISK_PATH);
  if (ret != 0) {
    disk_format(CONFIG_DISK_PATH, 0);
    ret = copy_dir(CONFIG_FACTORY_DIR, CONFIG_DISK_PATH);
  }
  restrict_config_file();
  sync_disk();
  return ret;
}

// Works in stages: restore the factory files if the digest is missing, create a default file if
// there is still none, compare file and digest, then load the INI and publish the block. It holds
// save_mutex throughout, so no save can run in between, but takes block_mutex only for short
// copies.
int Config_para_init() {
  ConfigState& st = state();
  std::lock_guard<std::mutex> save_lock(st.save_mutex);
  free_ini(st);
  {
    std::lock_guard<std::mutex> lock(st.block_mutex);
    std::memset(&st.block, 0, sizeof(st.block));
    st.saved_digest[0] = '\0';
  }

  char stored[kDigestLen + 1] = {0};
  // An unreadable digest (-1 or -2) and a short one are treated alike. The restore's result is not
  // needed, since the next check looks at the file itself.
  if (read_md5(stored) != kDigestLen) Config_file_restore();

  if (!readable_writable(CONFIG_FILE_PATH)) {
    LOGW("config file %s not exist\n", CONFIG_FILE_PATH);
    if (::access(host(CONFIG_FACTORY_FILE).c_str(), R_OK) == 0) {
      Config_file_restore();
    } else {
      ConfigPara defaults;
      Config_para_defaults(&defaults);
      {
        // Published before the file work, so the getters still return defaults if one of the steps
        // below gives up with -1.
        std::lock_guard<std::mutex> lock(st.block_mutex);
        std::memcpy(&st.block, &defaults, sizeof(defaults));
      }
      std::string path = host(CONFIG_FILE_PATH);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) {
        LOGE("Open %s Error:%s\n", CONFIG_FILE_PATH, strerror(errno));
        return -1;
      }
      ::fsync(fd);
      ::close(fd);
      // The empty file just created gives etc_load something to open; the keys are added
      // afterwards.
      st.ini = etc_load(path.c_str());
      if (st.ini == nullptr) {
        LOGE("load %s failed\n", CONFIG_FILE_PATH);
        return -1;
      }
      Config_para_write(st.ini, defaults);
      if (write_config_file(st.ini) != 0) return -1;
      // The digest is written by the steps below.
    }
  }

  // Stays false when there is no digest file or when it did not match; in both cases a new digest
  // is recorded below.
  bool same = false;
  if (readable_writable(CONFIG_MD5_PATH)) {
    char file_md5[kDigestLen + 1] = {0};
    char disk_md5[kDigestLen + 1] = {0};
    int fret = file_digest(file_md5);
    int dret = read_md5(disk_md5);
    if (fret == 0 && dret == kDigestLen && std::memcmp(file_md5, disk_md5, kDigestLen) == 0) {
      std::printf("Same as MD5\r");
      same = true;
    } else {
      std::printf("config md5:%s\r\n", file_md5);
      std::printf("file md5:%s\r\n", disk_md5);
      // The file is about to be replaced, so an INI object built from the old one must go; the
      // null pointer forces a reload further down.
      free_ini(st);
      Config_file_restore();
    }
  }
  // Hashes whatever file is in place now, so the next start accepts it.
  if (!same) record_file_digest();

  // Still set only when the defaults were written above and the digest check did not release it.
  if (st.ini == nullptr) {
    st.ini = etc_load(host(CONFIG_FILE_PATH).c_str());
    if (st.ini == nullptr) {
      LOGE("load %s failed\n", CONFIG_FILE_PATH);
      return -1;
    }
  }
  ConfigPara loaded;
  // Clears padding and string tails, which block_digest includes, and gives absent keys their
  // zero.
  std::memset(&loaded, 0, sizeof(loaded));
  Config_para_read(st.ini, &loaded);
  char digest[kDigestLen + 1];
  block_digest(loaded, digest);
  {
    std::lock_guard<std::mutex> lock(st.block_mutex);
    // Block and digest change under one lock, so Config_para_changed cannot compare the new block
    // with the old digest.
    std::memcpy(&st.block, &loaded, sizeof(loaded));
    std::memcpy(st.saved_digest, digest, sizeof(digest));
  }
  LOGI("version:%s\n", loaded.system.version);
  return 0;
}

// Returns an address inside the static block without locking. It stays valid while the process
// runs, and the caller casts it to the struct that belongs to the type.
void* Config_para_get(ConfigParaType type) {
  ConfigPara& b = state().block;
  switch (type) {
    case CONFIG_SYSTEM: return &b.system;
    case CONFIG_DOOR: return &b.door;
    case CONFIG_NETWORK: return &b.network;
    case CONFIG_EVENT: return &b.event;
  }
  LOGE("Config_para_get not fount");
  return nullptr;
}

int Config_para_changed(int record) {
  ConfigState& st = state();
  std::lock_guard<std::mutex> lock(st.block_mutex);
  char digest[kDigestLen + 1];
  // Hashes under the lock, so a setter cannot alter the block halfway through.
  block_digest(st.block, digest);
  if (std::memcmp(digest, st.saved_digest, kDigestLen) == 0) return 0;
  // Marks the block as saved without writing it, after which Config_para_save finds nothing to do
  // until another change.
  if (record) std::memcpy(st.saved_digest, digest, sizeof(digest));
  return 1;
}

int Config_para_save() {
  ConfigState& st = state();
  LOGW("Config_para_save start");
  // Held to the end because saves share one temporary file name and one INI object. The block
  // mutex is held only for the snapshot, so getters and setters do not wait for storage.
  std::lock_guard<std::mutex> save_lock(st.save_mutex);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);

  ConfigPara snap;
  char digest[kDigestLen + 1];
  {
    std::lock_guard<std::mutex> lock(st.block_mutex);
    std::memcpy(&snap, &st.block, sizeof(snap));
    block_digest(snap, digest);
    if (std::memcmp(digest, st.saved_digest, kDigestLen) == 0) {
      LOGW("Config not change");
      return 0;
    }
  }
  // Null after Config_para_exit or an unsuccessful init, so the object is loaded on demand.
  if (st.ini == nullptr) {
    st.ini = etc_load(host(CONFIG_FILE_PATH).c_str());
    if (st.ini == nullptr) {
      LOGE("load %s failed\n", CONFIG_FILE_PATH);
      return -1;
    }
  }
  Config_para_write(st.ini, snap);
  if (write_config_file(st.ini) != 0) return -1;
  if (record_file_digest() != kDigestLen) return -1;
  {
    // Only now is the snapshot on disk with its digest: record it as saved.
    std::lock_guard<std::mutex> lock(st.block_mutex);
    // Stores the snapshot's digest, not one of the current block. If talk_volume is saved as 6 and
    // set to 8 during the write, the block still differs from this digest and the next save picks
    // up the 8.
    std::memcpy(st.saved_digest, digest, sizeof(digest));
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  Calc_time(&start, &end);
  LOGW("Config_para_save success");
  return 0;
}

int Config_para_exit() {
  ConfigState& st = state();
  std::lock_guard<std::mutex> save_lock(st.save_mutex);
  // Without an INI object nothing is written, and the result is 0 instead of 32.
  if (st.ini == nullptr) return 0;
  ConfigPara snap;
  char digest[kDigestLen + 1];
  {
    std::lock_guard<std::mutex> lock(st.block_mutex);
    std::memcpy(&snap, &st.block, sizeof(snap));
    block_digest(snap, digest);
  }
  // There is no comparison with saved_digest, so the file is rewritten even when nothing changed.
  Config_para_write(st.ini, snap);
  int wret = write_config_file(st.ini);
  free_ini(st);
  sync_disk();
  // The INI object is already released here, on failure too; the stored digest is left alone
  // because no new file was put in place.
  if (wret != 0) return -1;
  int ret = record_file_digest();
  if (ret == kDigestLen) {
    std::lock_guard<std::mutex> lock(st.block_mutex);
    std::memcpy(st.saved_digest, digest, sizeof(digest));
  }
  return ret;
}

void Config_para_copy(ConfigPara* out) {
  if (out == nullptr) return;
  ConfigState& st = state();
  std::lock_guard<std::mutex> lock(st.block_mutex);
  // One copy under the lock keeps the sections consistent with each other.
  std::memcpy(out, &st.block, sizeof(*out));
}

void Config_para_update(const std::function<void(ConfigPara&)>& fn) {
  if (!fn) return;
  ConfigState& st = state();
  std::lock_guard<std::mutex> lock(st.block_mutex);
  // fn runs with the mutex held, and the mutex is not recursive: calling a Config_ getter, setter
  // or save from inside it would deadlock.
  fn(st.block);
}

// Expands to a complete function that reads one int field under the block mutex. Two getters
// called in a row may straddle an update; Config_para_copy gives a matching set.
#define CONFIG_GETTER(name, sect, field)                     \
  int name() {                                               \
    ConfigState& st = state();                               \
    std::lock_guard<std::mutex> lock(st.block_mutex);        \
    return st.block.sect.field;                              \
  }
// Stores the value as given, with no range check, and in memory only; it reaches the file through
// a later Config_para_save or Config_para_exit.
#define CONFIG_SETTER(name, sect, field)                     \
  void name(int value) {                                     \
    ConfigState& st = state();                               \
    std::lock_guard<std::mutex> lock(st.block_mutex);        \
    st.block.sect.field = value;                             \
  }

// Fields that have only a getter here can still be changed through Config_para_update.
CONFIG_GETTER(Config_language_get, system, language)
CONFIG_GETTER(Config_lock2_delay_get, system, lock2_delay)
CONFIG_GETTER(Config_h_flip_get, system, h_flip)
CONFIG_SETTER(Config_h_flip_set, system, h_flip)
CONFIG_GETTER(Config_v_flip_get, system, v_flip)
CONFIG_GETTER(Config_door_lock_delay_get, door, door_lock_delay)
CONFIG_GETTER(Config_talk_volume_get, door, talk_volume)
CONFIG_SETTER(Config_talk_volume_set, door, talk_volume)
CONFIG_GETTER(Config_backlight_en_get, door, backlight_en)
CONFIG_SETTER(Config_backlight_en_set, door, backlight_en)
CONFIG_GETTER(Config_motion_get, door, motion)
CONFIG_SETTER(Config_motion_set, door, motion)
CONFIG_GETTER(Config_motion_sensitivity_get, door, motion_sensitivity)
CONFIG_SETTER(Config_motion_sensitivity_set, door, motion_sensitivity)
CONFIG_GETTER(Config_ring_type_get, door, ring_type)
CONFIG_SETTER(Config_ring_type_set, door, ring_type)
CONFIG_GETTER(Config_ring_vol_get, door, ring_vol)
CONFIG_SETTER(Config_ring_vol_set, door, ring_vol)
CONFIG_GETTER(Config_ring_time_get, door, ring_time)
CONFIG_SETTER(Config_ring_time_set, door, ring_time)
CONFIG_GETTER(Config_pairing_mode_get, network, pairing_mode)
CONFIG_GETTER(Config_cloud_cfg_get, network, cloud_cfg)
CONFIG_SETTER(Config_cloud_cfg_set, network, cloud_cfg)
