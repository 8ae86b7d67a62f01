// Video input API: capture devices (VIPPs 0..3) and their virtual channels
// (0..3 per VIPP), frame take and give-back for the application, and the
// ISP start, stop and tuning switch. Called by the application's capture
// service; ZQ_MPI_VI_Init/Exit and ZQ_MPI_ISP_Init/Exit by the system layer.
#pragma once

#include "mpp/mm_comm_video.h"
#include "mpp/mm_common.h"
#include "mpp/vi_hw.h"

typedef int VI_DEV;
typedef int VI_CHN;
typedef int ISP_DEV;

ERRORTYPE ZQ_MPI_VI_Init(void);
ERRORTYPE ZQ_MPI_VI_Exit(void);

ERRORTYPE ZQ_MPI_VI_CreateVipp(VI_DEV ViDev);
ERRORTYPE ZQ_MPI_VI_DestoryVipp(VI_DEV ViDev);
ERRORTYPE ZQ_MPI_VI_SetVippAttr(VI_DEV ViDev, const VI_ATTR_S* pAttr);
ERRORTYPE ZQ_MPI_VI_EnableVipp(VI_DEV ViDev);
ERRORTYPE ZQ_MPI_VI_DisableVipp(VI_DEV ViDev);
ERRORTYPE ZQ_MPI_VI_SetVippMirror(VI_DEV ViDev, int Value);
ERRORTYPE ZQ_MPI_VI_SetVippFlip(VI_DEV ViDev, int Value);

ERRORTYPE ZQ_MPI_VI_CreateVirChn(VI_DEV ViDev, VI_CHN ViVirChn);
ERRORTYPE ZQ_MPI_VI_DestoryVirChn(VI_DEV ViDev, VI_CHN ViVirChn);
ERRORTYPE ZQ_MPI_VI_EnableVirChn(VI_DEV ViDev, VI_CHN ViVirChn);
ERRORTYPE ZQ_MPI_VI_DisableVirChn(VI_DEV ViDev, VI_CHN ViVirChn);
// 0 and a copy of the oldest queued frame; -1 when none came in time
// (nMilliSec < 0 no limit, 0 no wait); 0xA0108009 in tunnel mode.
ERRORTYPE ZQ_MPI_VI_GetFrame(VI_DEV ViDev, VI_CHN ViVirChn, VIDEO_FRAME_INFO_S* pFrameInfo,
                             int nMilliSec);
// 0; 0xA0108003 for a frame that is not lent by this channel (nothing is
// changed); 0xA0108009 in tunnel mode.
ERRORTYPE ZQ_MPI_VI_ReleaseFrame(VI_DEV ViDev, VI_CHN ViVirChn, VIDEO_FRAME_INFO_S* pFrameInfo);

// Component of a virtual channel (system layer lookup), NULL when absent.
COMP_HANDLETYPE VI_GetComp(const MPP_CHN_S* pChn);

ERRORTYPE ZQ_MPI_ISP_Init(void);
ERRORTYPE ZQ_MPI_ISP_Exit(void);
ERRORTYPE ZQ_MPI_ISP_Run(ISP_DEV IspDev);
ERRORTYPE ZQ_MPI_ISP_Stop(ISP_DEV IspDev);
ERRORTYPE ZQ_MPI_ISP_SwitchIspCofig(ISP_DEV IspDev, int ModeFlag);
