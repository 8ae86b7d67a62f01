// Engine operations on an open context: locks, reset, interrupt wait, DDR
// mode, clock, encoder switch, performance mode, IOMMU and status reports.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "board/dev.h"
#include "ve_env.h"
#include "ve_table.h"
#include "venc/venc_log.h"

namespace {

// Drives the engine for contexts that VeInitialize has prepared, through driver requests and
// direct register access. Engine locks give a codec exclusive use for a whole job, while regMutex
// covers short read-modify-write sequences on registers that several codecs share. Functions that
// take the engine locks themselves, such as VeSetSpeed, must not be called while the thread holds
// one. Differences between ICs come from the version table row and the flags in the context.
constexpr long kIdlePolls = 0x400001;
constexpr int kSocCapFlag = 0x40;
constexpr int kSocCapMhz = 510;

VeEnvironmentInfo& env() { return gVeEnvironmentInfo; }
void* regs() { return env().pRegBase; }

bool is_ic(const VeContext* ctx, uint32_t ic, uint32_t top) {
  return ctx->nIcVeVersion == ic && ctx->nTopLevelVersion == top;
}

// Clock cap of the SoC variant: bit 0x40 of the SoC information text.
bool soc_caps_clock() {
  // If the device cannot be opened or read, the clock is not capped.
  int fd = board_open("/dev/morla_soc_info", O_RDONLY);
  if (fd < 0) {
    loge("open /dev/morla_soc_info failed!");
    return false;
  }
  char text[SOC_INFO_TEXT_LEN] = {};
  int rc = board_ioctl(fd, SOC_IOC_GET_INFO, text);
  board_close(fd);
  if (rc < 0) {
    loge("ioctl err!");
    return false;
  }
  text[sizeof text - 1] = '\0';
  // The text is parsed as hexadecimal: "40" or "c0" has the cap bit set, "80" does not, and text
  // without digits gives 0.
  unsigned long info = std::strtoul(text, nullptr, 16);
  return (info & kSocCapFlag) != 0;
}

}  // namespace

// The value itself travels in the pointer argument; it is not the address of a value.
int VeDriverRequest(unsigned long request, long value) {
  return board_ioctl(env().nFd, request, reinterpret_cast<void*>(static_cast<intptr_t>(value)));
}

// Takes the locks in one fixed order, common, encoder, JPEG decoder, so two holders cannot
// deadlock against each other. Slots without a separate lock stay null: using pEncoderLock instead
// could lock the common mutex twice.
VeEngineLocks::VeEngineLocks(const VeContext* ctx) {
  locks_[0] = ctx->pCommonLock;
  if (VeRowHasSeparateEncoderLock(ctx)) locks_[1] = &env().encoderLock;
  if (VeRowHasSeparateJpegLock(ctx)) locks_[2] = &env().jpegDecoderLock;
  for (std::mutex* m : locks_) {
    if (m != nullptr) m->lock();
  }
}

VeEngineLocks::~VeEngineLocks() {
  for (int i = 2; i >= 0; --i) {
    if (locks_[i] != nullptr) locks_[i]->unlock();
  }
}

bool VeRowHasSeparateEncoderLock(const VeContext* ctx) {
  return kVeVersionTable[ctx->nIcIndex].bSeparateEncoderLock;
}

bool VeRowHasSeparateJpegLock(const VeContext* ctx) {
  return kVeVersionTable[ctx->nIcIndex].bSeparateJpegDecoderLock;
}

int VeRowDefaultMhz(const VeContext* ctx) { return kVeVersionTable[ctx->nIcIndex].nDefaultMhz; }

// VeApplyDdrMode follows the reset so that the memory mode is set again. It takes regMutex, so the
// caller must not hold that.
void VeDriverResetAndDdr(VeContext* ctx) {
  VeDriverRequest(VE_IOC_RESET, 0);
  if (!is_ic(ctx, 0x1663, 0)) VeApplyDdrMode(ctx);
}

// The idle bit sits at a different position on some ICs. The number of polls is bounded, and after
// the last one it waits 10 ms so that the caller can go on regardless.
bool VeInquireIdle(const VeContext* ctx) {
  uint32_t bit = VeIdleBitIsHigh(ctx->nIcVeVersion, ctx->nTopLevelVersion)
                     ? VE_RESET_MEMSYNC_IDLE_NEW
                     : VE_RESET_MEMSYNC_IDLE_OLD;
  for (long i = 0; i < kIdlePolls; ++i) {
    if (ve_reg_read(regs(), VE_REG_RESET) & bit) return true;
  }
  loge("wait ve mem sync idle bit too long, reset anyway after 10 ms.");
  usleep(10 * 1000);
  return false;
}

// Takes no lock itself, because the performance functions call it while already holding the common
// and encoder mutexes.
int VeSetSpeedLocked(VeContext*, int nMhz) {
  int rc = VeDriverRequest(VE_IOC_SET_FREQ, nMhz);
  logd("*** set ve freq to %d Mhz ***", nMhz);
  return rc;
}

// The encoder flag wins if both flags are set; with neither there is no lock to take and the
// result is -1. Blocks until the mutex is free.
int VeLock(VeContext* ctx) {
  if (ctx == nullptr) return -1;
  std::mutex* m = ctx->sConfig.nEncoderFlag   ? ctx->pEncoderUseLock
                  : ctx->sConfig.nDecoderFlag ? ctx->pDecoderUseLock
                                              : nullptr;
  if (m == nullptr) return -1;
  m->lock();
  return 0;
}

// Chooses the mutex by the same rule as VeLock, so the configuration flags must not change in
// between, and the thread that locked must unlock.
int VeUnLock(VeContext* ctx) {
  if (ctx == nullptr) return -1;
  std::mutex* m = ctx->sConfig.nEncoderFlag   ? ctx->pEncoderUseLock
                  : ctx->sConfig.nDecoderFlag ? ctx->pDecoderUseLock
                                              : nullptr;
  if (m == nullptr) return -1;
  m->unlock();
  return 0;
}

// A decoder, or any user of an IC with only the common lock, resets the whole engine through the
// driver. An encoder on an IC with separate locks pulses just its own soft-reset bit, because a
// decoder may be running at the same time.
void VeReset(VeContext* ctx) {
  if (ctx == nullptr) return;
  bool shared = !VeRowHasSeparateEncoderLock(ctx) && !VeRowHasSeparateJpegLock(ctx);
  if (!ctx->sConfig.nEncoderFlag || shared) {
    VeDriverResetAndDdr(ctx);
    return;
  }
  std::lock_guard<std::mutex> lock(env().regMutex);
  uint32_t v = ve_reg_read(regs(), VE_REG_RESET);
  ve_reg_write(regs(), VE_REG_RESET, v | VE_RESET_ENC_SOFT_RESET);
  v = ve_reg_read(regs(), VE_REG_RESET);
  ve_reg_write(regs(), VE_REG_RESET, v & ~VE_RESET_ENC_SOFT_RESET);
}

// A driver result below 1 counts as failure. The idle wait after it does not affect the return
// value, even when the bit did not come.
int VeWaitInterrupt(VeContext* ctx) {
  if (ctx == nullptr) return -1;
  if (VeDriverRequest(VE_IOC_WAIT_INTERRUPT, 1) < 1) return -1;
  if (ctx->bMemSyncWaitFlag) VeInquireIdle(ctx);
  return 0;
}

int VeGetChipId(VeContext*) { return 0; }

uint64_t VeGetIcVersion(VeContext* ctx) {
  if (ctx == nullptr) return 0;
  return static_cast<uint64_t>(ctx->nTopLevelVersion) << 32 | ctx->nIcVeVersion;
}

// Group 3 lies at base + 0x300, but group 6 at 0xE00 breaks the pattern, hence the table. An
// unknown group or an unmapped window gives null.
void* VeGetGroupRegAddr(VeContext*, int nGroupId) {
  static const struct {
    int id;
    uint32_t offset;
  } kGroups[] = {{0, 0x000}, {1, 0x100}, {2, 0x200}, {3, 0x300},
                 {4, 0x400}, {5, 0x500}, {6, 0xE00}, {2, 0x200}};
  for (const auto& g : kGroups) {
    if (g.id == nGroupId && regs() != nullptr) return static_cast<char*>(regs()) + g.offset;
  }
  loge("match nGroupId and register addr failed, id = %d", nGroupId);
  return nullptr;
}

int VeGetDdrMode(VeContext* ctx) { return ctx == nullptr ? -1 : ctx->nDdrMode; }

uint32_t VeGetPhyOffset(VeContext* ctx) { return ctx == nullptr ? 0 : ctx->nPhyOffset; }

// Translates the mode into a register field; modes 4 and 5 swap their values on the newest IC.
// Mode 5 writes 3 on other ICs and 2 on the newest, then sets the option bit in a second write.
// Only the DDR field is replaced, since the encoder switch uses the same register.
void VeApplyDdrMode(VeContext* ctx) {
  if (ctx == nullptr) return;
  bool newest = VeIsNewestIc(ctx->nIcVeVersion, ctx->nTopLevelVersion);
  uint32_t bits = 0;
  bool option = false;
  switch (ctx->nDdrMode) {
    case 0: bits = 0; break;
    case 1:
    case 2: bits = 1; break;
    case 3: bits = 2; break;
    case 4: bits = newest ? 3 : 2; break;
    case 5: bits = newest ? 2 : 3; option = true; break;
    case 6: bits = 3; option = true; break;
    default: return;  // 7 to 10 leave the register as it is
  }
  std::lock_guard<std::mutex> lock(env().regMutex);
  uint32_t v = ve_reg_read(regs(), VE_REG_MODE);
  v = (v & ~VE_MODE_DDR_MASK) | bits << VE_MODE_DDR_SHIFT;
  ve_reg_write(regs(), VE_REG_MODE, v);
  if (option) ve_reg_write(regs(), VE_REG_MODE, v | VE_MODE_DDR_OPTION);
}

// A mode outside 0 to 10 is replaced by 5. Modes 7 to 10 are stored, but the register does not
// change.
void VeSetDdrMode(VeContext* ctx, int nDdrMode) {
  if (ctx == nullptr) return;
  if (nDdrMode < 0 || nDdrMode > 10) {
    loge("the set ddr mode %d is unknow", nDdrMode);
    nDdrMode = 5;
  }
  ctx->nDdrMode = nDdrMode;
  VeApplyDdrMode(ctx);
}

// On one IC the SoC variant may limit the clock: a request for 648 MHz becomes 510, and the stored
// configuration is lowered too. Waits for all engine locks, so the clock does not change during a
// locked job.
int VeSetSpeed(VeContext* ctx, int nMhz) {
  if (ctx == nullptr) return -1;
  if (is_ic(ctx, 0x21110, 0x30111) && soc_caps_clock()) {
    nMhz = std::min(nMhz, kSocCapMhz);
    ctx->sConfig.nVeFreq = std::min(ctx->sConfig.nVeFreq, kSocCapMhz);
  }
  VeEngineLocks locks(ctx);
  return VeSetSpeedLocked(ctx, nMhz);
}

void VeSetEnableAfbcFlag(VeContext* ctx, int bFlag) {
  if (ctx == nullptr) return;
  ctx->sConfig.bEnableAfbcFlag = bFlag;
  logd("**** VeSetEnableAfbcFlag: %d", bFlag);
}

void VeSetAdjustDramSpeedFlag(VeContext* ctx, int bFlag) {
  if (ctx == nullptr) return;
  ctx->bAdjustDramSpeedFlag = bFlag;
  logd("**** VeSetAdjustDramSpeedFlag: %d", bFlag);
}

// ICs with a mode-select field get 0xB there; the others get the two enable bits in separate
// writes, high bit first. The DRAM request is sent only if the flag is exactly 1.
void VeEnableEncoder(VeContext* ctx) {
  if (ctx == nullptr) return;
  if (ctx->bAdjustDramSpeedFlag == 1) VeDriverRequest(VE_IOC_ADJUST_DRAM, 1);
  std::lock_guard<std::mutex> lock(env().regMutex);
  uint32_t v = ve_reg_read(regs(), VE_REG_MODE);
  if (VeUsesModeSelect(ctx->nIcVeVersion, ctx->nTopLevelVersion)) {
    ve_reg_write(regs(), VE_REG_MODE, (v & ~VE_MODE_SELECT_MASK) | 0xB);
    return;
  }
  v |= VE_MODE_ENC_EN_HIGH;
  ve_reg_write(regs(), VE_REG_MODE, v);
  ve_reg_write(regs(), VE_REG_MODE, v | VE_MODE_ENC_EN_LOW);
}

void VeDisableEncoder(VeContext* ctx) {
  if (ctx == nullptr) return;
  if (ctx->bAdjustDramSpeedFlag == 1) VeDriverRequest(VE_IOC_ADJUST_DRAM, 0);
  std::lock_guard<std::mutex> lock(env().regMutex);
  // Lets outstanding memory traffic finish before the encoder is switched off, on ICs that need
  // it.
  if (ctx->bEncStopSyncFlag) VeInquireIdle(ctx);
  uint32_t v = ve_reg_read(regs(), VE_REG_MODE);
  if (VeUsesModeSelect(ctx->nIcVeVersion, ctx->nTopLevelVersion)) {
    ve_reg_write(regs(), VE_REG_MODE, (v & ~VE_MODE_SELECT_MASK) | 0x7);
    return;
  }
  ve_reg_write(regs(), VE_REG_MODE, v & ~(VE_MODE_ENC_EN_HIGH | VE_MODE_ENC_EN_LOW));
}

// Counts the running encoders and sets the clock for the first ones, on IC 0x1639 only. The first
// mode 1 encoder raises the clock to 480 MHz; another encoder asks for 450 only when nothing else
// runs, so it does not slow down a mode 1 encoder. Each call needs a VeUninitEncoderPerformance
// with the same mode.
void VeInitEncoderPerformance(VeContext* ctx, int nMode) {
  if (ctx == nullptr || !is_ic(ctx, 0x1639, 0)) return;
  std::lock_guard<std::mutex> common(*ctx->pCommonLock);
  std::lock_guard<std::mutex> encoder(env().encoderLock);
  VeEnvironmentInfo& e = env();
  if (nMode == 1) {
    if (e.n4KEncoders <= 0) {
      VeDriverRequest(VE_IOC_PERF_MODE, 960);
      VeSetSpeedLocked(ctx, 480);
    }
    ++e.n4KEncoders;
  } else {
    if (e.n4KEncoders <= 0 && e.nOtherEncoders <= 0) VeSetSpeedLocked(ctx, 450);
    ++e.nOtherEncoders;
  }
}

// When the last mode 1 encoder leaves, the clock drops to 450 MHz if others still run and returns
// to 600 if none do. The last of the others restores 600 only if no mode 1 encoder is left.
void VeUninitEncoderPerformance(VeContext* ctx, int nMode) {
  if (ctx == nullptr || !is_ic(ctx, 0x1639, 0)) return;
  std::lock_guard<std::mutex> common(*ctx->pCommonLock);
  std::lock_guard<std::mutex> encoder(env().encoderLock);
  VeEnvironmentInfo& e = env();
  // A count never goes below zero: an unmatched uninit changes nothing.
  if (nMode == 1) {
    if (e.n4KEncoders <= 0) return;
    if (--e.n4KEncoders == 0) {
      VeDriverRequest(VE_IOC_PERF_MODE, 900);
      VeSetSpeedLocked(ctx, e.nOtherEncoders > 0 ? 450 : 600);
    }
  } else {
    if (e.nOtherEncoders <= 0) return;
    if (--e.nOtherEncoders == 0 && e.n4KEncoders <= 0) VeSetSpeedLocked(ctx, 600);
  }
}

int VeGetIommuAddr(VeContext* ctx, VeIommuParam* pParam) {
  if (ctx == nullptr || pParam == nullptr) return -1;
  return board_ioctl(env().nFd, VE_IOC_MAP_IOMMU, pParam) < 0 ? -1 : 0;
}

int VeFreeIommuAddr(VeContext* ctx, VeIommuParam* pParam) {
  if (ctx == nullptr || pParam == nullptr) return -1;
  return board_ioctl(env().nFd, VE_IOC_UNMAP_IOMMU, pParam) < 0 ? -1 : 0;
}

// Sends the report in two requests: the first carries channel and length with a null text, the
// second adds the text. If the first fails, the second is not sent. A length of 0 is accepted.
int VeSetProcInfo(VeContext* ctx, const char* pText, int nLength, unsigned nChannel) {
  if (ctx == nullptr || pText == nullptr || nLength < 0) return -1;
  VeProcInfoParam param{nChannel, static_cast<uint32_t>(nLength), nullptr};
  if (board_ioctl(env().nFd, VE_IOC_SET_PROC_INFO, &param) < 0) {
    loge("set ve proc info error.");
    return -1;
  }
  param.text = pText;
  if (board_ioctl(env().nFd, VE_IOC_COPY_PROC_INFO, &param) < 0) {
    loge("copy ve proc info error.");
    return -1;
  }
  return 0;
}

int VeStopProcInfo(VeContext* ctx, unsigned nChannel) {
  if (ctx == nullptr) return -1;
  if (VeDriverRequest(VE_IOC_STOP_PROC_INFO, static_cast<long>(nChannel)) < 0) {
    loge("stop ve proc info error.");
    return -1;
  }
  return 0;
}
