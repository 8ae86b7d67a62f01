// The key-value front end: error mapping and unchanged-value writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "kv_serv.h"
#include "kv_store_fixture.h"

// Drives the kvs_ layer on the base fixture's directory and key, so a test can close, alter and
// reopen the same files.
class KvFrontTest : public KvStoreTest {
protected:
    void TearDown() override
    {
        kvs_deinit();
        KvStoreTest::TearDown();
    }
    int Init() { return kvs_init(dir_.path().c_str(), key_, 16); }
    int Write(const std::string& k, const std::string& v)
    {
        return kvs_write(k.c_str(), reinterpret_cast<const uint8_t*>(v.data()), static_cast<uint32_t>(v.size()));
    }
    // Folds value and error into one string: a failing read gives "#err:" plus its code, such as
    // "#err:-901". The copy uses the returned length, so zero bytes survive, and the buffer is
    // then handed back through kvs_free_data.
    std::string Read(const std::string& k)
    {
        uint8_t* v = nullptr;
        uint32_t n = 0;
        int rc = kvs_read(k.c_str(), &v, &n);
        if (rc != 0) {
            return "#err:" + std::to_string(rc);
        }
        std::string s(reinterpret_cast<char*>(v), n);
        EXPECT_EQ(kvs_free_data(v), 0);
        return s;
    }
};

TEST_F(KvFrontTest, ReadResultsAreMapped)
{
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(Read("missing"), "#err:-901");
    ASSERT_EQ(Write("a", "alpha"), 0);
    ASSERT_EQ(Write("b", "beta"), 0);
    EXPECT_EQ(Read("a"), "alpha");
    // One character over the 32 a key may have; the engine's -2 for this comes out as -1.
    EXPECT_EQ(Read(std::string(33, 'x')), "#err:-1");
    kvs_deinit();
    ASSERT_EQ(Init(), 0);  // the commit log now holds no copy of the values
    kvs_deinit();
    auto file = ReadFileBytes(Primary());
    // "a" was written first, so it sits in slot 0, and offset 44 holds where its data starts.
    // Flipping a bit there leaves the slot table intact, so only this record fails.
    file[SlotU32(file, 0, 44)] ^= 0x01;
    WriteFileBytes(Primary(), file);
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(Read("a"), "#err:-1");  // damaged record
    EXPECT_EQ(Read("b"), "beta");
    uint32_t idx = 0;
    uint8_t* v = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(kvs_fuzz_read("zz", &idx, &v, &n), -901);
    EXPECT_EQ(kvs_free_data(nullptr), -2);
}

TEST_F(KvFrontTest, UnchangedValueLeavesTheFilesAlone)
{
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(Write("cfg", "same bytes"), 0);
    ASSERT_EQ(Write("other", "x"), 0);
    auto primary = ReadFileBytes(Primary());
    auto backup = ReadFileBytes(Backup());
    struct stat before, after;
    ASSERT_EQ(stat(Primary().c_str(), &before), 0);
    ASSERT_EQ(Write("cfg", "same bytes"), 0);
    ASSERT_EQ(stat(Primary().c_str(), &after), 0);
    EXPECT_EQ(ReadFileBytes(Primary()), primary);
    EXPECT_EQ(ReadFileBytes(Backup()), backup);
    // Equal bytes would not reveal a rewrite of the same content, so the modification time must
    // stand still too.
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    // A prefix of the stored value differs in length and is written.
    ASSERT_EQ(Write("cfg", "same"), 0);
    // The snapshot predates the repeated write, so a rise of exactly one also shows that the
    // repeat was not counted.
    EXPECT_EQ(ReadHeader(ReadFileBytes(Primary())).wr_count, ReadHeader(primary).wr_count + 1);
    EXPECT_EQ(Read("cfg"), "same");
    EXPECT_EQ(kvs_delete("cfg"), 0);
    EXPECT_EQ(Read("cfg"), "#err:-901");
    EXPECT_EQ(kvs_fuzz_delete("oth"), 0);
    EXPECT_EQ(Read("other"), "#err:-901");
    ASSERT_EQ(Write("z", "1"), 0);
    EXPECT_EQ(kvs_format(), 0);
    // The store stays open after a format, and the old key is simply missing.
    EXPECT_EQ(Read("z"), "#err:-901");
}
