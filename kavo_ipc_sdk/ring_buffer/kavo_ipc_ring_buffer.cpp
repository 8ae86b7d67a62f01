// Frame ring buffer: one byte pool and one ring of nodes per channel, one
// writer per channel, any number of lock-free readers.
//
// Publication: the writer marks the node it refills with seqNo 0, fills the
// fields and copies the bytes, then stores the new seqNo and headIndex with
// release; readers load headIndex with acquire. Nodes a reader looks at
// outside the published range (backward searches) are read as a seqlock:
// seqNo before and after the fields must agree.
//
// Overwrite detection: besides the node sequence numbers, every node keeps
// the linear position of its first byte (pool offset plus the pool size
// times the number of wraps before it). A reader's frame is safe while the
// worst-case end of the writer's next frame stays within one pool size of
// the frame's linear start. This also catches a pool that wrapped faster
// than the node ring (frames larger than the nominal bit rate).
//
// Every reader-side call publishes an acknowledgement word of its slot with
// release and the writer loads them with acquire before it reuses memory,
// so a reader's look at a frame is ordered before the writer overwrites it.
#include "ring_buffer_table.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "mem_pool.h"
#include "uni_log.h"
#include "uni_system.h"
#include "uni_time.h"

namespace kavo {

namespace {

// Sleep steps of the bounded waits. Each loop adds its step to a counter and gives up at
// kWaitBudgetMs, so the budget covers nominal sleep time and not the work in between.
constexpr uint32_t kNewReaderPollMs = 10;
constexpr uint32_t kSkipPollMs = 5;
constexpr uint32_t kTargetPollMs = 20;
constexpr uint32_t kNotReadySleepMs = 100;
// Nodes stamped further than this from the current time, for example before the wall clock was
// set, are not used as pre-record start points.
constexpr int64_t kMaxClockSkewSec = 10000;

// The shared fields are plain members of C structs, so these helpers reach them through the
// compiler's atomic builtins. Relaxed forms prevent torn values but order nothing; wherever other
// memory depends on the value, the acquire and release forms are needed.
template <class T>
T ld(const T& x)
{
    return __atomic_load_n(&x, __ATOMIC_RELAXED);
}
template <class T>
T ldAcq(const T& x)
{
    return __atomic_load_n(&x, __ATOMIC_ACQUIRE);
}
template <class T>
void st(T& x, T v)
{
    __atomic_store_n(&x, v, __ATOMIC_RELAXED);
}
template <class T>
void stRel(T& x, T v)
{
    __atomic_store_n(&x, v, __ATOMIC_RELEASE);
}

uint32_t ldType(const media_frame_type_t& t)
{
    return static_cast<uint32_t>(__atomic_load_n(&t, __ATOMIC_ACQUIRE));
}

int64_t secsApart(uint64_t tsMs, int64_t nowMs)
{
    // Converts to signed before subtracting, so a timestamp ahead of the clock does not wrap. Both
    // sides are cut to whole seconds: 5999 ms against 4000 ms is 1 second apart.
    int64_t d = static_cast<int64_t>(tsMs / 1000) - nowMs / 1000;
    return d < 0 ? -d : d;
}

}  // namespace

// Reader-slot state kept beside the public reader record.
struct UserSlot {
    uint32_t posSeq;       // seqNo of the node at nodeIndex when placed
    uint64_t posLinear;    // linear pool position of that node's bytes
    uint32_t iframeAsked;  // key frame requested during the current wait
    uint32_t skipping;     // waiting for the newest key frame after a lag
    // Its value is never examined. Only the pairing of the reader's release store with the acquire
    // load in append matters.
    std::atomic<uint32_t> ack;
};

// The raw pointers nodes, pool and nodeLinear are views of the memory owned by the unique_ptr
// members at the end, so both must be reset together. headIndex names the newest node, not the
// next one to fill, while tailOffset is where the next frame's bytes would start.
struct RingBufferTable::Channel {
    uint32_t inited;
    ring_buffer_node_t* nodes;
    uint32_t nodeCount;
    uint32_t fps;
    uint32_t bitrate;
    uint32_t headIndex;
    uint32_t lastIFrameIndex;
    uint32_t seqCounter;
    uint32_t seconds;
    uint32_t maxFrameSize;
    uint8_t* pool;
    uint32_t poolSize;
    uint32_t tailOffset;
    ring_buffer_request_iframe_cb requestIFrameCb;
    ring_buffer_user_info_t userInfo[RING_BUFFER_USER_NUM];

    uint64_t* nodeLinear;  // linear start of each node's bytes
    // Grows by poolSize each time the writer returns to offset 0. With a pool of 1000 bytes,
    // offset 300 in the third pass has linear position 2300.
    uint64_t passBase;     // linear position of the pool start, this pass
    uint64_t endLinear;    // linear end of the newest frame
    UserSlot users[RING_BUFFER_USER_NUM];
    std::unique_ptr<uint8_t, FreeDeleter> poolMem;
    std::unique_ptr<ring_buffer_node_t, FreeDeleter> nodeMem;
    std::unique_ptr<uint64_t, FreeDeleter> linearMem;
};

// Private copy of one node's fields, so that decisions are not made on memory the writer may be
// changing. It is consistent only if snapshot returned true.
struct RingBufferTable::NodeView {
    uint32_t index;
    uint32_t seqNo;
    uint32_t type;
    uint32_t size;
    uint32_t syncSeq;
    uint64_t timestamp;
    uint64_t linear;
};

// The blocks come from Malloc, so they have to go back through Free and not delete.
void RingBufferTable::FreeDeleter::operator()(void* p) const
{
    Free(p);
}

// The empty parentheses value-initialise the channels: inited starts at 0 and every call refuses a
// channel until init has run.
RingBufferTable::RingBufferTable(RingBufferEnv env)
    : env_(env), channels_(new Channel[RING_BUFFER_CHANNEL_NUM]())
{
    // 0 means that no video anchor is waiting to be matched by syncAudioChannel.
    for (auto& s : userSyncSeq_) s.store(0);
}

RingBufferTable::~RingBufferTable() = default;

// ---------------------------------------------------------------- helpers

bool RingBufferTable::snapshot(const Channel& c, uint32_t idx, NodeView* v) const
{
    const ring_buffer_node_t& n = c.nodes[idx];
    // Acquire loads keep the second seqNo load behind the fields.
    uint32_t s1 = ldAcq(n.seqNo);
    v->index = idx;
    v->type = ldType(n.type);
    v->size = ldAcq(n.size);
    v->syncSeq = ldAcq(n.syncSeq);
    v->timestamp = ldAcq(n.timestamp);
    v->linear = ldAcq(c.nodeLinear[idx]);
    uint32_t s2 = ld(n.seqNo);
    v->seqNo = s2;
    // Two equal zeros also count as agreement. Callers therefore test seqNo for 0 themselves, and
    // readOn depends on being able to see that case.
    return s1 == s2;
}

bool RingBufferTable::atRisk(const Channel& c, uint32_t seq, uint64_t linear, bool log) const
{
    // The unsigned difference stays correct when the counter wraps.
    const uint32_t headSeq = ldAcq(c.seqCounter);
    // Half a second of nodes is kept as a margin: 20 fps over 10 seconds gives 200 nodes and a
    // largest lag of 190.
    const uint32_t maxLag = c.fps * c.seconds - c.fps / 2;
    if (headSeq - seq > maxLag) {
        if (log) PR_WARN("delay too much(seqNo:%d->%d)", (int)seq, (int)headSeq);
        return true;
    }
    // append stores endLinear before it releases seqCounter, so after the acquire load above this
    // end is at least as new as headSeq.
    const uint64_t end = ld(c.endLinear);
    // Subtracting 1 keeps a frame that ends exactly on the pool end in its own pass: with a pool
    // of 1000, an end of 2000 belongs to the pass starting at 1000.
    const uint64_t passStart = end == 0 ? 0 : ((end - 1) / c.poolSize) * c.poolSize;
    const uint64_t tail = end - passStart;
    // Predicts the furthest end of the next frame with the same wrap rule as append. Take a pool
    // of 1000 and a largest frame of 200. After an end of 2300 the next end is at most 2500, so
    // frames starting before 1500 are at risk. After an end of 2900 the next frame may wrap and
    // end at 3200, which moves the border to 2200.
    const uint64_t nextEnd = (tail + c.maxFrameSize < c.poolSize)
                                 ? end + c.maxFrameSize
                                 : passStart + c.poolSize + c.maxFrameSize;
    if (nextEnd <= linear + c.poolSize) return false;
    if (log) {
        const uint32_t d = static_cast<uint32_t>(linear % c.poolSize);
        const uint32_t w = static_cast<uint32_t>(tail % c.poolSize);
        if (d < w || linear + c.poolSize < end)
            PR_WARN("delay too much:%d %d %d %d", 0, (int)c.poolSize, (int)d, (int)w);
        else
            PR_WARN("delay too much:%d-%d<%d", (int)d, (int)w, (int)c.maxFrameSize);
    }
    return true;
}

bool RingBufferTable::lagging(const Channel& c, uint32_t user) const
{
    // Judges the node the reader stands on, not the one it would read next, so the frame last
    // handed out is covered too.
    const UserSlot& us = c.users[user];
    return atRisk(c, us.posSeq, us.posLinear, true);
}

// Puts a reader on a node and ends any wait in progress. userInfo.seqNo is deliberately not
// written here: it records the last frame delivered, which anchorUser compares against, and a
// placed frame has not been delivered yet.
void RingBufferTable::place(Channel& c, uint32_t user, const NodeView& v, uint32_t status)
{
    UserSlot& us = c.users[user];
    // Index and sequence number are kept together because the index alone cannot tell whether the
    // writer has lapped the ring.
    us.posSeq = v.seqNo;
    us.posLinear = v.linear;
    us.iframeAsked = 0;
    us.skipping = 0;
    st(c.userInfo[user].nodeIndex, v.index);
    st(c.userInfo[user].status, status);
}

ring_buffer_node_t* RingBufferTable::deliver(Channel& c, uint32_t user, const NodeView& v)
{
    place(c, user, v, RING_BUFFER_USER_READING);
    st(c.userInfo[user].seqNo, v.seqNo);
    PR_TRACE("channel:%d user:%d node index %d, seqNo %d, timestamp %lld",
             (int)(&c - channels_.get()), (int)user, (int)v.index, (int)v.seqNo,
             (long long)v.timestamp);
    // Hands out the ring's own node, not a copy. Its bytes last only until the writer comes round
    // again, which a video reader can check with ifDelay while it still uses them.
    return &c.nodes[v.index];
}

bool RingBufferTable::stepNext(const Channel& c, uint32_t user, uint32_t* idx) const
{
    const uint32_t head = ldAcq(c.headIndex);
    const uint32_t cur = ld(c.userInfo[user].nodeIndex);
    // Standing on the head means nothing newer has been published. Comparing only indices is
    // enough here because readOn checks the sequence number afterwards.
    if (cur == head) return false;
    *idx = cur + 1 >= c.nodeCount ? 0 : cur + 1;
    return true;
}

void RingBufferTable::ack(Channel& c, uint32_t user)
{
    UserSlot& us = c.users[user];
    // A separate load and store suffices because a slot is used by one thread at a time. The
    // release places everything the reader did with its previous frame before this store, where
    // append can observe it.
    us.ack.store(us.ack.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

int64_t RingBufferTable::preLimit(const Channel& c) const
{
    // Frames a backward search may cover: one second and ten frames less than the ring holds, so
    // 20 fps over 10 seconds gives 170. The result is signed because short rings go negative: 10
    // fps over 1 second gives -10, and then the pre-record searches refuse even a request for 0
    // frames.
    return static_cast<int64_t>(c.fps) * (static_cast<int64_t>(c.seconds) - 1) - 10;
}

bool RingBufferTable::checkReaderArgs(uint32_t channel, uint32_t user, uint32_t lo,
                                      uint32_t hi) const
{
    // Both arguments are tested before returning, so a call with two bad values logs both. The
    // channel bounds are inclusive.
    bool ok = true;
    if (channel < lo || channel > hi) {
        PR_ERR("Wrong buffer ring index channel:%d", (int)channel);
        ok = false;
    }
    if (user >= RING_BUFFER_USER_NUM) {
        PR_ERR("user index invalid %d\n", (int)user);
        ok = false;
    }
    return ok;
}

// Not initialised or still empty: log, sleep so a looping consumer does not
// spin, and report false.
bool RingBufferTable::waitReady(const Channel& c, uint32_t channel, uint32_t user, bool video,
                                bool forSearch) const
{
    if (ldAcq(c.inited) != 1) {
        PR_ERR("RingBuffer Channel:%d Not Inited", (int)channel);
        env_.sleepMs(kNotReadySleepMs);
        return false;
    }
    // 0 can stand for empty because append skips that value when the counter wraps.
    if (ldAcq(c.seqCounter) == 0) {
        if (video)
            PR_DEBUG("No video data inside ring buffer. GET starts before PUT? channel %d",
                     (int)channel);
        else if (forSearch)
            PR_DEBUG("No audio data inside channel %d. GET starts before PUT?", (int)channel);
        else
            PR_DEBUG("No audio data inside channel %d for user %d. GET starts before PUT?",
                     (int)channel, (int)user);
        env_.sleepMs(kNotReadySleepMs);
        return false;
    }
    return true;
}

// ------------------------------------------------------------------- init

int RingBufferTable::init(uint32_t channel, uint32_t bitrate, uint32_t fps, uint32_t seconds,
                          ring_buffer_request_iframe_cb cb)
{
    if (channel >= RING_BUFFER_CHANNEL_NUM) {
        PR_ERR("Wrong buffer ring index channel:%d", (int)channel);
        return -2;
    }
    if (bitrate == 0 || bitrate > RING_BUFFER_MAX_BITRATE) {
        PR_ERR("bitrate invalid for channel %d [%u]", (int)channel, bitrate);
        return -2;
    }
    if (fps == 0) {
        PR_ERR("fps 0 invalid for channel %d", (int)channel);
        return -2;
    }
    Channel& c = channels_[channel];
    if (ldAcq(c.inited) == 1) {
        PR_ERR("RingBuffer Channel:%d Already Inited", (int)channel);
        return -1;
    }
    PR_DEBUG("Init Ring Buffer. channel:%d bitrate:%u fps:%u", (int)channel, bitrate, fps);
    // An earlier init may have failed halfway and left values behind. inited is still 0 in that
    // case, so clearing everything here makes a retry possible.
    c.poolMem.reset();
    c.nodeMem.reset();
    c.linearMem.reset();
    c.nodes = nullptr;
    c.pool = nullptr;
    c.nodeLinear = nullptr;
    c.nodeCount = c.fps = c.bitrate = c.headIndex = c.lastIFrameIndex = 0;
    c.seqCounter = c.seconds = c.maxFrameSize = c.poolSize = c.tailOffset = 0;
    c.passBase = c.endLinear = 0;
    c.requestIFrameCb = nullptr;

    // 0 selects the longest duration the ring allows.
    if (seconds == 0) seconds = RING_BUFFER_MAX_SECONDS;
    if (seconds > RING_BUFFER_MAX_SECONDS) {
        PR_ERR("max 10 seconds buffer for real-time consideration");
        return -2;
    }
    c.bitrate = bitrate;
    c.seconds = seconds;
    // One unit of bitrate is 128 bytes per second, so the largest frame is one and a half seconds
    // of data, rounded down to a multiple of 128. Bitrate 1024 gives 196608 bytes, and bitrate 1
    // gives 192 rounded to 128.
    c.maxFrameSize = (bitrate * 192u) & ~127u;
    // Room for the whole duration at the nominal rate: 1024 over 10 seconds is 1310720 bytes.
    c.poolSize = seconds * bitrate * 128u;
    c.poolMem.reset(static_cast<uint8_t*>(Malloc(c.poolSize)));
    if (!c.poolMem) {
        PR_ERR("Fail to alloc mem for buffer ring channel:%d size %d", (int)channel,
               (int)c.poolSize);
        return -3;
    }
    std::memset(c.poolMem.get(), 0, c.poolSize);
    c.pool = c.poolMem.get();
    PR_DEBUG("Ring buffer malloc %d bytes for channel %d, max frame size %d", (int)c.poolSize,
             (int)channel, (int)c.maxFrameSize);

    c.tailOffset = 0;
    c.fps = fps;
    // Computed in 64 bits so that a large fps cannot wrap before the range check.
    const uint64_t count = static_cast<uint64_t>(fps) * seconds;
    const uint64_t bytes = count * sizeof(ring_buffer_node_t);
    // At least two nodes are needed, since the writer must always have a node other than the head
    // to refill. 1 fps over 1 second is refused with -2; counts too large to address give -3.
    if (count < 2 || count > UINT32_MAX || bytes > SIZE_MAX) {
        PR_ERR("Fail to alloc mem for buffer ring channel:%d nodes %d", (int)channel, (int)count);
        c.poolMem.reset();
        c.pool = nullptr;
        return count < 2 ? -2 : -3;
    }
    c.nodeCount = static_cast<uint32_t>(count);
    c.nodeMem.reset(static_cast<ring_buffer_node_t*>(Malloc(static_cast<size_t>(bytes))));
    c.linearMem.reset(static_cast<uint64_t*>(Malloc(static_cast<size_t>(count) * sizeof(uint64_t))));
    // One missing block releases all of them, so a failed channel does not hold on to memory.
    if (!c.nodeMem || !c.linearMem) {
        PR_ERR("Fail to alloc mem for buffer ring channel:%d nodes %d", (int)channel,
               (int)c.nodeCount);
        c.poolMem.reset();
        c.nodeMem.reset();
        c.linearMem.reset();
        c.pool = nullptr;
        return -3;
    }
    std::memset(static_cast<void*>(c.nodeMem.get()), 0, static_cast<size_t>(bytes));
    std::memset(c.linearMem.get(), 0, static_cast<size_t>(count) * sizeof(uint64_t));
    c.nodes = c.nodeMem.get();
    c.nodeLinear = c.linearMem.get();
    for (uint32_t i = 0; i < c.nodeCount; ++i) c.nodes[i].index = i;

    // The ack words are not reset, since only their ordering matters.
    for (uint32_t u = 0; u < RING_BUFFER_USER_NUM; ++u) {
        c.userInfo[u] = ring_buffer_user_info_t{0, 0, 0};
        c.users[u].posSeq = 0;
        c.users[u].posLinear = 0;
        c.users[u].iframeAsked = 0;
        c.users[u].skipping = 0;
    }
    c.requestIFrameCb = cb;
    // Comes last and with release: a thread that reads 1 with acquire also sees the pointers,
    // sizes and callback set above.
    stRel(c.inited, 1u);
    PR_INFO("Init Ring Buffer success: channel:%d size:%u nodes:%u", (int)channel, c.poolSize,
            c.nodeCount);
    return 0;
}

// ----------------------------------------------------------------- append

int RingBufferTable::append(uint32_t channel, const uint8_t* data, uint32_t size,
                            media_frame_type_t type, uint64_t pts)
{
    if (channel >= RING_BUFFER_CHANNEL_NUM) {
        PR_ERR("Wrong buffer ring index channel:%d", (int)channel);
        return -2;
    }
    Channel& c = channels_[channel];
    if (ldAcq(c.inited) != 1) {
        PR_ERR("RingBuffer Channel:%d Not Inited", (int)channel);
        return -1;
    }
    // More than a sanity check: atRisk assumes that no frame is longer than maxFrameSize when it
    // predicts what the writer may overwrite next.
    if (size > c.maxFrameSize) {
        PR_ERR("data over size:%d>%d", (int)size, (int)c.maxFrameSize);
        return -2;
    }
    // A null pointer is accepted together with size 0, which publishes a node without payload.
    if (data == nullptr && size != 0) {
        PR_ERR("no data to append to channel:%d size:%u", (int)channel, size);
        return -2;
    }
    PR_TRACE("append to channel:%d size:%u type:%d pts:%lld", (int)channel, size, (int)type,
             (long long)pts);

    // headIndex, tailOffset and passBase are read without atomics, which holds only while one
    // thread at a time appends to a channel.
    const uint32_t next = c.headIndex + 1 >= c.nodeCount ? 0 : c.headIndex + 1;

    // Room in the pool; a frame is never split across the pool end.
    if (size > c.poolSize) {
        // Reachable when the ring is one second long, because maxFrameSize can then exceed the
        // pool.
        PR_ERR("Fail to get %u size from pool(%u) channel:%d\n", size, c.poolSize, (int)channel);
        PR_ERR("cannot get data write pos");
        return -1;
    }
    uint32_t offset;
    // The comparison is strict, so a frame that would end exactly on the pool end also moves to
    // the front. With a pool of 1000 and a tail of 900, 99 bytes still fit, while 100 bytes start
    // the next pass at offset 0. The same test is used in atRisk and the two must stay alike.
    if (c.tailOffset + size < c.poolSize) {
        PR_TRACE("not reach end.channel:%d tailOffset:%u dataSize:%u", (int)channel,
                 c.tailOffset, size);
        offset = c.tailOffset;
        c.tailOffset += size;
    } else {
        PR_TRACE("reach end,restart.channel:%d tailOffset:%u dataSize:%u", (int)channel,
                 c.tailOffset, size);
        offset = 0;
        c.tailOffset = size;
        // Counting the pass keeps linear positions growing even though offsets start again at 0.
        c.passBase += c.poolSize;
    }

    uint32_t seq = c.seqCounter + 1;
    // 0 marks a node as invalid, so the number after the highest is 1. readOn computes its
    // expected number in the same way.
    if (seq == 0) seq = 1;
    // One counter runs across all channels. It gives audio and video nodes a common order, which
    // the per-channel seqNo cannot, and syncAudioChannel relies on it. 0 is skipped because it
    // means that no anchor is set.
    uint32_t sync = syncCounter_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (sync == 0) sync = syncCounter_.fetch_add(1, std::memory_order_relaxed) + 1;

    // Order every reader's earlier look at this memory before reusing it.
    for (auto& u : c.users) (void)u.ack.load(std::memory_order_acquire);

    ring_buffer_node_t& n = c.nodes[next];
    // Release stores: a reader that sees any new field also sees seqNo 0.
    st(n.seqNo, 0u);
    __atomic_store_n(&n.type, type, __ATOMIC_RELEASE);
    stRel(n.data, c.pool + offset);
    stRel(n.size, size);
    stRel(n.syncSeq, sync);
    stRel(n.pts, pts);
    stRel(n.index, next);
    // The arrival time at the ring, independent of the producer's pts.
    const uint64_t now = static_cast<uint64_t>(env_.nowMs());
    stRel(n.timestamp, now);
    // Must be written between the two seqNo stores, as snapshot reads it together with the node's
    // fields.
    stRel(c.nodeLinear[next], c.passBase + offset);
    if (size != 0) std::memcpy(c.pool + offset, data, size);
    // Storing the number last with release makes the node valid only once its fields and bytes are
    // complete.
    stRel(n.seqNo, seq);

    // Published in the order end, counter, head. A reader that sees the new headIndex then also
    // sees a matching counter and pool end; with the head first, atRisk could judge by an end that
    // is too old.
    st(c.endLinear, c.passBase + offset + size);
    stRel(c.seqCounter, seq);
    stRel(c.headIndex, next);
    if (type == E_VIDEO_I_FRAME) st(c.lastIFrameIndex, next);
    PR_TRACE("append done, channel:%d node index:%d timestamp:%lld", (int)channel, (int)next,
             (long long)now);
    return 0;
}

// ---------------------------------------------------------------- getters

ring_buffer_node_t* RingBufferTable::newVideoReader(Channel& c, uint32_t channel, uint32_t user)
{
    // Serves readers without a position. The status is left alone until deliver, so a call that
    // runs out of time is followed by another one that enters here again.
    UserSlot& us = c.users[user];
    // Starts at the newest frame, which is the quickest answer if it happens to be a key frame.
    uint32_t idx = ldAcq(c.headIndex);
    st(c.userInfo[user].nodeIndex, idx);
    PR_DEBUG("user %d get latest frame node type %d", (int)user, (int)ldType(c.nodes[idx].type));
    bool firstPass = true;
    uint32_t waited = 0;
    for (;;) {
        NodeView v;
        if (snapshot(c, idx, &v) && v.seqNo != 0 && v.type == E_VIDEO_I_FRAME &&
            !atRisk(c, v.seqNo, v.linear, false)) {
            PR_DEBUG("user %d get latest I frame success, node %d seqNo %d channel %d", (int)user,
                     (int)idx, (int)v.seqNo, (int)channel);
            return deliver(c, user, v);
        }
        // The backward search runs once per call. After that only newly appended frames are worth
        // looking at.
        if (firstPass) {
            firstPass = false;
            // Newest key frame within reach behind the head. The node after
            // the head is the one the writer refills next: never looked at.
            const uint32_t head = ldAcq(c.headIndex);
            // About three seconds of frames at the nominal rate: 60 nodes at 20 fps. Older key
            // frames would start the viewer too far behind.
            uint32_t reach = 3 * c.fps;
            if (reach > c.nodeCount - 1) reach = c.nodeCount - 1;
            for (uint32_t k = 0; k < reach; ++k) {
                // Steps back across index 0: head 5 with k 7 in a ring of 200 nodes gives 198.
                const uint32_t j = head >= k ? head - k : head + c.nodeCount - k;
                NodeView b;
                // An invalid node ends the search: it was never filled, was reset, or is being
                // refilled.
                if (!snapshot(c, j, &b) || b.seqNo == 0) break;
                if (b.type != E_VIDEO_I_FRAME) continue;
                // Stops instead of going on, because anything older is overwritten even sooner.
                if (atRisk(c, b.seqNo, b.linear, false)) break;
                PR_DEBUG("user %d get latest I frame success, node %d seqNo %d channel %d",
                         (int)user, (int)j, (int)b.seqNo, (int)channel);
                return deliver(c, user, b);
            }
        }
        // iframeAsked survives a call that returns null and is cleared when the reader is placed
        // or its state is cleaned, so one wait sends one request however many calls it spans. The
        // callback runs on the reader's thread.
        if (c.requestIFrameCb != nullptr && us.iframeAsked == 0) {
            PR_NOTICE("user %d request I frame from channel %d to speed up", (int)user,
                      (int)channel);
            us.iframeAsked = 1;
            c.requestIFrameCb(static_cast<int>(channel));
        }
        if (waited >= kWaitBudgetMs) return nullptr;  // still new; next call goes on
        env_.sleepMs(kNewReaderPollMs);
        waited += kNewReaderPollMs;
        uint32_t nxt;
        // Advances by at most one node per poll, so key frames are met in order. If nothing new
        // has arrived, the same node is tested again.
        if (stepNext(c, user, &nxt)) {
            idx = nxt;
            st(c.userInfo[user].nodeIndex, idx);
        }
    }
}

ring_buffer_node_t* RingBufferTable::skipToKeyFrame(Channel& c, uint32_t channel, uint32_t user)
{
    UserSlot& us = c.users[user];
    // Stays set when the wait runs out, which makes getVideo come straight back here. place clears
    // it once a key frame is delivered.
    us.skipping = 1;
    uint32_t waited = 0;
    for (;;) {
        // Looks only at the current head on each poll, since the aim is to rejoin the live stream.
        // Frames in between are dropped because they depend on pictures the reader has missed.
        const uint32_t head = ldAcq(c.headIndex);
        st(c.userInfo[user].nodeIndex, head);
        NodeView v;
        if (snapshot(c, head, &v) && v.seqNo != 0 && v.type == E_VIDEO_I_FRAME) {
            PR_NOTICE("user %d skip to latest I frame, node %d seqNo %d channel %d", (int)user,
                      (int)head, (int)v.seqNo, (int)channel);
            const uint32_t status = ld(c.userInfo[user].status);
            ring_buffer_node_t* n = deliver(c, user, v);
            st(c.userInfo[user].status, status);
            return n;
        }
        if (waited >= kWaitBudgetMs) return nullptr;  // still skipping; next call goes on
        env_.sleepMs(kSkipPollMs);
        waited += kSkipPollMs;
    }
}

// The frame a placed reader gets next: its current node again (anchored, or
// retry) or the node after it. A node whose seqNo is not the one expected
// was overwritten behind the reader's back. A seqNo of 0 on a node inside
// the published range means a buffer reset invalidated it; its bytes are
// intact and a reader that was already reading still gets it.
RingBufferTable::ReadStep RingBufferTable::readOn(Channel& c, uint32_t user, bool again,
                                                  NodeView* v)
{
    UserSlot& us = c.users[user];
    uint32_t idx = ld(c.userInfo[user].nodeIndex);
    uint32_t expect = us.posSeq;
    if (!again) {
        // Only moving on can be caught up; reading the current node again is possible even at the
        // head.
        if (!stepNext(c, user, &idx)) return ReadStep::CaughtUp;
        // Follows the writer's numbering, which goes from the highest value to 1.
        expect = us.posSeq + 1 == 0 ? 1 : us.posSeq + 1;
    }
    // A torn snapshot means that the writer is refilling this very node.
    if (!snapshot(c, idx, v)) return ReadStep::Lost;
    if (v->seqNo == 0) v->seqNo = expect;
    // In a ring of 200 nodes a reader placed on number 41 expects 42 next. Finding 242 there means
    // the writer has gone round once, so the frame is lost.
    return v->seqNo == expect ? ReadStep::Got : ReadStep::Lost;
}

ring_buffer_node_t* RingBufferTable::getVideo(uint32_t channel, uint32_t user, int retry)
{
    if (!checkReaderArgs(channel, user, 0, IPC_VIDEO_CHANNEL_NUM - 1)) return nullptr;
    Channel& c = channels_[channel];
    if (!waitReady(c, channel, user, true, false)) return nullptr;
    // Has to come before the reader looks at new nodes: it closes the use of the frame handed out
    // by the previous call.
    ack(c, user);
    ring_buffer_user_info_t& ui = c.userInfo[user];
    PR_TRACE("channel:%d user:%d retry:%d userInfo->status %d node index %d, head index %d",
             (int)channel, (int)user, retry, (int)ld(ui.status), (int)ld(ui.nodeIndex),
             (int)ldAcq(c.headIndex));
    // Tested before the status, otherwise a reader still waiting for a key frame would resume in
    // the middle of a picture group.
    if (c.users[user].skipping) return skipToKeyFrame(c, channel, user);

    const uint32_t status = ld(ui.status);
    if (status != RING_BUFFER_USER_ANCHORED && status != RING_BUFFER_USER_READING)
        return newVideoReader(c, channel, user);
    // An anchored node has been chosen but not handed out yet. The first get returns that node
    // itself and later ones move on. The local status keeps the old value for the readOn call
    // below.
    if (status == RING_BUFFER_USER_ANCHORED) st(ui.status, (uint32_t)RING_BUFFER_USER_READING);
    // Checked before reading on, so a reader close to being overtaken jumps ahead while the ring
    // is still intact for it.
    if (lagging(c, user)) return skipToKeyFrame(c, channel, user);
    NodeView v;
    switch (readOn(c, user, status == RING_BUFFER_USER_ANCHORED || retry, &v)) {
    case ReadStep::Got:
        return deliver(c, user, v);
    case ReadStep::CaughtUp:
        // No waiting for a placed reader: null means nothing new, and the caller polls again.
        return nullptr;
    case ReadStep::Lost:
        break;
    }
    return skipToKeyFrame(c, channel, user);
}

ring_buffer_node_t* RingBufferTable::getAudio(uint32_t channel, uint32_t user, int retry)
{
    if (!checkReaderArgs(channel, user, E_IPC_STREAM_AUDIO_MAIN, RING_BUFFER_CHANNEL_NUM - 1))
        return nullptr;
    Channel& c = channels_[channel];
    if (!waitReady(c, channel, user, false, false)) return nullptr;
    ack(c, user);
    ring_buffer_user_info_t& ui = c.userInfo[user];
    PR_TRACE("channel:%d user:%d retry:%d userInfo->status %d node index %d, head index %d",
             (int)channel, (int)user, retry, (int)ld(ui.status), (int)ld(ui.nodeIndex),
             (int)ldAcq(c.headIndex));
    // Audio follows the same anchored and reading states as video. Since audio frames are usable
    // on their own, a lagging reader goes directly to the newest frame, without a skipping state
    // or a wait.
    const uint32_t status = ld(ui.status);
    NodeView v;
    if (status == RING_BUFFER_USER_ANCHORED || status == RING_BUFFER_USER_READING) {
        if (status == RING_BUFFER_USER_ANCHORED)
            st(ui.status, (uint32_t)RING_BUFFER_USER_READING);
        if (!lagging(c, user)) {
            switch (readOn(c, user, status == RING_BUFFER_USER_ANCHORED || retry, &v)) {
            case ReadStep::Got:
                return deliver(c, user, v);
            case ReadStep::CaughtUp:
                return nullptr;
            case ReadStep::Lost:
                break;
            }
        }
    }
    // New reader, or one that fell behind: the newest frame.
    const uint32_t head = ldAcq(c.headIndex);
    // A head that was just reset or is being refilled yields null, and the caller tries again
    // later.
    if (!snapshot(c, head, &v) || v.seqNo == 0) return nullptr;
    if (status == RING_BUFFER_USER_ANCHORED || status == RING_BUFFER_USER_READING)
        PR_NOTICE("user %d skip to latest audio frame, node %d seqNo %d channel %d", (int)user,
                  (int)head, (int)v.seqNo, (int)channel);
    return deliver(c, user, v);
}

ring_buffer_node_t* RingBufferTable::getNextTarget(uint32_t channel, uint32_t user,
                                                   uint32_t seqNo, media_frame_type_t type)
{
    if (!checkReaderArgs(channel, user, 0, RING_BUFFER_CHANNEL_NUM - 1)) return nullptr;
    Channel& c = channels_[channel];
    // Only initialisation is required. On an empty ring the loop below does the waiting, because
    // the reader's index equals the head.
    if (ldAcq(c.inited) != 1) {
        PR_ERR("RingBuffer Channel:%d Not Inited", (int)channel);
        return nullptr;
    }
    ack(c, user);
    PR_DEBUG("user %d get target frame(type %d) in channel %d", (int)user, (int)type,
             (int)channel);
    uint32_t waited = 0;
    for (;;) {
        uint32_t idx;
        if (!stepNext(c, user, &idx)) {
            // Frames already in the ring are walked without sleeping, so only time spent at the
            // head counts against the budget.
            if (waited >= kWaitBudgetMs) return nullptr;  // the reader keeps its place
            env_.sleepMs(kTargetPollMs);
            waited += kTargetPollMs;
            continue;
        }
        st(c.userInfo[user].nodeIndex, idx);
        NodeView v;
        if (!snapshot(c, idx, &v) || v.seqNo == 0) continue;
        // Keeps the stored position in step with nodeIndex, including for frames that do not
        // match. Without this a later getVideo or getAudio would take the next node for an
        // overwritten one.
        c.users[user].posSeq = v.seqNo;
        c.users[user].posLinear = v.linear;
        // Both conditions are needed: the caller passes the last number it had, and a frame of the
        // right type up to that number is passed over.
        if (v.type == static_cast<uint32_t>(type) && v.seqNo > seqNo) {
            st(c.userInfo[user].seqNo, v.seqNo);
            PR_DEBUG("node index %d, seqNo %d", (int)idx, (int)v.seqNo);
            return &c.nodes[idx];
        }
    }
}

// ------------------------------------------------------ pre-record search

ring_buffer_node_t* RingBufferTable::findPreVideo(uint32_t channel, uint32_t frameNum)
{
    if (channel >= IPC_VIDEO_CHANNEL_NUM) {
        PR_ERR("Wrong buffer ring index channel:%d", (int)channel);
        return nullptr;
    }
    Channel& c = channels_[channel];
    // The search belongs to no reader, so 0 is passed as the user, and no slot is changed.
    if (!waitReady(c, channel, 0, true, true)) return nullptr;
    const int64_t limit = preLimit(c);
    if (static_cast<int64_t>(frameNum) > limit) {
        PR_ERR("backward frame num too big %d > %d max", (int)frameNum, (int)limit);
        return nullptr;
    }
    const uint32_t head = ldAcq(c.headIndex);
    const int64_t now = env_.nowMs();
    // The limit is not negative here, because frameNum was accepted against it.
    uint32_t walk = static_cast<uint32_t>(limit);
    if (walk > c.nodeCount - 1) walk = c.nodeCount - 1;
    bool found = false;
    NodeView best{};
    uint32_t counted = 0;
    // Walks back from the head and remembers the oldest usable key frame seen so far. Suppose key
    // frames lie 5, 25 and 45 nodes behind the head and frameNum is 30. The first two are kept but
    // the count is only 6 and 26; the third brings it to 46 and ends the walk. If the ring ends
    // sooner, the node 25 back is the answer.
    for (uint32_t k = 0; k < walk; ++k) {
        const uint32_t j = head >= k ? head - k : head + c.nodeCount - k;
        NodeView v;
        if (!snapshot(c, j, &v) || v.seqNo == 0) break;
        if (secsApart(v.timestamp, now) > kMaxClockSkewSec) {
            PR_WARN("Channel:%d, The timestamp is too old. Break", (int)channel);
            break;
        }
        ++counted;
        if (v.type != E_VIDEO_I_FRAME) continue;
        // Older frames are at greater risk still, so the best one found up to here stands.
        if (atRisk(c, v.seqNo, v.linear, false)) break;
        best = v;
        found = true;
        // Reached only on a key frame, so the result can lie further back than frameNum but always
        // starts a decodable sequence.
        if (counted >= frameNum) break;
    }
    if (!found) {
        PR_ERR("cannot find suitable node to backward");
        return nullptr;
    }
    PR_DEBUG("backwards to node index %d, current head %d, timestamp %lld", (int)best.index,
             (int)head, (long long)best.timestamp);
    return &c.nodes[best.index];
}

ring_buffer_node_t* RingBufferTable::findPreAudio(uint32_t channel, uint32_t frameNum)
{
    if (channel < E_IPC_STREAM_AUDIO_MAIN || channel >= RING_BUFFER_CHANNEL_NUM) {
        PR_ERR("Wrong buffer ring index channel:%d", (int)channel);
        return nullptr;
    }
    Channel& c = channels_[channel];
    if (!waitReady(c, channel, 0, false, true)) return nullptr;
    const int64_t limit = preLimit(c);
    if (static_cast<int64_t>(frameNum) > limit) {
        PR_ERR("backwards frame num too big %d > %d max", (int)frameNum, (int)limit);
        return nullptr;
    }
    const uint32_t head = ldAcq(c.headIndex);
    NodeView hv;
    if (!snapshot(c, head, &hv) || hv.seqNo == 0) {
        PR_ERR("cannot find suitable node to backward");
        return nullptr;
    }
    // The head's number tells how many frames have been written. With a head of 8 and a request
    // for 20, the walk is cut to 7 and ends at the first frame.
    if (frameNum >= hv.seqNo) {
        PR_DEBUG("This is a quick-start user of channel %d", (int)channel);
        frameNum = hv.seqNo - 1;
    }
    if (frameNum > c.nodeCount - 1) frameNum = c.nodeCount - 1;
    // Starting from the head guarantees a result even when the first step back fails.
    NodeView res = hv;
    for (uint32_t k = 1; k <= frameNum; ++k) {
        const uint32_t j = head >= k ? head - k : head + c.nodeCount - k;
        NodeView v;
        if (!snapshot(c, j, &v) || v.seqNo == 0) break;
        if (atRisk(c, v.seqNo, v.linear, false)) break;
        res = v;
    }
    // Only the final choice is checked against the clock, and a stale one falls back to the head
    // instead of failing as the video search does.
    if (secsApart(res.timestamp, env_.nowMs()) > kMaxClockSkewSec) {
        PR_WARN("Channel:%d, The timestamp is too old, set to headIndex.", (int)channel);
        res = hv;
    }
    PR_DEBUG("backwards to node index %d, current head %d, timestamp %lld", (int)res.index,
             (int)head, (long long)res.timestamp);
    return &c.nodes[res.index];
}

ring_buffer_node_t* RingBufferTable::getPreVideo(uint32_t channel, uint32_t user,
                                                 uint32_t frameNum)
{
    if (!checkReaderArgs(channel, user, 0, IPC_VIDEO_CHANNEL_NUM - 1)) return nullptr;
    Channel& c = channels_[channel];
    ack(c, user);
    ring_buffer_node_t* n = findPreVideo(channel, frameNum);
    NodeView v;
    // The writer may have refilled the node since the search, so its fields are taken again before
    // the reader is placed.
    if (n == nullptr || !snapshot(c, n->index, &v) || v.seqNo == 0) {
        PR_ERR("anchor pre recode video frame fail");
        return nullptr;
    }
    // Returns the frame at once and leaves the reader in the reading state, so the next getVideo
    // gives the node after it. anchorUser differs in that the next get returns the anchored node
    // itself.
    return deliver(c, user, v);
}

// ------------------------------------------------------- placing readers

int RingBufferTable::anchorUser(uint32_t channel, uint32_t user, uint32_t frameNum,
                                int keepAfterLast)
{
    if (channel >= RING_BUFFER_CHANNEL_NUM || user >= RING_BUFFER_USER_NUM) return -2;
    Channel& c = channels_[channel];
    const bool video = channel < IPC_VIDEO_CHANNEL_NUM;
    ring_buffer_node_t* n = video ? findPreVideo(channel, frameNum) : findPreAudio(channel, frameNum);
    NodeView v;
    // The backward search may land on a frame this user already had. With 120 delivered last and
    // 110 found, the reader looks forward instead for a key frame, or on audio channels a frame,
    // numbered above 120. That search may wait for up to kWaitBudgetMs.
    if (n != nullptr && keepAfterLast && snapshot(c, n->index, &v) &&
        v.seqNo <= ld(c.userInfo[user].seqNo)) {
        n = getNextTarget(channel, user, ld(c.userInfo[user].seqNo),
                          video ? E_VIDEO_I_FRAME : E_AUDIO_FRAME);
    }
    if (n == nullptr || !snapshot(c, n->index, &v) || v.seqNo == 0) {
        PR_ERR("anchor user[%d] channel[%d] frame fail", (int)user, (int)channel);
        return -1;
    }
    place(c, user, v, RING_BUFFER_USER_ANCHORED);
    if (video) {
        // Must be stored before the call below, which takes it as the point the audio channels are
        // aligned to. A failure to align audio does not change the result for video.
        userSyncSeq_[user].store(v.syncSeq, std::memory_order_relaxed);
        syncAudioChannel(user);
    }
    return 0;
}

void RingBufferTable::anchorUserToNode(uint32_t channel, uint32_t user, ring_buffer_node_t* node)
{
    if (!checkReaderArgs(channel, user, 0, RING_BUFFER_CHANNEL_NUM - 1) || node == nullptr) return;
    Channel& c = channels_[channel];
    // Accepts only pointers into this channel's node array; anything else is ignored without a log
    // line. The range test also makes the pointer subtraction below valid.
    if (ldAcq(c.inited) != 1 || node < c.nodes || node >= c.nodes + c.nodeCount) return;
    NodeView v;
    if (!snapshot(c, static_cast<uint32_t>(node - c.nodes), &v) || v.seqNo == 0) return;
    // The node counts as already read, so the next get returns the one after it.
    place(c, user, v, RING_BUFFER_USER_READING);
}

int RingBufferTable::syncAudioChannel(uint32_t user)
{
    if (user >= RING_BUFFER_USER_NUM) {
        PR_ERR("user index invalid %d\n", (int)user);
        return -2;
    }
    // Taking the value also clears it, so each video anchor is used once. A second call without a
    // new anchor returns -2.
    const uint32_t want = userSyncSeq_[user].exchange(0, std::memory_order_relaxed);
    if (want == 0) {
        PR_ERR("user didn't set g_userSyncSeq");
        return -2;
    }
    for (uint32_t ch = E_IPC_STREAM_AUDIO_MAIN; ch < RING_BUFFER_CHANNEL_NUM; ++ch) {
        Channel& c = channels_[ch];
        // Audio channels without data are passed over, and the user's position there stays as it
        // was.
        if (ldAcq(c.inited) != 1 || ldAcq(c.seqCounter) == 0) continue;
        const uint32_t head = ldAcq(c.headIndex);
        NodeView hv;
        if (!snapshot(c, head, &hv)) continue;
        PR_DEBUG("channel[%d] head seq[%d],timestamp[%llu], syncSeq:%u", (int)ch, (int)hv.seqNo,
                 (unsigned long long)hv.timestamp, hv.syncSeq);
        if (hv.seqNo == 0 || hv.syncSeq < want) {
            // Nothing appended at or after the video anchor yet: the reader
            // takes the frames that come next, not the older head.
            place(c, user, hv, RING_BUFFER_USER_READING);
            PR_DEBUG("sync channel[%d] to seqno[%u], timestamp[%llu],syncSeq:%u", (int)ch,
                     hv.seqNo, (unsigned long long)hv.timestamp, hv.syncSeq);
            continue;
        }
        int64_t limit = preLimit(c);
        // Stops short of a full round, which would bring the walk back to the head.
        if (limit > static_cast<int64_t>(c.nodeCount) - 1) limit = c.nodeCount - 1;
        NodeView res = hv;
        // Walks back as long as nodes were appended at or after the video anchor. With an anchor
        // of 50 and audio nodes at 48, 51, 53 and 56, the walk from 56 stops at 48 and keeps 51.
        for (int64_t k = 1; k <= limit; ++k) {
            const uint32_t j = static_cast<uint32_t>((head + c.nodeCount - k) % c.nodeCount);
            NodeView v;
            if (!snapshot(c, j, &v) || v.seqNo == 0 || v.syncSeq < want) break;
            if (atRisk(c, v.seqNo, v.linear, false)) break;
            res = v;
        }
        // Anchored and not reading, so that the chosen frame is itself the first one delivered.
        place(c, user, res, RING_BUFFER_USER_ANCHORED);
        PR_DEBUG("sync channel[%d] to seqno[%u], timestamp[%llu],syncSeq:%u", (int)ch, res.seqNo,
                 (unsigned long long)res.timestamp, res.syncSeq);
    }
    return 0;
}

// -------------------------------------------------------------- resetting

void RingBufferTable::cleanUserState(uint32_t channel, uint32_t user)
{
    if (!checkReaderArgs(channel, user, 0, RING_BUFFER_CHANNEL_NUM - 1)) return;
    Channel& c = channels_[channel];
    if (ldAcq(c.inited) != 1) {
        PR_ERR("RingBuffer Channel:%d Not Inited", (int)channel);
        env_.sleepMs(kNotReadySleepMs);
        return;
    }
    // Ends a pending wait, so the next wait may request a key frame again. userInfo.seqNo is kept
    // on purpose of the position logic: anchorUser with keepAfterLast still compares against the
    // last delivered frame.
    c.users[user].iframeAsked = 0;
    c.users[user].skipping = 0;
    st(c.userInfo[user].nodeIndex, 0u);
    st(c.userInfo[user].status, (uint32_t)RING_BUFFER_USER_NEW);
}

void RingBufferTable::cleanUserStateAndBuffer(uint32_t channel, uint32_t user)
{
    if (!checkReaderArgs(channel, user, 0, RING_BUFFER_CHANNEL_NUM - 1)) return;
    Channel& c = channels_[channel];
    if (ldAcq(c.inited) != 1) {
        PR_ERR("RingBuffer Channel:%d Not Inited", (int)channel);
        env_.sleepMs(kNotReadySleepMs);
        return;
    }
    // Clears only the number of the newest node; its bytes, the counters and the reader slots
    // remain. Backward searches stop at a node numbered 0, so it acts as a barrier: after new
    // frames arrive, they reach back only as far as the first frame behind the reset.
    stRel(c.nodes[ldAcq(c.headIndex)].seqNo, 0u);
}

// ---------------------------------------------------------------- queries

int RingBufferTable::ifDelay(uint32_t channel, uint32_t user)
{
    if (channel >= IPC_VIDEO_CHANNEL_NUM || user >= RING_BUFFER_USER_NUM) return 0;
    Channel& c = channels_[channel];
    if (ldAcq(c.inited) != 1) return 0;
    ack(c, user);
    // A new reader has no position that could be judged.
    if (ld(c.userInfo[user].status) == RING_BUFFER_USER_NEW) return 0;
    return lagging(c, user) ? 1 : 0;
}

int RingBufferTable::maxFrameSize()
{
    // Reports the limit of channel 0 alone, whichever channel the caller works with.
    // kavo_ipc_get_annexb_nalu replaces the -1 by its own default.
    const Channel& c = channels_[0];
    if (ldAcq(c.inited) != 1) {
        PR_ERR("RingBuffer Channel:%d Not Inited", 0);
        return -1;
    }
    return static_cast<int>(c.maxFrameSize);
}

int RingBufferTable::countInited()
{
    int n = 0;
    // Counts video channels only; initialised audio channels are left out.
    for (uint32_t ch = 0; ch < IPC_VIDEO_CHANNEL_NUM; ++ch)
        if (ldAcq(channels_[ch].inited) == 1) ++n;
    return n;
}

const ring_buffer_user_info_t* RingBufferTable::userInfo(uint32_t channel, uint32_t user) const
{
    if (channel >= RING_BUFFER_CHANNEL_NUM || user >= RING_BUFFER_USER_NUM) return nullptr;
    // Points at the live record, whose values change as the reader moves.
    return &channels_[channel].userInfo[user];
}

uint32_t RingBufferTable::poolSize(uint32_t channel) const
{
    return channel < RING_BUFFER_CHANNEL_NUM ? channels_[channel].poolSize : 0;
}

const uint8_t* RingBufferTable::pool(uint32_t channel) const
{
    return channel < RING_BUFFER_CHANNEL_NUM ? channels_[channel].pool : nullptr;
}

uint32_t RingBufferTable::nodeCount(uint32_t channel) const
{
    return channel < RING_BUFFER_CHANNEL_NUM ? channels_[channel].nodeCount : 0;
}

uint32_t RingBufferTable::headIndex(uint32_t channel) const
{
    return channel < RING_BUFFER_CHANNEL_NUM ? ldAcq(channels_[channel].headIndex) : 0;
}

uint32_t RingBufferTable::seqCounter(uint32_t channel) const
{
    return channel < RING_BUFFER_CHANNEL_NUM ? ldAcq(channels_[channel].seqCounter) : 0;
}

void RingBufferTable::setSeqCounterForTest(uint32_t channel, uint32_t value)
{
    // Nodes keep their numbers; only the next append is affected. Setting the highest value makes
    // that append use number 1, which exercises the wrap.
    if (channel < RING_BUFFER_CHANNEL_NUM && ldAcq(channels_[channel].inited) == 1)
        stRel(channels_[channel].seqCounter, value);
}

namespace {
int64_t posixNowMs()
{
    return uni_get_posix_time_ms();
}
}  // namespace

RingBufferTable& ring_buffer_global()
{
    // Built on first use, and C++ guarantees that concurrent first callers get one finished table.
    static RingBufferTable table(RingBufferEnv{posixNowMs, SleepMs});
    return table;
}

}  // namespace kavo

// ------------------------------------------------------------ public C API

using kavo::ring_buffer_global;

extern "C" {

// The C functions forward to the one process-wide table, so all callers share its channels and
// must agree on who uses which user slot.
int kavo_ipc_ring_buffer_init(uint32_t channel, uint32_t bitrate, uint32_t fps, uint32_t seconds,
                              ring_buffer_request_iframe_cb requestIFrameCb)
{
    return ring_buffer_global().init(channel, bitrate, fps, seconds, requestIFrameCb);
}

int kavo_ipc_ring_buffer_append_data(uint32_t channel, const uint8_t* data, uint32_t size,
                                     media_frame_type_t type, uint64_t pts)
{
    return ring_buffer_global().append(channel, data, size, type, pts);
}

ring_buffer_node_t* kavo_ipc_ring_buffer_get_video_frame(uint32_t channel, uint32_t user, int retry)
{
    // The returned node belongs to the ring; callers must not free it.
    return ring_buffer_global().getVideo(channel, user, retry);
}

ring_buffer_node_t* kavo_ipc_ring_buffer_get_audio_frame(uint32_t channel, uint32_t user, int retry)
{
    return ring_buffer_global().getAudio(channel, user, retry);
}

ring_buffer_node_t* kavo_ipc_ring_buffer_get_next_target_frame(uint32_t channel, uint32_t user,
                                                               uint32_t seqNo,
                                                               media_frame_type_t type)
{
    return ring_buffer_global().getNextTarget(channel, user, seqNo, type);
}

ring_buffer_node_t* kavo_ipc_ring_buffer_find_pre_video_by_frame(uint32_t channel, uint32_t frameNum)
{
    // Leaves every reader where it is. A caller that wants to read from the result passes it to
    // kavo_ipc_ring_buffer_anchor_user_to_node.
    return ring_buffer_global().findPreVideo(channel, frameNum);
}

ring_buffer_node_t* kavo_ipc_ring_buffer_find_pre_audio_by_frame(uint32_t channel, uint32_t frameNum)
{
    return ring_buffer_global().findPreAudio(channel, frameNum);
}

ring_buffer_node_t* kavo_ipc_ring_buffer_get_pre_video_frame(uint32_t channel, uint32_t user,
                                                             uint32_t frameNum)
{
    return ring_buffer_global().getPreVideo(channel, user, frameNum);
}

int kavo_ipc_ring_buffer_anchor_user(uint32_t channel, uint32_t user, uint32_t frameNum,
                                     int keepAfterLast)
{
    return ring_buffer_global().anchorUser(channel, user, frameNum, keepAfterLast);
}

void kavo_ipc_ring_buffer_anchor_user_to_node(uint32_t channel, uint32_t user,
                                              ring_buffer_node_t* node)
{
    ring_buffer_global().anchorUserToNode(channel, user, node);
}

int kavo_ipc_ring_buffer_sync_audio_channel(uint32_t user)
{
    return ring_buffer_global().syncAudioChannel(user);
}

void kavo_ipc_ring_buffer_clean_user_state(uint32_t channel, uint32_t user)
{
    ring_buffer_global().cleanUserState(channel, user);
}

void kavo_ipc_ring_buffer_clean_user_state_and_buffer(uint32_t channel, uint32_t user)
{
    ring_buffer_global().cleanUserStateAndBuffer(channel, user);
}

int kavo_ipc_ring_buffer_if_delay(uint32_t channel, uint32_t user)
{
    return ring_buffer_global().ifDelay(channel, user);
}

int kavo_ipc_ring_buffer_get_max_frame_size(void)
{
    return ring_buffer_global().maxFrameSize();
}

int kavo_ipc_ring_buffer_count_inited(void)
{
    return ring_buffer_global().countInited();
}

}  // extern "C"
