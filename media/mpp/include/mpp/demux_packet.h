// DemuxPacket: one packet of the demux component as it travels in a buffer
// header's tunnelBuffer. A consumer that offers its own buffers (the audio
// decoder) fills in the media type, the two buffers and their sizes and
// reads back the length, the needed length and the time stamp.
#pragma once

#include <cstdint>

typedef struct DemuxPacket {
  int32_t nMediaType;  // 1 video, 2 audio, 3 subtitle
  int32_t nId;
  int32_t nLength;     // bytes delivered; -1 nothing delivered
  int32_t nNeedLen;    // what a consumer must offer
  int64_t nTimeStamp;  // us
  int32_t nFlags;
  uint8_t* pBuf0;
  uint8_t* pBuf1;
  int32_t nReserved0;
  int32_t nBufSize0;
  int32_t nBufSize1;
  int32_t nReserved1;
  int32_t bKeyFrame;
  int32_t nReserved2[5];
  int32_t nPassOn[2];
  int32_t nReserved3;
  int64_t nDuration;
} DemuxPacket;
