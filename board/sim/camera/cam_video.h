// Capture node model "/dev/videoN" of the simulated camera: V4L2 multi-planar
// capture with MMAP, USERPTR or DMABUF buffers (MMAP planes are blocks of the
// device-memory registry), frame pacing by the Hub's frame clock, flips and
// the overlay window (bitmap, cover and ORL forms). Created by the node
// factory; fed by Hub::produce_frame.
#pragma once

#include <linux/videodev2.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "board/dev.h"
#include "board/devmem.h"
#include "cam_hub.h"
#include "cam_render.h"

namespace board {
namespace cam {

// Overlay window as the node keeps it (copied at VIDIOC_S_FMT).
struct Overlay {
  int mode = 0;  // 0 none, 1 bitmap, 2 cover, 3 ORL
  uint32_t chromakey = 0;
  uint8_t global_alpha = 0;
  std::vector<v4l2_rect> clips;   // all 2n clips as received
  std::vector<uint8_t> bitmap;
  bool on = false;
};

// Draws the overlay into a planar 4:2:0 picture (cam_overlay.cpp).
void draw_overlay(const Overlay& ov, Yuv420* pic);

class CaptureNode : public SimDevice {
 public:
  CaptureNode(int node, int flags);
  ~CaptureNode() override;
  int ioctl(unsigned long request, void* arg) override;
  int dispatch(unsigned long request, void* arg);
  void* mmap(void* addr, size_t length, int prot, int flags, off_t offset) override;

  // One sensor frame: fills the first queued buffer (frame clock thread).
  void on_frame(uint64_t seq, const Settings& s, const Pipe& pipe, const timespec& ts,
                uint32_t exposure);
  // Queued (or filled, not yet dequeued) buffers and the flips (test queries).
  void query(int* queued, bool* hflip, bool* vflip);

 private:
  struct Plane {
    DevMemBlock blk;       // MMAP memory
    size_t length = 0;
    void* user = nullptr;  // USERPTR / DMABUF target
    uint32_t phys = 0;
  };
  struct Buffer {
    std::vector<Plane> planes;
    enum State { Idle, Queued, Done, Dequeued } state = Idle;
    timespec ts{};
    uint32_t sequence = 0;
    uint32_t bytesused = 0;
    bool error = false;
    uint32_t exposure = 0;
    bool ever_dequeued = false;
  };

  int s_fmt(v4l2_format* f);
  int g_fmt(v4l2_format* f);
  int overlay_fmt(const v4l2_format* f);
  int reqbufs(v4l2_requestbuffers* r);
  int querybuf(v4l2_buffer* b);
  int qbuf(v4l2_buffer* b);
  int dqbuf(v4l2_buffer* b);
  int stream(bool on);
  void free_buffers();
  void pack(const Yuv420& pic, Buffer& buf);
  // Fills `buf` from the YUV file source when one is selected (cam_yuv_source.cpp).
  bool play_file(const Settings& s, uint32_t frame_no, bool hflip, bool vflip, Buffer& buf);
  static int plane_count(uint32_t fourcc);
  // Controls and events (the node's control table; FRAME_SYNC and CTRL events).
  int control(unsigned long request, v4l2_control* c);
  int ext_controls(unsigned long request, v4l2_ext_controls* ec);
  int query_control(v4l2_queryctrl* q);
  int query_menu(v4l2_querymenu* m);
  int subscribe(unsigned long request, const v4l2_event_subscription* s);
  int dqevent(v4l2_event* ev);
  int32_t* control_value(uint32_t id);       // with mutex_ held; null when unknown
  // With mutex_ held; only when subscribed. Stamped `at` (the sensor's frame
  // time for FRAME_SYNC) or, without it, now.
  void queue_event_locked(v4l2_event ev, const timespec* at = nullptr);
  void ctrl_event_locked(uint32_t id, int32_t value, uint32_t changes);
  void update_ready_locked();               // readable while a buffer or an event waits

  const int node_;
  const bool nonblock_;
  std::condition_variable done_cv_;
  std::mutex mutex_;
  Settings settings_;
  v4l2_pix_format_mplane fmt_{};
  bool fmt_set_ = false;
  uint32_t buf_type_ = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  uint32_t memory_ = V4L2_MEMORY_MMAP;
  v4l2_captureparm parm_{};
  std::vector<Buffer> bufs_;
  std::deque<unsigned> queued_, done_;
  bool streaming_ = false;
  bool hflip_ = false, vflip_ = false;
  Overlay overlay_;
  uint32_t top_clk_ = 0;
  int32_t power_line_ = 1;                  // V4L2_CID_POWER_LINE_FREQUENCY (menu)
  std::set<std::pair<uint32_t, uint32_t>> subs_;  // (type, id)
  std::deque<v4l2_event> events_;
  uint32_t event_seq_ = 0;
  uint32_t sequence_ = 0;
  Yuv420 pic_;
};

}  // namespace cam
}  // namespace board
