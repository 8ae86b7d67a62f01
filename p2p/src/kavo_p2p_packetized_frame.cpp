// Packetized video frames and their packet blocks (see
// kavo_p2p_frame_list.h): a pushed frame cut into RTP packets, its packet
// cursor, and the return of its blocks to their pool.
#include <cstdlib>
#include <new>

#include "kavo_p2p_frame_list.h"
#include "kavo_p2p_frame_list_internal.h"
#include "kavo_p2p_h264.h"
#include "kavo_p2p_log.h"
#include "kavo_p2p_mem.h"
#include "kavo_p2p_memory_pool.h"
#include "kavo_p2p_misc.h"

namespace {

// Turns a video frame into a linked chain of RTP packets held in pool blocks, and takes it apart
// again. The H.264 packetizer fills the chain first; then the frame's fields are copied, the
// cursor is put on the first packet and the last one gets its marker. The cursor walks the chain
// without unlinking packets and is null once past the end. Destroying a frame returns the blocks
// to their pool, while the frame itself goes back to the C heap.
constexpr const char *kFile = "p2p/src/kavo_p2p_packetized_frame.cpp";
constexpr int kRtpHeaderRoom = 12;
constexpr int kInitialBudget = 3;

kavo_p2p_rtc_packet *packet_of(kavo_p2p_list *link) { return KAVO_P2P_LIST_ENTRY(link, kavo_p2p_rtc_packet, link); }

} // namespace

kavo_p2p_rtc_packet *kavo_p2p_rtc_packet_alloc(kavo_p2p_memory_pool *pool, int kind, size_t payload_len)
{
    const size_t block = kavo_p2p_memory_pool_block_size(pool);
    // Tested before a block is taken, so an oversized payload costs the pool nothing. A payload of
    // 100 bytes needs 12 + 100 = 112.
    if (kavo_p2p_rtc_packet_room(block) < kRtpHeaderRoom + payload_len) {
        return nullptr;
    }
    void *mem = kavo_p2p_memory_pool_allocate(pool);
    if (!mem) {
        return nullptr;
    }
    // A reused block still holds the data of its last packet, so the object is built anew in
    // place.
    auto *pkt = new (mem) kavo_p2p_rtc_packet{};
    kavo_p2p_list_init(&pkt->link);
    pkt->capacity = static_cast<int>(block);
    pkt->header_length = kRtpHeaderRoom;
    pkt->extra_offset = 0;
    pkt->payload_length = static_cast<int>(payload_len);
    pkt->total_length = kRtpHeaderRoom + static_cast<int>(payload_len);
    pkt->kind = kind;
    // Audio packets are marked at once; for video the marker has to wait until the last packet of
    // the frame is known.
    pkt->marker = kind == KAVO_P2P_RTC_PACKET_AUDIO ? 1 : 0;
    pkt->budget = kind == KAVO_P2P_RTC_PACKET_VIDEO ? kInitialBudget : 0;
    return pkt;
}

void kavo_p2p_rtc_packet_free(kavo_p2p_rtc_packet *packet)
{
    if (packet) {
        // No destructor runs here, so the packet struct must not own other resources. The pool is
        // found through the block itself.
        kavo_p2p_memory_pool_free(packet);
    }
}

kavo_p2p_rtc_packetized_frame *kavo_p2p_rtc_packetized_frame_create(void)
{
    void *mem = kavo_p2p_calloc(sizeof(kavo_p2p_rtc_packetized_frame));
    if (!mem) {
        return nullptr;
    }
    auto *f = new (mem) kavo_p2p_rtc_packetized_frame{};
    kavo_p2p_list_init(&f->link);
    kavo_p2p_list_init(&f->packets);
    // Stands for no sequence number yet, since 0 is a valid one.
    f->first_seq = -1;
    return f;
}

kavo_p2p_rtc_packetized_frame *kavo_p2p_rtc_packetize_frame(kavo_p2p_memory_pool *pool,
                                                            const kavo_p2p_rtc_frame_t *frame)
{
    if (!pool || !frame || !frame->data) {
        return nullptr;
    }
    kavo_p2p_rtc_packetized_frame *f = kavo_p2p_rtc_packetized_frame_create();
    if (!f) {
        return nullptr;
    }
    // A frame that yields no packets is a failure too; the code below relies on this when it
    // treats packets.next and packets.prev as real packets.
    if (kavo_p2p_h264_packetize(pool, frame->data, frame->length, f) < 0 || kavo_p2p_list_empty(&f->packets)) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kFile, "packetize frame failed: h264 packetize failed\n");
        // No frame list has been given these packets, hence the null list. The call also returns
        // the blocks that were filled before the failure.
        kavo_p2p_rtc_packetized_frame_destroy(nullptr, f);
        return nullptr;
    }
    f->type = frame->type;
    f->length = static_cast<int>(frame->length);
    f->time_value = frame->timestamp;
    // Integer division drops the remainder, so 40999 becomes 40.
    f->pts = frame->pts / 1000;
    f->cursor = f->packets.next;
    // The list is circular, so the head's prev is the last packet. In RTP video the marker tells
    // the receiver where a frame ends.
    packet_of(f->packets.prev)->marker = 1;
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kFile, "packetized frame: pts %llu, len %d, type %d, total_packet_number %d\n",
                 static_cast<unsigned long long>(f->pts), f->length, f->type, f->packet_count);
    return f;
}

void kavo_p2p_rtc_packetized_frame_destroy(kavo_p2p_rtc_frame_list *list, kavo_p2p_rtc_packetized_frame *frame)
{
    if (!frame) {
        return;
    }
    while (!kavo_p2p_list_empty(&frame->packets)) {
        kavo_p2p_rtc_packet *pkt = packet_of(frame->packets.next);
        // Must come before the free, while the packet is intact; afterwards the pool may hand the
        // same block out again.
        kavo_p2p_rtc_frame_list_unindex(list, pkt);
        kavo_p2p_list_del(&pkt->link);
        kavo_p2p_rtc_packet_free(pkt);
    }
    std::free(frame);
}

kavo_p2p_rtc_packet *kavo_p2p_rtc_packetized_frame_first_packet(kavo_p2p_rtc_packetized_frame *frame)
{
    return (frame && !kavo_p2p_list_empty(&frame->packets)) ? packet_of(frame->packets.next) : nullptr;
}

kavo_p2p_rtc_packet *kavo_p2p_rtc_packetized_frame_last_packet(kavo_p2p_rtc_packetized_frame *frame)
{
    return (frame && !kavo_p2p_list_empty(&frame->packets)) ? packet_of(frame->packets.prev) : nullptr;
}

kavo_p2p_rtc_packet *kavo_p2p_rtc_packetized_frame_cursor(kavo_p2p_rtc_packetized_frame *frame)
{
    return (frame && frame->cursor) ? packet_of(frame->cursor) : nullptr;
}

void kavo_p2p_rtc_packetized_frame_advance(kavo_p2p_rtc_packetized_frame *frame)
{
    if (frame && frame->cursor) {
        // The list head is no packet, so reaching it ends the walk. With 3 packets the third
        // advance makes the cursor null, and further calls change nothing.
        frame->cursor = frame->cursor->next == &frame->packets ? nullptr : frame->cursor->next;
    }
}

void kavo_p2p_rtc_packet_dump(kavo_p2p_rtc_packet *packet)
{
    if (!packet) {
        return;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kFile, "pkt: %p: %d, %d, %d = %d + %d + %d\n", static_cast<void *>(packet),
                 packet->capacity, packet->total_length, packet->header_length, packet->extra_offset,
                 packet->payload_length, packet->marker);
    // Dumps the header bytes alone; the payload stays out of the log.
    kavo_p2p_misc_hexdump("rtp", kavo_p2p_rtc_packet_data(packet), static_cast<size_t>(packet->header_length));
}

void kavo_p2p_rtc_packetized_frame_dump(kavo_p2p_rtc_packetized_frame *frame)
{
    if (!frame) {
        return;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kFile, "packetized frame %d, %d, %d, %llu, %d, %d\n",
                 static_cast<int>(frame->frame_number), frame->type, frame->length,
                 static_cast<unsigned long long>(frame->pts), frame->packet_count, static_cast<int>(frame->first_seq));
    for (kavo_p2p_list *l = frame->packets.next; l != &frame->packets; l = l->next) {
        kavo_p2p_rtc_packet_dump(packet_of(l));
    }
}
