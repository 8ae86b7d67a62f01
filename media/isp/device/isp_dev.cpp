// The ISP device of one ISP and the `isp_md` record of the media platform.
#include "isp_dev.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "board/dev.h"
#include "board/path.h"
#include "board/run.h"
#include "isp_log.h"

extern "C" {
unsigned int isp_dev_log_param = 0;
}

// Wraps an open entity graph in a heap record that the caller gives back to isp_md_close. A
// missing node is created first, and whether that worked shows only in media_open below; its
// failure frees the record and returns null.
isp_md* isp_md_open(const char* path) {
  auto* md = static_cast<isp_md*>(std::calloc(1, sizeof(isp_md)));
  if (md == nullptr) return nullptr;
  if (board_access(path, F_OK) != 0) {
    isp::log_line("warning: mknod media device %s c 253 0\n", path);
    // The node is made at its board path, so a simulated board never
    // creates device nodes outside its own root.
    board_run({"mknod", board_path("/dev/media0"), "c", "253", "0"});
  }
  md->mdev = media_open(path, 0);
  if (md->mdev == nullptr) {
    ISP_ERR("error: unable to open isp_md device %s\n", path);
    std::free(md);
    return nullptr;
  }
  return md;
}

void isp_md_close(isp_md* md) {
  if (md == nullptr) return;
  media_close(md->mdev);
  std::free(md);
}

namespace {

// Copies entity `name` of the media device into `slot` and opens it.
int take_entity(media_device* mdev, const char* name, media_entity* slot) {
  // The slot gets a shallow copy, so its pads and links still belong to `mdev`, which has to
  // outlive the device that holds the slot.
  media_entity* e = media_get_entity_by_name(mdev, name);
  if (e == nullptr) return -ENOENT;
  *slot = *e;
  // The copy needs a descriptor of its own: one carried over from the graph's entity would also be
  // closed by media_close.
  slot->fd = -1;
  return v4l2_subdev_open(slot);
}

void close_entities(isp_dev* dev) {
  v4l2_subdev_close(&dev->stats);
  v4l2_subdev_close(&dev->subdev);
  v4l2_subdev_close(&dev->sensor);
}

}  // namespace

// Builds the device in steps: statistics sub-device and buffer, ISP sub-device, then the sensor
// that feeds the ISP. Id 0 is the only one accepted, and a device that is already open is left
// alone with result 0. The pointer goes into `params->dev` after the last step, so a half-built
// device is not visible there.
int isp_dev_open(isp_lib_context* params, int id) {
  if (params == nullptr || id != 0) return -1;
  if (params->dev[id] != nullptr) return 0;
  auto* dev = static_cast<isp_dev*>(std::calloc(1, sizeof(isp_dev)));
  if (dev == nullptr) return -1;
  dev->id = id;
  dev->params = params;
  // calloc leaves 0 here, which is a valid descriptor number; -1 marks the three as not open in
  // case an early failure reaches close_entities.
  dev->sensor.fd = dev->subdev.fd = dev->stats.fd = -1;
  char name[32];
  bool ok = false;
  // The body runs once; a break takes any failed step to the shared cleanup below.
  do {
    std::snprintf(name, sizeof name, "morla_h3a.%u", static_cast<unsigned>(id));
    ISP_DEV_DBG(0x2000, "stats device name is %s\n", name);
    if (take_entity(params->mdev, name, &dev->stats) < 0) {
      ISP_ERR("ISP%d open stat video failed!\n", id);
      break;
    }
    // The wanted size goes in and req[0] is read back as the size to use: it sizes the allocation
    // and is kept in stat_buf_size. Zero counts as a failure.
    uint32_t req[2] = {ISP_STAT_BUF_SIZE, 0};
    if (board_ioctl(dev->stats.fd, VIDIOC_ISP_AE_STAT_REQ, req) < 0 || req[0] == 0 ||
        board::devmem_alloc(req[0], 4096, &dev->stat_buf) != 0) {
      ISP_ERR("ISP%d request stat buf failed!\n", id);
      break;
    }
    dev->stat_buf_size = req[0];
    std::snprintf(name, sizeof name, "morla_isp.%u", static_cast<unsigned>(id));
    // A null result needs no check here, because take_entity looks up the same name next and its
    // failure leaves the block before `isp_entity` is used.
    media_entity* isp_entity = media_get_entity_by_name(params->mdev, name);
    if (take_entity(params->mdev, name, &dev->subdev) < 0) {
      ISP_ERR("unable to initialize isp subdev.\n");
      break;
    }
    media_entity* sensor = media_entity_sensor(isp_entity);
    if (sensor == nullptr) {
      ISP_ERR("unable to initialize sensor subdev.\n");
      break;
    }
    dev->sensor = *sensor;
    dev->sensor.fd = -1;
    if (v4l2_subdev_open(&dev->sensor) < 0) {
      ISP_ERR("unable to initialize sensor subdev.\n");
      break;
    }
    ok = true;
  } while (false);
  if (!ok) {
    close_entities(dev);
    // The address is still zero from calloc when the failure came before the allocation.
    if (dev->stat_buf.phys) board::devmem_free(dev->stat_buf.phys);
    std::free(dev);
    params->dev[id] = nullptr;
    ISP_ERR("unable to open isp device[%d]\n", id);
    return -1;
  }
  ISP_PRINT("open isp device[%d] success!\n", id);
  params->dev[id] = dev;
  return 0;
}

// Frees the buffer, the descriptors and the record, but does not undo isp_dev_start: the monitored
// descriptors have `dev` as their handler argument, so isp_dev_stop has to run first. A bad id or
// an empty slot is ignored.
void isp_dev_close(isp_lib_context* params, int id) {
  if (params == nullptr || id < 0 || id >= HW_ISP_DEVICE_NUM || params->dev[id] == nullptr) return;
  isp_dev* dev = params->dev[id];
  if (dev->stat_buf.phys) board::devmem_free(dev->stat_buf.phys);
  close_entities(dev);
  std::free(dev);
  params->dev[id] = nullptr;
}

// Needs isp_dev_register first, since the descriptors are monitored through `ops`. Events are
// subscribed before their descriptor is monitored. The first failure returns a negated errno and
// leaves earlier subscriptions in place; isp_dev_stop drops them.
int isp_dev_start(isp_dev* dev) {
  if (dev == nullptr || dev->ops == nullptr) return -1;
  v4l2_event_subscription sub{};
  sub.type = V4L2_EVENT_FRAME_SYNC;
  if (board_ioctl(dev->subdev.fd, VIDIOC_SUBSCRIBE_EVENT, &sub) < 0) {
    // errno is saved before logging, which may overwrite it.
    const int ret = -errno;
    ISP_ERR("unable to subscribe to frame sync event: %s (%d).\n", std::strerror(errno), errno);
    return ret;
  }
  sub = {};
  sub.type = V4L2_EVENT_VIN_STREAM_OFF;
  if (board_ioctl(dev->subdev.fd, VIDIOC_SUBSCRIBE_EVENT, &sub) < 0) {
    const int ret = -errno;
    ISP_ERR("unable to subscribe to stream off event: %s (%d).\n", std::strerror(errno), errno);
    return ret;
  }
  // Control events are subscribed by id, so each entry of the table needs its own request.
  for (const isp_cid& c : isp_cid_array) {
    sub = {};
    sub.type = V4L2_EVENT_CTRL;
    sub.id = c.id;
    if (board_ioctl(dev->subdev.fd, VIDIOC_SUBSCRIBE_EVENT, &sub) < 0) {
      const int ret = -errno;
      ISP_ERR("unable to subscribe to ctrl event: %s (%d).\n", std::strerror(errno), errno);
      return ret;
    }
  }
  dev->ops->monitor_fd(dev->id, dev->subdev.fd, 4, isp_subdev_handle_event, dev);
  sub = {};
  sub.type = V4L2_EVENT_VIN_ISP_STAT;
  if (board_ioctl(dev->stats.fd, VIDIOC_SUBSCRIBE_EVENT, &sub) < 0) {
    const int ret = -errno;
    ISP_ERR("unable to subscribe to AEWB event: %s (%d).\n", std::strerror(errno), errno);
    return ret;
  }
  // The engine is enabled after its event is subscribed, so the first result already has a
  // subscriber.
  uint32_t enable = 1;
  if (board_ioctl(dev->stats.fd, VIDIOC_ISP_STAT_EN, &enable) < 0) {
    const int ret = -errno;
    ISP_ERR("unable to start AEWB engine: %s (%d).\n", std::strerror(errno), errno);
    return ret;
  }
  dev->ops->monitor_fd(dev->id, dev->stats.fd, 4, isp_stat_process_buffer, dev);
  return 0;
}

// Each descriptor leaves the monitor before its subscriptions are dropped. Request results are
// ignored so that one failing step does not keep the rest from running, and the return value is 0
// in every case.
int isp_dev_stop(isp_dev* dev) {
  if (dev == nullptr || dev->ops == nullptr) return 0;
  dev->ops->unmonitor_fd(dev->id, dev->subdev.fd);
  v4l2_event_subscription sub{};
  sub.type = V4L2_EVENT_ALL;
  board_ioctl(dev->subdev.fd, VIDIOC_UNSUBSCRIBE_EVENT, &sub);
  dev->ops->unmonitor_fd(dev->id, dev->stats.fd);
  uint32_t enable = 0;
  board_ioctl(dev->stats.fd, VIDIOC_ISP_STAT_EN, &enable);
  sub = {};
  sub.type = V4L2_EVENT_VIN_ISP_STAT;
  board_ioctl(dev->stats.fd, VIDIOC_UNSUBSCRIBE_EVENT, &sub);
  return 0;
}

// Stores the pointer only; the table has to stay valid for as long as the device uses it.
void isp_dev_register(isp_dev* dev, const isp_dev_ops* ops) {
  if (dev) dev->ops = ops;
}
// The context stays the caller's: isp_dev_close frees neither it nor the tuning.
void isp_dev_bind_ctx(isp_dev* dev, isp_ctx_t* ctx) {
  if (dev) dev->ctx = ctx;
}
void isp_dev_unbind_ctx(isp_dev* dev) {
  if (dev) dev->ctx = nullptr;
}
void isp_dev_bind_tuning(isp_dev* dev, isp_tuning* tuning) {
  if (dev) dev->tuning = tuning;
}
void isp_dev_unbind_tuning(isp_dev* dev) {
  if (dev) dev->tuning = nullptr;
}

isp_ctx_t* isp_dev_get_ctx(isp_dev* dev) {
  if (dev == nullptr || dev->ctx == nullptr) {
    // A null device is logged as ISP -1, to tell it from a device without a context.
    ISP_ERR("ISP[%d] CTX is NULL.\n", dev ? dev->id : -1);
    return nullptr;
  }
  return dev->ctx;
}

isp_tuning* isp_dev_get_tuning(isp_dev* dev) {
  if (dev == nullptr || dev->tuning == nullptr) {
    ISP_ERR("ISP[%d] tuning is NULL.\n", dev ? dev->id : -1);
    return nullptr;
  }
  return dev->tuning;
}

// The name lies inside the device record, so the pointer ends with isp_dev_close.
const char* isp_dev_get_sensor_name(isp_dev* dev) {
  if (dev == nullptr) {
    ISP_ERR("ISP device is NULL.\n");
    return nullptr;
  }
  return dev->sensor.info.name;
}

// Opens a graph just for this lookup and walks upstream from the video entity. For example, video
// 0 gives "vin_video0", and an upstream "morla_isp.0" gives 0. A missing video entity returns -2;
// a bad id, a failed open or no ISP upstream returns -1.
int isp_get_isp_id(int video_id) {
  if (video_id < 0 || video_id >= HW_VIDEO_DEVICE_NUM) return -1;
  isp_md* md = isp_md_open("/dev/media0");
  if (md == nullptr) {
    ISP_PRINT("unable to open media device %s\n", "/dev/media0");
    return -1;
  }
  char name[32];
  std::snprintf(name, sizeof name, "vin_video%u", static_cast<unsigned>(video_id));
  media_entity* e = media_get_entity_by_name(md->mdev, name);
  if (e == nullptr) {
    ISP_ERR("can not get entity by name %s\n", name);
    isp_md_close(md);
    return -2;
  }
  // The entity lives in the graph, so the id is read before the close.
  const int id = media_entity_isp_id(e);
  isp_md_close(md);
  return id;
}

// Gives the same results as isp_get_isp_id, but opens the graph directly and so does not create a
// missing node.
int isp_video_to_isp_id(int video_id) {
  if (video_id < 0 || video_id >= HW_VIDEO_DEVICE_NUM) return -1;
  media_device* mdev = media_open("/dev/media0", 0);
  if (mdev == nullptr) {
    ISP_ERR("unable to open %s\n", "/dev/media0");
    return -1;
  }
  char name[32];
  std::snprintf(name, sizeof name, "vin_video%d", video_id);
  media_entity* e = media_get_entity_by_name(mdev, name);
  if (e == nullptr) {
    ISP_ERR("can not get entity by name %s\n", name);
    media_close(mdev);
    return -2;
  }
  const int id = media_entity_isp_id(e);
  media_close(mdev);
  return id;
}

// `sensor_name` must have room for 32 bytes, and it is written on success only.
int isp_video_to_sensor_name(int video_id, char* sensor_name) {
  if (sensor_name == nullptr || video_id < 0 || video_id >= HW_VIDEO_DEVICE_NUM) return -2;
  media_device* mdev = media_open("/dev/media0", 0);
  if (mdev == nullptr) {
    ISP_ERR("unable to open %s\n", "/dev/media0");
    return -ENODEV;
  }
  char name[32];
  std::snprintf(name, sizeof name, "vin_video%d", video_id);
  media_entity* e = media_get_entity_by_name(mdev, name);
  // media_entity_sensor accepts null, so both lookups can share the check that follows.
  media_entity* sensor = media_entity_sensor(e);
  if (e == nullptr || sensor == nullptr) {
    if (e == nullptr) ISP_ERR("can not get entity by name %s\n", name);
    media_close(mdev);
    return -2;
  }
  // The name is copied before the graph that holds it is freed.
  std::snprintf(sensor_name, 32, "%s", sensor->info.name);
  media_close(mdev);
  return 0;
}
