// Clock channel layer: the channel manager and the ZQ_MPI_CLOCK_ functions
// over "OMX.BirchX.clock" components, which give playback components a media
// time line. The system layer constructs the manager and finds a channel's
// component when the application binds CLOCK -> DEMUX or CLOCK -> AO.
#pragma once

#include <cstdint>

#include "mpp/mm_common.h"
#include "mpp/mm_component.h"

constexpr int CLOCK_MAX_CHN_NUM = 16;

typedef struct CLOCK_CHN_ATTR_S {
  uint32_t nWaitMask;  // clients the clock waits for before it starts
  uint32_t nReserved;
} CLOCK_CHN_ATTR_S;

ERRORTYPE CLOCK_Construct(void);
ERRORTYPE CLOCK_Destruct(void);
COMP_HANDLETYPE CLOCK_GetComp(const MPP_CHN_S* pChn);
// Hands CLOCK_Construct/Destruct and CLOCK_GetComp to the system layer.
void CLOCK_RegisterSysModule(void);

ERRORTYPE ZQ_MPI_CLOCK_CreateChn(int clockChn, const CLOCK_CHN_ATTR_S* pAttr);
ERRORTYPE ZQ_MPI_CLOCK_DestroyChn(int clockChn);
ERRORTYPE ZQ_MPI_CLOCK_Start(int clockChn);
ERRORTYPE ZQ_MPI_CLOCK_Stop(int clockChn);
