// The JPEG device's per-handle context and the entry points its modules
// share: the device operations (jpeg_device.cpp), the parameters
// (jpeg_params.cpp), the picture encoder with its thumbnail pass
// (jpeg_encode.cpp) and the motion-JPEG rate control (jpeg_rc.cpp). Used
// only inside the JPEG device and by its tests.
#pragma once

#include <cstdint>
#include <mutex>

#include "jpeg_exif.h"
#include "venc/bitstream_manager.h"
#include "venc/venc_isp.h"
#include "venc/vencoder.h"

// Motion-JPEG rate control: settings, derived per-frame figures and state.
struct JpegRc {
  int enable = 0;        // index 0 with a bit rate of at least 1
  int bit_rate = 0;
  int max_bit_rate = 0;  // index 519
  int min_bit_rate = 0;
  int frame_rate = 0;    // index 1
  int target = 0;        // bits per frame
  int tolerance = 0;
  int frame_max = 0, frame_min = 0;
  int prev_quality = 95;
  int last_bits = 0;     // size of the last frame, 0 before the first
};

// Rate control (jpeg_rc.cpp). Init derives the per-frame figures; false
// (and rate control left off) when the frame rate is not set.
bool jpegRcInit(JpegRc* rc, int quality);
// The quality of the next picture from the last frame's size.
int jpegRcUpdate(JpegRc* rc, int quality);

// Index 1027.
struct JpegProcSet {
  int32_t bProcEnable;
  int32_t nProcFreq;
  int32_t nStatisBitRateTime;
  int32_t nStatisFrRateTime;
};

// Index 519.
struct JpegBitRateRange {
  int32_t bitRateMax;
  int32_t bitRateMin;
};

// Index 515.
struct JpegColorSpace {
  int32_t src;
  int32_t dst;
};

struct JpegContext {
  IspContext* isp = nullptr;
  IspSettings isp_param{};
  uint32_t ic_version = 0;
  BitStreamManager* pBSMamager = nullptr;
  void* top_regs = nullptr;
  void* enc_regs = nullptr;
  uint32_t bs_phy_start = 0, bs_phy_end = 0;
  int bs_size = 0;
  uint8_t* bs_vir = nullptr;
  VencInitConfig base{};
  MemOpsS* memops = nullptr;
  VeOpsS* veOps = nullptr;
  VeContext* veCtx = nullptr;
  int initialised = 0;

  // Geometry.
  int rotation = 0;  // degrees
  int out_width = 0, out_height = 0;
  int src_mb_w = 0, src_mb_h = 0, dst_mb_w = 0, dst_mb_h = 0;
  bool new_engine = false;  // engines above 0x1707: 8-pixel blocks, window addresses >> 8
  int src_b8_w = 0, src_b8_h = 0, dst_b8_w = 0, dst_b8_h = 0;
  bool src_height_aligned = false;

  // Thumbnail write-back buffers and the thumbnail/EXIF buffer.
  uint8_t* thumb_wb_y = nullptr;
  uint8_t* thumb_wb_c = nullptr;
  uint32_t thumb_wb_y_phy = 0, thumb_wb_c_phy = 0;
  int wb_width = 0, wb_height = 0, wb_stride = 0;
  uint8_t* thumbBaseAddVir = nullptr;
  uint32_t thumb_base_phy = 0;
  int thumb_base_size = 0;
  int exifLength = 0;
  uint32_t main_bytes = 0;  // size of the last main picture
  uint32_t thumb_area_offset = 0, thumb_area_length = 0;

  // Quality and tables.
  int quality = 95;
  uint8_t quant[2][64] = {};
  uint32_t quant_engine[128] = {};

  EXIFInfo exif{};
  bool thumb_flag = false, exif_only = false;
  int thumb_scale = 0;

  int jpeg_mode = 0;  // 0 still picture, 1 motion JPEG
  int vbv_size = 0x800000;
  int min_free = 0;
  JpegRc rc;
  int csc_code = 0;
  JpegProcSet proc{};
  unsigned channel = 0;
  int64_t frame_counter = 0;
  IspRoiSet roi{};

  // Overlay buffers.
  uint8_t* pOverlayBlkVir = nullptr;
  int overlay_blk_size = 0;
  uint8_t* pOverlayHeaderVir = nullptr;
  uint8_t* pOverlayColumnVir = nullptr;

  int status = 0, status_count = 0;
  std::mutex mutex_overlay;
};

constexpr int kJpegDefaultQuality = 95;
// Frame flag of a picture delivered with its EXIF block, and of the
// block's own record.
constexpr uint32_t kJpegFlagExif = 1u << 2;

// Parameters (jpeg_params.cpp).
int JpegGetParameter(void* handle, int indexType, void* paramData);
int JpegSetParameter(void* handle, int indexType, void* paramData);
// Block sizes of the base configuration and rotation.
void jpegDeriveGeometry(JpegContext* ctx);
// Allocates the thumbnail buffers of the stored EXIF record (still
// pictures only); 0, or -1 with the error status set.
int jpegConfigThumbnail(JpegContext* ctx);
void jpegFreeThumbnail(JpegContext* ctx);
void jpegFreeOverlay(JpegContext* ctx);
// Allocates the per-column overlay buffer once the input width is known;
// false when that fails (the overlay is then switched off).
bool jpegOverlayColumnBuffer(JpegContext* ctx);

// Encoding (jpeg_encode.cpp): the device's encode operation.
int JpegEncEncode(void* handle, VencInputBuffer* in);
