// System layer: configuration, initialisation and exit of the whole media
// platform (capture layer, ISP, video-engine preparation, ION, the channel
// managers of every module) and the binding of channels of different
// modules into tunnels. Called by the application's media services, which
// serialise SetConf, Init and Exit.
#pragma once

#include <cstdint>

#include "mpp/mm_common.h"
#include "mpp/mm_component.h"

typedef struct MPP_SYS_CONF_S {
  uint32_t alignWidth;    // the application passes 32
  char tempDirPath[256];  // NUL-terminated; empty is stored as "/tmp"
} MPP_SYS_CONF_S;

// 0, 0xA0028003 (NULL), 0xA0028009 (initialised).
ERRORTYPE ZQ_MPI_SYS_SetConf(const MPP_SYS_CONF_S* pSysConf);
// 0, 0xA0028010 (not configured), -1, or a channel manager's result.
ERRORTYPE ZQ_MPI_SYS_Init(void);
ERRORTYPE ZQ_MPI_SYS_Exit(void);
// 0, 0xA0028003 (NULL), -1, or the tunnel set-up's result.
ERRORTYPE ZQ_MPI_SYS_Bind(const MPP_CHN_S* pSrcChn, const MPP_CHN_S* pDestChn);
ERRORTYPE ZQ_MPI_SYS_UnBind(const MPP_CHN_S* pSrcChn, const MPP_CHN_S* pDestChn);

// Component of a channel; *pComp is left untouched for an unknown module
// (callers preset it to NULL) and set to NULL for a missing channel.
void SYS_GetComp(const MPP_CHN_S* pChn, COMP_HANDLETYPE* pComp);
// Ports of a bind; the outputs stay untouched where no port can be found.
void SYS_DecideBindPortIndex(const MPP_CHN_S* pSrcChn, const MPP_CHN_S* pDestChn,
                             uint32_t* pOutputPort, uint32_t* pInputPort);
