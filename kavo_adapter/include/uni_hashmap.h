/* String-keyed hash multimap of the cloud SDK (the bound-device list uses
 * it). Keys are the caller's texts and are not copied; values are
 * pointer-sized. Maps are not locked and belong to their callers.
 *
 * Allocation: a process-wide {allocate, free} pair, initially malloc/free;
 * hashmap_create given both hooks replaces the pair for maps created later.
 * Each map keeps the pair it was created with, so its memory is always
 * given back to the allocator it came from. */
#ifndef UNI_HASHMAP_H
#define UNI_HASHMAP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* (*HashMapAlloc)(size_t size);
typedef void (*HashMapFree)(void* ptr);

typedef struct HashMapNode {
    const char* key;
    void* value;
    struct HashMapNode* next;
} HashMapNode;

typedef struct {
    size_t count;         /* entries */
    size_t bucketCount;   /* buckets */
    HashMapNode** buckets;
    HashMapAlloc alloc;   /* hooks this map was created with */
    HashMapFree free;
} HashMap;

/* NULL for 0 buckets, for only one hook given, or no memory. */
HashMap* hashmap_create(size_t buckets, HashMapAlloc alloc, HashMapFree free);
/* Adds at the head of the key's bucket (duplicates kept); 0; -1 no memory;
 * -2 NULL map or key. */
int hashmap_put(HashMap* map, const char* key, void* value);
/* Newest value of the key; -2 and *value = NULL when absent. */
int hashmap_get(HashMap* map, const char* key, void** value);
/* Removes the newest node of the key (and of that value when value is not
 * NULL); 0; -2 when nothing matches. */
int hashmap_remove(HashMap* map, const char* key, void* value);
/* Frees every node, the bucket array and the map. */
void hashmap_destroy(HashMap* map);

#ifdef __cplusplus
}
#endif
#endif
