// Video engine access layer: opens the engine's driver device, maps its
// register window, tells the IC version, keeps the process-wide reference
// count and engine locks, sets clock and memory mode, resets the engine,
// waits for its interrupt and forwards the driver's IOMMU and status-report
// requests. The encoder API, the codec devices, the memory allocator and
// the media platform reach it through the operations table of GetVeOpsS(0)
// and keep the context that VeInitialize returns.
#pragma once

#include <cstdint>
#include <mutex>

#include "board/ve_dev.h"
#include "board/ve_regs.h"

// Configuration of one opener, copied into its context.
struct VeConfig {
  int nDecoderFlag;
  int nEncoderFlag;
  int nFormat;          // an encoder's VENC_CODEC_TYPE
  int nDecoderParam;    // read by decoder paths only
  int bEnableAfbcFlag;  // also set by VeSetEnableAfbcFlag
  int nReserved;
  int nVeFreq;          // requested clock in MHz; 0: the IC's default
};

// One opener of the engine.
struct VeContext {
  uint32_t nIcVeVersion;
  uint32_t nTopLevelVersion;  // 0 on older engines
  int bJpegDecoderFlag;
  VeConfig sConfig;
  int nDdrMode;
  uint32_t nPhyOffset;    // engine addresses = CPU physical addresses - nPhyOffset
  int bMemSyncWaitFlag;   // wait for the memory-sync idle bit after each interrupt
  int bEncStopSyncFlag;   // wait for it before switching the encoder off
  int nIcIndex;           // row of the version table
  int bAdjustDramSpeedFlag;
  std::mutex* pCommonLock;
  std::mutex* pEncoderLock;
  std::mutex* pJpegDecoderLock;  // null when the IC has none
  std::mutex* pDecoderUseLock;
  std::mutex* pEncoderUseLock;
};

// The operations table, in slot order; every operation but the first takes
// the caller's context.
struct _veZqOpsS {
  VeContext* (*veInitialize)(VeConfig* pConfig);
  void (*veRelease)(VeContext* ctx);
  int (*veLock)(VeContext* ctx);
  int (*veUnLock)(VeContext* ctx);
  void (*veReset)(VeContext* ctx);
  int (*veWaitInterrupt)(VeContext* ctx);
  int (*veGetChipId)(VeContext* ctx);
  uint64_t (*veGetIcVersion)(VeContext* ctx);
  void* (*veGetGroupRegAddr)(VeContext* ctx, int nGroupId);
  int (*veGetDdrMode)(VeContext* ctx);
  uint32_t (*veGetPhyOffset)(VeContext* ctx);
  void (*veApplyDdrMode)(VeContext* ctx);
  void (*veSetDdrMode)(VeContext* ctx, int nDdrMode);
  int (*veSetSpeed)(VeContext* ctx, int nMhz);
  void (*veSetEnableAfbcFlag)(VeContext* ctx, int bFlag);
  void (*veSetAdjustDramSpeedFlag)(VeContext* ctx, int bFlag);
  void (*veEnableEncoder)(VeContext* ctx);
  void (*veDisableEncoder)(VeContext* ctx);
  void (*veInitEncoderPerformance)(VeContext* ctx, int nMode);
  void (*veUninitEncoderPerformance)(VeContext* ctx, int nMode);
  int (*veGetIommuAddr)(VeContext* ctx, VeIommuParam* pParam);
  int (*veFreeIommuAddr)(VeContext* ctx, VeIommuParam* pParam);
  int (*veSetProcInfo)(VeContext* ctx, const char* pText, int nLength, unsigned nChannel);
  int (*veStopProcInfo)(VeContext* ctx, unsigned nChannel);
};
using VeOpsS = _veZqOpsS;

// Type 0: the engine's operations; any other type: null.
VeOpsS* GetVeOpsS(int type);

// The table's operations, also callable directly.
VeContext* VeInitialize(VeConfig* pConfig);
void VeRelease(VeContext* ctx);
int VeLock(VeContext* ctx);
int VeUnLock(VeContext* ctx);
void VeReset(VeContext* ctx);
int VeWaitInterrupt(VeContext* ctx);
int VeGetChipId(VeContext* ctx);
uint64_t VeGetIcVersion(VeContext* ctx);
void* VeGetGroupRegAddr(VeContext* ctx, int nGroupId);
int VeGetDdrMode(VeContext* ctx);
uint32_t VeGetPhyOffset(VeContext* ctx);
void VeApplyDdrMode(VeContext* ctx);
void VeSetDdrMode(VeContext* ctx, int nDdrMode);
int VeSetSpeed(VeContext* ctx, int nMhz);
void VeSetEnableAfbcFlag(VeContext* ctx, int bFlag);
void VeSetAdjustDramSpeedFlag(VeContext* ctx, int bFlag);
void VeEnableEncoder(VeContext* ctx);
void VeDisableEncoder(VeContext* ctx);
void VeInitEncoderPerformance(VeContext* ctx, int nMode);
void VeUninitEncoderPerformance(VeContext* ctx, int nMode);
int VeGetIommuAddr(VeContext* ctx, VeIommuParam* pParam);
int VeFreeIommuAddr(VeContext* ctx, VeIommuParam* pParam);
int VeSetProcInfo(VeContext* ctx, const char* pText, int nLength, unsigned nChannel);
int VeStopProcInfo(VeContext* ctx, unsigned nChannel);

// Helpers of the codec devices over the register window of group 0.
// IC version read once: bits 16-31 of 0xF0, else 0xE4, else 0.
uint32_t EncAdapterGetICVersion(void* pTopRegBase);
// Register dumps (debug lines) of a timed-out encode.
void EncAdapterPrintTopVEReg(void* pTopRegBase);
void EncAdapterPrintEncReg(void* pTopRegBase);
void EncAdapterPrintIspReg(void* pTopRegBase);
