// Tuning record, sensor OTP and sensor configuration.
#include "isp_tuning.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "board/dev.h"
#include "isp_log.h"

// Keeps an editable copy of an ISP's configuration and fills its context with sensor data. Bytes
// given to isp_tuning_init or isp_tuning_reset land in the record's cfg, and isp_tuning_update
// copies them into the context's cfg_area before isp_ctx_update runs. Init needs a device whose
// context already exists and binds the record to the device as its last step. isp_sensor_otp_init
// has to run before isp_sensor_cfg_init, which reads the OTP status to decide whether the MSC
// values are replaced by a flat table.
isp_tuning* tuning[HW_ISP_DEVICE_NUM] = {};

isp_tuning* isp_tuning_init(isp_dev* dev, const uint8_t* cfg) {
  if (dev == nullptr || cfg == nullptr) return nullptr;
  auto* t = new (std::nothrow) isp_tuning();
  if (t == nullptr) return nullptr;
  t->dev = dev;
  t->ctx = isp_dev_get_ctx(dev);
  if (t->ctx == nullptr) {
    ISP_ERR("ISP context is not init!\n");
    delete t;
    return nullptr;
  }
  std::memcpy(t->cfg, cfg, ISP_CFG_AREA_SIZE);
  if (isp_ctx_config_init(t->ctx) != 0) {
    // The record is not bound to the device yet, so deleting it is enough to undo the work so far.
    delete t;
    return nullptr;
  }
  isp_dev_bind_tuning(dev, t);
  return t;
}

void isp_tuning_exit(isp_dev* dev) {
  if (dev == nullptr || dev->tuning == nullptr) return;
  isp_tuning* t = dev->tuning;
  if (t->ctx && t->ctx->mutex) std::lock_guard<std::mutex> wait(*t->ctx->mutex);
  isp_dev_unbind_tuning(dev);
  if (dev->id >= 0 && dev->id < HW_ISP_DEVICE_NUM && tuning[dev->id] == t) tuning[dev->id] = nullptr;
  delete t;
}

int isp_tuning_update(isp_dev* dev) {
  if (dev == nullptr || dev->tuning == nullptr || dev->tuning->ctx == nullptr) return -1;
  isp_tuning* t = dev->tuning;
  {
    // The record mutex covers the copy alone and is released before the context update starts.
    std::lock_guard<std::mutex> guard(t->mutex);
    std::memcpy(t->ctx->cfg_area, t->cfg, ISP_CFG_AREA_SIZE);
  }
  return isp_ctx_update(t->ctx);
}

int isp_tuning_reset(isp_dev* dev, const uint8_t* cfg) {
  if (dev == nullptr || dev->tuning == nullptr || cfg == nullptr) return -1;
  isp_tuning* t = dev->tuning;
  {
    std::lock_guard<std::mutex> guard(t->mutex);
    std::memcpy(t->cfg, cfg, ISP_CFG_AREA_SIZE);
  }
  return isp_ctx_config_init(t->ctx);
}

int isp_sensor_otp_init(isp_dev* dev) {
  isp_ctx_t* ctx = dev ? dev->ctx : nullptr;
  if (ctx == nullptr) return -1;
  std::free(ctx->otp);
  ctx->otp = static_cast<uint16_t*>(std::calloc(1, ISP_OTP_BYTES));
  if (ctx->otp == nullptr) {
    ctx->otp_status = -1;
    ISP_ERR("msc_table alloc failed, no memory!\n");
    return -1;
  }
  ctx->otp_status = 1;
  // The first 768 of the 1,452 values are the MSC table and the remaining 684 follow in the same
  // allocation, so otp_awb is never freed by itself.
  ctx->otp_awb = ctx->otp + ISP_OTP_MSC_VALUES;
  // The request's argument is the address of the buffer the driver fills.
  uint64_t arg = reinterpret_cast<uintptr_t>(ctx->otp);
  if (board_ioctl(dev->sensor.fd, VIDIOC_VIN_GET_SENSOR_OTP, &arg) < 0) {
    ISP_ERR("VIDIOC_VIN_GET_SENSOR_OTP_INFO return error:%s\n", std::strerror(errno));
    ctx->otp_status = -1;
  }
  // A failed request still returns 0; the buffer stays allocated and otp_status of -1 carries the
  // failure to isp_sensor_cfg_init.
  return 0;
}

void isp_sensor_otp_exit(isp_dev* dev) {
  isp_ctx_t* ctx = dev ? dev->ctx : nullptr;
  if (ctx == nullptr) return;
  std::free(ctx->otp);
  ctx->otp = nullptr;
  ctx->otp_awb = nullptr;
}

namespace {

uint32_t bayer_order(uint32_t code) {
  switch (code) {
    case 0x3002: case 0x300A: case 0x3011: return 7;  // GRBG
    case 0x300E: case 0x3010: case 0x3013: return 6;  // GBRG
    case 0x300F: case 0x3012: case 0x3014: return 5;  // RGGB
    default: return 4;                                 // BGGR
  }
}

}  // namespace

void isp_sensor_cfg_init(isp_dev* dev) {
  isp_ctx_t* ctx = dev ? dev->ctx : nullptr;
  if (ctx == nullptr) return;
  isp_sensor_info info{};
  if (isp_sensor_get_configs(dev, &info) < 0) return;
  isp_sensor_attr& s = ctx->sensor_info;
  std::snprintf(s.name, sizeof s.name, "%s", dev->sensor.info.name);
  s.fps = info.fps;
  s.wdr_mode = info.wdr_mode;
  s.width = info.width;
  s.height = info.height;
  s.word_1023 = 1023;
  s.word_20 = 20;
  s.bayer_order = bayer_order(info.mbus_code);
  // Timing is taken from the sensor only when all three values are set. Otherwise a frame without
  // blanking at 30 fps is assumed: 1920 x 1080 gives a pclk of 62,208,000.
  if (info.hts != 0 && info.vts != 0 && info.pclk != 0) {
    s.hts = info.hts;
    s.vts = info.vts;
    s.pclk = info.pclk;
    s.bin_factor = info.bin_factor;
    s.gain_min = info.gain_min;
    s.gain_max = info.gain_max;
    s.hoffset = info.hoffset;
    s.voffset = info.voffset;
  } else {
    s.hts = info.width;
    s.vts = info.height;
    s.pclk = info.width * info.height * 30;
    s.bin_factor = 1;
    s.gain_min = 16;
    s.gain_max = 255;
    s.hoffset = s.voffset = 0;
  }
  s.sensor_width = info.width;
  s.sensor_height = info.height;
  s.sensor_state = 1;
  std::memcpy(ctx->stats_block, &s.width, 4);
  std::memcpy(ctx->stats_block + 4, &s.height, 4);
  if (ctx->otp_status == -1) {
    ISP_PRINT("otp disabled, msc use 1024");
    // A failed allocation also sets the status to -1, but then there is no buffer to fill.
    if (ctx->otp)
      for (size_t i = 0; i < ISP_OTP_MSC_VALUES; ++i) ctx->otp[i] = 1024;
  }
}
