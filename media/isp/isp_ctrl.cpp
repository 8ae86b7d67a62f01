// Control events of the capture node that set the exposure (exposure time,
// exposure mode, gain, exposure bias) and the anti-flicker mode: each
// stores its value in the context's user settings under the context mutex;
// the next per-frame run hands them to the auto exposure and anti-flicker.
// Called by the ISP thread's control-event handler.
#include <linux/videodev2.h>

#include <mutex>

#include "isp_ctx.h"

int isp_ctrl_exposure(isp_ctx_t* ctx, uint32_t id, int32_t value) {
  if (ctx == nullptr || ctx->mutex == nullptr) return -1;
  std::lock_guard<std::mutex> guard(*ctx->mutex);
  isp_user_settings& s = ctx->settings;
  switch (id) {
    case V4L2_CID_EXPOSURE:  // lines x 16
      if (ctx->sensor_info.pclk != 0)
        s.exp_time = static_cast<int32_t>(static_cast<uint32_t>(
            value * 0.0625 * 1000000.0 * ctx->sensor_info.hts / ctx->sensor_info.pclk));
      return 0;
    case V4L2_CID_EXPOSURE_ABSOLUTE:  // microseconds
      s.exp_time = value;
      return 0;
    case V4L2_CID_EXPOSURE_AUTO:
      s.exp_mode = value;
      return 0;
    case V4L2_CID_GAIN:  // 1/16
      s.gain = value;
      return 0;
    case V4L2_CID_AUTO_EXPOSURE_BIAS:
      s.ev_bias = value - 4;
      return 0;
    case V4L2_CID_POWER_LINE_FREQUENCY:
      if (value >= 0 && value <= 3) ctx->flicker_mode = value;
      ctx->isp_3a_change_flags |= ISP_CHANGE_FLICKER;
      return 0;
    case V4L2_CID_BAND_STOP_FILTER:
      ctx->flicker_mode = value == 1 ? 3 : 0;
      ctx->isp_3a_change_flags |= ISP_CHANGE_FLICKER;
      return 0;
    default:
      return -1;
  }
}
