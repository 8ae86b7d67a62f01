/* Frame ring buffer of the camera SDK: the hand-over point of the media
 * road. The application's cloud backend appends every encoded frame (one
 * writer thread per channel); P2P and WebRTC sessions, SD and cloud
 * recording and the cloud-gateway streamer read, each through its own reader
 * slot, at its own pace. No lock anywhere: readers detect overwritten frames
 * by sequence number and by the position of their frame in the pool.
 *
 * Reader slots: 0 SD recorder, 1 cloud recorder, 5 + i P2P session i,
 * 10 + i WebRTC session i, 15 cloud-gateway streamer.
 *
 * Results: 0 success; -1 state error; -2 invalid argument; -3 no memory.
 * A returned node and its bytes belong to the ring buffer; the reader copies
 * or sends them before it asks for its next frame. The bytes stay intact
 * until the writer has appended at least one more maximum-size frame.
 *
 * Waiting getters never block without limit: they give up after about
 * 100 ms and return null (or -1 for the anchor), so a consumer can re-check
 * its own stop flag and call again; the wait picks up where it stopped. */
#ifndef KAVO_IPC_RING_BUFFER_H
#define KAVO_IPC_RING_BUFFER_H

#include <stdint.h>

#include "kavo_ipc_media.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RING_BUFFER_CHANNEL_NUM 16u
#define RING_BUFFER_USER_NUM 16u
#define RING_BUFFER_MAX_SECONDS 10u
#define RING_BUFFER_MAX_BITRATE 2048u

/* One frame. Written by the channel's writer; readers only look. */
typedef struct {
    uint32_t index;          /* own position in the node array */
    media_frame_type_t type; /* 0 P, 1 I, 3 audio */
    uint8_t* data;           /* first byte inside the pool */
    uint32_t size;
    uint64_t pts;            /* producer pts, unchanged */
    uint64_t timestamp;      /* POSIX ms when appended */
    uint32_t seqNo;          /* 0 = never written or invalidated */
    uint32_t syncSeq;        /* global append counter (all channels) */
} ring_buffer_node_t;

/* Reader record, one per reader slot. */
enum {
    RING_BUFFER_USER_NEW = 0,
    RING_BUFFER_USER_READING = 1,
    RING_BUFFER_USER_ANCHORED = 4,
};

typedef struct {
    uint32_t nodeIndex; /* node the reader is on */
    uint32_t seqNo;     /* seqNo of the node last handed to the reader */
    uint32_t status;    /* 0 new, 1 reading, 4 anchored */
} ring_buffer_user_info_t;

/* Asks the producer for a key frame; the result is ignored. */
typedef int (*ring_buffer_request_iframe_cb)(int channel);

int kavo_ipc_ring_buffer_init(uint32_t channel, uint32_t bitrate, uint32_t fps,
                              uint32_t seconds, ring_buffer_request_iframe_cb requestIFrameCb);
int kavo_ipc_ring_buffer_append_data(uint32_t channel, const uint8_t* data, uint32_t size,
                                     media_frame_type_t type, uint64_t pts);

ring_buffer_node_t* kavo_ipc_ring_buffer_get_video_frame(uint32_t channel, uint32_t user, int retry);
ring_buffer_node_t* kavo_ipc_ring_buffer_get_audio_frame(uint32_t channel, uint32_t user, int retry);
ring_buffer_node_t* kavo_ipc_ring_buffer_get_next_target_frame(uint32_t channel, uint32_t user,
                                                               uint32_t seqNo,
                                                               media_frame_type_t type);

ring_buffer_node_t* kavo_ipc_ring_buffer_find_pre_video_by_frame(uint32_t channel, uint32_t frameNum);
ring_buffer_node_t* kavo_ipc_ring_buffer_find_pre_audio_by_frame(uint32_t channel, uint32_t frameNum);
ring_buffer_node_t* kavo_ipc_ring_buffer_get_pre_video_frame(uint32_t channel, uint32_t user,
                                                             uint32_t frameNum);

int kavo_ipc_ring_buffer_anchor_user(uint32_t channel, uint32_t user, uint32_t frameNum,
                                     int keepAfterLast);
void kavo_ipc_ring_buffer_anchor_user_to_node(uint32_t channel, uint32_t user,
                                              ring_buffer_node_t* node);
int kavo_ipc_ring_buffer_sync_audio_channel(uint32_t user);

void kavo_ipc_ring_buffer_clean_user_state(uint32_t channel, uint32_t user);
void kavo_ipc_ring_buffer_clean_user_state_and_buffer(uint32_t channel, uint32_t user);

int kavo_ipc_ring_buffer_if_delay(uint32_t channel, uint32_t user);
int kavo_ipc_ring_buffer_get_max_frame_size(void);
int kavo_ipc_ring_buffer_count_inited(void);

#ifdef __cplusplus
}
#endif
#endif
