// Fuzz target of the key-value file loader: the input is split into the
// store's primary file, its backup and its header journal (any may be
// missing), held in memory; the store opens them with a fixed key file and
// every key found is read back.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "fuzz_support.h"
#include "kv_file_io.h"
#include "simplekv.h"
#include "sys_timer.h"
#include "uni_log.h"

namespace {

using Files = std::map<std::string, std::string>;

// Borrows the string held in MemFs::files and never frees it. Map entries stay put when others are
// added, but a handle must not be used after its own entry is erased.
class MemFile : public kvfile::File {
 public:
  MemFile(std::string* bytes, bool writable) : bytes_(bytes), writable_(writable) {}
  // Reading at or past the end still returns 0; only *got tells how much came. With 10 bytes held,
  // off 8 and len 4 give *got = 2.
  int ReadAt(uint64_t off, void* buf, size_t len, size_t* got) override {
    *got = 0;
    if (off < bytes_->size()) {
      *got = std::min(len, bytes_->size() - static_cast<size_t>(off));
      std::memcpy(buf, bytes_->data() + off, *got);
    }
    return 0;
  }
  int WriteAt(uint64_t off, const void* buf, size_t len) override {
    if (!writable_ || off + len > (8u << 20)) return -1;
    // Writing past the end fills the gap with zeros: 2 bytes at offset 10 of a 4-byte file make it
    // 12 bytes long, with bytes 4 to 9 zero.
    if (bytes_->size() < off + len) bytes_->resize(off + len);
    std::memcpy(&(*bytes_)[off], buf, len);
    return 0;
  }
  int Sync() override { return 0; }
  int Size(uint64_t* size) override {
    *size = bytes_->size();
    return 0;
  }

 private:
  std::string* bytes_;
  bool writable_;
};

class MemFs : public kvfile::FileSystem {
 public:
  Files files;
  // Create empties an existing file or adds a new one; the other modes need the entry to exist,
  // and of those only kUpdate may write.
  std::unique_ptr<kvfile::File> Open(const std::string& path, kvfile::OpenMode mode) override {
    auto it = files.find(path);
    if (mode == kvfile::OpenMode::kCreate) {
      files[path].clear();
      return std::make_unique<MemFile>(&files[path], true);
    }
    if (it == files.end()) return nullptr;
    return std::make_unique<MemFile>(&it->second, mode == kvfile::OpenMode::kUpdate);
  }
  bool Exists(const std::string& path) override { return files.count(path) != 0; }
  int Rename(const std::string& from, const std::string& to) override {
    auto it = files.find(from);
    if (it == files.end()) return -2;
    // The content is moved out before the erase destroys its string; an existing target is
    // replaced.
    std::string bytes = std::move(it->second);
    files.erase(it);
    files[to] = std::move(bytes);
    return 0;
  }
  int Remove(const std::string& path) override {
    files.erase(path);
    return 0;
  }
  int SyncDir(const std::string&) override { return 0; }
};

void quiet(const char*) {}

const char kDir[] = "/kv/";
const uint8_t kKey[16] = {'k', 'v', 'f', 'u', 'z', 'z', '-', 'k', 'e', 'y', '-', '0', '1', '2', '3', '4'};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LogInit(LOG_LEVEL_ERR, 1024, quiet);
  system_timer_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemFs fs;
  fuzz::Cursor in(data, size);
  // Bits 0, 1 and 2 select primary, backup and journal, so 5 leaves out the backup. All three are
  // cut from the input regardless, so the flags never shift the split.
  uint8_t present = in.byte();
  // The + 1 permits an empty or a full piece and avoids dividing by zero: with left() at 10, a u32
  // of 25 gives 25 % 11 = 3 bytes.
  std::string primary = in.bytes(in.u32() % (in.left() + 1));
  std::string backup = in.bytes(in.u32() % (in.left() + 1));
  std::string journal = in.rest();
  fs.files[std::string(kDir) + "kavo_enckey.db"] = std::string(reinterpret_cast<const char*>(kKey), 16);
  if (present & 1) fs.files[std::string(kDir) + "kavo_user.db"] = primary;
  if (present & 2) fs.files[std::string(kDir) + "kavo_user.db_bak"] = backup;
  if (present & 4) fs.files[std::string(kDir) + "kavo_user.db_hd"] = journal;

  simplekv_set_file_system(&fs);
  if (simplekv_init(kDir, kKey, sizeof kKey) == 0) {
    uint32_t index = 0;
    uint8_t* value = nullptr;
    uint32_t len = 0;
    // The cap ends the walk even if reads keep succeeding.
    for (int i = 0; i < 600 && simplekv_fuzz_read("", &index, &value, &len) == 0; ++i) {
      if (value != nullptr && len > 0) (void)value[len - 1];
      simplekv_free(value);
      value = nullptr;
    }
    if (simplekv_read("gw_bi", &value, &len) == 0) simplekv_free(value);
    static const uint8_t v[] = "value";
    simplekv_write("fuzz_key", v, sizeof v);
    if (simplekv_read("fuzz_key", &value, &len) == 0) {
      // Six bytes are expected, as sizeof v counts the terminator.
      if (len != sizeof v || std::memcmp(value, v, len) != 0) std::abort();
      simplekv_free(value);
    }
    simplekv_deinit();
  }
  // fs dies on return, so the store must let go of it first.
  simplekv_set_file_system(nullptr);
  return 0;
}
