// Audio decoder component "OMX.BirchX.audioDecoder": one decoder channel
// of the component framework around one AudioDecoder of the middle layer.
// Compressed packets come in through EmptyThisBuffer (port 0: pushed by the
// channel API, or pulled by the "ADecInput" thread from a tunnelled demux
// component); the worker "ADecComp" decodes while Executing and offers PCM
// frames to the application (get/release frame) or a tunnelled peer
// (port 1). Created by the audio decoder API through the registry.
#pragma once

#include <cstdint>

#include "audio/mm_comm_adec.h"
#include "mpp/mm_component.h"

constexpr uint32_t ADEC_PORT_INDEX_IN = 0;
constexpr uint32_t ADEC_PORT_INDEX_OUT = 1;

constexpr COMP_INDEXTYPE COMP_IndexVendorSeekToPosition = static_cast<COMP_INDEXTYPE>(0x7F002006);
constexpr COMP_INDEXTYPE COMP_IndexVendorAdecChnAttr = static_cast<COMP_INDEXTYPE>(0x7F002500);
constexpr COMP_INDEXTYPE COMP_IndexVendorAdecResetChannel = static_cast<COMP_INDEXTYPE>(0x7F002502);
constexpr COMP_INDEXTYPE COMP_IndexVendorAdecBsStatus = static_cast<COMP_INDEXTYPE>(0x7F002503);
constexpr COMP_INDEXTYPE COMP_IndexVendorAdecGetFrame = static_cast<COMP_INDEXTYPE>(0x7F00250D);
constexpr COMP_INDEXTYPE COMP_IndexVendorAdecReleaseFrame = static_cast<COMP_INDEXTYPE>(0x7F00250E);

// Bitstream status (index 0x7F002503).
typedef struct ADEC_BS_STATUS_S {
  int32_t nValidPercent;
  int32_t nFrameCount;
} ADEC_BS_STATUS_S;

// Codec format the decoder runs for a payload type; false for a payload
// the decoder does not take.
bool AudioDecPayloadToCodecFormat(int32_t payload, int32_t* format);

ERRORTYPE AudioDecComponentInit(COMP_HANDLETYPE hComponent);
