// Intrusive circular doubly linked list shared by the buffer queues, the
// block pool and the KCP queues of the P2P transport. A node is embedded in
// its record; an empty list head points at itself.
#pragma once

#include <cstddef>

struct kavo_p2p_list {
    kavo_p2p_list *prev;
    kavo_p2p_list *next;
};

inline void kavo_p2p_list_init(kavo_p2p_list *h) { h->prev = h->next = h; }
inline bool kavo_p2p_list_empty(const kavo_p2p_list *h) { return h->next == h; }

inline void kavo_p2p_list_insert_before(kavo_p2p_list *node, kavo_p2p_list *pos)
{
    node->prev = pos->prev;
    node->next = pos;
    pos->prev->next = node;
    pos->prev = node;
}

inline void kavo_p2p_list_add_tail(kavo_p2p_list *node, kavo_p2p_list *h) { kavo_p2p_list_insert_before(node, h); }
inline void kavo_p2p_list_add_head(kavo_p2p_list *node, kavo_p2p_list *h) { kavo_p2p_list_insert_before(node, h->next); }

inline void kavo_p2p_list_del(kavo_p2p_list *node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->prev = node->next = node;
}

// Moves every node of `from` to `to`, replacing what `to` held.
inline void kavo_p2p_list_replace(kavo_p2p_list *from, kavo_p2p_list *to)
{
    if (kavo_p2p_list_empty(from)) {
        kavo_p2p_list_init(to);
        return;
    }
    to->next = from->next;
    to->prev = from->prev;
    to->next->prev = to;
    to->prev->next = to;
    kavo_p2p_list_init(from);
}

#define KAVO_P2P_LIST_ENTRY(ptr, type, member) \
    reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))
