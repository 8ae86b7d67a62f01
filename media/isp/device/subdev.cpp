// V4L2 sub-device access: opening a sub-device entity and its controls.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "board/dev.h"
#include "isp/media.h"
#include "isp_log.h"

// An fd of -1 is the closed mark, so a zeroed entity would count as open. Opening twice returns 0
// without counting users, and a single close then ends access for all of them. An entity without a
// device path fails with -ENODEV.
int v4l2_subdev_open(media_entity* entity) {
  if (entity == nullptr) return -EINVAL;
  if (entity->fd != -1) return 0;
  entity->fd = entity->devname[0] ? board_open(entity->devname, O_RDWR | O_NONBLOCK) : -1;
  if (entity->fd == -1) {
    // errno is saved before logging, which could overwrite it.
    const int err = entity->devname[0] ? errno : ENODEV;
    ISP_ERR("%s: Failed to open subdev device node %s\n", __func__, entity->devname);
    return -err;
  }
  return 0;
}

// Resetting fd to -1 makes a second close harmless and lets the entity be opened again.
void v4l2_subdev_close(media_entity* entity) {
  if (entity == nullptr || entity->fd == -1) return;
  board_close(entity->fd);
  entity->fd = -1;
}

// Bad arguments give -1 and a failed ioctl gives -errno; in both cases *value is left untouched.
int v4l2_get_control(media_entity* entity, unsigned int id, int32_t* value) {
  if (entity == nullptr || entity->fd < 0 || value == nullptr) return -1;
  v4l2_control ctrl{};
  ctrl.id = id;
  if (board_ioctl(entity->fd, VIDIOC_G_CTRL, &ctrl) < 0) {
    const int err = errno;
    ISP_ERR("unable to get control: %s (%d).\n", std::strerror(err), err);
    return -err;
  }
  *value = ctrl.value;
  return 0;
}

// value is both input and output: on success it receives what the driver reports back, which can
// differ from the request if the driver adjusted it.
int v4l2_set_control(media_entity* entity, unsigned int id, int32_t* value) {
  if (entity == nullptr || entity->fd < 0 || value == nullptr) return -1;
  v4l2_control ctrl{};
  ctrl.id = id;
  ctrl.value = *value;
  if (board_ioctl(entity->fd, VIDIOC_S_CTRL, &ctrl) < 0) {
    const int err = errno;
    ISP_ERR("unable to set control: %s (%d).\n", std::strerror(err), err);
    return -err;
  }
  *value = ctrl.value;
  return 0;
}

int v4l2_get_controls(media_entity* entity, unsigned int count, v4l2_ext_control* ctrls) {
  if (entity == nullptr || entity->fd < 0) return -1;
  v4l2_ext_controls ec{};
  // Class 0 lets one call mix controls of different classes.
  ec.ctrl_class = 0;
  ec.count = count;
  ec.controls = ctrls;
  const int ret = board_ioctl(entity->fd, VIDIOC_G_EXT_CTRLS, &ec);
  if (ret < 0) ISP_ERR("unable to get multiple controls: %s (%d).\n", std::strerror(errno), errno);
  return ret;
}

// Returns the ioctl result itself rather than -errno, unlike the single-control calls. The driver
// works on the caller's array in place.
int v4l2_set_controls(media_entity* entity, unsigned int count, v4l2_ext_control* ctrls) {
  if (entity == nullptr || entity->fd < 0) return -1;
  v4l2_ext_controls ec{};
  ec.ctrl_class = 0;
  ec.count = count;
  ec.controls = ctrls;
  const int ret = board_ioctl(entity->fd, VIDIOC_S_EXT_CTRLS, &ec);
  if (ret < 0) ISP_ERR("unable to set multiple controls: %s (%d).\n", std::strerror(errno), errno);
  return ret;
}
