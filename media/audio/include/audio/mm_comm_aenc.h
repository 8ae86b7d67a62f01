// Records of the audio encoder channels: the channel attributes
// AENC_CHN_ATTR_S and one encoded packet AUDIO_STREAM_S. Filled by the
// application and the audio encoder API and component.
#pragma once

#include <cstdint>

typedef struct AENC_CHN_ATTR_S {
  int32_t mType;           // PAYLOAD_TYPE_E: 19, 20, 21, 23, 37, 41, 43
  int32_t mSampleRate;     // Hz
  int32_t mChannels;
  int32_t mBitRate;        // bit/s (MP3)
  int32_t mBitsPerSample;
  int32_t mAttachAdts;     // AAC: non-zero ADTS frames, 0 raw frames
  int32_t mPcmBufSize;     // bytes of the encoder's PCM ring; 0 = 65536
  int32_t mOutFrameCount;  // depth of the encoder's output FIFO; 0 = 64
} AENC_CHN_ATTR_S;

typedef struct AUDIO_STREAM_S {
  uint8_t* pStream;     // owned by the encoder until released
  uint32_t mLen;        // bytes
  uint64_t mTimeStamp;  // us
  int32_t mId;
} AUDIO_STREAM_S;
