// Processing report helpers of the H.264 and H.265 encoders (see
// venc_proc_report.h).
#include "venc_proc_report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

// Accumulates bit-rate and frame-rate figures per frame, and composes report text in a bounded
// buffer. Timestamps are in microseconds, and each rate has its own window, which restarts at the
// frame that completes it.
void VencRateStats::add(int64_t pts, int64_t first_pts, int bits, int64_t frames_before, int bitrate_win_ms,
                        int framerate_win_ms) {
  if (frames_before == 0 && bits_total == 0) win_pts = fr_win_pts = pts;
  bits_total += bits;
  bits_window += bits;
  ++frames_window;
  const double since = static_cast<double>(pts - first_pts) / 1e6;
  if (pts - win_pts >= static_cast<int64_t>(bitrate_win_ms) * 1000) {
    if (since > 0) avg_bitrate = static_cast<int>(static_cast<double>(bits_total) / since / 1024);
    // The divisor is the nominal window, not the elapsed time: 2048000 bits in a 1000 ms window
    // give 2000.
    real_bitrate = static_cast<int>(static_cast<double>(bits_window) / (bitrate_win_ms / 1000.0) / 1024);
    bits_window = 0;
    win_pts = pts;
  }
  if (pts - fr_win_pts >= static_cast<int64_t>(framerate_win_ms) * 1000) {
    if (since > 0) avg_framerate = static_cast<int>((frames_before + 1) / since);
    real_framerate = static_cast<int>(frames_window / (framerate_win_ms / 1000.0));
    frames_window = 0;
    fr_win_pts = pts;
  }
}

void VencProcText::put(const char* fmt, ...) {
  if (n_ + 1 >= cap_) return;
  va_list ap;
  va_start(ap, fmt);
  const int w = std::vsnprintf(buf_ + n_, cap_ - n_, fmt, ap);
  va_end(ap);
  // vsnprintf returns the untruncated length, so the position is clamped to the terminator's
  // place; later calls then return at once.
  if (w > 0) n_ = std::min(cap_ - 1, n_ + static_cast<size_t>(w));
}

const char* venc_rc_mode_name(int mode) {
  static const char* const kNames[] = {"CBR", "VBR", "AVBR", "QPMAP", "FIXQP"};
  return mode >= 0 && mode < 5 ? kNames[mode] : "UNKNOW";
}
