// Frame lists of WebRTC video (see kavo_p2p_frame_list.h): packetized
// frames oldest first, the send cursor, the age and free-block limits and
// the retransmission index by sequence number.
#include <memory>
#include <mutex>
#include <vector>

#include "kavo_p2p_frame_list.h"
#include "kavo_p2p_frame_list_internal.h"
#include "kavo_p2p_log.h"
#include "kavo_p2p_memory_pool.h"

namespace {

// Holds video frames from the moment they are packetized until they are popped or dropped, so
// packets of frames already sent can still be looked up. New frames join at the tail; the cursor
// follows as the sender calls advance, and pop and the limit check take frames from the head,
// moving the cursor on if it stood there. The guard's mutex covers the links, the cursor and the
// close flag. The index is a direct-mapped table of non-owning pointers to packets, so a frame
// that is destroyed must clear its slots first.
constexpr const char *kFile = "p2p/src/kavo_p2p_frame_list.cpp";

kavo_p2p_rtc_packetized_frame *frame_of(kavo_p2p_list *link)
{
    return KAVO_P2P_LIST_ENTRY(link, kavo_p2p_rtc_packetized_frame, link);
}

// Rounds the packet count up to a power of two so that seq & (slots - 1) can replace a modulo: 5
// gives 8, 4096 stays 4096. Such a size also divides 65536, so slots keep following each other
// when the 16-bit sequence number wraps. Counts below 2 or above 4096 get a single slot, which all
// numbers then share.
size_t index_slots(int packet_count)
{
    if (packet_count < 2 || packet_count > 4096) {
        return 1;
    }
    size_t slots = 2;
    while (slots < static_cast<size_t>(packet_count)) {
        slots <<= 1;
    }
    return slots;
}

} // namespace

struct kavo_p2p_rtc_frame_list {
    kavo_p2p_list frames;
    kavo_p2p_list *send_cursor = nullptr;  // a link in frames, null when all are sent
    kavo_p2p_rtc_list_guard guard;
    std::unique_ptr<kavo_p2p_memory_pool, kavo_p2p_pool_deleter> pool;
    uint64_t newest_pts = 0;
    int newest_size = 0;
    int newest_packets = 0;
    uint64_t frames_appended = 0;
    size_t min_free_packets = 0;
    std::vector<kavo_p2p_rtc_packet *> index;
    size_t mask = 0;

    kavo_p2p_rtc_frame_list() { kavo_p2p_list_init(&frames); }
    // The body runs before any member is destroyed, so the pool and the index still exist while
    // the frames are torn down. Each frame is unlinked before its record goes, because the loop
    // reads the head again on every pass.
    ~kavo_p2p_rtc_frame_list()
    {
        while (!kavo_p2p_list_empty(&frames)) {
            kavo_p2p_rtc_packetized_frame *f = frame_of(frames.next);
            kavo_p2p_list_del(&f->link);
            kavo_p2p_rtc_packetized_frame_destroy(this, f);
        }
    }
};

kavo_p2p_rtc_frame_list *kavo_p2p_rtc_frame_list_create(int frame_count, int packet_count, int min_free_packets,
                                                        int packet_size)
{
    (void)frame_count;  // frames are heap records; the count reserves nothing
    if (packet_count <= 0 || packet_size <= 0) {
        return nullptr;
    }
    std::unique_ptr<kavo_p2p_rtc_frame_list> list(new (std::nothrow) kavo_p2p_rtc_frame_list);
    if (!list) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kFile, "frame list: create list failed (malloc)\n");
        return nullptr;
    }
    // From here on an early return frees the half-built list through the unique_ptr. Its
    // destructor then finds no frames.
    list->pool.reset(
        kavo_p2p_memory_pool_create(static_cast<size_t>(packet_count), static_cast<size_t>(packet_size)));
    if (!list->pool) {
        return nullptr;
    }
    // Zero or a negative value turns the free-block limit off, since an unsigned count is never
    // below 0.
    list->min_free_packets = min_free_packets > 0 ? static_cast<size_t>(min_free_packets) : 0;
    const size_t slots = index_slots(packet_count);
    list->index.assign(slots, nullptr);
    list->mask = slots - 1;
    return list.release();
}

void kavo_p2p_rtc_frame_list_destroy(kavo_p2p_rtc_frame_list *list)
{
    std::unique_ptr<kavo_p2p_rtc_frame_list> owned(list);
}

kavo_p2p_memory_pool *kavo_p2p_rtc_frame_list_pool(kavo_p2p_rtc_frame_list *list)
{
    return list ? list->pool.get() : nullptr;
}

void kavo_p2p_rtc_list_guard_close(kavo_p2p_rtc_list_guard *g)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->closed = true;
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kFile, "frame list set close flag\n");
}

// Returns -1 for closed and 0 for open, so the result reads like an error code and not like a
// boolean.
int kavo_p2p_rtc_list_guard_is_closed(kavo_p2p_rtc_list_guard *g)
{
    std::lock_guard<std::mutex> lk(g->mu);
    return g->closed ? -1 : 0;
}

// Takes no lock itself: std::mutex is not recursive and the callers already hold it. They must
// keep holding it through the work that follows, or a close could slip in between.
bool kavo_p2p_rtc_list_guard_refuses(const kavo_p2p_rtc_list_guard &g)
{
    if (g.closed) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kFile, "frame list closed\n");
    }
    return g.closed;
}

void kavo_p2p_rtc_frame_list_close(kavo_p2p_rtc_frame_list *list)
{
    if (list) {
        kavo_p2p_rtc_list_guard_close(&list->guard);
    }
}

int kavo_p2p_rtc_frame_list_is_closed(kavo_p2p_rtc_frame_list *list)
{
    return list ? kavo_p2p_rtc_list_guard_is_closed(&list->guard) : -1;
}

// On -1 the frame has not been linked and stays with the caller; on 0 the list owns it. Frame
// numbers start at 1 and count accepted frames only.
int kavo_p2p_rtc_frame_list_append(kavo_p2p_rtc_frame_list *list, kavo_p2p_rtc_packetized_frame *frame)
{
    if (!list || !frame) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(list->guard.mu);
    if (kavo_p2p_rtc_list_guard_refuses(list->guard)) {
        return -1;
    }
    kavo_p2p_list_add_tail(&frame->link, &list->frames);
    list->newest_pts = frame->pts;
    list->newest_size = frame->length;
    list->newest_packets = frame->packet_count;
    frame->frame_number = ++list->frames_appended;
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kFile, "frame %d: %d ms, %d bytes, %d packets\n",
                 static_cast<int>(frame->frame_number), static_cast<int>(frame->pts), frame->length,
                 frame->packet_count);
    // A null cursor means that everything before this frame was sent, so the new frame is the next
    // to send. Otherwise older frames are still waiting and the cursor stays where it is.
    if (!list->send_cursor) {
        list->send_cursor = &frame->link;
    }
    return 0;
}

// An empty list is not an error: the result is 0 with a null frame, so callers must test the
// pointer as well. A closed list gives -1, also with a null frame. A frame handed out belongs to
// the caller.
int kavo_p2p_rtc_frame_list_pop(kavo_p2p_rtc_frame_list *list, kavo_p2p_rtc_packetized_frame **out)
{
    if (!list || !out) {
        return -1;
    }
    std::lock_guard<std::mutex> lk(list->guard.mu);
    *out = nullptr;
    if (kavo_p2p_rtc_list_guard_refuses(list->guard)) {
        return -1;
    }
    if (kavo_p2p_list_empty(&list->frames)) {
        return 0;
    }
    kavo_p2p_list *first = list->frames.next;
    // The cursor must step on while the frame is still linked, as its next pointer is needed.
    // Reaching the list head means no unsent frame is left.
    if (list->send_cursor == first) {
        list->send_cursor = first->next == &list->frames ? nullptr : first->next;
    }
    kavo_p2p_list_del(first);
    *out = frame_of(first);
    return 0;
}

// The frame stays in the list and the mutex is released on return, so the pointer holds only until
// a pop or a limit check removes that frame.
kavo_p2p_rtc_packetized_frame *kavo_p2p_rtc_frame_list_cursor(kavo_p2p_rtc_frame_list *list)
{
    if (!list) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(list->guard.mu);
    return list->send_cursor ? frame_of(list->send_cursor) : nullptr;
}

kavo_p2p_rtc_packetized_frame *kavo_p2p_rtc_frame_list_first(kavo_p2p_rtc_frame_list *list)
{
    if (!list) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(list->guard.mu);
    return kavo_p2p_list_empty(&list->frames) ? nullptr : frame_of(list->frames.next);
}

void kavo_p2p_rtc_frame_list_advance(kavo_p2p_rtc_frame_list *list)
{
    if (!list) {
        return;
    }
    std::lock_guard<std::mutex> lk(list->guard.mu);
    if (list->send_cursor) {
        list->send_cursor = list->send_cursor->next == &list->frames ? nullptr : list->send_cursor->next;
    }
}

// Drops frames from the head until the oldest one is young enough and the pool has enough free
// blocks. Unsent frames can go too. The block shortage alone may empty the list, including the
// newest frame.
void kavo_p2p_rtc_frame_list_check_limit(kavo_p2p_rtc_frame_list *list, uint64_t age_limit_ms)
{
    if (!list) {
        return;
    }
    std::lock_guard<std::mutex> lk(list->guard.mu);
    while (!kavo_p2p_list_empty(&list->frames)) {
        kavo_p2p_list *first = list->frames.next;
        kavo_p2p_rtc_packetized_frame *f = frame_of(first);
        // The first test keeps the unsigned subtraction from wrapping when a frame is stamped
        // later than the newest one. With newest_pts 5000 and a limit of 2000, a frame at 3000 is
        // dropped and one at 3001 stays.
        const bool too_old = list->newest_pts >= f->pts && list->newest_pts - f->pts >= age_limit_ms;
        const bool short_of_blocks = kavo_p2p_memory_pool_free_count(list->pool.get()) < list->min_free_packets;
        if (!too_old && !short_of_blocks) {
            break;
        }
        const bool was_cursor = list->send_cursor == first;
        kavo_p2p_list_del(first);
        if (was_cursor) {
            list->send_cursor = kavo_p2p_list_empty(&list->frames) ? nullptr : list->frames.next;
        }
        // Runs with the mutex held, which works because kavo_p2p_rtc_frame_list_unindex takes no
        // lock.
        kavo_p2p_rtc_packetized_frame_destroy(list, f);
    }
}

int kavo_p2p_rtc_frame_list_index_packet(kavo_p2p_rtc_frame_list *list, uint16_t seq, kavo_p2p_rtc_packet *packet)
{
    if (!list || !packet) {
        return -1;
    }
    // The packet keeps the number it is filed under, so that destroying its
    // frame finds and clears this slot.
    packet->sequence_number = seq;
    // Overwrites whatever was filed there, so a newer packet displaces the one a full table length
    // older.
    list->index[seq & list->mask] = packet;
    return 0;
}

int kavo_p2p_rtc_frame_list_find_packet(kavo_p2p_rtc_frame_list *list, uint16_t seq, kavo_p2p_rtc_packet **out)
{
    if (!list || !out) {
        return -1;
    }
    kavo_p2p_rtc_packet *p = list->index[seq & list->mask];
    // Different numbers can share a slot, so the full number is compared. With 256 slots, 300 and
    // 44 both map to slot 44; looking up 44 while 300 is stored fails instead of returning the
    // wrong packet.
    if (!p || p->sequence_number != seq) {
        *out = nullptr;
        return -1;
    }
    *out = p;
    return 0;
}

size_t kavo_p2p_rtc_frame_list_index_size(kavo_p2p_rtc_frame_list *list) { return list ? list->index.size() : 0; }

void kavo_p2p_rtc_frame_list_unindex(kavo_p2p_rtc_frame_list *list, kavo_p2p_rtc_packet *packet)
{
    if (!list || list->index.empty()) {
        return;
    }
    kavo_p2p_rtc_packet *&slot = list->index[packet->sequence_number & list->mask];
    // A newer packet may have taken the slot since, and its entry must survive the destruction of
    // the older one.
    if (slot == packet) {
        slot = nullptr;
    }
}

void kavo_p2p_rtc_frame_list_dump(kavo_p2p_rtc_frame_list *list)
{
    if (!list) {
        return;
    }
    std::lock_guard<std::mutex> lk(list->guard.mu);
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kFile, "dump frame list:\n");
    for (kavo_p2p_list *l = list->frames.next; l != &list->frames; l = l->next) {
        kavo_p2p_rtc_packetized_frame_dump(frame_of(l));
    }
}
