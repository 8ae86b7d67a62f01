// Translation between the platform's pixel formats and the capture driver's
// fourccs (four characters in memory order, read as a little-endian word).
// Used by the capture device layer and the video input API.
#pragma once

#include <cstdint>

#include "mpp/mm_comm_video.h"

constexpr uint32_t MPP_FOURCC(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// Driver fourcc -> pixel format; "H264", "JPEG" and "MJPG" give
// PIXEL_FMT_NONE silently, any other unknown fourcc with an error line.
PIXEL_FORMAT_E map_V4L2_PIX_FMT_to_PIXEL_FORMAT_E(uint32_t v4l2PixFmt);
// Pixel format -> driver fourcc; an unknown format logs and gives "YM12".
uint32_t map_PIXEL_FORMAT_E_to_V4L2_PIX_FMT(PIXEL_FORMAT_E format);
