// Media recorder: shares one capture among up to three users (0 the RTSP
// feed, 1 the cloud backend, 2 spare). The first enabled user starts the
// capture, the last one to leave stops it. Called by the device core's
// start-up and call handling, the camera layer and the RTSP feed.
#pragma once

#include <cstdint>

// One encoded video frame handed to a user; valid only during the callback.
struct IpcVideoFrame {
  int channel;      // 0 main, 1 sub
  int type;         // 2 key frame (parameter sets in front), 0 other frame
  uint8_t* data;
  int size;
  int frame_rate;   // always 25
  uint64_t pts;     // microseconds
};

// One audio chunk handed to a user; valid only during the callback.
struct IpcAudioFrame {
  uint8_t* data;
  int size;
  int channels;
  int bits_per_sample;
  int sample_rate;
  int channel;
  uint64_t pts;     // microseconds
};

// User callbacks: (recorder context, frame); results are ignored.
using MediaRecVideoCb = int (*)(void* ctx, IpcVideoFrame* frame);
using MediaRecAudioCb = int (*)(void* ctx, IpcAudioFrame* frame);

// Creates the recorder (state 1 idle); 0, or -1 out of memory; an existing
// recorder stays (0).
int media_rec_init(void);
// Frees the recorder; -1 when there is none.
int media_rec_deinit(void);
// 0 no recorder, 1 idle, 2 capturing.
int media_rec_status(void);
// Enables a user; 0 when enabled or already enabled, -1 no recorder or bad
// user, or the capture start's error.
int media_rec_start(int user, int reserved, MediaRecAudioCb audio_cb, MediaRecVideoCb video_cb);
// Disables a user; 0, -1 without a recorder, or the capture stop's result.
int media_rec_stop(int user);

// Takes one JPEG snapshot of the sub capture channel scaled to width x
// height (mode 1: capture already runs); a zero-filled buffer the caller
// frees with free(), its length in *size; null when no picture came or the
// encoder failed.
uint8_t* media_rec_take_picture(int mode, int width, int height, int* size);
