// Audio encoder API: the channel manager and the ZQ_MPI_AENC_ functions over
// "OMX.BirchX.audioEncoder" components.
#define AUDIO_LOG_SOURCE "mpi_aenc"
#include "audio/mpi_aenc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>

#include "alsa_log.h"
#include "component/AudioEnc_Component.h"
#include "mpp/mm_component_audio.h"
#include "mpp/mpi_sys_modules.h"
#include "mpp/tsemaphore.h"

namespace {

// Each code joins MOD_ID_AENC to a general reason. The event handler also compares incoming error
// data with several of them, so they serve both as return values and as match values.
constexpr ERRORTYPE kErrChn = MPP_ERR(MOD_ID_AENC, ERR_INVALID_CHNID);
constexpr ERRORTYPE kErrIllegal = MPP_ERR(MOD_ID_AENC, ERR_ILLEGAL_PARAM);
constexpr ERRORTYPE kErrExist = MPP_ERR(MOD_ID_AENC, ERR_EXIST);
constexpr ERRORTYPE kErrUnexist = MPP_ERR(MOD_ID_AENC, ERR_UNEXIST);
constexpr ERRORTYPE kErrNullPtr = MPP_ERR(MOD_ID_AENC, ERR_NULL_PTR);
constexpr ERRORTYPE kErrNotPerm = MPP_ERR(MOD_ID_AENC, ERR_NOT_PERM);
constexpr ERRORTYPE kErrNoMem = MPP_ERR(MOD_ID_AENC, ERR_NOMEM);
constexpr ERRORTYPE kErrBusy = MPP_ERR(MOD_ID_AENC, ERR_BUSY);
constexpr ERRORTYPE kErrSameState = MPP_ERR(MOD_ID_AENC, ERR_SAME_STATE);
constexpr ERRORTYPE kErrInvalidState = MPP_ERR(MOD_ID_AENC, ERR_INVALID_STATE);
constexpr ERRORTYPE kErrTransition = MPP_ERR(MOD_ID_AENC, ERR_INCORRECT_STATE_TRANSITION);
constexpr const char* kCompName = "OMX.BirchX.audioEncoder";

// One record per channel. Its address is given to the component as pAppData, so it must stay put
// while the component lives; this is why the list holds it through a unique_ptr.
struct AENC_CHN_MAP_S {
  int mChnId = 0;
  COMP_HANDLETYPE mpComp = nullptr;
  // Raised by the event handler when a state command has been answered and taken down by
  // send_state_and_wait. It starts at zero so that the wait blocks until the answer comes.
  brx_sem_t mSemCompCmd{};
  MPP_CALLBACK_INFO_S mCallbackInfo{};
  // Why the component could not reach Idle (reported with its error event).
  std::atomic<ERRORTYPE> mCreateError{SUCCESS};

  AENC_CHN_MAP_S() { brx_sem_init(&mSemCompCmd, 0); }
  // The component goes before the semaphore, because its events raise that semaphore through this
  // record. A null handle means that COMP_GetHandle failed and there is nothing to free.
  ~AENC_CHN_MAP_S() {
    if (mpComp != nullptr) COMP_FreeHandle(mpComp);
    brx_sem_deinit(&mSemCompCmd);
  }
};

// The mutex guards the list. Owning the records here means that erasing an entry, or dropping the
// manager, also frees its component.
struct AencChnManager {
  std::mutex mutex;
  std::list<std::unique_ptr<AENC_CHN_MAP_S>> channels;
};

// The pointer and the channel list have separate locks. manager() lets this one go before its
// caller takes the list mutex, so the two are never held together.
std::mutex g_manager_guard;  // guards the pointer itself
std::unique_ptr<AencChnManager> g_manager;

// Gives null before AENC_Construct and after AENC_Destruct, so callers test the result before they
// touch the list mutex.
AencChnManager* manager() {
  std::lock_guard<std::mutex> lock(g_manager_guard);
  return g_manager.get();
}

// Runs with the record that was registered in COMP_GetHandle. A completed state command, and the
// two refusals below, raise the semaphore and so wake send_state_and_wait; the other events are
// just logged or stored.
ERRORTYPE AudioEncEventHandler(COMP_HANDLETYPE, void* pAppData, COMP_EVENTTYPE eEvent, uint32_t nData1,
                               uint32_t nData2, void*) {
  auto* chn = static_cast<AENC_CHN_MAP_S*>(pAppData);
  // The same word holds a command number on completion and an error code on an error event, so
  // code has a meaning in the error branches alone.
  const auto code = static_cast<ERRORTYPE>(nData1);
  if (eEvent == COMP_EventCmdComplete) {
    if (nData1 == COMP_CommandStateSet) brx_sem_up(&chn->mSemCompCmd);
    else ALOGW("Low probability! what command[0x%x]?", nData1);
  } else if (eEvent == COMP_EventError && code == kErrSameState) {
    // Being in the target state already still counts as an answer: without this the sender would
    // stay blocked in brx_sem_down.
    brx_sem_up(&chn->mSemCompCmd);
  } else if (eEvent == COMP_EventError && code == kErrTransition) {
    ALOGE("fatal error! aenc state transition incorrect.");
    brx_sem_up(&chn->mSemCompCmd);
  } else if (eEvent == COMP_EventError && code == kErrInvalidState) {
    ALOGE("why aenc state turn to invalid?");
  } else if (eEvent == COMP_EventError && (code == kErrIllegal || code == kErrNoMem)) {
    // The encoder could not be built; the command completes afterwards.
    ALOGE("fatal error! aenc channel[%d] cannot build its encoder[0x%x]", chn->mChnId, nData1);
    // Stored without waking anyone, as the completion does that later. With kErrNoMem, CreateChn
    // wakes on the completion, finds the state is not Idle and returns this kErrNoMem.
    chn->mCreateError.store(code);
  } else {
    ALOGE("fatal error! unknown event[0x%x]", static_cast<unsigned>(eEvent));
  }
  (void)nData2;
  return SUCCESS;
}

// Just the event slot is filled, so this API takes no buffer notices from the component.
COMP_CALLBACKTYPE AudioEncCallback = {AudioEncEventHandler, nullptr, nullptr};

// Accepts 0 up to AENC_MAX_CHN_NUM - 1. The caller passes its own name so that the log shows the
// API function and not this helper.
bool valid_chn(int chn, const char* func) {
  if (chn < 0 || chn >= AENC_MAX_CHN_NUM) {
    log_printf(AUDIO_LOG_SOURCE, func, __LINE__, 2, "fatal error! invalid AeChn[%d]!", chn);
    return false;
  }
  return true;
}

// The caller must hold m->mutex. The first match is the sole one, because CreateChn refuses a
// number that is already listed.
AENC_CHN_MAP_S* find_l(AencChnManager* m, int chn) {
  for (auto& c : m->channels) {
    if (c->mChnId == chn) return c.get();
  }
  return nullptr;
}

// The listed channel, or the error code.
ERRORTYPE find(int chn, AENC_CHN_MAP_S** out, const char* func) {
  // With a number out of range or no manager, *out is left untouched; with a number that is merely
  // not listed it becomes null. Callers therefore go by the result.
  if (!valid_chn(chn, func)) return kErrChn;
  AencChnManager* m = manager();
  if (m == nullptr) return kErrUnexist;
  std::lock_guard<std::mutex> lock(m->mutex);
  *out = find_l(m, chn);
  return *out != nullptr ? SUCCESS : kErrUnexist;
}

// Starts from Invalid, so a GetState that writes nothing is read as an invalid state and not as a
// usable one.
COMP_STATETYPE state_of(AENC_CHN_MAP_S* c) {
  COMP_STATETYPE st = COMP_StateInvalid;
  c->mpComp->GetState(c->mpComp, &st);
  return st;
}

// The result tells whether the command was accepted, not whether the target was reached: the
// handler also wakes the waiter on a refusal. CreateChn therefore reads the state again
// afterwards. A command that was not accepted is not waited for.
ERRORTYPE send_state_and_wait(AENC_CHN_MAP_S* c, COMP_STATETYPE target) {
  ERRORTYPE r = c->mpComp->SendCommand(c->mpComp, COMP_CommandStateSet, target, nullptr);
  if (r == SUCCESS) brx_sem_down(&c->mSemCompCmd);
  return r;
}

}  // namespace

// Hands over function addresses only; there is no manager until AENC_Construct runs.
void AENC_RegisterSysModule(void) {
  COMP_RegisterAEncInit(AudioEncComponentInit);
  const MPP_SYS_MODULE_OPS_S ops{AENC_Construct, AENC_Destruct};
  SYS_SetModuleOps(SYS_MODULE_AENC, &ops);
  SYS_SetCompLookup(MOD_ID_AENC, AENC_GetComp);
}

ERRORTYPE AENC_Construct(void) {
  std::lock_guard<std::mutex> lock(g_manager_guard);
  // A second call keeps the existing manager with its channels and still reports success.
  if (g_manager != nullptr) return SUCCESS;
  g_manager.reset(new (std::nothrow) AencChnManager);
  if (g_manager == nullptr) {
    ALOGE("alloc AencChnManager error(%s)!", std::strerror(ENOMEM));
    return FAILURE;
  }
  return SUCCESS;
}

ERRORTYPE AENC_Destruct(void) {
  std::unique_ptr<AencChnManager> m;
  {
    std::lock_guard<std::mutex> lock(g_manager_guard);
    // The pointer is emptied under the guard, but the manager is destroyed when m leaves scope,
    // after the guard is released. From here on new calls find no manager.
    m = std::move(g_manager);
  }
  // Channels left over are reported, then freed along with the manager.
  if (m != nullptr && !m->channels.empty()) {
    ALOGE("fatal error! some aenc channel still running when destroy aenc device!");
  }
  return SUCCESS;
}

// Component lookup for the system layer. Unlike find it logs nothing and answers null for a bad
// number, a missing manager or an unlisted channel.
COMP_HANDLETYPE AENC_GetComp(const MPP_CHN_S* pChn) {
  if (pChn == nullptr) return nullptr;
  AENC_CHN_MAP_S* c = nullptr;
  if (pChn->ChnId < 0 || pChn->ChnId >= AENC_MAX_CHN_NUM) return nullptr;
  AencChnManager* m = manager();
  if (m == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(m->mutex);
  c = find_l(m, pChn->ChnId);
  return c != nullptr ? c->mpComp : nullptr;
}

// Builds the record, gets its component, configures it, takes it to Idle and lists it last, so
// that a lookup cannot return a half-built channel.
ERRORTYPE ZQ_MPI_AENC_CreateChn(int AeChn, const AENC_CHN_ATTR_S* pAttr) {
  if (!valid_chn(AeChn, __func__)) return kErrChn;
  if (pAttr == nullptr) {
    ALOGE("fatal error! illagal AEncAttr!");
    return kErrIllegal;
  }
  AencChnManager* m = manager();
  if (m == nullptr) return FAILURE;
  // Held until the channel is listed or given up, on every path.
  std::lock_guard<std::mutex> lock(m->mutex);
  // This test and the push_back at the end run under one hold of the mutex, so two callers cannot
  // both create the same number.
  if (find_l(m, AeChn) != nullptr) return kErrExist;
  std::unique_ptr<AENC_CHN_MAP_S> chn(new (std::nothrow) AENC_CHN_MAP_S);
  if (chn == nullptr) {
    ALOGE("fatal error! malloc fail[%s]!", std::strerror(ENOMEM));
    return kErrNoMem;
  }
  chn->mChnId = AeChn;
  ERRORTYPE r = COMP_GetHandle(&chn->mpComp, kCompName, chn.get(), &AudioEncCallback);
  if (r != SUCCESS) {
    ALOGE("fatal error! get comp handle fail!");
    // Cleared so that the record's destructor does not free a handle that was never obtained.
    chn->mpComp = nullptr;
    // The component layer's own code is turned into one of this module's: its ERR_UNEXIST becomes
    // kErrUnexist, and any other failure is reported as kErrNoMem.
    return r == MPP_ERR(MOD_ID_COMP, ERR_UNEXIST) ? kErrUnexist : kErrNoMem;
  }
  MPP_CHN_S mppChn{MOD_ID_AENC, 0, AeChn};
  // Number and attributes go in before the Idle command, because the encoder is built on the way
  // to Idle.
  chn->mpComp->SetConfig(chn->mpComp, COMP_IndexVendorMPPChannelInfo, &mppChn);
  chn->mpComp->SetConfig(chn->mpComp, COMP_IndexVendorAencChnAttr, const_cast<AENC_CHN_ATTR_S*>(pAttr));
  // The manager mutex stays held during this wait. The event handler can still answer, since it
  // touches the record alone and does not take that mutex.
  r = send_state_and_wait(chn.get(), COMP_StateIdle);
  if (r == SUCCESS && state_of(chn.get()) != COMP_StateIdle) {
    // No encoder, no channel: the component goes with the record.
    r = chn->mCreateError.load();
    // If no reason was stored, kErrNoMem stands in, so the caller does not get SUCCESS without a
    // channel.
    if (r == SUCCESS) r = kErrNoMem;
  }
  if (r != SUCCESS) return r;
  m->channels.push_back(std::move(chn));
  return SUCCESS;
}

// Works from Idle, Loaded or Invalid. An executing or paused channel gives kErrBusy and stays
// listed, so StopRecvPcm has to come first.
ERRORTYPE ZQ_MPI_AENC_DestroyChn(int AeChn) {
  AENC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find(AeChn, &c, __func__);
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
      ALOGE("Fatal error! invalid AeChn[%d] state[0x%x]!", AeChn, st);
      return kErrBusy;
    }
  } else {
    ALOGE("fatal error! no Aenc component!");
  }
  // Declared outside the locked block, so the component is freed after the mutex is released and
  // other channels are not held up.
  std::unique_ptr<AENC_CHN_MAP_S> owner;
  AencChnManager* m = manager();
  {
    std::lock_guard<std::mutex> lock(m->mutex);
    // The mutex was not held during the state change, so the list is searched again, by address; a
    // record that has gone gives kErrUnexist.
    auto it = std::find_if(m->channels.begin(), m->channels.end(),
                           [c](const std::unique_ptr<AENC_CHN_MAP_S>& p) { return p.get() == c; });
    if (it == m->channels.end()) return kErrUnexist;
    owner = std::move(*it);
    m->channels.erase(it);
  }
  return SUCCESS;  // the record frees its component
}

ERRORTYPE ZQ_MPI_AENC_StartRecvPcm(int AeChn) {
  AENC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find(AeChn, &c, __func__);
  if (r != SUCCESS) return r;
  // A channel that is not Idle gets no command and still returns SUCCESS, so starting twice does
  // no harm.
  if (state_of(c) != COMP_StateIdle) return SUCCESS;
  if (send_state_and_wait(c, COMP_StateExecuting) != SUCCESS) {
    ALOGE("fatal error! send command stateExecuting fail");
  }
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_AENC_StopRecvPcm(int AeChn) {
  AENC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find(AeChn, &c, __func__);
  if (r != SUCCESS) return r;
  const COMP_STATETYPE st = state_of(c);
  // Both running states go back to Idle, and stopping an Idle channel changes nothing.
  if (st == COMP_StateExecuting || st == COMP_StatePause) {
    if (send_state_and_wait(c, COMP_StateIdle) != SUCCESS) ALOGE("fatal error! send command stateExecuting fail");
  } else if (st != COMP_StateIdle) {
    ALOGE("fatal error! check AencChannelState[0x%x]!", st);
  }
  return SUCCESS;
}

namespace {

// The listed channel for the data calls (Idle or Executing only).
ERRORTYPE find_for_data(int chn, AENC_CHN_MAP_S** out, const char* func) {
  ERRORTYPE r = find(chn, out, func);
  if (r != SUCCESS) return r;
  const COMP_STATETYPE st = state_of(*out);
  // Idle is let through as well, so streams can still be fetched and given back after StopRecvPcm.
  if (st != COMP_StateIdle && st != COMP_StateExecuting) {
    log_printf(AUDIO_LOG_SOURCE, func, __LINE__, 2, "wrong state[0x%x], return!", st);
    return kErrNotPerm;
  }
  return SUCCESS;
}

// find_for_data, and a stream record to fill or give back.
ERRORTYPE find_for_stream(int chn, const AUDIO_STREAM_S* pStream, AENC_CHN_MAP_S** out, const char* func) {
  ERRORTYPE r = find_for_data(chn, out, func);
  // Channel errors come first: a null pStream on an unlisted channel gives kErrUnexist, and
  // kErrNullPtr appears only for a usable channel.
  if (r == SUCCESS && pStream == nullptr) {
    log_printf(AUDIO_LOG_SOURCE, func, __LINE__, 2, "fatal error! pStream == NULL!");
    r = kErrNullPtr;
  }
  return r;
}

}  // namespace

ERRORTYPE ZQ_MPI_AENC_SendFrame(int AeChn, AUDIO_FRAME_S* pFrame) {
  AENC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find_for_data(AeChn, &c, __func__);
  if (r != SUCCESS) return r;
  if (pFrame == nullptr) return kErrNullPtr;
  // The header lives for this call alone and carries the frame's address and the input port.
  COMP_BUFFERHEADERTYPE h{};
  h.tunnelBuffer = pFrame;
  h.inputPortIndex = AENC_PORT_INDEX_IN;
  return c->mpComp->EmptyThisBuffer(c->mpComp, &h);
}

ERRORTYPE ZQ_MPI_AENC_GetStream(int AeChn, AUDIO_STREAM_S* pStream, int nMilliSec) {
  AENC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find_for_stream(AeChn, pStream, &c, __func__);
  if (r != SUCCESS) return r;
  // -1 is the lowest value accepted; -2, for example, gives kErrIllegal before the component is
  // asked.
  if (nMilliSec < -1) {
    ALOGE("fatal error! illegal nMilliSec[%d]!", nMilliSec);
    return kErrIllegal;
  }
  // Joins the record to fill and the time limit, since GetConfig takes a single pointer.
  AENC_STREAM_REQ_S req{pStream, nMilliSec};
  return c->mpComp->GetConfig(c->mpComp, COMP_IndexVendorAencGetStream, &req);
}

ERRORTYPE ZQ_MPI_AENC_ReleaseStream(int AeChn, AUDIO_STREAM_S* pStream) {
  AENC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find_for_stream(AeChn, pStream, &c, __func__);
  if (r != SUCCESS) return r;
  return c->mpComp->SetConfig(c->mpComp, COMP_IndexVendorAencReleaseStream, pStream);
}
