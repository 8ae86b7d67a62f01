// Fixed-size block pool with guard words, from which the frame lists and the
// H.264 packetizer take their RTP packets. Blocks are reused oldest-freed
// first; a broken guard word stops the process naming the failed check.
#pragma once

#include <cstddef>

struct kavo_p2p_memory_pool;

kavo_p2p_memory_pool *kavo_p2p_memory_pool_create(size_t count, size_t block_size);
void *kavo_p2p_memory_pool_allocate(kavo_p2p_memory_pool *pool);
void kavo_p2p_memory_pool_free(void *block);
size_t kavo_p2p_memory_pool_free_count(kavo_p2p_memory_pool *pool);
size_t kavo_p2p_memory_pool_block_size(const kavo_p2p_memory_pool *pool);
void kavo_p2p_memory_pool_destroy(kavo_p2p_memory_pool *pool);
