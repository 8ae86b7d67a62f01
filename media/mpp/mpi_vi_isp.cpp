// ISP start, stop and tuning switch of the video input API.
#include "isp/isp.h"
#include "mpp/mpi_vi.h"
#include "mpp_log.h"

// Thin wrappers over the ISP library: Run starts a device only after its init succeeded, and Stop
// halts it before the exit.
ERRORTYPE ZQ_MPI_ISP_Init(void) {
  isp_print_version();
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_ISP_Exit(void) {
  isp_media_exit();
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_ISP_Run(ISP_DEV IspDev) {
  const int r = isp_init(IspDev);
  // A raw 25 becomes an ISP module error; other failures pass unchanged.
  if (r == 25) return MPP_ERR(MOD_ID_ISP, ERR_LOWER_LAYER_25);
  if (r != 0) return r;
  return isp_run(IspDev);
}

ERRORTYPE ZQ_MPI_ISP_Stop(ISP_DEV IspDev) {
  isp_stop(IspDev);
  isp_nop_hook();
  isp_exit(IspDev);
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_ISP_SwitchIspCofig(ISP_DEV IspDev, int ModeFlag) {
  if (ModeFlag < 0 || ModeFlag > 3) {
    MPP_LOGE("Invalid ModeFlag\n");
    return FAILURE;
  }
  return isp_reset(IspDev, ModeFlag);
}
