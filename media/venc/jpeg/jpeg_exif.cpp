// EXIF block builder (see jpeg_exif.h).
#include "jpeg_exif.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "venc/venc_log.h"

namespace {

// Builds the EXIF block in two phases around the thumbnail pass. JpegExifBuildHeader gathers the
// directories as lists of Entry, fixes their offsets from their sizes, and then writes them out
// with those offsets filled in. JpegExifFinish runs once the thumbnail is in place and patches the
// fields that depend on its length. JpegExifLayout ties the two together and must reach the second
// call unchanged. No state is kept between calls.
enum : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7, kSRational = 10 };

// One 12-byte directory entry before it is placed. `count` is in elements of `type`, not bytes:
// three rationals have count 3 and 24 data bytes. An entry with one of the last three fields set
// has its value supplied at writing time, and its `data` is a placeholder.
struct Entry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  std::vector<uint8_t> data;  // the value bytes, little-endian
  int pointer_to = -1;        // >= 0: a LONG whose value is the offset of IFD n
  bool thumb_offset = false;  // tag 513: the thumbnail offset
  bool thumb_length = false;  // tag 514: filled by JpegExifFinish
};

// Low byte first, to match the "II" mark of the TIFF header. The APP1 length lies outside that
// structure and is big-endian, so it is not written with this.
void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}

// Keeps the low 16 bits of `value`; larger values are cut.
Entry short_entry(uint16_t tag, uint32_t value) {
  Entry e{tag, kShort, 1, {}};
  put16(e.data, value);
  return e;
}
Entry long_entry(uint16_t tag, uint32_t value) {
  Entry e{tag, kLong, 1, {}};
  put32(e.data, value);
  return e;
}
Entry rational(uint16_t tag, uint32_t num, uint32_t den) {
  Entry e{tag, kRational, 1, {}};
  put32(e.data, num);
  put32(e.data, den);
  return e;
}
Entry srational(uint16_t tag, int32_t num, int32_t den) {
  Entry e{tag, kSRational, 1, {}};
  put32(e.data, static_cast<uint32_t>(num));
  put32(e.data, static_cast<uint32_t>(den));
  return e;
}
// A fixed-count ASCII field: at most count - 1 characters, always ending in 0.
Entry ascii(uint16_t tag, const char* text, size_t text_cap, uint32_t count) {
  Entry e{tag, kAscii, count, std::vector<uint8_t>(count, 0)};
  size_t n = strnlen(text, text_cap);
  if (n > count - 1) n = count - 1;
  std::memcpy(e.data.data(), text, n);
  return e;
}
// Stores the index of the target directory, because its offset is not known until the sizes of the
// directories before it are.
Entry pointer(uint16_t tag, int ifd) {
  Entry e = long_entry(tag, 0);
  e.pointer_to = ifd;
  return e;
}

// Rational of a caller pair, or the default when a term is 0.
void pair_or(const uint32_t in[2], uint32_t def_num, uint32_t def_den, uint32_t* num, uint32_t* den) {
  if (in[0] == 0 || in[1] == 0) {
    *num = def_num;
    *den = def_den;
  } else {
    *num = in[0];
    *den = in[1];
  }
}

// Converting an out-of-range double to an integer is undefined in C++, so the ends saturate. The
// negated comparison also catches NaN, which becomes 0 like a negative value.
uint32_t trunc_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}
int32_t trunc_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

struct Ifd {
  std::vector<Entry> entries;
  int next = -1;  // index of the next IFD, -1 none
  uint32_t align = 2;
  // Bytes of the directory and of its out-of-line values.
  uint32_t size() const {
    uint32_t n = 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    for (const Entry& e : entries)
      if (e.data.size() > 4) n += static_cast<uint32_t>((e.data.size() + 1) / 2 * 2);
    return (n + align - 1) / align * align;
  }
};

std::vector<Entry> ifd0_entries(const EXIFInfo& info, bool gps) {
  std::vector<Entry> v;
  v.push_back(short_entry(274, JpegExifOrientation(info.Orientation)));
  v.push_back(ascii(306, info.DateTime, sizeof info.DateTime, 20));
  v.push_back(ascii(271, info.CameraMake, sizeof info.CameraMake, 64));
  v.push_back(ascii(272, info.CameraModel, sizeof info.CameraModel, 64));
  v.push_back(short_entry(296, 2));
  v.push_back(pointer(34665, 1));
  // Left out without GPS data: directory 2 is then empty and its offset would stay 0.
  if (gps) v.push_back(pointer(34853, 2));
  v.push_back(ascii(269, info.ImageName, sizeof info.ImageName, 128));
  v.push_back(ascii(270, info.ImageDescription, sizeof info.ImageDescription, 128));
  return v;
}

std::vector<Entry> exif_entries(const EXIFInfo& info, int w, int h, uint32_t main_bytes) {
  std::vector<Entry> v;
  // The raw size is that of a 4:2:0 picture, computed in double so large dimensions do not
  // overflow. 1920x1080 is 3110400 bytes; coded in 311040 bytes it gives 10000000/1000000. A
  // main_bytes of 0 gives 0 instead of a division by zero.
  const double raw = static_cast<double>(w) * h * 3 / 2;
  v.push_back(rational(37122, main_bytes ? trunc_u32(raw / main_bytes * 1000000.0) : 0, 1000000));
  // Four characters with no ending 0, which fit the entry's value field exactly.
  Entry version{36864, kUndefined, 4, {'0', '2', '2', '0'}};
  v.push_back(version);
  uint32_t et_n, et_d, f_n, f_d;
  pair_or(info.ExposureTime, 5, 1000, &et_n, &et_d);
  pair_or(info.FNumber, 22, 10, &f_n, &f_d);
  v.push_back(rational(33434, et_n, et_d));
  v.push_back(rational(33437, f_n, f_d));
  // An unset speed counts as ISO 100, which also keeps the logarithm below finite: 100 / 3.125 is
  // 32, and its log2 is 5.
  const int iso = info.ISOSpeed == 0 ? 100 : info.ISOSpeed;
  v.push_back(short_entry(34855, static_cast<uint16_t>(iso)));
  const double t = static_cast<double>(et_n) / et_d;
  const double T = t >= 1.0 ? std::log2(t) + 0.5 : std::log2(t) - 0.5;
  v.push_back(srational(37377, trunc_i32(T * -100.0), 100));
  const double F = static_cast<double>(f_n) / f_d;
  const double bv = (200.0 * std::log2(F) + 0.5) / 100.0 - T - (std::log2(iso / 3.125) + 0.5);
  v.push_back(srational(37379, trunc_i32(bv * 100.0), 100));
  v.push_back(srational(37380, info.ExposureBias[0], info.ExposureBias[1]));
  v.push_back(short_entry(37383, info.MeteringMode));
  v.push_back(short_entry(37384, info.LightSource == 0 ? 1 : info.LightSource));
  v.push_back(short_entry(37385, info.Flash));
  v.push_back(rational(37386, info.FocalLength[0], info.FocalLength[1]));
  v.push_back(short_entry(41986, info.ExposureMode));
  v.push_back(short_entry(41987, info.WhiteBalance));
  v.push_back(rational(41988, info.DigitalZoomRatio[0], info.DigitalZoomRatio[1]));
  v.push_back(short_entry(41989, info.FocalLengthIn35mmFilm));
  v.push_back(ascii(42033, info.CameraSerialNum, sizeof info.CameraSerialNum, 128));
  v.push_back(ascii(36867, info.DateTime, sizeof info.DateTime, 20));
  v.push_back(ascii(36868, info.DateTime, sizeof info.DateTime, 20));
  v.push_back(short_entry(40962, static_cast<uint32_t>(w)));
  v.push_back(short_entry(40963, static_cast<uint32_t>(h)));
  v.push_back(short_entry(40961, 1));
  uint32_t a_n, a_d, m_n, m_d;
  pair_or(info.Aperture, 20, 10, &a_n, &a_d);
  pair_or(info.MaxAperture, 40, 10, &m_n, &m_d);
  v.push_back(rational(37378, trunc_u32(std::log2(static_cast<double>(a_n) / a_d) * 100.0), 100));
  v.push_back(rational(37381, trunc_u32(std::log2(static_cast<double>(m_n) / m_d) * 100.0), 100));
  v.push_back(short_entry(41992, 0));
  v.push_back(short_entry(41993, 0));
  v.push_back(short_entry(41994, 0));
  return v;
}

// Degrees, minutes (1e-7) and zero seconds of |value|.
Entry degrees(uint16_t tag, double value) {
  const double a = std::fabs(value);
  const double whole = std::floor(a);
  Entry e{tag, kRational, 3, {}};
  put32(e.data, trunc_u32(whole));
  put32(e.data, 1);
  put32(e.data, trunc_u32((a - whole) * 60.0 * 10000000.0));
  put32(e.data, 10000000);
  put32(e.data, 0);
  put32(e.data, 10000000);
  return e;
}

std::vector<Entry> gps_entries(const EXIFInfo& info) {
  std::vector<Entry> v;
  v.push_back(ascii(1, info.gps_latitude > 0 ? "N" : "S", 1, 2));
  v.push_back(degrees(2, info.gps_latitude));
  v.push_back(ascii(3, info.gps_longitude > 0 ? "E" : "W", 1, 2));
  v.push_back(degrees(4, info.gps_longitude));
  Entry ref{5, kByte, 1, {static_cast<uint8_t>(info.gps_altitude > 0 ? 0 : 1)}};
  v.push_back(ref);
  v.push_back(rational(6, trunc_u32(std::fabs(info.gps_altitude) * 100.0), 100));
  time_t ts = info.gps_timestamp;
  struct tm tmv {};
  // The timestamp is split in UTC; both the time entry and the date string come from this one
  // conversion, so they cannot disagree.
  gmtime_r(&ts, &tmv);
  Entry time{7, kRational, 3, {}};
  for (int x : {tmv.tm_hour, tmv.tm_min, tmv.tm_sec}) {
    put32(time.data, static_cast<uint32_t>(x));
    put32(time.data, 1);
  }
  v.push_back(time);
  char date[16];
  // The remainders hold the fields to 4, 2 and 2 digits, so the text is 10 characters and, with
  // its 0, matches the count of 11.
  std::snprintf(date, sizeof date, "%04d:%02d:%02d", (tmv.tm_year + 1900) % 10000, (tmv.tm_mon + 1) % 100,
                tmv.tm_mday % 100);
  v.push_back(ascii(29, date, sizeof date, 11));
  const size_t n = strnlen(info.gpsProcessMethod, sizeof info.gpsProcessMethod - 1);
  // An 8-byte character code comes before the text and a 0 after it, hence n + 9: a 3-character
  // method has count 12.
  Entry method{27, kUndefined, static_cast<uint32_t>(n + 9), {'A', 'S', 'C', 'I', 'I', 0, 0, 0}};
  method.data.insert(method.data.end(), info.gpsProcessMethod, info.gpsProcessMethod + n);
  method.data.push_back(0);
  v.push_back(method);
  return v;
}

std::vector<Entry> ifd1_entries(const EXIFInfo& info) {
  std::vector<Entry> v;
  v.push_back(short_entry(259, 6));
  v.push_back(long_entry(256, info.ThumbWidth));
  v.push_back(long_entry(257, info.ThumbHeight));
  // The offset is filled in while the directories are written. The length is not known before the
  // engine has run, so it goes out as 0 and JpegExifFinish sets it.
  Entry off = long_entry(513, 0);
  off.thumb_offset = true;
  v.push_back(off);
  Entry len = long_entry(514, 0);
  len.thumb_length = true;
  v.push_back(len);
  return v;
}

// Overwrites a field in a finished buffer, in the byte order put32 uses.
void set32(uint8_t* p, uint32_t x) {
  p[0] = static_cast<uint8_t>(x);
  p[1] = static_cast<uint8_t>(x >> 8);
  p[2] = static_cast<uint8_t>(x >> 16);
  p[3] = static_cast<uint8_t>(x >> 24);
}

}  // namespace

uint16_t JpegExifOrientation(int angle) {
  switch (angle) {
    case 0: return 1;
    case 90: return 6;
    case 180: return 3;
    case 270: return 8;
    default:
      logw("pExifInfo->Orientation %d ,error", angle);
      return 1;
  }
}

// Assembles the block in a vector and copies it at the end, so a `cap` that is too small leaves
// `buf` and `layout` unchanged. The APP1 length and tag 514 stay 0 until JpegExifFinish.
int JpegExifBuildHeader(const EXIFInfo& info, int enc_w, int enc_h, uint32_t main_bytes, bool thumbnail,
                        uint8_t* buf, size_t cap, JpegExifLayout* layout) {
  if (buf == nullptr || layout == nullptr) return -1;
  const bool gps = info.enableGpsInfo != 0;
  // IFDs by index: 0 IFD0, 1 Exif, 2 GPS, 3 IFD1.
  Ifd ifds[4];
  ifds[0].entries = ifd0_entries(info, gps);
  ifds[1].entries = exif_entries(info, enc_w, enc_h, main_bytes);
  if (gps) {
    ifds[2].entries = gps_entries(info);
    ifds[2].align = 4;
  }
  if (thumbnail) {
    ifds[3].entries = ifd1_entries(info);
    ifds[0].next = 3;
  }
  uint32_t offset[4] = {};
  uint32_t pos = 8;  // after the TIFF header
  // First phase: place the directories one after another. All offsets are needed before writing
  // starts, because IFD0 points forward to the others. Empty directories take no space.
  for (int i = 0; i < 4; ++i) {
    if (ifds[i].entries.empty()) continue;
    offset[i] = pos;
    pos += ifds[i].size();
  }
  uint32_t end = kJpegExifTiffStart + pos;
  // Rounded up in block bytes, not TIFF offsets: an end at 1000 puts the thumbnail at 1024, and
  // tag 513 then holds 1024 - 12 = 1012.
  const uint32_t thumb_offset = thumbnail ? (end + 63) / 64 * 64 : end;

  // The two zeros after FF E1 are the APP1 length. "II" lands at byte 12, the point all TIFF
  // offsets count from; with the 42 and the 8 the header ends at TIFF offset 8, where IFD0 starts.
  std::vector<uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I'};
  put16(out, 42);
  put32(out, 8);
  uint32_t thumb_len_pos = 0;
  for (int i = 0; i < 4; ++i) {
    const Ifd& d = ifds[i];
    if (d.entries.empty()) continue;
    std::vector<uint8_t> values;
    // TIFF offset of the first byte behind this directory's table, where its out-of-line values
    // are collected.
    uint32_t value_pos = offset[i] + 2 + 12 * static_cast<uint32_t>(d.entries.size()) + 4;
    put16(out, static_cast<uint32_t>(d.entries.size()));
    for (const Entry& e : d.entries) {
      put16(out, e.tag);
      put16(out, e.type);
      put32(out, e.count);
      if (e.pointer_to >= 0) {
        put32(out, offset[e.pointer_to]);
      } else if (e.thumb_offset) {
        put32(out, thumb_offset - kJpegExifTiffStart);
      } else if (e.thumb_length) {
        // `out` begins at the block start, so its size is the field's position in `buf` as well.
        thumb_len_pos = static_cast<uint32_t>(out.size());
        put32(out, 0);
      } else if (e.data.size() <= 4) {
        // Short values sit at the front of the 4-byte field with zeros behind: a SHORT of 6 is 06
        // 00 00 00.
        std::vector<uint8_t> field = e.data;
        field.resize(4, 0);
        out.insert(out.end(), field.begin(), field.end());
      } else {
        put32(out, value_pos + static_cast<uint32_t>(values.size()));
        values.insert(values.end(), e.data.begin(), e.data.end());
        if (values.size() % 2) values.push_back(0);
      }
    }
    put32(out, d.next >= 0 ? offset[d.next] : 0);
    out.insert(out.end(), values.begin(), values.end());
    // Fills up to the directory's aligned size, so the next one starts at the offset already
    // written into the pointers.
    out.resize(kJpegExifTiffStart + offset[i] + d.size(), 0);
  }
  out.resize(thumb_offset, 0);
  if (out.size() > cap) return -1;
  std::memcpy(buf, out.data(), out.size());
  layout->thumbnail = thumbnail;
  layout->header_length = static_cast<uint32_t>(out.size());
  layout->thumb_offset = thumb_offset;
  layout->thumb_len_pos = thumb_len_pos;
  return 0;
}

// The thumbnail must already be in `buf`. Without one, `thumb_len` is ignored. On a block that is
// too large, tag 514 has already been set, but the padding and the APP1 length have not.
int JpegExifFinish(uint8_t* buf, size_t cap, const JpegExifLayout& layout, uint32_t thumb_len) {
  if (buf == nullptr) return -1;
  uint64_t content = layout.header_length;
  if (layout.thumbnail) {
    set32(buf + layout.thumb_len_pos, thumb_len);
    content = static_cast<uint64_t>(layout.thumb_offset) + thumb_len;
  }
  // A thumbnail of 5000 bytes at 1024 ends at 6024 and pads to 8192. The sum is 64-bit, so a huge
  // length cannot wrap past the checks.
  const uint64_t padded = (content + 4095) / 4096 * 4096;
  if (padded > kJpegExifMaxBlock || padded > cap) return -1;
  std::memset(buf + content, 0, static_cast<size_t>(padded - content));
  // For 8192 this is 8190, stored as 1F FE; the largest block gives 65534, which still fits 16
  // bits. The length counts from byte 4, so it reaches two bytes past the block, where the SOI of
  // a picture placed directly behind it would lie.
  const uint32_t app1 = static_cast<uint32_t>(padded - 2);
  buf[4] = static_cast<uint8_t>(app1 >> 8);
  buf[5] = static_cast<uint8_t>(app1);
  return static_cast<int>(padded);
}
