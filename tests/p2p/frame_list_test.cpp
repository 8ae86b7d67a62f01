// H.264 packetizer, packetized frames, frame lists and packet lists: the
// STAP-A/FU-A split, pool exhaustion with every block returned, the age and
// free-block limits, the retransmission index and closed lists.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kavo_p2p_frame_list.h"
#include "kavo_p2p_h264.h"
#include "kavo_p2p_memory_pool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A NAL unit of `size` bytes (header included) with a start code of
// `sc_len` bytes and payload bytes that never form a start code.
void append_nal(Bytes *out, uint8_t header, size_t size, size_t sc_len = 4)
{
    // Writes sc_len - 1 zeros and then the 1, so a length of 3 gives 0 0 1 and a length of 4 gives
    // 0 0 0 1.
    for (size_t i = 0; i + 1 < sc_len; ++i) {
        out->push_back(0);
    }
    out->push_back(1);
    out->push_back(header);
    for (size_t i = 1; i < size; ++i) {
        // The values run from 2 to 252, so neither a 0 nor a 1 can occur in the payload.
        out->push_back(static_cast<uint8_t>(i % 251 + 2));
    }
}

// Ties a pool to a scope, so each case of a loop starts with all its blocks free. Frames made from
// it have to be destroyed before the scope ends.
struct Pool {
    kavo_p2p_memory_pool *pool;
    Pool(size_t count, size_t size) : pool(kavo_p2p_memory_pool_create(count, size)) {}
    ~Pool() { kavo_p2p_memory_pool_destroy(pool); }
};

// Wraps the access unit in a frame record and packetizes it; null means the frame was refused.
// `pts_us` is in microseconds while the resulting frame counts in milliseconds. The offset of 7
// keeps the timestamp apart from the pts, so a mix-up of the two fields would show.
kavo_p2p_rtc_packetized_frame *packetize(kavo_p2p_memory_pool *pool, const Bytes &au, uint64_t pts_us = 0)
{
    kavo_p2p_rtc_frame_t f{};
    f.data = const_cast<uint8_t *>(au.data());
    f.length = static_cast<uint32_t>(au.size());
    f.pts = pts_us;
    f.timestamp = pts_us + 7;
    f.type = KAVO_P2P_RTC_FRAME_VIDEO_KEY;
    return kavo_p2p_rtc_packetize_frame(pool, &f);
}

// Collects the packets by stepping the frame's own cursor to its end. The pointers still belong to
// the frame and die with it.
std::vector<kavo_p2p_rtc_packet *> packets_of(kavo_p2p_rtc_packetized_frame *frame)
{
    std::vector<kavo_p2p_rtc_packet *> out;
    for (kavo_p2p_rtc_packet *p = kavo_p2p_rtc_packetized_frame_cursor(frame); p;
         p = kavo_p2p_rtc_packetized_frame_cursor(frame)) {
        out.push_back(p);
        kavo_p2p_rtc_packetized_frame_advance(frame);
    }
    // Puts the cursor back on the first packet, as the walk left it at the end and a second walk
    // would find nothing.
    frame->cursor = frame->packets.next;
    return out;
}

TEST(H264Packetizer, SpsPpsIdrGivesTwoStapAAndThreeFuA)
{
    Bytes au;
    append_nal(&au, 0x67, 20);
    append_nal(&au, 0x68, 4);
    append_nal(&au, 0x65, 3000);
    Pool pool(16, 1500);
    kavo_p2p_rtc_packetized_frame *frame = packetize(pool.pool, au, 40000);
    ASSERT_NE(frame, nullptr);
    const auto pkts = packets_of(frame);
    ASSERT_EQ(pkts.size(), 5u);
    EXPECT_EQ(frame->packet_count, 5);
    // 40000 microseconds become 40 ms, while the timestamp of 40007 passes through undivided.
    EXPECT_EQ(frame->pts, 40u);
    EXPECT_EQ(frame->time_value, 40007u);
    EXPECT_EQ(frame->type, KAVO_P2P_RTC_FRAME_VIDEO_KEY);
    // The length counts the start codes too: 24 + 8 + 3004 = 3036 bytes.
    EXPECT_EQ(frame->length, static_cast<int>(au.size()));
    EXPECT_EQ(frame->first_seq, -1);

    struct Expect {
        int payload_len;
        uint8_t b0;
        uint8_t b1;
        int marker;
    };
    // A STAP-A adds one header byte and a two-byte size, so NAL units of 20 and 4 bytes give 23
    // and 7. The 2999 bytes after the IDR header split into 1190 + 1190 + 619, each with two FU-A
    // bytes in front. In the second byte 0x85 marks the start, 0x05 the middle and 0x45 the end of
    // NAL type 5. Only the last packet of the frame has the marker.
    const Expect expect[] = {{23, 0x78, 0x00, 0}, {7, 0x78, 0x00, 0}, {1192, 0x7C, 0x85, 0},
                             {1192, 0x7C, 0x05, 0}, {621, 0x7C, 0x45, 1}};
    Bytes slice;
    for (size_t i = 0; i < pkts.size(); ++i) {
        const kavo_p2p_rtc_packet *p = pkts[i];
        const uint8_t *pl = kavo_p2p_rtc_packet_payload(pkts[i]);
        EXPECT_EQ(p->payload_length, expect[i].payload_len) << i;
        // The total adds the 12 bytes of the RTP header.
        EXPECT_EQ(p->total_length, expect[i].payload_len + 12) << i;
        EXPECT_EQ(p->header_length, 12) << i;
        EXPECT_EQ(p->kind, KAVO_P2P_RTC_PACKET_VIDEO) << i;
        EXPECT_EQ(p->capacity, 1500) << i;
        EXPECT_EQ(p->marker, expect[i].marker) << i;
        EXPECT_EQ(pl[0], expect[i].b0) << i;
        EXPECT_EQ(pl[1], expect[i].b1) << i;
        if (i >= 2) {
            // Leaves out the two FU-A bytes, so that the joined fragments can be compared with the
            // source.
            slice.insert(slice.end(), pl + 2, pl + p->payload_length);
        }
    }
    // STAP-A: size = NAL size, then the NAL unit itself, the zero that opens
    // the next four-byte start code left out.
    const uint8_t *sps = kavo_p2p_rtc_packet_payload(pkts[0]);
    // The low byte of the size; the high byte was checked as pl[1] above.
    EXPECT_EQ(sps[2], 20);
    EXPECT_EQ(Bytes(sps + 3, sps + 23), Bytes(au.begin() + 4, au.begin() + 24));
    const uint8_t *pps = kavo_p2p_rtc_packet_payload(pkts[1]);
    // The SPS ends at offset 24 and a four-byte start code follows, so the PPS lies at 28 to 32.
    EXPECT_EQ(Bytes(pps + 3, pps + 7), Bytes(au.begin() + 28, au.begin() + 32));
    // 2999 and not 3000: the NAL header byte is not repeated in the fragments, because its bits
    // travel in the two FU-A bytes.
    EXPECT_EQ(slice, Bytes(au.end() - 2999, au.end()));
    // This frame was never put in a list, hence the null. Its packets still find their way back to
    // the pool they came from.
    kavo_p2p_rtc_packetized_frame_destroy(nullptr, frame);
    EXPECT_EQ(kavo_p2p_memory_pool_free_count(pool.pool), 16u);
}

TEST(H264Packetizer, SplitPointsStartCodesAndFailures)
{
    struct Case {
        const char *name;
        Bytes au;
        std::vector<int> payload_lens;  // empty: the frame is refused
    };
    auto nal = [](uint8_t header, size_t size, size_t sc = 4) {
        Bytes b;
        append_nal(&b, header, size, sc);
        return b;
    };
    auto cat = [](Bytes a, const Bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A single packet holds up to 1190 bytes after the NAL header: 1191 + 3 gives 1194. One byte
    // more moves to FU-A and splits 1190 + 1, giving 1192 and 3. Exactly 2380 bytes fill two
    // fragments, and no empty third one may follow. Bytes ahead of the first start code are
    // dropped, but a start code with nothing behind it refuses the whole frame.
    const Case cases[] = {
        {"1190 payload bytes: one STAP-A", nal(0x41, 1191), {1194}},
        {"1191 payload bytes: two FU-A", nal(0x41, 1192), {1192, 3}},
        {"2380 payload bytes: two full FU-A", nal(0x41, 2381), {1192, 1192}},
        {"three-byte start codes", cat(nal(0x06, 10, 3), nal(0x41, 5, 3)), {13, 8}},
        {"bytes before the first start code skipped", cat(Bytes{9, 9, 9}, nal(0x41, 5)), {8}},
        {"header with no payload", nal(0x09, 1), {4}},
        {"no start code", Bytes{1, 2, 3, 4, 5, 6}, {}},
        {"ends in a start code", cat(nal(0x41, 5), Bytes{0, 0, 1}), {}},
        {"empty", Bytes{}, {}},
    };
    for (const Case &c : cases) {
        Pool pool(8, 1500);
        kavo_p2p_rtc_packetized_frame *frame = packetize(pool.pool, c.au);
        if (c.payload_lens.empty()) {
            EXPECT_EQ(frame, nullptr) << c.name;
        } else {
            ASSERT_NE(frame, nullptr) << c.name;
            std::vector<int> lens;
            for (auto *p : packets_of(frame)) {
                lens.push_back(p->payload_length);
            }
            EXPECT_EQ(lens, c.payload_lens) << c.name;
            EXPECT_EQ(kavo_p2p_rtc_packetized_frame_last_packet(frame)->marker, 1) << c.name;
            // The marker belongs to the last packet, so the first has it only when it is also the
            // last.
            EXPECT_EQ(kavo_p2p_rtc_packetized_frame_first_packet(frame)->marker, lens.size() == 1 ? 1 : 0) << c.name;
        }
        // Refused cases come here with a null frame, which the call has to accept. The count below
        // then shows that a refusal kept no block either.
        kavo_p2p_rtc_packetized_frame_destroy(nullptr, frame);
        EXPECT_EQ(kavo_p2p_memory_pool_free_count(pool.pool), 8u) << c.name;
    }
}

TEST(H264Packetizer, ShortPoolOrSmallBlocksFailWithEveryBlockReturned)
{
    struct Case {
        const char *name;
        size_t blocks;
        size_t block_size;
        size_t nal_size;
    };
    // In the first case 11 * 1190 payload bytes need eleven fragments, so the pool runs dry on the
    // last and ten blocks must come back. The second needs 400 + 3 + 12 = 415 bytes in a block of
    // 300, the third 1192 + 12 = 1204 in one of 1200.
    const Case cases[] = {
        {"10 blocks, 11 packets", 10, 1500, 11 * 1190 + 1},
        {"block too small for a STAP-A", 4, 300, 400},
        {"block too small for a fragment", 4, 1200, 5000},
    };
    for (const Case &c : cases) {
        Pool pool(c.blocks, c.block_size);
        Bytes au;
        append_nal(&au, 0x65, c.nal_size);
        EXPECT_EQ(packetize(pool.pool, au), nullptr) << c.name;
        EXPECT_EQ(kavo_p2p_memory_pool_free_count(pool.pool), c.blocks) << c.name;
    }
}

// A frame list with one small frame per pts (milliseconds).
struct ListFixture {
    // Owned by the fixture. The frames are built from this list's own pool, so its packet count
    // limits what can be queued.
    kavo_p2p_rtc_frame_list *list;
    explicit ListFixture(int packets, int min_free = 0)
        : list(kavo_p2p_rtc_frame_list_create(100, packets, min_free, 1500))
    {
    }
    ~ListFixture() { kavo_p2p_rtc_frame_list_destroy(list); }
    // Makes and queues one frame; a NAL unit of up to 1191 bytes takes one block. Null means
    // either that the pool had no room or that the list refused the frame.
    kavo_p2p_rtc_packetized_frame *push(uint64_t pts_ms, size_t nal_size = 100)
    {
        Bytes au;
        append_nal(&au, 0x41, nal_size);
        kavo_p2p_rtc_packetized_frame *f = packetize(kavo_p2p_rtc_frame_list_pool(list), au, pts_ms * 1000);
        if (f && kavo_p2p_rtc_frame_list_append(list, f) != 0) {
            // A refused append leaves the frame with the caller, so it has to be destroyed here or
            // its blocks would never return.
            kavo_p2p_rtc_packetized_frame_destroy(list, f);
            return nullptr;
        }
        return f;
    }
    // Empties the list while reading it: the frames are popped, which hands them to this function,
    // and destroyed. A second call returns nothing, and any check of the remaining frames has to
    // come first.
    std::vector<uint64_t> pts()
    {
        std::vector<uint64_t> out;
        kavo_p2p_rtc_packetized_frame *f = nullptr;
        std::vector<kavo_p2p_rtc_packetized_frame *> popped;
        while (kavo_p2p_rtc_frame_list_pop(list, &f) == 0 && f) {
            out.push_back(f->pts);
            popped.push_back(f);
        }
        for (auto *p : popped) {
            kavo_p2p_rtc_packetized_frame_destroy(list, p);
        }
        return out;
    }
};

TEST(FrameList, AgeAndFreeBlockLimitsDropOldestFirst)
{
    struct Case {
        const char *name;
        int packets;
        int min_free;
        std::vector<uint64_t> pts;
        size_t big_index;  // frame given 3 packets instead of 1 (or none)
        std::vector<uint64_t> kept;
    };
    // Age is counted back from the newest pts, and reaching the limit is enough: with 5000 as the
    // newest, 3000 is 2000 old and goes. In the third case the frames use 3 + 1 + 1 + 1 of 8
    // blocks and leave 2 free. Dropping the first gives 5, the next 6, and there it stops. In the
    // last case 5 free blocks can never be had from 4, so even the newest frame is dropped.
    const Case cases[] = {
        {"ages 2100 and 2000 dropped", 20, 0, {2900, 3000, 4000, 5000}, 99, {4000, 5000}},
        {"young frames kept", 20, 0, {4000, 4500, 5000}, 99, {4000, 4500, 5000}},
        {"too few free blocks", 8, 6, {4000, 4100, 4200, 4300}, 0, {4200, 4300}},
        {"enough free blocks", 8, 2, {4000, 4100, 4200, 4300}, 1, {4000, 4100, 4200, 4300}},
        {"the newest alone may go", 4, 5, {4000}, 99, {}},
    };
    for (const Case &c : cases) {
        ListFixture fx(c.packets, c.min_free);
        for (size_t i = 0; i < c.pts.size(); ++i) {
            // An index of 99 lies past the end of each list, so such a case has no big frame. 3000
            // bytes make three packets.
            ASSERT_NE(fx.push(c.pts[i], i == c.big_index ? 3000 : 100), nullptr) << c.name;
        }
        kavo_p2p_rtc_frame_list_check_limit(fx.list, 2000);
        kavo_p2p_rtc_packetized_frame *cursor = kavo_p2p_rtc_frame_list_cursor(fx.list);
        kavo_p2p_rtc_packetized_frame *first = kavo_p2p_rtc_frame_list_first(fx.list);
        // Nothing has been sent yet, so the cursor must follow the oldest frame as those before it
        // are dropped.
        EXPECT_EQ(cursor, first) << c.name;
        // This drains the list, which is why the free count after it can expect the full pool.
        EXPECT_EQ(fx.pts(), c.kept) << c.name;
        EXPECT_EQ(kavo_p2p_memory_pool_free_count(kavo_p2p_rtc_frame_list_pool(fx.list)),
                  static_cast<size_t>(c.packets))
            << c.name;
    }
}

TEST(FrameList, CursorAdvancesAndSurvivesDrops)
{
    ListFixture fx(20);
    for (uint64_t pts : {1000, 1100, 1200, 4000}) {
        ASSERT_NE(fx.push(pts), nullptr);
    }
    // Frame numbers start at 1 and stay with their frame: after three drops the one at the cursor
    // still has number 4.
    EXPECT_EQ(kavo_p2p_rtc_frame_list_cursor(fx.list)->frame_number, 1u);
    kavo_p2p_rtc_frame_list_advance(fx.list);
    EXPECT_EQ(kavo_p2p_rtc_frame_list_cursor(fx.list)->pts, 1100u);
    // Dropping the first three (ages 3000, 2900, 2800) moves the cursor that
    // stood on a dropped frame to the oldest one kept.
    kavo_p2p_rtc_frame_list_check_limit(fx.list, 2000);
    ASSERT_NE(kavo_p2p_rtc_frame_list_cursor(fx.list), nullptr);
    EXPECT_EQ(kavo_p2p_rtc_frame_list_cursor(fx.list)->pts, 4000u);
    EXPECT_EQ(kavo_p2p_rtc_frame_list_cursor(fx.list)->frame_number, 4u);
    // Stepping past the last frame leaves the cursor null although that frame is still in the
    // list.
    kavo_p2p_rtc_frame_list_advance(fx.list);
    EXPECT_EQ(kavo_p2p_rtc_frame_list_cursor(fx.list), nullptr);
    // A frame appended after all were sent becomes the cursor.
    ASSERT_NE(fx.push(4100), nullptr);
    EXPECT_EQ(kavo_p2p_rtc_frame_list_cursor(fx.list)->pts, 4100u);
}

TEST(FrameList, IndexSlotsCollisionsAndDestroyedFrames)
{
    struct Size {
        int packets;
        size_t slots;
    };
    // The slot count is the packet count rounded up to a power of two, so 3 gives 4 and 9 gives
    // 16. Above 4096 it falls to a single slot.
    const Size sizes[] = {{1, 1}, {2, 2}, {3, 4}, {8, 8}, {9, 16}, {4096, 4096}, {4097, 1}};
    for (const Size &s : sizes) {
        kavo_p2p_rtc_frame_list *l = kavo_p2p_rtc_frame_list_create(1, s.packets, 0, 200);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(kavo_p2p_rtc_frame_list_index_size(l), s.slots) << s.packets;
        kavo_p2p_rtc_frame_list_destroy(l);
    }

    ListFixture fx(8);
    kavo_p2p_rtc_packetized_frame *a = fx.push(1000);
    kavo_p2p_rtc_packetized_frame *b = fx.push(1040);
    ASSERT_TRUE(a && b);
    kavo_p2p_rtc_packet *pa = kavo_p2p_rtc_packetized_frame_first_packet(a);
    kavo_p2p_rtc_packet *pb = kavo_p2p_rtc_packetized_frame_first_packet(b);
    kavo_p2p_rtc_packet *found = nullptr;
    ASSERT_EQ(kavo_p2p_rtc_frame_list_index_packet(fx.list, 3, pa), 0);
    ASSERT_EQ(kavo_p2p_rtc_frame_list_find_packet(fx.list, 3, &found), 0);
    EXPECT_EQ(found, pa);
    // With 8 slots the numbers 3 and 11 share slot 3, so the later entry pushes out the earlier
    // one.
    ASSERT_EQ(kavo_p2p_rtc_frame_list_index_packet(fx.list, 11, pb), 0);
    EXPECT_EQ(kavo_p2p_rtc_frame_list_find_packet(fx.list, 3, &found), -1);
    ASSERT_EQ(kavo_p2p_rtc_frame_list_find_packet(fx.list, 11, &found), 0);
    EXPECT_EQ(found, pb);
    // 19 falls on the same slot, which now holds 11. The stored number is compared as well, so the
    // lookup fails instead of returning the wrong packet.
    EXPECT_EQ(kavo_p2p_rtc_frame_list_find_packet(fx.list, 19, &found), -1);
    // Once its frame is gone a packet can no longer be found: the block may
    // already carry another frame.
    kavo_p2p_rtc_frame_list_check_limit(fx.list, 40);
    EXPECT_EQ(kavo_p2p_rtc_frame_list_first(fx.list), b);
    kavo_p2p_rtc_frame_list_check_limit(fx.list, 0);
    EXPECT_EQ(kavo_p2p_rtc_frame_list_first(fx.list), nullptr);
    EXPECT_EQ(kavo_p2p_rtc_frame_list_find_packet(fx.list, 11, &found), -1);
    EXPECT_EQ(kavo_p2p_rtc_frame_list_index_packet(fx.list, 1, nullptr), -1);
}

TEST(FrameList, ClosedListsRefuseAndStayUnchanged)
{
    ListFixture fx(8);
    ASSERT_NE(fx.push(1000), nullptr);
    EXPECT_EQ(kavo_p2p_rtc_frame_list_is_closed(fx.list), 0);
    kavo_p2p_rtc_frame_list_close(fx.list);
    // The call answers 0 for an open list and -1 for a closed one, so the result is not a plain
    // true or false.
    EXPECT_EQ(kavo_p2p_rtc_frame_list_is_closed(fx.list), -1);
    // The append is refused and push() destroys the frame, so the later count of 7 free blocks out
    // of 8 covers only the frame queued before the close.
    EXPECT_EQ(fx.push(1040), nullptr);
    kavo_p2p_rtc_packetized_frame *first = kavo_p2p_rtc_frame_list_first(fx.list);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->pts, 1000u);
    kavo_p2p_rtc_packetized_frame *out = nullptr;
    // A closed list hands nothing out, though the frame is still there to look at. It is freed
    // when the fixture destroys the list.
    EXPECT_EQ(kavo_p2p_rtc_frame_list_pop(fx.list, &out), -1);
    EXPECT_EQ(kavo_p2p_memory_pool_free_count(kavo_p2p_rtc_frame_list_pool(fx.list)), 7u);

    kavo_p2p_rtc_packet_list *pl = kavo_p2p_rtc_packet_list_create(4, 500);
    ASSERT_NE(pl, nullptr);
    kavo_p2p_memory_pool *pool = kavo_p2p_rtc_packet_list_pool(pl);
    std::vector<kavo_p2p_rtc_packet *> made;
    for (int i = 0; i < 3; ++i) {
        kavo_p2p_rtc_packet *p = kavo_p2p_rtc_packet_alloc(pool, KAVO_P2P_RTC_PACKET_AUDIO, 160);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->marker, 1);
        made.push_back(p);
        EXPECT_EQ(kavo_p2p_rtc_packet_list_append(pl, p), 0);
    }
    EXPECT_EQ(kavo_p2p_rtc_packet_alloc(pool, KAVO_P2P_RTC_PACKET_AUDIO, 500), nullptr);  // too big for a block
    kavo_p2p_rtc_packet *p = nullptr;
    ASSERT_EQ(kavo_p2p_rtc_packet_list_pop(pl, &p), 0);
    // Packets leave in the order they came, and a popped packet belongs to the caller, who has to
    // free it.
    EXPECT_EQ(p, made[0]);
    kavo_p2p_rtc_packet_free(p);
    EXPECT_EQ(kavo_p2p_rtc_packet_list_count(pl), 2);
    kavo_p2p_rtc_packet_list_close(pl);
    kavo_p2p_rtc_packet *extra = kavo_p2p_rtc_packet_alloc(pool, KAVO_P2P_RTC_PACKET_AUDIO, 160);
    // As with frames, a refused packet stays with the caller.
    EXPECT_EQ(kavo_p2p_rtc_packet_list_append(pl, extra), -1);
    kavo_p2p_rtc_packet_free(extra);
    EXPECT_EQ(kavo_p2p_rtc_packet_list_pop(pl, &p), -1);
    // The failed pop must also clear the output, which until then still pointed to the packet
    // freed above.
    EXPECT_EQ(p, nullptr);
    // Destroying returns the queued packets; the pool's own check aborts otherwise.
    kavo_p2p_rtc_packet_list_destroy(pl);
}

TEST(FrameList, PusherAndWorkerShareTheList)
{
    // A 1500-byte NAL unit takes two blocks, so 400 frames need 800 while the pool has 64. Fifty
    // frames of 40 ms would fill the 2000 ms age limit with 100 blocks, so it is the demand for 8
    // free blocks that makes room first.
    ListFixture fx(64, 8);
    std::atomic<bool> done{false};
    std::atomic<int> pushed{0};
    std::thread pusher([&] {
        for (int i = 0; i < 400; ++i) {
            // A push can fail while the pool is empty. Such a frame is not counted, and the pusher
            // moves on to the next.
            if (fx.push(static_cast<uint64_t>(i) * 40, 1500)) {
                ++pushed;
            }
        }
        done = true;
    });
    uint64_t last_sent = 0;
    int sent = 0;
    // `done` has to be read before the cursor. Once it is true no more frames come, so an empty
    // cursor really means the end; the other way round, a last frame pushed between the two reads
    // could be missed.
    while (!done || kavo_p2p_rtc_frame_list_cursor(fx.list)) {
        kavo_p2p_rtc_frame_list_check_limit(fx.list, 2000);
        kavo_p2p_rtc_packetized_frame *f = kavo_p2p_rtc_frame_list_cursor(fx.list);
        if (!f) {
            std::this_thread::yield();
            continue;
        }
        // Numbers may skip, as dropped frames are never sent, but they may not repeat or go back.
        EXPECT_GT(f->frame_number, last_sent);
        last_sent = f->frame_number;
        ++sent;
        kavo_p2p_rtc_frame_list_advance(fx.list);
    }
    // The join comes before the totals are compared and the list is drained, so nothing is added
    // in between.
    pusher.join();
    EXPECT_GT(pushed.load(), 0);
    EXPECT_GT(sent, 0);
    EXPECT_LE(sent, pushed.load());
    fx.pts();
    EXPECT_EQ(kavo_p2p_memory_pool_free_count(kavo_p2p_rtc_frame_list_pool(fx.list)), 64u);
}

} // namespace
