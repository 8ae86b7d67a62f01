// Media-controller and V4L2 sub-device access of the ISP library: opening
// the capture driver's entity graph ("/dev/media0"), looking entities up,
// walking the graph upstream to the ISP, CSI receiver and sensor, setting up
// links, and sub-device controls. Used by the ISP device layer, the capture
// nodes and the media platform's video-input module.
#pragma once

#include <linux/media.h>
#include <linux/videodev2.h>

#include <cstdint>

struct media_entity;

struct media_pad {
  media_entity* entity;
  uint32_t index;
  uint32_t flags;  // MEDIA_PAD_FL_SINK 1, MEDIA_PAD_FL_SOURCE 2
};

struct media_link {
  media_pad* source;
  media_pad* sink;
  media_link* twin;  // the same link in the other entity's array
  uint32_t flags;    // MEDIA_LNK_FL_ENABLED 1, MEDIA_LNK_FL_IMMUTABLE 2
};

struct media_entity {
  media_entity_desc info;
  media_pad* pads;
  media_link* links;
  unsigned int max_links;
  unsigned int num_links;
  char devname[32];  // device node path, empty when not resolved
  int fd;            // -1 while closed
};

struct media_device {
  int fd;
  media_device_info info;
  media_entity* entities;
  unsigned int entities_count;
};

media_device* media_open(const char* path, int verbose);
void media_close(media_device* media);
media_entity* media_get_entity_by_name(media_device* media, const char* name);
media_entity* media_get_entity_by_id(media_device* media, uint32_t id);
int media_setup_link(media_device* media, media_pad* source, media_pad* sink, uint32_t flags);
int media_reset_links(media_device* media);
media_pad* media_entity_remote_pad(media_pad* pad);
int media_entity_isp_id(media_entity* entity);
int media_entity_csi_id(media_entity* entity);
media_entity* media_entity_sensor(media_entity* entity);

// Sub-devices.
int v4l2_subdev_open(media_entity* entity);
void v4l2_subdev_close(media_entity* entity);
int v4l2_get_control(media_entity* entity, unsigned int id, int32_t* value);
int v4l2_set_control(media_entity* entity, unsigned int id, int32_t* value);
int v4l2_get_controls(media_entity* entity, unsigned int count, v4l2_ext_control* ctrls);
int v4l2_set_controls(media_entity* entity, unsigned int count, v4l2_ext_control* ctrls);
