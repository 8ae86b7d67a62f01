/* The SDK allocator Malloc/Free and its pool of fixed-size blocks.
 * Everything on the cloud side (and cJSON, through its hooks) allocates with
 * Malloc and frees with Free. Small requests are served from the pool
 * partitions created at start-up; larger requests, and every request while
 * the pool does not exist, go to the system allocator. Free tells the two
 * apart by address; a block given back to a full partition (double free) is
 * refused and never reaches the system free. */
#ifndef MEM_POOL_H
#define MEM_POOL_H

#include <stddef.h>
#include <stdint.h>
#include "kavo_error.h"
#include "uni_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t memBlkSize; /* block size in bytes */
    uint32_t memNBlks;   /* block count */
} MemPartitionCfg;

typedef struct MemPartition {
    UniListNode node;     /* link in the pool */
    uint8_t* begin;       /* first byte of the block area */
    uint8_t* end;         /* last byte of the block area */
    void* pMemFreeList;   /* free list threaded through the free blocks */
    uint32_t memBlkSize;
    uint32_t memNBlks;
    uint32_t memNFree;
    uint8_t* usedMap;     /* one bit per block, set while handed out */
} MemPartition;

void* Malloc(size_t size);
void Free(void* ptr);

void* SysMalloc(size_t size);
void SysFree(void* ptr);

/* Default table {16,64} {32,32} {64,32} {256,8}. */
int MemPoolInitDefault(void);
int MemPoolCreate(const MemPartitionCfg* table, int rows);
int MemPartitionCreate(uint32_t blkCount, uint32_t blkSize);
/* Caller holds the pool mutex. -2 NULL; -112 the partition is full. */
int MemPartitionPutBlk(MemPartition* partition, void* blk);
/* NULL with *err = -2 (no pool) or -113 (no partition fits). */
void* MemPartitionAlloc(size_t size, int* err);
/* -2 no pool; -113 pointer in no partition; -112 partition full. */
int MemPartitionFree(void* ptr);
void MemPoolRelease(void);

#ifdef __cplusplus
}
#endif
#endif
