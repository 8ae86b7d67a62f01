// Media-controller access: the capture driver's entity graph.
#include "isp/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/dev.h"
#include "board/path.h"
#include "isp_log.h"

namespace {

// The entity's device node, from the sysfs link of its device number.
void resolve_devname(media_entity* e) {
  // The upper half of the type is the entity class: 1 for device nodes, 2 for V4L2 sub-devices. A
  // camera sensor, 0x20001, gives 2. Other classes keep an empty devname.
  const uint32_t kind = e->info.type >> 16;
  if (kind != 1 && kind != 2) return;
  char sysname[64];
  std::snprintf(sysname, sizeof sysname, "/sys/dev/char/%u:%u", e->info.dev.major, e->info.dev.minor);
  char target[256];
  // readlink does not terminate its result, hence the byte held back for it. The last part of the
  // target is the node's name: a link ending in "/v4l-subdev0" becomes "/dev/v4l-subdev0".
  const ssize_t n = ::readlink(board_path(sysname).c_str(), target, sizeof target - 1);
  if (n <= 0) return;
  target[n] = '\0';
  const char* base = std::strrchr(target, '/');
  base = base ? base + 1 : target;
  char devname[32];
  // A result of 32 or more means the path was cut short, and a cut path could name another node.
  if (std::snprintf(devname, sizeof devname, "/dev/%s", base) >= static_cast<int>(sizeof devname)) return;
  struct stat st;
  // Keep the path only when the node there is the entity's own device.
  if (board_stat(devname, &st) != 0 || !S_ISCHR(st.st_mode)) return;
  if (major(st.st_rdev) != e->info.dev.major || minor(st.st_rdev) != e->info.dev.minor) return;
  std::memcpy(e->devname, devname, sizeof devname);
}

// Hands out the next free record of the entity, doubling the array when it is full: a capacity of
// 3 becomes 6 on the fourth link. The pointer holds only until the same entity grows again, and
// the caller has to fill in every field.
int add_link(media_entity* e, media_link** out) {
  if (e->num_links >= e->max_links) {
    const unsigned cap = e->max_links ? e->max_links * 2 : 4;
    media_link* old = e->links;
    auto* grown = static_cast<media_link*>(std::realloc(e->links, cap * sizeof(media_link)));
    if (grown == nullptr) return -ENOMEM;
    // The twins of the moved records point into the old array: repair them.
    for (unsigned i = 0; i < e->num_links; ++i) {
      media_link* l = &grown[i];
      if (l->twin) l->twin->twin = l;
    }
    (void)old;
    e->links = grown;
    e->max_links = cap;
  }
  *out = &e->links[e->num_links++];
  return 0;
}

// Stores each link twice, once with the source entity and once with the sink entity, joined by
// `twin`. Either end can then find its neighbour in its own list. Needs the complete entity array,
// because links name their ends by id.
int enum_links(media_device* media) {
  int ret = 0;
  for (unsigned i = 0; i < media->entities_count; ++i) {
    media_entity* e = &media->entities[i];
    media_links_enum le{};
    le.entity = e->info.id;
    // The extra element keeps the count above zero, so a null result can only mean lack of memory.
    auto* pads = static_cast<media_pad_desc*>(std::calloc(e->info.pads + 1, sizeof(media_pad_desc)));
    auto* links = static_cast<media_link_desc*>(std::calloc(e->info.links + 1, sizeof(media_link_desc)));
    if (pads == nullptr || links == nullptr) {
      std::free(pads);
      std::free(links);
      return -ENOMEM;
    }
    le.pads = pads;
    le.links = links;
    if (board_ioctl(media->fd, MEDIA_IOC_ENUM_LINKS, &le) < 0) {
      // errno is saved before logging and freeing can change it.
      const int err = errno;
      ISP_ERR("%s: Unable to enumerate pads and links (%s).\n", __func__, std::strerror(err));
      std::free(pads);
      std::free(links);
      return -err;
    }
    for (unsigned p = 0; p < e->info.pads; ++p) {
      e->pads[p].entity = e;
      e->pads[p].index = pads[p].index;
      e->pads[p].flags = pads[p].flags;
    }
    for (unsigned l = 0; l < e->info.links; ++l) {
      const media_link_desc& d = links[l];
      media_entity* src = media_get_entity_by_id(media, d.source.entity);
      media_entity* sink = media_get_entity_by_id(media, d.sink.entity);
      // Pad indexes are checked here because they are used directly as array positions below.
      if (src == nullptr || sink == nullptr || d.source.index >= src->info.pads || d.sink.index >= sink->info.pads) {
        ISP_WARN("WARNING entity %u link %u from %u/%u to %u/%u is invalid!\n", e->info.id, l, d.source.entity,
                 d.source.index, d.sink.entity, d.sink.index);
        // The loop goes on so that further bad links are logged too, but the error stays in `ret`
        // and makes media_open fail.
        ret = -EINVAL;
        continue;
      }
      media_link* fwd = nullptr;
      media_link* back = nullptr;
      if (add_link(src, &fwd) < 0 || add_link(sink, &back) < 0) {
        std::free(pads);
        std::free(links);
        return -ENOMEM;
      }
      // add_link on the sink may have moved the source's array when both are
      // the same entity: look the forward record up again.
      if (src == sink) fwd = &src->links[src->num_links - 2];
      fwd->source = &src->pads[d.source.index];
      fwd->sink = &sink->pads[d.sink.index];
      fwd->flags = d.flags;
      fwd->twin = back;
      *back = *fwd;
      // The copied record took over a twin that points to itself; it has to name the forward
      // record, so that a flag change reaches both.
      back->twin = fwd;
    }
    std::free(pads);
    std::free(links);
  }
  return ret;
}

// Asks for the entity that follows the last id until the driver answers EINVAL. With entities 1
// and 3, the requests carry 0, 1 and 3, and the third one ends the loop. Any other error is
// returned negated.
int enum_entities(media_device* media, int verbose) {
  uint32_t id = 0;
  for (;;) {
    media_entity_desc desc{};
    desc.id = id | MEDIA_ENT_ID_FLAG_NEXT;
    if (board_ioctl(media->fd, MEDIA_IOC_ENUM_ENTITIES, &desc) < 0) {
      if (errno == EINVAL) break;
      return -errno;
    }
    // The result is held apart from the old pointer, so after a failure media_close can still free
    // the old array.
    auto* grown = static_cast<media_entity*>(
        std::realloc(media->entities, (media->entities_count + 1) * sizeof(media_entity)));
    if (grown == nullptr) return -ENOMEM;
    media->entities = grown;
    // The entity is counted before its arrays are allocated. If one allocation fails, media_close
    // still visits the entity and frees the other; zeroed pointers are harmless to free.
    media_entity* e = &media->entities[media->entities_count++];
    std::memset(e, 0, sizeof *e);
    e->fd = -1;
    e->info = desc;
    // Room for one link per pad and for the links the driver reports for this entity. A link
    // arriving from another entity also takes a record here, so add_link may have to grow the
    // array.
    e->max_links = desc.pads + desc.links;
    e->pads = static_cast<media_pad*>(std::calloc(desc.pads ? desc.pads : 1, sizeof(media_pad)));
    e->links = static_cast<media_link*>(std::calloc(e->max_links ? e->max_links : 1, sizeof(media_link)));
    if (e->max_links == 0) e->max_links = 1;
    if (e->pads == nullptr || e->links == nullptr) return -ENOMEM;
    resolve_devname(e);
    id = desc.id;
  }
  // The entity array may have moved while growing: bind the pads now.
  for (unsigned i = 0; i < media->entities_count; ++i)
    for (unsigned p = 0; p < media->entities[i].info.pads; ++p) media->entities[i].pads[p].entity = &media->entities[i];
  if (verbose) {
    ISP_PRINT("Enumerating entities");
    ISP_PRINT("Found %u entities\n", media->entities_count);
    for (unsigned i = 0; i < media->entities_count; ++i)
      ISP_PRINT("Entities %d is %s, type is %d!\n", static_cast<int>(i + 1), media->entities[i].info.name,
                static_cast<int>(media->entities[i].info.type));
    ISP_PRINT("Enumerating pads and links");
  }
  return 0;
}

}  // namespace

// Opens the node, reads the device information and builds the graph. Every failure after the first
// allocation goes through media_close, which copes with a partly built device. The caller owns the
// result.
media_device* media_open(const char* path, int verbose) {
  auto* media = static_cast<media_device*>(std::calloc(1, sizeof(media_device)));
  if (media == nullptr) {
    ISP_ERR("%s: unable to allocate memory\n", __func__);
    return nullptr;
  }
  // Marks the descriptor as not open; the zero left by calloc would make media_close close
  // descriptor 0.
  media->fd = -1;
  if (verbose) ISP_PRINT("Opening media device %s\n", path);
  media->fd = board_open(path, O_RDWR);
  if (media->fd < 0) {
    ISP_ERR("%s: Can't open media device %s\n", __func__, path);
    media_close(media);
    return nullptr;
  }
  if (board_ioctl(media->fd, MEDIA_IOC_DEVICE_INFO, &media->info) < 0) {
    ISP_ERR("%s: Unable to retrieve media device information for device %s (%s)\n", __func__, path,
            std::strerror(errno));
    media_close(media);
    return nullptr;
  }
  // Entities come first, since enum_links resolves both ends of a link among them.
  int ret = enum_entities(media, verbose);
  if (ret < 0) {
    ISP_ERR("%s: Unable to enumerate entities for device %s (%s)\n", __func__, path, std::strerror(-ret));
    media_close(media);
    return nullptr;
  }
  ret = enum_links(media);
  if (ret < 0) {
    ISP_ERR("%s: Unable to enumerate pads and linksfor device %s\n", __func__, path);
    media_close(media);
    return nullptr;
  }
  // A link is recorded at both ends, so it is printed from its source entity only.
  if (verbose) {
    for (unsigned i = 0; i < media->entities_count; ++i) {
      const media_entity& e = media->entities[i];
      for (unsigned l = 0; l < e.num_links; ++l)
        if (e.links[l].source->entity == &e)
          ISP_PRINT("entity link from %s to %s!\n", e.info.name, e.links[l].sink->entity->info.name);
    }
  }
  return media;
}

// Entities, pads and links go together, so pointers into the graph and copies of its entities must
// no longer use them afterwards. Entity descriptors still open in the graph are closed too.
void media_close(media_device* media) {
  if (media == nullptr) return;
  for (unsigned i = 0; i < media->entities_count; ++i) {
    media_entity& e = media->entities[i];
    if (e.fd >= 0) board_close(e.fd);
    std::free(e.pads);
    std::free(e.links);
  }
  std::free(media->entities);
  if (media->fd >= 0) board_close(media->fd);
  std::free(media);
}

// Compares whole names, up to the size of the name field: "vin_video1" does not match
// "vin_video10". The result points into the graph and is not to be freed.
media_entity* media_get_entity_by_name(media_device* media, const char* name) {
  if (media == nullptr || name == nullptr) return nullptr;
  for (unsigned i = 0; i < media->entities_count; ++i)
    if (std::strncmp(media->entities[i].info.name, name, sizeof media->entities[i].info.name) == 0)
      return &media->entities[i];
  return nullptr;
}

media_entity* media_get_entity_by_id(media_device* media, uint32_t id) {
  if (media == nullptr) return nullptr;
  for (unsigned i = 0; i < media->entities_count; ++i)
    if (media->entities[i].info.id == id) return &media->entities[i];
  return nullptr;
}

// Finds the link between two pads in the source entity's list, asks the driver to change its
// flags, and updates the stored flags only after the driver agreed.
int media_setup_link(media_device* media, media_pad* source, media_pad* sink, uint32_t flags) {
  if (media == nullptr || source == nullptr || sink == nullptr) return -EINVAL;
  media_entity* e = source->entity;
  media_link* link = nullptr;
  for (unsigned i = 0; i < e->num_links; ++i) {
    media_link* l = &e->links[i];
    if (l->source->entity == source->entity && l->source->index == source->index &&
        l->sink->entity == sink->entity && l->sink->index == sink->index) {
      link = l;
      break;
    }
  }
  if (link == nullptr) {
    ISP_ERR("%s: Link not found\n", __func__);
    return -EINVAL;
  }
  media_link_desc d{};
  d.source.entity = source->entity->info.id;
  d.source.index = static_cast<uint16_t>(source->index);
  d.source.flags = MEDIA_PAD_FL_SOURCE;
  d.sink.entity = sink->entity->info.id;
  d.sink.index = static_cast<uint16_t>(sink->index);
  d.sink.flags = MEDIA_PAD_FL_SINK;
  // The immutable bit is carried over from the stored link, because the kernel refuses a request
  // that changes it. Stored flags 3 with requested flags 1 give 3.
  d.flags = flags | (link->flags & MEDIA_LNK_FL_IMMUTABLE);
  if (board_ioctl(media->fd, MEDIA_IOC_SETUP_LINK, &d) < 0) {
    const int err = errno;
    ISP_ERR("%s: Unable to setup link (%s)\n", __func__, std::strerror(err));
    return -err;
  }
  link->flags = d.flags;
  // The sink's record has to follow, since media_entity_remote_pad tests the flags in whichever
  // list it searches.
  if (link->twin) link->twin->flags = d.flags;
  return 0;
}

int media_reset_links(media_device* media) {
  if (media == nullptr) return -EINVAL;
  for (unsigned i = 0; i < media->entities_count; ++i) {
    media_entity* e = &media->entities[i];
    for (unsigned l = 0; l < e->num_links; ++l) {
      media_link* link = &e->links[l];
      // Immutable links cannot be disabled, and skipping the sink's records sends one request per
      // link. The first failure ends the loop and leaves the links before it disabled.
      if ((link->flags & MEDIA_LNK_FL_IMMUTABLE) || link->source->entity != e) continue;
      const int ret = media_setup_link(media, link->source, link->sink, link->flags & ~MEDIA_LNK_FL_ENABLED);
      if (ret < 0) return ret;
    }
  }
  return 0;
}

// Follows the first enabled link in either direction. Pads are compared by address, so `pad` has
// to be one from the graph's own arrays and not a copy of it.
media_pad* media_entity_remote_pad(media_pad* pad) {
  if (pad == nullptr) return nullptr;
  media_entity* e = pad->entity;
  for (unsigned i = 0; i < e->num_links; ++i) {
    media_link* l = &e->links[i];
    if (!(l->flags & MEDIA_LNK_FL_ENABLED)) continue;
    if (l->source == pad) return l->sink;
    if (l->sink == pad) return l->source;
  }
  return nullptr;
}

namespace {

// Walks upstream from `entity` and returns the first entity whose name
// begins with `prefix`, or null.
media_entity* upstream_named(media_entity* entity, const char* prefix) {
  // The walk uses pad 0 of each entity and goes on while that pad is a sink. The starting entity's
  // own name is not tested.
  if (entity == nullptr || entity->pads == nullptr || entity->info.pads == 0) return nullptr;
  media_pad* pad = &entity->pads[0];
  // The limit of 64 steps ends the walk even if the links form a loop.
  for (unsigned guard = 0; guard < 64 && (pad->flags & MEDIA_PAD_FL_SINK); ++guard) {
    media_pad* remote = media_entity_remote_pad(pad);
    if (remote == nullptr) return nullptr;
    media_entity* r = remote->entity;
    if (std::strncmp(r->info.name, prefix, std::strlen(prefix)) == 0) return r;
    if (r->info.pads == 0) return nullptr;
    pad = &r->pads[0];
  }
  return nullptr;
}

// Reads the number out of a name: "morla_isp.0" with "morla_isp.%d" gives 0. A null entity or a
// name without a number gives -1, which lets the callers pass on a failed search unchecked.
int numbered(media_entity* e, const char* fmt) {
  int id = -1;
  if (e == nullptr || std::sscanf(e->info.name, fmt, &id) != 1) return -1;
  return id;
}

}  // namespace

int media_entity_isp_id(media_entity* entity) {
  return numbered(upstream_named(entity, "morla_isp"), "morla_isp.%d");
}

int media_entity_csi_id(media_entity* entity) {
  return numbered(upstream_named(entity, "morla_csi"), "morla_csi.%d");
}

// Walks upstream through pad 0 like upstream_named, but stops at the first entity whose pad 0 is a
// source, as that is where the chain begins. It counts only if its type is a camera sensor.
// Starting on an entity whose own pad 0 is not a sink gives null.
media_entity* media_entity_sensor(media_entity* entity) {
  if (entity == nullptr || entity->info.pads == 0) return nullptr;
  media_pad* pad = &entity->pads[0];
  for (unsigned guard = 0; guard < 64; ++guard) {
    if (!(pad->flags & MEDIA_PAD_FL_SINK)) break;
    media_pad* remote = media_entity_remote_pad(pad);
    if (remote == nullptr) return nullptr;
    media_entity* r = remote->entity;
    if (r->info.pads == 0) return nullptr;
    pad = &r->pads[0];
    if (pad->flags & MEDIA_PAD_FL_SOURCE) return r->info.type == MEDIA_ENT_F_CAM_SENSOR ? r : nullptr;
  }
  return nullptr;
}
