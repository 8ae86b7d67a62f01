// The capture driver as the media platform holds it: the `isp_md` record
// (media device plus the open capture nodes), the sensor configuration as
// the driver reports it, graph queries that open their own media device, and
// the chip-information checks. Called by the media platform's video-input
// device manager (subsystem 4) and by the ISP library itself.
#pragma once

#include <cstdint>

#include "isp/media.h"

struct isp_video;

// The sensor's configuration as the driver reports it (60 bytes).
struct isp_sensor_info {
  uint32_t width;
  uint32_t height;
  uint32_t hoffset;
  uint32_t voffset;
  uint32_t hts;
  uint32_t vts;
  uint32_t pclk;
  uint32_t fps;
  uint32_t bin_factor;
  uint32_t intg_min;
  uint32_t intg_max;
  uint32_t gain_min;
  uint32_t gain_max;
  uint32_t mbus_code;
  uint32_t wdr_mode;
};
static_assert(sizeof(isp_sensor_info) == 60, "driver layout");

constexpr int HW_VIDEO_DEVICE_NUM = 4;

struct isp_md {
  media_device* mdev;
  isp_video* video_dev[HW_VIDEO_DEVICE_NUM];
};

isp_md* isp_md_open(const char* path);
void isp_md_close(isp_md* md);

// Graph queries on a capture node number (each opens its own media device).
int isp_get_isp_id(int video_id);
int isp_video_to_isp_id(int video_id);
int isp_video_to_sensor_name(int video_id, char* sensor_name);

// Chip information ("/dev/morla_soc_info").
int isp_chip_check(int mode);
int isp_chip_limit_4k25(int* flag);
