// Slab allocator of fixed-size objects (the packet buffers of the P2P
// transport live in its objects). Slabs are kept until the allocator is
// destroyed. Thread-safe.
#pragma once

#include <cstddef>

struct kavo_p2p_slab;

kavo_p2p_slab *kavo_p2p_slab_create(size_t object_size, size_t objects_per_slab);
void *kavo_p2p_slab_alloc(kavo_p2p_slab *slab);
void kavo_p2p_slab_free(void *object);
void kavo_p2p_slab_destroy(kavo_p2p_slab *slab);

// Objects handed out and slots in all slabs made so far.
void kavo_p2p_slab_stats(kavo_p2p_slab *slab, size_t *in_use, size_t *total_slots);
