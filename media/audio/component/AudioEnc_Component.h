// Audio encoder component "OMX.BirchX.audioEncoder": one encoder channel
// of the component framework around one audio encoder library instance.
// PCM frames come in through EmptyThisBuffer (port 0: from the channel API
// or a tunnelled audio input channel) and go into the library's ring; the
// worker "AEncComp" encodes while Executing and publishes each frame to the
// application (ready list, condition, pollable pipe) or to a tunnelled
// peer (port 1). Created by the audio encoder API through the registry.
#pragma once

#include <cstdint>

#include "audio/mm_comm_aenc.h"
#include "mpp/mm_component.h"

constexpr uint32_t AENC_PORT_INDEX_IN = 0;
constexpr uint32_t AENC_PORT_INDEX_OUT = 1;

constexpr COMP_INDEXTYPE COMP_IndexVendorAencChnAttr = static_cast<COMP_INDEXTYPE>(0x7F002200);
constexpr COMP_INDEXTYPE COMP_IndexVendorAencGetStream = static_cast<COMP_INDEXTYPE>(0x7F002204);
constexpr COMP_INDEXTYPE COMP_IndexVendorAencReleaseStream = static_cast<COMP_INDEXTYPE>(0x7F002205);

// Record of the get-stream configuration call.
typedef struct AENC_STREAM_REQ_S {
  AUDIO_STREAM_S* pStream;
  int32_t nMilliSec;  // -1 no limit, 0 poll, > 0 ms
} AENC_STREAM_REQ_S;

// The encoded frame a tunnel peer receives in tunnelBuffer and hands back
// through FillThisBuffer.
typedef struct AENC_OUT_FRAME_S {
  int32_t mKind;  // always 2
  int32_t mId;    // the library's slot index
  uint32_t mLen;
  uint64_t mTimeStamp;  // us
  void* pData;          // into the library's slot
  uint32_t mLen2;       // mLen again
  int32_t mReserved[4];
} AENC_OUT_FRAME_S;

ERRORTYPE AudioEncComponentInit(COMP_HANDLETYPE hComponent);

// Diagnostics and tests: the read end of the channel's notification pipe
// (readable exactly while encoded frames wait), and the PCM the channel
// had to drop because its ring was full (bytes, frames). -1 / false
// without a component.
int AudioEnc_GetPipeReadFd(COMP_HANDLETYPE hComponent);
bool AudioEnc_GetDiscarded(COMP_HANDLETYPE hComponent, int64_t* pBytes, int64_t* pFrames);
