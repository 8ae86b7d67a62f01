// Packet buffers and budgeted buffer queues (see kavo_p2p_mbuf.h). Lock
// order: a queue's mutex, then its slab's.
#include "kavo_p2p_mbuf.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

// Hands out fixed-size packet buffers from a slab and charges each counted one to the queue it was
// allocated on. Queueing and charging are separate: push and pop only move a buffer, while its
// charge lasts until it is freed or read to the end. A buffer remembers its owner, so it may
// travel through another queue and still credit the right budget. Push, put, pull and trim shift
// the data window inside the buffer without a lock, so only the current holder may call them.
struct kavo_p2p_mbuf_queue {
    kavo_p2p_list list;
    std::mutex mu;
    int used = 0;
    int limit = 0;
    kavo_p2p_slab *slab = nullptr;
    int closed = 0;
    uint64_t total_in = 0;
    uint64_t total_out = 0;
};

namespace {

using Lock = std::lock_guard<std::mutex>;
kavo_p2p_mbuf *head_of(kavo_p2p_mbuf_queue *q) { return KAVO_P2P_LIST_ENTRY(q->list.next, kavo_p2p_mbuf, link); }

// Makes a slab object into a buffer; the caller holds the queue's mutex.
kavo_p2p_mbuf *make_buf(kavo_p2p_mbuf_queue *q, int head_room, int length, bool counted)
{
    void *obj = kavo_p2p_slab_alloc(q->slab);
    if (!obj) {
        return nullptr;
    }
    auto *m = static_cast<kavo_p2p_mbuf *>(obj);
    kavo_p2p_list_init(&m->link);
    m->owner = q;
    // The byte area follows the header directly in the same slab object, so one free releases
    // both.
    m->start = reinterpret_cast<char *>(m + 1);
    m->data = m->start + head_room;
    m->length = length;
    m->capacity = KAVO_P2P_MBUF_SIZE;
    // Remembered in the buffer so that releasing it gives back only what was charged.
    m->uncounted = counted ? 0 : 1;
    if (counted) {
        // The charge is the same fixed amount for each buffer, whatever its length, so the limit
        // bounds memory and not payload bytes.
        q->used += KAVO_P2P_MBUF_SIZE;
    }
    return m;
}

bool fits(int size, int head_room) { return head_room >= 0 && size >= head_room && size <= kavo_p2p_mbuf_area(); }

// Returns a buffer's budget and its object; the caller holds the owner's mutex.
void release_locked(kavo_p2p_mbuf *m)
{
    if (!m->uncounted) {
        m->owner->used -= KAVO_P2P_MBUF_SIZE;
    }
    kavo_p2p_slab_free(m);
}

} // namespace

kavo_p2p_mbuf_queue *kavo_p2p_mbuf_queue_create(int limit, kavo_p2p_slab *slab)
{
    if (!slab) {
        return nullptr;
    }
    std::unique_ptr<kavo_p2p_mbuf_queue> q(new (std::nothrow) kavo_p2p_mbuf_queue);
    if (!q) {
        return nullptr;
    }
    kavo_p2p_list_init(&q->list);
    q->limit = limit;
    q->slab = slab;
    return q.release();
}

void kavo_p2p_mbuf_queue_destroy(kavo_p2p_mbuf_queue *q)
{
    std::unique_ptr<kavo_p2p_mbuf_queue> owned(q);
    if (!q) {
        return;
    }
    // The lock is declared after the owning pointer and is therefore released before the queue and
    // its mutex are deleted.
    Lock lk(q->mu);
    q->closed = 1;
    while (!kavo_p2p_list_empty(&q->list)) {
        kavo_p2p_mbuf *m = head_of(q);
        kavo_p2p_list_del(&m->link);
        kavo_p2p_slab_free(m);
    }
}

void kavo_p2p_mbuf_queue_close(kavo_p2p_mbuf_queue *q)
{
    Lock lk(q->mu);
    q->closed = 1;
}

int kavo_p2p_mbuf_queue_is_closed(kavo_p2p_mbuf_queue *q)
{
    Lock lk(q->mu);
    return q->closed ? -1 : 0;
}

// A closed queue counts as idle even if buffers are still linked, since pop would not return them.
bool kavo_p2p_mbuf_queue_is_idle(kavo_p2p_mbuf_queue *q)
{
    Lock lk(q->mu);
    return q->closed || kavo_p2p_list_empty(&q->list);
}

int kavo_p2p_mbuf_queue_push(kavo_p2p_mbuf_queue *q, kavo_p2p_mbuf *m)
{
    Lock lk(q->mu);
    // On -1 the buffer is not taken over, and the caller still has to free it.
    if (q->closed || !m) {
        return -1;
    }
    kavo_p2p_list_add_tail(&m->link, &q->list);
    q->total_in += static_cast<uint64_t>(m->length);
    return 0;
}

kavo_p2p_mbuf *kavo_p2p_mbuf_queue_pop(kavo_p2p_mbuf_queue *q)
{
    Lock lk(q->mu);
    // Closing stops delivery at once: buffers still queued are not drained but wait for the
    // queue's destruction.
    if (q->closed || kavo_p2p_list_empty(&q->list)) {
        return nullptr;
    }
    kavo_p2p_mbuf *m = head_of(q);
    kavo_p2p_list_del(&m->link);
    q->total_out += static_cast<uint64_t>(m->length);
    return m;
}

// Copies from the first buffer only, so the result may be short of n although more buffers wait.
// It is 0 when nothing is queued and -1 once closed.
int kavo_p2p_mbuf_queue_read(kavo_p2p_mbuf_queue *q, void *dst, int n)
{
    Lock lk(q->mu);
    if (q->closed) {
        return -1;
    }
    if (kavo_p2p_list_empty(&q->list) || n <= 0) {
        return 0;
    }
    kavo_p2p_mbuf *m = head_of(q);
    // A partial read keeps the buffer at the head and narrows its window: reading 4 of 10 bytes
    // leaves 6, starting 4 bytes further on. Reading exactly the length takes the path below and
    // frees the buffer.
    if (n < m->length) {
        std::memcpy(dst, m->data, static_cast<size_t>(n));
        m->data += n;
        m->length -= n;
        q->total_out += static_cast<uint64_t>(n);
        return n;
    }
    const int got = m->length;
    std::memcpy(dst, m->data, static_cast<size_t>(got));
    kavo_p2p_list_del(&m->link);
    q->total_out += static_cast<uint64_t>(got);
    // The owner's mutex is already held here, and kavo_p2p_mbuf_free would try to lock it a second
    // time.
    if (m->owner == q) {
        release_locked(m);
    } else {
        kavo_p2p_mbuf_free(m); // allocated against another queue's budget
    }
    return got;
}

uint64_t kavo_p2p_mbuf_queue_total_in(kavo_p2p_mbuf_queue *q)
{
    Lock lk(q->mu);
    return q->total_in;
}

uint64_t kavo_p2p_mbuf_queue_total_out(kavo_p2p_mbuf_queue *q)
{
    Lock lk(q->mu);
    return q->total_out;
}

int kavo_p2p_mbuf_queue_over(kavo_p2p_mbuf_queue *q)
{
    Lock lk(q->mu);
    return q->used > KAVO_P2P_MBUF_OVER_MARK ? q->used - KAVO_P2P_MBUF_OVER_MARK : 0;
}

// Can be negative: allocation only requires used to be below the limit beforehand, so the last
// buffer may overshoot it.
int kavo_p2p_mbuf_queue_room(kavo_p2p_mbuf_queue *q)
{
    Lock lk(q->mu);
    return q->limit - q->used;
}

kavo_p2p_mbuf *kavo_p2p_mbuf_alloc(kavo_p2p_mbuf_queue *q, int size, int head_room)
{
    if (!q || !fits(size, head_room)) {
        return nullptr;
    }
    Lock lk(q->mu);
    if (q->used >= q->limit) {
        return nullptr;
    }
    return make_buf(q, head_room, size - head_room, true);
}

// Skips the limit check and the charge, so it works even when the budget is used up; only the slab
// can refuse.
kavo_p2p_mbuf *kavo_p2p_mbuf_alloc_uncounted(kavo_p2p_mbuf_queue *q, int size, int head_room)
{
    if (!q || !fits(size, head_room)) {
        return nullptr;
    }
    Lock lk(q->mu);
    return make_buf(q, head_room, size - head_room, false);
}

kavo_p2p_mbuf *kavo_p2p_mbuf_alloc_copy(kavo_p2p_mbuf_queue *q, int size, int head_room, int tail_room,
                                        const void *src, int src_len)
{
    if (!q || !fits(size, head_room) || tail_room < 0 || src_len < 0 || size - head_room < src_len ||
        size - head_room < tail_room) {
        return nullptr;
    }
    Lock lk(q->mu);
    if (q->used >= q->limit) {
        return nullptr;
    }
    // The length comes from the sizes, not from src_len: size 100 with 20 bytes of head room and
    // 10 of tail room gives 70, even if only 50 bytes are copied in.
    kavo_p2p_mbuf *m = make_buf(q, head_room, size - head_room - tail_room, true);
    if (m && src && src_len > 0) {
        std::memcpy(m->data, src, static_cast<size_t>(src_len));
    }
    return m;
}

// Locks the owner's mutex, so the owning queue must outlive each buffer allocated on it, including
// popped ones.
void kavo_p2p_mbuf_free(kavo_p2p_mbuf *m)
{
    if (!m) {
        return;
    }
    Lock lk(m->owner->mu);
    release_locked(m);
}

// Extends the data to the front, for instance for a header, and returns the new start. It is
// limited by the head room left, and null means nothing changed.
char *kavo_p2p_mbuf_push(kavo_p2p_mbuf *m, int n)
{
    if (n < 0 || m->data - m->start < n) {
        return nullptr;
    }
    m->data -= n;
    m->length += n;
    return m->data;
}

char *kavo_p2p_mbuf_put(kavo_p2p_mbuf *m, int n)
{
    // Free space behind the data is the whole area less the head room and the length: 1000 - 20 -
    // 70 leaves 910.
    const int tail = kavo_p2p_mbuf_area() - static_cast<int>(m->data - m->start) - m->length;
    if (n < 0 || tail < n) {
        return nullptr;
    }
    m->length += n;
    return m->data;
}

// Removes bytes from the front; they become head room, which a later push can claim again.
char *kavo_p2p_mbuf_pull(kavo_p2p_mbuf *m, int n)
{
    if (n < 0 || m->length < n) {
        return nullptr;
    }
    m->data += n;
    m->length -= n;
    return m->data;
}

char *kavo_p2p_mbuf_trim(kavo_p2p_mbuf *m, int n)
{
    if (n < 0 || m->length < n) {
        return nullptr;
    }
    m->length -= n;
    return m->data;
}
