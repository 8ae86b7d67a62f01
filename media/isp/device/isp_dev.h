// The ISP device: the sensor, ISP and statistics sub-devices of one ISP, the
// driver's private requests on them, event subscriptions, and the ISP
// library's globals that hold the device. Used by the ISP API and thread,
// the context and the tuning code of media/isp.
#pragma once

#include <linux/videodev2.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "board/devmem.h"
#include "isp/isp_md.h"
#include "isp/media.h"

struct isp_dev;
struct isp_ctx_t;
struct isp_tuning;

constexpr int HW_ISP_DEVICE_NUM = 1;
constexpr uint32_t ISP_LOAD_REG_SIZE = 78400;
constexpr uint32_t ISP_STAT_BUF_SIZE = 59968;

// Private requests of the capture driver.
constexpr unsigned long VIDIOC_ISP_AE_STAT_REQ = 0xC00856DF;
constexpr unsigned long VIDIOC_ISP_STAT_DATA = 0xC01056E0;
constexpr unsigned long VIDIOC_ISP_STAT_EN = 0xC00456E1;
constexpr unsigned long VIDIOC_VIN_SENSOR_CFG_REQ = 0xC03C56FC;
constexpr unsigned long VIDIOC_VIN_SENSOR_EXP_GAIN = 0xC01056FD;
constexpr unsigned long VIDIOC_VIN_SENSOR_SET_FPS = 0xC00456FE;
constexpr unsigned long VIDIOC_VIN_SENSOR_GET_TEMP = 0xC00456FF;
constexpr unsigned long VIDIOC_VIN_ACT_SET_CODE = 0xC0045700;
constexpr unsigned long VIDIOC_VIN_ACT_INIT_RANGE = 0xC0045701;
constexpr unsigned long VIDIOC_VIN_FLASH_EN = 0xC0045702;
constexpr unsigned long VIDIOC_VIN_ISP_LOAD_REG = 0xC0085706;
constexpr unsigned long VIDIOC_VIN_ISP_TABLE1_MAP = 0xC0085707;
constexpr unsigned long VIDIOC_VIN_ISP_TABLE2_MAP = 0xC0085708;
constexpr unsigned long VIDIOC_VIN_GET_SENSOR_OTP = 0xC008570A;
constexpr unsigned long VIDIOC_SET_TOP_CLK = 0xC00456C6;

constexpr uint32_t V4L2_EVENT_VIN_ISP_STAT = 0x8000101;   // statistics ready
constexpr uint32_t V4L2_EVENT_VIN_STREAM_OFF = 0x8000103;

// Exposure/gain request of the sensor (16 bytes).
struct sensor_exp_gain {
  uint32_t exp_val;
  uint32_t gain_val;
  uint32_t r_gain;
  uint32_t b_gain;
};

// Register load request: the load buffer's device address and its size.
// (The buffer lives in device memory so that its address fits the 32-bit
// words of the request on every host.)
struct isp_load_reg {
  uint32_t addr;
  uint32_t size;
};

// Statistics data request: buffer device address and size, two words the
// driver fills.
struct isp_stat_buf {
  uint32_t buf;
  uint32_t buf_size;
  uint32_t frame_number;
  uint32_t config_counter;
};

// The capture driver takes each private request's record at the size its
// number encodes; the records hold no CPU address, so the board layout is
// the same on every host (the OTP request's argument is one 64-bit word).
static_assert(_IOC_SIZE(VIDIOC_ISP_AE_STAT_REQ) == 2 * sizeof(uint32_t), "statistics buffer request");
static_assert(_IOC_SIZE(VIDIOC_ISP_STAT_DATA) == sizeof(isp_stat_buf) &&
                  offsetof(isp_stat_buf, config_counter) == 12,
              "statistics data request");
static_assert(_IOC_SIZE(VIDIOC_VIN_SENSOR_CFG_REQ) == sizeof(isp_sensor_info), "sensor configuration request");
static_assert(_IOC_SIZE(VIDIOC_VIN_SENSOR_EXP_GAIN) == sizeof(sensor_exp_gain) &&
                  offsetof(sensor_exp_gain, b_gain) == 12,
              "exposure and gain request");
static_assert(_IOC_SIZE(VIDIOC_VIN_ISP_LOAD_REG) == sizeof(isp_load_reg) &&
                  _IOC_SIZE(VIDIOC_VIN_ISP_TABLE1_MAP) == sizeof(isp_load_reg) &&
                  _IOC_SIZE(VIDIOC_VIN_ISP_TABLE2_MAP) == sizeof(isp_load_reg) &&
                  offsetof(isp_load_reg, size) == 4,
              "register load requests");
static_assert(_IOC_SIZE(VIDIOC_VIN_GET_SENSOR_OTP) == sizeof(uint64_t), "OTP request");

using isp_event_handler = void (*)(void* arg);

struct isp_dev_ops {
  void (*stats_ready)(isp_dev* dev, const void* buf);
  void (*fsync)(isp_dev* dev, v4l2_event* event);
  void (*stream_off)(isp_dev* dev);
  void (*ctrl_process)(isp_dev* dev, v4l2_event* event);
  int (*monitor_fd)(int isp_id, int fd, int kind, isp_event_handler handler, void* arg);
  void (*unmonitor_fd)(int isp_id, int fd);
};

// The ISP library's globals (`media_params`).
struct isp_lib_context {
  media_device* mdev;
  isp_dev* dev[HW_ISP_DEVICE_NUM];
  pthread_t thread;
  bool thread_running;  // a joinable server thread exists
  int init_cnt;
  int isp_cfg_override;
  int isp_ir_flag;
  int isp_wdr_flag;
};

struct isp_dev {
  int id;
  media_entity sensor;
  media_entity subdev;
  media_entity stats;
  const isp_dev_ops* ops;
  sensor_exp_gain exp_gain;
  uint32_t load_type;
  uint32_t stat_buf_size;
  board::DevMemBlock stat_buf;  // device memory the driver copies statistics into
  isp_lib_context* params;
  isp_ctx_t* ctx;
  isp_tuning* tuning;
};

int isp_dev_open(isp_lib_context* params, int id);
void isp_dev_close(isp_lib_context* params, int id);
int isp_dev_start(isp_dev* dev);
int isp_dev_stop(isp_dev* dev);

void isp_dev_register(isp_dev* dev, const isp_dev_ops* ops);
void isp_dev_bind_ctx(isp_dev* dev, isp_ctx_t* ctx);
void isp_dev_unbind_ctx(isp_dev* dev);
void isp_dev_bind_tuning(isp_dev* dev, isp_tuning* tuning);
void isp_dev_unbind_tuning(isp_dev* dev);
isp_ctx_t* isp_dev_get_ctx(isp_dev* dev);
isp_tuning* isp_dev_get_tuning(isp_dev* dev);
const char* isp_dev_get_sensor_name(isp_dev* dev);

// Sensor and ISP requests.
int isp_sensor_get_configs(isp_dev* dev, isp_sensor_info* info);
int isp_sensor_set_exp_gain(isp_dev* dev, const sensor_exp_gain* req);
int isp_sensor_set_fps(isp_dev* dev, int fps);
int isp_sensor_get_temp(isp_dev* dev, int* temp);
int isp_act_init_range(isp_dev* dev, unsigned int min, unsigned int max);
int isp_act_set_pos(isp_dev* dev, int pos);
int isp_flash_ctrl(isp_dev* dev, int mode);
int isp_sensor_get_exp(isp_dev* dev, int* exp);
int isp_sensor_set_exp(isp_dev* dev, int exp);
int isp_sensor_set_gain(isp_dev* dev, int gain);
int isp_set_load_reg(isp_dev* dev, isp_load_reg* reg);
int isp_set_table1_map(isp_dev* dev, isp_load_reg* arg);
int isp_set_table2_map(isp_dev* dev, isp_load_reg* arg);

// Statistics and event handlers registered by isp_dev_start (ISP thread).
void isp_subdev_handle_event(void* arg);
void isp_stat_process_buffer(void* arg);

// Control ids the ISP sub-device subscribes to, with their names.
struct isp_cid {
  char name[64];
  uint32_t id;
};
constexpr int ISP_CID_COUNT = 44;
extern const isp_cid isp_cid_array[ISP_CID_COUNT];
