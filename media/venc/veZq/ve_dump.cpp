// IC version and register dumps over the register window, for the encoder
// API and the codec devices.
#include "veZq.h"
#include "venc/venc_log.h"

namespace {

// Reads engine registers through the mapped window, to identify the IC and to log register blocks
// for debugging. The print functions pass the window base and the offset of their block to
// dump_block, which logs four 32-bit registers per line. A null base is accepted and ends each
// exported function early.
void dump_block(void* base, uint32_t offset) {
  for (uint32_t i = 0; i < VE_BLOCK_SIZE; i += 16) {
    logd("reg%02x:%08x %08x %08x %08x", i, ve_reg_read(base, offset + i),
         ve_reg_read(base, offset + i + 4), ve_reg_read(base, offset + i + 8),
         ve_reg_read(base, offset + i + 12));
  }
}

}  // namespace

// The first register holds the version in its upper half, so 0x16390000 gives 0x1639. Only when it
// reads 0 is the second one used, and that value is returned whole.
uint32_t EncAdapterGetICVersion(void* pTopRegBase) {
  if (pTopRegBase == nullptr) return 0;
  uint32_t f0 = ve_reg_read(pTopRegBase, VE_REG_VERSION);
  if (f0 != 0) return f0 >> 16;
  uint32_t e4 = ve_reg_read(pTopRegBase, VE_REG_IC_VERSION);
  if (e4 != 0) return e4;
  logw("can not get the ve version ,both 0xf0 and 0xe4 is 0x00000000");
  return 0;
}

void EncAdapterPrintTopVEReg(void* pTopRegBase) {
  if (pTopRegBase == nullptr) return;
  logd("--------- register of top level ve base:%p -----------", pTopRegBase);
  dump_block(pTopRegBase, 0);
}

void EncAdapterPrintEncReg(void* pTopRegBase) {
  if (pTopRegBase == nullptr) return;
  logd("--------- register of ve encoder base:%p -----------",
       static_cast<void*>(static_cast<char*>(pTopRegBase) + VE_ENC_REG_BASE));
  dump_block(pTopRegBase, VE_ENC_REG_BASE);
}

void EncAdapterPrintIspReg(void* pTopRegBase) {
  if (pTopRegBase == nullptr) return;
  logd("--------- register of ve isp base:%p -----------",
       static_cast<void*>(static_cast<char*>(pTopRegBase) + VE_ISP_REG_BASE));
  dump_block(pTopRegBase, VE_ISP_REG_BASE);
}
