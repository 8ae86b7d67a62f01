/*
 * Exercises a process-wide block pool, then a few string and random-byte helpers. The fixture
 * creates the default partitions when none exist yet and keeps pointers to their live records, so
 * the pool tests share one pool and rely on earlier ones having returned their blocks. Requests go
 * to the smallest fitting partition with a free block, otherwise onward to a larger one or the
 * system heap. The tests watch this through address ranges, free counts and a counter of system
 * frees.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <atomic>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mem_pool.h"
#include "mem_pool_internal.h"
#include "uni_string.h"
#include "uni_system.h"

namespace {

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pool outlives each fixture object, so only a process without partitions initialises
        // it.
        if (MemPoolPartitionAt(0) == nullptr) {
            ASSERT_EQ(0, MemPoolInitDefault());
        }
        p16 = MemPoolPartitionAt(0);
        p32 = MemPoolPartitionAt(1);
        ASSERT_NE(nullptr, p16);
        ASSERT_NE(nullptr, p32);
    }
    static bool In(const MemPartition* p, const void* ptr)
    {
        auto* b = static_cast<const uint8_t*>(ptr);
        // The end address is the last byte inside the partition, hence the inclusive comparison.
        return b >= p->begin && b <= p->end;
    }
    const MemPartition* p16 = nullptr;
    const MemPartition* p32 = nullptr;
};

}  // namespace

TEST_F(PoolTest, DefaultTableLayout)
{
    const uint32_t sizes[] = {16, 32, 64, 256};
    const uint32_t counts[] = {64, 32, 32, 8};
    for (int i = 0; i < 4; ++i) {
        const MemPartition* p = MemPoolPartitionAt(i);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(sizes[i], p->memBlkSize);
        EXPECT_EQ(counts[i], p->memNBlks);
        // For the first row 16 * 64 = 1024 bytes, so end is begin + 1023.
        EXPECT_EQ(p->begin + sizes[i] * counts[i] - 1, p->end);
    }
}

TEST_F(PoolTest, SmallRequestsFallThroughToNextPartition)
{
    // The loop below must drain exactly 64 blocks; one still held elsewhere would push a request
    // into the next partition too early.
    ASSERT_EQ(64u, p16->memNFree) << "16-byte partition expected untouched";
    std::vector<void*> blocks;
    for (int i = 0; i < 64; ++i) {
        void* b = Malloc(10);
        ASSERT_TRUE(In(p16, b)) << i;
        blocks.push_back(b);
    }
    void* next = Malloc(10);
    EXPECT_TRUE(In(p32, next));
    blocks.push_back(next);
    // One byte more than the largest block size, 256, so no partition can serve it.
    void* big = Malloc(257);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(In(MemPoolPartitionAt(i), big));
    }
    for (void* b : blocks) Free(b);
    Free(big);
    EXPECT_EQ(64u, p16->memNFree);
}

TEST_F(PoolTest, DoubleFreeIsRefusedAndNeverReachesSystemFree)
{
    void* a = Malloc(8);
    // Holding a second block keeps the partition below full while a is freed twice: 62 free, then
    // 63. Freeing b makes it 64, which tests refusal in the full state too.
    void* b = Malloc(8);
    ASSERT_TRUE(In(p16, a));
    Free(a);
    unsigned long sysFrees = MemPoolSysFreeCount();
    uint32_t freeBefore = p16->memNFree;
    EXPECT_EQ(-112, MemPartitionFree(a));  // partition not full, block already free
    Free(a);
    EXPECT_EQ(freeBefore, p16->memNFree);
    EXPECT_EQ(sysFrees, MemPoolSysFreeCount());
    Free(b);
    EXPECT_EQ(-112, MemPartitionFree(b));  // partition full now
    EXPECT_EQ(sysFrees, MemPoolSysFreeCount());
    // A pointer into the middle of a block is refused as well.
    void* c = Malloc(16);
    // The address lies inside the partition but is not a block start. The refusal leaves c
    // allocated, so it is still freed normally.
    EXPECT_NE(0, MemPartitionFree(static_cast<char*>(c) + 4));
    Free(c);
}

TEST_F(PoolTest, ForeignPointerGoesToSystemFree)
{
    void* m = malloc(32);
    unsigned long sysFrees = MemPoolSysFreeCount();
    Free(m);
    EXPECT_EQ(sysFrees + 1, MemPoolSysFreeCount());
    Free(nullptr);
}

TEST_F(PoolTest, PartitionArgumentsChecked)
{
    EXPECT_EQ(-2, MemPartitionCreate(1, 64));
    EXPECT_EQ(-2, MemPartitionCreate(8, 3));
    EXPECT_EQ(-2, MemPartitionPutBlk(nullptr, nullptr));
}

TEST_F(PoolTest, ConcurrentMallocFreeKeepsBlocksApart)
{
    std::vector<std::thread> ts;
    std::atomic<int> corrupt{0};
    // Eight threads with up to 16 live blocks each can hold 128 at once, enough to spill between
    // partitions; sizes 257 to 299 bypass them.
    for (int t = 0; t < 8; ++t) {
        ts.emplace_back([t, &corrupt] {
            std::mt19937 rng(t);
            std::vector<std::pair<uint8_t*, size_t>> live;
            for (int i = 0; i < 20000; ++i) {
                if (live.size() < 16 && (rng() & 1)) {
                    size_t n = rng() % 300;
                    auto* b = static_cast<uint8_t*>(Malloc(n));
                    // The thread number marks the block, so memory handed to two threads at once
                    // shows a foreign value.
                    memset(b, t, n);
                    live.emplace_back(b, n);
                } else if (!live.empty()) {
                    auto [b, n] = live.back();
                    live.pop_back();
                    for (size_t k = 0; k < n; ++k) {
                        if (b[k] != t) {
                            corrupt++;
                            break;
                        }
                    }
                    Free(b);
                }
            }
            for (auto& [b, n] : live) Free(b);
        });
    }
    for (auto& th : ts) th.join();
    EXPECT_EQ(0, corrupt.load());
    EXPECT_EQ(64u, p16->memNFree);
}

// Groups of digits are separated by single dots: six groups pass and seven fail, a first group of
// 8 digits passes and one of 9 fails.
TEST(Strings, VersionTexts)
{
    struct Case {
        std::string text;
        int valid;
    } cases[] = {
        {"1.0.1", 1}, {"30.01", 1}, {"1", 1}, {"12345678.1", 1}, {"1.2.3.4.5.6", 1},
        {"1..2", 0}, {".1", 0}, {"1.", 0}, {std::string(21, '1'), 0}, {"123456789.1", 0},
        {"1.2.3.4.5.6.7", 0}, {"", 0}, {"1.a", 0}, {"1-2", 0}, {std::string(10000, '1'), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.valid, uni_is_valid_version(c.text.c_str())) << c.text.substr(0, 30);
    }
    EXPECT_EQ(0, uni_is_valid_version(nullptr));
}

TEST(Strings, HexAndCompareHelpers)
{
    const uint8_t bytes[] = {0x0a, 0xff};
    char out[5];
    EXPECT_STREQ("0AFF", uni_bytes_to_hex(out, bytes, 2));
    EXPECT_EQ(0, uni_strncasecmp("HeLLo", "hello", 5));
    EXPECT_EQ(0, uni_strncasecmp("abcX", "abcY", 3));
    EXPECT_LT(uni_strncasecmp("abc", "abd", 3), 0);
    // Bytes compare as unsigned: 0xff is 255 and ranks above 'a'. As a signed char it would be -1
    // and rank below.
    EXPECT_EQ(1, uni_strcmp("\xff", "a"));
    EXPECT_EQ(-1, uni_strcmp("a", "b"));
    EXPECT_EQ(0, uni_strcmp("x", "x"));
    EXPECT_EQ(4, uni_str_rfind("a/b/c", 0, 'c'));
    EXPECT_EQ(3, uni_str_rfind("a/b/c", 1, '/'));
    EXPECT_EQ(-2, uni_str_rfind("abc", 0, 'z'));
    EXPECT_EQ(-1, uni_str_rfind("abc", 3, 'a'));
    EXPECT_EQ(-1, uni_str_rfind(nullptr, 0, 'a'));
    char* d = uni_strdup("door");
    EXPECT_STREQ("door", d);
    Free(d);
    EXPECT_EQ(nullptr, uni_strdup(nullptr));
}

TEST(Random, RangeLimitsBytes)
{
    std::vector<uint8_t> buf(65536);
    RandomBytes(buf.data(), buf.size(), 0);
    // With 65536 bytes, an unrestricted generator would give about 256 bytes of value 255, so its
    // absence is no accident.
    for (uint8_t b : buf) ASSERT_NE(255, b);
    RandomBytes(buf.data(), buf.size(), 10);
    for (uint8_t b : buf) ASSERT_LT(b, 10);
    char hex[32];
    RandomHexString(hex, sizeof(hex));
    // strchr also matches the terminating NUL, so this holds whether or not the last byte is a
    // terminator.
    for (char c : hex) ASSERT_NE(nullptr, strchr("0123456789abcdef", c));
}
