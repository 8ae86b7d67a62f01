// Packet lists of WebRTC audio (see kavo_p2p_frame_list.h): a FIFO of pool
// blocks between the API threads and the P2P worker, with a close flag that
// ends both sides' use of it.
#include <memory>
#include <mutex>

#include "kavo_p2p_frame_list.h"
#include "kavo_p2p_frame_list_internal.h"
#include "kavo_p2p_memory_pool.h"

namespace {

// Queues audio packets in order of arrival, linked through the packets themselves, so queueing
// allocates nothing. Append adds at the tail and pop unlinks the head, both under the guard's
// mutex, and both fail once the guard refuses. A successful append hands the packet to the list,
// and a pop hands it to the caller, who must free it before the list is destroyed, because the
// list owns the pool.
kavo_p2p_rtc_packet *packet_of(kavo_p2p_list *link) { return KAVO_P2P_LIST_ENTRY(link, kavo_p2p_rtc_packet, link); }

} // namespace

struct kavo_p2p_rtc_packet_list {
    kavo_p2p_list packets;
    kavo_p2p_rtc_list_guard guard;
    int queued = 0;
    int block_count = 0;
    std::unique_ptr<kavo_p2p_memory_pool, kavo_p2p_pool_deleter> pool;

    kavo_p2p_rtc_packet_list() { kavo_p2p_list_init(&packets); }
    // This body runs before the members are destroyed, so queued packets go back while the pool
    // that holds their memory still exists.
    ~kavo_p2p_rtc_packet_list()
    {
        while (!kavo_p2p_list_empty(&packets)) {
            kavo_p2p_rtc_packet *p = packet_of(packets.next);
            kavo_p2p_list_del(&p->link);
            kavo_p2p_rtc_packet_free(p);
        }
    }
};

kavo_p2p_rtc_packet_list *kavo_p2p_rtc_packet_list_create(int block_count, int block_size)
{
    if (block_count <= 0 || block_size <= 0) {
        return nullptr;
    }
    // From here the smart pointer deletes the list on an early return.
    std::unique_ptr<kavo_p2p_rtc_packet_list> list(new (std::nothrow) kavo_p2p_rtc_packet_list);
    if (!list) {
        return nullptr;
    }
    list->pool.reset(kavo_p2p_memory_pool_create(static_cast<size_t>(block_count), static_cast<size_t>(block_size)));
    if (!list->pool) {
        return nullptr;
    }
    list->block_count = block_count;
    return list.release();
}

void kavo_p2p_rtc_packet_list_destroy(kavo_p2p_rtc_packet_list *list)
{
    std::unique_ptr<kavo_p2p_rtc_packet_list> owned(list);
}

kavo_p2p_memory_pool *kavo_p2p_rtc_packet_list_pool(kavo_p2p_rtc_packet_list *list)
{
    // The pool is only lent and must not be used after the list is destroyed.
    return list ? list->pool.get() : nullptr;
}

void kavo_p2p_rtc_packet_list_close(kavo_p2p_rtc_packet_list *list)
{
    if (list) {
        kavo_p2p_rtc_list_guard_close(&list->guard);
    }
}

int kavo_p2p_rtc_packet_list_is_closed(kavo_p2p_rtc_packet_list *list)
{
    // The -1 for a null list is non-zero, so a plain truth test reads it as closed.
    return list ? kavo_p2p_rtc_list_guard_is_closed(&list->guard) : -1;
}

int kavo_p2p_rtc_packet_list_append(kavo_p2p_rtc_packet_list *list, kavo_p2p_rtc_packet *packet)
{
    if (!list || !packet) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(list->guard.mu);
    // After a refusal the packet still belongs to the caller, who has to free it.
    if (kavo_p2p_rtc_list_guard_refuses(list->guard)) {
        return -1;
    }
    kavo_p2p_list_add_tail(&packet->link, &list->packets);
    ++list->queued;
    return 0;
}

int kavo_p2p_rtc_packet_list_pop(kavo_p2p_rtc_packet_list *list, kavo_p2p_rtc_packet **out)
{
    if (!list || !out) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(list->guard.mu);
    *out = nullptr;
    if (kavo_p2p_rtc_list_guard_refuses(list->guard)) {
        return -1;
    }
    if (!kavo_p2p_list_empty(&list->packets)) {
        kavo_p2p_rtc_packet *p = packet_of(list->packets.next);
        kavo_p2p_list_del(&p->link);
        --list->queued;
        *out = p;
    }
    // An empty list is a success with a null packet; -1 means bad arguments or a refusal.
    return 0;
}

int kavo_p2p_rtc_packet_list_count(kavo_p2p_rtc_packet_list *list)
{
    if (!list) {
        return 0;
    }
    std::lock_guard<std::mutex> lk(list->guard.mu);
    return list->queued;
}
