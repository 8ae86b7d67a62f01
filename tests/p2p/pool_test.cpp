// Memory pools of the P2P transport: slab growth, the buffer budget counted
// in 1600-byte blocks, partial queue reads, block reuse order and the guard
// words that stop the process on corruption.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kavo_p2p_mbuf.h"
#include "kavo_p2p_mem.h"
#include "kavo_p2p_memory_pool.h"
#include "kavo_p2p_slab.h"

namespace {

// A buffer queue with a slab of its own. The slab is declared before the queue because members are
// initialised in declaration order and the queue's initialiser already uses it.
struct SlabQueue {
    kavo_p2p_slab *slab = kavo_p2p_slab_create(KAVO_P2P_MBUF_SIZE, 100);
    kavo_p2p_mbuf_queue *q;
    explicit SlabQueue(int limit) : q(kavo_p2p_mbuf_queue_create(limit, slab)) {}
    ~SlabQueue()
    {
        // Reverse of creation: the queue goes while the slab it was built on still exists.
        kavo_p2p_mbuf_queue_destroy(q);
        kavo_p2p_slab_destroy(slab);
    }
};

// A slab asked for 100 objects holds 101, and growth adds a whole slab of the same size, so the
// 102nd object takes the total from 101 to 202.
TEST(Slab, FirstSlabHolds101ObjectsThe102ndMakesASecond)
{
    kavo_p2p_slab *slab = kavo_p2p_slab_create(1600, 100);
    std::vector<void *> objs;
    size_t in_use = 0, total = 0;
    for (int i = 0; i < 101; ++i) objs.push_back(kavo_p2p_slab_alloc(slab));
    kavo_p2p_slab_stats(slab, &in_use, &total);
    EXPECT_EQ(in_use, 101u);
    EXPECT_EQ(total, 101u);
    objs.push_back(kavo_p2p_slab_alloc(slab));
    kavo_p2p_slab_stats(slab, &in_use, &total);
    EXPECT_EQ(in_use, 102u);
    EXPECT_EQ(total, 202u);
    // Objects do not overlap and are writable end to end.
    for (size_t i = 0; i < objs.size(); ++i) std::memset(objs[i], static_cast<int>(i), 1600);
    // Checked only after every object was filled: had two overlapped, the later fill would have
    // replaced the last byte of the earlier one.
    for (size_t i = 0; i < objs.size(); ++i) EXPECT_EQ(static_cast<unsigned char *>(objs[i])[1599], i & 0xff);
    for (void *o : objs) kavo_p2p_slab_free(o);
    kavo_p2p_slab_stats(slab, &in_use, &total);
    EXPECT_EQ(in_use, 0u);
    // Freed slots are reused: no third slab.
    for (int i = 0; i < 202; ++i) objs[static_cast<size_t>(i) % objs.size()] = kavo_p2p_slab_alloc(slab);
    // The loop took 202 objects without freeing one, which is exactly 2 * 101. A slot that had not
    // come back would have pushed the total to 303.
    kavo_p2p_slab_stats(slab, &in_use, &total);
    EXPECT_EQ(total, 202u);
    // Objects are still in use here; unlike the memory pool below, the slab accepts that when
    // destroyed.
    kavo_p2p_slab_destroy(slab);
}

// A limit of 3200 is two blocks of 1600, so a 1-byte buffer costs as much as one that fills the
// data area.
TEST(MbufBudget, LimitCountsWholeBlocksWhateverTheSize)
{
    const int sizes[] = {1, 200, kavo_p2p_mbuf_area()};
    for (int size : sizes) {
        SlabQueue sq(3200);
        kavo_p2p_mbuf *a = kavo_p2p_mbuf_alloc(sq.q, size, 0);
        kavo_p2p_mbuf *b = kavo_p2p_mbuf_alloc(sq.q, size, 0);
        ASSERT_NE(a, nullptr) << size;
        ASSERT_NE(b, nullptr) << size;
        EXPECT_EQ(kavo_p2p_mbuf_alloc(sq.q, size, 0), nullptr) << size;
        kavo_p2p_mbuf *u = kavo_p2p_mbuf_alloc_uncounted(sq.q, size, 0);
        ASSERT_NE(u, nullptr) << "uncounted buffers ignore the budget";
        EXPECT_EQ(kavo_p2p_mbuf_queue_room(sq.q), 0);
        kavo_p2p_mbuf_free(u);
        // Freeing an uncounted buffer gives nothing back, as it was never charged; otherwise the
        // room would now be 1600.
        EXPECT_EQ(kavo_p2p_mbuf_queue_room(sq.q), 0);
        kavo_p2p_mbuf_free(a);
        EXPECT_EQ(kavo_p2p_mbuf_queue_room(sq.q), 1600);
        kavo_p2p_mbuf_free(b);
    }
}

// The excess is measured from 200 blocks, far below this queue's limit of 1 << 30: 201 * 1600 -
// 200 * 1600 = 1600.
TEST(MbufBudget, OverCountsBeyond200Blocks)
{
    SlabQueue sq(1 << 30);
    std::vector<kavo_p2p_mbuf *> bufs;
    for (int i = 0; i < 200; ++i) bufs.push_back(kavo_p2p_mbuf_alloc(sq.q, 100, 0));
    EXPECT_EQ(kavo_p2p_mbuf_queue_over(sq.q), 0);
    bufs.push_back(kavo_p2p_mbuf_alloc(sq.q, 100, 0));
    EXPECT_EQ(kavo_p2p_mbuf_queue_over(sq.q), 1600);
    for (auto *m : bufs) kavo_p2p_mbuf_free(m);
}

TEST(Mbuf, RequestsBeyondTheDataAreaAreRefused)
{
    SlabQueue sq(102400);
    const int area = kavo_p2p_mbuf_area();
    EXPECT_EQ(kavo_p2p_mbuf_alloc(sq.q, area + 1, 0), nullptr);
    EXPECT_EQ(kavo_p2p_mbuf_alloc(sq.q, 10, 11), nullptr) << "head room above size";
    // 10 + 91 = 101 bytes do not fit in 100. The refusal has to come before any copying, since "x"
    // is much shorter than 91 bytes.
    EXPECT_EQ(kavo_p2p_mbuf_alloc_copy(sq.q, 100, 10, 0, "x", 91), nullptr);
    kavo_p2p_mbuf *m = kavo_p2p_mbuf_alloc(sq.q, area, 100);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->length, area - 100);
    EXPECT_EQ(kavo_p2p_mbuf_put(m, 1), nullptr) << "no tail room left";
    // Push grows the data to the front by the 100 bytes of head room, after which it fills the
    // whole area and one more byte is refused.
    EXPECT_NE(kavo_p2p_mbuf_push(m, 100), nullptr);
    EXPECT_EQ(kavo_p2p_mbuf_push(m, 1), nullptr);
    // Trim takes the number of bytes to cut from the tail, not the new length: the put of 50 fills
    // the gap exactly and the next byte fails.
    EXPECT_NE(kavo_p2p_mbuf_trim(m, 50), nullptr);
    EXPECT_NE(kavo_p2p_mbuf_put(m, 50), nullptr);
    EXPECT_EQ(kavo_p2p_mbuf_put(m, 1), nullptr);
    EXPECT_EQ(kavo_p2p_mbuf_pull(m, area + 1), nullptr);
    kavo_p2p_mbuf_free(m);
}

TEST(MbufQueue, PartialReadKeepsTheRestAtTheHead)
{
    SlabQueue sq(102400);
    kavo_p2p_mbuf *m = kavo_p2p_mbuf_alloc(sq.q, 300, 0);
    for (int i = 0; i < 300; ++i) m->data[i] = static_cast<char>(i);
    // The queue owns the buffer from here on, so the test does not free it.
    ASSERT_EQ(kavo_p2p_mbuf_queue_push(sq.q, m), 0);
    char buf[500];
    EXPECT_EQ(kavo_p2p_mbuf_queue_read(sq.q, buf, 100), 100);
    EXPECT_EQ(static_cast<unsigned char>(buf[99]), 99);
    // A partly read buffer stays charged as a whole block, though 100 of its 300 bytes are gone.
    EXPECT_EQ(kavo_p2p_mbuf_queue_room(sq.q), 102400 - 1600);
    EXPECT_EQ(kavo_p2p_mbuf_queue_read(sq.q, buf, 500), 200);
    EXPECT_EQ(static_cast<unsigned char>(buf[0]), 100);
    // Reading the last byte releases the buffer, and its 1600 come back to the budget.
    EXPECT_EQ(kavo_p2p_mbuf_queue_room(sq.q), 102400);
    EXPECT_EQ(kavo_p2p_mbuf_queue_read(sq.q, buf, 500), 0);
    EXPECT_EQ(kavo_p2p_mbuf_queue_total_in(sq.q), 300u);
    EXPECT_EQ(kavo_p2p_mbuf_queue_total_out(sq.q), 300u);
    kavo_p2p_mbuf_queue_close(sq.q);
    // An empty queue reads 0 while open and -1 once closed, so a reader can tell "nothing yet"
    // from "no more".
    EXPECT_EQ(kavo_p2p_mbuf_queue_read(sq.q, buf, 1), -1);
    EXPECT_TRUE(kavo_p2p_mbuf_queue_is_idle(sq.q));
}

// The pool has a fixed size: with its 3 blocks out it returns null instead of growing. Freeing b
// before a makes b come back first; a last-in, first-out list would return a.
TEST(MemoryPool, FreedBlocksAreReusedOldestFirst)
{
    kavo_p2p_memory_pool *pool = kavo_p2p_memory_pool_create(3, 100);
    void *a = kavo_p2p_memory_pool_allocate(pool);
    void *b = kavo_p2p_memory_pool_allocate(pool);
    void *c = kavo_p2p_memory_pool_allocate(pool);
    EXPECT_EQ(kavo_p2p_memory_pool_allocate(pool), nullptr);
    EXPECT_EQ(kavo_p2p_memory_pool_free_count(pool), 0u);
    kavo_p2p_memory_pool_free(b);
    kavo_p2p_memory_pool_free(a);
    EXPECT_EQ(kavo_p2p_memory_pool_allocate(pool), b);
    EXPECT_EQ(kavo_p2p_memory_pool_allocate(pool), a);
    kavo_p2p_memory_pool_free(a);
    kavo_p2p_memory_pool_free(b);
    kavo_p2p_memory_pool_free(c);
    kavo_p2p_memory_pool_free(nullptr);
    EXPECT_EQ(kavo_p2p_memory_pool_free_count(pool), 3u);
    kavo_p2p_memory_pool_destroy(pool);
}

TEST(MemoryPoolDeathTest, BrokenGuardsStopTheProcessNamingTheCheck)
{
    // In this style the child process runs the test binary anew instead of continuing from a bare
    // fork. Each broken pool lives and dies in its child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kavo_p2p_memory_pool *pool = kavo_p2p_memory_pool_create(2, 64);
            char *blk = static_cast<char *>(kavo_p2p_memory_pool_allocate(pool));
            std::memset(blk - 4, 0, 4);  // the word just in front of the block
            kavo_p2p_memory_pool_free(blk);
        },
        "kavo_p2p_memory_pool_free.*node->suffix == 0x87654321");
    // The two guard words sit directly before the block, prefix at -8 and suffix at -4. Only the
    // prefix is cleared here, so the message must name that one.
    EXPECT_DEATH(
        {
            kavo_p2p_memory_pool *pool = kavo_p2p_memory_pool_create(2, 64);
            char *blk = static_cast<char *>(kavo_p2p_memory_pool_allocate(pool));
            std::memset(blk - 8, 0, 4);
            kavo_p2p_memory_pool_free(blk);
        },
        "kavo_p2p_memory_pool_free.*node->prefix == 0x12345678");
    // The damaged node is not the one handed out, so nothing is noticed until the next allocate
    // takes it and checks its guards.
    EXPECT_DEATH(
        {
            kavo_p2p_memory_pool *pool = kavo_p2p_memory_pool_create(2, 64);
            char *blk = static_cast<char *>(kavo_p2p_memory_pool_allocate(pool));
            // An overrun of the first block reaches the second node's guards.
            std::memset(blk, 0, 64 + 64);
            kavo_p2p_memory_pool_allocate(pool);
        },
        "kavo_p2p_memory_pool_allocate.*node->");
    // Every block must be returned before the pool is destroyed; one left on the used list stops
    // the process.
    EXPECT_DEATH(
        {
            kavo_p2p_memory_pool *pool = kavo_p2p_memory_pool_create(2, 64);
            kavo_p2p_memory_pool_allocate(pool);
            kavo_p2p_memory_pool_destroy(pool);
        },
        "kavo_p2p_memory_pool_destroy.*QUEUE_EMPTY\\(&pool->used_list\\)");
}

// A copy of length 0 succeeds with null data whatever the source holds. Such a string sorts before
// "abc" and can be passed to free like the others.
TEST(CountedString, DupCompareFree)
{
    kavo_p2p_str a{}, b{}, empty{};
    ASSERT_EQ(kavo_p2p_str_dup(&a, "abc", 3), 0);
    ASSERT_EQ(kavo_p2p_str_dup(&b, "abd", 3), 0);
    ASSERT_EQ(kavo_p2p_str_dup(&empty, "zzz", 0), 0);
    EXPECT_STREQ(a.data, "abc");
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_LT(kavo_p2p_str_cmp(&a, &b), 0);
    EXPECT_GT(kavo_p2p_str_cmp(&a, &empty), 0);
    EXPECT_EQ(kavo_p2p_str_cmp(&a, &a), 0);
    kavo_p2p_str_free(a.data, a.length);
    kavo_p2p_str_free(b.data, b.length);
    kavo_p2p_str_free(empty.data, empty.length);
}

} // namespace
