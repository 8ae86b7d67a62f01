// ISP server thread: event list, event loop and the per-event handlers.
#include "isp_events.h"

#include <sys/eventfd.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "board/dev.h"
#include "isp_ctx.h"
#include "isp_log.h"
#include "isp_settings.h"

namespace {

// One watched descriptor. Nodes are allocated in __isp_monitor_fd and freed in __isp_unmonitor_fd;
// arg is handed to the handler unchanged and is not owned by the node.
struct isp_event_source {
  isp_event_source* prev;
  isp_event_source* next;
  int fd;
  int kind;  // 1 read, 2 write, 4 exception
  isp_event_handler handler;
  void* arg;
};

// The head is a sentinel inside the list, which is empty when head.next points back at it. The
// three sets and max_fd mirror the nodes and must change together with them under events_mutex.
struct isp_event_list {
  isp_event_source head;  // circular list head
  std::atomic<bool> stop;
  int isp_id;
  int max_fd;
  fd_set rfds, wfds, efds;
  int wake_fd = -1;  // lets isp_stop end the wait at once
};

// The head pointers are null until isp_events_reset links them, so the reset has to come before
// the first source is added.
isp_event_list events_arr[HW_ISP_DEVICE_NUM];
std::mutex frame_mutex[HW_ISP_DEVICE_NUM];
std::mutex events_mutex;  // guards the list against API threads

// Called with events_mutex held. An empty list gives 0.
void recompute_max(isp_event_list* l) {
  l->max_fd = 0;
  for (isp_event_source* s = l->head.next; s != &l->head; s = s->next) l->max_fd = std::max(l->max_fd, s->fd);
}

// Every call adds a node, even for a descriptor already watched. The fd must be below FD_SETSIZE,
// the limit of select's sets.
int __isp_monitor_fd(int id, int fd, int kind, isp_event_handler handler, void* arg) {
  if (id < 0 || id >= HW_ISP_DEVICE_NUM || fd < 0) return -1;
  auto* s = static_cast<isp_event_source*>(std::calloc(1, sizeof(isp_event_source)));
  if (s == nullptr) return -1;
  s->fd = fd;
  s->kind = kind;
  s->handler = handler;
  s->arg = arg;
  std::lock_guard<std::mutex> guard(events_mutex);
  isp_event_list* l = &events_arr[id];
  // Appending at the tail makes handlers run in the order they were registered.
  s->prev = l->head.prev;
  s->next = &l->head;
  l->head.prev->next = s;
  l->head.prev = s;
  if (kind == 1) FD_SET(fd, &l->rfds);
  if (kind == 2) FD_SET(fd, &l->wfds);
  if (kind == 4) FD_SET(fd, &l->efds);
  l->max_fd = std::max(l->max_fd, fd);
  return 0;
}

void __isp_unmonitor_fd(int id, int fd) {
  if (id < 0 || id >= HW_ISP_DEVICE_NUM) return;
  std::lock_guard<std::mutex> guard(events_mutex);
  isp_event_list* l = &events_arr[id];
  // Removes the first node with this fd and stops there.
  for (isp_event_source* s = l->head.next; s != &l->head; s = s->next) {
    if (s->fd != fd) continue;
    s->prev->next = s->next;
    s->next->prev = s->prev;
    if (s->kind == 1) FD_CLR(fd, &l->rfds);
    if (s->kind == 2) FD_CLR(fd, &l->wfds);
    if (s->kind == 4) FD_CLR(fd, &l->efds);
    std::free(s);
    break;
  }
  // The removed descriptor may have been the highest one, so the maximum is found anew.
  recompute_max(l);
}

// Runs until stop is set or select fails with an error other than EINTR. Handlers are called on
// this thread without events_mutex, so they can add or remove sources without locking it twice.
void events_loop(isp_event_list* l) {
  while (!l->stop.load()) {
    fd_set r, w, e;
    int nfds;
    {
      // select overwrites the sets it is given, so each pass works on copies. A source added
      // during a wait is first watched in the next pass.
      std::lock_guard<std::mutex> guard(events_mutex);
      r = l->rfds;
      w = l->wfds;
      e = l->efds;
      nfds = l->max_fd;
    }
    // The wake descriptor joins only the local copy; it has no node and no handler.
    if (l->wake_fd >= 0) {
      FD_SET(l->wake_fd, &r);
      nfds = std::max(nfds, l->wake_fd);
    }
    // Set anew each pass, because select on Linux leaves the remaining time in it.
    timeval tv{3, 0};
    // select expects the highest descriptor plus one: sources 5 and 9 with wake descriptor 12 give
    // 13.
    const int ret = board_select(nfds + 1, &r, &w, &e, &tv);
    if (ret == 0) {
      // A gap in frames (capture paused, sensor hiccup) is not the end of the
      // session: say so and keep waiting for frames, isp_stop or stream off.
      ISP_ERR("isp%d event select timeout\n", l->isp_id);
      continue;
    }
    if (ret < 0) {
      if (errno == EINTR) continue;
      ISP_ERR("isp%d event select failed with %s [%d]\n", l->isp_id, std::strerror(errno), errno);
      break;
    }
    // Reading resets the eventfd counter; otherwise it would stay readable and end each later wait
    // at once.
    if (l->wake_fd >= 0 && FD_ISSET(l->wake_fd, &r)) {
      uint64_t v;
      ssize_t n = ::read(l->wake_fd, &v, sizeof v);
      (void)n;
    }
    // Testing stop before each source lets a stream-off handler end the pass immediately. The
    // successor is saved before the call, since a handler may unmonitor, and so free, its own
    // node.
    for (isp_event_source* s = l->head.next; s != &l->head && !l->stop.load();) {
      isp_event_source* next = s->next;
      const bool hit = (s->kind == 1 && FD_ISSET(s->fd, &r)) || (s->kind == 2 && FD_ISSET(s->fd, &w)) ||
                       (s->kind == 4 && FD_ISSET(s->fd, &e));
      if (hit && s->handler) s->handler(s->arg);
      s = next;
    }
  }
}

// One frame's work in a fixed order: the statistics go in, the algorithms run, then their results
// go to the lens, the sensor and the register load. The frame mutex is held throughout, so the
// configuration stays the same from start to finish.
void __isp_stats_process(isp_dev* dev, const void* buf) {
  isp_ctx_t* ctx = dev->ctx;
  if (ctx == nullptr) return;
  std::lock_guard<std::mutex> frame(isp_frame_mutex(dev->id));
  ctx->stats_buf = buf;
  isp_ctx_stats_process(ctx, buf);
  isp_ctx_run(ctx);
  if (isp_cfg_word(ctx, 11) || isp_cfg_word(ctx, 34)) {
    int32_t pos;
    std::memcpy(&pos, ctx->af.result, 4);
    // The lens is driven only when the position differs from the last one sent.
    if (pos != ctx->last_af_pos) {
      isp_act_set_pos(dev, pos);
      ctx->last_af_pos = pos;
      ISP_DEV_DBG(0x10000, "set sensor pos real_code_output: %d.\n", pos);
    }
  }
  const uint16_t* g = ctx->awb.result.wb_gain;
  sensor_exp_gain req{};
  req.exp_val = static_cast<uint32_t>(ctx->ae.result.EXP_LINES);
  // The shift divides the analog gain by 16, so an AGAIN of 256 is sent as 16.
  req.gain_val = static_cast<uint32_t>(ctx->ae.result.AGAIN) >> 4;
  // A gain of 0 (no white balance yet) stands for 1x rather than a division by zero.
  req.r_gain = g[1] ? g[0] * 256u / g[1] : 256u;
  req.b_gain = g[2] ? g[3] * 256u / g[2] : 256u;
  isp_sensor_set_exp_gain(dev, &req);
  isp_load_reg load{ctx->load_blk.phys, ISP_LOAD_REG_SIZE};
  isp_set_load_reg(dev, &load);
}

void __isp_fsync_process(isp_dev* dev, v4l2_event* ev) {
  isp_ctx_t* ctx = dev->ctx;
  if (ctx == nullptr) return;
  std::lock_guard<std::mutex> frame(isp_frame_mutex(dev->id));
  // A change of sensor state has no bit of its own; raising the hue bit makes the next run apply
  // that group of settings again.
  if (ev->u.data[1] != ctx->sensor_info.sensor_state) {
    ctx->sensor_info.sensor_state = ev->u.data[1];
    ctx->isp_3a_change_flags |= ISP_CHANGE_HUE;
  }
  // Bytes 2 and 3 form a 16-bit mask, low byte first: 0x34 and 0x12 give 0x1234. Configuration
  // word 16 is OR-ed in, so an event cannot switch its bits off. The mask is replaced at each
  // frame sync.
  isp_lib_log_param = isp_cfg_word(ctx, 16) | (ev->u.data[2] | ev->u.data[3] << 8);
}

// Setting the flag is enough here: the call comes from a handler inside events_loop, which tests
// stop before going on, so no wake-up is written.
void __isp_stream_off(isp_dev* dev) {
  if (dev->id != 0) ISP_ERR("ISP ID is invalid, __isp_stream_off failed!\n");
  if (dev->id >= 0 && dev->id < HW_ISP_DEVICE_NUM) events_arr[dev->id].stop.store(true);
}

// Control events: each reaches its setter in the user settings.
void __isp_ctrl_process(isp_dev* dev, v4l2_event* ev) {
  if (dev->ctx) isp_ctrl_process(dev->ctx, ev->id, ev->u.ctrl.value);
}

}  // namespace

// Filled by position, so the order must follow the members of isp_dev_ops.
const isp_dev_ops isp_dev_ops_table = {__isp_stats_process, __isp_fsync_process, __isp_stream_off,
                                       __isp_ctrl_process,  __isp_monitor_fd,    __isp_unmonitor_fd};

// An id out of range gets the mutex of ISP 0, so there is always one to lock.
std::mutex& isp_frame_mutex(int id) {
  return frame_mutex[id >= 0 && id < HW_ISP_DEVICE_NUM ? id : 0];
}

// Call with a valid id before sources are added and before the thread starts: the old links are
// dropped without freeing any nodes.
void isp_events_reset(int id) {
  std::lock_guard<std::mutex> guard(events_mutex);
  isp_event_list* l = &events_arr[id];
  // Sources left from an earlier run were unmonitored by isp_dev_stop.
  l->head.next = l->head.prev = &l->head;
  l->stop.store(false);
  l->isp_id = id;
  l->max_fd = 0;
  FD_ZERO(&l->rfds);
  FD_ZERO(&l->wfds);
  FD_ZERO(&l->efds);
  // The eventfd is created once and kept for later runs.
  if (l->wake_fd < 0) l->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void isp_events_stop(int id) {
  isp_event_list* l = &events_arr[id];
  // The flag goes up before the wake-up is written, so the woken loop finds it set. Without an
  // eventfd the loop notices at its next event or after the 3-second timeout.
  l->stop.store(true);
  if (l->wake_fd >= 0) {
    uint64_t one = 1;
    ssize_t n = ::write(l->wake_fd, &one, sizeof one);
    (void)n;
  }
}

void isp_subdev_handle_event(void* arg) {
  auto* dev = static_cast<isp_dev*>(arg);
  v4l2_event ev{};
  if (board_ioctl(dev->subdev.fd, VIDIOC_DQEVENT, &ev) < 0) {
    ISP_ERR("unable to retrieve isp subdev event: %s (%d)\n", std::strerror(errno), errno);
    return;
  }
  switch (ev.type) {
    case V4L2_EVENT_FRAME_SYNC:
      // Stored before the handler runs, so the frame sync work already sees this frame's load
      // type.
      dev->load_type = ev.u.data[0];
      if (dev->ops && dev->ops->fsync) dev->ops->fsync(dev, &ev);
      break;
    case V4L2_EVENT_VIN_STREAM_OFF:
      if (dev->ops && dev->ops->stream_off) dev->ops->stream_off(dev);
      break;
    case V4L2_EVENT_CTRL:
      // The table only supplies a name for the log; a control missing from it is still passed on.
      for (const isp_cid& c : isp_cid_array)
        if (c.id == ev.id) ISP_PRINT("name is %s, value is 0x%x\n", c.name, static_cast<unsigned>(ev.u.ctrl.value));
      if (dev->ops && dev->ops->ctrl_process) dev->ops->ctrl_process(dev, &ev);
      break;
    default:
      ISP_ERR("Unknown enent.\n");
      break;
  }
}

// The event is taken off the queue first and the data is fetched second. A failure in either step,
// or an error mark in byte 6, drops the frame: the algorithms do not run and the previous settings
// stay.
void isp_stat_process_buffer(void* arg) {
  auto* dev = static_cast<isp_dev*>(arg);
  v4l2_event ev{};
  if (board_ioctl(dev->stats.fd, VIDIOC_DQEVENT, &ev) < 0) {
    ISP_ERR("unable to retrieve AEWB event: %s (%d).\n", std::strerror(errno), errno);
    return;
  }
  if (ev.u.data[6]) {
    ISP_ERR("AEWB: stats error, skipping buffer.\n");
    return;
  }
  // The driver is given the buffer's physical address, while the handler below reads the same
  // buffer through its host address.
  isp_stat_buf req{dev->stat_buf.phys, dev->stat_buf_size, 0, 0};
  if (board_ioctl(dev->stats.fd, VIDIOC_ISP_STAT_DATA, &req) < 0) {
    ISP_ERR("unable to retrieve AEWB data: %s (%d).\n", std::strerror(errno), errno);
    return;
  }
  if (dev->ops && dev->ops->stats_ready) dev->ops->stats_ready(dev, dev->stat_buf.host);
  else ISP_DEV_DBG(0x2000, "Stats: stats_ready is NULL.");
}

void* __isp_thread(void* arg) {
  auto* dev = static_cast<isp_dev*>(arg);
  if (dev->id != 0) ISP_ERR("ISP ID is invalid, isp_run failed!\n");
  // The device is started before the id is tested, and isp_dev_stop follows in every case,
  // including a failed start, so it must cope with a device that is only partly set up.
  if (isp_dev_start(dev) == 0 && dev->id >= 0 && dev->id < HW_ISP_DEVICE_NUM) events_loop(&events_arr[dev->id]);
  isp_dev_stop(dev);
  return nullptr;
}
