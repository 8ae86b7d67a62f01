// Capture nodes "vin_video0".."vin_video3" inside the `isp_md` record:
// format and frame rate, buffer pool, queueing and dequeuing, streaming,
// overlays (bitmap, cover and ORL windows), controls and the capture top
// clock. Called by the media platform's video-input module (subsystem 4),
// which fills `video_fmt` and reads `video_buffer`.
#pragma once

#include <linux/videodev2.h>
#include <sys/time.h>

#include <cstdint>

#include "isp/isp_md.h"
#include "isp/media.h"

struct video_fmt {
  enum v4l2_buf_type type;
  enum v4l2_memory memtype;
  struct v4l2_pix_format_mplane format;
  unsigned int nbufs;
  unsigned int nplanes;
  unsigned int fps;
  unsigned int capturemode;
  unsigned int parm_word0;  // first reserved word of the capture parameters
  unsigned int parm_word1;  // second reserved word (0..2)
  unsigned int extra;       // kept with the node
};

struct video_plane {
  unsigned int size;   // length
  int dma_fd;
  void* mem;           // mapped address, or the caller's user pointer
  unsigned int bytesused;
  uint32_t mem_phy;    // device address the driver reported at dequeue
};

struct video_buffer {
  unsigned int index;
  unsigned int bytesused;
  unsigned int frame_cnt;  // V4L2 buffer `reserved`
  unsigned int exp_time;   // V4L2 buffer `reserved2`
  struct timeval timestamp;
  uint8_t error;           // 1 when the driver flagged the buffer (0x40)
  unsigned int nplanes;
  video_plane* planes;
};

struct buffers_pool {
  unsigned int nbufs;
  video_buffer* buffers;
};

struct isp_video {
  int id;
  int isp_id;
  media_entity entity;  // its fd is the node's descriptor
  enum v4l2_buf_type type;
  enum v4l2_memory memtype;
  struct v4l2_pix_format_mplane format;
  unsigned int nbufs;
  unsigned int nplanes;
  unsigned int capturemode;
  unsigned int parm_word0;
  unsigned int parm_word1;
  buffers_pool* pool;
  unsigned int fps;
  unsigned int extra;
  isp_md* md;
};

// Overlay request of the OSD drawing (bitmap or fill form).
constexpr int VIDEO_MAX_OVERLAY = 64;
struct video_overlay_fmt {
  uint32_t clipcount;       // regions n (up to 64)
  uint32_t chromakey;       // bitmap pixel format ("R444", "RGBO", "RGB4")
  uint32_t global_alpha;    // low byte used
  uint32_t value_p[64];
  uint32_t fill[8];
  uint32_t value_q[64];
  uint32_t value_r[8];
  uint32_t value_s[8];
  uint32_t value_t;
  uint32_t fill_mode;
  void* bitmap[64];
  struct v4l2_rect region[64];
};

// Filled-rectangle (ORL) request.
struct video_orl_fmt {
  uint32_t clipcount;
  uint32_t line_value;
  uint32_t color[64];
  struct v4l2_rect region[64];
};

int isp_video_open(isp_md* md, unsigned int video_id);
void isp_video_close(isp_md* md, unsigned int video_id);
int video_get_isp_id(isp_video* video);
int video_set_fmt(isp_video* video, video_fmt* fmt);
int video_get_fmt(isp_video* video, video_fmt* fmt);
buffers_pool* buffers_pool_new(isp_video* video);
void buffers_pool_delete(isp_video* video);
int video_req_buffers(isp_video* video, buffers_pool* pool);
int video_free_buffers(isp_video* video);
int video_queue_buffer(isp_video* video, unsigned int index);
int video_wait_buffer(isp_video* video, int timeout_ms);
int video_dequeue_buffer(isp_video* video, video_buffer* out);
int video_stream_on(isp_video* video);
int video_stream_off(isp_video* video);
int overlay_set_fmt(isp_video* video, video_overlay_fmt* req);
int overlay_update(isp_video* video, int on);
int orl_set_fmt(isp_video* video, video_orl_fmt* req);
int video_set_control(isp_video* video, int id, int value);
int video_get_control(isp_video* video, int id, int* value);
int video_set_top_clk(isp_video* video, unsigned int hz);

// Further node operations (video_ctrl.cpp): extended controls, control and
// menu queries, events and saving a buffer's planes. Nothing in the door
// station calls them; they serve bring-up and diagnostics.

// VIDIOC_G_EXT_CTRLS / VIDIOC_S_EXT_CTRLS (control class 0) on the node:
// the request's result, -1 when the node is closed.
int video_get_controls(isp_video* video, unsigned int count, struct v4l2_ext_control* ctrls);
int video_set_controls(isp_video* video, unsigned int count, struct v4l2_ext_control* ctrls);
// VIDIOC_QUERYCTRL / VIDIOC_QUERYMENU: 0, or the errno of the failed request.
int video_query_control(isp_video* video, struct v4l2_queryctrl* ctrl);
int video_query_menu(isp_video* video, struct v4l2_querymenu* menu);

// One dequeued event.
struct video_event {
  unsigned int event_id;
  unsigned int event_type;
  unsigned int event_data;  // first payload word
  struct timespec timestamp;
};
// Subscribes (flags 3: send initial, allow feedback) / unsubscribes one event
// type: 0 or -1.
int video_event_subscribe(isp_video* video, unsigned int event_type);
int video_event_unsubscribe(isp_video* video, unsigned int event_type);
// Waits up to 2 s until the node signals a pending event: 0, or -1 on error or
// timeout. A V4L2 node signals events as an exception condition; the
// simulated node's descriptor can only turn readable, so readability counts
// too. Readability also means a finished buffer: after 0, video_dequeue_event
// may still find no event (-1).
int video_wait_event(isp_video* video);
// VIDIOC_DQEVENT: 0 with `out` filled, or -1.
int video_dequeue_event(isp_video* video, video_event* out);
// Appends every plane of pool buffer `index` (its full length) to the board
// file "<dir>/fb<node>_yuv.bin": 0, or -1.
int video_save_frames(isp_video* video, unsigned int index, const char* dir);
