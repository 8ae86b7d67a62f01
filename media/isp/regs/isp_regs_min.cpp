// The register layer and frame-processing steps as far as the per-frame run
// needs them today: the register map of the load buffer, the table-update
// word and the binding of the statistics. The module updates, the decode of
// each statistics block and the processing steps fill in these entry points.
#include <cstring>

#include "isp_ctx.h"
#include "isp_module_cfg.h"

namespace {

uint8_t* g_load[2] = {nullptr, nullptr};

uint32_t* reg(int isp_id, uint32_t off) {
  if (isp_id < 0 || isp_id > 1 || g_load[isp_id] == nullptr) return nullptr;
  return reinterpret_cast<uint32_t*>(g_load[isp_id] + off);
}

}  // namespace

void isp_map_reg_addr(int isp_id, uint8_t* load_buffer) {
  if (isp_id >= 0 && isp_id <= 1) g_load[isp_id] = load_buffer;
}

void isp_update_table(int isp_id, uint32_t flags) {
  uint32_t* w = reg(isp_id, 0x020);
  if (w == nullptr) return;
  uint32_t v = *w & ((1u << 0) | (1u << 12));  // bits 0 and 12 stay as they are
  v |= flags & 0xFFEu;                           // bits 1..11
  if (flags & 0x2) v |= 1u << 13;                // bit 13 mirrors bit 1
  *w = v;
}

void isp_hardware_update(isp_module_cfg* cfg) {
  if (cfg == nullptr) return;
  // Every table is reloaded by the hardware on each load.
  isp_update_table(cfg->isp_id, 0xFFFF);
  cfg->table_update = 0;
}

int isp_stats_decode(isp_ctx_t* ctx, const void* stats) {
  (void)stats;
  // Binding, always last: the algorithms read the decoded records.
  uint8_t* block = ctx->stats_block;
  ctx->ae.input = block + 8;
  ctx->gtm.input = block + 8;
  ctx->awb.input = block + 8 + 7172;
  ctx->af.input = block + 8 + 7172 + 32768 + 4;
  ctx->afs.input = block + 8 + 7172 + 32768 + 4 + 30720;
  ctx->pltm.input = block + 8 + 7172 + 32768 + 4 + 30720 + 520;
  return 0;
}

void isp_apply_changes(isp_ctx_t*) {}
void config_gamma(isp_ctx_t*) {}
void config_digital_gain(isp_ctx_t*, int32_t) {}
void config_wdr(isp_ctx_t*, int) {}
void config_motion(isp_ctx_t*) {}
void config_lsc_table(isp_ctx_t*, int) {}
void config_msc_table(isp_ctx_t*, int) {}
void config_color_matrix(isp_ctx_t*) {}
