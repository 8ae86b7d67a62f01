// Audio records shared by the whole audio pipeline: the device attributes
// AIO_ATTR_S (with the capture gain-stage record) and one PCM frame
// AUDIO_FRAME_S. Filled by the application, the audio device layer, the
// audio channel components and the encoder/decoder paths.
#pragma once

#include <cstdint>

// Gain-stage record: the last 13 words of AIO_ATTR_S.
typedef struct AUDIO_GAIN_STAGE_S {
  float mRefLevel;       // must not be negative; stored and logged only
  int32_t mFrameSamples;  // stored and logged only
  int32_t mSampleBytes;   // stored only
  int32_t mLevel;         // exponent of the gain scale (1.13 ^ level)
  int32_t mChnNum;        // stored and logged only
  int32_t mReserved0;
  float mGain[6];  // written by the stage's initialisation
  int32_t mReserved1;
} AUDIO_GAIN_STAGE_S;

typedef struct AIO_ATTR_S {
  int32_t mSampleRate;
  int32_t mBitWidth;  // 0 = 8 bits, 1 = 16, 2 = 24, 3 = 32
  int32_t mReserved0;
  int32_t mSoundMode;  // 0 mono, 1 stereo
  int32_t mReserved1[3];
  int32_t mChnCnt;
  int32_t mReserved2;
  int32_t mAoCardType;  // playback only
  int32_t mAecEnable;   // capture only
  int32_t mAecDelay;    // capture only, ms
  int32_t mAnsEnable;
  int32_t mAnsPolicy;
  int32_t mGainEnable;
  AUDIO_GAIN_STAGE_S mGainStage;
} AIO_ATTR_S;

static_assert(sizeof(AUDIO_GAIN_STAGE_S) == 13 * 4, "gain-stage record is 13 words");

typedef struct AUDIO_FRAME_S {
  int32_t mSampleRate;  // 0 in captured frames
  int32_t mBitWidth;
  int32_t mSoundMode;
  void* mpAddr;  // interleaved PCM
  uint64_t mPts;  // us
  int32_t mReserved0;
  uint32_t mLen;  // bytes
  int32_t mId;    // index of the holding buffer in its owner's pool
  int32_t mReserved1;
  uint64_t mCapturePts;  // us, monotonic clock
} AUDIO_FRAME_S;
