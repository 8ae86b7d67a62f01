// Processing report of the H.264 and H.265 encoders (indexes 1026, 1027):
// the bit-rate and frame-rate statistics kept over the frames handed out,
// and the bounded text the report is composed in before it goes to the
// engine driver (VeSetProcInfo).
#pragma once

#include <cstddef>
#include <cstdint>

// Average figures since the first frame and "real" figures of the last
// window (bit-rate window and frame-rate window in milliseconds of pts).
struct VencRateStats {
  int64_t bits_total = 0, bits_window = 0, win_pts = 0, fr_win_pts = 0;
  int64_t frames_window = 0;
  int avg_bitrate = 0, real_bitrate = 0;  // kbit/s (1024)
  int avg_framerate = 0, real_framerate = 0;

  // One frame of `bits` at `pts`; `frames_before` frames were handed out
  // before it.
  void add(int64_t pts, int64_t first_pts, int bits, int64_t frames_before, int bitrate_win_ms,
           int framerate_win_ms);
};

// printf-style lines appended to a caller's buffer, never past its end.
class VencProcText {
 public:
  VencProcText(char* buf, size_t cap) : buf_(buf), cap_(cap) {
    if (cap_ > 0) buf_[0] = '\0';
  }
  void put(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  size_t size() const { return n_; }

 private:
  char* buf_;
  size_t cap_;
  size_t n_ = 0;
};

// The report's name of a rate-control mode (0 CBR ... 4 FIXQP).
const char* venc_rc_mode_name(int mode);
