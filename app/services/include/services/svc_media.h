// Capture and encode service: owns the camera's two video channels (0 main
// H.265 1280x720, 1 sub H.264 640x480) and the microphone path on the media
// platform, runs the stream threads and hands every encoded piece (parameter
// sets, I and P frames, 40 ms audio chunks) to one stream callback. It also
// lends raw pictures of the sub capture channel (snapshots, motion, QR),
// switches the ISP tuning and mirrors the picture. The media recorder is its
// only stream consumer; the device core calls the start-up entries.
#pragma once

#include <cstdint>

#include "mpp/mm_comm_video.h"

// One encoded piece handed to the stream callback; its memory belongs to
// the service and is valid only during the call.
struct SvcStreamFrame {
  int channel;     // 0 main, 1 sub; audio chunks carry 0
  int type;        // SVC_FRAME_*
  uint8_t* data0;  // first data part
  int len0;
  uint8_t* data1;  // second part (wrapped tail of an encoder pack) or null
  int len1;
  uint64_t pts;    // microseconds; 0 for parameter sets
};

enum {
  SVC_FRAME_I = 1,
  SVC_FRAME_P = 2,
  SVC_FRAME_PARAM_SETS = 3,
  SVC_FRAME_AUDIO = 4,
};

using SvcStreamCallback = int (*)(void* cookie, SvcStreamFrame* frame);

struct SvcStreamCb {
  SvcStreamCallback callback;
  void* cookie;
};

// Sixteen words, main before sub in each pair.
struct SvcMediaInfo {
  int capture_width[2];
  int capture_height[2];
  int encode_width[2];
  int encode_height[2];
  int bit_rate[2];
  int frame_rate[2];
  int audio_codec;
  int audio_channels;
  int audio_bits;
  int audio_sample_rate;
};

// What the service asks of the device core (picture flip settings and the
// light sensor). Unset entries read as 0 (no flip, day).
struct SvcDeviceHooks {
  int (*h_flip_get)();
  int (*v_flip_get)();
  void (*h_flip_set)(int value);
  int (*light_get)();
};
void svc_media_set_device_hooks(const SvcDeviceHooks* hooks);

void svc_sys_init(void);
void svc_sys_deinit(void);
int svc_media_init(void);
void svc_media_deinit(void);
int svc_media_set_cb(const SvcStreamCb* cb);
// Channel map: bit 0 main, bit 1 sub.
int svc_rec_start(int channels);
int svc_rec_stop(void);
int svc_force_iframe(int channels);
// Lending the sub capture channel: one more holder; hold != 0 also pauses
// the sub encoder's feeder until svc_capture_stop(release != 0).
int svc_capture_start(int unused, int hold);
int svc_capture_stop(int release_hold);
int svc_catpture_get_frame(VIDEO_FRAME_INFO_S* frame);
int svc_catpture_release_frame(VIDEO_FRAME_INFO_S* frame);
int svc_media_get_info(SvcMediaInfo* info);
int svc_isp_switch(int night);
int scv_isp_rotate(int mirror);
int svc_rec_set_vol(int level);
int svc_rec_get_vol(void);
