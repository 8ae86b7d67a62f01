// Audio output API: the ZQ_MPI_AO_ functions. Device calls go straight to
// the audio device layer; channel calls manage up to 16 output channels per
// device, each one "OMX.BirchX.AOChannel" component that plays the PCM
// frames sent with ZQ_MPI_AO_SendFrame and gives each one back, once
// written, through the channel's event 6 (MPP_EVENT_RELEASE_AUDIO_BUFFER,
// event data: the component's copy of the AUDIO_FRAME_S, whose mId and
// mpAddr name the sender's buffer), and reports the end of a stream the
// application announced with ZQ_MPI_AO_SetStreamEof through event 256
// (MPP_EVENT_NOTIFY_EOF, no event data). Called by the application's audio
// player and talk-back.
#pragma once

#include "audio/mm_comm_aio.h"
#include "mpp/mm_common.h"

constexpr int AO_DEV_MAX = 2;
constexpr int AO_CHN_MAX = 16;

// Puts the output side into the system layer and the component registry:
// the "OMX.BirchX.AOChannel" init function, audioHw_Construct/Destruct as the
// system layer's audio device step and the AO channel lookup used by
// ZQ_MPI_SYS_Bind. Called once at start-up, before ZQ_MPI_SYS_Init.
void AO_RegisterSysModule(void);

ERRORTYPE ZQ_MPI_AO_SetPubAttr(int AudioDevId, const AIO_ATTR_S* pstAttr);
ERRORTYPE ZQ_MPI_AO_Enable(int AudioDevId);
ERRORTYPE ZQ_MPI_AO_Disable(int AudioDevId, int bClosePcm);
ERRORTYPE ZQ_MPI_AO_SetDevVolume(int AudioDevId, int s32Volume);
ERRORTYPE ZQ_MPI_AO_GetDevVolume(int AudioDevId, int* ps32Volume);

ERRORTYPE ZQ_MPI_AO_EnableChn(int AudioDevId, int AoChn);
ERRORTYPE ZQ_MPI_AO_DisableChn(int AudioDevId, int AoChn, int bClosePcm);
ERRORTYPE ZQ_MPI_AO_RegisterCallback(int AudioDevId, int AoChn, const MPP_CALLBACK_INFO_S* pCallback);
ERRORTYPE ZQ_MPI_AO_StartChn(int AudioDevId, int AoChn);
ERRORTYPE ZQ_MPI_AO_StopChn(int AudioDevId, int AoChn);
// The samples at pstData->mpAddr must stay valid until event 6 reports the
// frame; s32MilliSec is not used.
ERRORTYPE ZQ_MPI_AO_SendFrame(int AudioDevId, int AoChn, AUDIO_FRAME_S* pstData, int s32MilliSec);
// The end of the stream on a running channel: once the channel has written
// every frame queued so far, it lets the playback device play out what it
// holds (bDrainFlag 1; 0 skips that wait) and then reports event 256. Frames
// sent afterwards play as usual. bEofFlag 0 withdraws an end not yet
// reported. Stopping or disabling the channel drops a pending end.
ERRORTYPE ZQ_MPI_AO_SetStreamEof(int AudioDevId, int AoChn, int bEofFlag, int bDrainFlag);
