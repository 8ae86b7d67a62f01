// Slab allocator (see kavo_p2p_slab.h). A slab is one heap block: its header,
// then slots {slot header, object}. Slabs with a free slot sit on a circular
// list; a full slab leaves it and comes back at the head when a slot frees.
#include "kavo_p2p_slab.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "kavo_p2p_list.h"
#include "kavo_p2p_mem.h"

namespace {

struct SlabHead;

// Sits directly before its object, so kavo_p2p_slab_free can find the slab from the object pointer
// alone.
struct SlotHead {
    SlotHead *next_free;
    SlabHead *slab;
};

// free_head is null exactly while the slab is full and off the allocator's list; alloc and free
// both rely on this.
struct SlabHead {
    kavo_p2p_list link;
    SlotHead *free_head;
    size_t nslots;
    kavo_p2p_slab *owner;
};

// Rounds v up to a multiple of m, which must not be 0: 20 with m = 8 gives 27 / 8 * 8 = 24.
size_t round_up(size_t v, size_t m) { return (v + m - 1) / m * m; }

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

} // namespace

struct kavo_p2p_slab {
    kavo_p2p_list slabs;
    // Guards the list, the free chains, the counters and `blocks`.
    std::mutex mu;
    size_t in_use = 0;
    size_t total_slots = 0;
    size_t slot_size = 0;
    size_t slots_per_slab = 0;
    size_t slab_size = 0;
    size_t object_size = 0;
    // Owns the memory of every slab, including the full ones that the list no longer reaches.
    std::vector<std::unique_ptr<void, FreeDeleter>> blocks;
};

// objects_per_slab is a minimum, since the rest of the last 4096 bytes is filled with slots too.
// With 8-byte pointers, 100-byte objects take slots of 104 + 16 = 120 bytes, and asking for 10
// gives 33 in one 4096-byte slab.
kavo_p2p_slab *kavo_p2p_slab_create(size_t object_size, size_t objects_per_slab)
{
    if (object_size == 0 || objects_per_slab == 0) {
        return nullptr;
    }
    std::unique_ptr<kavo_p2p_slab> s(new (std::nothrow) kavo_p2p_slab);
    if (!s) {
        return nullptr;
    }
    kavo_p2p_list_init(&s->slabs);
    s->object_size = object_size;
    s->slot_size = round_up(object_size, 8) + sizeof(SlotHead);
    s->slab_size = round_up(s->slot_size * objects_per_slab + sizeof(SlabHead), 4096);
    s->slots_per_slab = (s->slab_size - sizeof(SlabHead)) / s->slot_size;
    return s.release();
}

namespace {

// Makes a new slab with its slots chained so that the last is handed out first.
SlabHead *new_slab(kavo_p2p_slab *s)
{
    void *mem = kavo_p2p_malloc(s->slab_size);
    if (!mem) {
        return nullptr;
    }
    // Growing the vector can throw before it owns the block, so the block is freed by hand.
    try {
        s->blocks.emplace_back(mem);
    } catch (const std::bad_alloc &) {
        std::free(mem);
        return nullptr;
    }
    auto *head = static_cast<SlabHead *>(mem);
    head->nslots = s->slots_per_slab;
    head->owner = s;
    head->free_head = nullptr;
    char *base = static_cast<char *>(mem) + sizeof(SlabHead);
    for (size_t i = 0; i < head->nslots; ++i) {
        auto *slot = reinterpret_cast<SlotHead *>(base + i * s->slot_size);
        slot->slab = head;
        slot->next_free = head->free_head;
        head->free_head = slot;
    }
    kavo_p2p_list_add_head(&head->link, &s->slabs);
    s->total_slots += head->nslots;
    return head;
}

} // namespace

void *kavo_p2p_slab_alloc(kavo_p2p_slab *s)
{
    if (!s) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(s->mu);
    // new_slab expects the lock to be held and links its slab into the list, so the list has an
    // entry afterwards.
    if (kavo_p2p_list_empty(&s->slabs) && !new_slab(s)) {
        return nullptr;
    }
    // Needs no null check on free_head: a listed slab has a free slot.
    SlabHead *head = KAVO_P2P_LIST_ENTRY(s->slabs.next, SlabHead, link);
    SlotHead *slot = head->free_head;
    head->free_head = slot->next_free;
    if (!head->free_head) {
        kavo_p2p_list_del(&head->link);
    }
    slot->next_free = nullptr;
    ++s->in_use;
    // The object starts right after the slot header. Its bytes are not cleared, so a reused slot
    // still shows its old content.
    return slot + 1;
}

void kavo_p2p_slab_free(void *object)
{
    if (!object) {
        return;
    }
    // Valid only for pointers from kavo_p2p_slab_alloc. The slab and owner fields are set once in
    // new_slab, so they can be read before the lock is taken.
    SlotHead *slot = static_cast<SlotHead *>(object) - 1;
    SlabHead *head = slot->slab;
    kavo_p2p_slab *s = head->owner;
    std::lock_guard<std::mutex> lk(s->mu);
    // Must come before the slot is pushed, because the null free_head is the only sign that the
    // slab is off the list.
    if (!head->free_head) {
        kavo_p2p_list_add_head(&head->link, &s->slabs);
    }
    slot->next_free = head->free_head;
    head->free_head = slot;
    --s->in_use;
}

// Frees all blocks, even those with objects still in use, and takes no lock, so nobody may use the
// allocator or its objects any more.
void kavo_p2p_slab_destroy(kavo_p2p_slab *s) { std::unique_ptr<kavo_p2p_slab> owned(s); }

void kavo_p2p_slab_stats(kavo_p2p_slab *s, size_t *in_use, size_t *total_slots)
{
    // Both counters are read under one lock and so belong to the same moment. Either output may be
    // null, but s may not.
    std::lock_guard<std::mutex> lk(s->mu);
    if (in_use) {
        *in_use = s->in_use;
    }
    if (total_slots) {
        *total_slots = s->total_slots;
    }
}
