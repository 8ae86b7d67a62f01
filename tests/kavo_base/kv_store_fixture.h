// Fixture of the key-value store tests: a scratch store directory, the
// system timer, a log capture, a file-system double that fails or tears
// the Nth write, and readers of the on-disk header.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "kv_file_io.h"
#include "kv_test_util.h"
#include "simplekv.h"

// Counts every write-like call (WriteAt, Rename) of the store. At the Nth:
// kFail returns an error without touching the file; kTear writes a random
// prefix and then behaves like a machine that lost power (every later write,
// sync, rename or removal fails).
class FaultFs : public kvfile::FileSystem {
public:
    enum class Mode { kNone, kFail, kTear };
    FaultFs(Mode mode, int failAt, uint32_t seed) : mode_(mode), failAt_(failAt), rng_(seed) {}

    std::unique_ptr<kvfile::File> Open(const std::string& path, kvfile::OpenMode mode) override;
    bool Exists(const std::string& path) override { return Real().Exists(path); }
    int Rename(const std::string& from, const std::string& to) override;
    int Remove(const std::string& path) override { return dead_ ? -5 : Real().Remove(path); }
    int SyncDir(const std::string& dir) override { return dead_ ? -1 : Real().SyncDir(dir); }

    // 0 go on; -1 fail without writing; n > 0 write n bytes then fail.
    long OnWrite(size_t len);
    bool dead() const { return dead_; }
    void CountSync() { ++syncs_; }
    int syncs() const { return syncs_; }
    bool fired() const { return fired_; }
    int writes() const { return count_; }

private:
    static kvfile::FileSystem& Real() { return kvfile::PosixFileSystem(); }
    Mode mode_;
    int failAt_;
    int count_ = 0;
    int syncs_ = 0;
    bool fired_ = false;
    bool dead_ = false;
    std::mt19937 rng_;
};

struct HeaderView {
    uint32_t crc32, version, wr_count, data_hd_size, magic, mag_rec_max, mag_rec_cnt;
};
HeaderView ReadHeader(const std::vector<uint8_t>& file);
std::string SlotKey(const std::vector<uint8_t>& file, int i);
uint32_t SlotU32(const std::vector<uint8_t>& file, int i, int offset);

// Log lines seen since the last Clear().
class LogCapture {
public:
    static LogCapture& Get();
    void Clear();
    std::string Text();
    void Add(const char* line);

private:
    std::mutex mu_;
    std::string text_;
};

class KvStoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    int Open();
    void Close() { simplekv_deinit(); }
    std::string Primary() const { return dir_.file("kavo_user.db"); }
    std::string Backup() const { return dir_.file("kavo_user.db_bak"); }
    std::string KeyFile() const { return dir_.file("kavo_enckey.db"); }
    std::string Damaged() const { return dir_.file("kavo_user.db_damaged"); }
    std::string Journal() const { return dir_.file("kavo_user.db_hd"); }

    int Put(const std::string& key, const std::vector<uint8_t>& value);
    int Put(const std::string& key, const std::string& value)
    {
        return Put(key, std::vector<uint8_t>(value.begin(), value.end()));
    }
    // The value, or the read's error code as text "#<code>".
    std::string Get(const std::string& key);

    ScratchDir dir_;
    uint8_t key_[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                        0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
};

std::string AsString(const std::vector<uint8_t>& v);
