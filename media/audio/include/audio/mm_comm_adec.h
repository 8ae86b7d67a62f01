// Records of the audio decoder channels: the channel attributes
// ADEC_CHN_ATTR_S and the request records of the get-frame call. Filled by
// the application, the audio decoder API and its component.
#pragma once

#include <cstdint>

#include "audio/mm_comm_aio.h"

typedef struct ADEC_CHN_ATTR_S {
  int32_t mType;           // PAYLOAD_TYPE_E: 8, 19, 20, 21, 37, 43, 49
  int32_t mSampleRate;     // Hz; overwritten with the stream's after the first frame
  int32_t mChannels;
  int32_t mReserved0;
  int32_t mBitsPerSample;
  int32_t mReserved1;
} ADEC_CHN_ATTR_S;

// Get-frame request (config index 0x7F00250D).
typedef struct ADEC_FRAME_REQ_S {
  AUDIO_FRAME_S* pFrame;
  int32_t nMilliSec;  // -1 no limit, 0 poll, > 0 ms
} ADEC_FRAME_REQ_S;

// Stream input of a non-tunnelled channel: the appBuffer of EmptyThisBuffer.
typedef struct ADEC_STREAM_REQ_S {
  const struct AUDIO_STREAM_S* pStream;
  int32_t nMilliSec;  // -1 no limit, 0 no wait, > 0 ms per try
} ADEC_STREAM_REQ_S;
