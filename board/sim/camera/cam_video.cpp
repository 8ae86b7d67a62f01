// Capture node model "/dev/videoN" of the simulated camera.
#include "cam_video.h"
#include "cam_yuv_source.h"

#include "board/clock.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace board {
namespace cam {
namespace {

// Models one capture node: on each sensor frame on_frame() fills the oldest queued buffer and
// moves it to the done list, where dqbuf() collects it. The picture comes from a YUV file source
// or from render() with the overlay on top, and in the second case pack() lays it out in the
// negotiated format. REQBUFS needs a format and STREAMON needs buffers, so calls in another order
// fail. One mutex guards format, buffer states, controls and events, and the descriptor is ready
// while a done buffer or an event waits.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}

// Bounds both for the picture and for a single overlay rectangle.
constexpr uint32_t kMaxW = 3840, kMaxH = 2160;
constexpr unsigned kPlaneCookie = 4096;  // mmap offset per (buffer, plane)

// Bytes of plane p of a w x h picture in `f` (2 bytes a pixel for the raw
// and compressed forms, which only a test may enable).
size_t plane_bytes(uint32_t f, int p, uint32_t w, uint32_t h) {
  // s_fmt() passes even sides, so the divisions below are exact. 1920 x 1080 gives 2073600 bytes
  // of luma, then 1036800 of interleaved chroma or two planes of 518400; the single-plane 4:2:0
  // forms take 3110400.
  const size_t y = static_cast<size_t>(w) * h;
  switch (f) {
    case V4L2_PIX_FMT_NV12M:
    case V4L2_PIX_FMT_NV21M:
      return p == 0 ? y : y / 2;
    case V4L2_PIX_FMT_YUV420M:
    case V4L2_PIX_FMT_YVU420M:
      return p == 0 ? y : y / 4;
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
    case V4L2_PIX_FMT_YUV420:
      return y * 3 / 2;
    default:
      return y * 2;
  }
}

// These formats are granted without the allow_raw setting. YUYV is among them although
// plane_bytes() sizes it through its default case.
bool is_yuv(uint32_t f) {
  switch (f) {
    case V4L2_PIX_FMT_NV12M:
    case V4L2_PIX_FMT_NV21M:
    case V4L2_PIX_FMT_YUV420M:
    case V4L2_PIX_FMT_YVU420M:
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YUYV:
      return true;
    default:
      return false;
  }
}

}  // namespace

CaptureNode::CaptureNode(int node, int flags) : node_(node), nonblock_((flags & O_NONBLOCK) != 0) {
  settings_ = Hub::get().settings();
  // G_PARM reports 25 frames a second until the first S_PARM; the hub's own rate is not touched
  // here.
  parm_.timeperframe = {1, 25};
  node_opened(node_, this);
}

CaptureNode::~CaptureNode() {
  // The stream must stop before the buffers go: once streaming_ is false, on_frame() no longer
  // picks a buffer whose memory is about to be freed.
  node_closed(node_, this);
  stream(false);
  free_buffers();
}

// Must agree with plane_bytes(), which needs a size for each plane counted here.
int CaptureNode::plane_count(uint32_t f) {
  switch (f) {
    case V4L2_PIX_FMT_NV12M:
    case V4L2_PIX_FMT_NV21M:
      return 2;
    case V4L2_PIX_FMT_YUV420M:
    case V4L2_PIX_FMT_YVU420M:
      return 3;
    default:
      return 1;
  }
}

// Every request is recorded with its argument as passed in.
int CaptureNode::ioctl(unsigned long request, void* arg) {
  camsim::IoctlRecord rec;
  rec.request = request;
  if (arg != nullptr) {
    // Copied before dispatch() because handlers write their reply over the argument. The length is
    // the one encoded in the request number, up to kIoctlArgMax; arrays the argument points to,
    // such as planes, are not followed.
    const size_t n = std::min<size_t>(_IOC_SIZE(request), camsim::kIoctlArgMax);
    const auto* b = static_cast<const uint8_t*>(arg);
    rec.arg.assign(b, b + n);
  }
  // Cleared before the call and saved right after it, so that recording cannot change the errno
  // the caller sees.
  errno = 0;
  const int result = dispatch(request, arg);
  const int saved = errno;
  rec.result = result;
  rec.err = result < 0 ? saved : 0;
  Hub::get().record_ioctl(node_, std::move(rec));
  errno = saved;
  return result;
}

// Handlers that touch the node's state take mutex_ themselves, so it must not be held when they
// are called.
int CaptureNode::dispatch(unsigned long request, void* arg) {
  if (arg == nullptr) {
    errno = EFAULT;
    return -1;
  }
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* cap = static_cast<v4l2_capability*>(arg);
      // The zeroed structure terminates the driver name, as strncpy is given one byte less than
      // the field.
      std::memset(cap, 0, sizeof *cap);
      std::strncpy(reinterpret_cast<char*>(cap->driver), "morla-vin", sizeof cap->driver - 1);
      std::snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "vin_video%d", node_);
      cap->capabilities = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING | V4L2_CAP_VIDEO_OVERLAY |
                          V4L2_CAP_DEVICE_CAPS;
      // The same set without the flag that only says this field is filled in.
      cap->device_caps = cap->capabilities & ~V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_S_INPUT:
    case VIDIOC_G_INPUT: {
      auto* i = static_cast<int*>(arg);
      if (request == VIDIOC_G_INPUT) {
        *i = 0;
        return 0;
      }
      if (*i != 0) {
        errno = EINVAL;
        return -1;
      }
      return 0;
    }
    case VIDIOC_S_PARM:
    case VIDIOC_G_PARM: {
      auto* p = static_cast<v4l2_streamparm*>(arg);
      if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE && p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        errno = EINVAL;
        return -1;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (request == VIDIOC_S_PARM) {
        const v4l2_fract t = p->parm.capture.timeperframe;
        // Zero terms are refused before the division. The rate is a whole number: 1/30 gives 30,
        // 1001/30000 gives 29, and 2/1 gives 0, which is lifted to 1 below.
        if (t.numerator == 0 || t.denominator == 0 || t.denominator / t.numerator > 120) {
          errno = EINVAL;
          return -1;
        }
        parm_.capturemode = p->parm.capture.capturemode;
        parm_.timeperframe = {1, std::max(1u, t.denominator / t.numerator)};
        parm_.reserved[0] = p->parm.capture.reserved[0];
        parm_.reserved[1] = p->parm.capture.reserved[1];
        Hub::get().set_fps(parm_.timeperframe.denominator);
        Hub::get().set_parm_reserved(node_, parm_.reserved[0], parm_.reserved[1]);
      }
      // Both requests answer with the kept values, so a caller of S_PARM reads back the rounded
      // rate.
      p->parm.capture = parm_;
      p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      return 0;
    }
    case VIDIOC_S_FMT: {
      auto* f = static_cast<v4l2_format*>(arg);
      if (f->type == V4L2_BUF_TYPE_VIDEO_OVERLAY) return overlay_fmt(f);
      return s_fmt(f);
    }
    case VIDIOC_G_FMT:
      return g_fmt(static_cast<v4l2_format*>(arg));
    case VIDIOC_REQBUFS:
      return reqbufs(static_cast<v4l2_requestbuffers*>(arg));
    case VIDIOC_QUERYBUF:
      return querybuf(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_QBUF:
      return qbuf(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_DQBUF:
      return dqbuf(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
      const int type = *static_cast<int*>(arg);
      if (static_cast<uint32_t>(type) != buf_type_) {
        errno = EINVAL;
        return -1;
      }
      return stream(request == VIDIOC_STREAMON);
    }
    case VIDIOC_S_CTRL:
    case VIDIOC_G_CTRL:
      return control(request, static_cast<v4l2_control*>(arg));
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS:
      return ext_controls(request, static_cast<v4l2_ext_controls*>(arg));
    case VIDIOC_QUERYCTRL:
      return query_control(static_cast<v4l2_queryctrl*>(arg));
    case VIDIOC_QUERYMENU:
      return query_menu(static_cast<v4l2_querymenu*>(arg));
    case VIDIOC_SUBSCRIBE_EVENT:
    case VIDIOC_UNSUBSCRIBE_EVENT:
      return subscribe(request, static_cast<const v4l2_event_subscription*>(arg));
    case VIDIOC_DQEVENT:
      return dqevent(static_cast<v4l2_event*>(arg));
    case VIDIOC_OVERLAY: {
      const int on = *static_cast<int*>(arg);
      std::lock_guard<std::mutex> lock(mutex_);
      overlay_.on = on != 0;
      // The published info is read, changed and written back so that its other fields survive. The
      // loaded overlay is kept as well and can be switched off and on without a new S_FMT.
      camsim::OverlayInfo info = Hub::get().overlay_info(node_);
      info.on = overlay_.on;
      Hub::get().set_overlay_info(node_, info);
      return 0;
    }
    case kReqTopClk: {
      std::lock_guard<std::mutex> lock(mutex_);
      top_clk_ = *static_cast<uint32_t*>(arg);
      return 0;
    }
    default:
      errno = ENOTTY;
      return -1;
  }
}

// Sizes out of range are adjusted and handed back to the caller rather than refused; the caller
// has to read the result.
int CaptureNode::s_fmt(v4l2_format* f) {
  if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A new copy, so that refuse_s_fmt and allow_raw are judged as they stand now and not as they
  // stood at open.
  settings_ = Hub::get().settings();
  if (settings_.refuse_s_fmt || (!is_yuv(f->fmt.pix_mp.pixelformat) && !settings_.allow_raw)) {
    errno = EINVAL;
    return -1;
  }
  // Existing buffers were sized for the current format, so they must first be released with a
  // REQBUFS of count 0.
  if (!bufs_.empty()) {
    errno = EBUSY;
    return -1;
  }
  v4l2_pix_format_mplane& p = f->fmt.pix_mp;
  // Even sides are needed for 4:2:0 chroma. The bounds are even too, so clamping keeps this: 1921
  // becomes 1920, 9 becomes 16, 5000 becomes 3840.
  p.width = std::clamp<uint32_t>(p.width & ~1u, 16, kMaxW);
  p.height = std::clamp<uint32_t>(p.height & ~1u, 16, kMaxH);
  p.field = V4L2_FIELD_NONE;
  p.num_planes = static_cast<uint8_t>(plane_count(p.pixelformat));
  for (int i = 0; i < p.num_planes; ++i) {
    p.plane_fmt[i].sizeimage = static_cast<uint32_t>(plane_bytes(p.pixelformat, i, p.width, p.height));
    // At width 640 a separate U or V plane has lines of 320 bytes, luma and interleaved chroma
    // 640, and YUYV 1280.
    const bool chroma_half = (p.pixelformat == V4L2_PIX_FMT_YUV420M || p.pixelformat == V4L2_PIX_FMT_YVU420M) && i > 0;
    p.plane_fmt[i].bytesperline = p.pixelformat == V4L2_PIX_FMT_YUYV ? p.width * 2 : chroma_half ? p.width / 2 : p.width;
  }
  fmt_ = p;
  fmt_set_ = true;
  return 0;
}

int CaptureNode::g_fmt(v4l2_format* f) {
  std::lock_guard<std::mutex> lock(mutex_);
  // There is no default format: until an S_FMT has succeeded, the call fails.
  if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE || !fmt_set_) {
    errno = EINVAL;
    return -1;
  }
  f->fmt.pix_mp = fmt_;
  return 0;
}

// The new overlay is built apart and put in place under the lock at the end, so a refused window
// leaves the current one as it was.
int CaptureNode::overlay_fmt(const v4l2_format* f) {
  const v4l2_window& win = f->fmt.win;
  // The list is made of two halves of equal length, hence the even count; the rectangles of the
  // first half give the bitmap its size.
  if (win.clipcount % 2 != 0 || win.clipcount > 128 || (win.clipcount > 0 && win.clips == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  Overlay ov;
  ov.chromakey = win.chromakey;
  ov.global_alpha = win.global_alpha;
  for (uint32_t i = 0; i < win.clipcount; ++i) ov.clips.push_back(win.clips[i].c);
  const size_t n = win.clipcount / 2;
  if (win.bitmap != nullptr) {
    size_t bpp;
    // With a bitmap, chromakey carries its pixel format, and that decides the bytes per pixel.
    if (win.chromakey == fourcc('R', 'G', 'B', '4')) bpp = 4;
    else if (win.chromakey == fourcc('R', '4', '4', '4') || win.chromakey == fourcc('R', 'G', 'B', 'O')) bpp = 2;
    else {
      errno = EINVAL;
      return -1;
    }
    size_t bytes = 0;
    // Each rectangle is bounded before it is multiplied. Two of 100 x 50 at 2 bytes a pixel add up
    // to 20000 bytes.
    for (size_t j = 0; j < n; ++j) {
      const v4l2_rect& r = ov.clips[j];
      if (r.width > kMaxW || r.height > kMaxH) {
        errno = EINVAL;
        return -1;
      }
      bytes += static_cast<size_t>(r.width) * r.height * bpp;
    }
    if (n == 0) bytes = 100 * 4;
    const uint8_t* src = static_cast<const uint8_t*>(win.bitmap);
    // Copied because on_frame() draws the bitmap after this call has returned.
    ov.bitmap.assign(src, src + bytes);
    ov.mode = 1;
  } else {
    // Without a bitmap the alpha value picks the mode: exactly 16 gives 3, any other value 2.
    ov.mode = win.global_alpha == 16 ? 3 : 2;
  }
  camsim::OverlayInfo info;
  info.mode = ov.mode;
  info.chromakey = ov.chromakey;
  info.clip_count = win.clipcount;
  info.bitmap_bytes = static_cast<uint32_t>(ov.bitmap.size());
  info.global_alpha = ov.global_alpha;
  std::lock_guard<std::mutex> lock(mutex_);
  // Only VIDIOC_OVERLAY switches the display, so a new window takes over the present state.
  ov.on = overlay_.on;
  info.on = ov.on;
  overlay_ = std::move(ov);
  Hub::get().set_overlay_info(node_, info);
  return 0;
}

// The caller holds mutex_, except in the destructor. Only blocks allocated by reqbufs() are
// released; user and DMABUF memory stays with its owner. The index lists are emptied too, as their
// entries refer to bufs_.
void CaptureNode::free_buffers() {
  for (Buffer& b : bufs_)
    for (Plane& p : b.planes)
      if (p.blk.phys != 0) devmem_free(p.blk.phys);
  bufs_.clear();
  queued_.clear();
  done_.clear();
}

int CaptureNode::reqbufs(v4l2_requestbuffers* r) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE ||
      (r->memory != V4L2_MEMORY_MMAP && r->memory != V4L2_MEMORY_USERPTR && r->memory != V4L2_MEMORY_DMABUF)) {
    errno = EINVAL;
    return -1;
  }
  // Frames may be on their way into the buffers, so they cannot be replaced until the stream is
  // stopped.
  if (streaming_) {
    errno = EBUSY;
    return -1;
  }
  // The old buffers go before anything else is checked: count 0 ends here, and a failure further
  // down leaves the node with none.
  free_buffers();
  if (r->count == 0) return 0;
  if (!fmt_set_) {
    errno = EINVAL;
    return -1;
  }
  settings_ = Hub::get().settings();
  // The grant can be smaller or larger than the request: 8 asked with max_buffers 4 and grant_more
  // 1 gives 5. The floor of 1 keeps it from being empty.
  const uint32_t granted = std::min<uint32_t>(r->count, std::max(1, settings_.max_buffers)) +
                           static_cast<uint32_t>(std::max(0, settings_.grant_more));
  memory_ = r->memory;
  buf_type_ = r->type;
  bufs_.resize(granted);
  for (Buffer& b : bufs_) {
    b.planes.resize(fmt_.num_planes);
    for (int i = 0; i < fmt_.num_planes; ++i) {
      Plane& p = b.planes[i];
      p.length = fmt_.plane_fmt[i].sizeimage;
      // Only MMAP planes get memory here. For the other kinds length is the minimum that qbuf()
      // demands of the caller's memory.
      if (memory_ != V4L2_MEMORY_MMAP) continue;
      if (devmem_alloc(p.length, 4096, &p.blk) != 0) {
        // One failed plane undoes the whole request, including the buffers already complete.
        free_buffers();
        errno = ENOMEM;
        return -1;
      }
      p.phys = p.blk.phys;
    }
  }
  r->count = granted;
  return 0;
}

int CaptureNode::querybuf(v4l2_buffer* b) {
  std::lock_guard<std::mutex> lock(mutex_);
  // length goes in as the room in the caller's plane array and comes back as the number of planes
  // used.
  if (b->type != buf_type_ || b->index >= bufs_.size() || b->m.planes == nullptr ||
      b->length < fmt_.num_planes) {
    errno = EINVAL;
    return -1;
  }
  const Buffer& buf = bufs_[b->index];
  b->memory = memory_;
  b->length = fmt_.num_planes;
  for (size_t i = 0; i < buf.planes.size(); ++i) {
    b->m.planes[i].length = static_cast<uint32_t>(buf.planes[i].length);
    b->m.planes[i].bytesused = 0;
    // Buffer 2, plane 1 gets (2 x 8 + 1) x 4096 = 69632, a key for mmap() and not an address.
    if (memory_ == V4L2_MEMORY_MMAP)
      b->m.planes[i].m.mem_offset = static_cast<uint32_t>((b->index * VIDEO_MAX_PLANES + i) * kPlaneCookie);
  }
  b->flags = buf.state == Buffer::Queued ? V4L2_BUF_FLAG_QUEUED : buf.state == Buffer::Done ? V4L2_BUF_FLAG_DONE : 0;
  return 0;
}

void* CaptureNode::mmap(void* addr, size_t length, int prot, int flags, off_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Undoes the key from querybuf(): 69632 / 4096 is 17, which is buffer 2, plane 1.
  const size_t cookie = static_cast<size_t>(offset) / kPlaneCookie;
  const size_t index = cookie / VIDEO_MAX_PLANES, plane = cookie % VIDEO_MAX_PLANES;
  if (offset % kPlaneCookie != 0 || memory_ != V4L2_MEMORY_MMAP || index >= bufs_.size() ||
      plane >= bufs_[index].planes.size() || length > bufs_[index].planes[plane].blk.size) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  // Each plane's block is mapped through its own descriptor, so the real mapping starts at 0
  // whatever the key was.
  return ::mmap(addr, length, prot, flags, bufs_[index].planes[plane].blk.fd, 0);
}

int CaptureNode::qbuf(v4l2_buffer* b) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (b->type != buf_type_ || b->memory != memory_ || b->index >= bufs_.size() || b->m.planes == nullptr ||
      b->length < fmt_.num_planes) {
    errno = EINVAL;
    return -1;
  }
  Buffer& buf = bufs_[b->index];
  // A queued or done buffer is still the driver's; taking it again would put its index in the
  // lists twice.
  if (buf.state == Buffer::Queued || buf.state == Buffer::Done) {
    lock.unlock();
    Hub::get().count(&camsim::Counters::double_queued);
    errno = EINVAL;
    return -1;
  }
  // A test names one buffer index to refuse; a negative setting matches none.
  if (static_cast<int>(b->index) == Hub::get().settings().refuse_qbuf) {
    errno = EINVAL;
    return -1;
  }
  for (size_t i = 0; i < buf.planes.size(); ++i) {
    Plane& p = buf.planes[i];
    if (memory_ == V4L2_MEMORY_USERPTR) {
      // pack() later writes the full plane without asking for the size again, so memory that is
      // too small must be refused here.
      if (b->m.planes[i].m.userptr == 0 || b->m.planes[i].length < p.length) {
        errno = EINVAL;
        return -1;
      }
      p.user = reinterpret_cast<void*>(b->m.planes[i].m.userptr);
    } else if (memory_ == V4L2_MEMORY_DMABUF) {
      DevMemBlock blk;
      // The descriptor must belong to a known device memory block, which gives the host address
      // pack() writes to and the physical one dqbuf() reports.
      if (devmem_find_fd(b->m.planes[i].m.fd, &blk) != 0 || blk.size < p.length) {
        errno = EINVAL;
        return -1;
      }
      p.user = blk.host;
      p.phys = blk.phys;
    }
  }
  // Only a buffer that has been through dqbuf() before counts as requeued, not one queued for the
  // first time.
  const bool again = buf.ever_dequeued;
  // The state changes only after all planes have passed, so a refused buffer can be queued again.
  buf.state = Buffer::Queued;
  queued_.push_back(b->index);
  b->flags |= V4L2_BUF_FLAG_QUEUED;
  lock.unlock();
  if (again) Hub::get().count(&camsim::Counters::requeued);
  return 0;
}

int CaptureNode::dqbuf(v4l2_buffer* b) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (b->type != buf_type_ || b->memory != memory_ || b->m.planes == nullptr || b->length < fmt_.num_planes) {
    errno = EINVAL;
    return -1;
  }
  // Waits for a buffer or for the end of the stream. On a node that is not streaming it does not
  // wait, and the call fails with EINVAL; EAGAIN means that a non-blocking node has nothing yet.
  if (!nonblock_) done_cv_.wait(lock, [this] { return !done_.empty() || !streaming_; });
  if (done_.empty()) {
    update_ready_locked();
    errno = streaming_ ? EAGAIN : EINVAL;
    return -1;
  }
  const unsigned index = done_.front();
  done_.pop_front();
  // Worked out anew rather than cleared, because another buffer or an event may still be waiting.
  update_ready_locked();
  Buffer& buf = bufs_[index];
  // The buffer is now in neither list, so on_frame() cannot write to it until qbuf() takes it
  // back.
  buf.state = Buffer::Dequeued;
  buf.ever_dequeued = true;
  b->index = index;
  b->bytesused = buf.bytesused;
  b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | (buf.error ? V4L2_BUF_FLAG_ERROR : 0);
  b->field = V4L2_FIELD_NONE;
  b->timestamp.tv_sec = buf.ts.tv_sec;
  b->timestamp.tv_usec = buf.ts.tv_nsec / 1000;
  b->sequence = buf.sequence;
  b->reserved = buf.sequence;      // capture info: frame number of the sensor
  b->reserved2 = buf.exposure;     // exposure time in microseconds (ms x 1000)
  b->length = static_cast<uint32_t>(buf.planes.size());
  for (size_t i = 0; i < buf.planes.size(); ++i) {
    b->m.planes[i].length = static_cast<uint32_t>(buf.planes[i].length);
    b->m.planes[i].bytesused = static_cast<uint32_t>(buf.planes[i].length);
    // Here the field carries the plane's physical address, not the mmap key. It shares a union
    // with the DMABUF descriptor, which the caller must set again before the next QBUF; a user
    // pointer is left as it was.
    if (memory_ != V4L2_MEMORY_USERPTR) b->m.planes[i].m.mem_offset = buf.planes[i].phys;
  }
  lock.unlock();
  // The injected index lies past the end: with 4 buffers it is 11.
  if (Hub::get().take_fault(&Settings::dqbuf_bad_index)) b->index = static_cast<uint32_t>(bufs_.size() + 7);
  return 0;
}

// Asking for the state the node is already in returns 0 and does nothing, which lets the
// destructor call it in either state.
int CaptureNode::stream(bool on) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on) {
      if (bufs_.empty()) {
        errno = EINVAL;
        return -1;
      }
      if (streaming_) return 0;
      streaming_ = true;
      settings_ = Hub::get().settings();
    } else {
      if (!streaming_) return 0;
      streaming_ = false;
    }
  }
  // Called with mutex_ released, because on_frame() takes it too: waiting in the hub for a running
  // frame while holding it would never end.
  Hub::get().node_streaming(this, on);
  if (!on) {
    std::lock_guard<std::mutex> lock(mutex_);
    // All buffers go back to the application, filled or not, and have to be queued again before
    // they can receive frames.
    for (Buffer& b : bufs_) b.state = Buffer::Idle;
    queued_.clear();
    done_.clear();
    update_ready_locked();
    // Wakes a blocked dqbuf(), which finds the list empty and fails with EINVAL.
    done_cv_.notify_all();
  }
  return 0;
}

// Works in three steps: take a buffer and a snapshot of the node's state under the lock, draw
// without it, then publish the result under the lock again.
void CaptureNode::on_frame(uint64_t seq, const Settings& s, const Pipe& pipe, const timespec& ts,
                           uint32_t exposure) {
  (void)exposure;
  unsigned index;
  Overlay ov;
  bool hflip, vflip;
  uint32_t w, h;
  uint32_t frame_no;
  // A dead path to this node: the sensor runs on, the node stays silent.
  if (node_ == s.dark_node) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!streaming_) return;
    // Counts the pictures this node delivered, whereas seq counts sensor frames, so a dropped
    // frame does not make a file source skip a picture.
    frame_no = sequence_;
    v4l2_event sync{};
    sync.type = V4L2_EVENT_FRAME_SYNC;
    sync.u.frame_sync.frame_sequence = static_cast<uint32_t>(seq);
    // Queued before the buffer check, so a listener also hears of frames that are dropped for want
    // of a buffer.
    queue_event_locked(sync, &ts);
    if (queued_.empty()) {
      Hub::get().count(&camsim::Counters::dropped);
      return;
    }
    index = queued_.front();
    queued_.pop_front();
    // A copy, so that a window set in the meantime cannot change the overlay while it is being
    // drawn.
    if (overlay_.on) ov = overlay_;
    hflip = hflip_;
    vflip = vflip_;
    w = fmt_.width;
    h = fmt_.height;
  }
  // The buffer is the driver's until it is marked done: render unlocked.
  Buffer& buf = bufs_[index];
  // A file picture goes straight into the buffer, without the ISP path or the overlay; rendering
  // is used when play_file() returns false.
  if (!play_file(s, frame_no, hflip, vflip, buf)) {
    // The work picture is kept between frames and resized only when the format has changed.
    if (pic_.w != static_cast<int>(w) || pic_.h != static_cast<int>(h)) pic_.resize(w, h);
    render(s, pipe, seq, hflip, vflip, &pic_);
    if (ov.on) draw_overlay(ov, &pic_);
    pack(pic_, buf);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    buf.state = Buffer::Done;
    buf.ts = ts;
    buf.sequence = sequence_++;
    // Marks the buffer a test has chosen as faulty; its picture is filled in all the same.
    buf.error = static_cast<int>(index) == s.error_buffer;
    // Seconds to microseconds: 0.01 is stored as 10000, which dqbuf() hands out in reserved2.
    buf.exposure = static_cast<uint32_t>(pipe.exposure_s * 1e6);
    buf.bytesused = 0;
    for (const Plane& p : buf.planes) buf.bytesused += static_cast<uint32_t>(p.length);
    done_.push_back(index);
    // Readers wait in two ways: signal_ready() reaches those that poll, the condition variable a
    // blocking dqbuf().
    signal_ready();
    done_cv_.notify_all();
  }
  Hub::get().count(&camsim::Counters::delivered);
}

bool CaptureNode::play_file(const Settings& s, uint32_t frame_no, bool hflip, bool vflip, Buffer& buf) {
  // Only MMAP planes are filled from a file, since their host address is taken from the node's own
  // block.
  if (!yuv_source_selected(s.source) || memory_ != V4L2_MEMORY_MMAP) return false;
  uint8_t* planes[VIDEO_MAX_PLANES] = {};
  size_t lengths[VIDEO_MAX_PLANES] = {};
  const int n = static_cast<int>(std::min<size_t>(buf.planes.size(), VIDEO_MAX_PLANES));
  for (int i = 0; i < n; ++i) {
    planes[i] = static_cast<uint8_t*>(buf.planes[i].blk.host);
    lengths[i] = buf.planes[i].length;
  }
  return yuv_source_fill(s.source, fmt_, frame_no, hflip, vflip, planes, lengths, n);
}

// Expects pic in the negotiated size and planes at least as large as plane_bytes() says; only the
// raw case limits its copy.
void CaptureNode::pack(const Yuv420& pic, Buffer& buf) {
  auto dst = [&buf, this](size_t i) -> uint8_t* {
    if (i >= buf.planes.size()) return nullptr;
    return static_cast<uint8_t*>(memory_ == V4L2_MEMORY_MMAP ? buf.planes[i].blk.host : buf.planes[i].user);
  };
  // One U and one V sample serve 2 x 2 pixels, so 640 x 480 has 307200 bytes of luma and 76800 of
  // each chroma.
  const size_t ysz = static_cast<size_t>(pic.w) * pic.h, csz = ysz / 4;
  auto interleave = [&](uint8_t* out, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    for (size_t i = 0; i < csz; ++i) {
      out[2 * i] = a[i];
      out[2 * i + 1] = b[i];
    }
  };
  uint8_t* p0 = dst(0);
  if (p0 == nullptr) return;
  switch (fmt_.pixelformat) {
    case V4L2_PIX_FMT_NV12M:
    case V4L2_PIX_FMT_NV21M: {
      uint8_t* p1 = dst(1);
      std::memcpy(p0, pic.y.data(), ysz);
      // NV21M differs from NV12M only in putting V first, so the two chroma planes change places.
      if (p1) interleave(p1, fmt_.pixelformat == V4L2_PIX_FMT_NV12M ? pic.u : pic.v,
                         fmt_.pixelformat == V4L2_PIX_FMT_NV12M ? pic.v : pic.u);
      break;
    }
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
      std::memcpy(p0, pic.y.data(), ysz);
      // Same byte order rule, but the chroma follows the luma in the same plane.
      interleave(p0 + ysz, fmt_.pixelformat == V4L2_PIX_FMT_NV12 ? pic.u : pic.v,
                 fmt_.pixelformat == V4L2_PIX_FMT_NV12 ? pic.v : pic.u);
      break;
    case V4L2_PIX_FMT_YUV420M:
    case V4L2_PIX_FMT_YVU420M: {
      std::memcpy(p0, pic.y.data(), ysz);
      // YVU420M keeps V in plane 1 and U in plane 2.
      const bool swap = fmt_.pixelformat == V4L2_PIX_FMT_YVU420M;
      if (dst(1)) std::memcpy(dst(1), (swap ? pic.v : pic.u).data(), csz);
      if (dst(2)) std::memcpy(dst(2), (swap ? pic.u : pic.v).data(), csz);
      break;
    }
    case V4L2_PIX_FMT_YUV420:
      std::memcpy(p0, pic.y.data(), ysz);
      std::memcpy(p0 + ysz, pic.u.data(), csz);
      std::memcpy(p0 + ysz + csz, pic.v.data(), csz);
      break;
    case V4L2_PIX_FMT_YUYV:
      for (int y = 0; y < pic.h; ++y) {
        uint8_t* row = p0 + static_cast<size_t>(y) * pic.w * 2;
        const size_t c = static_cast<size_t>(y / 2) * (pic.w / 2);
        for (int x = 0; x + 1 < pic.w; x += 2) {
          // Two pixels make four bytes, Y U Y V; the pair at x = 2 fills bytes 4 to 7.
          row[2 * x] = pic.y[static_cast<size_t>(y) * pic.w + x];
          row[2 * x + 1] = pic.u[c + x / 2];
          row[2 * x + 2] = pic.y[static_cast<size_t>(y) * pic.w + x + 1];
          row[2 * x + 3] = pic.v[c + x / 2];
        }
      }
      break;
    default:  // raw forms a test enabled: luma only
      // These planes have 2 bytes a pixel, so the luma covers the first half and the rest keeps
      // what it held.
      std::memcpy(p0, pic.y.data(), std::min(ysz, buf.planes[0].length));
      break;
  }
}

namespace {

// The node's controls: the two flips and the mains frequency menu.
struct CtrlInfo {
  uint32_t id;
  uint32_t type;
  const char* name;
  int32_t min, max, step, def;
};
// The order is free, as query_control() searches by id. The power line default of 1 is the 50 Hz
// entry of the menu below.
constexpr CtrlInfo kCtrls[] = {
    {V4L2_CID_HFLIP, V4L2_CTRL_TYPE_BOOLEAN, "Horizontal Flip", 0, 1, 1, 0},
    {V4L2_CID_VFLIP, V4L2_CTRL_TYPE_BOOLEAN, "Vertical Flip", 0, 1, 1, 0},
    {V4L2_CID_POWER_LINE_FREQUENCY, V4L2_CTRL_TYPE_MENU, "Power Line Frequency", 0, 3, 1, 1},
};
// Indexed by the control's value, so it needs an entry for each value from min to max.
constexpr const char* kPowerLineMenu[] = {"Disabled", "50 Hz", "60 Hz", "Auto"};

const CtrlInfo* find_ctrl(uint32_t id) {
  for (const CtrlInfo& c : kCtrls)
    if (c.id == id) return &c;
  return nullptr;
}

bool in_range(const CtrlInfo& c, int32_t v) { return v >= c.min && v <= c.max; }

}  // namespace

// Storage of the controls that are not flips. A control added to kCtrls needs a case here, because
// ext_controls() and subscribe() use the pointer after checking only the table.
int32_t* CaptureNode::control_value(uint32_t id) {
  switch (id) {
    case V4L2_CID_POWER_LINE_FREQUENCY:
      return &power_line_;
    default:
      return nullptr;
  }
}

// The caller holds mutex_. Buffers and events share one descriptor, so it is cleared only when
// both lists are empty.
void CaptureNode::update_ready_locked() {
  if (!done_.empty() || !events_.empty()) signal_ready();
  else clear_ready();
}

void CaptureNode::queue_event_locked(v4l2_event ev, const timespec* at) {
  const uint32_t id = ev.type == V4L2_EVENT_CTRL ? ev.id : 0;
  // An event without a subscription is dropped before it takes a sequence number, so it leaves no
  // gap.
  if (subs_.count({ev.type, id}) == 0) return;
  if (at != nullptr) {
    ev.timestamp = *at;
  } else {
    board_clock_gettime(CLOCK_MONOTONIC, &ev.timestamp);
  }
  ev.sequence = event_seq_++;
  constexpr size_t kMaxEvents = 32;
  // When 32 events wait, the oldest makes room for the new one.
  if (events_.size() >= kMaxEvents) events_.pop_front();
  events_.push_back(ev);
  signal_ready();
}

void CaptureNode::ctrl_event_locked(uint32_t id, int32_t value, uint32_t changes) {
  const CtrlInfo* info = find_ctrl(id);
  if (info == nullptr) return;
  v4l2_event ev{};
  ev.type = V4L2_EVENT_CTRL;
  ev.id = id;
  ev.u.ctrl.changes = changes;
  ev.u.ctrl.type = info->type;
  ev.u.ctrl.value = value;
  ev.u.ctrl.minimum = info->min;
  ev.u.ctrl.maximum = info->max;
  ev.u.ctrl.step = info->step;
  ev.u.ctrl.default_value = info->def;
  queue_event_locked(ev);
}

// Flips are the node's own; other picture controls also go to the ISP, which
// hears of them as control events.
int CaptureNode::control(unsigned long request, v4l2_control* c) {
  const CtrlInfo* info = find_ctrl(c->id);
  std::unique_lock<std::mutex> lock(mutex_);
  if (c->id == V4L2_CID_HFLIP || c->id == V4L2_CID_VFLIP) {
    bool& flip = c->id == V4L2_CID_HFLIP ? hflip_ : vflip_;
    // Any nonzero value means on and is returned as 1. Setting the state already in force raises
    // no event.
    if (request == VIDIOC_S_CTRL && flip != (c->value != 0)) {
      flip = c->value != 0;
      ctrl_event_locked(c->id, flip ? 1 : 0, V4L2_EVENT_CTRL_CH_VALUE);
    }
    c->value = flip ? 1 : 0;
    return 0;
  }
  int32_t* kept = control_value(c->id);
  if (request == VIDIOC_G_CTRL) {
    if (kept == nullptr) {
      errno = EINVAL;
      return -1;
    }
    c->value = *kept;
    return 0;
  }
  // The node keeps and announces only a changed value that is in range. The ISP is told below in
  // any case, also of ids outside the table.
  if (kept != nullptr && info != nullptr && in_range(*info, c->value) && *kept != c->value) {
    *kept = c->value;
    ctrl_event_locked(c->id, c->value, V4L2_EVENT_CTRL_CH_VALUE);
  }
  // Released first, so that the node is not locked while the hub passes the event on.
  lock.unlock();
  v4l2_event ev{};
  ev.type = V4L2_EVENT_CTRL;
  ev.id = c->id;
  ev.u.ctrl.changes = V4L2_EVENT_CTRL_CH_VALUE;
  ev.u.ctrl.value = c->value;
  Hub::get().post(SubKind::Isp, ev);
  return 0;
}

// All controls are checked before any is changed; a failing check names the
// control in error_idx (G_EXT_CTRLS) or gives count (S/TRY_EXT_CTRLS).
int CaptureNode::ext_controls(unsigned long request, v4l2_ext_controls* ec) {
  if (ec->ctrl_class != 0 && ec->ctrl_class != V4L2_CTRL_CLASS_USER) {
    errno = EINVAL;
    return -1;
  }
  if (ec->count == 0) return 0;
  if (ec->controls == nullptr || ec->count > 64) {
    errno = ec->controls == nullptr ? EFAULT : E2BIG;
    return -1;
  }
  const bool get = request == VIDIOC_G_EXT_CTRLS;
  // Needs no lock, as it reads only the table and the caller's list. It also ensures that
  // control_value() has storage for each id that is not a flip in the second pass.
  for (uint32_t i = 0; i < ec->count; ++i) {
    const CtrlInfo* info = find_ctrl(ec->controls[i].id);
    const bool bad_value = info != nullptr && !get && !in_range(*info, ec->controls[i].value);
    if (info == nullptr || bad_value) {
      // With three controls and the second one bad, a get reports 1 and a set or try reports 3.
      ec->error_idx = get ? i : ec->count;
      errno = info == nullptr ? EINVAL : ERANGE;
      return -1;
    }
  }
  if (request == VIDIOC_TRY_EXT_CTRLS) return 0;
  // Collected under the lock and posted after it, in the order of the caller's list.
  std::vector<v4l2_event> to_isp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t i = 0; i < ec->count; ++i) {
      v4l2_ext_control& c = ec->controls[i];
      bool* flip = c.id == V4L2_CID_HFLIP ? &hflip_ : c.id == V4L2_CID_VFLIP ? &vflip_ : nullptr;
      int32_t* kept = control_value(c.id);
      if (get) {
        c.value = flip ? (*flip ? 1 : 0) : *kept;
        continue;
      }
      if (flip) {
        if (*flip != (c.value != 0)) {
          *flip = c.value != 0;
          ctrl_event_locked(c.id, c.value != 0, V4L2_EVENT_CTRL_CH_VALUE);
        }
        continue;
      }
      // An unchanged value raises no event on this node but is still sent to the ISP.
      if (*kept != c.value) {
        *kept = c.value;
        ctrl_event_locked(c.id, c.value, V4L2_EVENT_CTRL_CH_VALUE);
      }
      v4l2_event ev{};
      ev.type = V4L2_EVENT_CTRL;
      ev.id = c.id;
      ev.u.ctrl.changes = V4L2_EVENT_CTRL_CH_VALUE;
      ev.u.ctrl.value = c.value;
      to_isp.push_back(ev);
    }
  }
  for (const v4l2_event& ev : to_isp) Hub::get().post(SubKind::Isp, ev);
  return 0;
}

int CaptureNode::query_control(v4l2_queryctrl* q) {
  const CtrlInfo* info = nullptr;
  if (q->id & V4L2_CTRL_FLAG_NEXT_CTRL) {
    const uint32_t after = q->id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
    // Finds the smallest id above the given one. Callers pass back the id they got with the flag
    // set until EINVAL ends the walk.
    for (const CtrlInfo& c : kCtrls)
      if (c.id > after && (info == nullptr || c.id < info->id)) info = &c;
  } else {
    info = find_ctrl(q->id);
  }
  if (info == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Must come after the search, since it wipes the id the caller passed in.
  std::memset(q, 0, sizeof *q);
  q->id = info->id;
  q->type = info->type;
  std::strncpy(reinterpret_cast<char*>(q->name), info->name, sizeof q->name - 1);
  q->minimum = info->min;
  q->maximum = info->max;
  q->step = info->step;
  q->default_value = info->def;
  return 0;
}

int CaptureNode::query_menu(v4l2_querymenu* m) {
  const CtrlInfo* info = find_ctrl(m->id);
  // The range check also guards the menu array: index 1 gives "50 Hz", index 4 fails.
  if (info == nullptr || info->type != V4L2_CTRL_TYPE_MENU || m->index < static_cast<uint32_t>(info->min) ||
      m->index > static_cast<uint32_t>(info->max)) {
    errno = EINVAL;
    return -1;
  }
  std::memset(m->name, 0, sizeof m->name);
  std::strncpy(reinterpret_cast<char*>(m->name), kPowerLineMenu[m->index], sizeof m->name - 1);
  m->reserved = 0;
  return 0;
}

// FRAME_SYNC (one per sensor frame while streaming) and CTRL events of the
// node's controls; SEND_INITIAL queues the current value of a control.
int CaptureNode::subscribe(unsigned long request, const v4l2_event_subscription* s) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (request == VIDIOC_UNSUBSCRIBE_EVENT) {
    // Ends new events only; those already queued can still be dequeued.
    if (s->type == V4L2_EVENT_ALL) subs_.clear();
    else subs_.erase({s->type, s->type == V4L2_EVENT_CTRL ? s->id : 0});
    return 0;
  }
  if (s->type == V4L2_EVENT_FRAME_SYNC) {
    subs_.insert({s->type, 0});
    return 0;
  }
  if (s->type == V4L2_EVENT_CTRL && find_ctrl(s->id) != nullptr) {
    // Has to come before the initial event, which queue_event_locked() would otherwise drop as not
    // subscribed.
    subs_.insert({s->type, s->id});
    if (s->flags & V4L2_EVENT_SUB_FL_SEND_INITIAL) {
      const int32_t v = s->id == V4L2_CID_HFLIP ? hflip_ : s->id == V4L2_CID_VFLIP ? vflip_ : *control_value(s->id);
      ctrl_event_locked(s->id, v, V4L2_EVENT_CTRL_CH_VALUE | V4L2_EVENT_CTRL_CH_FLAGS);
    }
    return 0;
  }
  errno = EINVAL;
  return -1;
}

int CaptureNode::dqevent(v4l2_event* ev) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Fails at once when nothing waits, on a blocking node too.
  if (events_.empty()) {
    update_ready_locked();
    errno = ENOENT;
    return -1;
  }
  *ev = events_.front();
  events_.pop_front();
  ev->pending = static_cast<uint32_t>(events_.size());
  // The descriptor stays ready after the last event if a done buffer is waiting.
  update_ready_locked();
  return 0;
}

std::unique_ptr<SimDevice> make_capture_node(int node, int flags, int* err) {
  (void)err;
  // Comes first because the constructor takes its copy of the settings from the hub.
  Hub::get().reload_settings();
  return std::make_unique<CaptureNode>(node, flags);
}

}  // namespace cam
}  // namespace board
