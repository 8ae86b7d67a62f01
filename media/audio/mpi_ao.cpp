// Audio output API over the audio device layer and the AO channel component.
#define AUDIO_LOG_SOURCE "mpi_ao"
#include "audio/mpi_ao.h"

#include "aio_channel.h"
#include "alsa_log.h"
#include "audio/audio_hw.h"
#include "component/AOChannel_Component.h"
#include "mpp/mm_component.h"
#include "mpp/mm_component_audio.h"
#include "mpp/mpi_sys_modules.h"

namespace {

// These are this module's own results. Number errors come from aio_chn::check_ids and check_dev,
// which get MOD_ID_AO for that purpose.
constexpr ERRORTYPE kErrIllegal = MPP_ERR(MOD_ID_AO, ERR_ILLEGAL_PARAM);
constexpr ERRORTYPE kErrExist = MPP_ERR(MOD_ID_AO, ERR_EXIST);
constexpr ERRORTYPE kErrUnexist = MPP_ERR(MOD_ID_AO, ERR_UNEXIST);
constexpr ERRORTYPE kErrNoMem = MPP_ERR(MOD_ID_AO, ERR_NOMEM);
constexpr ERRORTYPE kErrBusy = MPP_ERR(MOD_ID_AO, ERR_BUSY);
constexpr ERRORTYPE kErrTransition = MPP_ERR(MOD_ID_AO, ERR_INCORRECT_STATE_TRANSITION);
constexpr const char* kCompName = "OMX.BirchX.AOChannel";

// Serves two sides: state answers wake the API call waiting on mSemCompCmd, and the end of the
// stream goes on to the application's callback.
ERRORTYPE AOChannel_EventHandler(COMP_HANDLETYPE, void* pAppData, COMP_EVENTTYPE eEvent,
                                 uint32_t nData1, uint32_t nData2, void*) {
  auto* chn = static_cast<AO_CHANNEL_S*>(pAppData);
  switch (static_cast<uint32_t>(eEvent)) {
    case COMP_EventCmdComplete:
      if (nData1 == COMP_CommandStateSet) brx_sem_up(&chn->mSemCompCmd);
      else ALOGW("Low probability! what command[0x%x]?", nData1);
      break;
    case COMP_EventError:
      ALOGE("fatal error! unknown event[0x%x]", static_cast<unsigned>(eEvent));
      // A refused state command (already in that state, not allowed in it)
      // completes nothing; its caller still waits and is let go here. An
      // incorrect transition is carried out and completed after its error.
      if (nData1 == static_cast<uint32_t>(MPP_ERR(MOD_ID_AO, ERR_SAME_STATE)) ||
          nData1 == static_cast<uint32_t>(MPP_ERR(MOD_ID_AO, ERR_INCORRECT_STATE_OPERATION))) {
        ALOGE("AO chn refused state command[0x%x, 0x%x]", nData1, nData2);
        brx_sem_up(&chn->mSemCompCmd);
      }
      break;
    case COMP_EventBufferFlag: {
      // The end of the stream announced with ZQ_MPI_AO_SetStreamEof.
      if (chn->mCallbackInfo.callback == nullptr) {
        ALOGE("Error! User should RegisterCallback to mpp!");
        return FAILURE;
      }
      MPP_CHN_S addr{MOD_ID_AO, 0, chn->mChnId};
      chn->mCallbackInfo.callback(chn->mCallbackInfo.cookie, &addr, MPP_EVENT_NOTIFY_EOF, nullptr);
      break;
    }
    default:
      ALOGE("fatal error! unknown event[0x%x]", static_cast<unsigned>(eEvent));
      break;
  }
  return SUCCESS;
}

// Tells the application that a buffer is free again. The frame travels in tunnelBuffer, the field
// that SendFrame fills, and goes out as the event data. Without a callback the application hears
// nothing and the component gets FAILURE.
ERRORTYPE AOChannel_EmptyBufferDone(COMP_HANDLETYPE, void* pAppData, COMP_BUFFERHEADERTYPE* pBuffer) {
  auto* chn = static_cast<AO_CHANNEL_S*>(pAppData);
  if (chn->mCallbackInfo.callback == nullptr) {
    ALOGE("Error! User should RegisterCallback to mpp!");
    return FAILURE;
  }
  MPP_CHN_S addr{MOD_ID_AO, 0, chn->mChnId};
  chn->mCallbackInfo.callback(chn->mCallbackInfo.cookie, &addr, MPP_EVENT_RELEASE_AUDIO_BUFFER,
                              pBuffer->tunnelBuffer);
  return SUCCESS;
}

// Unlike the AI table, this one fills the second slot too, because frames sent for output have to
// be given back.
COMP_CALLBACKTYPE AOChannelCallback = {AOChannel_EventHandler, AOChannel_EmptyBufferDone, nullptr};

// A listed channel; with `enabled` also an enabled device.
ERRORTYPE find(int dev, int chn, bool enabled, AO_CHANNEL_S** out, const char* func) {
  // Calls that feed, stop or take down a channel ask for an enabled device; StartChn and
  // RegisterCallback do not, so they also work while the device is off.
  ERRORTYPE r = aio_chn::check_ids(MOD_ID_AO, dev, chn, AUDIO_LOG_SOURCE, func);
  if (r != SUCCESS) return r;
  if (enabled && !audioHw_AO_IsEnabled(dev)) return kErrUnexist;
  return audioHw_AO_SearchChn(dev, chn, out) == SUCCESS ? SUCCESS : kErrUnexist;
}

// Starts from Invalid, so a GetState that writes nothing does not pass for a usable state.
COMP_STATETYPE state_of(AO_CHANNEL_S* chn) {
  COMP_STATETYPE s = COMP_StateInvalid;
  chn->mpComp->GetState(chn->mpComp, &s);
  return s;
}

ERRORTYPE send_state_and_wait(AO_CHANNEL_S* chn, COMP_STATETYPE state) {
  return aio_chn::send_state_and_wait(chn, state);
}

}  // namespace

// Ties the output component and its lookup to the system layer. The device layer's construct and
// destruct pair is the one that AI_RegisterSysModule also sets.
void AO_RegisterSysModule(void) {
  COMP_RegisterAOChannelInit(AOChannel_ComponentInit);
  const MPP_SYS_MODULE_OPS_S ops{audioHw_Construct, audioHw_Destruct};
  SYS_SetModuleOps(SYS_MODULE_AUDIO_HW, &ops);
  SYS_SetCompLookup(MOD_ID_AO, audioHw_AO_GetChnComp);
}

// This and the device calls after it check only the device number, then return whatever the device
// layer answers.
ERRORTYPE ZQ_MPI_AO_SetPubAttr(int dev, const AIO_ATTR_S* attr) {
  ERRORTYPE r = aio_chn::check_dev(MOD_ID_AO, dev, AUDIO_LOG_SOURCE, __func__);
  return r != SUCCESS ? r : AudioHw_AO_SetPubAttr(dev, attr);
}

ERRORTYPE ZQ_MPI_AO_Enable(int dev) {
  ERRORTYPE r = aio_chn::check_dev(MOD_ID_AO, dev, AUDIO_LOG_SOURCE, __func__);
  return r != SUCCESS ? r : audioHw_AO_Enable(dev);
}

// closePcm goes to the device layer unchanged; DisableChn takes the same flag and ends with this
// call.
ERRORTYPE ZQ_MPI_AO_Disable(int dev, int closePcm) {
  ERRORTYPE r = aio_chn::check_dev(MOD_ID_AO, dev, AUDIO_LOG_SOURCE, __func__);
  return r != SUCCESS ? r : audioHw_AO_Disable(dev, closePcm);
}

ERRORTYPE ZQ_MPI_AO_SetDevVolume(int dev, int volume) {
  ERRORTYPE r = aio_chn::check_dev(MOD_ID_AO, dev, AUDIO_LOG_SOURCE, __func__);
  return r != SUCCESS ? r : audioHw_AO_SetVolume(dev, volume);
}

ERRORTYPE ZQ_MPI_AO_GetDevVolume(int dev, int* volume) {
  ERRORTYPE r = aio_chn::check_dev(MOD_ID_AO, dev, AUDIO_LOG_SOURCE, __func__);
  return r != SUCCESS ? r : audioHw_AO_GetVolume(dev, volume);
}

// Looks for a duplicate, builds the component with the list unlocked, then looks again and lists
// it. Both looks are needed: the first avoids useless work, the second settles a race.
ERRORTYPE ZQ_MPI_AO_EnableChn(int dev, int chnId) {
  ERRORTYPE r = aio_chn::check_ids(MOD_ID_AO, dev, chnId, AUDIO_LOG_SOURCE, __func__);
  if (r != SUCCESS) return r;
  audioHw_AO_LockChnList(dev);
  if (audioHw_AO_IsEnabled(dev)) {
    ALOGW("AODev has started when enableChn(%d)! It must be started by other chns!", chnId);
  } else if (audioHw_AO_IsAttrSet(dev)) {
    // The device is started only if its attributes were set. Otherwise it stays off and the
    // channel is made all the same; SendFrame then gives kErrUnexist until the device is enabled.
    ZQ_MPI_AO_Enable(dev);
  }
  // The _l form is for callers that already hold the list lock, and null asks only whether the
  // channel exists.
  if (audioHw_AO_SearchChn_l(dev, chnId, nullptr) == SUCCESS) {
    audioHw_AO_UnlockChnList(dev);
    return kErrExist;
  }
  audioHw_AO_UnlockChnList(dev);

  // The component is made without the list lock: its Idle transition is
  // waited for, and the lock must not be held across that wait.
  AO_CHANNEL_S* chn = aio_chn::construct<AO_CHANNEL_S>("AO_CHANNEL_S", AUDIO_LOG_SOURCE);
  if (chn == nullptr) return kErrNoMem;
  // Set before the component exists, because the callbacks read it to address the application.
  chn->mChnId = chnId;
  if (COMP_GetHandle(&chn->mpComp, kCompName, chn, &AOChannelCallback) != SUCCESS) {
    ALOGE("fatal error! get comp handle fail!");
    // Nothing is listed at this point, so freeing the record is all the clean-up there is.
    aio_chn::destruct(chn);
    return kErrUnexist;
  }
  MPP_CHN_S mppChn{MOD_ID_AO, dev, chnId};
  // Sent before the Idle command, so the component knows its device and channel when it makes that
  // transition.
  chn->mpComp->SetConfig(chn->mpComp, COMP_IndexVendorMPPChannelInfo, &mppChn);
  r = send_state_and_wait(chn, COMP_StateIdle);

  // Another caller may have enabled the same channel meanwhile: the number
  // is checked again where the record is listed, and the later one undone.
  audioHw_AO_LockChnList(dev);
  // Two callers for channel 3 can both pass the first look. The one that takes this lock first
  // lists its record; the other finds it here, takes down its own and returns kErrExist.
  if (audioHw_AO_SearchChn_l(dev, chnId, nullptr) == SUCCESS) {
    audioHw_AO_UnlockChnList(dev);
    ALOGW("AOChannel[%d] was enabled meanwhile by another caller!", chnId);
    // The lock is already released, since going back to Loaded is waited for as well. A component
    // that did not reach Idle has no such step to undo.
    if (state_of(chn) == COMP_StateIdle) send_state_and_wait(chn, COMP_StateLoaded);
    aio_chn::destruct(chn);
    return kErrExist;
  }
  // Added under the same hold as the second look, so no other caller can slip in between.
  audioHw_AO_AddChn(dev, chn);
  audioHw_AO_UnlockChnList(dev);
  return r;
}

// Accepts a channel in Idle, Loaded or Invalid. An executing or paused one gives kErrBusy and
// stays listed, so StopChn has to come first.
ERRORTYPE ZQ_MPI_AO_DisableChn(int dev, int chnId, int closePcm) {
  AO_CHANNEL_S* chn = nullptr;
  ERRORTYPE r = find(dev, chnId, true, &chn, __func__);
  if (r != SUCCESS) return r;
  const COMP_STATETYPE st = state_of(chn);
  switch (st) {
    case COMP_StateIdle:
      send_state_and_wait(chn, COMP_StateLoaded);
      break;
    case COMP_StateLoaded:
      break;
    case COMP_StateInvalid:
      ALOGW("Low probability! Component StateInvalid?");
      break;
    default:
      ALOGE("fatal error! invalid VoChn[%d] state[0x%x]!", chnId, static_cast<unsigned>(st));
      return kErrBusy;
  }
  // First off the list, then freed, then the device: a search can no longer find the record when
  // its memory goes.
  audioHw_AO_RemoveChn(dev, chn);
  aio_chn::destruct(chn);
  ZQ_MPI_AO_Disable(dev, closePcm);
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_AO_RegisterCallback(int dev, int chnId, const MPP_CALLBACK_INFO_S* info) {
  AO_CHANNEL_S* chn = nullptr;
  ERRORTYPE r = find(dev, chnId, false, &chn, __func__);
  if (r != SUCCESS) return r;
  if (info == nullptr) return kErrIllegal;
  // The structure is copied, so the caller's own need not outlive this call; a later registration
  // replaces the earlier one.
  chn->mCallbackInfo = *info;
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_AO_StartChn(int dev, int chnId) {
  AO_CHANNEL_S* chn = nullptr;
  ERRORTYPE r = find(dev, chnId, false, &chn, __func__);
  if (r != SUCCESS) return r;
  const COMP_STATETYPE st = state_of(chn);
  // Serves both as the first start and as the way out of a pause. A channel already executing
  // succeeds without a command, while Loaded or Invalid gives kErrTransition.
  if (st == COMP_StateIdle || st == COMP_StatePause) {
    send_state_and_wait(chn, COMP_StateExecuting);
    return SUCCESS;
  }
  if (st == COMP_StateExecuting) {
    ALOGI("AOChannel[%d] already stateExecuting.", chnId);
    return SUCCESS;
  }
  ALOGE("wrong status[0x%x], can't start ao channel!", static_cast<unsigned>(st));
  return kErrTransition;
}

ERRORTYPE ZQ_MPI_AO_StopChn(int dev, int chnId) {
  AO_CHANNEL_S* chn = nullptr;
  ERRORTYPE r = find(dev, chnId, true, &chn, __func__);
  if (r != SUCCESS) return r;
  const COMP_STATETYPE st = state_of(chn);
  // The mirror of StartChn: Executing and Pause go to Idle, Idle counts as done, and anything else
  // gives kErrTransition.
  if (st == COMP_StateExecuting || st == COMP_StatePause) {
    send_state_and_wait(chn, COMP_StateIdle);
    return SUCCESS;
  }
  if (st == COMP_StateIdle) {
    ALOGI("AOChannel[%d] already stateIdle.", chnId);
    return SUCCESS;
  }
  ALOGE("wrong status[0x%x], can't stop ao channel!", static_cast<unsigned>(st));
  return kErrTransition;
}

// The last parameter has no name and is ignored, so a time limit passed here has no effect.
ERRORTYPE ZQ_MPI_AO_SendFrame(int dev, int chnId, AUDIO_FRAME_S* frame, int) {
  AO_CHANNEL_S* chn = nullptr;
  ERRORTYPE r = find(dev, chnId, true, &chn, __func__);
  if (r != SUCCESS) return r;
  if (frame == nullptr) return kErrIllegal;
  // The header lives on the stack for this call and just carries the frame's address.
  COMP_BUFFERHEADERTYPE hdr{};
  hdr.tunnelBuffer = frame;
  return chn->mpComp->EmptyThisBuffer(chn->mpComp, &hdr);
}

ERRORTYPE ZQ_MPI_AO_SetStreamEof(int dev, int chnId, int eof, int drain) {
  AO_CHANNEL_S* chn = nullptr;
  ERRORTYPE r = find(dev, chnId, true, &chn, __func__);
  if (r != SUCCESS) return r;
  const COMP_STATETYPE st = state_of(chn);
  // An Idle channel is refused too, so the end of the stream has to be announced before StopChn.
  if (st != COMP_StateExecuting && st != COMP_StatePause) {
    ALOGE("wrong status[0x%x], can't set stream eof!", static_cast<unsigned>(st));
    return MPP_ERR(MOD_ID_AO, ERR_NOT_PERM);
  }
  // Any nonzero drain becomes 1, so 5 and 1 mean the same to the component.
  int drainFlag = drain != 0 ? 1 : 0;
  // eof picks the operation: nonzero announces the end, zero takes the announcement back. The
  // drain flag goes along in both cases.
  return chn->mpComp->SetConfig(chn->mpComp, eof != 0 ? COMP_IndexVendorSetStreamEof : COMP_IndexVendorClearStreamEof,
                                &drainFlag);
}
