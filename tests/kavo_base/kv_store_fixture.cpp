/*
 * Puts a fault-injecting layer between the store and the real file system, and gives the tests
 * their set-up, log capture and raw views of the store file. FaultFs::Open wraps each file it
 * opens in a FaultFile, whose writes, like renames, first ask OnWrite whether to go on, fail or
 * stop part-way. The write counter and the dead flag live in FaultFs, so the chosen write is
 * counted across all its files.
 */
#include "kv_store_fixture.h"

#include <string.h>

#include "sys_timer.h"
#include "uni_log.h"

namespace {

class FaultFile : public kvfile::File {
public:
    FaultFile(std::unique_ptr<kvfile::File> inner, FaultFs* fs) : inner_(std::move(inner)), fs_(fs) {}
    int ReadAt(uint64_t off, void* buf, size_t len, size_t* got) override
    {
        return inner_->ReadAt(off, buf, len, got);
    }
    int WriteAt(uint64_t off, const void* buf, size_t len) override
    {
        long r = fs_->OnWrite(len);
        if (r == 0) {
            return inner_->WriteAt(off, buf, len);
        }
        if (r > 0) {
            // The prefix reaches the file, but the caller is told the whole write failed.
            inner_->WriteAt(off, buf, static_cast<size_t>(r));
        }
        return -1;
    }
    int Sync() override
    {
        // Counted before the dead check, so syncs() includes failed attempts.
        fs_->CountSync();
        return fs_->dead() ? -1 : inner_->Sync();
    }
    int Size(uint64_t* size) override { return inner_->Size(size); }

private:
    std::unique_ptr<kvfile::File> inner_;
    FaultFs* fs_;
};

void CaptureSink(const char* line)
{
    LogCapture::Get().Add(line);
}

}  // namespace

std::unique_ptr<kvfile::File> FaultFs::Open(const std::string& path, kvfile::OpenMode mode)
{
    // After a tear, files can still be opened for reading.
    if (dead_ && mode != kvfile::OpenMode::kRead) {
        return nullptr;
    }
    std::unique_ptr<kvfile::File> f = Real().Open(path, mode);
    if (f == nullptr) {
        return nullptr;
    }
    return std::make_unique<FaultFile>(std::move(f), this);
}

int FaultFs::Rename(const std::string& from, const std::string& to)
{
    // Length 0 means a rename is never split: if its turn comes it does not happen at all.
    long r = OnWrite(0);
    if (r != 0) {
        return -5;
    }
    return Real().Rename(from, to);
}

long FaultFs::OnWrite(size_t len)
{
    if (dead_) {
        return -1;
    }
    // Counting starts at 1 and is skipped in kNone, so writes() stays 0 there. In kFail just the
    // one call fails, as the count then moves past failAt_.
    if (mode_ == Mode::kNone || ++count_ != failAt_) {
        return 0;
    }
    fired_ = true;
    if (mode_ == Mode::kFail) {
        return -1;
    }
    dead_ = true;
    // A tear needs one byte written and one lost, so shorter writes fail whole. A length of 100
    // gives 1 to 99.
    if (len <= 1) {
        return -1;
    }
    return static_cast<long>(std::uniform_int_distribution<size_t>(1, len - 1)(rng_));
}

HeaderView ReadHeader(const std::vector<uint8_t>& file)
{
    // A file shorter than the header yields all zeros.
    HeaderView h{};
    if (file.size() >= sizeof h) {
        memcpy(&h, file.data(), sizeof h);
    }
    return h;
}

std::string SlotKey(const std::vector<uint8_t>& file, int i)
{
    // A 28-byte header, 56 bytes per slot, then 4 bytes to the key: slot 2's key is at 144. The
    // key may fill its 33 bytes without a NUL, hence strnlen.
    size_t off = 28 + 56 * static_cast<size_t>(i) + 4;
    return std::string(reinterpret_cast<const char*>(file.data() + off), strnlen(reinterpret_cast<const char*>(file.data() + off), 33));
}

uint32_t SlotU32(const std::vector<uint8_t>& file, int i, int offset)
{
    uint32_t v;
    // The file must reach past this field, as no size is checked. Slot 1, offset 44 reads bytes
    // 128 to 131.
    memcpy(&v, file.data() + 28 + 56 * i + offset, 4);
    return v;
}

LogCapture& LogCapture::Get()
{
    // Never destroyed: the system timer thread keeps logging through the
    // sink while the process runs its exit handlers.
    static LogCapture* c = new LogCapture;
    return *c;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lk(mu_);
    text_.clear();
}

std::string LogCapture::Text()
{
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
}

void LogCapture::Add(const char* line)
{
    std::lock_guard<std::mutex> lk(mu_);
    // Once the text reaches 8 MiB, further lines are dropped until Clear().
    if (text_.size() < (8u << 20)) {
        text_ += line;
    }
}

void KvStoreTest::SetUp()
{
    // The static initialiser runs once per process, so later tests share the same log sink and
    // timer.
    static bool once = [] {
        LogInit(LOG_LEVEL_TRACE, 1024, CaptureSink);
        system_timer_init();
        return true;
    }();
    (void)once;
    ASSERT_FALSE(dir_.path().empty());
    LogCapture::Get().Clear();
}

void KvStoreTest::TearDown()
{
    simplekv_deinit();
    simplekv_set_file_system(nullptr);
}

int KvStoreTest::Open()
{
    return simplekv_init(dir_.path().c_str(), key_, sizeof key_);
}

int KvStoreTest::Put(const std::string& key, const std::vector<uint8_t>& value)
{
    return simplekv_write(key.c_str(), value.data(), static_cast<uint32_t>(value.size()));
}

std::string KvStoreTest::Get(const std::string& key)
{
    uint8_t* v = nullptr;
    uint32_t n = 0;
    int rc = simplekv_read(key.c_str(), &v, &n);
    if (rc != 0) {
        return "#err:" + std::to_string(rc);
    }
    std::string s(reinterpret_cast<char*>(v), n);
    simplekv_free(v);
    return s;
}

std::string AsString(const std::vector<uint8_t>& v)
{
    return std::string(v.begin(), v.end());
}
