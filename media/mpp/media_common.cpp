// Plane sizes of frames, channel-address copy and codec-number maps.
#include "mpp/media_common.h"

#include "mpp_log.h"

// Works out the byte size of each plane into locals and stores them only at the end, so a failure
// leaves *pSizeInfo untouched. Planes a format does not have get 0.
ERRORTYPE getVideoFrameBufferSizeInfo(const VIDEO_FRAME_INFO_S* pFrame,
                                      VIDEO_FRAME_BUFFER_SIZE_INFO_S* pSizeInfo) {
  if (pFrame == nullptr || pSizeInfo == nullptr) {
    MPP_LOGE("fatal error! pFrame[%p], pSizeInfo[%p]", static_cast<const void*>(pFrame),
             static_cast<void*>(pSizeInfo));
    return FAILURE;
  }
  // 64-bit intermediate so that the raw formats' x10 and x12 cannot wrap
  // before the division.
  const uint64_t area = uint64_t{pFrame->width} * pFrame->height;
  uint32_t s0 = 0, s1 = 0, s2 = 0;
  switch (pFrame->pixelFormat) {
    case PIXEL_FMT_YUV420P:
    case PIXEL_FMT_YVU420P:
      // Each chroma plane has a quarter of the luma samples: 1920x1080 gives 2073600, 518400 and
      // 518400.
      s0 = static_cast<uint32_t>(area);
      s1 = s2 = static_cast<uint32_t>(area / 4);
      break;
    case PIXEL_FMT_NV12:
    case PIXEL_FMT_NV21:
      // Both chroma components share one plane of half the luma size: 1920x1080 gives 2073600 and
      // 1036800.
      s0 = static_cast<uint32_t>(area);
      s1 = static_cast<uint32_t>(area / 2);
      break;
    case PIXEL_FMT_AFBC:
    case PIXEL_FMT_LBC_2_0X:
    case PIXEL_FMT_LBC_2_5X:
    case PIXEL_FMT_LBC_1_0X:
      // For the compressed formats the plane sizes are read from the stride fields; width and
      // height play no part.
      s0 = pFrame->stride[0];
      s1 = pFrame->stride[1];
      s2 = pFrame->stride[2];
      break;
    case PIXEL_FMT_RAW_BGGR8:
    case PIXEL_FMT_RAW_GBRG8:
    case PIXEL_FMT_RAW_GRBG8:
    case PIXEL_FMT_RAW_RGGB8:
      s0 = static_cast<uint32_t>(area);
      break;
    case PIXEL_FMT_RAW_BGGR10:
    case PIXEL_FMT_RAW_GBRG10:
    case PIXEL_FMT_RAW_GRBG10:
    case PIXEL_FMT_RAW_RGGB10:
      // Ten bits per sample, packed: 1920x1080 gives 2073600 * 10 / 8 = 2592000 bytes in a single
      // plane.
      s0 = static_cast<uint32_t>(area * 10 / 8);
      break;
    case PIXEL_FMT_RAW_BGGR12:
    case PIXEL_FMT_RAW_GBRG12:
    case PIXEL_FMT_RAW_GRBG12:
    case PIXEL_FMT_RAW_RGGB12:
      // Twelve bits per sample, packed: 1920x1080 gives 3110400 bytes.
      s0 = static_cast<uint32_t>(area * 12 / 8);
      break;
    default:
      MPP_LOGE("fatal error! not support pixel format[0x%x]",
               static_cast<unsigned>(pFrame->pixelFormat));
      return FAILURE;
  }
  pSizeInfo->size[0] = s0;
  pSizeInfo->size[1] = s1;
  pSizeInfo->size[2] = s2;
  return SUCCESS;
}

ERRORTYPE copy_MPP_CHN_S(MPP_CHN_S* pDst, const MPP_CHN_S* pSrc) {
  if (pDst == nullptr || pSrc == nullptr) return FAILURE;
  *pDst = *pSrc;
  return SUCCESS;
}

// An unknown codec number is logged and becomes PT_NONE, so callers must be ready for that value.
PAYLOAD_TYPE_E map_EVIDEOCODECFORMAT_to_PAYLOAD_TYPE_E(int videoCodecFormat) {
  switch (videoCodecFormat) {
    case PARSER_VIDEO_CODEC_MJPEG: return PT_MJPEG;
    case PARSER_VIDEO_CODEC_H264: return PT_H264;
    case PARSER_VIDEO_CODEC_H265: return PT_H265;
    default:
      MPP_LOGE("fatal error! unsupported format[0x%x]", static_cast<unsigned>(videoCodecFormat));
      return PT_NONE;
  }
}

// Several parser numbers share one payload type (1, 2 and 3 give PT_MP3, 4 and 15 give PT_AAC), so
// the parser's number cannot be recovered from the result. Unknown numbers give PT_NONE.
PAYLOAD_TYPE_E map_EAUDIOCODECFORMAT_to_PAYLOAD_TYPE_E(int audioCodecFormat) {
  switch (audioCodecFormat) {
    case 1:
    case 2:
    case 3:
      return PT_MP3;
    case 4:
    case 15:
      return PT_AAC;
    default:
      MPP_LOGE("fatal error! unsupported format[0x%x]", static_cast<unsigned>(audioCodecFormat));
      return PT_NONE;
  }
}
