// Overlay regions of the encoder-side image block: validation, the
// engine's overlay header and data buffers, and the buffer management of
// the codec devices' overlay set (see venc/venc_isp.h).
#include <cstring>

#include "venc/venc_isp.h"
#include "venc/venc_log.h"

namespace {

// Turns a list of overlay regions into the two buffers the engine reads: a header with one 16-byte
// entry per region, and a data buffer holding the bitmaps one after another. IspSetOverlayBuffers
// drives an update: it sizes and allocates the buffers, has UpdateIspOverlayInfo fill them,
// flushes them, and then publishes state and addresses in the settings. The IC version selects one
// of two header layouts, both written by build_overlay. The IspContext carries the overlay state
// from the build step to the settings, so the build must succeed before anything is copied from
// it.
constexpr int kHeaderEntryBytes = 16;
constexpr uint32_t kBitmapAlign = 256;
constexpr int kOverlayHeaderBytes = 1024;

void put_word(uint8_t* p, uint32_t w) { std::memcpy(p, &w, 4); }

int build_overlay(IspContext* isp, VencOverlayInfo* info, uint8_t* header_buf, uint8_t* data_buf,
                  uint32_t data_buf_size, bool new_layout) {
  // An empty list is a valid request that switches the overlay off. It returns before the buffers
  // are touched, and the other overlay fields of the context keep their earlier values.
  if (info->blk_num == 0) {
    isp->overlay_on = 0;
    isp->overlay_count = 0;
    return 0;
  }
  if (info->blk_num > MAX_OVERLAY_SIZE) {
    loge("the set overlay num[%d] is large than MAX_OVERLAY_SIZE[%d]", info->blk_num, MAX_OVERLAY_SIZE);
    return -1;
  }
  if (info->argb_type < 0 || info->argb_type > 2) {
    loge("the encoder do not support the set overlay argb[%d]", info->argb_type);
    return -1;
  }
  // Validate everything before touching the buffers, so a refused record
  // leaves the previous overlay in force.
  uint32_t offset = 0;
  for (int i = 0; i < info->blk_num; ++i) {
    const VencOverlayRegion& r = info->region[i];
    if (r.start_mb_x > 1023 || r.end_mb_x > 1023 || r.start_mb_y > 1023 || r.end_mb_y > 1023 ||
        r.end_mb_x < r.start_mb_x || r.end_mb_y < r.start_mb_y) {
      loge("the set start_mb[%d,%d, end_mb[%d, %d] is illegal", r.start_mb_x, r.start_mb_y,
           r.end_mb_x, r.end_mb_y);
      return -1;
    }
    if (r.extra_alpha_flag && r.extra_alpha > 15) {
      loge("the set extar_alpha[%d] is large than max extra_alpha[15]", r.extra_alpha);
      return -1;
    }
    if (r.type == 0 || r.type == 2) {
      // The size is compared first so that the subtraction cannot wrap below zero. Testing offset
      // + data_size instead could overflow 32 bits and let an oversized bitmap through.
      if (r.data_size > data_buf_size || offset > data_buf_size - r.data_size ||
          (r.data_size > 0 && r.data_buf == nullptr)) {
        loge("the blk data buf is overrided at blk[%d], please check the total blk data", i);
        return -1;
      }
      // Each bitmap takes a whole number of 256-byte units, so the next one starts aligned: 300
      // bytes advance the offset by 512, and 256 bytes by 256.
      offset += (r.data_size + kBitmapAlign - 1) / kBitmapAlign * kBitmapAlign;
    }
  }

  // The second pass must advance the offset exactly as the first did, because the copies below
  // rely on the bounds checked there.
  offset = 0;
  for (int i = 0; i < info->blk_num; ++i) {
    const VencOverlayRegion& r = info->region[i];
    uint8_t* e = header_buf + i * kHeaderEntryBytes;
    if (new_layout) {
      // The new layout packs the whole rectangle into word 0, one byte per coordinate: start x 1,
      // end x 2, start y 3 and end y 4 give 0x04030201.
      put_word(e, static_cast<uint32_t>(r.start_mb_x & 0xFF) | static_cast<uint32_t>(r.end_mb_x & 0xFF) << 8 |
                      static_cast<uint32_t>(r.start_mb_y & 0xFF) << 16 |
                      static_cast<uint32_t>(r.end_mb_y & 0xFF) << 24);
    } else {
      // The old layout gives each coordinate 16 bits, so only the x range fits here and the y
      // range goes into word 1.
      put_word(e, static_cast<uint32_t>(r.start_mb_x) | static_cast<uint32_t>(r.end_mb_x) << 16);
    }
    uint32_t flags = 0;
    // Only the final entry of the list carries this bit, so it depends on the position in the list
    // and not on the region itself.
    if (i == info->blk_num - 1) flags |= 0x80;
    // The alpha value shares the low four bits with its enable bit above them: alpha 10 yields
    // 0x1A. Without the flag, both stay zero.
    if (r.extra_alpha_flag) flags |= 0x10 | (r.extra_alpha & 0x0Fu);
    if (r.type == 1) flags |= 0x40;
    if (r.type == 2) flags |= 0x20;
    uint32_t w1 = new_layout ? 0 : static_cast<uint32_t>(r.start_mb_y) | static_cast<uint32_t>(r.end_mb_y) << 16;
    put_word(e + 4, w1);
    uint32_t w2 = flags | (r.invert_flag ? 1u : 0u) << 8;
    // Type 1 regions carry no bitmap, so they leave the offset field zero and take no room in the
    // data buffer.
    if (r.type == 0 || r.type == 2) {
      uint32_t mask = new_layout ? 0x3FFFFF : 0xFFFFF;
      // The bitmap position is stored in 256-byte units from bit 10 up: offset 512 becomes 2,
      // which adds 0x800 to the word. The field is 22 bits wide in the new layout and 20 in the
      // old.
      w2 |= ((offset / kBitmapAlign) & mask) << 10;
      std::memcpy(data_buf + offset, r.data_buf, r.data_size);
      offset += (r.data_size + kBitmapAlign - 1) / kBitmapAlign * kBitmapAlign;
    }
    put_word(e + 8, w2);
    uint8_t y = r.color[0], u = r.color[1], v = r.color[2];
    if (!r.bYuv) IspRgbToYuv(isp, r.color[0], r.color[1], r.color[2], &y, &u, &v);
    put_word(e + 12, static_cast<uint32_t>(y) | static_cast<uint32_t>(u) << 8 | static_cast<uint32_t>(v) << 16);
  }
  isp->overlay_on = 1;
  isp->overlay_count = info->blk_num;
  isp->overlay_argb = info->argb_type;
  isp->overlay_ctrl[0] = info->ctrl[0];
  isp->overlay_ctrl[1] = info->ctrl[1];
  // This total includes the padding after the last bitmap, so it can exceed the sum of the data
  // sizes.
  isp->overlay_data_bytes = offset;
  return 0;
}

}  // namespace

int UpdateIspOverlayInfo_new(IspContext* isp, VencOverlayInfo* info, uint8_t* header_buf,
                             uint8_t* data_buf, uint32_t data_buf_size) {
  if (isp == nullptr || info == nullptr || header_buf == nullptr) return -1;
  return build_overlay(isp, info, header_buf, data_buf, data_buf_size, true);
}

int UpdateIspOverlayInfo(IspContext* isp, VencOverlayInfo* info, uint8_t* header_buf,
                         uint8_t* data_buf, uint32_t data_buf_size, uint32_t ic_version) {
  // Versions from 0x21110 upward get the new layout; 0x2110F is the last with the old one.
  if (ic_version > 0x2110F) return UpdateIspOverlayInfo_new(isp, info, header_buf, data_buf, data_buf_size);
  if (isp == nullptr || info == nullptr || header_buf == nullptr) return -1;
  return build_overlay(isp, info, header_buf, data_buf, data_buf_size, false);
}

bool IspCheckOverlay(uint32_t ic_version, const VencOverlayInfo* info) {
  if (ic_version < 0x21010) {
    loge("the current encoder version do not support overlay");
    return false;
  }
  if (info->blk_num > MAX_OVERLAY_SIZE) {
    loge("the set overlay num[%d] is large than MAX_OVERLAY_SIZE[%d]", info->blk_num, MAX_OVERLAY_SIZE);
    return false;
  }
  return true;
}

int IspSetOverlayBuffers(IspContext** isp, const IspOverlayBuffers& bufs, const IspOverlayMemory& mem,
                         uint32_t ic_version, VencOverlayInfo* info, IspSettings* settings) {
  if (*isp == nullptr) {
    *isp = IspCreate();
    if (*isp == nullptr) return -1;
  }
  // A refused update keeps the previous overlay, unless its bitmaps went
  // with a data buffer freed for a larger one: then the engine must not
  // fetch overlay data from the settings' old address any more.
  bool freed_previous = false;
  auto fail = [settings, &freed_previous] {
    if (freed_previous) {
      settings->overlay_on = 0;
      settings->overlay_count = 0;
      settings->overlay_data_addr = 0;
    }
    return -1;
  };
  uint32_t total = 0;
  for (int i = 0; i < info->blk_num; ++i) {
    const VencOverlayRegion& r = info->region[i];
    if (r.type == 0 || r.type == 2) total += (r.data_size + kBitmapAlign - 1) / kBitmapAlign * kBitmapAlign;
  }
  // The padding here must match build_overlay, or its bounds check could refuse a list this buffer
  // was sized for. Bitmaps of 300 and 256 bytes need 512 + 256 + 4096 = 4864 bytes; an empty list
  // still gets 4096.
  const int need = static_cast<int>(total) + 4096;
  // A buffer that is large enough is reused, so it grows but never shrinks here.
  if (bufs.data == nullptr || bufs.data_size < need) {
    if (bufs.data != nullptr) {
      mem.memops->pfree(bufs.data, mem.veOps, mem.veCtx);
      freed_previous = true;
    }
    bufs.data = static_cast<uint8_t*>(mem.memops->palloc(need, mem.veOps, mem.veCtx));
    bufs.data_size = bufs.data != nullptr ? need : 0;
    if (bufs.data == nullptr) {
      loge("pEnc->pOverlayBlkVir == NULL");
      return fail();
    }
  }
  if (bufs.header == nullptr) {
    bufs.header = static_cast<uint8_t*>(mem.memops->palloc(kOverlayHeaderBytes, mem.veOps, mem.veCtx));
    if (bufs.columns != nullptr) {
      // The extra buffer has 32 bytes for every 16 pixels of width, rounded up: 1920 gives 120
      // columns and 3840 bytes. A width of zero falls back to 256 columns, 8192 bytes.
      int cols = (bufs.width + 15) / 16;
      if (cols < 1) cols = 256;
      if (bufs.header != nullptr) {
        *bufs.columns = static_cast<uint8_t*>(mem.memops->palloc(cols * 32, mem.veOps, mem.veCtx));
      }
    }
    if (bufs.header == nullptr || (bufs.columns != nullptr && *bufs.columns == nullptr)) {
      loge("%s", bufs.header_error);
      return fail();
    }
  }
  if (UpdateIspOverlayInfo(*isp, info, bufs.header, bufs.data, static_cast<uint32_t>(bufs.data_size),
                           ic_version) != 0) {
    return fail();
  }
  // The CPU has just written both buffers; flushing comes before the addresses are published so
  // that the engine does not fetch stale memory.
  mem.memops->flush_cache(bufs.header, kOverlayHeaderBytes);
  mem.memops->flush_cache(bufs.data, bufs.data_size);
  settings->overlay_on = (*isp)->overlay_on;
  settings->overlay_count = (*isp)->overlay_count;
  // Addresses are handed over in 256-byte units, so the low eight bits are dropped: 0x12345600
  // becomes 0x123456.
  settings->overlay_header_addr = mem.memops->ve_get_phyaddr(bufs.header) >> 8;
  settings->overlay_data_addr = mem.memops->ve_get_phyaddr(bufs.data) >> 8;
  if (bufs.columns != nullptr) settings->overlay_extra_addr = mem.memops->ve_get_phyaddr(*bufs.columns) >> 8;
  return 0;
}
