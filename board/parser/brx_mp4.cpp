// MP4/M4A scanner of the parser library: the first AAC sound track of the
// movie box, its AudioSpecificConfig (from `esds`) as codec-specific data
// and its packets from the sample tables (`stsz`, `stco`/`co64`, `stsc`,
// `stts`), with the edit list's start applied to the time stamps. Every
// size read from the file is checked against its parent box and the
// window before anything is read or allocated.
#include <algorithm>
#include <cstring>

#include "brx_scan.h"

namespace brx {
namespace {

constexpr int64_t kMaxTableBytes = 64 << 20;  // one sample table box at most
constexpr int64_t kMaxPackets = 1 << 22;
constexpr int kMaxChildren = 4096;            // boxes looked at inside one parent
constexpr int kMaxCodecData = 64;

constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

constexpr int kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};

struct Box {
  uint32_t type = 0;
  int64_t body = 0;  // first byte after the header
  int64_t end = 0;   // one past the last byte
  int64_t size() const { return end - body; }
};

// The box whose header starts at `at`, which must lie whole inside
// [at, end). Size 0 (to the end) is taken only at the top level.
bool box_at(Source& src, int64_t at, int64_t end, bool top, Box* b) {
  uint8_t h[16];
  if (end - at < 8 || !src.read(at, h, 8)) return false;
  int64_t size = be32(h);
  int64_t hdr = 8;
  if (size == 1) {
    if (end - at < 16 || !src.read(at + 8, h + 8, 8)) return false;
    const uint64_t large = be64(h + 8);
    if (large > static_cast<uint64_t>(end - at)) return false;
    size = static_cast<int64_t>(large);
    hdr = 16;
  } else if (size == 0) {
    if (!top) return false;
    size = end - at;
  }
  if (size < hdr || size > end - at) return false;
  b->type = be32(h + 4);
  b->body = at + hdr;
  b->end = at + size;
  return true;
}

// The first child of `type` among the boxes in [from, parent.end).
bool find_child(Source& src, const Box& parent, uint32_t type, Box* out, int64_t from = -1) {
  int64_t at = from < 0 ? parent.body : from;
  for (int n = 0; n < kMaxChildren && at < parent.end; ++n) {
    Box b;
    if (!box_at(src, at, parent.end, false, &b)) return false;
    if (b.type == type) {
      *out = b;
      return true;
    }
    at = b.end;
  }
  return false;
}

// A full box's body (after version and flags) read whole; `minBytes` of it
// at least.
bool read_body(Source& src, const Box& b, int64_t minBytes, std::vector<uint8_t>* out) {
  if (b.size() < 4 + minBytes || b.size() > kMaxTableBytes) return false;
  out->resize(static_cast<size_t>(b.size()));
  return src.read(b.body, out->data(), b.size());
}

// Entry count of a table whose entries of `entry` bytes follow the count
// at byte 4; false when they do not fit the box.
bool table_count(const std::vector<uint8_t>& t, int64_t entry, int64_t* count) {
  if (t.size() < 8) return false;
  *count = be32(t.data() + 4);
  return *count <= (static_cast<int64_t>(t.size()) - 8) / entry;
}

// Time in `scale` units as microseconds, without overflow for any 64-bit
// time of a sane file; false beyond about 31 000 years.
bool to_us(int64_t t, int64_t scale, int64_t* us) {
  const int64_t whole = t / scale, part = t % scale;
  if (whole > 1000000000000LL || whole < -1000000000000LL) return false;
  *us = whole * 1000000 + part * 1000000 / scale;
  return true;
}

// Descriptor header of an `esds` box: tag, then a length of up to four
// 7-bit groups. The body must fit [*at, end).
bool descriptor(const uint8_t* d, int64_t end, int64_t* at, int* tag, int64_t* len) {
  if (*at >= end) return false;
  *tag = d[(*at)++];
  int64_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (*at >= end) return false;
    const uint8_t c = d[(*at)++];
    n = n << 7 | (c & 0x7F);
    if ((c & 0x80) == 0) break;
  }
  if (n > end - *at) return false;
  *len = n;
  return true;
}

// The AudioSpecificConfig of an `esds` body (after version and flags) of
// an MPEG-4 audio stream; false when it is not there or is no AAC.
bool esds_config(const std::vector<uint8_t>& e, std::vector<uint8_t>* asc) {
  const uint8_t* d = e.data();
  int64_t at = 4, len = 0;
  int tag = 0;
  if (!descriptor(d, static_cast<int64_t>(e.size()), &at, &tag, &len) || tag != 3 || len < 3) return false;
  int64_t end = at + len;
  const uint8_t flags = d[at + 2];
  at += 3;
  if (flags & 0x80) at += 2;  // depends on another stream
  if (flags & 0x40) {         // URL
    if (at >= end) return false;
    at += 1 + d[at];
  }
  if (flags & 0x20) at += 2;  // OCR stream
  if (at > end || !descriptor(d, end, &at, &tag, &len) || tag != 4 || len < 13) return false;
  const uint8_t object = d[at];
  // MPEG-4 audio, and MPEG-2 AAC main, LC and SSR.
  if (object != 0x40 && object != 0x66 && object != 0x67 && object != 0x68) return false;
  end = at + len;
  at += 13;
  if (!descriptor(d, end, &at, &tag, &len) || tag != 5 || len < 2 || len > kMaxCodecData) return false;
  asc->assign(d + at, d + at + len);
  return true;
}

// Rate and channels of an AudioSpecificConfig (0 where it leaves them open).
void asc_format(const std::vector<uint8_t>& a, int* rate, int* channels) {
  uint64_t bits = 0;
  for (size_t i = 0; i < 8; ++i) bits = bits << 8 | (i < a.size() ? a[i] : 0);
  int pos = 0;
  auto take = [&](int n) {
    const int v = static_cast<int>((bits >> (64 - pos - n)) & ((1u << n) - 1));
    pos += n;
    return v;
  };
  if (take(5) == 31) take(6);
  const int idx = take(4);
  int r = 0;
  if (idx == 15) {
    if (a.size() < 5) return;
    r = take(24);
  } else if (idx < 13) {
    r = kAacRates[idx];
  }
  const int cfg = take(4);
  *rate = r;
  *channels = cfg == 7 ? 8 : (cfg < 7 ? cfg : 0);
}

struct SoundTrack {
  int64_t timescale = 0;
  int64_t mediaDuration = 0;  // mdhd, in timescale units
  int64_t mediaStart = 0;     // edit list: first media time shown
  int64_t startUs = 0;        // edit list: empty time before it
  int64_t editUs = -1;        // edit list: time shown, -1 none
  int entryRate = 0, entryChannels = 0;
  std::vector<uint8_t> asc;
  Box stbl;
};

bool media_header(Source& src, const Box& mdia, SoundTrack* s) {
  Box b;
  std::vector<uint8_t> m;
  if (!find_child(src, mdia, fourcc("mdhd"), &b) || !read_body(src, b, 20, &m)) return false;
  if (m[0] == 1) {
    if (m.size() < 32) return false;
    s->timescale = be32(m.data() + 20);
    s->mediaDuration = static_cast<int64_t>(be64(m.data() + 24) & 0x7FFFFFFFFFFFFFFFULL);
  } else {
    s->timescale = be32(m.data() + 12);
    s->mediaDuration = be32(m.data() + 16);
  }
  return s->timescale > 0;
}

// The edit list's first shown media time and the span it shows.
void edit_list(Source& src, const Box& trak, int64_t movieScale, SoundTrack* s) {
  Box edts, elst;
  std::vector<uint8_t> e;
  if (movieScale <= 0 || !find_child(src, trak, fourcc("edts"), &edts) || !find_child(src, edts, fourcc("elst"), &elst) ||
      !read_body(src, elst, 4, &e))
    return;
  const bool v1 = e[0] == 1;
  const int64_t entry = v1 ? 20 : 12;
  int64_t count = 0;
  if (!table_count(e, entry, &count)) return;
  int64_t empty = 0;
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t* p = e.data() + 8 + i * entry;
    const int64_t dur = v1 ? static_cast<int64_t>(be64(p) & 0x7FFFFFFFFFFFFFFFULL) : be32(p);
    const int64_t media = v1 ? static_cast<int64_t>(be64(p + 8)) : static_cast<int32_t>(be32(p + 4));
    if (media == -1) {
      empty += dur;
      continue;
    }
    if (media < 0) return;
    int64_t startUs = 0, editUs = 0;
    if (!to_us(empty, movieScale, &startUs) || !to_us(dur, movieScale, &editUs)) return;
    s->mediaStart = media;
    s->startUs = startUs;
    s->editUs = dur > 0 ? editUs : -1;
    return;
  }
}

// The sound track of one `trak`, when it is AAC.
bool sound_track(Source& src, const Box& trak, int64_t movieScale, SoundTrack* s) {
  Box mdia, hdlr, minf, stsd;
  std::vector<uint8_t> h;
  if (!find_child(src, trak, fourcc("mdia"), &mdia) || !find_child(src, mdia, fourcc("hdlr"), &hdlr) ||
      !read_body(src, hdlr, 8, &h) || be32(h.data() + 8) != fourcc("soun"))
    return false;
  if (!media_header(src, mdia, s) || !find_child(src, mdia, fourcc("minf"), &minf) ||
      !find_child(src, minf, fourcc("stbl"), &s->stbl) || !find_child(src, s->stbl, fourcc("stsd"), &stsd))
    return false;
  // The first sample description: an `mp4a` entry (28 bytes of fields,
  // QuickTime versions 1 and 2 add 16 and 36) with its `esds` inside.
  Box entry;
  if (!box_at(src, stsd.body + 8, stsd.end, false, &entry) || entry.type != fourcc("mp4a") || entry.size() < 28)
    return false;
  uint8_t f[28];
  if (!src.read(entry.body, f, 28)) return false;
  const int version = f[8] << 8 | f[9];
  const int64_t fields = version == 1 ? 44 : version == 2 ? 64 : 28;
  if (entry.size() < fields) return false;
  s->entryChannels = f[16] << 8 | f[17];
  s->entryRate = static_cast<int>(be32(f + 24) >> 16);
  Box esds;
  std::vector<uint8_t> e;
  if (!find_child(src, entry, fourcc("esds"), &esds, entry.body + fields) || !read_body(src, esds, 2, &e) ||
      !esds_config(e, &s->asc))
    return false;
  edit_list(src, trak, movieScale, s);
  return true;
}

// Packets of the sample tables, in file order of their chunks. Packets
// past the end of the window (a cut file) are left out.
bool sample_tables(Source& src, const SoundTrack& s, std::vector<PacketRef>* out) {
  Box stsz, stco, stsc, stts;
  std::vector<uint8_t> sz, co, sc, ts;
  bool wide = false;
  if (!find_child(src, s.stbl, fourcc("stco"), &stco)) {
    if (!find_child(src, s.stbl, fourcc("co64"), &stco)) return false;
    wide = true;
  }
  if (!find_child(src, s.stbl, fourcc("stsz"), &stsz) || !find_child(src, s.stbl, fourcc("stsc"), &stsc) ||
      !find_child(src, s.stbl, fourcc("stts"), &stts) || !read_body(src, stsz, 8, &sz) || !read_body(src, stco, 4, &co) ||
      !read_body(src, stsc, 4, &sc) || !read_body(src, stts, 4, &ts))
    return false;
  const int64_t fixed = be32(sz.data() + 4);
  const int64_t samples = sz.size() >= 12 ? be32(sz.data() + 8) : -1;
  int64_t chunks = 0, runs = 0, times = 0;
  if (samples < 0 || samples > kMaxPackets || (fixed == 0 && samples > (static_cast<int64_t>(sz.size()) - 12) / 4) ||
      !table_count(co, wide ? 8 : 4, &chunks) || !table_count(sc, 12, &runs) || !table_count(ts, 8, &times) ||
      runs == 0)
    return false;
  out->reserve(static_cast<size_t>(samples));
  int64_t sample = 0, run = 0, dts = 0, timeEntry = 0, timeLeft = times > 0 ? be32(ts.data() + 8) : 0;
  for (int64_t c = 0; c < chunks && sample < samples; ++c) {
    // The run of chunks this one belongs to (first chunks count from 1 and rise).
    while (run + 1 < runs && be32(sc.data() + 8 + (run + 1) * 12) <= static_cast<uint64_t>(c + 1)) ++run;
    const uint32_t firstChunk = be32(sc.data() + 8 + run * 12);
    if (firstChunk == 0 || firstChunk > c + 1) return false;
    const int64_t perChunk = be32(sc.data() + 8 + run * 12 + 4);
    int64_t pos = wide ? static_cast<int64_t>(be64(co.data() + 8 + c * 8) & 0x7FFFFFFFFFFFFFFFULL)
                       : be32(co.data() + 8 + c * 4);
    for (int64_t k = 0; k < perChunk && sample < samples; ++k, ++sample) {
      const int64_t size = fixed != 0 ? fixed : be32(sz.data() + 12 + sample * 4);
      if (size <= 0 || pos > src.length || size > src.length - pos || size > INT32_MAX) return true;
      while (timeLeft == 0 && timeEntry + 1 < times) timeLeft = be32(ts.data() + 8 + ++timeEntry * 8);
      if (timeLeft == 0) return true;  // no time for it
      int64_t pts = 0, end = 0;
      const int64_t delta = be32(ts.data() + 8 + timeEntry * 8 + 4);
      if (!to_us(dts - s.mediaStart, s.timescale, &pts) || !to_us(dts + delta - s.mediaStart, s.timescale, &end))
        return true;
      out->push_back({pos, static_cast<int32_t>(size), pts + s.startUs, end - pts});
      pos += size;
      dts += delta;
      --timeLeft;
    }
  }
  return true;
}

}  // namespace

bool looks_like_mp4(Source& src) {
  uint8_t h[8];
  return src.read(0, h, 8) && (std::memcmp(h + 4, "ftyp", 4) == 0 || std::memcmp(h + 4, "moov", 4) == 0);
}

int scan_mp4(Source& src, Track* t) {
  Box moov;
  bool found = false;
  for (int64_t at = 0; !found && at < src.length;) {
    Box b;
    // A box that runs past the end of the file ends the walk.
    if (!box_at(src, at, src.length, true, &b)) break;
    if (b.type == fourcc("moov")) {
      moov = b;
      found = true;
    }
    at = b.end;
  }
  if (!found) return -1;
  int64_t movieScale = 0;
  {
    Box mvhd;
    std::vector<uint8_t> m;
    if (find_child(src, moov, fourcc("mvhd"), &mvhd) && read_body(src, mvhd, 20, &m))
      movieScale = be32(m.data() + (m[0] == 1 ? 20 : 12));
  }
  SoundTrack s;
  bool sound = false;
  for (int64_t at = moov.body; !sound;) {
    Box trak;
    if (!find_child(src, moov, fourcc("trak"), &trak, at)) return -1;
    s = SoundTrack{};
    sound = sound_track(src, trak, movieScale, &s);
    at = trak.end;
  }
  if (!sample_tables(src, s, &t->packets) || t->packets.empty()) return -1;
  int rate = 0, channels = 0;
  asc_format(s.asc, &rate, &channels);
  if (rate == 0) rate = s.entryRate;
  if (channels == 0) channels = s.entryChannels;
  if (rate < 1 || rate > 768000 || channels < 1 || channels > 8) return -1;
  AudioStreamInfo& a = t->info;
  a.eCodecFormat = 4;
  a.nChannelNum = channels;
  a.nBitsPerSample = 16;
  a.nSampleRate = rate;
  t->codecData = s.asc;
  t->type = BRX_PARSER_MP4;
  if (s.editUs >= 0) {
    t->durationUs = s.startUs + s.editUs;
  } else if (!to_us(s.mediaDuration, s.timescale, &t->durationUs) || t->durationUs <= 0) {
    t->durationUs = t->packets.back().pts + t->packets.back().dur;
  }
  int64_t bytes = 0;
  for (const PacketRef& p : t->packets) bytes += p.size;
  a.nAvgBitrate = t->durationUs > 0 ? static_cast<int32_t>(std::min<int64_t>(bytes * 8000000 / t->durationUs, INT32_MAX)) : 0;
  return 0;
}

}  // namespace brx
