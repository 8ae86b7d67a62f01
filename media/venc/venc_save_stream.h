// Save-bitstream request of the H.264 and H.265 encoders (index 20): from
// the first IDR frame whose pts lies in the requested window, every queued
// frame is appended to the named file, which begins with the stream header.
// The window is [first pts + start, first pts + end], start and end in
// milliseconds of pts. The encoders keep one per context.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "venc/vencoder.h"

class VencSaveStream {
 public:
  // Takes the request; a zeroed record (no enable byte or no file name) is
  // none. A file already open is kept until close().
  void configure(const VencSaveBSFile& rec);
  // Before a frame with `pts`: opens the file on first need and writes the
  // header; saving starts at an IDR frame inside the window and stops
  // outside it. -1 ("open bs_file fail") when the file cannot be opened.
  int frame_start(int64_t pts, int64_t first_pts, bool idr, const uint8_t* header, int header_len);
  // Appends one queued frame of `length` bytes at `offset` of the ring
  // (both parts when it wraps past the ring's end) while saving.
  void write(const uint8_t* ring, uint32_t ring_size, uint32_t offset, uint32_t length);
  void close();
  bool requested() const { return on_; }
  bool saving() const { return saving_ && file_ != nullptr; }
  const VencSaveBSFile& record() const { return rec_; }

 private:
  struct Closer {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  VencSaveBSFile rec_{};
  bool on_ = false;
  bool saving_ = false;
  std::unique_ptr<FILE, Closer> file_;
};
