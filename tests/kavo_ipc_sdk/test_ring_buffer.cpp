// Frame ring buffer: sizing, append, readers, lag, pre-record, anchors and
// resets, on a table with a fake clock and a counting sleep.
#include <cstring>

#include "kavo_ipc_ring_buffer.h"
#include "ring_buffer_fixture.h"
#include "uni_time.h"

using namespace ringtest;

// ------------------------------------------------------------------ init

struct InitCase {
    const char* name;
    uint32_t channel, bitrate, fps, seconds;
    bool initFirst;  // channel already initialised before the call
    int expect;
    // Null for rows that expect success, in which case the log is not searched.
    const char* message;
};

// googletest finds PrintTo by argument lookup and uses it in failure output; without it a row
// would be shown as raw bytes.
void PrintTo(const InitCase& k, std::ostream* os) { *os << k.name; }
class RingInit : public RingTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(RingInit, ChecksArgumentsInOrder)
{
    const InitCase& k = GetParam();
    if (k.initFirst) {
        // The first call uses valid arguments, so whatever the second call returns comes from the
        // row under test and not from this setup.
        ASSERT_EQ(0, rb->init(k.channel, 256, 25, 2, nullptr));
    }
    // Drops what the first init may have logged, so a match below can come from the second call
    // alone.
    clearLog();
    EXPECT_EQ(k.expect, rb->init(k.channel, k.bitrate, k.fps, k.seconds, nullptr));
    if (k.message != nullptr) {
        EXPECT_TRUE(logged(k.message)) << k.message;
    }
}

// The numeric rows sit on both sides of each limit: seconds 10 and 11, bitrate 2048 and 2049,
// channel 15 and 16. The two rows with initFirst set fix the order of the checks: fps 0 on an
// initialised channel gives -2, not -1, so arguments are judged before the state of the channel.
INSTANTIATE_TEST_SUITE_P(
    Table, RingInit,
    ::testing::Values(
        InitCase{"seconds0", 0, 1024, 20, 0, false, 0, nullptr},
        InitCase{"seconds10", 0, 1024, 20, 10, false, 0, nullptr},
        InitCase{"seconds11", 0, 1024, 20, 11, false, -2,
                 "max 10 seconds buffer for real-time consideration"},
        InitCase{"bitrate0", 1, 0, 25, 0, false, -2, "bitrate invalid for channel 1 [0]"},
        InitCase{"bitrate2048", 1, 2048, 25, 0, false, 0, nullptr},
        InitCase{"bitrate2049", 1, 2049, 25, 0, false, -2, "bitrate invalid for channel 1 [2049]"},
        InitCase{"fps0BeforeAlreadyInited", 0, 256, 0, 0, true, -2, "fps 0 invalid for channel 0"},
        InitCase{"alreadyInited", 0, 256, 25, 0, true, -1, "RingBuffer Channel:0 Already Inited"},
        InitCase{"channel15", 15, 125, 25, 0, false, 0, nullptr},
        InitCase{"channel16", 16, 256, 25, 0, false, -2, "Wrong buffer ring index channel:16"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RingTest, SecondsElevenLeavesChannelUsableForLaterInit)
{
    ASSERT_EQ(-2, rb->init(0, 1024, 20, 11, nullptr));
    EXPECT_EQ(0, rb->countInited());
    // The result is -1 (not initialised) and not -2 (bad argument): the refused init must leave
    // the channel as if it had not been called, or the second init would fail with -1 as well.
    EXPECT_EQ(-1, rb->append(0, reinterpret_cast<const uint8_t*>("x"), 1, E_VIDEO_I_FRAME, 0));
    ASSERT_EQ(0, rb->init(0, 1024, 20, 0, nullptr));
    EXPECT_EQ(10u * 1024 * 128, rb->poolSize(0));  // 0 seconds means 10
}

struct SizeCase {
    // Bitrate is in kbit/s, pool and maxFrame in bytes. The pool is bitrate x 128 x seconds and
    // there are fps x seconds nodes. The largest frame is one and a half seconds' worth, with the
    // half dropped before scaling: 125 x 3 / 2 = 187, and 187 x 128 = 23936, not 24000.
    uint32_t bitrate, fps, seconds, pool, maxFrame, nodes;
};
void PrintTo(const SizeCase& k, std::ostream* os)
{
    *os << k.bitrate << "kbps/" << k.fps << "fps/" << k.seconds << "s";
}
class RingSizes : public RingTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(RingSizes, FollowBitrateFpsAndSeconds)
{
    const SizeCase& k = GetParam();
    ASSERT_EQ(0, rb->init(0, k.bitrate, k.fps, k.seconds, nullptr));
    EXPECT_EQ(k.pool, rb->poolSize(0));
    // The getter takes no channel and answers for channel 0, which is why the table initialises
    // that one. It is signed because -1 reports that channel 0 is not initialised.
    EXPECT_EQ(static_cast<int>(k.maxFrame), rb->maxFrameSize());
    EXPECT_EQ(k.nodes, rb->nodeCount(0));
}

// With one second of buffer the largest allowed frame exceeds the pool: 393216 against 262144 in
// the last row. Such a size passes the frame limit yet has no place in the pool, so append has to
// check both.
INSTANTIATE_TEST_SUITE_P(Table, RingSizes,
                         ::testing::Values(SizeCase{1024, 20, 10, 1310720, 196608, 200},
                                           SizeCase{125, 25, 0, 160000, 23936, 250},
                                           SizeCase{1, 1, 2, 256, 128, 2},
                                           SizeCase{2048, 30, 1, 262144, 393216, 30}));

TEST_F(RingTest, CountInitedIgnoresChannelsEightToFifteen)
{
    EXPECT_EQ(-1, rb->maxFrameSize());
    EXPECT_TRUE(logged("RingBuffer Channel:0 Not Inited"));
    // Five channels are initialised, but 8, 9 and 15 are left out of the count, which leaves 1 and
    // 7.
    for (uint32_t ch : {1u, 7u, 8u, 9u, 15u}) ASSERT_EQ(0, rb->init(ch, 64, 10, 2, nullptr));
    EXPECT_EQ(2, rb->countInited());
    EXPECT_EQ(-1, rb->maxFrameSize());  // channel 0 still not initialised
}

// ---------------------------------------------------------------- append

TEST_F(RingTest, FrameOfExactlyMaxSizeIsTakenOneMoreIsRefusedUnchanged)
{
    ASSERT_EQ(0, rb->init(0, 64, 10, 10, nullptr));
    const uint32_t max = static_cast<uint32_t>(rb->maxFrameSize());
    ASSERT_EQ(64u * 192u, max);
    // One byte longer than the limit, so the append that is refused still points at memory of the
    // full length it claims.
    std::vector<uint8_t> big(max + 1, 0xAB);
    ASSERT_EQ(0, rb->append(0, big.data(), max, E_VIDEO_I_FRAME, 1));
    // Head and sequence number are taken before the refused append; if either moved, readers would
    // be sent to a node that holds no new frame.
    const uint32_t head = rb->headIndex(0), seq = rb->seqCounter(0);
    clearLog();
    EXPECT_EQ(-2, rb->append(0, big.data(), max + 1, E_VIDEO_I_FRAME, 2));
    EXPECT_TRUE(logged("data over size:12289>12288"));
    EXPECT_EQ(head, rb->headIndex(0));
    EXPECT_EQ(seq, rb->seqCounter(0));
}

TEST_F(RingTest, AppendOnBadOrUninitialisedChannelIsRefused)
{
    const uint8_t b[4] = {1, 2, 3, 4};
    // An index outside the table gives -2, a valid index without init gives -1. Callers can tell
    // the two apart by the return value.
    EXPECT_EQ(-2, rb->append(16, b, 4, E_VIDEO_I_FRAME, 0));
    EXPECT_TRUE(logged("Wrong buffer ring index channel:16"));
    EXPECT_EQ(-1, rb->append(3, b, 4, E_VIDEO_I_FRAME, 0));
    EXPECT_TRUE(logged("RingBuffer Channel:3 Not Inited"));
    ASSERT_EQ(0, rb->init(8, 8, 10, 1, nullptr));  // channel 8 takes init and append
    EXPECT_EQ(0, rb->append(8, b, 4, E_VIDEO_I_FRAME, 0));
}

TEST_F(RingTest, FrameIsNeverSplitAndOneEndingAtPoolEndGoesToStart)
{
    ASSERT_EQ(0, rb->init(9, 8, 10, 1, nullptr));  // pool 1024, max 1536
    ASSERT_EQ(1024u, rb->poolSize(9));
    const uint8_t* pool = rb->pool(9);
    struct Step {
        uint32_t size;
        uint32_t offset;
    };
    // 1000 at 0; 24 would end exactly at 1024 -> start; 999 at 24 ends at
    // 1023; 1 more would end exactly at 1024 -> start; 1022 at 1; 2 would
    // pass the end -> start.
    const Step steps[] = {{1000, 0}, {24, 0}, {999, 24}, {1, 0}, {1022, 1}, {2, 0}};
    for (const Step& st : steps) {
        // The fill byte is the low byte of the size, such as 1000 giving 232 and 999 giving 231.
        // It differs for every step, so bytes left from an earlier frame would fail the compare.
        std::vector<uint8_t> b(st.size, static_cast<uint8_t>(st.size));
        ASSERT_EQ(0, rb->append(9, b.data(), st.size, E_AUDIO_FRAME, 0));
        // Each step overwrites most of a pool smaller than the largest frame, so the lag rule
        // could interfere with an ordinary read. Making the reader new first keeps this test about
        // placement.
        rb->cleanUserState(9, 0);
        ring_buffer_node_t* n = rb->getAudio(9, 0, 0);  // a new reader takes the head
        ASSERT_NE(nullptr, n);
        EXPECT_EQ(st.size, n->size);
        EXPECT_EQ(st.offset, static_cast<uint32_t>(n->data - pool)) << "size " << st.size;
        EXPECT_EQ(0, std::memcmp(n->data, b.data(), st.size));
    }
}

TEST_F(RingTest, SecondsOneRefusesFrameBetweenPoolAndMaxSizeUnchanged)
{
    ASSERT_EQ(0, rb->init(0, 8, 10, 1, nullptr));  // pool 1024, max 1536
    put(0, E_VIDEO_I_FRAME, 10);
    const uint32_t head = rb->headIndex(0), seq = rb->seqCounter(0);
    std::vector<uint8_t> b(1536, 0);
    clearLog();
    // 1025 bytes are under the frame limit of 1536 but over the pool of 1024, so this fails later
    // than an oversized frame does and gives -1 instead of -2.
    EXPECT_EQ(-1, rb->append(0, b.data(), 1025, E_VIDEO_PB_FRAME, 0));
    EXPECT_TRUE(logged("Fail to get 1025 size from pool(1024) channel:0"));
    EXPECT_TRUE(logged("cannot get data write pos"));
    EXPECT_EQ(head, rb->headIndex(0));
    EXPECT_EQ(seq, rb->seqCounter(0));
    // A frame that would reach the end of the pool is moved to offset 0, and from there 1024 bytes
    // are accepted although they end exactly at the pool's end. The refusal above has left the
    // channel usable.
    EXPECT_EQ(0, rb->append(0, b.data(), 1024, E_VIDEO_PB_FRAME, 0));  // the whole pool fits
}

TEST_F(RingTest, SequenceNumberWrapsToOneNeverZero)
{
    ASSERT_EQ(0, rb->init(9, 125, 25, 0, nullptr));
    put(9, E_AUDIO_FRAME);
    // Places the counter two steps before the wrap: the next append gets 0xFFFFFFFF, and the one
    // after it would get 0 but gets 1.
    rb->setSeqCounterForTest(9, 0xFFFFFFFEu);
    put(9, E_AUDIO_FRAME);
    EXPECT_EQ(0xFFFFFFFFu, rb->seqCounter(9));
    put(9, E_AUDIO_FRAME);
    EXPECT_EQ(1u, rb->seqCounter(9));
    ring_buffer_node_t* n = rb->getAudio(9, 0, 0);  // new reader: newest frame
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(1u, n->seqNo);
}

TEST_F(RingTest, NodeRecordsWhatWasAppended)
{
    ASSERT_EQ(0, rb->init(0, 256, 25, 0, nullptr));
    // A time too large for 32 bits, so a timestamp cut to that width on its way into the node
    // would show.
    g_nowMs = 1700000123456LL;
    const uint8_t payload[5] = {0, 0, 0, 1, 0x40};
    ASSERT_EQ(0, rb->append(0, payload, 5, E_VIDEO_I_FRAME, 987654321ull));
    ring_buffer_node_t* n = rb->getVideo(0, 3, 0);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(E_VIDEO_I_FRAME, n->type);
    EXPECT_EQ(5u, n->size);
    EXPECT_EQ(0, std::memcmp(n->data, payload, 5));
    // The pts is the caller's value stored as given, while the timestamp comes from the clock at
    // append; the two differ here so that a mix-up is seen.
    EXPECT_EQ(987654321ull, n->pts);
    EXPECT_EQ(1700000123456ull, n->timestamp);
    EXPECT_EQ(1u, n->seqNo);
    EXPECT_EQ(n->index, rb->headIndex(0));
    EXPECT_GE(n->syncSeq, 1u);
}

// ------------------------------------------------------------ new readers

struct NewReaderCase {
    const char* name;
    int pFramesAfterI;  // P frames appended after the last I frame
    bool expectIFrame;  // the first get starts on that I frame
};
void PrintTo(const NewReaderCase& k, std::ostream* os) { *os << k.name; }
class RingNewReader : public RingTest, public ::testing::WithParamInterface<NewReaderCase> {};

TEST_P(RingNewReader, StartsOnKeyFrameInReachElseAsksOnceAndWaits)
{
    const NewReaderCase& k = GetParam();
    // The buffer holds 100 frames, far more than the reach of 30, so a key frame that is not found
    // was out of reach and not overwritten.
    ASSERT_EQ(0, rb->init(0, 512, 10, 10, countRequest));  // reach 3 x fps = 30
    put(0, E_VIDEO_I_FRAME);
    const uint32_t iSeq = rb->seqCounter(0);
    feed(0, k.pFramesAfterI, 100, 0);
    ring_buffer_node_t* n = rb->getVideo(0, 5, 0);
    if (k.expectIFrame) {
        ASSERT_NE(nullptr, n);
        EXPECT_EQ(E_VIDEO_I_FRAME, n->type);
        EXPECT_EQ(iSeq, n->seqNo);
        EXPECT_EQ(0, g_iframeRequests.load());
        // The frames after it follow in order.
        ring_buffer_node_t* p = rb->getVideo(0, 5, 0);
        // With no P frame after the key frame the reader has caught up and there is nothing to
        // compare.
        if (k.pFramesAfterI > 0) {
            ASSERT_NE(nullptr, p);
            EXPECT_EQ(iSeq + 1, p->seqNo);
        }
        return;
    }
    // No key frame in reach: one request, then a bounded wait gives null.
    EXPECT_EQ(nullptr, n);
    EXPECT_EQ(1, g_iframeRequests.load());
    EXPECT_EQ(0, g_lastRequestChannel.load());
    // The sleep is a fake that adds up the requested time, so the wait is measured exactly and the
    // test does not take that long. The lower bound shows that the getter did wait, the upper one
    // that it gave up.
    EXPECT_GE(g_sleptMs.load(), kavo::RingBufferTable::kWaitBudgetMs);
    EXPECT_LE(g_sleptMs.load(), kavo::RingBufferTable::kWaitBudgetMs + 20);
    EXPECT_EQ(nullptr, rb->getVideo(0, 5, 0));  // still waiting, no second request
    EXPECT_EQ(1, g_iframeRequests.load());
    // The reader is still waiting for its start, so the next key frame is where it begins; the P
    // frames buffered before it are not delivered.
    put(0, E_VIDEO_I_FRAME);
    n = rb->getVideo(0, 5, 0);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(rb->seqCounter(0), n->seqNo);
    EXPECT_EQ(E_VIDEO_I_FRAME, n->type);
}

// The reach counts the head as the first frame. With 29 P frames after it the key frame is the
// 30th and is found; with 30 it is the 31st and is not.
INSTANTIATE_TEST_SUITE_P(Table, RingNewReader,
                         ::testing::Values(NewReaderCase{"headIsKeyFrame", 0, true},
                                           NewReaderCase{"keyFrameTwentyNineBack", 28, true},
                                           NewReaderCase{"keyFrameThirtyBack", 29, true},
                                           NewReaderCase{"keyFrameThirtyOneBack", 30, false},
                                           NewReaderCase{"keyFrameFarBack", 60, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RingTest, NewReaderWithoutCallbackStillWaitsBounded)
{
    ASSERT_EQ(0, rb->init(1, 256, 25, 0, nullptr));
    feed(1, 3, 50, 0);
    // With no key frame buffered the getter comes to the point where it would request one; the
    // null callback has to be skipped there, and the wait still ends.
    EXPECT_EQ(nullptr, rb->getVideo(1, 0, 0));
    EXPECT_LE(g_sleptMs.load(), kavo::RingBufferTable::kWaitBudgetMs + 20);
}

TEST_F(RingTest, CleanUserStateAndBufferKeepsNewReadersOffBufferedFrames)
{
    ASSERT_EQ(0, rb->init(0, 512, 10, 10, countRequest));
    feed(0, 20, 100, 5);  // I frames every 5, last frame a P frame
    // A key frame at the head is what a new reader would take at once, so the null after the reset
    // can only be due to the reset.
    put(0, E_VIDEO_I_FRAME);
    // Shows that a pre-record start exists before the reset, which gives the null after it a
    // meaning.
    ASSERT_NE(nullptr, rb->findPreVideo(0, 10));
    rb->cleanUserState(0, 5);
    rb->cleanUserStateAndBuffer(0, 5);
    EXPECT_EQ(nullptr, rb->findPreVideo(0, 10));
    EXPECT_EQ(nullptr, rb->getVideo(0, 5, 0));
    EXPECT_EQ(1, g_iframeRequests.load());
    put(0, E_VIDEO_PB_FRAME);
    EXPECT_EQ(nullptr, rb->getVideo(0, 5, 0));  // a P frame is no start
    put(0, E_VIDEO_I_FRAME);
    ring_buffer_node_t* n = rb->getVideo(0, 5, 0);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(rb->seqCounter(0), n->seqNo);
}

TEST_F(RingTest, BufferResetDoesNotMakeReadingReaderSkip)
{
    ASSERT_EQ(0, rb->init(0, 512, 10, 10, nullptr));
    put(0, E_VIDEO_I_FRAME);
    feed(0, 3, 100, 0);
    ASSERT_NE(nullptr, rb->getVideo(0, 0, 0));  // on the I frame
    ASSERT_NE(nullptr, rb->getVideo(0, 0, 0));
    // The reader has read seq 1 and 2 of 4. The reset hides the buffered frames from new readers
    // and from pre-record searches, but a reader already under way goes on to 3 and 4 without a
    // gap.
    rb->cleanUserStateAndBuffer(0, 5);          // another slot's reset
    ring_buffer_node_t* n = rb->getVideo(0, 0, 0);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(3u, n->seqNo);
    n = rb->getVideo(0, 0, 0);  // the invalidated head, bytes intact
    ASSERT_NE(nullptr, n);
    // The reset must leave the type of the invalidated node alone, as a reader still on its way
    // there uses it.
    EXPECT_EQ(E_VIDEO_PB_FRAME, n->type);
    EXPECT_EQ(nullptr, rb->getVideo(0, 0, 0));  // caught up
    put(0, E_VIDEO_PB_FRAME);
    n = rb->getVideo(0, 0, 0);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(5u, n->seqNo);
}

TEST_F(RingTest, RetryReturnsTheSameFrameAgain)
{
    ASSERT_EQ(0, rb->init(0, 512, 10, 10, nullptr));
    put(0, E_VIDEO_I_FRAME);
    feed(0, 2, 100, 0);
    ring_buffer_node_t* a = rb->getVideo(0, 1, 0);
    ring_buffer_node_t* b = rb->getVideo(0, 1, 0);
    // A non-zero last argument asks for a retry: the getter returns the current node without
    // stepping forward. The same pointer is expected, not just equal content.
    ring_buffer_node_t* again = rb->getVideo(0, 1, 1);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(b, again);
    EXPECT_EQ(a->seqNo + 1, b->seqNo);
    // The stored position stays on the repeated frame, so a later ordinary get would continue with
    // the one after it.
    EXPECT_EQ(rb->userInfo(0, 1)->seqNo, b->seqNo);
}

// -------------------------------------------------------------------- lag

TEST_F(RingTest, ReaderBehindBySequenceSkipsToNewestKeyFrame)
{
    // 10 fps x 10 s: more than 100 - 5 = 95 frames behind is too much.
    ASSERT_EQ(0, rb->init(0, 512, 10, 10, nullptr));
    // Frames of 10 bytes keep the pool out of this test: 98 of them fill 980 bytes of 655360, so
    // the lag seen here comes from the sequence distance alone.
    put(0, E_VIDEO_I_FRAME, 10);
    ASSERT_NE(nullptr, rb->getVideo(0, 0, 0));  // reader on seq 1
    feed(0, 95, 10, 0);                          // head seq 96: 95 behind
    EXPECT_EQ(0, rb->ifDelay(0, 0));
    put(0, E_VIDEO_PB_FRAME, 10);  // 96 behind
    EXPECT_EQ(1, rb->ifDelay(0, 0));
    // With a key frame at the head the skip can end at once. The reader goes from seq 1 to seq 98
    // and the frames between are lost to it.
    put(0, E_VIDEO_I_FRAME, 10);
    const uint32_t iSeq = rb->seqCounter(0);
    clearLog();
    ring_buffer_node_t* n = rb->getVideo(0, 0, 0);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(iSeq, n->seqNo);
    EXPECT_EQ(E_VIDEO_I_FRAME, n->type);
    EXPECT_TRUE(logged("delay too much(seqNo:1->98)"));
    EXPECT_TRUE(logged("skip to latest I frame"));
}

TEST_F(RingTest, ReaderNearWriterInPoolIsMovedAndSkipWaitIsBounded)
{
    // 8 kbit/s x 10 s: pool 10240 bytes, max frame 1536, 100 nodes.
    ASSERT_EQ(0, rb->init(0, 8, 10, 10, nullptr));
    put(0, E_VIDEO_I_FRAME, 1000);              // at 0
    ASSERT_NE(nullptr, rb->getVideo(0, 0, 0));  // reader's frame at 0
    feed(0, 7, 1000, 0);                         // writer ends at 8000
    // A largest frame would still fit behind the writer: 8000 + 1536 = 9536, under 10240. After
    // the next append it is 9000 + 1536 = 10536, which passes the end and would start at 0. The
    // reader is just 8 frames behind then, so the sequence rule plays no part.
    EXPECT_EQ(0, rb->ifDelay(0, 0));
    put(0, E_VIDEO_PB_FRAME, 1000);  // ends at 9000: a max frame would wrap onto 0
    EXPECT_EQ(1, rb->ifDelay(0, 0));
    // Head is a P frame: the skip waits a bounded time and gives nothing,
    // and does not hand out a P frame on the next call either.
    g_sleptMs = 0;
    EXPECT_EQ(nullptr, rb->getVideo(0, 0, 0));
    EXPECT_LE(g_sleptMs.load(), kavo::RingBufferTable::kWaitBudgetMs + 10);
    put(0, E_VIDEO_PB_FRAME, 100);
    // The failed skip leaves the reader waiting for a key frame. Had it gone back to ordinary
    // reading, this P frame would be returned and the stream would resume in the middle of a
    // group.
    EXPECT_EQ(nullptr, rb->getVideo(0, 0, 0));
    put(0, E_VIDEO_I_FRAME, 100);
    ring_buffer_node_t* n = rb->getVideo(0, 0, 0);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(E_VIDEO_I_FRAME, n->type);
    EXPECT_EQ(rb->seqCounter(0), n->seqNo);
    n = rb->getVideo(0, 0, 0);
    EXPECT_EQ(nullptr, n);  // caught up
}

TEST_F(RingTest, ReaderAheadOfWriterByLessThanMaxFrameIsMoved)
{
    // Traced by the placement rule, the 1100 byte key frame runs from 9000 to 10100, still inside
    // the pool, and the frame after it goes to 0. Eight more end at 9000, where the reader's frame
    // begins, so any further frame that fits there would overwrite it.
    ASSERT_EQ(0, rb->init(0, 8, 10, 10, nullptr));  // pool 10240, max 1536
    feed(0, 9, 1000, 0);                              // ends at 9000
    put(0, E_VIDEO_I_FRAME, 1100);                    // wraps: at 0..1100
    feed(0, 1, 1000, 0);                              // 1100..2100
    // Reader started on the last frame before the wrap? Place a reader on
    // the I frame at 0 and let the writer come round again.
    ASSERT_NE(nullptr, rb->getVideo(0, 2, 0));
    feed(0, 8, 1000, 0);  // ends at 10100: next frame wraps onto the reader
    EXPECT_EQ(1, rb->ifDelay(0, 2));
}

TEST_F(RingTest, PoolLappedFasterThanNodesIsSeenAsLag)
{
    // Frames far above the nominal rate: the pool wraps twice while the
    // node ring has not come round once. The reader must not read on.
    ASSERT_EQ(0, rb->init(0, 8, 10, 10, nullptr));  // pool 10240, 100 nodes
    put(0, E_VIDEO_I_FRAME, 1500);
    ASSERT_NE(nullptr, rb->getVideo(0, 0, 0));
    // Six frames of 1500 fit in one lap, so the 7th and the 13th were both written at 0, over the
    // reader's frame. The writer now stands at 4500, well clear of offset 0, and the reader is 14
    // frames behind of an allowed 95. Neither offset nor sequence shows the loss; the amount
    // written since does.
    feed(0, 14, 1500, 0);  // 21000 bytes later: the reader's bytes are gone
    EXPECT_EQ(1, rb->ifDelay(0, 0));
    put(0, E_VIDEO_I_FRAME, 10);
    ring_buffer_node_t* n = rb->getVideo(0, 0, 0);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(rb->seqCounter(0), n->seqNo);
}

TEST_F(RingTest, AudioReaderBehindJumpsToNewestFrame)
{
    // The margin is half a second of frames, rounded down: 50 - 25 / 2 = 38 here, and 100 - 10 / 2
    // = 95 for the video channel at 10 fps.
    ASSERT_EQ(0, rb->init(9, 125, 25, 2, nullptr));  // 50 nodes, lag > 38
    feed(9, 1, 100, 0, E_AUDIO_FRAME);
    ring_buffer_node_t* n = rb->getAudio(9, 0, 0);
    ASSERT_NE(nullptr, n);
    // 45 frames behind is over the limit of 38. Audio has no key frames, so the reader can go
    // straight to the head without waiting.
    feed(9, 45, 100, 0, E_AUDIO_FRAME);
    n = rb->getAudio(9, 0, 0);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(rb->seqCounter(9), n->seqNo);
    EXPECT_TRUE(logged("skip to latest audio frame"));
}

// ------------------------------------------------------------- pre-record

TEST_F(RingTest, PreRecordLimitIsFpsTimesSecondsLessOneLessTen)
{
    // The limit is fps x (seconds - 1) - 10, so 10 x 9 - 10 = 80. The test stores 99 frames in 100
    // nodes, which keeps seq 1 in the buffer.
    ASSERT_EQ(0, rb->init(0, 512, 10, 10, nullptr));  // L = 80
    ASSERT_EQ(0, rb->init(9, 125, 10, 10, nullptr));
    feed(0, 99, 50, 10);
    feed(9, 99, 50, 0, E_AUDIO_FRAME);
    clearLog();
    EXPECT_EQ(nullptr, rb->findPreVideo(0, 81));
    EXPECT_TRUE(logged("backward frame num too big 81 > 80 max"));
    EXPECT_EQ(nullptr, rb->findPreAudio(9, 81));
    // The audio text says "backwards" where the video text says "backward"; the checks match the
    // exact wording.
    EXPECT_TRUE(logged("backwards frame num too big 81 > 80 max"));
    ring_buffer_node_t* v = rb->findPreVideo(0, 80);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(E_VIDEO_I_FRAME, v->type);
    // Newest I frame at or beyond 80 frames back, but not past the limit.
    const uint32_t head = rb->seqCounter(0);
    // Video counts the head as the first frame back. The head is seq 99 with key frames at 1, 11,
    // 21 and so on, so the bounds leave just seq 21, which is 79 back by this count.
    EXPECT_LE(head - v->seqNo + 1, 80u);
    EXPECT_GE(head - v->seqNo + 1, 71u);
    ring_buffer_node_t* a = rb->findPreAudio(9, 80);
    ASSERT_NE(nullptr, a);
    // Audio counts steps from the head instead, so 80 back is seq 99 - 80 = 19.
    EXPECT_EQ(rb->seqCounter(9) - 80, a->seqNo);
}

TEST_F(RingTest, PreRecordWithOneSecondBufferIsRefusedNotUnbounded)
{
    ASSERT_EQ(0, rb->init(0, 512, 10, 1, nullptr));  // L = -10
    feed(0, 30, 50, 5);
    // The limit has to stay signed. As an unsigned number -10 would be huge and let any request
    // through; signed, even a request for 0 frames is over it.
    EXPECT_EQ(nullptr, rb->findPreVideo(0, 0));
    EXPECT_EQ(-1, rb->anchorUser(0, 0, 0, 0));
}

TEST_F(RingTest, VideoPreRecordStopsAtClockJump)
{
    ASSERT_EQ(0, rb->init(0, 512, 10, 10, nullptr));
    feed(0, 20, 50, 5);  // I frames at seq 1, 6, 11, 16
    // The fake clock counts milliseconds, so this is a jump of 10001 seconds between seq 20 and
    // seq 21.
    g_nowMs += 10001LL * 1000;
    feed(0, 10, 50, 5);  // I frames at seq 21, 26
    clearLog();
    ring_buffer_node_t* n = rb->findPreVideo(0, 60);
    ASSERT_NE(nullptr, n);
    // The search goes back from seq 30 and stops at the jump. It returns the oldest key frame it
    // passed on the way, 21 and not 26, because that is nearest to the 60 asked for.
    EXPECT_EQ(21u, n->seqNo);
    EXPECT_TRUE(logged("Channel:0, The timestamp is too old. Break"));
}

TEST_F(RingTest, AudioPreRecordAcrossClockJumpFallsBackToHead)
{
    ASSERT_EQ(0, rb->init(9, 125, 25, 0, nullptr));
    feed(9, 30, 50, 0, E_AUDIO_FRAME);
    g_nowMs += 20000LL * 1000;
    feed(9, 5, 50, 0, E_AUDIO_FRAME);
    clearLog();
    // 20 back from seq 35 is seq 15, on the far side of the jump. Audio then takes the head, seq
    // 35, and not the oldest frame after the jump, seq 31.
    ring_buffer_node_t* n = rb->findPreAudio(9, 20);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(rb->seqCounter(9), n->seqNo);
    EXPECT_TRUE(logged("Channel:9, The timestamp is too old, set to headIndex."));
}

TEST_F(RingTest, QuickStartAudioPreRecordStartsAtOldestFrame)
{
    ASSERT_EQ(0, rb->init(9, 125, 25, 0, nullptr));
    feed(9, 5, 50, 0, E_AUDIO_FRAME);
    // 100 is under the limit of 25 x 9 - 10 = 215, so the request is accepted although just 5
    // frames exist, and the search ends at the first of them.
    ring_buffer_node_t* n = rb->findPreAudio(9, 100);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(1u, n->seqNo);
}

TEST_F(RingTest, GetPreVideoPlacesReaderThenReadsOn)
{
    ASSERT_EQ(0, rb->init(0, 512, 10, 10, nullptr));
    feed(0, 30, 50, 10);  // I at 1, 11, 21
    ring_buffer_node_t* n = rb->getPreVideo(0, 1, 15);
    ASSERT_NE(nullptr, n);
    // Counted from the head at seq 30, key frame 21 is 10 back, too near for 15, and key frame 11
    // is 20 back, so 11 is taken.
    EXPECT_EQ(11u, n->seqNo);
    ring_buffer_node_t* next = rb->getVideo(0, 1, 0);
    ASSERT_NE(nullptr, next);
    // The node returned by getPreVideo counts as read, so the next get moves past it. After
    // anchorUser it is different: there the first get returns the anchored node itself.
    EXPECT_EQ(12u, next->seqNo);
}

// ----------------------------------------------------- anchors and sync

TEST_F(RingTest, AnchoredVideoThenSyncedAudioStartsAtOrAfterVideo)
{
    ASSERT_EQ(0, rb->init(0, 512, 10, 10, nullptr));
    ASSERT_EQ(0, rb->init(9, 125, 25, 0, nullptr));
    for (int i = 0; i < 60; ++i) {  // 2 audio frames per video frame
        put(0, i % 10 == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, 80);
        put(9, E_AUDIO_FRAME, 40);
        put(9, E_AUDIO_FRAME, 40);
    }
    ASSERT_EQ(0, rb->anchorUser(0, 0, 25, 0));
    ring_buffer_node_t* v = rb->getVideo(0, 0, 0);  // the anchored node itself
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(E_VIDEO_I_FRAME, v->type);
    // From the head at seq 60, key frame 41 is 20 back, short of 25, and 31 is 30 back.
    EXPECT_EQ(31u, v->seqNo);
    // The anchor was set on the video channel, but the same user index on an audio channel follows
    // it: the first audio get picks its start by syncSeq, which orders frames across channels.
    ring_buffer_node_t* a = rb->getAudio(9, 0, 0);
    ASSERT_NE(nullptr, a);
    EXPECT_GE(a->syncSeq, v->syncSeq);
    EXPECT_LE(a->syncSeq, v->syncSeq + 2);  // the first audio after it
    ring_buffer_node_t* a2 = rb->getAudio(9, 0, 0);
    ASSERT_NE(nullptr, a2);
    // The alignment applies to the first audio get; from there on the reader steps frame by frame.
    EXPECT_EQ(a->seqNo + 1, a2->seqNo);
}

TEST_F(RingTest, SyncWithNoAudioAfterAnchorWaitsForNextAudio)
{
    ASSERT_EQ(0, rb->init(0, 512, 10, 10, nullptr));
    ASSERT_EQ(0, rb->init(9, 125, 25, 0, nullptr));
    // The audio goes in before any video, so all five frames have a lower syncSeq than the anchor.
    // Without an anchor a new audio reader would take the fifth.
    feed(9, 5, 40, 0, E_AUDIO_FRAME);
    put(0, E_VIDEO_I_FRAME, 80);
    feed(0, 20, 80, 0);
    ASSERT_EQ(0, rb->anchorUser(0, 0, 15, 0));
    ring_buffer_node_t* v = rb->getVideo(0, 0, 0);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(nullptr, rb->getAudio(9, 0, 0));  // every buffered audio is older
    put(9, E_AUDIO_FRAME, 40);
    ring_buffer_node_t* a = rb->getAudio(9, 0, 0);
    ASSERT_NE(nullptr, a);
    EXPECT_GE(a->syncSeq, v->syncSeq);
}

TEST_F(RingTest, AnchorKeepAfterLastNeverGoesBack)
{
    ASSERT_EQ(0, rb->init(0, 512, 10, 10, nullptr));
    feed(0, 40, 50, 10);  // I at 1, 11, 21, 31
    // Key frame 11 is 30 back from seq 40, so 35 back leads to seq 1.
    ASSERT_EQ(0, rb->anchorUser(0, 0, 35, 0));
    ring_buffer_node_t* n = rb->getVideo(0, 0, 0);
    ASSERT_EQ(1u, n->seqNo);
    for (int i = 0; i < 14; ++i) n = rb->getVideo(0, 0, 0);
    ASSERT_EQ(15u, n->seqNo);
    // 35 back would be seq 1 again: with keep-after-last the next I frame
    // after what was read is taken instead.
    ASSERT_EQ(0, rb->anchorUser(0, 0, 35, 1));
    n = rb->getVideo(0, 0, 0);
    ASSERT_NE(nullptr, n);
    // The reader was on 15, so the next key frame is 21. The distance of 35 no longer decides the
    // start.
    EXPECT_EQ(21u, n->seqNo);
    // Nothing newer of that kind: the wait is bounded and the anchor fails.
    for (int i = 0; i < 19; ++i) n = rb->getVideo(0, 0, 0);
    ASSERT_EQ(40u, n->seqNo);
    g_sleptMs = 0;
    EXPECT_EQ(-1, rb->anchorUser(0, 0, 35, 1));
    EXPECT_LE(g_sleptMs.load(), kavo::RingBufferTable::kWaitBudgetMs + 20);
}

TEST_F(RingTest, NextTargetFrameWaitIsBoundedAndResumes)
{
    ASSERT_EQ(0, rb->init(0, 512, 10, 10, nullptr));
    feed(0, 5, 50, 10);
    ASSERT_NE(nullptr, rb->getVideo(0, 4, 0));
    // The reader stands on seq 1 and the four frames after it are P frames, so the wait runs out.
    EXPECT_EQ(nullptr, rb->getNextTarget(0, 4, 1, E_VIDEO_I_FRAME));
    EXPECT_GE(g_sleptMs.load(), kavo::RingBufferTable::kWaitBudgetMs);
    feed(0, 3, 50, 0);
    put(0, E_VIDEO_I_FRAME);
    ring_buffer_node_t* n = rb->getNextTarget(0, 4, 1, E_VIDEO_I_FRAME);
    ASSERT_NE(nullptr, n);
    // The failed wait did not cost the reader its place: the search goes on over the new P frames
    // 6 to 8 and finds the key frame at 9.
    EXPECT_EQ(9u, n->seqNo);
    EXPECT_EQ(nullptr, rb->getNextTarget(16, 4, 1, E_VIDEO_I_FRAME));
    EXPECT_EQ(nullptr, rb->getNextTarget(3, 4, 1, E_VIDEO_I_FRAME));
}

TEST_F(RingTest, SyncAudioNeedsAnAnchor)
{
    EXPECT_EQ(-2, rb->syncAudioChannel(16));
    EXPECT_TRUE(logged("user index invalid 16"));
    // Index 3 is valid but has no anchor. The return value is -2 as for a bad index, so only the
    // log tells the two apart.
    EXPECT_EQ(-2, rb->syncAudioChannel(3));
    EXPECT_TRUE(logged("user didn't set g_userSyncSeq"));
}

TEST_F(RingTest, AnchorToNodePlacesReaderReading)
{
    ASSERT_EQ(0, rb->init(0, 512, 10, 10, nullptr));
    feed(0, 12, 50, 10);
    // findPreVideo returns a node without touching any reader, so the caller has to place one with
    // anchorUserToNode.
    ring_buffer_node_t* i2 = rb->findPreVideo(0, 1);
    ASSERT_NE(nullptr, i2);
    ASSERT_EQ(11u, i2->seqNo);
    rb->anchorUserToNode(0, 6, i2);
    rb->anchorUserToNode(0, 6, nullptr);  // ignored
    ring_buffer_node_t* n = rb->getVideo(0, 6, 0);
    ASSERT_NE(nullptr, n);
    // The anchored node counts as already delivered. The result also shows that the null anchor
    // before it left the position alone.
    EXPECT_EQ(12u, n->seqNo);
}

// ------------------------------------------------------------ bad inputs

struct BadReadCase {
    const char* name;
    bool video;
    uint32_t channel, user;
    const char* message;
    // Total time the refused call must sleep, compared exactly. A bad index returns at once; an
    // uninitialised channel costs 100 ms, which slows down a caller that polls.
    uint32_t sleepMs;
};
void PrintTo(const BadReadCase& k, std::ostream* os) { *os << k.name; }
class RingBadRead : public RingTest, public ::testing::WithParamInterface<BadReadCase> {};

TEST_P(RingBadRead, IsLoggedAndRefusedChannelUnchanged)
{
    const BadReadCase& k = GetParam();
    ASSERT_EQ(0, rb->init(0, 256, 25, 0, nullptr));
    ASSERT_EQ(0, rb->init(8, 256, 25, 0, nullptr));
    ASSERT_EQ(0, rb->init(9, 125, 25, 0, nullptr));
    put(0, E_VIDEO_I_FRAME);
    // Channel 8 is initialised and holds a key frame, and still both getters refuse it. The
    // refusal therefore comes from the index and not from an empty channel.
    put(8, E_VIDEO_I_FRAME);
    put(9, E_AUDIO_FRAME);
    clearLog();
    g_sleptMs = 0;
    ring_buffer_node_t* n = k.video ? rb->getVideo(k.channel, k.user, 0)
                                    : rb->getAudio(k.channel, k.user, 0);
    EXPECT_EQ(nullptr, n);
    EXPECT_TRUE(logged(k.message)) << k.message;
    EXPECT_EQ(k.sleepMs, g_sleptMs.load());
    EXPECT_EQ(1u, rb->seqCounter(0));
    EXPECT_EQ(1u, rb->seqCounter(9));
    // User 1 has not read before, so this get starts on the stored key frame and shows that the
    // refused call did no harm to the channel.
    ASSERT_NE(nullptr, rb->getVideo(0, 1, 0));  // the channel still serves
}

INSTANTIATE_TEST_SUITE_P(
    Table, RingBadRead,
    ::testing::Values(
        BadReadCase{"videoChannel16", true, 16, 0, "Wrong buffer ring index channel:16", 0},
        BadReadCase{"videoChannel8", true, 8, 0, "Wrong buffer ring index channel:8", 0},
        BadReadCase{"videoUser16", true, 0, 16, "user index invalid 16", 0},
        BadReadCase{"audioChannel8", false, 8, 0, "Wrong buffer ring index channel:8", 0},
        BadReadCase{"audioChannel16", false, 16, 0, "Wrong buffer ring index channel:16", 0},
        BadReadCase{"audioUser16", false, 9, 16, "user index invalid 16", 0},
        BadReadCase{"videoUninitialised", true, 2, 0, "RingBuffer Channel:2 Not Inited", 100},
        BadReadCase{"audioUninitialised", false, 10, 0, "RingBuffer Channel:10 Not Inited", 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RingTest, EmptyChannelGetterSleepsThenGivesNull)
{
    ASSERT_EQ(0, rb->init(0, 256, 25, 0, nullptr));
    ASSERT_EQ(0, rb->init(9, 125, 25, 0, nullptr));
    EXPECT_EQ(nullptr, rb->getVideo(0, 0, 0));
    // The sleep counter is not cleared in between, so the figures add up: 100 for each of the two
    // gets and 200 for the two searches.
    EXPECT_EQ(100u, g_sleptMs.load());
    EXPECT_EQ(nullptr, rb->getAudio(9, 0, 0));
    EXPECT_EQ(200u, g_sleptMs.load());
    EXPECT_EQ(nullptr, rb->findPreVideo(0, 1));
    EXPECT_EQ(nullptr, rb->findPreAudio(9, 1));
    EXPECT_EQ(400u, g_sleptMs.load());
    EXPECT_EQ(-2, rb->anchorUser(16, 0, 1, 0));
    EXPECT_EQ(-2, rb->anchorUser(0, 16, 1, 0));
    // Channel 8 is a valid index that was not initialised here, hence -1 and not -2. ifDelay
    // reports 0 for it, the same answer as for a reader that keeps up.
    EXPECT_EQ(-1, rb->anchorUser(8, 0, 1, 0));
    EXPECT_EQ(0, rb->ifDelay(8, 0));
}

TEST_F(RingTest, CleanUserStateMakesReaderNewAgain)
{
    ASSERT_EQ(0, rb->init(0, 256, 25, 0, nullptr));
    feed(0, 10, 50, 5);  // I at 1 and 6
    // 9 back from seq 10 passes key frame 6, which is 5 back, and lands on seq 1. That is away
    // from where a new reader starts, so the return to seq 6 below shows that the position was
    // dropped.
    ASSERT_NE(nullptr, rb->getPreVideo(0, 7, 9));
    EXPECT_EQ(RING_BUFFER_USER_READING, rb->userInfo(0, 7)->status);
    rb->cleanUserState(0, 7);
    EXPECT_EQ(RING_BUFFER_USER_NEW, rb->userInfo(0, 7)->status);
    EXPECT_EQ(0u, rb->userInfo(0, 7)->nodeIndex);
    ring_buffer_node_t* n = rb->getVideo(0, 7, 0);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(6u, n->seqNo);  // newest I frame again
    g_sleptMs = 0;
    rb->cleanUserState(3, 7);  // not initialised: logged, 100 ms
    EXPECT_EQ(100u, g_sleptMs.load());
    EXPECT_TRUE(logged("RingBuffer Channel:3 Not Inited"));
}

// The process-wide C functions run on the same code; one pass through them.
TEST(RingBufferApi, PublicFunctionsReachTheGlobalTable)
{
    // The global table is not reset here, so this -1, the init that follows and the count of 1
    // hold once per process. They depend on nothing else having initialised a channel before.
    EXPECT_EQ(-1, kavo_ipc_ring_buffer_get_max_frame_size());
    ASSERT_EQ(0, kavo_ipc_ring_buffer_init(0, 1024, 20, 0, nullptr));
    EXPECT_EQ(196608, kavo_ipc_ring_buffer_get_max_frame_size());
    EXPECT_EQ(1, kavo_ipc_ring_buffer_count_inited());
    const uint8_t key[6] = {0, 0, 0, 1, 0x40, 0x01};
    ASSERT_EQ(0, kavo_ipc_ring_buffer_append_data(0, key, 6, E_VIDEO_I_FRAME, 40000));
    ring_buffer_node_t* n = kavo_ipc_ring_buffer_get_video_frame(0, 15, 0);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(6u, n->size);
    const uint64_t now = static_cast<uint64_t>(uni_get_posix_time_ms());
    EXPECT_LE(n->timestamp, now);
    // This test checks the timestamp against the current time, so it allows the append to lie up
    // to 5 seconds back instead of expecting an exact value.
    EXPECT_GE(n->timestamp + 5000, now);
    EXPECT_EQ(nullptr, kavo_ipc_ring_buffer_get_video_frame(0, 15, 0));
    // The reader has taken the one stored frame and stands on the head, so it is not late.
    EXPECT_EQ(0, kavo_ipc_ring_buffer_if_delay(0, 15));
}
