// Encoder-side image block: turns a codec device's per-picture settings
// (fetch format, crop, scale, rotation, thumbnail write-back, regions of
// interest, overlays) into the block's registers, and validates overlay
// regions into the engine's overlay header and data buffers, which it
// also sizes and allocates for the codec devices. Each codec device owns
// one block object and calls it under its overlay mutex and the engine
// lock.
#pragma once

#include <cstdint>

#include "venc/ion_alloc.h"

constexpr int MAX_OVERLAY_SIZE = 64;

struct VencOverlayRegion {
  uint16_t start_mb_x;  // columns and rows in macroblocks
  uint16_t end_mb_x;
  uint16_t start_mb_y;
  uint16_t end_mb_y;
  uint8_t extra_alpha_flag;
  uint8_t extra_alpha;  // at most 15
  uint8_t bYuv;         // colour given as Y, U, V
  uint8_t color[3];     // R, G, B or Y, U, V
  int32_t type;         // 0 bitmap, 1 solid cover, 2 bitmap of the second kind
  uint8_t* data_buf;
  uint32_t data_size;
  int32_t invert_flag;
  int32_t further[2];
};

struct VencOverlayInfo {
  uint8_t blk_num;
  int32_t argb_type;  // 0, 1 or 2
  VencOverlayRegion region[MAX_OVERLAY_SIZE];
  uint32_t ctrl[2];
};

struct IspRoiRect {
  int32_t nLeft, nTop, nWidth, nHeight;
};

// Index 1286: the region-of-interest set.
struct IspRoiSet {
  int32_t bEnable;
  int32_t num;  // up to 8
  IspRoiRect rect[8];
};

// Settings of one picture, filled by the codec device.
struct IspSettings {
  int rotation;  // 0, 1 = 90, 2 = 180, 3 = 270
  int force_scale;
  int src_width, src_height;
  int dst_width, dst_height;
  int stride;
  int wb_enable;
  int wb_scale;  // thumbnail scale code 0..3
  int wb_half_width;
  uint32_t wb_y, wb_c;
  int pixel_format;  // VENC_PIXEL_FMT
  uint32_t src_y, src_c, src_c2;
  int crop_left_rem, crop_top_rem;
  int no_scale;
  uint32_t ic_version;
  int csc_code;
  int mode_field0, mode_field1;
  int overlay_on;
  uint32_t overlay_header_addr, overlay_data_addr, overlay_extra_addr;  // >> 8
  int overlay_count;
  IspRoiSet roi;
  int lbc_2x, lbc_2_5x;  // compressed-format ratio flags (option bytes 2 and 3)
  int lbc_y_stride, lbc_c_stride;  // returned for format 19
  uint32_t option_word;
};

struct IspContext {
  void* regs;
  uint32_t shadow[64];
  uint32_t coef[64];
  int overlay_on;
  int overlay_count;
  int overlay_argb;
  uint32_t overlay_ctrl[2];
  uint32_t overlay_data_bytes;
  int rgb2yuv_loaded;
  int coef_y[3], coef_u[3], coef_v[3];
  int last_h_factor;
};

IspContext* IspCreate();
void IspDestroy(IspContext* isp);
void IspSetRegisterBase(IspContext* isp, void* regs);
int SetIspRegister(IspContext* isp, IspSettings* s);
void SetIspRegister_old_version(IspContext* isp, IspSettings* s);
int UpdateIspOverlayInfo(IspContext* isp, VencOverlayInfo* info, uint8_t* header_buf,
                         uint8_t* data_buf, uint32_t data_buf_size, uint32_t ic_version);
int UpdateIspOverlayInfo_new(IspContext* isp, VencOverlayInfo* info, uint8_t* header_buf,
                             uint8_t* data_buf, uint32_t data_buf_size);
void IspRgbToYuv(IspContext* isp, uint8_t r, uint8_t g, uint8_t b, uint8_t* y, uint8_t* u,
                 uint8_t* v);

// A codec device's overlay buffers in engine memory, as fields of its
// context: the 1024-byte region header, the bitmap data and its size, and
// the per-column buffer where the device allocates it with the header
// (`columns` nullptr where it has none, or allocates it elsewhere).
struct IspOverlayBuffers {
  uint8_t*& header;
  uint8_t*& data;
  int& data_size;
  uint8_t** columns;
  int width;                 // input width, for the column buffer
  const char* header_error;  // logged when the header or column buffer cannot be allocated
};

// The device's engine memory operations.
struct IspOverlayMemory {
  MemOpsS* memops;
  VeOpsS* veOps;
  VeContext* veCtx;
};

// First step of a device's overlay set: false (logged) when the engine has
// no overlays or there are more regions than MAX_OVERLAY_SIZE.
bool IspCheckOverlay(uint32_t ic_version, const VencOverlayInfo* info);
// Second step, under the device's overlay lock: creates the block object
// on first use, grows the data buffer to the bitmaps of `info`, allocates
// the header (and column) buffer once, builds the regions into them and
// publishes them into `settings`. 0, or -1 with the previous overlay kept
// in `settings` (switched off there when its bitmaps went with a data
// buffer that was freed for a larger one).
int IspSetOverlayBuffers(IspContext** isp, const IspOverlayBuffers& bufs, const IspOverlayMemory& mem,
                         uint32_t ic_version, VencOverlayInfo* info, IspSettings* settings);

// Helpers exposed for the codec devices.
// Engine format code of a VENC_PIXEL_FMT (newer engines).
int IspEngineFormatCode(int pixel_format);
// 4.12 (from IC 0x21010) or 8.8 scale factor of one direction.
int IspScaleFactor(uint32_t ic_version, int src, int dst, int remainder);
// The fixed 16-phase 4-tap filter, taps per phase.
extern const int16_t kIspFourTapFilter[16][4];
