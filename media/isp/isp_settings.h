// User settings of the ISP context: defaults, the setters behind the
// capture node's control events and the attribute calls, and the taking of
// the change bits by the per-frame processing. Used by the ISP thread, the
// ISP API and the context.
#pragma once

#include <cstdint>

#include "isp_ctx.h"

constexpr uint32_t ISP_CHANGE_ALL = 0xFFF;  // the bits the per-frame processing handles

// Resets the settings to their defaults (the configuration initialisation).
void isp_settings_defaults(isp_ctx_t* ctx);

void isp_s_brightness(isp_ctx_t* ctx, int32_t v);
void isp_s_contrast(isp_ctx_t* ctx, int32_t v);
void isp_s_saturation(isp_ctx_t* ctx, int32_t v);
void isp_s_hue(isp_ctx_t* ctx, int32_t v);
void isp_s_sharpness(isp_ctx_t* ctx, int32_t v);
void isp_s_wb_mode(isp_ctx_t* ctx, int32_t v);
void isp_s_wb_temperature(isp_ctx_t* ctx, int32_t v);
void isp_s_scene_mode(isp_ctx_t* ctx, int32_t v);
void isp_s_ae_metering_mode(isp_ctx_t* ctx, int32_t v);
void isp_s_focus_auto(isp_ctx_t* ctx, int32_t v);
void isp_s_auto_focus_start(isp_ctx_t* ctx);
// req: mode, then for mode 2 the window x1, y1, x2, y2.
void isp_s_af_metering_mode(isp_ctx_t* ctx, const int32_t* req);

// One control event: 0 when handled, -1 (after "Unknown ctrl.") otherwise.
int isp_ctrl_process(isp_ctx_t* ctx, uint32_t id, int32_t value);
// Attribute reads and writes behind isp_get_attr_cfg / isp_set_attr_cfg:
// 0, or -1 for a missing context or buffer and an unknown type.
int isp_attr_get(isp_ctx_t* ctx, int type, void* buf);
int isp_attr_set(isp_ctx_t* ctx, int type, const void* buf);

// The change bits raised since the last call (cleared atomically).
uint32_t isp_take_changes(isp_ctx_t* ctx);
