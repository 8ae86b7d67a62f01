// Save-bitstream request of the H.264 and H.265 encoders (index 20): from
// the first IDR frame whose pts lies in the requested window, every queued
// frame is appended to the named file, which begins with the stream header.
// The window is [first pts + start, first pts + end], start and end in
// milliseconds of pts. The encoders keep one per context.
//
// The two codecs read the 268-byte record differently: H.264 has a 260-byte
// file-name field and no enable byte (a name is the request), H.265 a
// 256-byte name followed by an enable byte (the byte is the request). A
// zeroed record, which the media platform sends at every start, asks for
// nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "venc/vencoder.h"

class VencSaveStream {
 public:
  enum class Layout { kNameIsRequest, kEnableByte };
  // Takes the request: 0, or -1 with a message when it cannot be served
  // (an enabled request without a name, a name that fills its whole field,
  // a window that ends before it starts); a refused request changes
  // nothing. A request for no saving stops saving and closes the file; a
  // request for another file closes the one being written.
  int configure(const VencSaveBSFile& rec, Layout layout);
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

 private:
  struct Closer {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  VencSaveBSFile rec_{};
  std::string name_;
  bool on_ = false;
  bool saving_ = false;
  std::unique_ptr<FILE, Closer> file_;
};
