// SDK allocator: fixed-size block partitions with system fallback.
#include "mem_pool.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "mem_pool_internal.h"
#include "uni_log.h"
#include "uni_mutex.h"

namespace {

// Serves small allocations from partitions of equal-sized blocks and falls back to the system heap
// when none fits. MemPoolCreate publishes one shared pool through g_pool, and MemPartitionCreate
// appends partitions to its list. Malloc takes the first suitable block, while Free finds the
// owner of a pointer by address range and returns it there or to the system. The pool mutex guards
// the partition list and the block state during allocation and freeing. Releasing the pool
// invalidates blocks still held from it, so their users must be finished first.
struct MemPool {
    int nPartitions;
    UniListNode partitions;
    MutexHandle mutex;
};

std::atomic<MemPool*> g_pool{nullptr};
std::atomic<unsigned long> g_sys_frees{0};

const MemPartitionCfg kDefaultTable[] = {{16, 64}, {32, 32}, {64, 32}, {256, 8}};

// The end address is inclusive: it is the last byte of the last block, as set in
// MemPartitionCreate.
bool InPartition(const MemPartition* p, const void* ptr)
{
    auto* b = static_cast<const uint8_t*>(ptr);
    return b >= p->begin && b <= p->end;
}

// Division rounds down, so a pointer into the middle of a block gives that block's index.
// MemPartitionPutBlk checks alignment first for this reason.
uint32_t BlockIndex(const MemPartition* p, const void* blk)
{
    return static_cast<uint32_t>((static_cast<const uint8_t*>(blk) - p->begin) / p->memBlkSize);
}

// One bit per block, set while the block is handed out. Block 10 is bit 2 of byte 1.
bool BitGet(const MemPartition* p, uint32_t i) { return (p->usedMap[i / 8] >> (i % 8)) & 1u; }
void BitSet(MemPartition* p, uint32_t i) { p->usedMap[i / 8] |= static_cast<uint8_t>(1u << (i % 8)); }
void BitClear(MemPartition* p, uint32_t i) { p->usedMap[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8))); }

void* TakeBlk(MemPartition* p)
{
    void* blk = p->pMemFreeList;
    if (blk == nullptr) {
        return nullptr;
    }
    // The first bytes of a free block hold the address of the next free one. memcpy is used
    // because a block size such as 12 can put blocks at addresses not aligned for a pointer.
    memcpy(&p->pMemFreeList, blk, sizeof(void*));
    p->memNFree--;
    BitSet(p, BlockIndex(p, blk));
    return blk;
}

// Also used on a half-built partition: the struct is zeroed first, and freeing a null begin or
// usedMap does nothing.
void FreePartition(MemPartition* p)
{
    SysFree(p->begin);
    SysFree(p->usedMap);
    SysFree(p);
}

// Compares address ranges only, so it also finds an owner for pointers inside a block. The caller
// holds the pool mutex while the list is walked.
MemPartition* FindPartition(MemPool* pool, const void* ptr)
{
    for (UniListNode* n = pool->partitions.next; n != &pool->partitions; n = n->next) {
        MemPartition* p = UNI_LIST_ENTRY(n, MemPartition, node);
        if (InPartition(p, ptr)) {
            return p;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" void* SysMalloc(size_t size)
{
    return malloc(size);
}

extern "C" void SysFree(void* ptr)
{
    free(ptr);
}

// Takes no lock itself; MemPartitionFree calls it with the pool mutex held. All checks come before
// the first change, so a refused pointer leaves the partition as it was.
extern "C" int MemPartitionPutBlk(MemPartition* p, void* blk)
{
    if (p == nullptr || blk == nullptr || !InPartition(p, blk)) {
        return OPRT_INVALID_PARM;
    }
    if (p->memNFree >= p->memNBlks) {
        return OPRT_MEM_PARTITION_FULL;
    }
    size_t off = static_cast<size_t>(static_cast<uint8_t*>(blk) - p->begin);
    if (off % p->memBlkSize != 0) {
        return OPRT_INVALID_PARM;  // not the start of a block
    }
    uint32_t idx = BlockIndex(p, blk);
    if (!BitGet(p, idx)) {
        return OPRT_MEM_PARTITION_FULL;  // block is already free: double free
    }
    // The bit is cleared before the link overwrites the start of the block. The block becomes the
    // new list head, so it is the next one handed out from this partition.
    BitClear(p, idx);
    memcpy(blk, &p->pMemFreeList, sizeof(void*));
    p->pMemFreeList = blk;
    p->memNFree++;
    return OPRT_OK;
}

extern "C" int MemPartitionCreate(uint32_t blkCount, uint32_t blkSize)
{
    MemPool* pool = g_pool.load();
    if (blkSize < 4 || blkCount < 2 || pool == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // A free block holds the free-list link: it must fit a pointer (4 bytes
    // on the board, 8 on a 64-bit host).
    if (blkSize < sizeof(void*) || blkCount > (UINT32_MAX / blkSize)) {
        return OPRT_INVALID_PARM;
    }
    auto* p = static_cast<MemPartition*>(SysMalloc(sizeof(MemPartition)));
    if (p == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(p, 0, sizeof(*p));
    p->begin = static_cast<uint8_t*>(SysMalloc(static_cast<size_t>(blkCount) * blkSize));
    // Rounds up to whole bytes, so 9 blocks get 2 bytes. Zeroed bits mark every block as free.
    p->usedMap = static_cast<uint8_t*>(calloc((blkCount + 7) / 8, 1));
    if (p->begin == nullptr || p->usedMap == nullptr) {
        FreePartition(p);
        return OPRT_MALLOC_FAILED;
    }
    p->end = p->begin + static_cast<size_t>(blkCount) * blkSize - 1;
    p->memBlkSize = blkSize;
    p->memNBlks = blkCount;
    p->memNFree = blkCount;
    // Links the blocks in address order, the last one ending the list with null. The first
    // allocations therefore come from the lowest addresses.
    for (uint32_t i = 0; i < blkCount; ++i) {
        void* next = (i + 1 < blkCount) ? p->begin + static_cast<size_t>(i + 1) * blkSize : nullptr;
        memcpy(p->begin + static_cast<size_t>(i) * blkSize, &next, sizeof(void*));
    }
    p->pMemFreeList = p->begin;
    ListInit(&p->node);
    // The partition is complete before it is linked, so the lock is needed only for the list and
    // the counter.
    MutexLock(pool->mutex);
    ListAddTail(&p->node, &pool->partitions);
    pool->nPartitions++;
    MutexUnlock(pool->mutex);
    return OPRT_OK;
}

extern "C" void MemPoolRelease(void)
{
    // Swapping in null first means that only one of several callers gets the pool to tear down,
    // and later Malloc calls go to the system.
    MemPool* pool = g_pool.exchange(nullptr);
    if (pool == nullptr) {
        return;
    }
    while (!ListIsEmpty(&pool->partitions)) {
        UniListNode* n = pool->partitions.next;
        // The node lives inside the partition, so it must be unlinked before that memory is freed.
        ListDel(n);
        FreePartition(UNI_LIST_ENTRY(n, MemPartition, node));
    }
    MutexRelease(pool->mutex);
    SysFree(pool);
}

extern "C" int MemPoolCreate(const MemPartitionCfg* table, int rows)
{
    if (table == nullptr || rows <= 0) {
        return OPRT_INVALID_PARM;
    }
    // An existing pool is kept and the table's rows are added to it, so a second call extends the
    // pool.
    if (g_pool.load() == nullptr) {
        auto* pool = static_cast<MemPool*>(SysMalloc(sizeof(MemPool)));
        if (pool == nullptr) {
            return OPRT_MALLOC_FAILED;
        }
        pool->nPartitions = 0;
        ListInit(&pool->partitions);
        // Created while the pool does not exist: comes from the system.
        if (CreateMutexAndInit(&pool->mutex) != OPRT_OK) {
            SysFree(pool);
            return OPRT_MEM_POOL_MUTEX_FAILED;
        }
        MemPool* expected = nullptr;
        // If another thread published its pool first, this one is discarded and the rows below go
        // into the winner's.
        if (!g_pool.compare_exchange_strong(expected, pool)) {
            MutexRelease(pool->mutex);
            SysFree(pool);
        }
    }
    for (int i = 0; i < rows; ++i) {
        int rc = MemPartitionCreate(table[i].memNBlks, table[i].memBlkSize);
        if (rc != OPRT_OK) {
            // A failing row releases the whole pool, including partitions from earlier rows or
            // earlier calls.
            MemPoolRelease();
            return rc;
        }
    }
    return OPRT_OK;
}

extern "C" int MemPoolInitDefault(void)
{
    return MemPoolCreate(kDefaultTable, static_cast<int>(sizeof(kDefaultTable) / sizeof(kDefaultTable[0])));
}

extern "C" void* MemPartitionAlloc(size_t size, int* err)
{
    MemPool* pool = g_pool.load();
    if (pool == nullptr) {
        if (err != nullptr) {
            *err = OPRT_INVALID_PARM;
        }
        return nullptr;
    }
    void* blk = nullptr;
    MutexLock(pool->mutex);
    for (UniListNode* n = pool->partitions.next; n != &pool->partitions; n = n->next) {
        MemPartition* p = UNI_LIST_ENTRY(n, MemPartition, node);
        // First fit in creation order, so tables should list small blocks before large ones. With
        // partitions of 16, 32 and 64 bytes, a request for 20 takes a 32-byte block, or a 64-byte
        // one once those run out.
        if (p->memBlkSize >= size && p->pMemFreeList != nullptr) {
            blk = TakeBlk(p);
            break;
        }
    }
    MutexUnlock(pool->mutex);
    if (err != nullptr) {
        *err = blk != nullptr ? OPRT_OK : OPRT_MEM_PARTITION_NOT_FOUND;
    }
    return blk;
}

extern "C" int MemPartitionFree(void* ptr)
{
    MemPool* pool = g_pool.load();
    if (pool == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexLock(pool->mutex);
    MemPartition* p = FindPartition(pool, ptr);
    int rc = p != nullptr ? MemPartitionPutBlk(p, ptr) : OPRT_MEM_PARTITION_NOT_FOUND;
    MutexUnlock(pool->mutex);
    return rc;
}

extern "C" void* Malloc(size_t size)
{
    // A full pool or an oversized request is no error: the system heap is tried next, and a log
    // line appears only if that fails too.
    if (g_pool.load() != nullptr) {
        void* blk = MemPartitionAlloc(size, nullptr);
        if (blk != nullptr) {
            return blk;
        }
    }
    void* mem = SysMalloc(size);
    if (mem == nullptr) {
        PR_ERR("SysMalloc failed size:0x%zx", size);
    }
    return mem;
}

extern "C" void Free(void* ptr)
{
    if (ptr == nullptr) {
        return;
    }
    int rc = MemPartitionFree(ptr);
    if (rc == OPRT_OK) {
        return;
    }
    if (rc == OPRT_MEM_PARTITION_FULL || (rc == OPRT_INVALID_PARM && g_pool.load() != nullptr)) {
        // Inside a partition but not a block in use: never hand it to free().
        PR_ERR("refused free of pool pointer %p ret:%d", ptr, rc);
        return;
    }
    // Reached when no partition contains the pointer or no pool exists, so the block is taken to
    // have come from SysMalloc.
    g_sys_frees.fetch_add(1);
    SysFree(ptr);
}

extern "C" const MemPartition* MemPoolPartitionAt(int index)
{
    MemPool* pool = g_pool.load();
    if (pool == nullptr || index < 0) {
        return nullptr;
    }
    // The mutex covers the walk only. The returned pointer stays valid until the pool is released,
    // and its counters may change while the caller reads them.
    const MemPartition* found = nullptr;
    MutexLock(pool->mutex);
    int i = 0;
    for (UniListNode* n = pool->partitions.next; n != &pool->partitions; n = n->next, ++i) {
        if (i == index) {
            found = UNI_LIST_ENTRY(n, MemPartition, node);
            break;
        }
    }
    MutexUnlock(pool->mutex);
    return found;
}

extern "C" unsigned long MemPoolSysFreeCount(void)
{
    return g_sys_frees.load();
}
