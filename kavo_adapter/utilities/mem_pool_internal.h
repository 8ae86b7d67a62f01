/* Pool introspection for the tests of this library. */
#ifndef MEM_POOL_INTERNAL_H
#define MEM_POOL_INTERNAL_H

#include "mem_pool.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The index-th partition in creation order, NULL when absent. */
const MemPartition* MemPoolPartitionAt(int index);
/* Number of system frees done by Free (pointers outside the pool). */
unsigned long MemPoolSysFreeCount(void);

#ifdef __cplusplus
}
#endif
#endif
