// Audio input channel component "OMX.BirchX.AIChannel": one audio input
// channel of the component framework. The device's capture thread pushes
// each processed period in (port 0); the channel keeps the frames in its
// own pool for the application (ZQ_MPI_AI_GetFrame) or forwards them to a
// tunnelled encoder (port 2) or output component (port 3). Port 1 takes
// echo-reference frames from a tunnelled output. Created by the audio
// input API through the component registry.
#pragma once

#include "audio/mm_comm_aio.h"
#include "mpp/mm_component.h"

constexpr uint32_t AI_CHN_PORT_INDEX_CAP_IN = 0;
constexpr uint32_t AI_CHN_PORT_INDEX_REF_IN = 1;
constexpr uint32_t AI_CHN_PORT_INDEX_OUT_AENC = 2;
constexpr uint32_t AI_CHN_PORT_INDEX_OUT_AO = 3;
constexpr uint32_t AI_CHN_MAX_PORTS = 4;

constexpr COMP_INDEXTYPE COMP_IndexVendorAIChnGetValidFrame = static_cast<COMP_INDEXTYPE>(0x7F002600);
constexpr COMP_INDEXTYPE COMP_IndexVendorAIChnReleaseFrame = static_cast<COMP_INDEXTYPE>(0x7F002603);
// Message that wakes the worker when a frame arrives.
constexpr int32_t AI_CHN_MSG_FRAME_AVAILABLE = 0xD00;

// Records of the get-frame and release-frame configuration calls.
typedef struct AI_FRAME_REQ_S {
  AUDIO_FRAME_S* pFrame;
  AUDIO_FRAME_S* pSecFrame;  // not used
  int32_t nMilliSec;         // get only: 0 poll, < 0 no limit, > 0 ms
} AI_FRAME_REQ_S;

ERRORTYPE AIChannel_ComponentInit(COMP_HANDLETYPE hComponent);

// Pool sizes of a channel (tests and diagnostics): nodes created and frames
// currently handed to the application; -1 without pools.
int AIChannel_GetPoolNodeCount(COMP_HANDLETYPE hComponent);
// Periods refused because the capture pool was exhausted.
int AIChannel_GetDroppedFrames(COMP_HANDLETYPE hComponent);
