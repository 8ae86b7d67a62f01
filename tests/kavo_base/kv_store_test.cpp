// The store engine: values, layout on disk, slots, key file, damage and
// recovery, older layouts and the timed backup.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "aes_inf.h"
#include "kv_store_fixture.h"
#include "uni_crc.h"
#include "uni_system.h"

namespace {

std::string Value(size_t n, uint32_t seed)
{
    return AsString(RandomBytesVec(n, seed));
}

}  // namespace

TEST_F(KvStoreTest, FiveHundredKeysSurviveReopenWithTheDocumentedLayout)
{
    ASSERT_EQ(Open(), 0);
    std::map<std::string, std::string> model;
    std::mt19937 rng(5);
    for (int i = 0; i < 500; ++i) {
        std::string k = "key_" + std::to_string(i);
        model[k] = Value(1 + rng() % 4000, i);
        ASSERT_EQ(Put(k, model[k]), 0) << k;
    }
    Close();
    ASSERT_EQ(Open(), 0);
    for (const auto& [k, v] : model) {
        ASSERT_EQ(Get(k), v) << k;
    }
    Close();

    auto file = ReadFileBytes(Primary());
    HeaderView h = ReadHeader(file);
    EXPECT_EQ(h.magic, 0x55AA55AAu);
    EXPECT_EQ(h.version, 2u);
    EXPECT_EQ(h.data_hd_size, 28700u);
    EXPECT_EQ(h.mag_rec_max, 512u);
    EXPECT_EQ(h.mag_rec_cnt, 500u);
    EXPECT_EQ(h.crc32, crc32_calc(file.data() + 4, 24 + 56 * 500));
    EXPECT_EQ(SlotKey(file, 0), "key_0");
    EXPECT_EQ(SlotKey(file, 499), "key_499");
    EXPECT_EQ(SlotU32(file, 0, 44), 28700u);  // slot 0's area starts behind the table
    for (int i = 1; i < 500; ++i) {
        ASSERT_EQ(SlotU32(file, i, 44), SlotU32(file, i - 1, 44) + SlotU32(file, i - 1, 40));
    }
    // Slot 7: stored bytes are the AES-ECB of the padded value under the
    // store key, which sits scrambled in the 16-byte key file.
    EXPECT_EQ(ReadFileBytes(KeyFile()).size(), 16u);
    uint32_t datalen = file[28 + 56 * 7 + 48] | (file[28 + 56 * 7 + 49] << 8);
    EXPECT_EQ(datalen % 16, 0u);
    EXPECT_EQ(crc32_calc(file.data() + SlotU32(file, 7, 44), datalen), SlotU32(file, 7, 52));
    EXPECT_EQ(file.size() >= SlotU32(file, 499, 44) + SlotU32(file, 499, 40), true);
}

TEST_F(KvStoreTest, KeyFileIsReadableByItsOwnerOnly)
{
    ASSERT_EQ(Open(), 0);
    Close();
    struct stat st {};
    ASSERT_EQ(stat(KeyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KvStoreTest, FreshStoreKeyComesFromTheRandomSourceNotTheCaller)
{
    ASSERT_EQ(Open(), 0);
    Close();
    auto stored = ReadFileBytes(KeyFile());
    ASSERT_EQ(stored.size(), 16u);
    std::vector<uint8_t> caller(key_, key_ + 16);
    std::sort(stored.begin(), stored.end());
    std::sort(caller.begin(), caller.end());
    EXPECT_NE(stored, caller);
    auto file = ReadFileBytes(Primary());
    EXPECT_EQ(file.size(), 28700u);
    EXPECT_EQ(ReadHeader(file).wr_count, 1u);
}

TEST_F(KvStoreTest, KeyAndValueLimits)
{
    ASSERT_EQ(Open(), 0);
    const std::string k32(32, 'k'), k33(33, 'k');
    EXPECT_EQ(Put(k32, "v"), 0);
    EXPECT_EQ(Get(k32), "v");
    EXPECT_EQ(Put(k33, "v"), -2);
    EXPECT_EQ(Get(k33), "#err:-2");
    EXPECT_EQ(simplekv_delete(k33.c_str()), -1);
    EXPECT_EQ(Put("", "empty key is a key"), 0);
    EXPECT_EQ(Get(""), "empty key is a key");
    uint8_t dummy = 0;
    EXPECT_EQ(simplekv_write("z", &dummy, 0), -2);                  // empty value
    EXPECT_EQ(simplekv_write(nullptr, &dummy, 1), -1);
    EXPECT_EQ(simplekv_write("z", nullptr, 1), -1);
    EXPECT_EQ(Put("big", Value(65519, 1)), 0);                      // 65520 stored bytes
    EXPECT_EQ(Get("big"), Value(65519, 1));
    EXPECT_EQ(Put("big", Value(65520, 2)), -2);                     // would need 65536
    EXPECT_EQ(Get("big"), Value(65519, 1));                         // not truncated, not replaced
    EXPECT_EQ(Get("missing"), "#err:-3");
    EXPECT_EQ(simplekv_delete("missing"), 0);
}

TEST_F(KvStoreTest, ClosedStoreCodes)
{
    uint8_t* v = nullptr;
    uint32_t n = 0;
    uint32_t idx = 0;
    EXPECT_EQ(simplekv_read("a", &v, &n), -2);
    EXPECT_EQ(simplekv_fuzz_read("a", &idx, &v, &n), -2);
    EXPECT_EQ(simplekv_write("a", reinterpret_cast<const uint8_t*>("x"), 1), -3);
    EXPECT_EQ(simplekv_delete("a"), -2);
    EXPECT_EQ(simplekv_fuzz_delete("a"), -2);
    EXPECT_EQ(simplekv_format(), -1);
    EXPECT_EQ(simplekv_factory(), -1);
    EXPECT_EQ(simplekv_show_status(), -1);
    EXPECT_EQ(simplekv_deinit(), 0);
    EXPECT_EQ(simplekv_free(nullptr), -1);
    EXPECT_EQ(simplekv_init(dir_.path().c_str(), nullptr, 16), -8);
    EXPECT_EQ(simplekv_init(dir_.path().c_str(), key_, 15), -8);
    std::string longPath(115, 'p');
    EXPECT_EQ(simplekv_init(longPath.c_str(), key_, 16), -1);
}

TEST_F(KvStoreTest, ValuesAreNeverOverwrittenInPlaceAndFreedSlotsAreReused)
{
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(Put("a", Value(100, 1)), 0);  // slot 0: 112 stored bytes, room 180
    ASSERT_EQ(Put("b", Value(10, 2)), 0);   // slot 1
    ASSERT_EQ(Put("a", Value(120, 3)), 0);  // fits slot 0, but goes to a new slot 2
    auto file = ReadFileBytes(Primary());
    EXPECT_EQ(SlotU32(file, 0, 0), 0u);
    EXPECT_EQ(SlotU32(file, 2, 0), 1u);
    EXPECT_EQ(SlotKey(file, 2), "a");
    ASSERT_EQ(Put("c", Value(150, 4)), 0);  // first free slot with room: slot 0
    file = ReadFileBytes(Primary());
    EXPECT_EQ(SlotKey(file, 0), "c");
    EXPECT_EQ(SlotU32(file, 0, 0), 1u);
    EXPECT_EQ(ReadHeader(file).mag_rec_cnt, 3u);
    EXPECT_EQ(Get("a"), Value(120, 3));
    EXPECT_EQ(Get("b"), Value(10, 2));
    EXPECT_EQ(Get("c"), Value(150, 4));
}

TEST_F(KvStoreTest, FullTableMovesOrCompactsInsteadOfRefusingNewKeys)
{
    ASSERT_EQ(Open(), 0);
    for (int i = 0; i < 512; ++i) {
        ASSERT_EQ(Put("k" + std::to_string(i), Value(1, i)), 0);
    }
    EXPECT_EQ(Put("one_too_many", "x"), -100);  // 512 live keys: really full
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(simplekv_delete(("k" + std::to_string(i)).c_str()), 0);
    }
    // A value bigger than every freed slot: a freed slot takes a fresh area.
    ASSERT_EQ(Put("large", Value(3000, 9)), 0);
    for (int i = 500; i < 512; ++i) {
        ASSERT_EQ(Get("k" + std::to_string(i)), Value(1, i));
    }
    // Values that outgrow their slot every time: the left-behind areas let
    // the file grow to about twice its live bytes, then it is compacted.
    for (int round = 0; round < 200; ++round) {
        ASSERT_EQ(Put("grows", Value(100 + 100 * round, round)), 0) << round;
    }
    Close();
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(Get("large"), Value(3000, 9));
    EXPECT_EQ(Get("k511"), Value(1, 511));
    EXPECT_EQ(Get("grows"), Value(100 + 100 * 199, 199));
    EXPECT_LT(ReadHeader(ReadFileBytes(Primary())).mag_rec_cnt, 512u);  // compacted at least once
}

TEST_F(KvStoreTest, PrefixReadsAndDeletes)
{
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(Put("ddi-1", "one"), 0);
    ASSERT_EQ(Put("other", "x"), 0);
    ASSERT_EQ(Put("DDI-2", "two"), 0);
    ASSERT_EQ(Put("ddi-3", "three"), 0);
    auto fuzz = [](const char* prefix, uint32_t* idx) {
        uint8_t* v = nullptr;
        uint32_t n = 0;
        int rc = simplekv_fuzz_read(prefix, idx, &v, &n);
        if (rc != 0) {
            return "#err:" + std::to_string(rc);
        }
        std::string s(reinterpret_cast<char*>(v), n);
        simplekv_free(v);
        return s;
    };
    uint32_t i0 = 0, i1 = 1;
    EXPECT_EQ(fuzz("ddi", &i0), "one");
    EXPECT_EQ(fuzz("ddi", &i1), "one");
    EXPECT_EQ(i0, 2u);
    EXPECT_EQ(i1, 2u);
    EXPECT_EQ(fuzz("ddi", &i1), "two");  // case-insensitive
    EXPECT_EQ(fuzz("ddi", &i1), "three");
    EXPECT_EQ(fuzz("ddi", &i1), "#err:-3");
    EXPECT_EQ(i1, 4u);
    uint32_t all = 0;
    std::vector<std::string> seen;
    for (std::string v; (v = fuzz("", &all)) != "#err:-3";) {
        seen.push_back(v);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "x", "two", "three"}));
    EXPECT_EQ(simplekv_fuzz_delete("Ddi"), 0);
    EXPECT_EQ(Get("ddi-1"), "#err:-3");
    EXPECT_EQ(Get("DDI-2"), "#err:-3");
    EXPECT_EQ(Get("other"), "x");
    EXPECT_EQ(simplekv_fuzz_delete(""), 0);
    EXPECT_EQ(Get("other"), "#err:-3");
}

TEST_F(KvStoreTest, FormatEmptiesTheStoreAndFactoryRemovesTheFiles)
{
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(Put("a", "1"), 0);
    ASSERT_EQ(simplekv_format(), 0);
    EXPECT_EQ(Get("a"), "#err:-3");
    ASSERT_EQ(Put("b", "2"), 0);
    EXPECT_EQ(SlotU32(ReadFileBytes(Primary()), 0, 44), 28700u);
    Close();
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(Get("b"), "2");
    EXPECT_EQ(simplekv_factory(), 0);
    EXPECT_FALSE(FileExists(Primary()));
    EXPECT_FALSE(FileExists(Backup()));
    EXPECT_EQ(Get("b"), "#err:-2");  // closed
}

TEST_F(KvStoreTest, SecretsStayOutOfTheLog)
{
    ASSERT_EQ(Open(), 0);
    LogCapture::Get().Clear();
    const std::string secret = "wifi-password-Zq81x";
    ASSERT_EQ(Put("ap_passwd", secret), 0);
    ASSERT_EQ(Get("ap_passwd"), secret);
    Close();
    ASSERT_EQ(Open(), 0);
    simplekv_show_status();
    std::string log = LogCapture::Get().Text();
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find(secret), std::string::npos);
    auto keyFile = ReadFileBytes(KeyFile());
    EXPECT_EQ(log.find(ToHex(keyFile)), std::string::npos);
    // Nor is the value in clear on disk.
    EXPECT_EQ(AsString(ReadFileBytes(Primary())).find(secret), std::string::npos);
}

// ---- key file ----

TEST_F(KvStoreTest, UnreadableKeyFileFailsTheOpenAndRewritesNothing)
{
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(Put("a", "kept"), 0);
    Close();
    auto key = ReadFileBytes(KeyFile());
    key.resize(8);
    WriteFileBytes(KeyFile(), key);
    auto before = ReadFileBytes(Primary());
    EXPECT_EQ(Open(), SIMPLEKV_ERR_KEY_FILE);
    EXPECT_EQ(ReadFileBytes(Primary()), before);
    EXPECT_EQ(ReadFileBytes(KeyFile()), key);
    EXPECT_EQ(Get("a"), "#err:-2");  // still closed
}

TEST_F(KvStoreTest, MissingPrimaryWithBackupAndKeyFileKeepsValuesReadable)
{
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(Put("a", "alpha"), 0);
    ASSERT_EQ(Put("b", "beta"), 0);
    Close();
    WriteFileBytes(Backup(), ReadFileBytes(Primary()));
    unlink(Primary().c_str());
    unlink(Journal().c_str());
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(Get("a"), "alpha");
    EXPECT_EQ(Get("b"), "beta");
}

// ---- damage ----

TEST_F(KvStoreTest, DamagedPrimaryHeaderIsRestoredFromTheBackup)
{
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(Put("a", "alpha"), 0);
    ASSERT_EQ(Put("b", "beta"), 0);
    Close();
    WriteFileBytes(Backup(), ReadFileBytes(Primary()));
    auto file = ReadFileBytes(Primary());
    file[30] ^= 0xff;  // inside slot 0's fields: the header CRC no longer matches
    WriteFileBytes(Primary(), file);
    unlink(Journal().c_str());
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(Get("a"), "alpha");
    EXPECT_EQ(Get("b"), "beta");
    EXPECT_EQ(ReadFileBytes(Damaged()), file);  // the damaged file is kept aside
}

TEST_F(KvStoreTest, FlippedRecordFailsOnlyItsOwnKey)
{
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(Put("a", "alpha"), 0);
    ASSERT_EQ(Put("b", "beta"), 0);
    ASSERT_EQ(Put("c", "gamma"), 0);
    Close();
    ASSERT_EQ(Open(), 0);  // the commit log now holds no copy of the values
    Close();
    auto file = ReadFileBytes(Primary());
    file[SlotU32(file, 1, 44) + 3] ^= 0x01;
    WriteFileBytes(Primary(), file);
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(Get("a"), "alpha");
    EXPECT_EQ(Get("b"), "#err:-6");
    EXPECT_EQ(Get("c"), "gamma");
    EXPECT_TRUE(FileExists(Damaged()));
    ASSERT_EQ(Put("b", "beta again"), 0);  // the key can be written anew
    EXPECT_EQ(Get("b"), "beta again");
}

TEST_F(KvStoreTest, BothCopiesDamagedStillOpensWithTheGoodRecords)
{
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(Put("a", "alpha"), 0);
    ASSERT_EQ(Put("b", "beta"), 0);
    ASSERT_EQ(Put("c", "gamma"), 0);
    Close();
    auto file = ReadFileBytes(Primary());
    file[SlotU32(file, 2, 44)] ^= 0x80;  // record c damaged
    file[8] ^= 0x01;                     // and the header CRC broken
    WriteFileBytes(Primary(), file);
    WriteFileBytes(Backup(), file);
    unlink(Journal().c_str());
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(Get("a"), "alpha");
    EXPECT_EQ(Get("b"), "beta");
    EXPECT_EQ(Get("c"), "#err:-3");
    EXPECT_EQ(ReadFileBytes(Damaged()), file);
    Close();
    ASSERT_EQ(Open(), 0);  // the salvaged file is sound
    EXPECT_EQ(Get("a"), "alpha");
}

TEST_F(KvStoreTest, TornPrimaryHeaderIsRepairedFromTheJournal)
{
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(Put("a", "alpha"), 0);
    ASSERT_EQ(Put("b", "beta"), 0);
    Close();
    auto file = ReadFileBytes(Primary());
    memset(file.data() + 100, 0, 2000);  // as if the header write stopped half-way
    WriteFileBytes(Primary(), file);
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(Get("a"), "alpha");
    EXPECT_EQ(Get("b"), "beta");
    EXPECT_FALSE(FileExists(Damaged()));
}

// ---- older layouts ----

namespace {

// Test-only writer of the two older layouts, from their layout tables:
// layout 0 has a 2048-byte header and table (36 slots) with the data area
// behind it, layout 1 the current 28700-byte table; both hold plain values.
struct OldRecord {
    std::string key;
    std::string value;
    bool valid;
};

std::vector<uint8_t> MakeOldFile(uint32_t version, uint32_t hdSize, const std::vector<OldRecord>& recs)
{
    std::vector<uint8_t> f(hdSize, 0);
    auto put32 = [&f](size_t off, uint32_t v) { memcpy(f.data() + off, &v, 4); };
    uint32_t start = hdSize;
    for (size_t i = 0; i < recs.size(); ++i) {
        size_t s = 28 + 56 * i;
        uint32_t len = static_cast<uint32_t>(recs[i].value.size());
        uint32_t size = (len & ~3u) + 68;
        put32(s, recs[i].valid ? 1 : 0);
        memcpy(f.data() + s + 4, recs[i].key.c_str(), recs[i].key.size());
        put32(s + 40, size);
        put32(s + 44, start);
        uint16_t dl = static_cast<uint16_t>(len);
        memcpy(f.data() + s + 48, &dl, 2);
        put32(s + 52, crc32_calc(recs[i].value.data(), len));
        f.resize(start + size, 0);
        memcpy(f.data() + start, recs[i].value.data(), len);
        start += size;
    }
    put32(4, version);
    put32(8, 7);
    put32(12, hdSize);
    put32(16, 0x55AA55AA);
    put32(20, hdSize == 28700 ? 512 : (hdSize - 28) / 56);
    put32(24, static_cast<uint32_t>(recs.size()));
    put32(0, crc32_calc(f.data() + 4, 24 + 56 * recs.size()));
    return f;
}

}  // namespace

TEST_F(KvStoreTest, OlderLayoutsOpenAsCurrentWithEveryValue)
{
    const std::vector<OldRecord> recs = {
        {"gw_bi", "{\"uuid\":\"u1\"}", true},
        {"old", std::string(300, 'o'), false},
        {"gw_ai", std::string(700, 'v'), true},
        {"third", "3", true},
    };
    for (uint32_t version : {0u, 1u}) {
        SCOPED_TRACE(version);
        ScratchDir d;
        std::vector<uint8_t> old = MakeOldFile(version, version == 0 ? 2048 : 28700, recs);
        WriteFileBytes(d.file("kavo_user.db"), old);
        ASSERT_EQ(simplekv_init(d.path().c_str(), key_, 16), 0);
        uint8_t* v = nullptr;
        uint32_t n = 0;
        for (const auto& r : recs) {
            int rc = simplekv_read(r.key.c_str(), &v, &n);
            if (!r.valid) {
                EXPECT_EQ(rc, -3);
                continue;
            }
            ASSERT_EQ(rc, 0) << r.key;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(v), n), r.value);
            simplekv_free(v);
        }
        simplekv_deinit();
        auto file = ReadFileBytes(d.file("kavo_user.db"));
        HeaderView h = ReadHeader(file);
        EXPECT_EQ(h.version, 2u);
        EXPECT_EQ(h.data_hd_size, 28700u);
        // The freed slot's area now holds 'X' only; no plain value is left.
        uint32_t start = SlotU32(file, 1, 44), size = SlotU32(file, 1, 40);
        EXPECT_EQ(SlotU32(file, 1, 0), 0u);
        EXPECT_EQ(std::string(file.begin() + start, file.begin() + start + size), std::string(size, 'X'));
        EXPECT_EQ(AsString(file).find(std::string(700, 'v')), std::string::npos);
        // The caller's key was taken and kept in the key file.
        ASSERT_EQ(simplekv_init(d.path().c_str(), key_, 16), 0);
        ASSERT_EQ(simplekv_read("third", &v, &n), 0);
        simplekv_free(v);
        simplekv_deinit();
    }
}

TEST_F(KvStoreTest, LayoutOneWithOnlyFreedSlotsOpens)
{
    WriteFileBytes(Primary(), MakeOldFile(1, 28700, {{"gone", "x", false}}));
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(Get("gone"), "#err:-3");
    ASSERT_EQ(Put("new", "n"), 0);
    EXPECT_EQ(Get("new"), "n");
}

TEST_F(KvStoreTest, OversizedLayoutZeroHeaderIsTreatedAsDamaged)
{
    auto f = MakeOldFile(0, 2048, {{"a", "alpha", true}});
    uint32_t bad = 40000;
    memcpy(f.data() + 12, &bad, 4);
    f.resize(50000, 0);
    WriteFileBytes(Primary(), f);
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(Get("a"), "#err:-3");
    EXPECT_EQ(ReadFileBytes(Damaged()), f);
    ASSERT_EQ(Put("b", "beta"), 0);
    EXPECT_EQ(Get("b"), "beta");
}

// ---- timed backup ----

namespace {
std::atomic<uint64_t> g_fake_ms{0};
uint64_t FakeClock()
{
    return g_fake_ms.load();
}
}  // namespace

TEST_F(KvStoreTest, TwoWritesWithinAMinuteBackUpAtOnceAndWhenTheTimerFires)
{
    g_fake_ms = 1000000;
    SetMonotonicMsSource(FakeClock);
    ASSERT_EQ(Open(), 0);
    auto beforeFirst = ReadFileBytes(Primary());
    ASSERT_EQ(Put("a", "1"), 0);
    EXPECT_EQ(ReadFileBytes(Backup()), beforeFirst);  // taken before the first change
    g_fake_ms += 10000;
    ASSERT_EQ(Put("b", "2"), 0);
    EXPECT_EQ(ReadFileBytes(Backup()), beforeFirst);  // within 60 s: not again
    g_fake_ms += 119000;
    SleepMs(100);
    EXPECT_EQ(ReadFileBytes(Backup()), beforeFirst);  // 119 s after the second write
    g_fake_ms += 2000;
    auto primary = ReadFileBytes(Primary());
    bool copied = false;
    for (int i = 0; i < 200 && !copied; ++i) {
        SleepMs(10);
        copied = ReadFileBytes(Backup()) == primary;
    }
    EXPECT_TRUE(copied);
    Close();
    SetMonotonicMsSource(nullptr);
}

// A file whose header checksum is right but whose keys fill their 33-byte
// field without a terminating NUL, the last one at the very end of the
// table, with non-zero bytes behind each: every key the store prints or
// compares must stop at the field's end (ASan reports a read past the
// table otherwise; the log shows it in any build).
TEST_F(KvStoreTest, UnterminatedKeysInACraftedFileAreReadWithinTheirField)
{
    std::vector<uint8_t> file(28700 + 256, 0);
    auto put32 = [&file](size_t off, uint32_t v) { memcpy(file.data() + off, &v, 4); };
    put32(4, 2);            // version
    put32(8, 7);            // wr_count
    put32(12, 28700);       // data_hd_size
    put32(16, 0x55AA55AA);  // magic
    put32(20, 512);         // mag_rec_max
    put32(24, 512);         // mag_rec_cnt
    const struct {
        int slot;
        char fill;
    } crafted[] = {{0, 'J'}, {511, 'K'}};
    for (const auto& c : crafted) {
        size_t base = 28 + 56 * static_cast<size_t>(c.slot);
        memset(file.data() + base, 0x5A, 56);  // no zero byte anywhere in the slot
        put32(base, 1);
        file[base + 1] = 0x5A;  // valid stays non-zero
        memset(file.data() + base + 4, c.fill, 33);
    }
    put32(0, crc32_calc(file.data() + 4, 24 + 56 * 512));
    WriteFileBytes(Primary(), file);

    ASSERT_EQ(Open(), 0);
    uint32_t index = 0;
    uint8_t* v = nullptr;
    uint32_t n = 0;
    EXPECT_NE(0, simplekv_fuzz_read("KKKK", &index, &v, &n));
    EXPECT_EQ(Get(std::string(32, 'K')), "#err:-3");
    EXPECT_EQ(0, simplekv_show_status());
    EXPECT_EQ(0, simplekv_fuzz_delete("kkkk"));
    EXPECT_EQ(0, simplekv_fuzz_delete("J"));
    std::string log = LogCapture::Get().Text();
    for (char fill : {'J', 'K'}) {
        SCOPED_TRACE(fill);
        EXPECT_NE(std::string::npos, log.find(std::string(32, fill)));  // the keys were logged
        EXPECT_EQ(std::string::npos, log.find(std::string(33, fill)));  // and no further
    }
    EXPECT_EQ(std::string::npos, log.find("ZZZ"));  // nothing behind the key field
}

// A durable write costs one sync (the commit log's); the primary and the
// log's restart are synced only at checkpoints, a few per hundred writes.
TEST_F(KvStoreTest, EachWriteIsDurableWithAboutOneSync)
{
    FaultFs fs(FaultFs::Mode::kNone, 0, 1);
    simplekv_set_file_system(&fs);
    ASSERT_EQ(Open(), 0);
    const int before = fs.syncs();
    const int kWrites = 300;
    for (int i = 0; i < kWrites; ++i) {
        ASSERT_EQ(Put("key" + std::to_string(i % 40), Value(1 + (i * 37) % 2000, i)), 0);
    }
    int perHundred = (fs.syncs() - before) * 100 / kWrites;
    EXPECT_LE(perHundred, 115) << fs.syncs() - before << " syncs for " << kWrites << " writes";
}

// The primary is updated without a sync after the log: if none of those
// updates reached the disk, the log alone brings every write back.
TEST_F(KvStoreTest, WritesTheDiskNeverGotFromThePrimaryComeBackFromTheLog)
{
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(Put("kept", "before"), 0);
    Close();
    ASSERT_EQ(Open(), 0);  // opening ends with a synced primary
    auto synced = ReadFileBytes(Primary());
    std::map<std::string, std::string> model{{"kept", "before"}};
    for (int i = 0; i < 12; ++i) {
        std::string k = "k" + std::to_string(i % 5);
        model[k] = Value(10 + i * 300, i);
        ASSERT_EQ(Put(k, model[k]), 0);
    }
    ASSERT_EQ(simplekv_delete("k4"), 0);
    model.erase("k4");
    Close();
    WriteFileBytes(Primary(), synced);  // as the disk held it
    ASSERT_EQ(Open(), 0);
    for (const auto& kv : model) {
        EXPECT_EQ(Get(kv.first), kv.second) << kv.first;
    }
    EXPECT_EQ(Get("k4"), "#err:-3");
    EXPECT_FALSE(FileExists(Damaged()));
}
