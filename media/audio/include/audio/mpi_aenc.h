// Audio encoder API: the ZQ_MPI_AENC_ functions over up to 32 encoder
// channels, each one "OMX.BirchX.audioEncoder" component. The application
// creates a channel, starts it, feeds PCM frames with SendFrame (or binds
// an audio input channel to it) and takes encoded packets with GetStream /
// ReleaseStream. Called by the application's media services.
#pragma once

#include "audio/mm_comm_aenc.h"
#include "audio/mm_comm_aio.h"
#include "mpp/mm_component.h"

constexpr int AENC_MAX_CHN_NUM = 32;

// Puts the encoder into the component registry and the system layer
// (AENC_Construct/AENC_Destruct as its channel-manager step, the channel
// lookup used by ZQ_MPI_SYS_Bind). Called once at start-up, before
// ZQ_MPI_SYS_Init.
void AENC_RegisterSysModule(void);

ERRORTYPE AENC_Construct(void);
ERRORTYPE AENC_Destruct(void);
// Component of the channel named by pChn->ChnId, or NULL.
COMP_HANDLETYPE AENC_GetComp(const MPP_CHN_S* pChn);

ERRORTYPE ZQ_MPI_AENC_CreateChn(int AeChn, const AENC_CHN_ATTR_S* pAttr);
ERRORTYPE ZQ_MPI_AENC_DestroyChn(int AeChn);
ERRORTYPE ZQ_MPI_AENC_StartRecvPcm(int AeChn);
ERRORTYPE ZQ_MPI_AENC_StopRecvPcm(int AeChn);
ERRORTYPE ZQ_MPI_AENC_SendFrame(int AeChn, AUDIO_FRAME_S* pFrame);
// nMilliSec: -1 blocks, 0 polls, n > 0 waits up to n ms.
ERRORTYPE ZQ_MPI_AENC_GetStream(int AeChn, AUDIO_STREAM_S* pStream, int nMilliSec);
ERRORTYPE ZQ_MPI_AENC_ReleaseStream(int AeChn, AUDIO_STREAM_S* pStream);
