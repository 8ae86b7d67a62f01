// Raw YUV file pictures for the simulated capture nodes, and the registry
// of open nodes that answers the test queries of camera_sim_yuv.h.
#include "cam_yuv_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "board/camera_sim_yuv.h"
#include "board/path.h"
#include "cam_video.h"

namespace board {
namespace cam {
namespace {

// One component plane of a picture inside a file frame.
struct Part {
  // Offsets count from the start of the file frame, and copy_part uses the same offset in source
  // and destination.
  size_t offset;
  size_t rows;
  size_t row_bytes;
  size_t elem;  // bytes of one sample unit that a mirror keeps together
};

// Layout of a file frame of `fmt`; empty for formats without a layout here.
std::vector<Part> layout(const v4l2_pix_format_mplane& fmt) {
  const size_t w = fmt.width, h = fmt.height, y = w * h;
  switch (fmt.pixelformat) {
    case V4L2_PIX_FMT_NV12M:
    case V4L2_PIX_FMT_NV21M:
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
      // At 640x480 the luma plane is 307200 bytes at offset 0, followed by 240 chroma rows of 640
      // bytes. The unit of 2 keeps each interleaved chroma pair in its order when a row is
      // mirrored.
      return {{0, h, w, 1}, {y, h / 2, w, 2}};
    case V4L2_PIX_FMT_YUV420M:
    case V4L2_PIX_FMT_YVU420M:
    case V4L2_PIX_FMT_YUV420:
      // At 640x480 the two chroma planes start at 307200 and 384000, each with 240 rows of 320
      // bytes.
      return {{0, h, w, 1}, {y, h / 2, w / 2, 1}, {y + y / 4, h / 2, w / 2, 1}};
    case V4L2_PIX_FMT_YUYV:
      return {{0, h, w * 2, 4}};
    default:
      return {};
  }
}

// Sums the sizeimage of the planes, so a file frame is as long as the buffer planes together. A
// format with no planes gives 0, which yuv_source_fill refuses before it divides by this value.
size_t frame_bytes(const v4l2_pix_format_mplane& fmt) {
  size_t n = 0;
  for (int i = 0; i < fmt.num_planes && i < VIDEO_MAX_PLANES; ++i) n += fmt.plane_fmt[i].sizeimage;
  return n;
}

struct CachedFile {
  time_t mtime = 0;
  // No real file has size -1, so a fresh cache entry is read on its first lookup.
  off_t size = -1;
  std::vector<uint8_t> data;
};

// Guards both maps below, and also the file bytes that file_data hands out by pointer.
std::mutex g_mutex;
std::map<std::string, CachedFile> g_files;
std::map<int, CaptureNode*> g_nodes;

std::string resolve(const std::string& source) {
  if (!source.empty() && source[0] == '/') return source;
  return board_path("/sim/" + source);
}

// Copy of the file's contents, re-read when it changed; false when unreadable.
bool file_data(const std::string& path, std::vector<uint8_t>** out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  CachedFile& f = g_files[path];
  if (f.size != st.st_size || f.mtime != st.st_mtime) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    f.data.resize(static_cast<size_t>(st.st_size));
    in.read(reinterpret_cast<char*>(f.data.data()), st.st_size);
    // Keeps just the bytes really read, so the caller's length check works on actual data.
    f.data.resize(static_cast<size_t>(in.gcount()));
    f.size = st.st_size;
    f.mtime = st.st_mtime;
  }
  *out = &f.data;
  // The caller gets a pointer into the cache, not a copy, so it must hold g_mutex until it is done
  // with the bytes.
  return true;
}

// Copies one component plane from `src` to `dst` mirrored and/or flipped.
void copy_part(const Part& p, const uint8_t* src, uint8_t* dst, bool hflip, bool vflip, bool yuyv) {
  for (size_t r = 0; r < p.rows; ++r) {
    // With vflip and 480 rows, output row 0 takes source row 479 and output row 479 takes source
    // row 0.
    const uint8_t* s = src + p.offset + (vflip ? p.rows - 1 - r : r) * p.row_bytes;
    uint8_t* d = dst + p.offset + r * p.row_bytes;
    if (!hflip) {
      std::memcpy(d, s, p.row_bytes);
      continue;
    }
    // Mirroring moves whole units: a 640-byte chroma row with 2-byte units has 320 of them, and
    // output unit 0 comes from source unit 319.
    const size_t n = p.row_bytes / p.elem;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* e = s + (n - 1 - i) * p.elem;
      uint8_t* o = d + i * p.elem;
      std::memcpy(o, e, p.elem);
      if (yuyv) std::swap(o[0], o[2]);  // the two lumas of a macropixel trade places
    }
  }
}

}  // namespace

bool yuv_source_selected(const std::string& source) {
  return source.size() > 4 && source.compare(source.size() - 4, 4, ".yuv") == 0;
}

bool yuv_source_fill(const std::string& source, const v4l2_pix_format_mplane& fmt, uint64_t frame,
                     bool hflip, bool vflip, uint8_t* const planes[], const size_t lengths[],
                     int nplanes) {
  const size_t bytes = frame_bytes(fmt);
  if (bytes == 0) return false;
  // The picture is put together here first, so that the lock is released before the buffer planes
  // are written.
  std::vector<uint8_t> pic(bytes);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<uint8_t>* data = nullptr;
    // A file shorter than one frame is refused here, which also keeps the frame count below at 1
    // or more.
    if (!file_data(resolve(source), &data) || data->size() < bytes) return false;
    const size_t frames = data->size() / bytes;
    // The file plays in a loop: with 10 frames, frame 23 shows file frame 3. Bytes after the last
    // whole frame are not used.
    const uint8_t* src = data->data() + (frame % frames) * bytes;
    const std::vector<Part> parts = layout(fmt);
    // A format without a known layout is copied unflipped, since its rows cannot be located.
    if ((!hflip && !vflip) || parts.empty()) {
      std::memcpy(pic.data(), src, bytes);
    } else {
      for (const Part& p : parts)
        copy_part(p, src, pic.data(), hflip, vflip, fmt.pixelformat == V4L2_PIX_FMT_YUYV);
    }
  }
  size_t at = 0;
  for (int i = 0; i < nplanes && at < bytes; ++i) {
    if (planes[i] == nullptr) continue;
    // The picture is dealt out as one run of bytes, each plane taking up to its own length from
    // where the previous one ended.
    const size_t n = std::min(lengths[i], bytes - at);
    std::memcpy(planes[i], pic.data() + at, n);
    at += n;
  }
  return true;
}

void node_opened(int node, CaptureNode* n) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_nodes[node] = n;
}

void node_closed(int node, CaptureNode* n) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_nodes.find(node);
  // Erases the entry only if it still belongs to this node object, so closing an older node leaves
  // a newer one under the same number registered.
  if (it != g_nodes.end() && it->second == n) g_nodes.erase(it);
}

// Filled buffers waiting in done_ count as queued too. Takes mutex_, so it must not be called with
// that lock held.
void CaptureNode::query(int* queued, bool* hflip, bool* vflip) {
  std::lock_guard<std::mutex> lock(mutex_);
  *queued = static_cast<int>(queued_.size() + done_.size());
  *hflip = hflip_;
  *vflip = vflip_;
}

}  // namespace cam

namespace camsim {

int queued_buffers(int node) {
  std::lock_guard<std::mutex> lock(cam::g_mutex);
  auto it = cam::g_nodes.find(node);
  if (it == cam::g_nodes.end()) return -1;
  int queued = 0;
  bool h = false, v = false;
  // g_mutex stays held during the call, so node_closed cannot remove the node in the meantime; the
  // node's own mutex_ is taken inside it.
  it->second->query(&queued, &h, &v);
  return queued;
}

bool flip_state(int node, bool vertical) {
  std::lock_guard<std::mutex> lock(cam::g_mutex);
  auto it = cam::g_nodes.find(node);
  if (it == cam::g_nodes.end()) return false;
  int queued = 0;
  bool h = false, v = false;
  it->second->query(&queued, &h, &v);
  return vertical ? v : h;
}

}  // namespace camsim
}  // namespace board
