// Pixel format <-> capture driver fourcc tables.
#include "mpp/mpi_videoformat_conversion.h"

#include "mpp_log.h"

namespace {

// Translates between picture formats and fourcc codes by scanning one table in either direction. A
// fourcc is looked up among the rows marked fromDriver, then among the coded-stream codes, and is
// logged as unknown if neither has it. A format is looked up in all rows and falls back to planar
// YUV420.
struct FormatRow {
  PIXEL_FORMAT_E format;
  uint32_t fourcc;
  // False makes a row one-way: ARGB8888 gives RGB4, but RGB4 coming in is logged as unknown.
  bool fromDriver;  // the driver may report this fourcc
};

// The first match wins, so keep formats and driver codes unique. The codes follow no single
// pattern: GRBG10 is BA10, while GBRG10 is GB10.
constexpr FormatRow kRows[] = {
    {PIXEL_FMT_RGB1555, MPP_FOURCC('R', 'G', 'B', 'O'), false},
    {PIXEL_FMT_ARGB8888, MPP_FOURCC('R', 'G', 'B', '4'), false},
    {PIXEL_FMT_YUV420P, MPP_FOURCC('Y', 'M', '1', '2'), true},
    {PIXEL_FMT_NV16, MPP_FOURCC('N', 'M', '1', '6'), true},
    {PIXEL_FMT_NV12, MPP_FOURCC('N', 'M', '1', '2'), true},
    {PIXEL_FMT_YUYV, MPP_FOURCC('Y', 'U', 'Y', 'V'), true},
    {PIXEL_FMT_YVU420P, MPP_FOURCC('Y', 'M', '2', '1'), true},
    {PIXEL_FMT_NV61, MPP_FOURCC('N', 'M', '6', '1'), true},
    {PIXEL_FMT_NV21, MPP_FOURCC('N', 'M', '2', '1'), true},
    {PIXEL_FMT_AFBC, MPP_FOURCC('F', 'C', '2', '1'), true},
    {PIXEL_FMT_LBC_2_0X, MPP_FOURCC('L', 'C', '2', '1'), true},
    {PIXEL_FMT_LBC_2_5X, MPP_FOURCC('L', 'C', '2', '2'), true},
    {PIXEL_FMT_LBC_1_0X, MPP_FOURCC('L', 'C', '2', '3'), true},
    {PIXEL_FMT_RAW_BGGR8, MPP_FOURCC('B', 'A', '8', '1'), true},
    {PIXEL_FMT_RAW_GBRG8, MPP_FOURCC('G', 'B', 'R', 'G'), true},
    {PIXEL_FMT_RAW_GRBG8, MPP_FOURCC('G', 'R', 'B', 'G'), true},
    {PIXEL_FMT_RAW_RGGB8, MPP_FOURCC('R', 'G', 'G', 'B'), true},
    {PIXEL_FMT_RAW_BGGR10, MPP_FOURCC('B', 'G', '1', '0'), true},
    {PIXEL_FMT_RAW_GBRG10, MPP_FOURCC('G', 'B', '1', '0'), true},
    {PIXEL_FMT_RAW_GRBG10, MPP_FOURCC('B', 'A', '1', '0'), true},
    {PIXEL_FMT_RAW_RGGB10, MPP_FOURCC('R', 'G', '1', '0'), true},
    {PIXEL_FMT_RAW_BGGR12, MPP_FOURCC('B', 'G', '1', '2'), true},
    {PIXEL_FMT_RAW_GBRG12, MPP_FOURCC('G', 'B', '1', '2'), true},
    {PIXEL_FMT_RAW_GRBG12, MPP_FOURCC('B', 'A', '1', '2'), true},
    {PIXEL_FMT_RAW_RGGB12, MPP_FOURCC('R', 'G', '1', '2'), true},
};

// Coded-stream fourccs: no picture format, and not an error.
constexpr uint32_t kCodedFourccs[] = {
    MPP_FOURCC('H', '2', '6', '4'),
    MPP_FOURCC('J', 'P', 'E', 'G'),
    MPP_FOURCC('M', 'J', 'P', 'G'),
};

}  // namespace

PIXEL_FORMAT_E map_V4L2_PIX_FMT_to_PIXEL_FORMAT_E(uint32_t v4l2PixFmt) {
  for (const FormatRow& row : kRows) {
    if (row.fromDriver && row.fourcc == v4l2PixFmt) return row.format;
  }
  for (uint32_t coded : kCodedFourccs) {
    // Same result as for an unknown code; only the missing log line tells them apart.
    if (coded == v4l2PixFmt) return PIXEL_FMT_NONE;
  }
  MPP_LOGE("fatal error! unknown V4L2_PIX_FMT[0x%x]", v4l2PixFmt);
  return PIXEL_FMT_NONE;
}

uint32_t map_PIXEL_FORMAT_E_to_V4L2_PIX_FMT(PIXEL_FORMAT_E format) {
  for (const FormatRow& row : kRows) {
    if (row.format == format) return row.fourcc;
  }
  MPP_LOGE("Unknown format 0x%x, use YUV420 instead.", static_cast<unsigned>(format));
  // The code of the YUV420P row, so callers get a usable fourcc and no error value.
  return MPP_FOURCC('Y', 'M', '1', '2');
}
