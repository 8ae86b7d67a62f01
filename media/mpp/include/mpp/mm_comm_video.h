// Picture records of the media platform: the pixel-format numbering and the
// video frame record that the capture layer, the components and the
// application copy between each other. Used by every video module.
#pragma once

#include <cstdint>

typedef enum PIXEL_FORMAT_E {
  PIXEL_FMT_RGB1555 = 8,       // 16-bit RGB 5:5:5 with one alpha bit
  PIXEL_FMT_ARGB8888 = 10,     // 32-bit ARGB
  PIXEL_FMT_YUV420P = 20,      // three planes Y, U, V
  PIXEL_FMT_NV16 = 22,         // semi-planar 4:2:2, UV
  PIXEL_FMT_NV12 = 23,         // semi-planar 4:2:0, UV
  PIXEL_FMT_YUYV = 26,         // packed 4:2:2
  PIXEL_FMT_YVU420P = 30,      // three planes Y, V, U
  PIXEL_FMT_NV61 = 31,         // semi-planar 4:2:2, VU
  PIXEL_FMT_NV21 = 32,         // semi-planar 4:2:0, VU
  PIXEL_FMT_AFBC = 33,         // compressed frames: stride[] holds plane sizes
  PIXEL_FMT_LBC_2_0X = 34,
  PIXEL_FMT_LBC_2_5X = 35,
  PIXEL_FMT_LBC_1_0X = 36,
  PIXEL_FMT_RAW_BGGR8 = 37,
  PIXEL_FMT_RAW_GBRG8 = 38,
  PIXEL_FMT_RAW_GRBG8 = 39,
  PIXEL_FMT_RAW_RGGB8 = 40,
  PIXEL_FMT_RAW_BGGR10 = 41,
  PIXEL_FMT_RAW_GBRG10 = 42,
  PIXEL_FMT_RAW_GRBG10 = 43,
  PIXEL_FMT_RAW_RGGB10 = 44,
  PIXEL_FMT_RAW_BGGR12 = 45,
  PIXEL_FMT_RAW_GBRG12 = 46,
  PIXEL_FMT_RAW_GRBG12 = 47,
  PIXEL_FMT_RAW_RGGB12 = 48,
  PIXEL_FMT_NONE = 49,  // coded stream or unknown
} PIXEL_FORMAT_E;

// One captured or application-made picture; every word not set is zero.
typedef struct VIDEO_FRAME_INFO_S {
  uint32_t width;
  uint32_t height;
  uint32_t field;
  PIXEL_FORMAT_E pixelFormat;
  uint32_t phyAddr[3];  // device address per plane, 0 when absent
  void* virAddr[3];     // process address per plane, NULL when absent
  uint32_t stride[3];   // compressed formats: the plane's byte size
  int16_t offsetTop;
  int16_t offsetBottom;
  int16_t offsetLeft;
  int16_t offsetRight;
  uint64_t pts;  // microseconds
  uint32_t exposureTime;
  int32_t captureInfo;
  int32_t ispStat[2];
  uint32_t id;  // capture buffer index: the key for release and matching
} VIDEO_FRAME_INFO_S;

// Byte sizes of the three planes of a frame.
typedef struct VIDEO_FRAME_BUFFER_SIZE_INFO_S {
  uint32_t size[3];
} VIDEO_FRAME_BUFFER_SIZE_INFO_S;
