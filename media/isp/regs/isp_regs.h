// The register layer: the per-ISP register map `isp_regs` into the load
// buffer, the module table `isp_feature_tbl` in update order, the module
// enable bits and the table-update word. Called by the per-frame run and the
// context configuration (through isp_hardware_update, declared with the
// module configuration) and by the tests of the load buffer.
#pragma once

#include <cstdint>

#include "isp_module_cfg.h"

constexpr int ISP_REG_SLOTS = 156;
constexpr int ISP_FEATURE_COUNT = 31;

// Byte offsets in the load buffer.
constexpr uint32_t ISP_LOAD_LINEAR = 4096, ISP_LOAD_LINEAR_STAGE = 5632, ISP_LOAD_WDR = 7168,
                   ISP_LOAD_LSC = 23552, ISP_LOAD_D3D = 25600, ISP_LOAD_PLTM = 26112, ISP_LOAD_MSC = 27648,
                   ISP_LOAD_SATU = 31552, ISP_LOAD_DRC = 32064, ISP_LOAD_GAMMA = 32576, ISP_LOAD_CEM = 38720;

// One pointer per register word or table of the load buffer, per ISP.
extern uint32_t* isp_regs[2][ISP_REG_SLOTS];

struct isp_feature {
  uint32_t flag;
  char name[32];
  void (*update)(isp_module_cfg* cfg, uint32_t flag);
  void (*enable)(isp_module_cfg* cfg, int on);
};
extern const isp_feature isp_feature_tbl[ISP_FEATURE_COUNT];

// Set or clear bits of the module enable word 0x1A0 and their side bits.
void isp_module_enable(int isp_id, uint32_t bits);
void isp_module_disable(int isp_id, uint32_t bits);
void isp_config_saturation(isp_module_cfg* cfg);

// The register slot of a register offset (or table offset), -1 if none.
int isp_reg_slot(uint32_t offset);
