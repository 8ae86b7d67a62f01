/* The frame ring buffer as an object: 16 channels, their pools and nodes,
 * the reader slots and the cross-channel append counter. The public
 * kavo_ipc_ring_buffer_* functions run on one process-wide table; tests
 * build their own table with an injected clock and sleep so that they can
 * move time and count waits. Internal to kavo_ipc_sdk. */
#ifndef KAVO_IPC_RING_BUFFER_TABLE_H
#define KAVO_IPC_RING_BUFFER_TABLE_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "kavo_ipc_ring_buffer.h"

namespace kavo {

struct RingBufferEnv {
    int64_t (*nowMs)(void);        // wall-clock POSIX milliseconds
    void (*sleepMs)(uint32_t ms);  // blocks the calling reader
};

class RingBufferTable {
public:
    // How long a waiting getter polls before it gives up and returns null.
    static constexpr uint32_t kWaitBudgetMs = 100;

    explicit RingBufferTable(RingBufferEnv env);
    ~RingBufferTable();
    RingBufferTable(const RingBufferTable&) = delete;
    RingBufferTable& operator=(const RingBufferTable&) = delete;

    int init(uint32_t channel, uint32_t bitrate, uint32_t fps, uint32_t seconds,
             ring_buffer_request_iframe_cb cb);
    int append(uint32_t channel, const uint8_t* data, uint32_t size, media_frame_type_t type,
               uint64_t pts);

    ring_buffer_node_t* getVideo(uint32_t channel, uint32_t user, int retry);
    ring_buffer_node_t* getAudio(uint32_t channel, uint32_t user, int retry);
    ring_buffer_node_t* getNextTarget(uint32_t channel, uint32_t user, uint32_t seqNo,
                                      media_frame_type_t type);

    ring_buffer_node_t* findPreVideo(uint32_t channel, uint32_t frameNum);
    ring_buffer_node_t* findPreAudio(uint32_t channel, uint32_t frameNum);
    ring_buffer_node_t* getPreVideo(uint32_t channel, uint32_t user, uint32_t frameNum);

    int anchorUser(uint32_t channel, uint32_t user, uint32_t frameNum, int keepAfterLast);
    void anchorUserToNode(uint32_t channel, uint32_t user, ring_buffer_node_t* node);
    int syncAudioChannel(uint32_t user);

    void cleanUserState(uint32_t channel, uint32_t user);
    void cleanUserStateAndBuffer(uint32_t channel, uint32_t user);

    int ifDelay(uint32_t channel, uint32_t user);
    int maxFrameSize();
    int countInited();

    // Read-only views for tests and diagnostics.
    const ring_buffer_user_info_t* userInfo(uint32_t channel, uint32_t user) const;
    uint32_t poolSize(uint32_t channel) const;
    const uint8_t* pool(uint32_t channel) const;
    uint32_t nodeCount(uint32_t channel) const;
    uint32_t headIndex(uint32_t channel) const;
    uint32_t seqCounter(uint32_t channel) const;
    // Test hook: sets the sequence counter of an initialised channel, so a
    // test can reach the 32-bit wrap without billions of appends.
    void setSeqCounterForTest(uint32_t channel, uint32_t value);

    struct Channel;

private:
    struct NodeView;
    enum class ReadStep { Got, CaughtUp, Lost };
    struct FreeDeleter {
        void operator()(void* p) const;
    };

    bool snapshot(const Channel& c, uint32_t idx, NodeView* v) const;
    bool atRisk(const Channel& c, uint32_t seq, uint64_t linear, bool log) const;
    bool lagging(const Channel& c, uint32_t user) const;
    ring_buffer_node_t* deliver(Channel& c, uint32_t user, const NodeView& v);
    void place(Channel& c, uint32_t user, const NodeView& v, uint32_t status);
    ReadStep readOn(Channel& c, uint32_t user, bool again, NodeView* v);
    bool stepNext(const Channel& c, uint32_t user, uint32_t* idx) const;
    ring_buffer_node_t* newVideoReader(Channel& c, uint32_t channel, uint32_t user);
    ring_buffer_node_t* skipToKeyFrame(Channel& c, uint32_t channel, uint32_t user);
    bool checkReaderArgs(uint32_t channel, uint32_t user, uint32_t lo, uint32_t hi) const;
    bool waitReady(const Channel& c, uint32_t channel, uint32_t user, bool video,
                   bool forSearch) const;
    void ack(Channel& c, uint32_t user);
    int64_t preLimit(const Channel& c) const;

    RingBufferEnv env_;
    std::unique_ptr<Channel[]> channels_;
    std::atomic<uint32_t> syncCounter_{0};
    std::atomic<uint32_t> userSyncSeq_[RING_BUFFER_USER_NUM];
};

// The process-wide table behind the kavo_ipc_ring_buffer_* functions.
RingBufferTable& ring_buffer_global();

}  // namespace kavo

#endif
