// Fixed-size block pool (see kavo_p2p_memory_pool.h). One heap block holds
// the pool header and every node {links, block size, pool, prefix, suffix}
// followed by its block, so both guard words lie just in front of the block.
#include "kavo_p2p_memory_pool.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "kavo_p2p_list.h"
#include "kavo_p2p_mem.h"

namespace {

// Carves one heap block into equal nodes and moves them between a free and a used list under the
// pool's mutex. Allocation takes the head of the free list and freeing appends to its tail, so
// blocks are reused in first-in, first-out order. Each node stores its pool, which lets a block be
// freed by its address alone, and two guard words that both paths check before relinking. The used
// list must be empty again before the pool is destroyed.
constexpr uint32_t kPrefix = 0x12345678u;
constexpr uint32_t kSuffix = 0x87654321u;

struct Node {
    kavo_p2p_list link;
    size_t block_size;
    kavo_p2p_memory_pool *pool;
    uint32_t prefix;
    uint32_t suffix;
};
static_assert(sizeof(Node) % 8 == 0, "blocks stay 8-aligned");

[[noreturn]] void fail_check(const char *func, const char *check)
{
    std::fprintf(stderr, "%s: Assertion `%s' failed.\n", func, check);
    std::fflush(stderr);
    std::abort();
}

// Stays active under NDEBUG, unlike assert, and prints the condition as it is written.
#define POOL_CHECK(cond, func) \
    do {                       \
        if (!(cond)) {         \
            fail_check(func, #cond); \
        }                      \
    } while (0)

} // namespace

struct kavo_p2p_memory_pool {
    size_t block_size;
    size_t count;
    size_t free_count;
    kavo_p2p_list free_list;
    kavo_p2p_list used_list;
    std::mutex mu;
};

namespace {

// Rounds the block up to 8 bytes so the next node stays aligned: a block of 13 takes (13 + 7) / 8
// * 8 = 16 bytes after its node.
size_t node_stride(size_t block_size) { return sizeof(Node) + (block_size + 7) / 8 * 8; }
size_t header_size() { return (sizeof(kavo_p2p_memory_pool) + 15) / 16 * 16; }

void check_guards(const Node *node, const char *func)
{
    // These literals repeat kPrefix and kSuffix, so both places must change together.
    POOL_CHECK(node->prefix == 0x12345678, func);
    POOL_CHECK(node->suffix == 0x87654321, func);
}

} // namespace

kavo_p2p_memory_pool *kavo_p2p_memory_pool_create(size_t count, size_t block_size)
{
    if (count == 0 || block_size == 0) {
        return nullptr;
    }
    const size_t stride = node_stride(block_size);
    void *mem = kavo_p2p_malloc(header_size() + stride * count);
    if (!mem) {
        return nullptr;
    }
    auto *pool = new (mem) kavo_p2p_memory_pool;
    pool->block_size = block_size;
    pool->count = count;
    pool->free_count = count;
    kavo_p2p_list_init(&pool->free_list);
    kavo_p2p_list_init(&pool->used_list);
    char *base = static_cast<char *>(mem) + header_size();
    for (size_t i = 0; i < count; ++i) {
        auto *node = reinterpret_cast<Node *>(base + i * stride);
        node->block_size = block_size;
        node->pool = pool;
        node->prefix = kPrefix;
        node->suffix = kSuffix;
        kavo_p2p_list_add_tail(&node->link, &pool->free_list);
    }
    return pool;
}

void *kavo_p2p_memory_pool_allocate(kavo_p2p_memory_pool *pool)
{
    if (!pool) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(pool->mu);
    if (kavo_p2p_list_empty(&pool->free_list)) {
        return nullptr;
    }
    Node *node = KAVO_P2P_LIST_ENTRY(pool->free_list.next, Node, link);
    POOL_CHECK(node != NULL, "kavo_p2p_memory_pool_allocate");
    check_guards(node, "kavo_p2p_memory_pool_allocate");
    kavo_p2p_list_del(&node->link);
    kavo_p2p_list_add_tail(&node->link, &pool->used_list);
    --pool->free_count;
    return node + 1;
}

void kavo_p2p_memory_pool_free(void *block)
{
    if (!block) {
        return;
    }
    // Undoes the node + 1 of the allocation, so only the exact pointer handed out there may come
    // in.
    Node *node = static_cast<Node *>(block) - 1;
    // Checked before node->pool is used, because the mutex to lock is found through that same
    // node.
    check_guards(node, "kavo_p2p_memory_pool_free");
    kavo_p2p_memory_pool *pool = node->pool;
    std::lock_guard<std::mutex> lk(pool->mu);
    kavo_p2p_list_del(&node->link);
    kavo_p2p_list_add_tail(&node->link, &pool->free_list);
    ++pool->free_count;
}

size_t kavo_p2p_memory_pool_free_count(kavo_p2p_memory_pool *pool)
{
    if (!pool) {
        return 0;
    }
    std::lock_guard<std::mutex> lk(pool->mu);
    return pool->free_count;
}

size_t kavo_p2p_memory_pool_block_size(const kavo_p2p_memory_pool *pool) { return pool ? pool->block_size : 0; }

void kavo_p2p_memory_pool_destroy(kavo_p2p_memory_pool *pool)
{
    if (!pool) {
        return;
    }
    // Blocks still in use would dangle once the memory goes, so this aborts instead.
    if (!kavo_p2p_list_empty(&pool->used_list)) {
        fail_check("kavo_p2p_memory_pool_destroy", "QUEUE_EMPTY(&pool->used_list)");
    }
    // The pool was built by placement new in raw memory, so its destructor runs by hand; the free
    // then releases header and nodes together.
    pool->~kavo_p2p_memory_pool();
    std::free(pool);
}
