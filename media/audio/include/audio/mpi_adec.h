// Audio decoder API: the ZQ_MPI_ADEC_ functions over up to 32 decoder
// channels, each one "OMX.BirchX.audioDecoder" component. The application
// creates a channel, starts it, binds a demux channel to it (or pushes
// packets through the component's EmptyThisBuffer), takes PCM frames with GetFrame / ReleaseFrame and announces the
// end of its input with SetStreamEof; it then gets event 256 once the last
// frame is decoded. Called by the application's audio player.
#pragma once

#include "audio/mm_comm_adec.h"
#include "audio/mm_comm_aenc.h"
#include "audio/mm_comm_aio.h"
#include "mpp/mm_component.h"

constexpr int ADEC_MAX_CHN_NUM = 32;

// Puts the decoder into the component registry and the system layer.
// Called once at start-up, before ZQ_MPI_SYS_Init.
void ADEC_RegisterSysModule(void);

ERRORTYPE ADEC_Construct(void);
ERRORTYPE ADEC_Destruct(void);
COMP_HANDLETYPE ADEC_GetComp(const MPP_CHN_S* pChn);

ERRORTYPE ZQ_MPI_ADEC_CreateChn(int AdChn, const ADEC_CHN_ATTR_S* pAttr);
ERRORTYPE ZQ_MPI_ADEC_DestroyChn(int AdChn);
ERRORTYPE ZQ_MPI_ADEC_RegisterCallback(int AdChn, MPP_CALLBACK_INFO_S* pCallback);
ERRORTYPE ZQ_MPI_ADEC_SetStreamEof(int AdChn, int bEofFlag);
ERRORTYPE ZQ_MPI_ADEC_StartRecvStream(int AdChn);
ERRORTYPE ZQ_MPI_ADEC_StopRecvStream(int AdChn);
// nMilliSec: -1 blocks, 0 polls, n > 0 waits up to n ms.
ERRORTYPE ZQ_MPI_ADEC_GetFrame(int AdChn, AUDIO_FRAME_S* pFrame, int nMilliSec);
ERRORTYPE ZQ_MPI_ADEC_ReleaseFrame(int AdChn, AUDIO_FRAME_S* pFrame);
