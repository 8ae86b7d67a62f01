// Media-controller model "/dev/media0" of the simulated camera: the entity
// graph sensor -> CSI receiver -> ISP -> capture nodes 0..3 and statistics
// node, with MEDIA_IOC_DEVICE_INFO, ENUM_ENTITIES, ENUM_LINKS and SETUP_LINK.
// Opening it (re)creates the sysfs links "/sys/dev/char/M:m" under the board
// root through which the entities' device nodes are found.
#include <linux/media.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "board/path.h"
#include "cam_hub.h"

namespace board {
namespace cam {
namespace {

// The id is what links refer to, and the minor must match the one the node is registered with, or
// a lookup by device number finds the wrong node.
struct Entity {
  uint32_t id;
  const char* name;
  uint32_t type;
  std::vector<uint32_t> pad_flags;
  unsigned minor;
  const char* node;  // name under /dev
};

// Pads are indexes into the entity's pad_flags: {2, 1, 3, 0} joins pad 1 of entity 2, a source, to
// pad 0 of entity 3, a sink.
struct Link {
  uint32_t src_entity, src_pad, sink_entity, sink_pad;
  uint32_t flags;
};

const std::vector<Entity>& entities() {
  static const std::vector<Entity> e = {
      {1, "gc2053_mipi", MEDIA_ENT_F_CAM_SENSOR, {MEDIA_PAD_FL_SOURCE}, subdev_minor(0), "v4l-subdev0"},
      {2, "morla_csi.0", MEDIA_ENT_T_V4L2_SUBDEV, {MEDIA_PAD_FL_SINK, MEDIA_PAD_FL_SOURCE}, subdev_minor(1),
       "v4l-subdev1"},
      {3, "morla_isp.0", MEDIA_ENT_T_V4L2_SUBDEV, {MEDIA_PAD_FL_SINK, MEDIA_PAD_FL_SOURCE}, subdev_minor(2),
       "v4l-subdev2"},
      {4, "morla_h3a.0", MEDIA_ENT_T_V4L2_SUBDEV, {MEDIA_PAD_FL_SINK}, subdev_minor(3), "v4l-subdev3"},
      {5, "vin_video0", MEDIA_ENT_F_IO_V4L, {MEDIA_PAD_FL_SINK}, video_minor(0), "video0"},
      {6, "vin_video1", MEDIA_ENT_F_IO_V4L, {MEDIA_PAD_FL_SINK}, video_minor(1), "video1"},
      {7, "vin_video2", MEDIA_ENT_F_IO_V4L, {MEDIA_PAD_FL_SINK}, video_minor(2), "video2"},
      {8, "vin_video3", MEDIA_ENT_F_IO_V4L, {MEDIA_PAD_FL_SINK}, video_minor(3), "video3"},
  };
  return e;
}

// Link state is the hardware's: shared by every open of the media device.
std::mutex links_mutex;
// Returns the shared table without locking, so callers hold links_mutex for as long as they use
// it.
std::vector<Link>& links() {
  static std::vector<Link> l = {
      {1, 0, 2, 0, MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE},
      {2, 1, 3, 0, MEDIA_LNK_FL_ENABLED},
      {3, 1, 4, 0, MEDIA_LNK_FL_ENABLED},
      {3, 1, 5, 0, MEDIA_LNK_FL_ENABLED},
      {3, 1, 6, 0, MEDIA_LNK_FL_ENABLED},
      {3, 1, 7, 0, MEDIA_LNK_FL_ENABLED},
      {3, 1, 8, 0, MEDIA_LNK_FL_ENABLED},
  };
  return l;
}

const Entity* find_entity(uint32_t id) {
  for (const Entity& e : entities())
    if (e.id == id) return &e;
  return nullptr;
}

// Creates each parent in turn: "/a/b" makes "/a", then "/a/b" when find() reports no further slash
// and substr() takes the whole string. Errors are ignored, as a directory that already exists is
// the normal case.
void make_dirs(const std::string& dir) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    ::mkdir(dir.substr(0, pos).c_str(), 0755);
  }
}

// The char-device links of sysfs, as the kernel shows them.
void publish_sysfs() {
  if (board_root().empty()) return;  // never write into the host's /sys
  const std::string dir = board_path("/sys/dev/char");
  make_dirs(dir);
  for (const Entity& e : entities()) {
    // The first sub-device has minor 4, so its link is "81:4" and its target ends in
    // "v4l-subdev0". symlink() does not check that the target exists, and the directories it names
    // are not created here; the last part carries the node name. An old link is removed first
    // because symlink() does not replace one.
    const std::string link = dir + "/" + std::to_string(kV4lMajor) + ":" + std::to_string(e.minor);
    const std::string target = std::string("../../devices/platform/soc/vin/video4linux/") + e.node;
    ::unlink(link.c_str());
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      // a read-only root: the nodes just stay unresolved
    }
  }
}

// Holds no state of its own, so all opens see the same graph and link flags. Failures return -1
// with errno set.
class MediaDevice : public SimDevice {
 public:
  int ioctl(unsigned long request, void* arg) override {
    if (arg == nullptr) {
      errno = EFAULT;
      return -1;
    }
    switch (request) {
      case MEDIA_IOC_DEVICE_INFO: {
        auto* info = static_cast<media_device_info*>(arg);
        // With the structure zeroed and one byte less than each field copied, the strings always
        // end in a zero.
        std::memset(info, 0, sizeof *info);
        std::strncpy(info->driver, "morla-vin", sizeof info->driver - 1);
        std::strncpy(info->model, "morla-vin", sizeof info->model - 1);
        std::strncpy(info->bus_info, "platform:morla-vin", sizeof info->bus_info - 1);
        info->media_version = 0x050a00;
        info->hw_revision = 0x521;
        info->driver_version = 0x050a00;
        return 0;
      }
      case MEDIA_IOC_ENUM_ENTITIES: {
        auto* d = static_cast<media_entity_desc*>(arg);
        const Entity* e = nullptr;
        // With the flag set the entity with the next higher id is returned, whatever the table
        // order: 0 with the flag gives entity 1, and 8 with the flag gives EINVAL, which ends the
        // caller's walk.
        if (d->id & MEDIA_ENT_ID_FLAG_NEXT) {
          const uint32_t after = d->id & ~MEDIA_ENT_ID_FLAG_NEXT;
          for (const Entity& c : entities())
            if (c.id > after && (e == nullptr || c.id < e->id)) e = &c;
        } else {
          e = find_entity(d->id);
        }
        if (e == nullptr) {
          errno = EINVAL;
          return -1;
        }
        // Only now may the structure be cleared, since the requested id was read from it above.
        std::memset(d, 0, sizeof *d);
        d->id = e->id;
        std::strncpy(d->name, e->name, sizeof d->name - 1);
        d->type = e->type;
        d->pads = static_cast<uint16_t>(e->pad_flags.size());
        std::lock_guard<std::mutex> lock(links_mutex);
        // Counts outbound links, enabled or not: 1 for the sensor, 5 for the ISP, 0 for a capture
        // node. MEDIA_IOC_ENUM_LINKS fills by the same rule, so the two must change together.
        for (const Link& l : links()) d->links += l.src_entity == e->id;
        d->dev.major = kV4lMajor;
        d->dev.minor = e->minor;
        return 0;
      }
      case MEDIA_IOC_ENUM_LINKS: {
        auto* le = static_cast<media_links_enum*>(arg);
        const Entity* e = find_entity(le->entity);
        if (e == nullptr) {
          errno = EINVAL;
          return -1;
        }
        // Either array may be null and is then skipped. No array size is passed in, so the caller
        // must provide room for the pad and link counts reported by MEDIA_IOC_ENUM_ENTITIES.
        if (le->pads) {
          for (size_t i = 0; i < e->pad_flags.size(); ++i) {
            le->pads[i] = media_pad_desc{};
            le->pads[i].entity = e->id;
            le->pads[i].index = static_cast<uint16_t>(i);
            le->pads[i].flags = e->pad_flags[i];
          }
        }
        if (le->links) {
          std::lock_guard<std::mutex> lock(links_mutex);
          size_t n = 0;
          for (const Link& l : links()) {
            if (l.src_entity != e->id) continue;  // outbound links only
            media_link_desc& d = le->links[n++];
            d = media_link_desc{};
            d.source.entity = l.src_entity;
            d.source.index = static_cast<uint16_t>(l.src_pad);
            d.source.flags = MEDIA_PAD_FL_SOURCE;
            d.sink.entity = l.sink_entity;
            d.sink.index = static_cast<uint16_t>(l.sink_pad);
            d.sink.flags = MEDIA_PAD_FL_SINK;
            d.flags = l.flags;
          }
        }
        return 0;
      }
      case MEDIA_IOC_SETUP_LINK: {
        auto* d = static_cast<media_link_desc*>(arg);
        std::lock_guard<std::mutex> lock(links_mutex);
        for (Link& l : links()) {
          // Both ends must match in entity and pad; a request that matches no link ends in EINVAL
          // below.
          if (l.src_entity != d->source.entity || l.src_pad != d->source.index ||
              l.sink_entity != d->sink.entity || l.sink_pad != d->sink.index)
            continue;
          Hub& hub = Hub::get();
          {
            // The hub's mutex is taken inside links_mutex, so no code may take them in the reverse
            // order. The flags are recorded before the check below, so a refused request on an
            // existing link shows up too.
            std::lock_guard<std::mutex> h(hub.mutex());
            hub.counters().last_setup_link_flags = d->flags;
          }
          // An immutable link accepts only a request carrying both the enabled and the immutable
          // flag, which changes nothing.
          if ((l.flags & MEDIA_LNK_FL_IMMUTABLE) &&
              ((d->flags & MEDIA_LNK_FL_ENABLED) == 0 || (d->flags & MEDIA_LNK_FL_IMMUTABLE) == 0)) {
            errno = EINVAL;  // an immutable link stays as it is
            return -1;
          }
          // Only the enabled bit comes from the request: flags of 0 disable an ordinary link, and
          // a caller cannot make a link immutable.
          l.flags = (l.flags & MEDIA_LNK_FL_IMMUTABLE) | (d->flags & MEDIA_LNK_FL_ENABLED);
          return 0;
        }
        errno = EINVAL;
        return -1;
      }
      default:
        errno = ENOTTY;
        return -1;
    }
  }
};

}  // namespace

void reset_links() {
  std::lock_guard<std::mutex> lock(links_mutex);
  // Adds the enabled bit and leaves the others, so the sensor link stays immutable.
  for (Link& l : links()) l.flags |= MEDIA_LNK_FL_ENABLED;
}

std::unique_ptr<SimDevice> make_media_device(int* err) {
  (void)err;
  // Each open of the media device reads the settings file again, so an edited file takes effect
  // without a restart, while keys set by tests still win.
  Hub::get().reload_settings();
  publish_sysfs();
  return std::make_unique<MediaDevice>();
}

}  // namespace cam
}  // namespace board
