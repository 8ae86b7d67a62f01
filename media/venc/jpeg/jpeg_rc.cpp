// Motion-JPEG rate control: one quality step per picture from the size of
// the last frame, for constant-rate (bit rate = maximum = minimum) and
// variable-rate (minimum < bit rate < maximum) streams. Called by the
// picture encoder (jpeg_encode.cpp) before each picture.
#include <algorithm>

#include "jpeg_context.h"
#include "venc/venc_log.h"

bool jpegRcInit(JpegRc* rc, int quality) {
  rc->prev_quality = quality;
  rc->last_bits = 0;
  if (rc->frame_rate <= 0) {
    // The bit rates are divided by the frame rate.
    loge("jpeg rate control needs the frame rate, got %d", rc->frame_rate);
    rc->target = rc->tolerance = rc->frame_max = rc->frame_min = 0;
    return false;
  }
  rc->target = rc->bit_rate / rc->frame_rate;
  rc->tolerance = static_cast<int>(rc->target * 0.05);
  rc->frame_max = rc->max_bit_rate / rc->frame_rate;
  rc->frame_min = rc->min_bit_rate / rc->frame_rate;
  return true;
}

int jpegRcUpdate(JpegRc* rc, int quality) {
  if (rc->last_bits == 0) return quality;
  int q = quality;
  const int rate = rc->bit_rate, max = rc->max_bit_rate, min = rc->min_bit_rate;
  if (max == min && min == rate) {
    const int d = rc->target - rc->last_bits;
    const int step = q > 85 ? 1 : 2;
    if (d > rc->tolerance) {
      q += step;
    } else if (d < -rc->tolerance) {
      q -= step;
    }
  } else if (min < rate && rate < max) {
    if (rc->last_bits > rc->frame_max) {
      q -= 2;
    } else if (rc->last_bits < rc->frame_min) {
      q += 2;
    }
  } else {
    loge("bitrate is error! bitrate=%d, bitrate_max=%d, bitrate_min=%d", rate, max, min);
  }
  if (q > 99) q = 100;
  if (q <= 9) q = 10;
  rc->prev_quality = q;
  return q;
}
