// What the audio input and output APIs share over their channel records
// (AI_CHANNEL_S, AO_CHANNEL_S): the device and channel number checks with
// their log lines, a state command waited for on the channel's semaphore,
// and making and freeing a record with its semaphore and component.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "audio/audio_hw.h"
#include "board/log_printf.h"
#include "mpp/mm_component.h"

namespace aio_chn {

constexpr int kDevMax = 2;
constexpr int kChnMax = 16;

// Device 0..1, else "Invalid AudioDevId %d!" (logged as `src`/`func`) and the
// module's invalid-device code.
inline ERRORTYPE check_dev(uint32_t mod, int dev, const char* src, const char* func) {
  if (dev < 0 || dev >= kDevMax) {
    log_printf(src, func, __LINE__, 2, "Invalid AudioDevId %d!", dev);
    return MPP_ERR(mod, ERR_INVALID_DEVID);
  }
  return SUCCESS;
}

// The device check, then channel 0..15, else "Invalid AI channel ID %d!"
// (both APIs log this text) and the module's invalid-channel code.
inline ERRORTYPE check_ids(uint32_t mod, int dev, int chn, const char* src, const char* func) {
  ERRORTYPE r = check_dev(mod, dev, src, func);
  if (r != SUCCESS) return r;
  if (chn < 0 || chn >= kChnMax) {
    log_printf(src, func, __LINE__, 2, "Invalid AI channel ID %d!", chn);
    return MPP_ERR(mod, ERR_INVALID_CHNID);
  }
  return SUCCESS;
}

// Posts a state command and, once posted, waits for its completion.
template <typename Chn>
ERRORTYPE send_state_and_wait(Chn* chn, COMP_STATETYPE state) {
  ERRORTYPE r = chn->mpComp->SendCommand(chn->mpComp, COMP_CommandStateSet, state, nullptr);
  if (r == SUCCESS) brx_sem_down(&chn->mSemCompCmd);
  return r;
}

// A zeroed record with its semaphore (count 0) and an unlinked list link;
// NULL after "alloc <typeName> error[...]!".
template <typename Chn>
Chn* construct(const char* typeName, const char* src) {
  auto* chn = static_cast<Chn*>(std::calloc(1, sizeof(Chn)));
  if (chn == nullptr) {
    log_printf(src, "construct", __LINE__, 2, "alloc %s error[%s]!", typeName, strerror(errno));
    return nullptr;
  }
  brx_sem_init(&chn->mSemCompCmd, 0);
  chn->mList.next = chn->mList.prev = &chn->mList;
  return chn;
}

// Frees the record's component (when it has one), semaphore and memory.
template <typename Chn>
void destruct(Chn* chn) {
  if (chn->mpComp != nullptr) {
    COMP_FreeHandle(chn->mpComp);
    chn->mpComp = nullptr;
  }
  brx_sem_deinit(&chn->mSemCompCmd);
  std::free(chn);
}

}  // namespace aio_chn
