// Overlay windows of a capture node: OSD bitmaps, covers and ORL frames,
// sent to the driver as a V4L2 overlay format with a clip list.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "board/dev.h"
#include "isp/video.h"
#include "isp_log.h"

namespace {

// Packs four characters little-endian, first one in the lowest byte, the way V4L2 builds pixel
// format codes: 'R','G','B','4' gives 0x34424752.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}

// Word `i` of the request as laid out in memory. The per-region words R and
// S have room for 8 regions; for regions 8 and above the words that follow
// them are used in their place, read here inside the request's bounds.
uint32_t request_word(const video_overlay_fmt* req, size_t byte_off, size_t i) {
  // Bounds are checked on the whole word: one that would end past the request reads as 0 instead
  // of touching memory behind it.
  const size_t off = byte_off + 4 * i;
  if (off + 4 > sizeof *req) return 0;
  uint32_t w;
  std::memcpy(&w, reinterpret_cast<const uint8_t*>(req) + off, 4);
  return w;
}

// Stores the clips pointer without copying the array, so the caller's clips must stay alive until
// the ioctl returns. The bitmap pointer stays null here, and overlay_set_fmt fills it in bitmap
// mode.
v4l2_format overlay_format(uint32_t chromakey, uint8_t alpha, v4l2_clip* clips, uint32_t count) {
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_OVERLAY;
  f.fmt.win.field = V4L2_FIELD_NONE;
  f.fmt.win.chromakey = chromakey;
  f.fmt.win.global_alpha = alpha;
  f.fmt.win.clips = clips;
  f.fmt.win.clipcount = count;
  return f;
}

}  // namespace

// Builds a clip list of 2 * n entries: the regions first, then one parameter clip per region at n
// + j. With three regions, entries 0 to 2 are rectangles and 3 to 5 carry their parameters in
// rectangle fields.
int overlay_set_fmt(isp_video* video, video_overlay_fmt* req) {
  if (video == nullptr || req == nullptr) return -EINVAL;
  const uint32_t n = req->clipcount;
  if (n > VIDEO_MAX_OVERLAY) return -EINVAL;
  // The extra element is not counted in clipcount; it keeps data() pointing at real storage when n
  // is 0. Fields not written below stay zero.
  std::vector<v4l2_clip> clips(2 * n + 1);
  bool bitmap_mode = false;
  // One non-null bitmap puts the whole request in bitmap mode, including regions that have none.
  for (uint32_t j = 0; j < n; ++j) bitmap_mode = bitmap_mode || req->bitmap[j] != nullptr;
  for (uint32_t j = 0; j < n; ++j) clips[j].c = req->region[j];
  std::vector<uint8_t> bitmap;
  if (bitmap_mode) {
    for (uint32_t j = 0; j < n; ++j) {
      v4l2_rect& r = clips[n + j].c;
      // value_t is shared by all regions and adds multiples of 256 to each value_p: 5 with a
      // value_t of 2 gives 517.
      r.left = static_cast<int32_t>(req->value_p[j] + req->value_t * 256);
      r.top = static_cast<int32_t>(req->value_q[j]);
      r.width = request_word(req, offsetof(video_overlay_fmt, value_r), j);
      r.height = request_word(req, offsetof(video_overlay_fmt, value_s), j);
    }
    size_t bpp;
    // In bitmap mode chromakey carries the pixel format, which sets the bytes per pixel. An
    // unknown format is refused before anything is allocated or sent.
    if (req->chromakey == fourcc('R', '4', '4', '4') || req->chromakey == fourcc('R', 'G', 'B', 'O')) bpp = 2;
    else if (req->chromakey == fourcc('R', 'G', 'B', '4')) bpp = 4;
    else {
      ISP_ERR("not support this chromakey\n");
      return -EINVAL;
    }
    size_t total = 0;
    for (uint32_t j = 0; j < n; ++j) total += static_cast<size_t>(req->region[j].width) * req->region[j].height * bpp;
    if (n == 0) total = 100 * 4;
    try {
      bitmap.assign(total, 0);
    } catch (...) {
      ISP_ERR("calloc of bitmap buf failed\n");
      return -ENOMEM;
    }
    size_t off = 0;
    // Bitmaps are packed back to back in region order. A region without a bitmap still takes up
    // its zero-filled share, so later offsets hold: after a 64x32 region at 4 bytes per pixel, the
    // next starts at 8192.
    for (uint32_t j = 0; j < n; ++j) {
      const size_t bytes = static_cast<size_t>(req->region[j].width) * req->region[j].height * bpp;
      if (req->bitmap[j] != nullptr) std::memcpy(bitmap.data() + off, req->bitmap[j], bytes);
      off += bytes;
    }
  } else {
    for (uint32_t j = 0; j < n; ++j)
      clips[n + j].c.top = static_cast<int32_t>(request_word(req, offsetof(video_overlay_fmt, fill), j));
    // fill_mode is one value for the whole request and travels in the first parameter clip.
    if (req->fill_mode && n > 0) clips[n].c.width = req->fill_mode;
  }
  v4l2_format f = overlay_format(req->chromakey, static_cast<uint8_t>(req->global_alpha & 0xFF), clips.data(), 2 * n);
  if (bitmap_mode) f.fmt.win.bitmap = bitmap.data();
  const int ret = board_ioctl(video->entity.fd, VIDIOC_S_FMT, &f);
  if (ret < 0) ISP_ERR("VIDIOC_S_FMT overlay return %d!\n", ret);
  return ret;
}

// Uses the same two-part clip list as overlay_set_fmt, with the colours in the top fields of the
// second half. For two frames the colours sit in clips 2 and 3, and line_value goes once into the
// width of clip 2.
int orl_set_fmt(isp_video* video, video_orl_fmt* req) {
  if (video == nullptr || req == nullptr) return -EINVAL;
  const uint32_t n = req->clipcount;
  if (n > VIDEO_MAX_OVERLAY) return -EINVAL;
  std::vector<v4l2_clip> clips(2 * n + 1);
  for (uint32_t j = 0; j < n; ++j) {
    clips[j].c = req->region[j];
    clips[n + j].c.top = static_cast<int32_t>(req->color[j]);
  }
  if (n > 0) clips[n].c.width = req->line_value;
  v4l2_format f = overlay_format(0, 16, clips.data(), 2 * n);
  const int ret = board_ioctl(video->entity.fd, VIDIOC_S_FMT, &f);
  if (ret < 0) ISP_ERR("fatal error! VIDIOC_S_FMT overlay return %d!\n", ret);
  return ret;
}

// Failures come back as positive errno values, unlike the negative ones of the two functions
// above, so callers must test for non-zero.
int overlay_update(isp_video* video, int on) {
  if (video == nullptr) return EINVAL;
  int value = on;
  if (board_ioctl(video->entity.fd, VIDIOC_OVERLAY, &value) < 0) {
    ISP_ERR("VIDIOC_OVERLAY error!\n");
    return errno;
  }
  return 0;
}
