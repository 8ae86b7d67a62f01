// Process-wide state of the engine access layer (driver descriptor,
// register window, reference count, performance counters and the static
// mutexes) and the helpers that the layer's files share.
#pragma once

#include <cstddef>
#include <mutex>

#include "veZq.h"

struct VeEnvironmentInfo {
  int nVeRefCount = 0;
  int nFd = -1;
  void* pRegBase = nullptr;
  int n4KEncoders = 0;     // performance mode of IC 0x1639
  int nOtherEncoders = 0;
  std::mutex openCloseMutex;
  std::mutex regMutex;  // around read-modify-write of shared registers
  std::mutex commonLock;
  std::mutex encoderLock;
  std::mutex jpegDecoderLock;
};

extern VeEnvironmentInfo gVeEnvironmentInfo;

// Driver request with a value argument.
int VeDriverRequest(unsigned long request, long value);

// Holds every engine lock of the context's IC (common, then the separate
// encoder and JPEG-decoder locks) for a scope.
class VeEngineLocks {
 public:
  explicit VeEngineLocks(const VeContext* ctx);
  ~VeEngineLocks();
  VeEngineLocks(const VeEngineLocks&) = delete;
  VeEngineLocks& operator=(const VeEngineLocks&) = delete;

 private:
  std::mutex* locks_[3] = {nullptr, nullptr, nullptr};
};

bool VeRowHasSeparateEncoderLock(const VeContext* ctx);
bool VeRowHasSeparateJpegLock(const VeContext* ctx);
int VeRowDefaultMhz(const VeContext* ctx);
// Driver reset followed by the DDR mode (not on IC 0x1663).
void VeDriverResetAndDdr(VeContext* ctx);
// Polls the memory-sync idle bit; false when it never came.
bool VeInquireIdle(const VeContext* ctx);
// Sends the clock request; the caller holds the engine locks.
int VeSetSpeedLocked(VeContext* ctx, int nMhz);
