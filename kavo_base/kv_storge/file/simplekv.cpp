// The key-value store engine: opening and recovery, reads, copy-on-write
// writes, deletes, the commit log (one sync per change) and the timed backup.
#include "simplekv.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "aes_inf.h"
#include "kv_file_io.h"
#include "mem_pool.h"
#include "simplekv_journal.h"
#include "simplekv_layout.h"
#include "simplekv_migrate.h"
#include "sys_timer.h"
#include "uni_crc.h"
#include "uni_log.h"
#include "uni_mutex.h"
#include "uni_time.h"

using namespace kvdb;

namespace {

constexpr const char* kPrimaryName = "kavo_user.db";
constexpr const char* kBackupName = "kavo_user.db_bak";
constexpr const char* kKeyName = "kavo_enckey.db";
constexpr const char* kJournalName = "kavo_user.db_hd";
constexpr const char* kDamagedName = "kavo_user.db_damaged";
constexpr size_t kPathBuf = 128;
constexpr size_t kLongestName = 14;
constexpr int64_t kBackupDelaySecs = 60;
constexpr uint32_t kBackupTimerMs = 120000;

// Byte order of the store key inside the key file.
constexpr uint8_t kKeyOrder[16] = {7, 12, 3, 14, 0, 9, 5, 11, 2, 15, 8, 1, 13, 4, 10, 6};

kvfile::FileSystem* g_fs = nullptr;

kvfile::FileSystem& Fs()
{
    return g_fs != nullptr ? *g_fs : kvfile::PosixFileSystem();
}

void Wipe(void* p, size_t n)
{
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n-- != 0) {
        *v++ = 0;
    }
}

class Locked {
public:
    explicit Locked(MutexHandle m) : m_(m) { MutexLock(m_); }
    ~Locked() { MutexUnlock(m_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    MutexHandle m_;
};

using AesBuf = std::unique_ptr<uint8_t, int (*)(void*)>;

struct Store {
    std::string dir;  // directory for syncing renames
    std::string primaryPath, backupPath, keyPath, journalPath, damagedPath;
    uint8_t key[16] = {0};
    std::unique_ptr<kvfile::File> primary;
    std::unique_ptr<kvfile::File> journal;
    KvTable table;
    KvTable logged;            // the table as the commit log holds it
    uint64_t journalTail = 0;  // where the next log record goes
    bool needCheckpoint = false;  // the log must start again before the next record
    uint32_t wrCounter = 0;    // highest wr_count ever written, never goes back
    bool needResync = false;   // the files may not hold the in-memory table
    SysTimerId timer = 0;
    bool timerAdded = false;
    int64_t lastBackup = -160;
    MutexHandle mu = nullptr;

    Store()
    {
        InitEmpty(&table);
        InitEmpty(&logged);
    }
    ~Store()
    {
        if (timerAdded) {
            sys_stop_timer(timer);
            sys_delete_timer(timer);
        }
        if (mu != nullptr) {
            MutexRelease(mu);
        }
        Wipe(key, sizeof key);
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
};

std::unique_ptr<Store> g_store;

int64_t NowSecs()
{
    TIME_T s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

// ---- key file ----

bool FreshKey(uint8_t key[16])
{
    size_t done = 0;
    while (done < 16) {
        ssize_t n = getrandom(key + done, 16 - done, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int LoadStoreKey(Store& s, const uint8_t* callerKey, bool primaryExists, bool backupExists)
{
    uint8_t disk[16];
    if (Fs().Exists(s.keyPath)) {
        std::string bytes;
        if (!kvfile::ReadWholeFile(Fs(), s.keyPath, &bytes)) {
            PR_ERR("file open failed [%s]", s.keyPath.c_str());
            PR_ERR("get enc key failed");
            return SIMPLEKV_ERR_KEY_FILE;
        }
        if (bytes.size() != sizeof disk) {
            Wipe(bytes.data(), bytes.size());
            PR_ERR("read db enc key fails");
            PR_ERR("get enc key failed");
            return SIMPLEKV_ERR_KEY_FILE;
        }
        for (size_t i = 0; i < 16; ++i) {
            s.key[kKeyOrder[i]] = static_cast<uint8_t>(bytes[i]);
        }
        Wipe(bytes.data(), bytes.size());
        return 0;
    }
    if (primaryExists || backupExists) {
        memcpy(s.key, callerKey, 16);  // files written before the key file existed
    } else if (!FreshKey(s.key)) {
        PR_ERR("get enc key failed");
        return SIMPLEKV_ERR_KEY_FILE;
    }
    for (size_t i = 0; i < 16; ++i) {
        disk[i] = s.key[kKeyOrder[i]];
    }
    int rc = kvfile::WriteFileAtomic(Fs(), s.dir, s.keyPath, disk, sizeof disk);
    Wipe(disk, sizeof disk);
    if (rc != 0) {
        PR_ERR("write data fail, ret = %d, size = %u", rc, 16u);
        PR_ERR("get enc key failed");
        return SIMPLEKV_ERR_KEY_FILE;
    }
    return 0;
}

// ---- commit ----

// The logged table as the primary's header, synced with every data area
// written since the last checkpoint: the primary alone holds the state.
int SyncPrimary(Store& s)
{
    if (s.primary->WriteAt(0, &s.logged, kHeaderSize) != 0 || s.primary->Sync() != 0) {
        PR_ERR("write head fails %d len[%u]", -2, kHeaderSize);
        return -2;
    }
    return 0;
}

// Starts the log again with a snapshot of the logged table. Until that
// succeeds no record is appended (a broken snapshot ends the chain).
int Checkpoint(Store& s)
{
    s.needCheckpoint = true;
    if (SyncPrimary(s) != 0) {
        return -2;
    }
    std::string snap = JournalSnapshot(s.logged);
    if (s.journal->WriteAt(0, snap.data(), snap.size()) != 0 || s.journal->Sync() != 0) {
        PR_ERR("journal snapshot fails");
        return -2;
    }
    s.journalTail = snap.size();
    s.needCheckpoint = false;
    return 0;
}

// Drops the log's chain, once the primary alone holds the state.
int DropLog(Store& s)
{
    std::string none = JournalEmpty();
    s.needCheckpoint = true;
    if (s.journal->WriteAt(0, none.data(), none.size()) != 0 || s.journal->Sync() != 0) {
        return -2;
    }
    return 0;
}

// Makes the in-memory table (and `len` bytes at `start` of the primary)
// durable: one log record and one sync, then the primary is updated in
// place without a sync. A failure before the sync leaves the logged state
// as it was; a failure after it leaves the primary behind the log. Both
// return -2 and the caller rolls the change back.
int Commit(Store& s, uint32_t start = 0, const uint8_t* data = nullptr, uint32_t len = 0)
{
    if (s.needCheckpoint && Checkpoint(s) != 0) {
        return -2;
    }
    s.table.hd.wr_count = ++s.wrCounter;
    s.table.hd.crc32 = HeaderCrc(s.table);
    PR_TRACE("update crc %u", s.table.hd.crc32);
    std::string rec = JournalChange(s.logged, s.table, start, data, len);
    if (s.journal->WriteAt(s.journalTail, rec.data(), rec.size()) != 0 || s.journal->Sync() != 0) {
        PR_ERR("write head fails %d len[%u]", -2, static_cast<unsigned>(rec.size()));
        return -2;
    }
    s.journalTail += rec.size();
    s.logged = s.table;
    if ((len != 0 && s.primary->WriteAt(start, data, len) != 0) ||
        s.primary->WriteAt(0, &s.table, kHeaderSize) != 0) {
        PR_ERR("write head fails %d len[%u]", -2, kHeaderSize);
        return -2;
    }
    if (s.journalTail >= kJournalCheckpointBytes) {
        Checkpoint(s);  // on failure the next commit tries again first
    }
    return 0;
}

// Brings the files back in line with the in-memory table after a failure.
bool Resync(Store& s)
{
    if (!s.needResync) {
        return true;
    }
    if (Commit(s) != 0) {
        return false;
    }
    s.needResync = false;
    return true;
}

// Undoes a change whose header commit failed: back to the table as it was,
// with a newer wr_count than anything half-written.
void Rollback(Store& s, const KvTable& saved)
{
    s.table = saved;
    s.needResync = true;
    Resync(s);
}

// ---- backup ----

int BackupNow(Store& s)
{
    if (s.needResync) {
        return -1;  // never spread a primary that may be half-written
    }
    std::string image;
    if (!kvfile::ReadWholeFile(Fs(), s.primaryPath, &image)) {
        return -3;
    }
    if (kvfile::WriteFileAtomic(Fs(), s.dir, s.backupPath, image.data(), image.size()) != 0) {
        PR_ERR("fwrite failed [%d]", -1);
        return -3;
    }
    PR_DEBUG("backup normal file to bak success");
    return 0;
}

int MaybeBackup(Store& s)
{
    int64_t now = NowSecs();
    if (now - s.lastBackup < kBackupDelaySecs) {
        PR_DEBUG("curr:%u last:%u <= delay. start backup timer", static_cast<unsigned>(now),
                 static_cast<unsigned>(s.lastBackup));
        sys_start_timer(s.timer, kBackupTimerMs, TIMER_ONCE);
        return 0;
    }
    PR_DEBUG("curr:%u last:%u >= delay.start backup && stop backup timer", static_cast<unsigned>(now),
             static_cast<unsigned>(s.lastBackup));
    sys_stop_timer(s.timer);
    int rc = BackupNow(s);
    if (rc == 0) {
        s.lastBackup = now;
    }
    return rc;
}

void BackupTimerCb(SysTimerId, void* arg)
{
    Store* s = static_cast<Store*>(arg);
    Locked lk(s->mu);
    MaybeBackup(*s);
}

// ---- opening ----

struct Candidate {
    const char* name = "";
    std::string image;
    std::unique_ptr<KvTable> table = std::make_unique<KvTable>();
    bool parsed = false;     // a version-2 table that can be walked
    bool sound = false;      // header intact
    bool converted = false;  // came from an older layout
    bool dropped = false;    // the conversion dropped damaged records
    int bad = 0;             // records failing their CRC
};

void Evaluate(Candidate* c, const uint8_t key[16], bool migrate)
{
    if (migrate) {
        MigrateResult r = MigrateImage(&c->image, key, &c->dropped);
        if (r == MigrateResult::kDamaged) {
            return;
        }
        c->converted = r == MigrateResult::kConverted;
    }
    if (c->image.size() < kHeaderSize) {
        return;
    }
    LoadTable(c->image, c->table.get());
    const DATA_HD_S& hd = c->table->hd;
    c->parsed = hd.magic == kMagic && hd.version == kVersion && hd.data_hd_size == kHeaderSize &&
                hd.mag_rec_cnt <= kMaxSlots;
    c->sound = HeaderSound(*c->table);
    if (!c->sound) {
        return;
    }
    for (uint32_t i = 0; i < hd.mag_rec_cnt; ++i) {
        const KvSlot& sl = c->table->slot[i];
        if (sl.valid == 0) {
            continue;
        }
        if (!RecordIntact(sl, c->image)) {
            PR_ERR("key [%.32s] crc check failed", sl.key);
            ++c->bad;
        }
    }
}

// Builds a fresh image from every intact record of the readable copies,
// newest copy first for a key found in several.
std::string Salvage(std::vector<Candidate*> cands, KvTable* out)
{
    std::sort(cands.begin(), cands.end(), [](const Candidate* a, const Candidate* b) {
        return a->table->hd.wr_count > b->table->hd.wr_count;
    });
    InitEmpty(out);
    std::string image(kHeaderSize, '\0');
    uint32_t wr = 0;
    for (const Candidate* c : cands) {
        if (!c->parsed) {
            continue;
        }
        wr = std::max(wr, c->table->hd.wr_count);
        for (uint32_t i = 0; i < c->table->hd.mag_rec_cnt && out->hd.mag_rec_cnt < kMaxSlots; ++i) {
            const KvSlot& sl = c->table->slot[i];
            if (sl.valid == 0 || !RecordIntact(sl, c->image) || FindExact(*out, sl.key) >= 0) {
                continue;
            }
            KvSlot& n = out->slot[out->hd.mag_rec_cnt];
            n = sl;
            n.start = DataEnd(*out);
            n.size = NewSlotSize(sl.datalen);
            image.append(c->image, sl.start, sl.datalen);
            image.append(n.size - sl.datalen, '\0');
            ++out->hd.mag_rec_cnt;
        }
    }
    PR_NOTICE("salvaged %u records", out->hd.mag_rec_cnt);
    out->hd.wr_count = wr + 1;
    out->hd.crc32 = HeaderCrc(*out);
    memcpy(image.data(), out, kHeaderSize);
    return image;
}

// Gives the log its full size once, so that records overwrite allocated
// blocks and their sync has no size change to commit.
int PreallocateLog(Store& s)
{
    constexpr uint64_t kLogSize = kJournalCheckpointBytes + kHeaderSize + kMaxStored + 4096;
    uint64_t size = 0;
    if (s.journal->Size(&size) != 0) {
        return -1;
    }
    if (size >= kLogSize) {
        return 0;
    }
    std::vector<uint8_t> zeros(kLogSize - size, 0);
    return s.journal->WriteAt(size, zeros.data(), zeros.size()) == 0 && s.journal->Sync() == 0 ? 0 : -1;
}

int OpenFiles(Store& s, bool primaryExists, bool backupExists)
{
    Candidate p, j, b;
    p.name = "primary";
    j.name = "journal";
    b.name = "backup";
    std::string original;
    if (primaryExists) {
        if (!kvfile::ReadWholeFile(Fs(), s.primaryPath, &p.image)) {
            PR_ERR("open file fails");
            return -3;
        }
        original = p.image;
        Evaluate(&p, s.key, true);
        // The commit log replayed onto the primary's bytes: the state of
        // the last write that was synced, whatever reached the primary.
        std::string log;
        if (!p.converted && p.image.size() >= kHeaderSize && kvfile::ReadWholeFile(Fs(), s.journalPath, &log)) {
            j.image = p.image;
            JournalChain chain = JournalReplay(log, &j.image);
            if (chain.records > 0) {
                PR_DEBUG("commit log: %d records, wr_count %u", chain.records, chain.wr_count);
                Evaluate(&j, s.key, false);
            }
        }
    }
    auto better = [](const Candidate* a, const Candidate* c) {
        if (c == nullptr || !c->sound) {
            return a;
        }
        if (a == nullptr || c->table->hd.wr_count > a->table->hd.wr_count ||
            (c->table->hd.wr_count == a->table->hd.wr_count && c->bad < a->bad)) {
            return c;
        }
        return a;
    };
    const Candidate* best = better(better(nullptr, &p), &j);
    if ((best == nullptr || best->bad != 0) && backupExists) {
        if (kvfile::ReadWholeFile(Fs(), s.backupPath, &b.image)) {
            Evaluate(&b, s.key, true);
            best = better(best, &b);
        }
    }

    std::string install;  // a whole new primary, when not empty
    bool primaryDamaged = primaryExists && (!p.sound || p.bad != 0 || p.dropped) &&
                          !(best == &j && j.bad == 0);
    if (best != nullptr) {
        s.table = *best->table;
        if (best == &b) {
            PR_NOTICE("restore from bak file");
            install = b.image;
        } else if (best->converted || best == &j) {
            install = best->image;
        }
    } else if (primaryExists || backupExists) {
        PR_ERR("no sound copy of the store, salvaging records");
        if (!b.parsed && backupExists && b.image.empty() &&
            kvfile::ReadWholeFile(Fs(), s.backupPath, &b.image)) {
            Evaluate(&b, s.key, true);
        }
        install = Salvage({&p, &j, &b}, &s.table);
        primaryDamaged = primaryExists;
    } else {
        PR_NOTICE("both file not exist %s", s.primaryPath.c_str());
        InitEmpty(&s.table);
        s.table.hd.wr_count = 1;
        s.table.hd.crc32 = HeaderCrc(s.table);
        install.assign(reinterpret_cast<const char*>(&s.table), kHeaderSize);
    }
    if (primaryDamaged) {
        PR_ERR("keeping damaged store file as %s", s.damagedPath.c_str());
        kvfile::WriteFileAtomic(Fs(), s.dir, s.damagedPath, original.data(), original.size());
    }
    s.journal = Fs().Open(s.journalPath, kvfile::OpenMode::kUpdate);
    if (s.journal == nullptr) {
        s.journal = Fs().Open(s.journalPath, kvfile::OpenMode::kCreate);
        if (s.journal == nullptr || Fs().SyncDir(s.dir) != 0) {
            PR_ERR("open file fails");
            return -3;
        }
    }
    // A new primary from anything but the log itself: the log's chain
    // describes the old file and must not be replayed onto the new one.
    if (!install.empty() && best != &j && DropLog(s) != 0) {
        PR_ERR("__write_data_hd error:%d", -5);
        return -5;
    }
    if (!install.empty() &&
        kvfile::WriteFileAtomic(Fs(), s.dir, s.primaryPath, install.data(), install.size()) != 0) {
        PR_ERR("__write_data_hd error:%d", -5);
        return -5;
    }
    s.primary = Fs().Open(s.primaryPath, kvfile::OpenMode::kUpdate);
    if (s.primary == nullptr) {
        PR_ERR("open file fails");
        return -3;
    }
    s.wrCounter = s.table.hd.wr_count;
    s.logged = s.table;
    // The primary as read may hold writes a killed process left unsynced:
    // sync it before the log that also holds them starts again.
    if (PreallocateLog(s) != 0 || Checkpoint(s) != 0) {
        PR_ERR("__write_data_hd error:%d", -5);
        return -5;
    }
    PR_INFO("store open: %u slots, wr_count %u", s.table.hd.mag_rec_cnt, s.table.hd.wr_count);
    return 0;
}

// ---- reads ----

int ReadSlot(Store& s, int idx, uint8_t** value, uint32_t* len)
{
    const KvSlot& sl = s.table.slot[idx];
    std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[sl.datalen]);
    if (raw == nullptr) {
        return -4;
    }
    size_t got = 0;
    if (s.primary->ReadAt(sl.start, raw.get(), sl.datalen, &got) != 0 || got != sl.datalen) {
        PR_ERR("read data fails %u %u", static_cast<unsigned>(got), static_cast<unsigned>(sl.datalen));
        return -5;
    }
    uint32_t crc = crc32_calc(raw.get(), sl.datalen);
    if (crc != sl.crc32) {
        PR_ERR("data crc32 check fails %u %u", crc, sl.crc32);
        return -6;
    }
    uint8_t* plain = nullptr;
    uint32_t plainLen = 0;
    int rc = aes128_ecb_decode(raw.get(), sl.datalen, &plain, &plainLen, s.key);
    if (rc != 0) {
        PR_ERR("aes128_ecb_decode fail. %d", rc);
        return rc;
    }
    int n = aes_pkcs7_unpad_len(plain, plainLen);
    if (n < 0) {
        Wipe(plain, plainLen);
        Free(plain);
        return -1;
    }
    plain[n] = '\0';
    *value = plain;
    *len = static_cast<uint32_t>(n);
    return 0;
}

// ---- writes ----

// Rewrites the primary with only the live records, packed from the start of
// the data area, when the table has no slot left to give.
int Compact(Store& s)
{
    auto fresh = std::make_unique<KvTable>();
    InitEmpty(fresh.get());
    std::string image(kHeaderSize, '\0');
    for (uint32_t i = 0; i < s.table.hd.mag_rec_cnt; ++i) {
        const KvSlot& sl = s.table.slot[i];
        if (sl.valid == 0) {
            continue;
        }
        uint32_t start = DataEnd(*fresh);
        KvSlot& n = fresh->slot[fresh->hd.mag_rec_cnt++];
        n = sl;
        n.start = start;
        n.size = NewSlotSize(sl.datalen);
        size_t at = image.size();
        image.resize(at + n.size, '\0');
        size_t got = 0;
        if (s.primary->ReadAt(sl.start, image.data() + at, sl.datalen, &got) != 0 || got != sl.datalen) {
            return -7;
        }
    }
    fresh->hd.wr_count = ++s.wrCounter;
    fresh->hd.crc32 = HeaderCrc(*fresh);
    memcpy(image.data(), fresh.get(), kHeaderSize);
    // The log describes the old file: the old primary must hold the whole
    // state, synced, before the log is dropped and the new file goes in.
    if (SyncPrimary(s) != 0 || DropLog(s) != 0) {
        return -7;
    }
    if (kvfile::WriteFileAtomic(Fs(), s.dir, s.primaryPath, image.data(), image.size()) != 0) {
        return -7;  // the old file is untouched and holds the state
    }
    std::unique_ptr<kvfile::File> f = Fs().Open(s.primaryPath, kvfile::OpenMode::kUpdate);
    if (f == nullptr) {
        s.primary.reset();
        return -7;
    }
    s.primary = std::move(f);
    s.table = *fresh;
    s.logged = *fresh;
    Checkpoint(s);  // on failure the next commit tries again first
    PR_NOTICE("store compacted to %u slots", s.table.hd.mag_rec_cnt);
    return 0;
}

// A free slot to point at a fresh area of `size` bytes at the end of the
// data area, -1 when none is free or the file would pass twice its live
// bytes (plus 256 KiB).
int RelocatableSlot(const KvTable& t, uint32_t size)
{
    uint64_t live = 0;
    int free = -1;
    for (uint32_t i = 0; i < t.hd.mag_rec_cnt; ++i) {
        if (t.slot[i].valid != 0) {
            live += t.slot[i].size;
        } else if (free < 0) {
            free = static_cast<int>(i);
        }
    }
    uint64_t end = static_cast<uint64_t>(DataEnd(t)) + size;
    if (free < 0 || end > kHeaderSize + 2 * live + 256 * 1024 || end > UINT32_MAX) {
        return -1;
    }
    return free;
}

int WriteLocked(Store& s, const char* key, const uint8_t* value, uint32_t len)
{
    if (strlen(key) > kKeyMax) {
        PR_ERR("write kv %s fail!!", "(key too long)");
        return -2;
    }
    if (s.primary == nullptr || !Resync(s)) {
        PR_ERR("write kv %s fail!!", key);
        return -7;
    }
    uint8_t* encRaw = nullptr;
    uint32_t encLen = 0;
    int rc = aes128_ecb_encode(value, len, &encRaw, &encLen, s.key);
    if (rc != 0) {
        PR_ERR("aes128_ecb_encode fail:%d", rc);
        return rc;
    }
    AesBuf enc(encRaw, aes_free_data);
    if (encLen > kMaxStored) {
        PR_ERR("value of %u bytes too long to store", len);
        PR_ERR("write kv %s fail!!", key);
        return -2;
    }
    int target = FindFreeSlot(s.table, encLen);
    // A full table with no free slot large enough: a free slot gets a fresh
    // area at the end of the data area (the old area is left behind) while
    // the file stays within twice its live bytes; beyond that it is
    // compacted.
    int moved = -1;
    if (target < 0 && s.table.hd.mag_rec_cnt >= kMaxSlots) {
        moved = RelocatableSlot(s.table, NewSlotSize(encLen));
    }
    if (target < 0 && moved < 0 && s.table.hd.mag_rec_cnt >= kMaxSlots) {
        rc = Compact(s);
        if (rc != 0) {
            PR_ERR("write kv %s fail!!", key);
            return rc;
        }
        target = FindFreeSlot(s.table, encLen);
    }
    bool isNew = target < 0;
    if (isNew && moved < 0 && s.table.hd.mag_rec_cnt >= kMaxSlots) {
        PR_ERR("No Available Space %u %u!!", s.table.hd.mag_rec_cnt, s.table.hd.mag_rec_max);
        simplekv_show_status();
        PR_ERR("write kv %s fail!!", key);
        return -100;
    }
    auto saved = std::make_unique<KvTable>(s.table);
    MaybeBackup(s);

    // The bytes go into an area that nothing refers to yet; they are
    // written with the commit.
    KvSlot slot{};
    std::vector<uint8_t> area;
    const uint8_t* bytes = enc.get();
    uint32_t count = encLen;
    if (isNew) {
        target = moved >= 0 ? moved : static_cast<int>(s.table.hd.mag_rec_cnt);
        slot.start = DataEnd(s.table);
        slot.size = NewSlotSize(encLen);
        area.assign(slot.size, 0);
        memcpy(area.data(), enc.get(), encLen);
        bytes = area.data();
        count = slot.size;
        PR_TRACE("new space %d startpos:%u size:%u", target, slot.start, slot.size);
    } else {
        slot = s.table.slot[target];
        PR_TRACE("reuse available space %u", slot.start);
    }
    int old = FindExact(s.table, key);
    if (old >= 0) {
        s.table.slot[old].valid = 0;
    }
    slot.valid = 1;
    memset(slot.key, 0, sizeof slot.key);
    memcpy(slot.key, key, strlen(key));
    slot.datalen = static_cast<uint16_t>(encLen);
    slot.crc32 = crc32_calc(enc.get(), encLen);
    s.table.slot[target] = slot;
    if (isNew && moved < 0) {
        ++s.table.hd.mag_rec_cnt;
    }
    if (Commit(s, slot.start, bytes, count) != 0) {
        PR_ERR("fwrite fails %d, change undone", -2);
        PR_ERR("write kv %s fail!!", key);
        Rollback(s, *saved);
        return -7;
    }
    PR_TRACE("write success");
    return 0;
}

int DeleteLocked(Store& s, const char* key, bool prefix)
{
    if (strlen(key) > kKeyMax) {
        return -1;
    }
    std::vector<int> marked;
    if (prefix) {
        for (uint32_t i = 0; i < s.table.hd.mag_rec_cnt; ++i) {
            if (s.table.slot[i].valid != 0 && KeyHasPrefix(s.table.slot[i], key)) {
                marked.push_back(static_cast<int>(i));
            }
        }
    } else {
        int idx = FindExact(s.table, key);
        if (idx >= 0) {
            marked.push_back(idx);
        }
    }
    if (marked.empty()) {
        PR_DEBUG("key:%s not find", key);
        return 0;
    }
    if (s.primary == nullptr || !Resync(s)) {
        return -2;
    }
    auto saved = std::make_unique<KvTable>(s.table);
    MaybeBackup(s);
    for (int i : marked) {
        s.table.slot[i].valid = 0;
        PR_TRACE("Delete key:%d %.32s", i, s.table.slot[i].key);
    }
    int rc = Commit(s);
    if (rc != 0) {
        PR_ERR("write header fails");
        PR_ERR("Delete FAIL");
        Rollback(s, *saved);
        return rc;
    }
    PR_TRACE("Delete success");
    return 0;
}

}  // namespace

// ---- public operations ----

void simplekv_set_file_system(kvfile::FileSystem* fs)
{
    g_fs = fs;
}

extern "C" int simplekv_init(const char* path, const uint8_t* key, uint32_t keyLen)
{
    if (g_store != nullptr) {
        PR_NOTICE("has inited");
        return 0;
    }
    if (key == nullptr || keyLen != 16) {
        PR_ERR("encrypt_key_len:%u or key is invalid.", keyLen);
        return -8;
    }
    if (path == nullptr || strlen(path) + kLongestName > kPathBuf) {
        PR_ERR("path %s invalid", path != nullptr ? path : "(null)");
        return -1;
    }
    std::unique_ptr<Store> s(new (std::nothrow) Store());
    if (s == nullptr) {
        return -2;
    }
    std::string prefix(path);
    s->primaryPath = prefix + kPrimaryName;
    s->backupPath = prefix + kBackupName;
    s->keyPath = prefix + kKeyName;
    s->journalPath = prefix + kJournalName;
    s->damagedPath = prefix + kDamagedName;
    size_t slash = s->primaryPath.rfind('/');
    s->dir = slash == std::string::npos ? "." : s->primaryPath.substr(0, slash + 1);

    bool primaryExists = Fs().Exists(s->primaryPath);
    bool backupExists = Fs().Exists(s->backupPath);
    if (primaryExists && backupExists) {
        PR_DEBUG("both file exist");
    } else if (backupExists) {
        PR_NOTICE("bak file eixst BUT normal file not exist");
    } else if (primaryExists) {
        PR_DEBUG("normal file exist. bak file not exist");
    }
    int rc = LoadStoreKey(*s, key, primaryExists, backupExists);
    if (rc != 0) {
        return rc;  // nothing has been written
    }
    rc = OpenFiles(*s, primaryExists, backupExists);
    if (rc != 0) {
        return rc;
    }
    rc = sys_add_timer(BackupTimerCb, s.get(), &s->timer);
    if (rc != 0) {
        PR_ERR("sys_add_timer error:%d", rc);
        return -6;
    }
    s->timerAdded = true;
    rc = CreateMutexAndInit(&s->mu);
    if (rc != 0) {
        PR_ERR("CreateMutexAndInit error:%d", rc);
        return -7;
    }
    g_store = std::move(s);
    return 0;
}

extern "C" int simplekv_deinit(void)
{
    if (g_store == nullptr) {
        PR_DEBUG("not inited");
        return 0;
    }
    g_store.reset();  // stops the timer first, then closes the files
    return 0;
}

extern "C" int simplekv_read(const char* key, uint8_t** value, uint32_t* len)
{
    if (key == nullptr || value == nullptr || len == nullptr) {
        return -1;
    }
    if (g_store == nullptr) {
        return -2;
    }
    Store& s = *g_store;
    Locked lk(s.mu);
    if (strlen(key) > kKeyMax) {
        return -2;
    }
    if (s.primary == nullptr) {
        return -5;
    }
    int idx = FindExact(s.table, key);
    if (idx < 0) {
        PR_DEBUG("no key find");
        return -3;
    }
    return ReadSlot(s, idx, value, len);
}

extern "C" int simplekv_fuzz_read(const char* prefix, uint32_t* index, uint8_t** value, uint32_t* len)
{
    if (prefix == nullptr || index == nullptr || value == nullptr || len == nullptr) {
        return -1;
    }
    if (g_store == nullptr) {
        return -2;
    }
    Store& s = *g_store;
    Locked lk(s.mu);
    if (strlen(prefix) > kKeyMax) {
        return -2;
    }
    if (s.primary == nullptr) {
        return -5;
    }
    int idx = FindPrefix(s.table, prefix, static_cast<int>(std::min<uint32_t>(*index, 1u << 20)));
    if (idx < 0) {
        return -3;
    }
    int rc = ReadSlot(s, idx, value, len);
    if (rc == 0) {
        *index = (*index == 0 ? 1 : *index) + 1;
    }
    return rc;
}

extern "C" int simplekv_write(const char* key, const uint8_t* value, uint32_t len)
{
    if (key == nullptr || value == nullptr) {
        return -1;
    }
    if (strlen(key) > 999) {
        return -2;
    }
    if (g_store == nullptr) {
        return -3;
    }
    Store& s = *g_store;
    Locked lk(s.mu);
    return WriteLocked(s, key, value, len);
}

extern "C" int simplekv_delete(const char* key)
{
    if (key == nullptr) {
        return -1;
    }
    if (g_store == nullptr) {
        return -2;
    }
    Locked lk(g_store->mu);
    return DeleteLocked(*g_store, key, false);
}

extern "C" int simplekv_fuzz_delete(const char* prefix)
{
    if (prefix == nullptr) {
        return -1;
    }
    if (g_store == nullptr) {
        return -2;
    }
    Locked lk(g_store->mu);
    return DeleteLocked(*g_store, prefix, true);
}

extern "C" int simplekv_free(void* value)
{
    if (value == nullptr) {
        return -1;
    }
    Free(value);
    return 0;
}

extern "C" int simplekv_format(void)
{
    if (g_store == nullptr) {
        return -1;
    }
    Store& s = *g_store;
    Locked lk(s.mu);
    if (s.primary == nullptr || !Resync(s)) {
        return -2;
    }
    auto saved = std::make_unique<KvTable>(s.table);
    MaybeBackup(s);
    s.table.hd.magic = kMagic;
    s.table.hd.version = kVersion;
    s.table.hd.mag_rec_cnt = 0;
    int rc = Commit(s);
    if (rc != 0) {
        PR_ERR("format fail %d", rc);
        Rollback(s, *saved);
        return rc;
    }
    PR_NOTICE("format success");
    return 0;
}

extern "C" int simplekv_factory(void)
{
    if (g_store == nullptr) {
        return -1;
    }
    std::string primary, backup, journal;
    {
        Store& s = *g_store;
        Locked lk(s.mu);
        s.primary.reset();
        s.journal.reset();
        primary = s.primaryPath;
        backup = s.backupPath;
        journal = s.journalPath;
    }
    int rc = Fs().Remove(backup);
    if (rc != 0) {
        PR_ERR("remove %s fail %d", backup.c_str(), rc);
    } else {
        rc = Fs().Remove(journal);
        if (rc == 0) {
            rc = Fs().Remove(primary);
        }
        if (rc != 0) {
            PR_ERR("remove %s fail %d", primary.c_str(), rc);
        }
    }
    g_store.reset();
    return rc;
}

extern "C" int simplekv_show_status(void)
{
    if (g_store == nullptr) {
        return -1;
    }
    Store& s = *g_store;
    const DATA_HD_S& hd = s.table.hd;
    PR_INFO("normal file: %s bak file: %s", s.primaryPath.c_str(), s.backupPath.c_str());
    PR_INFO("crc32:%u version:%u wr_count:%u data_hd_size:%u magic:0x%X mag_rec_max:%u mag_rec_cnt:%u",
            hd.crc32, hd.version, hd.wr_count, hd.data_hd_size, hd.magic, hd.mag_rec_max, hd.mag_rec_cnt);
    for (uint32_t i = 0; i < hd.mag_rec_cnt && i < kMaxSlots; ++i) {
        const KvSlot& sl = s.table.slot[i];
        PR_INFO("%u valid:%u key:%.32s size:%u start:%u datalen:%u crc32:%u", i, sl.valid, sl.key,
                sl.size, sl.start, sl.datalen, sl.crc32);
    }
    return 0;
}
