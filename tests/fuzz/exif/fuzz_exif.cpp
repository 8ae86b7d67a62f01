// Fuzz target of the EXIF block builder over the EXIF record a caller of
// the JPEG encoder hands in: every field (texts without terminators, GPS
// values, thumbnail size, angles) comes from the input. The block must stay
// inside the buffer and keep its APP1 length consistent.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "jpeg/jpeg_exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Cursor in(data, size);
  EXIFInfo info;
  std::string raw = in.bytes(sizeof info);
  raw.resize(sizeof info, '\0');
  std::memcpy(&info, raw.data(), sizeof info);
  info.thumbAddr = nullptr;  // filled by the library, never by a caller
  int w = static_cast<int>(in.u32() % 8192);
  int h = static_cast<int>(in.u32() % 8192);
  uint32_t main_bytes = in.u32();
  bool thumb = (in.byte() & 1) != 0;
  size_t cap = in.u32() % (kJpegExifMaxBlock + 8192);
  std::vector<uint8_t> buf(cap);
  JpegExifLayout layout;
  if (JpegExifBuildHeader(info, w, h, main_bytes, thumb, buf.data(), cap, &layout) != 0) return 0;
  if (layout.header_length > cap) std::abort();
  uint32_t thumb_len = 0;
  if (layout.thumbnail) {
    if (layout.thumb_offset > cap) std::abort();
    thumb_len = in.u32() % 65536;
    if (layout.thumb_offset + thumb_len > cap) return 0;
  }
  int len = JpegExifFinish(buf.data(), cap, layout, thumb_len);
  if (len < 0) return 0;
  if (static_cast<size_t>(len) > cap || len > static_cast<int>(kJpegExifMaxBlock)) std::abort();
  if (buf[0] != 0xFF || buf[1] != 0xD8 || buf[2] != 0xFF || buf[3] != 0xE1) std::abort();
  if (((buf[4] << 8) | buf[5]) != len - 4 && ((buf[4] << 8) | buf[5]) != len - 2) std::abort();
  return 0;
}
