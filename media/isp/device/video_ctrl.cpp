// Capture nodes: extended controls, control and menu queries, events and
// saving frames.
#include <sys/select.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "board/dev.h"
#include "board/path.h"
#include "isp/media.h"
#include "isp/video.h"
#include "isp_log.h"

// Forwards to the sub-device helper on the node's own descriptor; ctrls must hold count entries
// with their ids set, and the values are filled in place.
int video_get_controls(isp_video* video, unsigned int count, v4l2_ext_control* ctrls) {
  if (video == nullptr) return -1;
  return v4l2_get_controls(&video->entity, count, ctrls);
}

int video_set_controls(isp_video* video, unsigned int count, v4l2_ext_control* ctrls) {
  if (video == nullptr) return -1;
  return v4l2_set_controls(&video->entity, count, ctrls);
}

// The caller sets ctrl->id and the driver fills in the rest of the same record. Errors are
// positive errno values here, so test for non-zero rather than for a negative result.
int video_query_control(isp_video* video, v4l2_queryctrl* ctrl) {
  if (video == nullptr || ctrl == nullptr) return EINVAL;
  if (board_ioctl(video->entity.fd, VIDIOC_QUERYCTRL, ctrl) < 0) {
    const int err = errno;
    ISP_ERR("VIDIOC_S_CTRL error!\n");
    return err;
  }
  return 0;
}

// The caller selects the entry with id and index. Errors are positive, as in video_query_control.
int video_query_menu(isp_video* video, v4l2_querymenu* menu) {
  if (video == nullptr || menu == nullptr) return EINVAL;
  if (board_ioctl(video->entity.fd, VIDIOC_QUERYMENU, menu) < 0) {
    const int err = errno;
    ISP_ERR("VIDIOC_S_CTRL error!\n");
    return err;
  }
  return 0;
}

int video_event_subscribe(isp_video* video, unsigned int event_type) {
  if (video == nullptr) return -1;
  v4l2_event_subscription sub{};
  sub.type = event_type;
  // For control events, the first flag delivers the current state right after subscribing, and the
  // second also reports changes made through this same descriptor.
  sub.flags = V4L2_EVENT_SUB_FL_SEND_INITIAL | V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK;
  if (board_ioctl(video->entity.fd, VIDIOC_SUBSCRIBE_EVENT, &sub) < 0) {
    ISP_ERR("video%d subscribe event %d failed!\n", video->id, static_cast<int>(event_type));
    return -1;
  }
  return 0;
}

int video_event_unsubscribe(isp_video* video, unsigned int event_type) {
  if (video == nullptr) return -1;
  v4l2_event_subscription sub{};
  sub.type = event_type;
  if (board_ioctl(video->entity.fd, VIDIOC_UNSUBSCRIBE_EVENT, &sub) < 0) {
    ISP_ERR("video%d unsubscribe event %d failed!\n", video->id, static_cast<int>(event_type));
    return -1;
  }
  return 0;
}

// Waits up to two seconds for the node to signal something.
int video_wait_event(isp_video* video) {
  // FD_SET on a descriptor of FD_SETSIZE or more would write outside the set, so such a descriptor
  // is refused.
  if (video == nullptr || video->entity.fd < 0 || video->entity.fd >= FD_SETSIZE) return -1;
  const int fd = video->entity.fd;
  fd_set rd, ex;
  FD_ZERO(&rd);
  FD_ZERO(&ex);
  FD_SET(fd, &rd);
  // V4L2 signals pending events through the exception set. The read set is watched too, so a ready
  // frame also ends the wait, and a result of 0 does not prove that an event is queued.
  FD_SET(fd, &ex);
  timeval tv{2, 0};
  const int r = board_select(fd + 1, &rd, nullptr, &ex, &tv);
  if (r < 0) {
    ISP_ERR("video%d event select error!\n", video->id);
    return -1;
  }
  if (r == 0) {
    ISP_ERR("video%d event select timeout!\n", video->id);
    return -1;
  }
  return 0;
}

// Takes one event from the queue; out is written only after the ioctl succeeded.
int video_dequeue_event(isp_video* video, video_event* out) {
  if (video == nullptr || out == nullptr) return -1;
  v4l2_event ev{};
  if (board_ioctl(video->entity.fd, VIDIOC_DQEVENT, &ev) < 0) {
    ISP_ERR("video%d VIDIOC_DQEVENT error!\n", video->id);
    return -1;
  }
  out->event_id = ev.id;
  out->event_type = ev.type;
  uint32_t first = 0;
  // Just the first four payload bytes are passed on. Copying them avoids reading a byte array
  // through a wider type.
  std::memcpy(&first, ev.u.data, sizeof first);
  out->event_data = first;
  out->timestamp = ev.timestamp;
  return 0;
}

// Appends the planes of one pool buffer to a file per node: dir "/tmp" and id 2 give
// "/tmp/fb2_yuv.bin" before board_path is applied. Repeated calls add to the same file. The caller
// should hold the buffer dequeued, or the driver may overwrite it during the write.
int video_save_frames(isp_video* video, unsigned int index, const char* dir) {
  if (video == nullptr || dir == nullptr || video->pool == nullptr || index >= video->pool->nbufs) return -1;
  char name[256];
  std::snprintf(name, sizeof name, "%s/fb%d_yuv.bin", dir, video->id);
  const std::string path = board_path(name);
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "ab"), std::fclose);
  if (!file) {
    ISP_ERR("open %s failed (%d)\n", path.c_str(), errno);
    return -1;
  }
  const video_buffer& b = video->pool->buffers[index];
  for (unsigned p = 0; p < b.nplanes; ++p) {
    const video_plane& pl = b.planes[p];
    // Planes without an address in this process, such as DMABUF planes known only by dma_fd, are
    // skipped without an error.
    if (pl.mem == nullptr || pl.size == 0) continue;
    // Writes the full plane size, not bytesused, so successive frames keep the same length in the
    // file while the format is unchanged.
    if (std::fwrite(pl.mem, 1, pl.size, file.get()) != pl.size) {
      ISP_ERR("write %s failed (%d)\n", path.c_str(), errno);
      return -1;
    }
  }
  // Flushing here brings out late write errors; the fclose run by the deleter has its result
  // ignored.
  return std::fflush(file.get()) == 0 ? 0 : -1;
}
