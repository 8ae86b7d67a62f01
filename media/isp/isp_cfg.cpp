// Configuration lookup, item access by group and bits, and the memory-card
// override of the Bayer gains and lens shading.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "board/path.h"
#include "isp_log.h"
#include "isp_tuning.h"

namespace {

// One piece of an item: words, halfwords or bytes of the configuration, or
// bytes of the buffer that are not moved.
struct Seg {
  // The kind sets the unit of start and count: W(1, 5) is 20 bytes from offset 4, H(46595) is 2
  // bytes from offset 93190. Skip takes room in the buffer but has no place in the configuration.
  enum Kind { Words, Halves, Bytes, Skip, IsoScaled } kind;
  uint32_t start;  // word, halfword or byte number; ISO row start for IsoScaled
  uint32_t count;  // units
};

// Maps one bit of a group to its pieces. The order of segs is the layout of the caller's buffer,
// which need not follow the order in the configuration.
struct Item {
  int group;
  uint32_t bit;
  std::vector<Seg> segs;
};

Seg W(uint32_t start, uint32_t count = 1) { return {Seg::Words, start, count}; }
Seg H(uint32_t start, uint32_t count = 1) { return {Seg::Halves, start, count}; }
Seg B(uint32_t start, uint32_t count) { return {Seg::Bytes, start, count}; }
Seg Skip(uint32_t bytes) { return {Seg::Skip, 0, bytes}; }

// Word numbers within the whole configuration: 17 switch words, two tables of 14 words, then 14
// rows of 148 words. The first row thus starts 45 words into the ISO block and the second 193
// words in.
constexpr uint32_t kIsoSwitch = ISP_CFG_ISO_OFF / 4, kIsoTable1 = kIsoSwitch + 17, kIsoTable2 = kIsoTable1 + 14,
                   kIsoRows = kIsoTable2 + 14, kIsoRowWords = 148;

// ISO item: the switch words, then for each of the 14 rows `count` row words from `first`.
Item iso(uint32_t bit, std::vector<uint32_t> switches, uint32_t first, uint32_t count) {
  // With switches {0}, first 0 and count 29, the buffer holds 1 + 14 * 29 = 407 words, or 1628
  // bytes.
  Item it{5, bit, {}};
  for (uint32_t s : switches) it.segs.push_back(W(kIsoSwitch + s));
  for (uint32_t k = 0; k < 14; ++k) it.segs.push_back(W(kIsoRows + kIsoRowWords * k + first, count));
  return it;
}

// The order of the entries matters: when several bits of a group are requested, their items lie in
// the buffer in this order. Moving an entry changes the layout callers see.
std::vector<Item> build_items() {
  std::vector<Item> v;
  // Group 1, settings block.
  v.push_back({1, 0x1, {W(0), W(17), W(18), W(19), W(16)}});
  v.push_back({1, 0x2, {W(1, 5)}});
  v.push_back({1, 0x4, {W(6, 5)}});
  v.push_back({1, 0x8, {W(11, 5)}});
  v.push_back({1, 0x10, {W(20, 2)}});
  v.push_back({1, 0x20, {W(22, 32)}});
  // Group 2, 3A block.
  v.push_back({2, 0x1, {W(54, 2), W(258, 3), W(268, 3), W(271, 16), W(261, 4), W(287, 3)}});
  v.push_back({2, 0x2, {W(56), W(59, 42)}});
  v.push_back({2, 0x4, {W(57), W(101, 42)}});
  v.push_back({2, 0x8, {W(58), W(143, 42)}});
  v.push_back({2, 0x10, {W(185, 64)}});
  v.push_back({2, 0x20, {W(265, 3)}});
  v.push_back({2, 0x40, {W(292, 3)}});
  v.push_back({2, 0x80, {W(295, 3)}});
  v.push_back({2, 0x100, {W(298, 2)}});
  v.push_back({2, 0x200, {W(300), W(304, 320)}});
  v.push_back({2, 0x400, {W(301), W(624, 320)}});
  // The configuration has 160 words here, as the next table starts at word 1104. The skipped 640
  // bytes bring the item to 321 words, the size of its neighbours 0x200, 0x400 and 0x1000.
  v.push_back({2, 0x800, {W(302), W(944, 160), Skip(640)}});
  v.push_back({2, 0x1000, {W(303), W(1104, 320)}});
  v.push_back({2, 0x2000, {W(1424, 22)}});
  v.push_back({2, 0x4000, {W(1446, 2)}});
  v.push_back({2, 0x8000, {W(1449, 2)}});
  v.push_back({2, 0x10000, {W(1448)}});
  v.push_back({2, 0x20000, {W(1451, 2)}});
  v.push_back({2, 0x40000, {W(1453, 3)}});
  v.push_back({2, 0x80000, {W(1456, 4)}});
  v.push_back({2, 0x100000, {W(1463, 3), W(1472), W(1473, 40)}});
  v.push_back({2, 0x200000, {W(1460, 3), W(1466, 5), W(1471)}});
  // Group 3, start of the tuning block.
  v.push_back({3, 0x1, {W(1513, 2)}});
  v.push_back({3, 0x2, {W(1515, 2)}});
  v.push_back({3, 0x4, {W(1517, 3)}});
  // The 162 bytes leave the buffer 2 short of a whole word, hence the skip; the item takes 24 +
  // 164 = 188 bytes.
  v.push_back({3, 0x8, {W(1522, 6), B(1528 * 4, 162), Skip(2)}});
  v.push_back({3, 0x10, {W(1569, 3)}});
  // The first two halfwords are swapped between buffer and configuration, so this cannot be merged
  // into one run of five.
  v.push_back({3, 0x20, {H(3145), H(3144), H(3146, 3)}});
  v.push_back({3, 0x40, {W(1575, 4)}});
  // The halfword that leads this item lies behind the tables in the configuration: three tables of
  // 24 bytes start at 93118, and the three halfwords follow from byte 93190.
  v.push_back({3, 0x80, {H(46595), B(93118, 24)}});
  v.push_back({3, 0x100, {H(46596), B(93142, 24)}});
  v.push_back({3, 0x200, {H(46597), B(93166, 24)}});
  v.push_back({3, 0x400, {W(23339, 19)}});
  v.push_back({3, 0x800, {W(23299, 7)}});
  // Group 4, tuning tables (mesh shading twice, see below).
  const std::vector<Seg> mesh_head = {W(6195), W(6194), W(6196, 11), W(6207, 11)};
  const std::vector<Seg> mesh_tail = {B(24980, 34848), W(6242, 3)};
  v.push_back({4, 0x1, {W(1580), W(1579), W(1581, 2), W(1521), B(6332, 18432), W(6191, 3)}});
  Item mesh_first{4, 0x1000, mesh_head};
  mesh_first.segs.push_back(Skip(96));  // buffer words 24-47 are not moved here
  mesh_first.segs.insert(mesh_first.segs.end(), mesh_tail.begin(), mesh_tail.end());
  v.push_back(mesh_first);
  // The last halfword ends at byte 90558, where the next table begins at once. The skip pads only
  // the buffer, so the configuration's following bytes are not touched.
  v.push_back({4, 0x2, {W(1520), B(59828, 30720), W(22637, 2), H(45278), Skip(2)}});
  v.push_back({4, 0x4, {B(90558, 1536)}});
  v.push_back({4, 0x8, {B(92094, 1024)}});
  // From here to 0x800 the tables are packed without padding, for example 93432 + 66 = 93498. Some
  // lengths are not multiples of four, so the starts are byte numbers, and changing a length would
  // shift each later table.
  v.push_back({4, 0x10, {B(23358 * 4, 66)}});
  v.push_back({4, 0x20, {B(93498, 676)}});
  v.push_back({4, 0x40, {B(94174, 388)}});
  v.push_back({4, 0x80, {B(94562, 390)}});
  v.push_back({4, 0x100, {B(94952, 5888)}});
  v.push_back({4, 0x200, {B(100840, 5888)}});
  v.push_back({4, 0x400, {B(106728, 1536)}});
  v.push_back({4, 0x800, {B(108264, 16384)}});
  v.push_back({4, 0x2000, {B(23306 * 4, 132)}});
  // A request for 0x1000 matches both mesh items and needs room for two copies of 35052 bytes. On
  // a set the second copy is written last and wins, and it alone supplies configuration words 6218
  // to 6241.
  Item mesh_again{4, 0x1000, mesh_head};
  mesh_again.segs.push_back(W(6218, 24));
  mesh_again.segs.insert(mesh_again.segs.end(), mesh_tail.begin(), mesh_tail.end());
  v.push_back(mesh_again);
  // Group 5, ISO block.
  v.push_back({5, 0x1, {W(kIsoTable1, 14)}});
  v.push_back({5, 0x2, {W(kIsoTable2, 14)}});
  v.push_back(iso(0x4, {0}, 0, 29));
  v.push_back(iso(0x8, {1}, 29, 11));
  Item scaled{5, 0x10, {W(kIsoSwitch + 2), W(kIsoSwitch + 13)}};
  // Counts 22 buffer words per row: 20 values, one further row word and a scale that exists only
  // in the buffer.
  for (uint32_t k = 0; k < 14; ++k) scaled.segs.push_back({Seg::IsoScaled, kIsoRows + kIsoRowWords * k, 22});
  v.push_back(scaled);
  v.push_back(iso(0x20, {3}, 60, 4));
  v.push_back(iso(0x40, {4}, 64, 4));
  v.push_back(iso(0x80, {5}, 68, 6));
  v.push_back(iso(0x100, {7}, 74, 4));
  v.push_back(iso(0x200, {6}, 78, 1));
  v.push_back(iso(0x400, {8, 9}, 79, 2));
  v.push_back(iso(0x800, {10}, 81, 9));
  v.push_back(iso(0x1000, {11}, 90, 1));
  v.push_back(iso(0x2000, {12}, 91, 22));
  v.push_back(iso(0x4000, {14}, 114, 14));
  v.push_back(iso(0x8000, {15}, 128, 9));
  v.push_back(iso(0x10000, {16}, 137, 11));
  return v;
}

const std::vector<Item>& items() {
  // Built on first use and only read afterwards; C++ makes the initialization of a local static
  // safe between threads.
  static const std::vector<Item> v = build_items();
  return v;
}

// Size in the buffer, by which move_items advances. For a scaled ISO row that is 88 bytes,
// although 84 go to the configuration.
size_t seg_bytes(const Seg& s) {
  switch (s.kind) {
    case Seg::Words: return 4 * s.count;
    case Seg::Halves: return 2 * s.count;
    case Seg::IsoScaled: return 4 * s.count;
    default: return s.count;
  }
}

size_t seg_cfg_offset(const Seg& s) {
  switch (s.kind) {
    case Seg::Words: return 4 * static_cast<size_t>(s.start);
    case Seg::Halves: return 2 * static_cast<size_t>(s.start);
    default: return s.start;
  }
}

// ISO row with its scale: buffer = row words 40-59, row word 113, scale.
void iso_scaled(uint8_t* cfg, uint8_t* buf, uint32_t row, bool to_cfg) {
  if (!to_cfg) {
    std::memcpy(buf, cfg + 4 * (row + 40), 80);
    std::memcpy(buf + 80, cfg + 4 * (row + 113), 4);
    // The stored values are already multiplied, so a scale of 1 lets a buffer that was read be
    // written back unchanged.
    const uint32_t one = 1;
    std::memcpy(buf + 84, &one, 4);
    return;
  }
  int32_t scale;
  std::memcpy(&scale, buf + 84, 4);
  // A scale of 0 counts as 1, and the caller's buffer is corrected to match.
  if (scale == 0) {
    scale = 1;
    std::memcpy(buf + 84, &scale, 4);
  }
  for (int i = 0; i < 20; ++i) {
    int32_t v;
    std::memcpy(&v, buf + 4 * i, 4);
    // The products replace the values in the caller's buffer too: 10 with scale 3 becomes 30 in
    // both places. Fill in fresh values before setting from the same buffer again. The word at
    // offset 80 is stored unscaled.
    v *= scale;
    std::memcpy(buf + 4 * i, &v, 4);
  }
  std::memcpy(cfg + 4 * (row + 40), buf, 80);
  std::memcpy(cfg + 4 * (row + 113), buf + 80, 4);
}

// Packs the selected items one after another and returns the bytes of buffer covered, skipped ones
// included. Group 1 with bits 0x3 gives 20 + 20 = 40 bytes. Bits that match nothing give 0, a
// group outside 1 to 5 gives -1. No buffer size is passed in, so the caller must provide enough
// room.
int move_items(uint8_t* cfg, int group, uint32_t bits, uint8_t* buf, bool to_cfg) {
  if (group < 1 || group > 5) return -1;
  size_t pos = 0;
  for (const Item& it : items()) {
    if (it.group != group || (bits & it.bit) == 0) continue;
    for (const Seg& s : it.segs) {
      const size_t n = seg_bytes(s);
      if (s.kind == Seg::IsoScaled) {
        iso_scaled(cfg, buf + pos, s.start, to_cfg);
      } else if (s.kind == Seg::Skip) {
        // A get clears the skipped bytes so the caller finds zeros there; a set ignores them.
        if (!to_cfg) std::memset(buf + pos, 0, n);
      } else if (to_cfg) {
        std::memcpy(cfg + seg_cfg_offset(s), buf + pos, n);
      } else {
        std::memcpy(buf + pos, cfg + seg_cfg_offset(s), n);
      }
      pos += n;
    }
  }
  return static_cast<int>(pos);
}

}  // namespace

int isp_cfg_get_items(const uint8_t* cfg, int group, uint32_t bits, void* buf) {
  if (cfg == nullptr || buf == nullptr) return -1;
  // The cast is sound because a move with to_cfg false only reads the configuration.
  return move_items(const_cast<uint8_t*>(cfg), group, bits, static_cast<uint8_t*>(buf), false);
}

int isp_cfg_set_items(uint8_t* cfg, int group, uint32_t bits, void* buf) {
  if (cfg == nullptr || buf == nullptr) return -1;
  return move_items(cfg, group, bits, static_cast<uint8_t*>(buf), true);
}

int isp_tuning_get_cfg(isp_dev* dev, int group, uint32_t bits, void* buf) {
  if (dev == nullptr || buf == nullptr) return -1;
  isp_tuning* t = isp_dev_get_tuning(dev);
  if (t == nullptr) return -4;
  return isp_cfg_get_items(t->cfg, group, bits, buf);
}

// Changes the stored configuration and nothing more; applying it is a separate step. Success
// returns the byte count, not 0, while -4 means the tuning or its context is absent.
int isp_tuning_set_cfg(isp_dev* dev, int group, uint32_t bits, void* buf) {
  if (dev == nullptr || buf == nullptr) return -1;
  isp_tuning* t = isp_dev_get_tuning(dev);
  if (t == nullptr || t->ctx == nullptr) return -4;
  const int ret = isp_cfg_set_items(t->cfg, group, bits, buf);
  ISP_PRINT("%s: set done(%d)\n", "isp_tuning_set_cfg", ret);
  return ret;
}

// Picks a row in three passes: an exact match, then the first row of the same sensor with WDR off
// whatever its size, rate or IR flag, then row 0. The first hit ends the search, so table order
// decides between candidates. A fallback is logged but still returns 0; just a null area or sensor
// gives -1.
int isp_cfg_find(uint8_t* area, const char* sensor, int width, int height, int fps, int wdr, int ir, int override_on,
                 int isp_id) {
  if (area == nullptr || sensor == nullptr) return -1;
  const isp_cfg_row* chosen = nullptr;
  for (int i = 0; i < cfg_arr_rows && chosen == nullptr; ++i) {
    const isp_cfg_row& r = cfg_arr[i];
    if (std::strncmp(sensor, r.sensor_name, 20) == 0 && width == r.width && height == r.height && fps == r.fps &&
        wdr == r.wdr && ir == r.ir) {
      ISP_PRINT("find %s_%d_%d_%d_%d_%d [%s] isp config\n", sensor, width, height, fps, wdr, ir, r.isp_cfg_name);
      chosen = &r;
    }
  }
  for (int i = 0; i < cfg_arr_rows && chosen == nullptr; ++i) {
    const isp_cfg_row& r = cfg_arr[i];
    if (std::strncmp(sensor, r.sensor_name, 20) == 0 && r.wdr == 0) {
      ISP_WARN("cannot find %s_%d_%d_%d_%d_%d isp config, use %s_%d_%d_%d_%d_%d -> [%s]\n", sensor, width, height,
               fps, wdr, ir, r.sensor_name, r.width, r.height, r.fps, r.wdr, r.ir, r.isp_cfg_name);
      chosen = &r;
    }
  }
  if (chosen == nullptr) {
    chosen = &cfg_arr[0];
    ISP_WARN("cannot find %s_%d_%d_%d_%d_%d isp config, use default config [%s]\n", sensor, width, height, fps, wdr,
             ir, chosen->isp_cfg_name);
  }
  std::memcpy(area + ISP_CFG_SETTINGS_OFF, chosen->blocks[0], ISP_CFG_SETTINGS_SIZE);
  std::memcpy(area + ISP_CFG_3A_OFF, chosen->blocks[1], ISP_CFG_3A_SIZE);
  // Block 3 holds the ISO part and block 2 the tuning part, so the block numbers do not follow the
  // order of these copies.
  std::memcpy(area + ISP_CFG_ISO_OFF, chosen->blocks[3], ISP_CFG_ISO_SIZE);
  std::memcpy(area + ISP_CFG_TUNING_OFF, chosen->blocks[2], ISP_CFG_TUNING_SIZE);
  // Has to come after the four copies, which would otherwise overwrite what the override puts into
  // the area.
  if (override_on) parser_sync_info(area, chosen->isp_cfg_name, isp_id);
  return 0;
}
