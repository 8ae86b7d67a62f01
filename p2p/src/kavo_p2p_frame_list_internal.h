// Pieces shared inside the P2P library by the frame lists, the packet lists
// and the packetized frames: the owning pool handle, the mutex and close
// flag both kinds of list guard alike, and the index seam (a destroyed
// frame clears the index slots of its packets).
#pragma once

#include <mutex>

#include "kavo_p2p_memory_pool.h"

struct kavo_p2p_rtc_frame_list;
struct kavo_p2p_rtc_packet;

struct kavo_p2p_pool_deleter {
    void operator()(kavo_p2p_memory_pool *p) const { kavo_p2p_memory_pool_destroy(p); }
};

// Mutex and close flag of a frame or packet list.
struct kavo_p2p_rtc_list_guard {
    std::mutex mu;
    bool closed = false;
};

void kavo_p2p_rtc_list_guard_close(kavo_p2p_rtc_list_guard *g);
int kavo_p2p_rtc_list_guard_is_closed(kavo_p2p_rtc_list_guard *g);
// With the mutex held: true (and the refusal logged) when closed.
bool kavo_p2p_rtc_list_guard_refuses(const kavo_p2p_rtc_list_guard &g);

// Clears the index slot that still points at `packet`.
void kavo_p2p_rtc_frame_list_unindex(kavo_p2p_rtc_frame_list *list, kavo_p2p_rtc_packet *packet);
