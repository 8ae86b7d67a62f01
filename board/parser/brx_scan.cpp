// Format scanners of the parser library: WAV, ADTS AAC and MP3.
#include "brx_scan.h"

#include "brx_parser/AdpcmBlock.h"
#include "brx_parser/Mp3FrameHeader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brx {

bool Source::read(int64_t pos, void* dst, int64_t n) {
  // Comparing n with length - pos, once pos is known to be within the window, avoids the overflow
  // that pos + n could have.
  if (pos < 0 || n < 0 || pos > length || n > length - pos) return false;
  auto* p = static_cast<uint8_t*>(dst);
  while (n > 0) {
    const ssize_t got = pread(fd, p, static_cast<size_t>(n), offset + pos);
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 means the file ends before the window does; that fails the read but is not
    // recorded as an I/O error. Short reads simply go round the loop again.
    if (got <= 0) {
      if (got < 0) status = BRX_STATUS_IO_ERROR;
      return false;
    }
    p += got;
    pos += got;
    n -= got;
  }
  return true;
}

namespace {

// Reads n bytes, at most 4, as an unsigned number: 44 AC 00 00 is 44100 in little-endian order,
// and `big` reverses the byte order.
uint32_t le(const uint8_t* p, int n, bool big = false) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t(p[big ? n - 1 - i : i]) << (8 * i);
  return v;
}

// Indexed by the 4-bit rate index of an ADTS header; scan_adts refuses values above 12 before
// looking here.
constexpr int kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};

// WAV codec formats of the decoder by format tag.
int wav_codec(int tag) {
  switch (tag) {
    case kWavTagMsAdpcm: case kWavTagImaAdpcm: return 8;
    case 6: return 10;            // A-law
    case 7: return 9;             // mu-law
    default: return 7;            // PCM
  }
}

// Frame count of a Xing/Info or VBRI header in the first frame; -1 none.
int64_t vbr_frames(const uint8_t* f, int size, const Mp3Header& m) {
  // The Xing or Info mark follows the 4-byte header and the side information, whose size depends
  // on version and channels: for MPEG-1 stereo that is offset 36.
  const int side = m.version == 1 ? (m.channels == 1 ? 17 : 32) : (m.channels == 1 ? 9 : 17);
  const int x = 4 + side;
  if (x + 12 <= size && (std::memcmp(f + x, "Xing", 4) == 0 || std::memcmp(f + x, "Info", 4) == 0)) {
    // Bit 0 of the flags says a frame count is present. Without it the result is 0, not -1, so
    // scan_mp3 still skips this frame but takes the duration from the frames it indexes.
    return (f[x + 7] & 1) != 0 ? int64_t(le(f + x + 8, 4, true)) : 0;
  }
  if (36 + 18 <= size && std::memcmp(f + 36, "VBRI", 4) == 0) return int64_t(le(f + 36 + 14, 4, true));
  return -1;
}

}  // namespace

int64_t id3v2_size(Source& src, int64_t pos) {
  uint8_t h[10];
  if (!src.read(pos, h, 10) || std::memcmp(h, "ID3", 3) != 0) return 0;
  if ((h[6] | h[7] | h[8] | h[9]) & 0x80) return 0;
  // Each size byte carries 7 bits, so 00 00 02 01 is 2 * 128 + 1 = 257, and 267 with the 10-byte
  // header. Flag 0x10 adds a 10-byte footer.
  const int64_t size = 10 + (int64_t(h[6]) << 21 | h[7] << 14 | h[8] << 7 | h[9]) + ((h[5] & 0x10) ? 10 : 0);
  return pos + size > src.length ? -1 : size;
}

// Walks the chunks until the first data chunk, which must come after a fmt chunk, and cuts its
// bytes into packets. RIFX files hold their numbers in big-endian order.
int scan_wav(Source& src, Track* t) {
  uint8_t h[12];
  if (!src.read(0, h, 12) || (std::memcmp(h, "RIFF", 4) != 0 && std::memcmp(h, "RIFX", 4) != 0) ||
      std::memcmp(h + 8, "WAVE", 4) != 0)
    return -1;
  const bool big = h[3] == 'X';
  int64_t at = 12;
  bool fmt = false;
  int tag = 0, ch = 0, rate = 0, byteRate = 0, align = 0, bits = 0;
  for (int chunks = 0; chunks < 64 && at + 8 <= src.length; ++chunks) {
    uint8_t c[8];
    if (!src.read(at, c, 8)) return -1;
    const int64_t size = le(c + 4, 4, big);
    const int64_t body = at + 8;
    if (std::memcmp(c, "fmt ", 4) == 0) {
      uint8_t f[40] = {};
      if (size < 16 || !src.read(body, f, std::min<int64_t>(size, 40))) return -1;
      tag = static_cast<int>(le(f, 2, big));
      ch = static_cast<int>(le(f + 2, 2, big));
      rate = static_cast<int>(le(f + 4, 4, big));
      byteRate = static_cast<int>(le(f + 8, 4, big));
      align = static_cast<int>(le(f + 12, 2, big));
      bits = static_cast<int>(le(f + 14, 2, big));
      // 0xFFFE marks the extensible form, where the real format tag is the first two bytes of the
      // sub-format at offset 24.
      if (tag == 0xFFFE && size >= 40) tag = static_cast<int>(le(f + 24, 2, big));
      fmt = true;
    } else if (std::memcmp(c, "data", 4) == 0) {
      // A byte rate beyond 8 channels of 32-bit samples at the highest
      // rate is no audio (and its bit rate would not fit the record).
      constexpr int kMaxByteRate = 768000 * 8 * 4;
      // These bounds also protect the divisions by align, rate and byteRate below.
      if (!fmt || ch < 1 || ch > 8 || rate < 1 || rate > 768000 || align < 1 || byteRate < 1 ||
          byteRate > kMaxByteRate)
        return -1;
      // A data chunk said to reach past the end ends where the file does.
      const int64_t len = std::min(size, src.length - body);
      AudioStreamInfo& a = t->info;
      a.eCodecFormat = wav_codec(tag);
      a.eSubCodecFormat = tag | (big ? 0x10000 : 0);
      a.nChannelNum = ch;
      a.nBitsPerSample = bits;
      a.nSampleRate = rate;
      a.nAvgBitrate = byteRate * 8;
      a.nBlockAlign = align;
      t->type = BRX_PARSER_WAV;
      // Packets hold whole blocks, up to 4096 bytes but at least one block: align 6 gives 4092,
      // align 5000 gives 5000.
      const int64_t step = align > 1 ? std::max<int64_t>(align, 4096 / align * align) : 4096;
      // ADPCM time comes from the samples of each block; the byte rate
      // such files carry is only a rounded average.
      const int64_t blockSamples = bits == 4 ? adpcm_block_samples(tag, ch, align) : 0;
      auto time_of = [&](int64_t bytes) {
        // For ADPCM only whole blocks count. A mono IMA block of 1024 bytes holds 2041 samples, or
        // 255125 us at 8000 Hz.
        return blockSamples > 0 ? bytes / align * blockSamples * 1000000 / rate : bytes * 1000000 / byteRate;
      };
      for (int64_t p = 0; p < len; p += step) {
        const int32_t n = static_cast<int32_t>(std::min(step, len - p));
        // The duration is the difference of two rounded times, so each packet ends exactly where
        // the next begins. An empty data chunk yields no packets but still succeeds.
        t->packets.push_back({body + p, n, time_of(p), time_of(p + n) - time_of(p)});
      }
      t->durationUs = time_of(len);
      return 0;
    }
    if (size > src.length - body) return -1;
    // Chunks are padded to an even size: a 5-byte body is followed by one pad byte.
    at = body + size + (size & 1);
  }
  return -1;
}

int scan_adts(Source& src, int64_t start, Track* t) {
  int64_t at = start;
  int64_t samples = 0;
  int rate = 0;
  while (at + 7 <= src.length) {
    uint8_t h[7];
    if (!src.read(at, h, 7)) break;
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) break;
    // The 13-bit length covers the header too. Bytes 3 to 5 of 80 2E 7F give 46 * 8 + 3 = 371.
    const int len = (h[3] & 3) << 11 | h[4] << 3 | h[5] >> 5;
    const int idx = (h[2] >> 2) & 0xF;
    const int hdr = (h[1] & 1) ? 7 : 9;
    // Refusing a length shorter than its own header also guarantees that `at` moves forward.
    if (len < hdr || idx > 12 || at + len > src.length) break;  // a cut last frame is left out
    if (t->packets.empty()) {
      const int profile = h[2] >> 6;
      const int chcfg = (h[2] & 1) << 2 | h[3] >> 6;
      rate = kAacRates[idx];
      AudioStreamInfo& a = t->info;
      a.eCodecFormat = 4;
      a.nChannelNum = chcfg == 7 ? 8 : chcfg;
      a.nBitsPerSample = 16;
      a.nSampleRate = rate;
      a.nFlags = AUDIO_STREAM_FLAG_HAS_ADTS;
      // Builds the two-byte AudioSpecificConfig: 5 bits of object type (profile + 1), 4 of rate
      // index, 4 of channel configuration. Profile 1, index 4 (44100 Hz) and 2 channels give 12
      // 10.
      t->codecData = {uint8_t((profile + 1) << 3 | idx >> 1), uint8_t((idx & 1) << 7 | chcfg << 3)};
    } else if (kAacRates[idx] != rate) {
      // All times are computed from one rate, so the index ends where the rate changes.
      break;
    }
    const int blocks = (h[6] & 3) + 1;
    // Times come from the running sample total, so rounding does not build up: at 44100 Hz, frames
    // of 1024 samples start at 0, 23219 and 46439 us.
    const int64_t pts = samples * 1000000 / rate;
    samples += 1024 * blocks;
    t->packets.push_back({at, len, pts, samples * 1000000 / rate - pts});
    at += len;
  }
  if (t->packets.empty()) return -1;
  t->type = BRX_PARSER_AAC;
  t->durationUs = samples * 1000000 / rate;
  int64_t bytes = 0;
  for (const PacketRef& p : t->packets) bytes += p.size;
  t->info.nAvgBitrate = t->durationUs > 0 ? static_cast<int32_t>(bytes * 8000000 / t->durationUs) : 0;
  return 0;
}

int scan_mp3(Source& src, int64_t start, Track* t) {
  // The first frame: a header whose successor also syncs, within 64 KiB.
  int64_t at = start;
  Mp3Header first{};
  bool found = false;
  for (int64_t limit = std::min(src.length, start + 65536); at + 4 <= limit; ++at) {
    uint8_t h[4], n[4];
    Mp3Header m{}, m2{};
    if (!src.read(at, h, 4) || !mp3_header(h, &m)) continue;
    // The successor must agree in rate and layer, which weeds out chance sync patterns in other
    // data. A frame too near the end to have a following header is accepted alone.
    if (at + m.size + 4 <= src.length &&
        (!src.read(at + m.size, n, 4) || !mp3_header(n, &m2) || m2.rate != m.rate || m2.layer != m.layer))
      continue;
    first = m;
    found = true;
    break;
  }
  if (!found) return -1;
  // Stays -1 when there is no such header; 0 means one without a count, and above 0 is the frame
  // count.
  int64_t vbrFrames = -1;
  {
    std::vector<uint8_t> f(static_cast<size_t>(first.size));
    if (src.read(at, f.data(), first.size)) vbrFrames = vbr_frames(f.data(), first.size, first);
    if (vbrFrames >= 0) at += first.size;  // the header frame carries no audio
  }
  int64_t samples = 0;
  while (at + 4 <= src.length) {
    uint8_t h[4];
    Mp3Header m{};
    // Anything that is not a matching frame, such as a trailing tag, ends the index without
    // failing the scan.
    if (!src.read(at, h, 4) || !mp3_header(h, &m) || m.rate != first.rate || m.layer != first.layer) break;
    if (at + m.size > src.length) break;  // a cut last frame is left out
    const int64_t pts = samples * 1000000 / first.rate;
    samples += m.samples;
    t->packets.push_back({at, m.size, pts, samples * 1000000 / first.rate - pts});
    at += m.size;
  }
  if (t->packets.empty()) return -1;
  AudioStreamInfo& a = t->info;
  a.eCodecFormat = first.layer;  // 1, 2, 3
  a.nChannelNum = first.channels;
  a.nBitsPerSample = 16;
  a.nSampleRate = first.rate;
  a.nAvgBitrate = first.bitrate;
  t->type = BRX_PARSER_MP3;
  // A count from the header takes precedence over the indexed frames: 1000 frames of 1152 samples
  // at 44100 Hz give 26122448 us.
  t->durationUs = vbrFrames > 0 ? vbrFrames * first.samples * 1000000 / first.rate : samples * 1000000 / first.rate;
  return 0;
}

}  // namespace brx
