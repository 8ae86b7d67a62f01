// How the media modules plug into the system layer. Each module that the
// system layer starts and stops fills its slot with its own functions (the
// video input and ISP init/exit, each channel manager's construct and
// destruct), and each module with channels gives the lookup of a channel's
// component by module number. Modules call these from their own set-up
// before ZQ_MPI_SYS_Init, tests to put stand-ins in place; a slot without
// functions is skipped (the module is not part of the build).
#pragma once

#include "mpp/mpi_sys.h"

// Slots in the order in which ZQ_MPI_SYS_Init runs them.
typedef enum MPP_SYS_MODULE_E {
  SYS_MODULE_VI = 0,     // ZQ_MPI_VI_Init / ZQ_MPI_VI_Exit
  SYS_MODULE_ISP,        // ZQ_MPI_ISP_Init / ZQ_MPI_ISP_Exit
  SYS_MODULE_DEMUX,      // DEMUX_Construct / DEMUX_Destruct
  SYS_MODULE_ADEC,       // ADEC_Construct / ADEC_Destruct
  SYS_MODULE_AENC,       // AENC_Construct / AENC_Destruct
  SYS_MODULE_AUDIO_HW,   // audioHw_Construct / audioHw_Destruct
  SYS_MODULE_CLOCK,      // CLOCK_Construct / CLOCK_Destruct
  SYS_MODULE_VENC,       // VENC_Construct / VENC_Destruct
  SYS_MODULE_RGN,        // RegionManager_Construct / RegionManager_Destruct
  SYS_MODULE_COUNT
} MPP_SYS_MODULE_E;

typedef struct MPP_SYS_MODULE_OPS_S {
  ERRORTYPE (*init)(void);  // 0 on success
  ERRORTYPE (*exit)(void);  // 0 on success
} MPP_SYS_MODULE_OPS_S;

// Component of channel `pChn` of one module, or NULL when it does not exist.
typedef COMP_HANDLETYPE (*MPP_SYS_GETCOMP_FUNC)(const MPP_CHN_S* pChn);

// Sets (NULL: clears) a slot; -1 for a slot out of range.
int SYS_SetModuleOps(MPP_SYS_MODULE_E slot, const MPP_SYS_MODULE_OPS_S* pOps);
// Sets (NULL: clears) the component lookup of a module number (VENC, VI,
// AI, AO, AENC, ADEC, DEMUX, CLOCK); -1 for any other module.
int SYS_SetCompLookup(MPP_MODULE_ID modId, MPP_SYS_GETCOMP_FUNC getComp);

// The stored configuration record (diagnostics and tests).
void SYS_GetConf(MPP_SYS_CONF_S* pConf);
