// The frame-processing steps as far as the per-frame run needs them today:
// each keeps the module configuration as it is. The per-frame processing
// replaces these entry points.
#include "isp_ctx.h"
#include "isp_module_cfg.h"

void isp_apply_changes(isp_ctx_t*) {}
void config_gamma(isp_ctx_t*) {}
void config_digital_gain(isp_ctx_t*, int32_t) {}
void config_wdr(isp_ctx_t*, int) {}
void config_motion(isp_ctx_t*) {}
void config_lsc_table(isp_ctx_t*, int) {}
void config_msc_table(isp_ctx_t*, int) {}
void config_color_matrix(isp_ctx_t*) {}
void config_afs_step(isp_ctx_t*) {}
void config_lens_center(isp_ctx_t*) {}
