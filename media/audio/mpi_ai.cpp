// Audio input API over the audio device layer and the AI channel component.
#define AUDIO_LOG_SOURCE "mpi_ai"
#include "audio/mpi_ai.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "aio_channel.h"
#include "alsa_log.h"
#include "audio/audio_hw.h"
#include "component/AIChannel_Component.h"
#include "mpp/mm_component.h"
#include "mpp/mm_component_audio.h"
#include "mpp/mpi_sys_modules.h"

namespace {

// There is no code for a bad device or channel number here: aio_chn::check_ids and check_dev are
// given MOD_ID_AI and supply that error themselves.
constexpr ERRORTYPE kErrExist = MPP_ERR(MOD_ID_AI, ERR_EXIST);
constexpr ERRORTYPE kErrUnexist = MPP_ERR(MOD_ID_AI, ERR_UNEXIST);
constexpr ERRORTYPE kErrNotPerm = MPP_ERR(MOD_ID_AI, ERR_NOT_PERM);
constexpr ERRORTYPE kErrNoMem = MPP_ERR(MOD_ID_AI, ERR_NOMEM);
constexpr const char* kCompName = "OMX.BirchX.AIChannel";

// Gets the channel record back from pAppData. A completed state command raises mSemCompCmd, the
// semaphore that ResetChn takes down after its own command.
ERRORTYPE AIChannel_EventHandler(COMP_HANDLETYPE, void* pAppData, COMP_EVENTTYPE eEvent,
                                 uint32_t nData1, uint32_t nData2, void*) {
  auto* chn = static_cast<AI_CHANNEL_S*>(pAppData);
  switch (static_cast<uint32_t>(eEvent)) {
    case COMP_EventCmdComplete:
      if (nData1 == COMP_CommandStateSet) brx_sem_up(&chn->mSemCompCmd);
      else ALOGW("Low probability! what data[%#x, %#x]?", nData1, nData2);
      break;
    case COMP_EventError:
      if (nData1 == static_cast<uint32_t>(MPP_ERR(MOD_ID_AI, ERR_INCORRECT_STATE_TRANSITION)))
        ALOGE("Ai chn happen wrong state transition!");
      else if (nData1 == static_cast<uint32_t>(MPP_ERR(MOD_ID_AI, ERR_SAME_STATE)))
        ALOGE("AI chn change state to the same!");
      else
        ALOGE("Ai chn happen ErrorEvent with data[%#x, %#x]", nData1, nData2);
      break;
    // Needs no action, but must be named here or the default branch would log it as an unknown
    // event.
    case COMP_EventAIFramePassed:
      break;
    default:
      ALOGE("fatal error! unknown event[0x%x]", static_cast<unsigned>(eEvent));
      break;
  }
  return SUCCESS;
}

COMP_CALLBACKTYPE AIChannelCallback = {AIChannel_EventHandler, nullptr, nullptr};

// Enabled device and listed channel (functions marked E).
ERRORTYPE find_enabled(int dev, int chn, AI_CHANNEL_S** out, const char* func) {
  // The numbers are checked before the device layer is asked about them. A disabled device then
  // gives kErrUnexist without a search, which leaves *out as it was.
  ERRORTYPE r = aio_chn::check_ids(MOD_ID_AI, dev, chn, AUDIO_LOG_SOURCE, func);
  if (r != SUCCESS) return r;
  if (!audioHw_AI_IsEnabled(dev) || audioHw_AI_SearchChn(dev, chn, out) != SUCCESS) return kErrUnexist;
  return SUCCESS;
}

ERRORTYPE send_state_and_wait(AI_CHANNEL_S* chn, COMP_STATETYPE state) {
  return aio_chn::send_state_and_wait(chn, state);
}

}  // namespace

// AO_RegisterSysModule sets the same pair of functions for SYS_MODULE_AUDIO_HW, so the order in
// which the two run does not matter for that entry.
void AI_RegisterSysModule(void) {
  COMP_RegisterAIChannelInit(AIChannel_ComponentInit);
  const MPP_SYS_MODULE_OPS_S ops{audioHw_Construct, audioHw_Destruct};
  SYS_SetModuleOps(SYS_MODULE_AUDIO_HW, &ops);
  SYS_SetCompLookup(MOD_ID_AI, audioHw_AI_GetChnComp);
}

// Like the other device calls below, it checks the device number here and returns the device
// layer's own result; the attributes go on as given.
ERRORTYPE ZQ_MPI_AI_SetPubAttr(int dev, const AIO_ATTR_S* attr) {
  ERRORTYPE r = aio_chn::check_dev(MOD_ID_AI, dev, AUDIO_LOG_SOURCE, __func__);
  return r != SUCCESS ? r : audioHw_AI_SetPubAttr(dev, attr);
}

// CreateChn calls this itself when the device is still off.
ERRORTYPE ZQ_MPI_AI_Enable(int dev) {
  ERRORTYPE r = aio_chn::check_dev(MOD_ID_AI, dev, AUDIO_LOG_SOURCE, __func__);
  return r != SUCCESS ? r : audioHw_AI_Enable(dev);
}

ERRORTYPE ZQ_MPI_AI_Disable(int dev) {
  ERRORTYPE r = aio_chn::check_dev(MOD_ID_AI, dev, AUDIO_LOG_SOURCE, __func__);
  return r != SUCCESS ? r : audioHw_AI_Disable(dev);
}

// The value is passed on as it is; its range is left to the device layer.
ERRORTYPE ZQ_MPI_AI_SetDevVolume(int dev, int value) {
  ERRORTYPE r = aio_chn::check_dev(MOD_ID_AI, dev, AUDIO_LOG_SOURCE, __func__);
  return r != SUCCESS ? r : audioHw_AI_SetVolume(dev, value);
}

ERRORTYPE ZQ_MPI_AI_GetDevVolume(int dev, int* value) {
  ERRORTYPE r = aio_chn::check_dev(MOD_ID_AI, dev, AUDIO_LOG_SOURCE, __func__);
  return r != SUCCESS ? r : audioHw_AI_GetVolume(dev, value);
}

// Switches the device on if need be, then makes, configures and lists the channel under the
// channel list lock, so the duplicate test and the listing are one step.
ERRORTYPE ZQ_MPI_AI_CreateChn(int dev, int chnId) {
  ERRORTYPE r = aio_chn::check_ids(MOD_ID_AI, dev, chnId, AUDIO_LOG_SOURCE, __func__);
  if (r != SUCCESS) return r;
  // Remembers whether this call turns the device on, because a failure may undo only that. If the
  // device was already running, a failed creation leaves it running.
  const bool enableHere = !audioHw_AI_IsEnabled(dev);
  // Done before the list lock is taken, so enabling the device does not run under it.
  if (enableHere && ZQ_MPI_AI_Enable(dev) != SUCCESS) {
    ALOGE("enable AiDev failed!");
    return kErrUnexist;
  }
  // A channel that cannot be made leaves the device as it found it: a
  // device enabled only for it would capture for no one.
  auto fail = [dev, enableHere](ERRORTYPE code) {
    // Expects the list lock to be held and releases it before the device is disabled, so use it
    // only between the lock below and the final unlock.
    audioHw_AI_UnlockChnList(dev);
    if (enableHere) audioHw_AI_Disable(dev);
    return code;
  };
  audioHw_AI_LockChnList(dev);
  // The _l form is used because the lock is already held, and null is passed because only the
  // existence matters. This path does not go through fail: the channel already listed still needs
  // the device.
  if (audioHw_AI_SearchChn_l(dev, chnId, nullptr) == SUCCESS) {
    audioHw_AI_UnlockChnList(dev);
    return kErrExist;
  }
  AI_CHANNEL_S* chn = aio_chn::construct<AI_CHANNEL_S>("AI_CHANNEL_S", AUDIO_LOG_SOURCE);
  if (chn == nullptr) return fail(kErrNoMem);
  // Both numbers are set before the component gets the record as its callback data.
  chn->mDevId = dev;
  chn->mChnId = chnId;
  r = COMP_GetHandle(&chn->mpComp, kCompName, chn, &AIChannelCallback);
  if (r != SUCCESS) {
    ALOGE("fatal error! get comp[%s] fail[0x%x]", kCompName, static_cast<unsigned>(r));
    // The record is not listed yet, so nobody else can free it: it goes here, and fail then
    // restores the device.
    aio_chn::destruct(chn);
    return fail(kErrNoMem);
  }
  MPP_CHN_S mppChn{MOD_ID_AI, dev, chnId};
  // The component is told its device and channel before it is sent to Idle, where it makes its
  // frame pools.
  chn->mpComp->SetConfig(chn->mpComp, COMP_IndexVendorMPPChannelInfo, &mppChn);
  r = send_state_and_wait(chn, COMP_StateIdle);
  COMP_STATETYPE state = COMP_StateInvalid;
  chn->mpComp->GetState(chn->mpComp, &state);
  // The command may be accepted and answered although Idle was not reached, so the state decides
  // here and not r alone.
  if (r == SUCCESS && state != COMP_StateIdle) {
    // The channel could not make its frame pools: no channel at all.
    aio_chn::destruct(chn);
    return fail(kErrNoMem);
  }
  audioHw_AI_AddChn(dev, chn);
  audioHw_AI_UnlockChnList(dev);
  return r;
}

ERRORTYPE ZQ_MPI_AI_DestroyChn(int dev, int chnId) {
  AI_CHANNEL_S* chn = nullptr;
  ERRORTYPE r = find_enabled(dev, chnId, &chn, __func__);
  if (r != SUCCESS) return r;
  // To Loaded first, while the channel is still listed and its device
  // enabled: the component waits there until every frame the application
  // holds has come back (the application gives them back with
  // ZQ_MPI_AI_ReleaseFrame, which needs the channel listed), so no frame
  // points into freed pool memory.
  COMP_STATETYPE state = COMP_StateInvalid;
  chn->mpComp->GetState(chn->mpComp, &state);
  // An executing channel goes down in two steps, Executing to Idle to Loaded. One in Idle needs
  // the second step alone, and one already in Loaded needs none.
  if (state == COMP_StateExecuting) {
    send_state_and_wait(chn, COMP_StateIdle);
    state = COMP_StateIdle;
  }
  if (state != COMP_StateLoaded) send_state_and_wait(chn, COMP_StateLoaded);
  // Taken off the list before it is freed, so a later search cannot return a dead record.
  audioHw_AI_RemoveChn(dev, chn);
  audioHw_AI_Disable(dev);
  aio_chn::destruct(chn);
  return SUCCESS;
}

// Returns the result of the state command, whereas DisableChn reports SUCCESS once the channel has
// been found.
ERRORTYPE ZQ_MPI_AI_EnableChn(int dev, int chnId) {
  AI_CHANNEL_S* chn = nullptr;
  ERRORTYPE r = find_enabled(dev, chnId, &chn, __func__);
  return r != SUCCESS ? r : send_state_and_wait(chn, COMP_StateExecuting);
}

ERRORTYPE ZQ_MPI_AI_DisableChn(int dev, int chnId) {
  AI_CHANNEL_S* chn = nullptr;
  ERRORTYPE r = find_enabled(dev, chnId, &chn, __func__);
  if (r != SUCCESS) return r;
  send_state_and_wait(chn, COMP_StateIdle);
  return SUCCESS;
}

// Takes an Idle channel back to Loaded and keeps it listed. It does not ask for an enabled device,
// so it searches directly instead of using find_enabled.
ERRORTYPE ZQ_MPI_AI_ResetChn(int dev, int chnId) {
  ERRORTYPE r = aio_chn::check_ids(MOD_ID_AI, dev, chnId, AUDIO_LOG_SOURCE, __func__);
  if (r != SUCCESS) return r;
  AI_CHANNEL_S* chn = nullptr;
  if (audioHw_AI_SearchChn(dev, chnId, &chn) != SUCCESS) return kErrUnexist;
  COMP_STATETYPE state = COMP_StateInvalid;
  r = chn->mpComp->GetState(chn->mpComp, &state);
  // An executing channel is refused with kErrNotPerm; DisableChn brings it to Idle first.
  if (r != SUCCESS || state != COMP_StateIdle) {
    ALOGE("wrong status[0x%x], can't reset ai channel!", static_cast<unsigned>(state));
    return kErrNotPerm;
  }
  r = chn->mpComp->SendCommand(chn->mpComp, COMP_CommandStateSet, COMP_StateLoaded, nullptr);
  if (r != SUCCESS) {
    ALOGE("fatal error! reset channel fail[0x%x]!", static_cast<unsigned>(r));
    return r;
  }
  // Reached only if the command was accepted; waiting after a refused send could block with no
  // answer to come.
  brx_sem_down(&chn->mSemCompCmd);
  return r;
}

ERRORTYPE ZQ_MPI_AI_GetFrame(int dev, int chnId, AUDIO_FRAME_S* frame, AUDIO_FRAME_S* second,
                             int ms) {
  AI_CHANNEL_S* chn = nullptr;
  ERRORTYPE r = find_enabled(dev, chnId, &chn, __func__);
  if (r != SUCCESS) return r;
  // GetConfig takes one pointer, so both frame pointers and the time limit travel in one request,
  // which lives for this call alone.
  AI_FRAME_REQ_S req{frame, second, ms};
  return chn->mpComp->GetConfig(chn->mpComp, COMP_IndexVendorAIChnGetValidFrame, &req);
}

// Needs the device enabled and the channel listed, so frames must come back before either is gone.
ERRORTYPE ZQ_MPI_AI_ReleaseFrame(int dev, int chnId, AUDIO_FRAME_S* frame, AUDIO_FRAME_S* second) {
  AI_CHANNEL_S* chn = nullptr;
  ERRORTYPE r = find_enabled(dev, chnId, &chn, __func__);
  if (r != SUCCESS) return r;
  // The time limit is of no use for a release, so it is set to 0.
  AI_FRAME_REQ_S req{frame, second, 0};
  return chn->mpComp->SetConfig(chn->mpComp, COMP_IndexVendorAIChnReleaseFrame, &req);
}
