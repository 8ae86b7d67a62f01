// Overlay regions of the encoder-side image block: validation and the
// engine's overlay header and data buffers (see venc/venc_isp.h).
#include <cstring>

#include "venc/venc_isp.h"
#include "venc/venc_log.h"

namespace {

constexpr int kHeaderEntryBytes = 16;
constexpr uint32_t kBitmapAlign = 256;

void put_word(uint8_t* p, uint32_t w) { std::memcpy(p, &w, 4); }

int build_overlay(IspContext* isp, VencOverlayInfo* info, uint8_t* header_buf, uint8_t* data_buf,
                  uint32_t data_buf_size, bool new_layout) {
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
      if (r.data_size > data_buf_size || offset > data_buf_size - r.data_size ||
          (r.data_size > 0 && r.data_buf == nullptr)) {
        loge("the blk data buf is overrided at blk[%d], please check the total blk data", i);
        return -1;
      }
      offset += (r.data_size + kBitmapAlign - 1) / kBitmapAlign * kBitmapAlign;
    }
  }

  offset = 0;
  for (int i = 0; i < info->blk_num; ++i) {
    const VencOverlayRegion& r = info->region[i];
    uint8_t* e = header_buf + i * kHeaderEntryBytes;
    if (new_layout) {
      put_word(e, static_cast<uint32_t>(r.start_mb_x & 0xFF) | static_cast<uint32_t>(r.end_mb_x & 0xFF) << 8 |
                      static_cast<uint32_t>(r.start_mb_y & 0xFF) << 16 |
                      static_cast<uint32_t>(r.end_mb_y & 0xFF) << 24);
    } else {
      put_word(e, static_cast<uint32_t>(r.start_mb_x) | static_cast<uint32_t>(r.end_mb_x) << 16);
    }
    uint32_t flags = 0;
    if (i == info->blk_num - 1) flags |= 0x80;
    if (r.extra_alpha_flag) flags |= 0x10 | (r.extra_alpha & 0x0Fu);
    if (r.type == 1) flags |= 0x40;
    if (r.type == 2) flags |= 0x20;
    uint32_t w1 = new_layout ? 0 : static_cast<uint32_t>(r.start_mb_y) | static_cast<uint32_t>(r.end_mb_y) << 16;
    put_word(e + 4, w1);
    uint32_t w2 = flags | (r.invert_flag ? 1u : 0u) << 8;
    if (r.type == 0 || r.type == 2) {
      uint32_t mask = new_layout ? 0x3FFFFF : 0xFFFFF;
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
  if (ic_version > 0x2110F) return UpdateIspOverlayInfo_new(isp, info, header_buf, data_buf, data_buf_size);
  if (isp == nullptr || info == nullptr || header_buf == nullptr) return -1;
  return build_overlay(isp, info, header_buf, data_buf, data_buf_size, false);
}
