// Audio input API: the ZQ_MPI_AI_ functions over the two AIO devices of the
// audio device layer and up to 16 input channels per device, each channel
// one "OMX.BirchX.AIChannel" component. Called by the application's media
// services.
#pragma once

#include "audio/mm_comm_aio.h"
#include "mpp/mm_common.h"

constexpr int AI_DEV_MAX = 2;
constexpr int AI_CHN_MAX = 16;

// Puts the audio modules into the system layer and the component registry:
// the "OMX.BirchX.AIChannel" init function, audioHw_Construct/Destruct as
// the system layer's audio device step, and the AI channel lookup used by
// ZQ_MPI_SYS_Bind. Called once at start-up, before ZQ_MPI_SYS_Init (and
// before the first ZQ_MPI_AI_CreateChn).
void AI_RegisterSysModule(void);

ERRORTYPE ZQ_MPI_AI_SetPubAttr(int AudioDevId, const AIO_ATTR_S* pstAttr);
ERRORTYPE ZQ_MPI_AI_Enable(int AudioDevId);
ERRORTYPE ZQ_MPI_AI_Disable(int AudioDevId);
ERRORTYPE ZQ_MPI_AI_SetDevVolume(int AudioDevId, int s32VolumeDb);
ERRORTYPE ZQ_MPI_AI_GetDevVolume(int AudioDevId, int* ps32VolumeDb);
ERRORTYPE ZQ_MPI_AI_CreateChn(int AudioDevId, int AiChn);
ERRORTYPE ZQ_MPI_AI_DestroyChn(int AudioDevId, int AiChn);
ERRORTYPE ZQ_MPI_AI_EnableChn(int AudioDevId, int AiChn);
ERRORTYPE ZQ_MPI_AI_DisableChn(int AudioDevId, int AiChn);
ERRORTYPE ZQ_MPI_AI_ResetChn(int AudioDevId, int AiChn);
ERRORTYPE ZQ_MPI_AI_GetFrame(int AudioDevId, int AiChn, AUDIO_FRAME_S* pstFrm,
                             AUDIO_FRAME_S* pstAecFrm, int s32MilliSec);
ERRORTYPE ZQ_MPI_AI_ReleaseFrame(int AudioDevId, int AiChn, AUDIO_FRAME_S* pstFrm,
                                 AUDIO_FRAME_S* pstAecFrm);
