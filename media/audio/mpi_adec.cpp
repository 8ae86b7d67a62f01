// Audio decoder API: the channel manager and the ZQ_MPI_ADEC_ functions over
// "OMX.BirchX.audioDecoder" components.
#define AUDIO_LOG_SOURCE "mpi_adec"
#include "audio/mpi_adec.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>

#include "alsa_log.h"
#include "component/AudioDec_Component.h"
#include "mpp/mm_component_audio.h"
#include "mpp/mpi_sys_modules.h"
#include "mpp/tsemaphore.h"

namespace {

// These codes carry the decoder's module id. The event handler compares the component's error
// events with three of them, so the component has to report state errors under the same id.
constexpr ERRORTYPE kErrChn = MPP_ERR(MOD_ID_ADEC, ERR_INVALID_CHNID);
constexpr ERRORTYPE kErrIllegal = MPP_ERR(MOD_ID_ADEC, ERR_ILLEGAL_PARAM);
constexpr ERRORTYPE kErrExist = MPP_ERR(MOD_ID_ADEC, ERR_EXIST);
constexpr ERRORTYPE kErrUnexist = MPP_ERR(MOD_ID_ADEC, ERR_UNEXIST);
constexpr ERRORTYPE kErrNullPtr = MPP_ERR(MOD_ID_ADEC, ERR_NULL_PTR);
constexpr ERRORTYPE kErrNotPerm = MPP_ERR(MOD_ID_ADEC, ERR_NOT_PERM);
constexpr ERRORTYPE kErrNoMem = MPP_ERR(MOD_ID_ADEC, ERR_NOMEM);
constexpr ERRORTYPE kErrBusy = MPP_ERR(MOD_ID_ADEC, ERR_BUSY);
constexpr ERRORTYPE kErrSameState = MPP_ERR(MOD_ID_ADEC, ERR_SAME_STATE);
constexpr ERRORTYPE kErrInvalidState = MPP_ERR(MOD_ID_ADEC, ERR_INVALID_STATE);
constexpr ERRORTYPE kErrTransition = MPP_ERR(MOD_ID_ADEC, ERR_INCORRECT_STATE_TRANSITION);
constexpr const char* kCompName = "OMX.BirchX.audioDecoder";

// One decoder channel. Its address is given to the component as application data and comes back in
// each event, so the record must stay at one address for as long as the component exists.
struct ADEC_CHN_MAP_S {
  int mChnId = 0;
  COMP_HANDLETYPE mpComp = nullptr;
  brx_sem_t mSemCompCmd{};
  // Empty until RegisterCallback; the end-of-stream event is the one that goes out through it.
  MPP_CALLBACK_INFO_S mCallbackInfo{};
  // Why the last state change failed (reported with its error event).
  std::atomic<ERRORTYPE> mStateError{SUCCESS};

  // The count starts at 0, so the first wait blocks until the component has answered a command.
  ADEC_CHN_MAP_S() { brx_sem_init(&mSemCompCmd, 0); }
  // The component goes first: its events raise the semaphore through the handler, so the semaphore
  // has to outlive it. A record whose handle was never obtained skips that step.
  ~ADEC_CHN_MAP_S() {
    if (mpComp != nullptr) COMP_FreeHandle(mpComp);
    brx_sem_deinit(&mSemCompCmd);
  }
};

// The mutex guards the list, not the work done on a channel. The unique_ptr elements keep each
// record's address fixed and free its component when the record is dropped.
struct AdecChnManager {
  std::mutex mutex;
  std::list<std::unique_ptr<ADEC_CHN_MAP_S>> channels;
};

// Guards the manager pointer alone; the list has its own mutex.
std::mutex g_manager_guard;
std::unique_ptr<AdecChnManager> g_manager;

// The guard is released on return, so ADEC_Destruct must not run while a caller still uses the
// pointer. NULL before ADEC_Construct and after ADEC_Destruct.
AdecChnManager* manager() {
  std::lock_guard<std::mutex> lock(g_manager_guard);
  return g_manager.get();
}

// Turns component events into either a wake-up for the thread waiting in send_state_and_wait or
// the application's end-of-stream callback.
ERRORTYPE AudioDecEventHandler(COMP_HANDLETYPE, void* pAppData, COMP_EVENTTYPE eEvent, uint32_t nData1,
                               uint32_t, void*) {
  auto* chn = static_cast<ADEC_CHN_MAP_S*>(pAppData);
  const auto code = static_cast<ERRORTYPE>(nData1);
  switch (eEvent) {
    case COMP_EventCmdComplete:
      if (nData1 == COMP_CommandStateSet) brx_sem_up(&chn->mSemCompCmd);
      else ALOGW("Low probability! what command[0x%x]?", nData1);
      return SUCCESS;
    case COMP_EventError:
      // This error and the next two take the place of a completion event. Each must raise the
      // semaphore, or the thread that sent the command would wait for ever.
      if (code == kErrSameState) {
        brx_sem_up(&chn->mSemCompCmd);
      } else if (code == kErrInvalidState) {
        ALOGE("why adec state turn to invalid?");
        brx_sem_up(&chn->mSemCompCmd);
      } else if (code == kErrTransition) {
        ALOGE("fatal error! adec state transition incorrect.");
        brx_sem_up(&chn->mSemCompCmd);
      } else {
        // The decoder could not be set up; the command completes after it.
        ALOGE("fatal error! adec channel[%d] cannot run its decoder[0x%x]", chn->mChnId, nData1);
        // Only stored, with no raise here: the completion that follows wakes the waiter, and a
        // raise here would leave an extra count that ends the next command's wait too early.
        // ZQ_MPI_ADEC_StartRecvStream returns the stored code.
        chn->mStateError.store(code);
      }
      return SUCCESS;
    case COMP_EventBufferFlag: {
      if (chn->mCallbackInfo.callback == nullptr) {
        ALOGE("Error! User should RegisterCallback to mpp!");
        return FAILURE;
      }
      // The channel description lives on this stack frame, so a callback that needs it later must
      // copy it.
      MPP_CHN_S mppChn{MOD_ID_ADEC, 0, chn->mChnId};
      chn->mCallbackInfo.callback(chn->mCallbackInfo.cookie, &mppChn, static_cast<MPP_EVENT_TYPE>(256), nullptr);
      return SUCCESS;
    }
    default:
      ALOGE("fatal error! unknown event[0x%x]", static_cast<unsigned>(eEvent));
      return SUCCESS;
  }
}

COMP_CALLBACKTYPE AudioDecCallback = {AudioDecEventHandler, nullptr, nullptr};

// Accepts 0 to 31; 32 is already refused. The log line carries the calling function's name and its
// own word for the parameter.
bool valid_chn(int chn, const char* func, const char* word) {
  if (chn < 0 || chn >= ADEC_MAX_CHN_NUM) {
    log_printf(AUDIO_LOG_SOURCE, func, __LINE__, 2, "fatal error! invalid %s[%d]!", word, chn);
    return false;
  }
  return true;
}

// The caller must hold m->mutex.
ADEC_CHN_MAP_S* find_l(AdecChnManager* m, int chn) {
  for (auto& c : m->channels) {
    if (c->mChnId == chn) return c.get();
  }
  return nullptr;
}

// Checks the range before the manager, so a bad number gives the channel error even when nothing
// is constructed. The list lock ends on return, so the caller must keep the channel from being
// destroyed while it uses the record.
ERRORTYPE find(int chn, ADEC_CHN_MAP_S** out, const char* func, const char* word = "AdChn") {
  if (!valid_chn(chn, func, word)) return kErrChn;
  AdecChnManager* m = manager();
  if (m == nullptr) return kErrUnexist;
  std::lock_guard<std::mutex> lock(m->mutex);
  *out = find_l(m, chn);
  return *out != nullptr ? SUCCESS : kErrUnexist;
}

COMP_STATETYPE state_of(ADEC_CHN_MAP_S* c) {
  // The result of GetState is not looked at; if it writes nothing, callers see Invalid, which the
  // data calls refuse.
  COMP_STATETYPE st = COMP_StateInvalid;
  c->mpComp->GetState(c->mpComp, &st);
  return st;
}

// SUCCESS means that the command was accepted and answered, not that the target state was reached;
// a caller that needs to know reads the state again. One semaphore serves all commands of a
// channel, so they must be sent one at a time.
ERRORTYPE send_state_and_wait(ADEC_CHN_MAP_S* c, COMP_STATETYPE target) {
  // Cleared before sending, so that an error left by an earlier command is not taken for this
  // one's.
  c->mStateError.store(SUCCESS);
  ERRORTYPE r = c->mpComp->SendCommand(c->mpComp, COMP_CommandStateSet, target, nullptr);
  // A refused command is not waited for.
  if (r == SUCCESS) brx_sem_down(&c->mSemCompCmd);
  return r;
}

// The listed channel in a state that passes data (Idle, Executing, Pause).
ERRORTYPE find_for_data(int chn, ADEC_CHN_MAP_S** out, const char* func) {
  ERRORTYPE r = find(chn, out, func);
  if (r != SUCCESS) return r;
  const COMP_STATETYPE st = state_of(*out);
  // Leaves out Loaded and Invalid.
  if (st != COMP_StateIdle && st != COMP_StateExecuting && st != COMP_StatePause) {
    log_printf(AUDIO_LOG_SOURCE, func, __LINE__, 2, "wrong state[0x%x], return!", st);
    return kErrNotPerm;
  }
  return SUCCESS;
}

}  // namespace

void ADEC_RegisterSysModule(void) {
  COMP_RegisterADecInit(AudioDecComponentInit);
  const MPP_SYS_MODULE_OPS_S ops{ADEC_Construct, ADEC_Destruct};
  SYS_SetModuleOps(SYS_MODULE_ADEC, &ops);
  SYS_SetCompLookup(MOD_ID_ADEC, ADEC_GetComp);
}

ERRORTYPE ADEC_Construct(void) {
  // A repeated call keeps the existing manager and its channels.
  std::lock_guard<std::mutex> lock(g_manager_guard);
  if (g_manager != nullptr) return SUCCESS;
  g_manager.reset(new (std::nothrow) AdecChnManager);
  if (g_manager == nullptr) {
    ALOGE("alloc ADecChnManager error(%s)!", std::strerror(ENOMEM));
    return FAILURE;
  }
  return SUCCESS;
}

ERRORTYPE ADEC_Destruct(void) {
  // Declared outside the inner block so that leftover channels, and their components, are freed
  // after the guard is released. Callers that arrive meanwhile already find no manager.
  std::unique_ptr<AdecChnManager> m;
  {
    std::lock_guard<std::mutex> lock(g_manager_guard);
    m = std::move(g_manager);
  }
  if (m != nullptr && !m->channels.empty()) {
    ALOGE("fatal error! some adec channel still running when destroy adec device!");
  }
  return SUCCESS;
}

COMP_HANDLETYPE ADEC_GetComp(const MPP_CHN_S* pChn) {
  if (pChn == nullptr || pChn->ChnId < 0 || pChn->ChnId >= ADEC_MAX_CHN_NUM) return nullptr;
  AdecChnManager* m = manager();
  if (m == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(m->mutex);
  ADEC_CHN_MAP_S* c = find_l(m, pChn->ChnId);
  return c != nullptr ? c->mpComp : nullptr;
}

ERRORTYPE ZQ_MPI_ADEC_CreateChn(int AdChn, const ADEC_CHN_ATTR_S* pAttr) {
  if (!valid_chn(AdChn, __func__, "ADecChn")) return kErrChn;
  if (pAttr == nullptr) {
    ALOGE("fatal error! illagal ADecAttr!");
    return kErrIllegal;
  }
  // A payload the decoder cannot take is refused here, not decoded as
  // something else.
  int32_t format = 0;
  // The converted format is needed only for this check; the component receives the attributes
  // themselves below.
  if (!AudioDecPayloadToCodecFormat(pAttr->mType, &format)) {
    ALOGE("Unsupported audio decoder format [%d]!", pAttr->mType);
    return kErrIllegal;
  }
  AdecChnManager* m = manager();
  if (m == nullptr) return FAILURE;
  // Held from the duplicate check to the insertion, so two calls with the same number cannot both
  // succeed.
  std::lock_guard<std::mutex> lock(m->mutex);
  if (find_l(m, AdChn) != nullptr) return kErrExist;
  std::unique_ptr<ADEC_CHN_MAP_S> chn(new (std::nothrow) ADEC_CHN_MAP_S);
  if (chn == nullptr) {
    ALOGE("fatal error! malloc fail[%s]!", std::strerror(ENOMEM));
    return kErrNoMem;
  }
  chn->mChnId = AdChn;
  ERRORTYPE r = COMP_GetHandle(&chn->mpComp, kCompName, chn.get(), &AudioDecCallback);
  if (r != SUCCESS) {
    ALOGE("fatal error! get comp handle fail!");
    // Keeps the record's destructor from freeing a handle that was not obtained.
    chn->mpComp = nullptr;
    // A component name missing from the registry gives "unexist"; every other failure is reported
    // as out of memory.
    return r == MPP_ERR(MOD_ID_COMP, ERR_UNEXIST) ? kErrUnexist : kErrNoMem;
  }
  MPP_CHN_S mppChn{MOD_ID_ADEC, 0, AdChn};
  // Channel identity and attributes are handed over ahead of the move to Idle.
  chn->mpComp->SetConfig(chn->mpComp, COMP_IndexVendorMPPChannelInfo, &mppChn);
  chn->mpComp->SetConfig(chn->mpComp, COMP_IndexVendorAdecChnAttr, const_cast<ADEC_CHN_ATTR_S*>(pAttr));
  r = send_state_and_wait(chn.get(), COMP_StateIdle);
  // The record is not listed yet, so returning here frees it with its component and leaves the
  // number available.
  if (r != SUCCESS) return r;
  m->channels.push_back(std::move(chn));
  return SUCCESS;
}

// An Executing or Pause channel is refused as busy and must first be stopped with
// ZQ_MPI_ADEC_StopRecvStream. Idle is taken down to Loaded before the component is freed.
ERRORTYPE ZQ_MPI_ADEC_DestroyChn(int AdChn) {
  ADEC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find(AdChn, &c, __func__, "ADecChn");
  if (r != SUCCESS) return r;
  if (c->mpComp != nullptr) {
    COMP_STATETYPE st = COMP_StateInvalid;
    if (c->mpComp->GetState(c->mpComp, &st) != SUCCESS) {
      ALOGE("fatal error! GetState fail!");
      return kErrBusy;
    }
    if (st == COMP_StateIdle) {
      send_state_and_wait(c, COMP_StateLoaded);
    } else if (st == COMP_StateInvalid) {
      ALOGW("Low probability! Component StateInvalid?");
    } else if (st != COMP_StateLoaded) {
      ALOGE("Fatal error! invalid ADecChn[%d] state[0x%x]!", AdChn, st);
      return kErrBusy;
    }
  } else {
    ALOGE("fatal error! no ADec component!");
  }
  // Declared before the lock, so it is destroyed after it: the component is freed with the list
  // mutex already released.
  std::unique_ptr<ADEC_CHN_MAP_S> owner;
  AdecChnManager* m = manager();
  std::lock_guard<std::mutex> lock(m->mutex);
  // The lookup's lock was dropped in between, so the record is searched again, by address and
  // without reading through c. If another call has removed it, the result is "unexist".
  auto it = std::find_if(m->channels.begin(), m->channels.end(),
                         [c](const std::unique_ptr<ADEC_CHN_MAP_S>& p) { return p.get() == c; });
  if (it == m->channels.end()) return kErrUnexist;
  owner = std::move(*it);
  m->channels.erase(it);
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_ADEC_RegisterCallback(int AdChn, MPP_CALLBACK_INFO_S* pCallback) {
  ADEC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find(AdChn, &c, __func__, "ADecChn");
  if (r != SUCCESS) return r;
  if (pCallback == nullptr) return kErrNullPtr;
  // Copied, so the caller's structure may go away; a second registration replaces the first.
  c->mCallbackInfo = *pCallback;
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_ADEC_SetStreamEof(int AdChn, int bEofFlag) {
  ADEC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find(AdChn, &c, __func__, "AdecChn");
  if (r != SUCCESS) return r;
  const COMP_STATETYPE st = state_of(c);
  if (st != COMP_StateIdle && st != COMP_StateExecuting && st != COMP_StatePause) {
    ALOGE("wrong state[0x%x], return!", st);
    return kErrNotPerm;
  }
  // Any non-zero flag announces the end; 0 withdraws it.
  return c->mpComp->SetConfig(c->mpComp, bEofFlag != 0 ? COMP_IndexVendorSetStreamEof : COMP_IndexVendorClearStreamEof,
                              nullptr);
}

ERRORTYPE ZQ_MPI_ADEC_StartRecvStream(int AdChn) {
  ADEC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find(AdChn, &c, __func__);
  if (r != SUCCESS) return r;
  const COMP_STATETYPE st = state_of(c);
  // Only Idle and Pause lead to a command, so starting a running channel again does nothing.
  if (st != COMP_StateIdle && st != COMP_StatePause) return SUCCESS;
  if (send_state_and_wait(c, COMP_StateExecuting) != SUCCESS) {
    ALOGE("fatal error! send command stateExecuting fail");
  }
  // A decoder that could not be set up leaves the channel Idle.
  return state_of(c) == COMP_StateExecuting ? SUCCESS : c->mStateError.load();
}

ERRORTYPE ZQ_MPI_ADEC_StopRecvStream(int AdChn) {
  ADEC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find(AdChn, &c, __func__);
  if (r != SUCCESS) return r;
  const COMP_STATETYPE st = state_of(c);
  // Idle needs no command, so a repeated stop succeeds; Loaded and Invalid are refused as a wrong
  // transition.
  if (st == COMP_StateExecuting || st == COMP_StatePause) {
    if (send_state_and_wait(c, COMP_StateIdle) != SUCCESS) ALOGE("fatal error! send command stateIdle fail");
    return SUCCESS;
  }
  if (st == COMP_StateIdle) return SUCCESS;
  ALOGE("fatal error! check AdecChannelState[0x%x]!", st);
  return kErrTransition;
}

ERRORTYPE ZQ_MPI_ADEC_GetFrame(int AdChn, AUDIO_FRAME_S* pFrame, int nMilliSec) {
  if (!valid_chn(AdChn, __func__, "AdChn")) return kErrChn;
  if (pFrame == nullptr) {
    ALOGE("fatal error! pFrame == NULL!");
    return kErrNullPtr;
  }
  // -1, 0 and positive values pass; -2 and below are refused.
  if (nMilliSec < -1) {
    ALOGE("fatal error! illegal nMilliSec[%d]!", nMilliSec);
    return kErrIllegal;
  }
  ADEC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find_for_data(AdChn, &c, __func__);
  if (r != SUCCESS) return r;
  ADEC_FRAME_REQ_S req{pFrame, nMilliSec};
  // The wait takes place inside this call with no list lock held, so a blocking reader does not
  // hold up calls on other channels. The request is on the stack and valid only until the call
  // returns.
  return c->mpComp->GetConfig(c->mpComp, COMP_IndexVendorAdecGetFrame, &req);
}

ERRORTYPE ZQ_MPI_ADEC_ReleaseFrame(int AdChn, AUDIO_FRAME_S* pFrame) {
  if (!valid_chn(AdChn, __func__, "AdChn")) return kErrChn;
  if (pFrame == nullptr) {
    ALOGE("fatal error! pFrame == NULL!");
    return kErrNullPtr;
  }
  ADEC_CHN_MAP_S* c = nullptr;
  // Idle is accepted too, so frames still held after ZQ_MPI_ADEC_StopRecvStream can be given back.
  ERRORTYPE r = find_for_data(AdChn, &c, __func__);
  if (r != SUCCESS) return r;
  return c->mpComp->SetConfig(c->mpComp, COMP_IndexVendorAdecReleaseFrame, pFrame);
}
