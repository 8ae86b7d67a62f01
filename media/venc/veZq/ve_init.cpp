// Opening and closing of the engine: driver, register window, IC version,
// lock layout and per-IC settings, reference count; the operations table.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "board/dev.h"
#include "ve_env.h"
#include "ve_table.h"
#include "venc/venc_log.h"

// Shares one driver descriptor and one register window among all openers in the process.
// VeInitialize opens the driver for the first context, reads the version, finds the matching table
// row and from it sets up locks, memory mode and clock; VeRelease closes the driver with the last
// context. openCloseMutex covers both, so the reference count and the driver state change
// together. The version must be known before the locks, and the locks before reset and clock.
VeEnvironmentInfo gVeEnvironmentInfo;

namespace {

constexpr const char* kVeDevice = "/dev/birch_dev";
constexpr int kVersionTries = 4;
constexpr int kFormatJpegDecoder = 257;

VeEnvironmentInfo& env() { return gVeEnvironmentInfo; }

// Also serves as cleanup for a half-opened driver, hence the check for a missing window. The
// power-down request needs the descriptor, so closing it comes last.
void close_driver() {
  VeDriverRequest(VE_IOC_POWER_DOWN, 0);
  if (env().pRegBase != nullptr) board_munmap(env().pRegBase, VE_REG_WINDOW_SIZE);
  env().pRegBase = nullptr;
  logd("shutdown power down ve");
  board_close(env().nFd);
  env().nFd = -1;
}

int open_driver() {
  int fd = board_open(kVeDevice, O_RDWR);
  if (fd < 0) {
    loge("open /dev/birch_dev fail.");
    return -1;
  }
  // Stored before the first request, because VeDriverRequest and close_driver take the descriptor
  // from here.
  env().nFd = fd;
  logd("shutdown  power up ve");
  VeDriverRequest(VE_IOC_POWER_UP, 0);
  VeEnvInfo info{};
  if (board_ioctl(fd, VE_IOC_GET_ENV_INFO, &info) < 0) {
    loge("get ve env info failed.");
    close_driver();
    return -1;
  }
  // The whole window: the encoder, image block and group 6 registers lie
  // beyond its first half.
  void* base = board_mmap(nullptr, VE_REG_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                          static_cast<off_t>(info.reg_base));
  if (base == MAP_FAILED) {
    loge("mmap ve register window failed.");
    close_driver();
    return -1;
  }
  env().pRegBase = base;
  return 0;
}

// Tries up to four times, 1 ms apart. Older engines report the version in the upper half of 0xF0,
// so 0x16390000 gives 0x1639 with a top-level version of 0; otherwise both 0xE0 and 0xE4 must be
// nonzero. If all tries fail, both versions stay 0 and init_ve_locks refuses the engine.
void read_ic_version(VeContext* ctx) {
  void* regs = env().pRegBase;
  for (int i = 0; i < kVersionTries; ++i) {
    uint32_t f0 = ve_reg_read(regs, VE_REG_VERSION);
    if (f0 != 0) {
      ctx->nIcVeVersion = f0 >> 16;
      ctx->nTopLevelVersion = 0;
      return;
    }
    uint32_t e0 = ve_reg_read(regs, VE_REG_TOP_VERSION);
    uint32_t e4 = ve_reg_read(regs, VE_REG_IC_VERSION);
    if (e0 != 0 && e4 != 0) {
      ctx->nTopLevelVersion = e0;
      ctx->nIcVeVersion = e4;
      return;
    }
    if (e0 == 0) {
      logw("can not get the ve version ,both 0xf0 and 0xe0 is 0, try to read again");
    } else {
      logw("can not get the ve version ,both 0xf0 and 0xe4 is 0, try to read again");
    }
    ctx->nIcVeVersion = 0;
    ctx->nTopLevelVersion = 0;
    usleep(1000);
  }
}

// An engine this library does not know is refused: the caller gets no
// context and reports the error; the process keeps running.
int init_ve_locks(VeContext* ctx) {
  if (ctx->nIcVeVersion == 0 && ctx->nTopLevelVersion == 0) {
    loge("check (pVeContext->nIcVeVersion) failed:You should know ic version!");
    return -1;
  }
  int row = VeFindVersionRow(ctx->nIcVeVersion, ctx->nTopLevelVersion);
  if (row < 0) {
    loge("check (i < VLPL_size) failed:IC not support. '0x%llx'",
         static_cast<unsigned long long>(ctx->nTopLevelVersion) << 32 | ctx->nIcVeVersion);
    return -1;
  }
  // The lock and clock helpers index the version table with this, so it has to be set before any
  // of them is called.
  ctx->nIcIndex = row;
  const VeVersionRow& r = kVeVersionTable[row];
  ctx->pCommonLock = &env().commonLock;
  // Without a separate encoder lock this is the common mutex again, so encoder and decoder then
  // exclude each other.
  ctx->pEncoderLock = r.bSeparateEncoderLock ? &env().encoderLock : &env().commonLock;
  ctx->pJpegDecoderLock = r.bSeparateJpegDecoderLock ? &env().jpegDecoderLock : nullptr;
  if (r.bSeparateJpegDecoderLock && ctx->sConfig.nFormat == kFormatJpegDecoder) {
    ctx->bJpegDecoderFlag = 1;
  }
  ctx->pEncoderUseLock = ctx->pEncoderLock;
  // A JPEG decoder gets its own lock only on an IC that has one; elsewhere bJpegDecoderFlag stays
  // 0 and it shares the common lock.
  ctx->pDecoderUseLock = ctx->bJpegDecoderFlag ? ctx->pJpegDecoderLock : ctx->pCommonLock;
  return 0;
}

void init_ic_settings(VeContext* ctx) {
  uint32_t ic = ctx->nIcVeVersion, top = ctx->nTopLevelVersion;
  ctx->nDdrMode = VeDefaultDdrMode(ic, top);
  ctx->nPhyOffset = VePhyOffsetOf(ic, top);
  logd("*** nPhyOffset = 0x%x", ctx->nPhyOffset);
  ctx->bMemSyncWaitFlag = VeMemSyncWaitOf(ic, top) ? 1 : 0;
  // Takes the memory-sync flag as input, so it must follow the line above.
  ctx->bEncStopSyncFlag = VeEncStopSyncOf(ic, top, ctx->bMemSyncWaitFlag != 0) ? 1 : 0;
}

// A request from 1 to 900 MHz is used as it is. Others, such as 0 or 901, fall back to 648 MHz for
// two formats on one IC and to the default of the table row elsewhere.
int initial_clock(const VeContext* ctx) {
  int asked = ctx->sConfig.nVeFreq;
  if (asked >= 1 && asked <= 900) return asked;
  int format = ctx->sConfig.nFormat;
  if (ctx->nIcVeVersion == 0x12010 && ctx->nTopLevelVersion == 0x31010 &&
      (format == 275 || format == 278)) {
    return 648;
  }
  return VeRowDefaultMhz(ctx);
}

}  // namespace

// Returns a context that VeRelease must free, or null on failure. The unique_ptr frees the context
// on every early return, and the count rises only at the end, so a failed call leaves it
// unchanged. A null pConfig leaves the configuration zeroed.
VeContext* VeInitialize(VeConfig* pConfig) {
  std::lock_guard<std::mutex> lock(env().openCloseMutex);
  std::unique_ptr<VeContext> ctx(new (std::nothrow) VeContext());
  if (!ctx) {
    loge("malloc for vecontext failed");
    return nullptr;
  }
  if (pConfig != nullptr) ctx->sConfig = *pConfig;

  bool opened_here = false;
  if (env().nVeRefCount == 0) {
    if (open_driver() != 0) return nullptr;
    opened_here = true;
  }
  read_ic_version(ctx.get());
  if (init_ve_locks(ctx.get()) != 0) {
    // Closes the driver only if this call opened it; otherwise other contexts still use it.
    if (opened_here) close_driver();
    return nullptr;
  }
  init_ic_settings(ctx.get());
  {
    // The scope ends before VeSetSpeed, which takes the same non-recursive mutexes and would
    // otherwise deadlock.
    VeEngineLocks locks(ctx.get());
    VeDriverResetAndDdr(ctx.get());
  }
  VeSetSpeed(ctx.get(), initial_clock(ctx.get()));
  ++env().nVeRefCount;
  logd("ve init ok");
  return ctx.release();
}

void VeRelease(VeContext* ctx) {
  if (ctx == nullptr) return;
  std::lock_guard<std::mutex> lock(env().openCloseMutex);
  if (env().nVeRefCount < 1) {
    loge("invalid status, gVeEnvironmentInfo.nVeRefCount=%d at AdpaterRelease", env().nVeRefCount);
    return;
  }
  // The window is unmapped with the last context, so register addresses obtained earlier become
  // invalid.
  if (--env().nVeRefCount == 0) close_driver();
  delete ctx;
  logd("ve release ok");
}

namespace {

// Filled by position, so the order must match the members of _veZqOpsS.
VeOpsS g_veOps = {
    VeInitialize,          VeRelease,
    VeLock,                VeUnLock,
    VeReset,               VeWaitInterrupt,
    VeGetChipId,           VeGetIcVersion,
    VeGetGroupRegAddr,     VeGetDdrMode,
    VeGetPhyOffset,        VeApplyDdrMode,
    VeSetDdrMode,          VeSetSpeed,
    VeSetEnableAfbcFlag,   VeSetAdjustDramSpeedFlag,
    VeEnableEncoder,       VeDisableEncoder,
    VeInitEncoderPerformance, VeUninitEncoderPerformance,
    VeGetIommuAddr,        VeFreeIommuAddr,
    VeSetProcInfo,         VeStopProcInfo,
};

}  // namespace

VeOpsS* GetVeOpsS(int type) {
  if (type != 0) {
    loge("getVeOpsS: not suppurt type = %d", type);
    return nullptr;
  }
  return &g_veOps;
}
