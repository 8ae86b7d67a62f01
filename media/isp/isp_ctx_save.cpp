// The context save file on the memory card.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "board/mount_table.h"
#include "board/path.h"
#include "isp_ctx.h"
#include "isp_log.h"

namespace {

// A block device mounted at the card's mount point in the board's table.
bool card_mounted() {
  std::vector<MountEntry> table;
  if (!mount_table_read(board_path("/proc/mounts"), MountTableFormat::kMounts, &table)) {
    ISP_WARN("fopen failed, path=%s", "/proc/mounts");
    return false;
  }
  // The source has to be a path such as a device node; a pseudo file system, whose source is a
  // bare word like "tmpfs", does not count as a card.
  const MountEntry* card = mount_table_find(table, "/mnt/sdcard");
  if (card == nullptr || card->source.empty() || card->source[0] != '/') return false;
  // The mount point must also open for reading; success of either form of the path is enough.
  std::ifstream probe(board_path("/mnt/sdcard"));
  return static_cast<bool>(probe) || std::ifstream(board_path("/mnt/sdcard/.")).good();
}

void put(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// The file keeps a slot's pointers in 64-bit words on every host, so that it
// has the same 40,828-byte layout on the 32-bit board as here.
void put_pointer(std::vector<uint8_t>& out, const void* p) {
  // Going through uintptr_t zero-extends a 32-bit address: 0x80001000 is stored as
  // 0x0000000080001000.
  const uint64_t word = reinterpret_cast<uintptr_t>(p);
  put(out, &word, sizeof word);
}

// The overload follows the type of the slot's input: a pointer takes 8 bytes in the file, a plain
// 32-bit word takes 4.
void put_input(std::vector<uint8_t>& out, const void* input) { put_pointer(out, input); }
void put_input(std::vector<uint8_t>& out, uint32_t input) { put(out, &input, sizeof input); }

template <typename Slot>
void put_slot(std::vector<uint8_t>& out, const Slot& s) {
  put_pointer(out, s.param);
  put_input(out, s.input);
  put(out, &s.result, sizeof s.result);
}

}  // namespace

// The mount is checked first because without a card the path would name a file on the file system
// beneath the mount point. The image is then built completely in memory before the file is opened.
int isp_ctx_save(isp_ctx_t* ctx) {
  if (ctx == nullptr) return -1;
  if (!card_mounted()) {
    ISP_WARN("sdcard is not mounted!!!");
    return -1;
  }
  char name[128];
  // Sensor 1920x1080 at 30 fps on ISP 0 gives isp0_1920_1080_30_ctx_saved.bin; a second save with
  // the same values replaces the first.
  std::snprintf(name, sizeof name, "%s/isp%d_%d_%d_%d_ctx_saved.bin", "/mnt/sdcard", ctx->isp_id,
                ctx->sensor_info.width, ctx->sensor_info.height, ctx->sensor_info.fps);
  std::vector<uint8_t> data;
  // The length word does not count itself: 40,828 bytes in the file less these 4.
  const uint32_t len = 40824;
  put(data, &len, 4);
  put(data, &ctx->module_cfg, sizeof ctx->module_cfg);
  // The slots carry no tags, so a reader finds them by position alone; this order is part of the
  // file format.
  put_slot(data, ctx->af);
  put_slot(data, ctx->afs);
  put_slot(data, ctx->spare);
  put_slot(data, ctx->awb);
  put_slot(data, ctx->ae);
  put_slot(data, ctx->gtm);
  put_slot(data, ctx->pltm);
  put_slot(data, ctx->iso);
  put_slot(data, ctx->table);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(board_path(name).c_str(), "wb"), std::fclose);
  if (!f) {
    ISP_WARN("open %s failed!!!\n", name);
    return -1;
  }
  if (std::fwrite(data.data(), 1, data.size(), f.get()) != data.size()) {
    ISP_WARN("open %s failed!!!\n", name);
    return -1;
  }
  ISP_PRINT("save isp_ctx to %s success, data_len:%d!!!\n", name, static_cast<int>(len));
  return 0;
}
