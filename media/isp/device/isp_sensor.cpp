// Requests of the ISP device on the sensor and ISP sub-devices, and the
// chip-information checks.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/dev.h"
#include "isp_dev.h"
#include "isp_log.h"


// Sends an ISP device's requests to the driver: configuration, exposure, frame rate, temperature,
// actuator and flash go to the sensor's descriptor, register loads and table maps to the ISP
// sub-device's. isp_dev_open must have opened these descriptors; a null device returns -1. Two
// fields of the device steer the traffic: `exp_gain` remembers the last combined exposure and gain
// request so that a repeat is not sent, and `load_type` decides how registers are loaded. The chip
// checks need no device: they read an id from the SoC information node and treat an unreadable one
// as no restriction.
int isp_sensor_get_configs(isp_dev* dev, isp_sensor_info* info) {
  if (dev == nullptr || info == nullptr) return -1;
  const int ret = board_ioctl(dev->sensor.fd, VIDIOC_VIN_SENSOR_CFG_REQ, info);
  if (ret < 0) {
    ISP_ERR("%s get config failed: %s (%d).\n", dev->sensor.info.name, std::strerror(errno), errno);
    return ret;
  }
  ISP_DEV_DBG(0x2000,
              "get sensor config,\n width: %d, height: %d,\n hoffset: %d, voffset: %d\n hts: %d, vts: %d,\n pclk: "
              "%d, bin_factor: %d\n intg_min: %d, intg_max: %d,\n gain_min: %d, gain_max: %d\n mbus code: "
              "0x%08x, wdr mode: 0x%08x\n",
              info->width, info->height, info->hoffset, info->voffset, info->hts, info->vts, info->pclk,
              info->bin_factor, info->intg_min, info->intg_max, info->gain_min, info->gain_max, info->mbus_code,
              info->wdr_mode);
  return ret;
}

namespace {

// The sensor's exposure (lines x 16) and gain (x 16) in effect, or false.
bool read_exp_gain(isp_dev* dev, uint32_t* exp, uint32_t* gain) {
  v4l2_ext_control c[2]{};
  c[0].id = V4L2_CID_EXPOSURE;
  c[1].id = V4L2_CID_GAIN;
  // Both values have to be positive, because the caller uses them in place of a zero request; the
  // outputs stay untouched on failure.
  if (v4l2_get_controls(&dev->sensor, 2, c) < 0 || c[0].value <= 0 || c[1].value <= 0) return false;
  *exp = static_cast<uint32_t>(c[0].value);
  *gain = static_cast<uint32_t>(c[1].value);
  return true;
}

}  // namespace

// Zero fields are filled in one by one. With 1600 and 32 sent last, a request of exposure 0 and
// gain 64 becomes 1600 and 64, where 1600 stands for 100 lines. The colour gains are taken from
// the request as they are.
int isp_sensor_set_exp_gain(isp_dev* dev, const sensor_exp_gain* req) {
  if (dev == nullptr || req == nullptr) return -1;
  sensor_exp_gain arg = *req;
  // A zero exposure or gain means "no exposure result": the sensor keeps
  // what it runs with (the last request, else what it reports), never a
  // black frame.
  if (arg.exp_val == 0 || arg.gain_val == 0) {
    uint32_t exp = dev->exp_gain.exp_val, gain = dev->exp_gain.gain_val;
    // One missing value in the record is enough to read both from the sensor. If that fails too,
    // nothing is sent and the call counts as a success.
    if ((exp == 0 || gain == 0) && !read_exp_gain(dev, &exp, &gain)) return 0;
    if (arg.exp_val == 0) arg.exp_val = exp;
    if (arg.gain_val == 0) arg.gain_val = gain;
  }
  // A bytewise compare works because the record is four 32-bit words without padding. The record
  // starts zeroed, so the first complete request differs from it and is sent.
  if (std::memcmp(&dev->exp_gain, &arg, sizeof arg) == 0) return 0;
  dev->exp_gain = arg;
  ISP_DEV_DBG(0x2000, "set sensor exp gain, exp_val: %d, gain_val: %d, r_gain: %d, b_gain: %d.\n", arg.exp_val,
              arg.gain_val, arg.r_gain, arg.b_gain);
  const int ret = board_ioctl(dev->sensor.fd, VIDIOC_VIN_SENSOR_EXP_GAIN, &arg);
  if (ret < 0) ISP_ERR("%s set exp and gain failed: %s (%d).\n", dev->sensor.info.name, std::strerror(errno), errno);
  return ret;
}

int isp_sensor_set_fps(isp_dev* dev, int fps) {
  if (dev == nullptr) return -1;
  // The request number encodes both directions, so the driver gets a local copy that it may write
  // to.
  int arg = fps;
  const int ret = board_ioctl(dev->sensor.fd, VIDIOC_VIN_SENSOR_SET_FPS, &arg);
  if (ret < 0) ISP_ERR("%s set fps failed: %s (%d).\n", dev->sensor.info.name, std::strerror(errno), errno);
  return ret;
}

int isp_sensor_get_temp(isp_dev* dev, int* temp) {
  if (dev == nullptr || temp == nullptr) return -1;
  const int ret = board_ioctl(dev->sensor.fd, VIDIOC_VIN_SENSOR_GET_TEMP, temp);
  if (ret < 0) ISP_ERR("%s get sensor_temp failed: %s (%d).\n", dev->sensor.info.name, std::strerror(errno), errno);
  return ret;
}

int isp_act_init_range(isp_dev* dev, unsigned int min, unsigned int max) {
  if (dev == nullptr) return -1;
  // Two 16-bit halves fill the 4 bytes that the request number encodes, minimum first. Both limits
  // must lie within 0 to 65535 to survive the cast.
  uint16_t range[2] = {static_cast<uint16_t>(min), static_cast<uint16_t>(max)};
  if (board_ioctl(dev->sensor.fd, VIDIOC_VIN_ACT_INIT_RANGE, range) == -1) {
    ISP_ERR("%s init act range failed: %s (%d).\n", dev->sensor.info.name, std::strerror(errno), errno);
    return -1;
  }
  return 0;
}

int isp_act_set_pos(isp_dev* dev, int pos) {
  if (dev == nullptr) return -1;
  int arg = pos;
  if (board_ioctl(dev->sensor.fd, VIDIOC_VIN_ACT_SET_CODE, &arg) == -1) {
    ISP_ERR("%s set act position failed: %s (%d).\n", dev->sensor.info.name, std::strerror(errno), errno);
    return -1;
  }
  return 0;
}

int isp_flash_ctrl(isp_dev* dev, int mode) {
  if (dev == nullptr) return -1;
  int arg = mode;
  if (board_ioctl(dev->sensor.fd, VIDIOC_VIN_FLASH_EN, &arg) == -1) {
    ISP_ERR("%s set act position failed: %s (%d).\n", dev->sensor.info.name, std::strerror(errno), errno);
    return -1;
  }
  return 0;
}

int isp_sensor_get_exp(isp_dev* dev, int* exp) {
  if (dev == nullptr || exp == nullptr) return -1;
  v4l2_ext_control c{};
  c.id = V4L2_CID_EXPOSURE;
  const int ret = v4l2_get_controls(&dev->sensor, 1, &c);
  // The caller's value changes only when the read succeeded.
  if (ret >= 0) *exp = c.value;
  return ret;
}

// Writes the control directly and leaves `exp_gain` alone, so isp_sensor_set_exp_gain still
// compares with its own last request and not with this exposure.
int isp_sensor_set_exp(isp_dev* dev, int exp) {
  if (dev == nullptr) return -1;
  v4l2_ext_control c{};
  c.id = V4L2_CID_EXPOSURE;
  c.value = exp;
  return v4l2_set_controls(&dev->sensor, 1, &c);
}

int isp_sensor_set_gain(isp_dev* dev, int gain) {
  if (dev == nullptr) return -1;
  v4l2_ext_control c{};
  c.id = V4L2_CID_GAIN;
  c.value = gain;
  return v4l2_set_controls(&dev->sensor, 1, &c);
}

int isp_set_load_reg(isp_dev* dev, isp_load_reg* reg) {
  if (dev == nullptr || reg == nullptr) return -1;
  // With a load type set, the caller's size is replaced by the full ISP_LOAD_REG_SIZE, in the
  // caller's own record.
  if (dev->load_type) reg->size = ISP_LOAD_REG_SIZE;
  const int ret = board_ioctl(dev->subdev.fd, VIDIOC_VIN_ISP_LOAD_REG, reg);
  if (ret < 0) ISP_ERR("VIDIOC_VIN_ISP_LOAD_REG error!\n");
  return ret;
}

int isp_set_table1_map(isp_dev* dev, isp_load_reg* arg) {
  if (dev == nullptr || arg == nullptr) return -1;
  // With a load type set, neither table is mapped separately, and skipping the request counts as
  // success.
  if (dev->load_type) return 0;
  const int ret = board_ioctl(dev->subdev.fd, VIDIOC_VIN_ISP_TABLE1_MAP, arg);
  if (ret < 0) ISP_ERR("VIDIOC_VIN_ISP_TABLE_MAPPING error!\n");
  return ret;
}

int isp_set_table2_map(isp_dev* dev, isp_load_reg* arg) {
  if (dev == nullptr || arg == nullptr) return -1;
  if (dev->load_type) return 0;
  const int ret = board_ioctl(dev->subdev.fd, VIDIOC_VIN_ISP_TABLE2_MAP, arg);
  if (ret < 0) ISP_ERR("VIDIOC_VIN_ISP_TABLE_MAPPING error!\n");
  return ret;
}

namespace {

// Chip id from the SoC information device, or false.
bool read_chip_id(unsigned int* id) {
  const int fd = board_open("/dev/morla_soc_info", O_RDONLY);
  if (fd < 0) {
    isp::log_line("open /dev/morla_soc_info failed!\n");
    return false;
  }
  // Eight hex digits and a terminator; the last byte is set again after the request, so sscanf
  // stops inside the buffer whatever was written there.
  char text[9] = {0};
  const int ret = board_ioctl(fd, 5, text);
  board_close(fd);
  if (ret < 0) {
    isp::log_line("ioctl err!\n");
    return false;
  }
  text[8] = '\0';
  return std::sscanf(text, "%x", id) == 1;
}

}  // namespace

// Returns -1 only in mode 1 with bit 0x10 set in the id: 0x12 is refused in mode 1 and accepted in
// other modes, while 0x21 is accepted in any mode.
int isp_chip_check(int mode) {
  unsigned int id = 0;
  if (!read_chip_id(&id)) return 0;
  ISP_PRINT("chipid: 0x%x!!!\n", id);
  return (mode == 1 && (id & 0x10)) ? -1 : 0;
}

int isp_chip_limit_4k25(int* flag) {
  if (flag == nullptr) return -1;
  unsigned int id = 0;
  *flag = 0;
  // Bit 0x20 sets the limit, so id 0x21 gives flag 1 and id 0x12 gives 0. An unreadable id leaves
  // the flag at 0.
  if (read_chip_id(&id) && (id & 0x20)) {
    *flag = 1;
    ISP_PRINT("Size cantnot exceed 4K25fps!!!");
  }
  return 0;
}
