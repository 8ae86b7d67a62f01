// Pure helpers over the shared media records: plane sizes of a frame, the
// channel-address copy and the maps from the parser library's codec
// numbering to payload types. No state, no locking; callable from any
// module.
#pragma once

#include "mpp/mm_common.h"
#include "mpp/mm_comm_video.h"

// The parser library's codec numbering.
enum {
  PARSER_VIDEO_CODEC_MJPEG = 257,
  PARSER_VIDEO_CODEC_H264 = 277,
  PARSER_VIDEO_CODEC_H265 = 278,
};

// Plane sizes of `pFrame` into `pSizeInfo`; 0, or -1 (with an error line)
// for a missing record or a format without a size rule.
ERRORTYPE getVideoFrameBufferSizeInfo(const VIDEO_FRAME_INFO_S* pFrame,
                                      VIDEO_FRAME_BUFFER_SIZE_INFO_S* pSizeInfo);

ERRORTYPE copy_MPP_CHN_S(MPP_CHN_S* pDst, const MPP_CHN_S* pSrc);

// Unknown values log an error and give PT_NONE.
PAYLOAD_TYPE_E map_EVIDEOCODECFORMAT_to_PAYLOAD_TYPE_E(int videoCodecFormat);
PAYLOAD_TYPE_E map_EAUDIOCODECFORMAT_to_PAYLOAD_TYPE_E(int audioCodecFormat);
