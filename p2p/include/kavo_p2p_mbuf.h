// Packet buffers with head room (kavo_p2p_mbuf) and buffer queues with a
// byte budget (kavo_p2p_mbuf_queue). A buffer is one 1600-byte slab object
// (header, then its data area) and is counted as 1600 bytes against the
// budget of the queue it was allocated from. The data channels and the KCP
// channel keep their send and receive data in them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavo_p2p_list.h"
#include "kavo_p2p_slab.h"

struct kavo_p2p_mbuf_queue;

enum {
    KAVO_P2P_MBUF_SIZE = 1600,         // slab object and budget unit
    KAVO_P2P_MBUF_OVER_MARK = 320000,  // budget beyond which a queue is over
};

struct kavo_p2p_mbuf {
    kavo_p2p_list link;          // self-linked when not queued
    kavo_p2p_mbuf_queue *owner;  // queue whose budget it was allocated against
    char *start;                 // first byte of the data area
    char *data;                  // first payload byte
    int length;                  // payload bytes
    int capacity;                // KAVO_P2P_MBUF_SIZE
    int uncounted;               // 1 when allocated outside the budget
};

// Bytes of a buffer's data area (the slab object less the header): head
// room, payload and tail room together never exceed it.
constexpr int kavo_p2p_mbuf_area() { return KAVO_P2P_MBUF_SIZE - static_cast<int>(sizeof(kavo_p2p_mbuf)); }

kavo_p2p_mbuf_queue *kavo_p2p_mbuf_queue_create(int limit, kavo_p2p_slab *slab);
void kavo_p2p_mbuf_queue_destroy(kavo_p2p_mbuf_queue *q);
void kavo_p2p_mbuf_queue_close(kavo_p2p_mbuf_queue *q);
int kavo_p2p_mbuf_queue_is_closed(kavo_p2p_mbuf_queue *q);
bool kavo_p2p_mbuf_queue_is_idle(kavo_p2p_mbuf_queue *q);
int kavo_p2p_mbuf_queue_push(kavo_p2p_mbuf_queue *q, kavo_p2p_mbuf *m);
kavo_p2p_mbuf *kavo_p2p_mbuf_queue_pop(kavo_p2p_mbuf_queue *q);
int kavo_p2p_mbuf_queue_read(kavo_p2p_mbuf_queue *q, void *dst, int n);
uint64_t kavo_p2p_mbuf_queue_total_in(kavo_p2p_mbuf_queue *q);
uint64_t kavo_p2p_mbuf_queue_total_out(kavo_p2p_mbuf_queue *q);
int kavo_p2p_mbuf_queue_over(kavo_p2p_mbuf_queue *q);
int kavo_p2p_mbuf_queue_room(kavo_p2p_mbuf_queue *q);

kavo_p2p_mbuf *kavo_p2p_mbuf_alloc(kavo_p2p_mbuf_queue *q, int size, int head_room);
kavo_p2p_mbuf *kavo_p2p_mbuf_alloc_uncounted(kavo_p2p_mbuf_queue *q, int size, int head_room);
kavo_p2p_mbuf *kavo_p2p_mbuf_alloc_copy(kavo_p2p_mbuf_queue *q, int size, int head_room, int tail_room,
                                        const void *src, int src_len);
void kavo_p2p_mbuf_free(kavo_p2p_mbuf *m);
char *kavo_p2p_mbuf_push(kavo_p2p_mbuf *m, int n);
char *kavo_p2p_mbuf_put(kavo_p2p_mbuf *m, int n);
char *kavo_p2p_mbuf_pull(kavo_p2p_mbuf *m, int n);
char *kavo_p2p_mbuf_trim(kavo_p2p_mbuf *m, int n);
