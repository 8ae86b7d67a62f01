// Capture nodes: opening, format, buffer pool, queueing and streaming.
#include "isp/video.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/select.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "board/dev.h"
#include "isp_dev.h"
#include "isp_log.h"

namespace {

// Guards the fixed planes arrays of VIDEO_MAX_PLANES entries that are handed to the driver. It
// also fails once video_free_buffers has set nplanes to 0.
bool planes_ok(unsigned int n) { return n >= 1 && n <= VIDEO_MAX_PLANES; }

// Looks the node up by name, so id 2 becomes "vin_video2", and opens it. Returns -2 when the graph
// has no such entity, otherwise -errno or -ENODEV.
int video_init(isp_video* video) {
  char name[32];
  std::snprintf(name, sizeof name, "vin_video%d", video->id);
  ISP_PRINT("video device name is %s\n", name);
  media_entity* e = media_get_entity_by_name(video->md->mdev, name);
  if (e == nullptr) {
    ISP_ERR("can not get entity by name %s\n", name);
    return -2;
  }
  // The node works on its own copy of the entity with its own descriptor, so the fd in the graph
  // is not affected. The copied pads and links pointers still lead into the media device, which
  // must therefore outlive the node.
  video->entity = *e;
  video->entity.fd = -1;
  // With O_NONBLOCK a dequeue returns at once when no buffer is ready, which is why
  // video_wait_buffer exists as a separate step.
  video->entity.fd = video->entity.devname[0] ? board_open(video->entity.devname, O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
  if (video->entity.fd < 0) {
    const int err = video->entity.devname[0] ? errno : ENODEV;
    ISP_ERR("%s: Failed to open subdev device node %s\n", __func__, video->entity.devname);
    return -err;
  }
  return 0;
}

}  // namespace

// Opens a node once per id; a repeated call returns 0 and keeps the existing one. The node is
// entered in md->video_dev only after its ISP was found, so other calls do not see a half-opened
// node.
int isp_video_open(isp_md* md, unsigned int video_id) {
  if (md == nullptr || video_id >= HW_VIDEO_DEVICE_NUM) return -1;
  if (md->video_dev[video_id] != nullptr) return 0;
  auto* video = static_cast<isp_video*>(std::calloc(1, sizeof(isp_video)));
  if (video == nullptr) return -1;
  video->id = static_cast<int>(video_id);
  video->md = md;
  // calloc leaves fd at 0, which is a valid descriptor number, so it is set to the closed mark.
  video->entity.fd = -1;
  int ret = video_init(video);
  if (ret < 0) {
    ISP_ERR("error: unable to initialize video device.\n");
  } else {
    video->isp_id = media_entity_isp_id(&video->entity);
    if (video->isp_id == -1) {
      ISP_ERR("error: unable to initialize video device.\n");
      // video_init succeeded here, so the descriptor has to be closed before the record is freed.
      v4l2_subdev_close(&video->entity);
      ret = -1;
    }
  }
  if (ret < 0) {
    std::free(video);
    md->video_dev[video_id] = nullptr;
    ISP_ERR("unable to open video device[%d]!\n", static_cast<int>(video_id));
    return ret;
  }
  ISP_PRINT("open video device[%d], detect isp%d success!\n", video->id, video->isp_id);
  md->video_dev[video_id] = video;
  return 0;
}

// Closes the descriptor and frees the record, but neither unmaps buffers nor frees the pool. Call
// video_free_buffers and then buffers_pool_delete first, because the pool pointer is lost with the
// record.
void isp_video_close(isp_md* md, unsigned int video_id) {
  if (md == nullptr || video_id >= HW_VIDEO_DEVICE_NUM || md->video_dev[video_id] == nullptr) return;
  isp_video* video = md->video_dev[video_id];
  v4l2_subdev_close(&video->entity);
  std::free(video);
  md->video_dev[video_id] = nullptr;
}

int video_get_isp_id(isp_video* video) { return video ? video->isp_id : -1; }

// Sends input, frame rate and format to the driver, reads the results back into fmt and stores
// them in the node. The buffer and streaming calls rely on the type, memtype, nbufs and nplanes
// kept here, so this must succeed before a pool is created.
int video_set_fmt(isp_video* video, video_fmt* fmt) {
  if (video == nullptr || fmt == nullptr) return -1;
  const int fd = video->entity.fd;
  int input = 0;
  if (board_ioctl(fd, VIDIOC_S_INPUT, &input) < 0) {
    ISP_ERR("VIDIOC_S_INPUT %d error!\n", input);
    return -1;
  }
  v4l2_streamparm parms{};
  parms.type = fmt->type;
  parms.parm.capture.capturemode = fmt->capturemode;
  // The rate is passed as a frame duration: 25 fps becomes 1/25 second.
  parms.parm.capture.timeperframe.numerator = 1;
  parms.parm.capture.timeperframe.denominator = fmt->fps;
  parms.parm.capture.reserved[0] = fmt->parm_word0;
  parms.parm.capture.reserved[1] = fmt->parm_word1;
  if (board_ioctl(fd, VIDIOC_S_PARM, &parms) < 0) {
    ISP_ERR("VIDIOC_S_PARM error\n");
    return -1;
  }
  v4l2_format f{};
  f.type = fmt->type;
  f.fmt.pix_mp = fmt->format;
  // Replaces any colorspace the caller put in the format.
  f.fmt.pix_mp.colorspace = 3;
  if (board_ioctl(fd, VIDIOC_S_FMT, &f) < 0) {
    ISP_ERR("VIDIOC_S_FMT error!\n");
    return -1;
  }
  // The driver may adjust size and plane count, so the format is read back, and the pool is later
  // sized from this answer rather than from the request.
  if (board_ioctl(fd, VIDIOC_G_FMT, &f) < 0) {
    ISP_ERR("VIDIOC_G_FMT error!\n");
    return -1;
  }
  video->format = f.fmt.pix_mp;
  video->nplanes = f.fmt.pix_mp.num_planes;
  fmt->format = f.fmt.pix_mp;
  fmt->nplanes = f.fmt.pix_mp.num_planes;
  ISP_DEV_DBG(0x8000, "get resolution: %d*%d num_planes: %d\n", f.fmt.pix_mp.width, f.fmt.pix_mp.height,
              f.fmt.pix_mp.num_planes);
  parms = {};
  parms.type = fmt->type;
  if (board_ioctl(fd, VIDIOC_G_PARM, &parms) < 0) {
    ISP_ERR("VIDIOC_G_PARM error\n");
    return -1;
  }
  // capturemode is taken back from the driver and stored below, while fps keeps the requested
  // value.
  fmt->capturemode = parms.parm.capture.capturemode;
  int limited = 0;
  isp_chip_limit_4k25(&limited);
  // On limited chips both dimensions and the rate must reach the bounds to be refused: 3840x2160
  // passes at 25 fps and fails at 26. The driver already has the new format by then, while type,
  // memtype and nbufs in the node keep their earlier values.
  if (limited && video->format.width >= 3840 && video->format.height >= 2160 &&
      parms.parm.capture.timeperframe.denominator >= 26) {
    ISP_ERR("Not support size that exceed 4K25fps!!!\n");
    return -1;
  }
  video->type = fmt->type;
  video->memtype = fmt->memtype;
  video->capturemode = fmt->capturemode;
  video->parm_word0 = fmt->parm_word0;
  video->parm_word1 = fmt->parm_word1;
  video->nbufs = fmt->nbufs;
  video->fps = fmt->fps;
  video->extra = fmt->extra;
  return 0;
}

// Answers from the node's stored values without asking the driver. After video_free_buffers, nbufs
// and nplanes read as 0 until the format is set again.
int video_get_fmt(isp_video* video, video_fmt* fmt) {
  if (video == nullptr || fmt == nullptr) return -1;
  fmt->type = video->type;
  fmt->memtype = video->memtype;
  fmt->format = video->format;
  fmt->nbufs = video->nbufs;
  fmt->nplanes = video->nplanes;
  fmt->fps = video->fps;
  fmt->capturemode = video->capturemode;
  fmt->parm_word0 = video->parm_word0;
  fmt->parm_word1 = video->parm_word1;
  fmt->extra = video->extra;
  return 0;
}

namespace {

// Also handles a half-built pool: calloc left the planes pointers not yet allocated at null, and
// free accepts null.
void free_pool(buffers_pool* pool) {
  if (pool == nullptr) return;
  if (pool->buffers) {
    for (unsigned i = 0; i < pool->nbufs; ++i) std::free(pool->buffers[i].planes);
    std::free(pool->buffers);
  }
  std::free(pool);
}

}  // namespace

// Allocates the bookkeeping for nbufs buffers of nplanes planes, without any frame memory. The
// pool belongs to the caller until video_req_buffers attaches it to the node.
buffers_pool* buffers_pool_new(isp_video* video) {
  if (video == nullptr) return nullptr;
  ISP_DEV_DBG(0x8000, "creat buf pool, nbufs %d, nplanes %d!\n", video->nbufs, video->nplanes);
  auto* pool = static_cast<buffers_pool*>(std::calloc(1, sizeof(buffers_pool)));
  if (pool == nullptr) {
    ISP_ERR("pool struct calloc failed!\n");
    return nullptr;
  }
  // At least one element is requested, so a null result means out of memory and not a zero count.
  pool->buffers = static_cast<video_buffer*>(std::calloc(video->nbufs ? video->nbufs : 1, sizeof(video_buffer)));
  if (pool->buffers == nullptr) {
    ISP_ERR("buffers struct calloc failed!\n");
    free_pool(pool);
    return nullptr;
  }
  pool->nbufs = video->nbufs;
  for (unsigned i = 0; i < pool->nbufs; ++i) {
    pool->buffers[i].index = i;
    pool->buffers[i].nplanes = video->nplanes;
    pool->buffers[i].planes =
        static_cast<video_plane*>(std::calloc(video->nplanes ? video->nplanes : 1, sizeof(video_plane)));
    if (pool->buffers[i].planes == nullptr) {
      ISP_ERR("planes struct calloc failed!\n");
      free_pool(pool);
      return nullptr;
    }
  }
  return pool;
}

// Frees the bookkeeping and detaches the pool. The plane addresses are dropped without unmapping,
// so video_free_buffers has to run before this.
void buffers_pool_delete(isp_video* video) {
  if (video == nullptr) {
    isp::log_line("%s error at %d\n", "buffers_pool_delete", 613);
    return;
  }
  if (video->pool == nullptr) {
    isp::log_line("%s error at %d\n", "buffers_pool_delete", 618);
    return;
  }
  buffers_pool* pool = video->pool;
  for (unsigned i = 0; i < pool->nbufs; ++i)
    for (unsigned p = 0; p < pool->buffers[i].nplanes; ++p) {
      pool->buffers[i].planes[p].size = 0;
      pool->buffers[i].planes[p].mem = nullptr;
    }
  free_pool(pool);
  video->pool = nullptr;
}

// Asks the driver for the pool's buffers, records the plane sizes and, for MMAP, maps each plane.
// The pool must have been created with the current nplanes, since its planes arrays are indexed up
// to that count.
int video_req_buffers(isp_video* video, buffers_pool* pool) {
  if (video == nullptr || pool == nullptr) return -1;
  if (!planes_ok(video->nplanes)) {
    isp::log_line("planes number is error!");
    return -1;
  }
  // Attached before the first ioctl because video_free_buffers, used by the failure paths below,
  // finds the pool through the node. It stays attached on failure, so the caller still has to
  // delete it.
  video->pool = pool;
  const char* path = video->entity.devname;
  v4l2_requestbuffers rb{};
  rb.count = pool->nbufs;
  rb.type = video->type;
  rb.memory = video->memtype;
  if (board_ioctl(video->entity.fd, VIDIOC_REQBUFS, &rb) < 0) {
    ISP_ERR("%s: unable to request buffers (%d).\n", path, errno);
    return -1;
  }
  // The pool has no records for additional buffers, so a larger grant is given back.
  if (rb.count > pool->nbufs) {
    ISP_ERR("%s: driver needs more buffers (%u) than available (%u).\n", path, rb.count, pool->nbufs);
    video->nbufs = rb.count;  // so that the release below frees the driver's buffers
    video_free_buffers(video);
    return -1;
  }
  // The driver may grant fewer buffers than asked; from here on nbufs is the granted count, and it
  // limits the indexes accepted for queueing.
  video->nbufs = rb.count;
  ISP_DEV_DBG(0x8000, "%s: %u buffers requested.\n", path, rb.count);
  for (unsigned i = 0; i < video->nbufs; ++i) {
    // The driver writes plane lengths and offsets into this array, and b.length tells it how many
    // entries there are.
    v4l2_plane planes[VIDEO_MAX_PLANES] = {};
    v4l2_buffer b{};
    b.index = i;
    b.type = video->type;
    b.memory = video->memtype;
    b.length = video->nplanes;
    b.m.planes = planes;
    if (board_ioctl(video->entity.fd, VIDIOC_QUERYBUF, &b) < 0) {
      ISP_ERR("%s: unable to query buffer %u (%d).\n", path, i, errno);
      video_free_buffers(video);
      return -1;
    }
    video_buffer& vb = pool->buffers[i];
    for (unsigned p = 0; p < video->nplanes; ++p) {
      vb.planes[p].size = planes[p].length;
      // For USERPTR and DMABUF only the size is recorded; the caller supplies the address or
      // dma_fd in the pool before queueing.
      if (video->memtype != V4L2_MEMORY_MMAP) continue;
      void* mem = board_mmap(nullptr, planes[p].length, PROT_READ | PROT_WRITE, MAP_SHARED, video->entity.fd,
                             planes[p].m.mem_offset);
      if (mem == MAP_FAILED) {
        isp::log_line("%s: unable to map buffer %u (%d)\n", path, i, errno);
        vb.planes[p].size = 0;
        // The failing plane's mem is still null, so the cleanup skips it and unmaps just the
        // planes mapped so far.
        video_free_buffers(video);
        return -1;
      }
      vb.planes[p].mem = mem;
      ISP_DEV_DBG(0x8000, "%s: buffer %u planes %d mapped at address %p\n", path, i, static_cast<int>(p), mem);
    }
  }
  return 0;
}

// Unmaps the planes and then releases the driver's buffers, leaving the pool itself for
// buffers_pool_delete. Without a pool there is nothing to do and the result is 0.
int video_free_buffers(isp_video* video) {
  if (video == nullptr || video->pool == nullptr) return 0;
  buffers_pool* pool = video->pool;
  if (video->memtype == V4L2_MEMORY_MMAP) {
    for (unsigned i = 0; i < pool->nbufs; ++i) {
      for (unsigned p = 0; p < pool->buffers[i].nplanes; ++p) {
        video_plane& pl = pool->buffers[i].planes[p];
        if (pl.mem == nullptr) continue;
        if (board_munmap(pl.mem, pl.size) < 0) {
          const int err = errno;
          isp::log_line("%s: unable to unmap buffer %u (%d)\n", video->entity.devname, i, err);
          return -err;
        }
        // Clearing mem after each unmap lets a call repeated after a failure continue with the
        // planes that are left.
        pl.mem = nullptr;
        pl.size = 0;
      }
    }
  }
  v4l2_requestbuffers rb{};
  // A count of 0 asks the driver to free its buffers. The unmapping comes first because a driver
  // may refuse with EBUSY while buffers are still mapped.
  rb.count = 0;
  rb.type = video->type;
  rb.memory = video->memtype;
  if (board_ioctl(video->entity.fd, VIDIOC_REQBUFS, &rb) < 0) {
    const int err = errno;
    ISP_ERR("%s: unable to release buffers (%d)\n", video->entity.devname, err);
    return -err;
  }
  // With both counts at 0, queueing is refused and video_req_buffers fails its plane check, so
  // video_set_fmt has to run before buffers can be requested again.
  video->nbufs = 0;
  video->nplanes = 0;
  return 0;
}

// Hands one buffer to the driver. The index is checked against the granted count, so with 3
// buffers granted the valid indexes are 0 to 2.
int video_queue_buffer(isp_video* video, unsigned int index) {
  if (video == nullptr || video->pool == nullptr || index >= video->nbufs) return -1;
  if (!planes_ok(video->nplanes)) {
    ISP_ERR("planes number is error!\n");
    return -1;
  }
  video_buffer& vb = video->pool->buffers[index];
  v4l2_plane planes[VIDEO_MAX_PLANES] = {};
  v4l2_buffer b{};
  b.index = index;
  b.type = video->type;
  b.memory = video->memtype;
  b.length = video->nplanes;
  b.m.planes = planes;
  // MMAP buffers are identified by index alone. The other memory types need the address and size,
  // or the dma_fd, from the pool on each queueing.
  for (unsigned p = 0; p < video->nplanes; ++p) {
    if (video->memtype == V4L2_MEMORY_USERPTR) {
      planes[p].m.userptr = reinterpret_cast<unsigned long>(vb.planes[p].mem);
      planes[p].length = vb.planes[p].size;
    } else if (video->memtype == V4L2_MEMORY_DMABUF) {
      planes[p].m.fd = vb.planes[p].dma_fd;
    }
    if (video->type == V4L2_BUF_TYPE_VIDEO_OUTPUT) planes[p].bytesused = vb.planes[p].bytesused;
  }
  if (board_ioctl(video->entity.fd, VIDIOC_QBUF, &b) < 0) {
    ISP_ERR("%s: unable to queue buffer index %u/%u (%d)\n", video->entity.devname, index, video->nbufs, errno);
    return -1;
  }
  return 0;
}

// Waits until the node is readable. A timeout returns -1 just like an error, so callers cannot
// tell them apart by the result.
int video_wait_buffer(isp_video* video, int timeout_ms) {
  if (video == nullptr) return -1;
  fd_set fds;
  FD_ZERO(&fds);
  FD_SET(video->entity.fd, &fds);
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int r = board_select(video->entity.fd + 1, &fds, nullptr, nullptr, &tv);
  if (r < 0) {
    ISP_ERR("video%d select error!\n", video->id);
    return -1;
  }
  if (r == 0) {
    ISP_ERR("video%d select timeout!\n", video->id);
    return -1;
  }
  return 0;
}

// Takes a filled buffer from the driver and describes it in out. out shares the pool's planes
// array, so it must not be freed by the caller or used after buffers_pool_delete, and the next
// dequeue of the same index overwrites its plane data.
int video_dequeue_buffer(isp_video* video, video_buffer* out) {
  if (video == nullptr || out == nullptr || video->pool == nullptr) return -1;
  if (!planes_ok(video->nplanes)) {
    ISP_ERR("planes number is error!\n");
    return -1;
  }
  v4l2_plane planes[VIDEO_MAX_PLANES] = {};
  v4l2_buffer b{};
  b.type = video->type;
  b.memory = video->memtype;
  b.length = video->nplanes;
  b.m.planes = planes;
  if (board_ioctl(video->entity.fd, VIDIOC_DQBUF, &b) < 0) {
    ISP_ERR("%s: unable to dequeue buffer index %u/%u (%d)\n", video->entity.devname, b.index, video->nbufs, errno);
    return -1;
  }
  // A driver answer outside the pool is refused rather than trusted.
  if (b.index >= video->nbufs || b.index >= video->pool->nbufs) {
    ISP_ERR("%s: dequeued buffer index %u out of range (%u buffers)\n", video->entity.devname, b.index,
            video->nbufs);
    return -1;
  }
  const video_buffer& src = video->pool->buffers[b.index];
  *out = src;  // the planes stay the pool's
  out->bytesused = b.bytesused;
  // The frame counter and exposure time arrive in the reserved fields of v4l2_buffer.
  out->frame_cnt = b.reserved;
  out->exp_time = b.reserved2;
  out->timestamp = b.timestamp;
  // A buffer flagged as faulty still counts as dequeued and returns 0, so callers must look at
  // error before using the picture.
  out->error = (b.flags & V4L2_BUF_FLAG_ERROR) ? 1 : 0;
  for (unsigned p = 0; p < video->nplanes && p < out->nplanes; ++p) {
    out->planes[p].bytesused = planes[p].bytesused;
    out->planes[p].mem_phy = planes[p].m.mem_offset;
    video->pool->buffers[b.index].planes[p].bytesused = planes[p].bytesused;
    video->pool->buffers[b.index].planes[p].mem_phy = planes[p].m.mem_offset;
  }
  return 0;
}

// Uses the buffer type stored by video_set_fmt, which therefore has to come first.
int video_stream_on(isp_video* video) {
  if (video == nullptr) return -EINVAL;
  int type = video->type;
  return board_ioctl(video->entity.fd, VIDIOC_STREAMON, &type) < 0 ? -errno : 0;
}

// Stopping makes the driver drop its queued buffers, so they must be queued again before the next
// start.
int video_stream_off(isp_video* video) {
  if (video == nullptr) return -EINVAL;
  int type = video->type;
  return board_ioctl(video->entity.fd, VIDIOC_STREAMOFF, &type) < 0 ? -errno : 0;
}

// The value the driver writes back ends up in the local copy and is not reported to the caller.
int video_set_control(isp_video* video, int id, int value) {
  if (video == nullptr) return -1;
  int32_t v = value;
  return v4l2_set_control(&video->entity, static_cast<unsigned>(id), &v);
}

// Reads into a local first, so *value changes only on success.
int video_get_control(isp_video* video, int id, int* value) {
  if (video == nullptr || value == nullptr) return -1;
  int32_t v = 0;
  const int ret = v4l2_get_control(&video->entity, static_cast<unsigned>(id), &v);
  if (ret == 0) *value = v;
  return ret;
}

int video_set_top_clk(isp_video* video, unsigned int hz) {
  if (video == nullptr) return -1;
  uint32_t arg = hz;
  if (board_ioctl(video->entity.fd, VIDIOC_SET_TOP_CLK, &arg) < 0) {
    ISP_ERR("video%d VIDIOC_SET_TOP_CLK failed\n", video->id);
    return -1;
  }
  return 0;
}
