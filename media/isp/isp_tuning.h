// The tuning record of one ISP (the editable copy of its configuration), the
// configuration lookup by sensor, and the reading of the sensor's
// configuration into the context. Used by the ISP API.
#pragma once

#include <mutex>

#include "isp_ctx.h"
#include "isp_dev.h"

struct isp_tuning {
  isp_dev* dev;
  isp_ctx_t* ctx;
  uint8_t cfg[ISP_CFG_AREA_SIZE];
  std::mutex mutex;
};

extern isp_tuning* tuning[HW_ISP_DEVICE_NUM];

int isp_cfg_find(uint8_t* area, const char* sensor, int width, int height, int fps, int wdr, int ir, int override_on,
                 int isp_id);
isp_tuning* isp_tuning_init(isp_dev* dev, const uint8_t* cfg);
void isp_tuning_exit(isp_dev* dev);
int isp_tuning_update(isp_dev* dev);
int isp_tuning_reset(isp_dev* dev, const uint8_t* cfg);
void isp_sensor_cfg_init(isp_dev* dev);
