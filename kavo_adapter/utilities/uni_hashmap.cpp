// Hash multimap with CRC-table hashing and chained buckets.
#include "uni_hashmap.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "uni_crc.h"

namespace {

// Maps strings to pointers with chained buckets, where one key may have several entries. KeyHash
// picks the bucket and KeyEquals settles collisions. Nodes store the caller's key and value
// pointers without copying, so both must outlive the entry and stay the caller's to free. The
// mutex guards only the default allocator pair; the maps themselves are not locked, so callers
// must serialise access to a shared map.
std::mutex g_hooks_mu;
HashMapAlloc g_alloc = malloc;
HashMapFree g_free = free;

uint32_t KeyHash(const char* key)
{
    const uint32_t* table = crc32_table();
    uint32_t h = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(key);
    if (*p == '\0') {
        return 0;
    }
    // A CRC-style pass over the bytes, followed by shifts that spread the result over all bits
    // before the modulo picks a bucket. The arithmetic wraps at 32 bits by design of unsigned
    // types.
    for (; *p != '\0'; ++p) {
        h = table[(*p ^ h) & 0xffu] ^ (h >> 8);
    }
    h += h << 12;
    h ^= h >> 22;
    h += h << 4;
    h ^= h >> 9;
    h += h << 10;
    h ^= h >> 2;
    h += h << 7;
    h ^= h >> 12;
    h = (h >> 3) * 0x9E3779B1u;
    return h;
}

bool KeyEquals(const char* a, const char* b)
{
    size_t la = strlen(a);
    return la == strlen(b) && memcmp(a, b, la) == 0;
}

}  // namespace

extern "C" HashMap* hashmap_create(size_t buckets, HashMapAlloc alloc, HashMapFree freeFn)
{
    // The hooks must be given together or not at all, since memory from one allocator cannot be
    // released by another's free.
    if (buckets == 0 || ((alloc == nullptr) != (freeFn == nullptr))) {
        return nullptr;
    }
    HashMapAlloc a;
    HashMapFree f;
    {
        std::lock_guard<std::mutex> lk(g_hooks_mu);
        // Given hooks also become the default for later maps created with null hooks.
        if (alloc != nullptr) {
            g_alloc = alloc;
            g_free = freeFn;
        }
        a = g_alloc;
        f = g_free;
    }
    HashMap* map = static_cast<HashMap*>(a(sizeof(HashMap)));
    if (map == nullptr) {
        return nullptr;
    }
    // Keeps the byte count of the bucket array from wrapping to a small allocation.
    if (buckets > SIZE_MAX / sizeof(HashMapNode*)) {
        f(map);
        return nullptr;
    }
    map->buckets = static_cast<HashMapNode**>(a(buckets * sizeof(HashMapNode*)));
    if (map->buckets == nullptr) {
        f(map);
        return nullptr;
    }
    memset(map->buckets, 0, buckets * sizeof(HashMapNode*));
    map->count = 0;
    map->bucketCount = buckets;
    // Each map keeps the pair it was built with, so changing the default later does not affect how
    // its nodes are freed.
    map->alloc = a;
    map->free = f;
    return map;
}

extern "C" int hashmap_put(HashMap* map, const char* key, void* value)
{
    if (map == nullptr || key == nullptr) {
        return -2;
    }
    HashMapNode* node = static_cast<HashMapNode*>(map->alloc(sizeof(HashMapNode)));
    if (node == nullptr) {
        return -1;
    }
    size_t idx = KeyHash(key) % map->bucketCount;
    node->key = key;
    node->value = value;
    // New entries go to the front without looking for duplicates. After putting "a" with value 1
    // and then 2, hashmap_get returns 2, and removing that entry uncovers 1.
    node->next = map->buckets[idx];
    map->buckets[idx] = node;
    ++map->count;
    return 0;
}

extern "C" int hashmap_get(HashMap* map, const char* key, void** value)
{
    // Cleared first so that a miss yields null. A stored null value is told apart by the return
    // code 0.
    if (value != nullptr) {
        *value = nullptr;
    }
    if (map == nullptr || key == nullptr || value == nullptr) {
        return -2;
    }
    for (HashMapNode* n = map->buckets[KeyHash(key) % map->bucketCount]; n != nullptr; n = n->next) {
        if (KeyEquals(n->key, key)) {
            *value = n->value;
            return 0;
        }
    }
    return -2;
}

extern "C" int hashmap_remove(HashMap* map, const char* key, void* value)
{
    if (map == nullptr || key == nullptr) {
        return -2;
    }
    // link points at the pointer that leads to the current node, so removing the first node needs
    // no special case.
    HashMapNode** link = &map->buckets[KeyHash(key) % map->bucketCount];
    for (; *link != nullptr; link = &(*link)->next) {
        HashMapNode* n = *link;
        // A null value removes the newest entry for the key; otherwise the stored pointer must
        // match too, which selects one of several duplicates.
        if (KeyEquals(n->key, key) && (value == nullptr || n->value == value)) {
            *link = n->next;
            map->free(n);
            --map->count;
            return 0;
        }
    }
    return -2;
}

extern "C" void hashmap_destroy(HashMap* map)
{
    if (map == nullptr) {
        return;
    }
    for (size_t i = 0; i < map->bucketCount; ++i) {
        HashMapNode* n = map->buckets[i];
        while (n != nullptr) {
            // The next pointer is read before its node is freed.
            HashMapNode* next = n->next;
            map->free(n);
            n = next;
        }
    }
    HashMapFree f = map->free;
    f(map->buckets);
    f(map);
}
