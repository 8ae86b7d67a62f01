// Save-bitstream request of the H.264 and H.265 encoders (see
// venc_save_stream.h).
#include "venc_save_stream.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "venc/venc_log.h"

// Saves encoded frames to a file within a requested time window. configure checks and stores the
// request, frame_start opens the file and decides whether saving is on, and write appends the
// frame's bytes, so frame_start must run before write for each frame.
int VencSaveStream::configure(const VencSaveBSFile& rec, Layout layout) {
  // H.264's name field runs over the bytes that H.265 gives its enable byte.
  const size_t field = layout == Layout::kNameIsRequest ? offsetof(VencSaveBSFile, save_start_time)
                                                        : sizeof rec.filename;
  const char* bytes = reinterpret_cast<const char*>(&rec);
  const size_t len = strnlen(bytes, field);
  const bool asked = layout == Layout::kNameIsRequest ? len > 0 : rec.save_bsfile_flag != 0;
  if (asked && len == 0) {
    loge("save bs file is enabled without a file name");
    return -1;
  }
  // strnlen returns the field size when it finds no terminator, so a 260-byte field accepts at
  // most 259 characters.
  if (asked && len == field) {
    loge("save bs filename is longer than its %d bytes", static_cast<int>(field) - 1);
    return -1;
  }
  if (asked && rec.save_end_time < rec.save_start_time) {
    loge("save bs window is empty: save_start_time:%d, save_end_time:%d", static_cast<int>(rec.save_start_time),
         static_cast<int>(rec.save_end_time));
    return -1;
  }
  const std::string name = asked ? std::string(bytes, len) : std::string();
  // An unchanged name keeps the file open, so a request that only moves the window continues in
  // the same file.
  if (name != name_) close();  // nothing more goes to the old file
  rec_ = rec;
  name_ = name;
  on_ = asked;
  if (on_) {
    logd("save bs filename:%s, save_start_time:%d, save_end_time:%d", name_.c_str(),
         static_cast<int>(rec_.save_start_time), static_cast<int>(rec_.save_end_time));
  }
  return 0;
}

int VencSaveStream::frame_start(int64_t pts, int64_t first_pts, bool idr, const uint8_t* header, int header_len) {
  if (!on_) return 0;
  const int64_t start = first_pts + static_cast<int64_t>(rec_.save_start_time) * 1000;
  const int64_t end = first_pts + static_cast<int64_t>(rec_.save_end_time) * 1000;
  if (pts < start || pts > end) {
    saving_ = false;
    return 0;
  }
  if (!file_) {
    file_.reset(std::fopen(name_.c_str(), "wb"));
    if (!file_) {
      loge("open bs_file fail");
      return -1;
    }
    // The header is written only on opening; leaving the window and re-entering it keeps the file
    // and adds no second header.
    if (header != nullptr && header_len > 0) std::fwrite(header, 1, static_cast<size_t>(header_len), file_.get());
  }
  // Frames before an IDR are skipped, also after re-entering the window, so each saved run starts
  // at a decodable point.
  if (idr) saving_ = true;
  return 0;
}

void VencSaveStream::write(const uint8_t* ring, uint32_t ring_size, uint32_t offset, uint32_t length) {
  if (!saving() || length == 0 || ring == nullptr || offset >= ring_size) return;
  // With a ring of 1000, offset 900 and length 300, 100 bytes come from the end and 200 from the
  // start.
  const uint32_t n0 = std::min(length, ring_size - offset);
  size_t w = std::fwrite(ring + offset, 1, n0, file_.get());
  if (w != n0) loge("write save_file data0 error, write_size[%d], real_size[%d]", static_cast<int>(w), static_cast<int>(n0));
  if (length > n0) {
    w = std::fwrite(ring, 1, length - n0, file_.get());
    if (w != length - n0) {
      loge("write save_file data1 error, write_size[%d], real_size[%d]", static_cast<int>(w),
           static_cast<int>(length - n0));
    }
  }
  std::fflush(file_.get());
}

void VencSaveStream::close() {
  file_.reset();
  saving_ = false;
}
