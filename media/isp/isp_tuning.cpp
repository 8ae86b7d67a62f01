// Tuning record, configuration lookup and sensor configuration.
#include "isp_tuning.h"

#include <cstring>
#include <new>

#include "isp_log.h"

isp_tuning* tuning[HW_ISP_DEVICE_NUM] = {};

namespace {

struct cfg_row {
  char sensor[20];
  char name[52];
  int width, height, fps, wdr, ir;
};

// The built-in configurations (their data blocks are loaded by the tuning
// tables; the settings block stays zero until then).
constexpr cfg_row cfg_arr[] = {{"gc2053_mipi", "gc2053_25fps_ini_cdr", 1920, 1080, 25, 0, 0}};

}  // namespace

int isp_cfg_find(uint8_t* area, const char* sensor, int width, int height, int fps, int wdr, int ir, int override_on,
                 int isp_id) {
  (void)override_on;
  (void)isp_id;
  const cfg_row* row = &cfg_arr[0];
  if (std::strncmp(sensor, row->sensor, 20) == 0 && width == row->width && height == row->height &&
      fps == row->fps && wdr == row->wdr && ir == row->ir) {
    ISP_PRINT("find %s_%d_%d_%d_%d_%d [%s] isp config\n", sensor, width, height, fps, wdr, ir, row->name);
  } else if (std::strncmp(sensor, row->sensor, 20) == 0 && row->wdr == 0) {
    ISP_WARN("cannot find %s_%d_%d_%d_%d_%d isp config, use %s_%d_%d_%d_%d_%d -> [%s]\n", sensor, width, height, fps,
             wdr, ir, row->sensor, row->width, row->height, row->fps, row->wdr, row->ir, row->name);
  } else {
    ISP_WARN("cannot find %s_%d_%d_%d_%d_%d isp config, use default config [%s]\n", sensor, width, height, fps, wdr,
             ir, cfg_arr[0].name);
  }
  std::memset(area, 0, ISP_CFG_AREA_SIZE);
  return 0;
}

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

void isp_sensor_cfg_init(isp_dev* dev) {
  isp_ctx_t* ctx = dev ? dev->ctx : nullptr;
  if (ctx == nullptr) return;
  isp_sensor_info info{};
  if (isp_sensor_get_configs(dev, &info) < 0) return;
  isp_sensor_attr& s = ctx->sensor_info;
  s.width = info.width;
  s.height = info.height;
  s.word_1023 = 1023;
  s.word_20 = 20;
  std::snprintf(s.name, sizeof s.name, "%s", dev->sensor.info.name);
  s.hts = info.hts;
  s.vts = info.vts;
  s.pclk = info.pclk;
  s.fps = info.fps;
  s.bin_factor = info.bin_factor;
  s.gain_min = info.gain_min;
  s.gain_max = info.gain_max;
  s.sensor_width = info.width;
  s.sensor_height = info.height;
  s.hoffset = info.hoffset;
  s.voffset = info.voffset;
  s.bayer_order = 7;  // GRBG (media-bus code of the sensor)
  s.wdr_mode = info.wdr_mode;
  s.sensor_state = 1;
  std::memcpy(ctx->stats_block, &s.width, 4);
  std::memcpy(ctx->stats_block + 4, &s.height, 4);
}
