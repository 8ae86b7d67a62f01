// Audio device layer: the two AIO devices of the board (device 0 the codec
// card, device 1 the digital-audio interface card), each a capture side
// (AI) and a playback side (AO). Keeps each side's attributes, opens the
// PCMs through the ALSA interface, keeps the lists of audio input/output
// channels, runs the capture thread (echo cancellation, noise suppression,
// gain) and writes playback data. Called by the system layer (construct,
// destruct), the audio input/output APIs and the channel components.
#pragma once

#include "audio/alsa_interface.h"
#include "audio/audio_list.h"
#include "audio/mm_comm_aio.h"
#include "mpp/mm_common.h"
#include "mpp/mm_component.h"
#include "mpp/tsemaphore.h"


// One audio input channel; allocated by the audio input API.
typedef struct AI_CHANNEL_S {
  int32_t mDevId;
  int32_t mChnId;
  COMP_COMPONENTTYPE* mpComp;
  brx_sem_t mSemCompCmd;
  AudioListHead mList;
} AI_CHANNEL_S;

// One audio output channel: the output API's record (this layer uses its
// channel number, component handle and list link). It holds no device
// number: the channel's events always name device 0.
typedef struct AO_CHANNEL_S {
  int32_t mChnId;
  COMP_COMPONENTTYPE* mpComp;  // the channel's AOChannel component; NULL once freed
  brx_sem_t mSemCompCmd;       // raised when the component completes a state command
  MPP_CALLBACK_INFO_S mCallbackInfo;  // the application's event-6 callback and cookie
  AudioListHead mList;
} AO_CHANNEL_S;

constexpr int AIO_DEV_MAX = 2;

ERRORTYPE audioHw_Construct(void);
ERRORTYPE audioHw_Destruct(void);

ERRORTYPE audioHw_AI_SetPubAttr(int dev, const AIO_ATTR_S* attr);
ERRORTYPE audioHw_AI_Enable(int dev);
ERRORTYPE audioHw_AI_Disable(int dev);
int audioHw_AI_IsEnabled(int dev);
ERRORTYPE audioHw_AI_GetPcmConfig(int dev, PCM_CONFIG_S** out);
ERRORTYPE audioHw_AI_GetAIOAttr(int dev, AIO_ATTR_S** out);
ERRORTYPE audioHw_AI_SetVolume(int dev, int value);
ERRORTYPE audioHw_AI_GetVolume(int dev, int* value);
ERRORTYPE audioHw_AI_LockChnList(int dev);
ERRORTYPE audioHw_AI_UnlockChnList(int dev);
ERRORTYPE audioHw_AI_SearchChn_l(int dev, int chn, AI_CHANNEL_S** out);
ERRORTYPE audioHw_AI_SearchChn(int dev, int chn, AI_CHANNEL_S** out);
ERRORTYPE audioHw_AI_AddChn(int dev, AI_CHANNEL_S* chn);
ERRORTYPE audioHw_AI_RemoveChn(int dev, AI_CHANNEL_S* chn);
COMP_COMPONENTTYPE* audioHw_AI_GetChnComp(const MPP_CHN_S* chn);

ERRORTYPE AudioHw_AO_SetPubAttr(int dev, const AIO_ATTR_S* attr);
ERRORTYPE audioHw_AO_Enable(int dev);
ERRORTYPE audioHw_AO_Disable(int dev, int closePcm);
int audioHw_AO_IsAttrSet(int dev);
int audioHw_AO_IsEnabled(int dev);
ERRORTYPE audioHw_AO_SetVolume(int dev, int value);
ERRORTYPE audioHw_AO_GetVolume(int dev, int* value);
// (enabled) The playback PCM's configuration (period and rate for the
// channel component's pacing after a failed write).
ERRORTYPE audioHw_AO_GetPcmConfig(int dev, PCM_CONFIG_S** out);
ERRORTYPE audioHw_AO_FillPcmRingBuf(int dev, const void* data, int bytes);
ERRORTYPE audioHw_AO_DrainPcm(int dev);
ERRORTYPE audioHw_AO_LockChnList(int dev);
ERRORTYPE audioHw_AO_UnlockChnList(int dev);
ERRORTYPE audioHw_AO_SearchChn_l(int dev, int chn, AO_CHANNEL_S** out);
ERRORTYPE audioHw_AO_SearchChn(int dev, int chn, AO_CHANNEL_S** out);
ERRORTYPE audioHw_AO_AddChn(int dev, AO_CHANNEL_S* chn);
ERRORTYPE audioHw_AO_RemoveChn(int dev, AO_CHANNEL_S* chn);
COMP_COMPONENTTYPE* audioHw_AO_GetChnComp(const MPP_CHN_S* chn);

// Gain stage of the capture chain.
int aiAgcInit(AUDIO_GAIN_STAGE_S* stage, int frameSamples, int sampleBytes, int level,
              float refLevel, int chnNum);
int aiAgcProcess(const AUDIO_GAIN_STAGE_S* stage, const int16_t* in, int16_t* out, int samples);
