// Format scanners of the parser library (WAV, ADTS and MP3 in brx_scan.cpp,
// MP4 in brx_mp4.cpp): each reads a source once through
// bounded reads, fills the track description and the packet index (file
// position, size and time of every packet). Used by brx_parser.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "brx_parser/BrxParser.h"

namespace brx {

// The bytes [offset, offset + length) of a descriptor. Every read is
// checked against that window; a failed pread marks an I/O error.
struct Source {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
  int status = BRX_STATUS_EOS;
  // true when all n bytes at pos (relative to the window) were read.
  bool read(int64_t pos, void* dst, int64_t n);
};

struct PacketRef {
  int64_t pos;
  int32_t size;
  int64_t pts;  // us
  int64_t dur;  // us
};

struct Track {
  int type = 0;  // parser type
  AudioStreamInfo info{};
  std::vector<uint8_t> codecData;
  std::vector<PacketRef> packets;
  int64_t durationUs = 0;
};

// Each returns 0 with the track filled, or -1 when the source is not of
// that format (or is too broken to describe).
int scan_wav(Source& src, Track* t);
int scan_adts(Source& src, int64_t start, Track* t);
int scan_mp3(Source& src, int64_t start, Track* t);
// MP4/M4A: true when the file starts with an `ftyp` or `moov` box.
bool looks_like_mp4(Source& src);
int scan_mp4(Source& src, Track* t);
// Size of an ID3v2 tag at pos (0 when none, -1 when it runs past the end).
int64_t id3v2_size(Source& src, int64_t pos);

}  // namespace brx
