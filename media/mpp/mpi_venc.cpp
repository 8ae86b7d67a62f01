// Video encoder channel API: the channel manager, channel records, the
// life-cycle calls, picture and stream exchange and the event path from
// the encoder components to the application.
#include "mpp/mpi_venc.h"

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>

#include "mpp/mpi_sys_modules.h"
#include "mpp/mpi_venc_testing.h"
#include "mpp/tsemaphore.h"
#include "mpp/venc_component.h"
#include "mpp_log.h"

namespace {

// Gives the application numbered encoder channels, each backed by its own encoder component. A
// manager holds the channel records in a locked list; a call finds its record, usually checks the
// component's state, and then forwards the request through the component's config, command or
// buffer functions. State changes are asynchronous: the caller posts a command and sleeps on the
// record's semaphore until the event handler wakes it. Other events and finished input frames
// travel the opposite way, to the callback the application registered. The manager has to be
// constructed before channels are created, and channels are meant to be destroyed before it goes.
constexpr ERRORTYPE kErrChn = MPP_ERR(MOD_ID_VENC, ERR_INVALID_CHNID);
constexpr ERRORTYPE kErrIllegal = MPP_ERR(MOD_ID_VENC, ERR_ILLEGAL_PARAM);
constexpr ERRORTYPE kErrExist = MPP_ERR(MOD_ID_VENC, ERR_EXIST);
constexpr ERRORTYPE kErrUnexist = MPP_ERR(MOD_ID_VENC, ERR_UNEXIST);
constexpr ERRORTYPE kErrNullPtr = MPP_ERR(MOD_ID_VENC, ERR_NULL_PTR);
constexpr ERRORTYPE kErrNotPerm = MPP_ERR(MOD_ID_VENC, ERR_NOT_PERM);
constexpr ERRORTYPE kErrNoMem = MPP_ERR(MOD_ID_VENC, ERR_NOMEM);
constexpr ERRORTYPE kErrBusy = MPP_ERR(MOD_ID_VENC, ERR_BUSY);
constexpr ERRORTYPE kErrEncodeTimeout = MPP_ERR(MOD_ID_VENC, ERR_ENCODE_TIMEOUT);
constexpr ERRORTYPE kErrSameState = MPP_ERR(MOD_ID_VENC, ERR_SAME_STATE);
constexpr ERRORTYPE kErrInvalidState = MPP_ERR(MOD_ID_VENC, ERR_INVALID_STATE);
constexpr ERRORTYPE kErrTransition = MPP_ERR(MOD_ID_VENC, ERR_INCORRECT_STATE_TRANSITION);

// The component holds this record's address as its callback argument, so the record must not move
// and must outlive the component. Whoever frees mEncComp sets it to null, which tells the
// destructor that nothing is left to free.
struct VENC_CHN_MAP_S {
  VENC_CHN mVeChn = 0;
  COMP_HANDLETYPE mEncComp = nullptr;
  brx_sem_t mSemCompCmd{};
  // Written by the event handler before it raises the semaphore and read by the waiter after it
  // wakes. That order is what hands the value over between the two threads.
  ERRORTYPE mCmdResult = SUCCESS;
  std::mutex mRegionLock;
  MPP_CALLBACK_INFO_S mCallbackInfo{nullptr, nullptr};

  // The count starts at zero, so the first wait blocks until a command has really been answered.
  VENC_CHN_MAP_S() { brx_sem_init(&mSemCompCmd, 0); }
  ~VENC_CHN_MAP_S() {
    if (mEncComp != nullptr) {
      MPP_LOGE("fatal error! Venc component need free before!");
      COMP_FreeHandle(mEncComp);
    }
    // Comes after the component is freed, because a component still running could raise the
    // semaphore from its event callback.
    brx_sem_deinit(&mSemCompCmd);
  }
};

struct VencChnManager {
  std::mutex lock;
  // Holds pointers and not records, so moving ownership into or out of the list leaves the address
  // known to the component unchanged.
  std::list<std::unique_ptr<VENC_CHN_MAP_S>> channels;
  int32_t veFreq = 0;
};

std::mutex g_manager_mutex;  // guards the pointer only
std::unique_ptr<VencChnManager> g_manager;

// The mutex is released on return, so the pointer is good only while VENC_Destruct does not run.
// Channel calls must have finished before the manager is taken down.
VencChnManager* manager() {
  std::lock_guard<std::mutex> lock(g_manager_mutex);
  return g_manager.get();
}

// The caller must hold m->lock, as CreateChn does to keep its duplicate check and its insertion in
// one step.
VENC_CHN_MAP_S* find_locked(VencChnManager* m, VENC_CHN chn) {
  for (auto& c : m->channels) {
    if (c->mVeChn == chn) return c.get();
  }
  return nullptr;
}

// The list lock is dropped before the record is used, so nothing pins the record. The application
// must not destroy a channel while another call on it is under way.
VENC_CHN_MAP_S* find_channel(VENC_CHN chn) {
  VencChnManager* m = manager();
  if (m == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(m->lock);
  return find_locked(m, chn);
}

bool valid_chn(VENC_CHN chn) {
  if (chn < 0 || chn >= VENC_MAX_CHN_NUM) {
    MPP_LOGE("fatal error! invalid VeChn[%d]!", chn);
    return false;
  }
  return true;
}

// Channel checks shared by the calls; *out is the channel on success.
ERRORTYPE look_up(VENC_CHN chn, VENC_CHN_MAP_S** out) {
  if (!valid_chn(chn)) return kErrChn;
  *out = find_channel(chn);
  // A missing manager looks the same as a missing channel here: both give kErrUnexist.
  return *out != nullptr ? SUCCESS : kErrUnexist;
}

// If GetState fails without writing, the result is COMP_StateInvalid. Callers that must tell a
// failed query from a component that reports this state pass ok.
COMP_STATETYPE state_of(VENC_CHN_MAP_S* c, bool* ok = nullptr) {
  COMP_STATETYPE st = COMP_StateInvalid;
  const ERRORTYPE r = c->mEncComp->GetState(c->mEncComp, &st);
  if (ok != nullptr) *ok = r == SUCCESS;
  return st;
}

// Result of a call allowed in Idle and Executing (or only in `a`/`b`).
bool state_allowed(VENC_CHN_MAP_S* c, COMP_STATETYPE a, COMP_STATETYPE b) {
  // Passing the same state twice narrows the check to that one state, as RequestIDR does with
  // Executing.
  const COMP_STATETYPE st = state_of(c);
  if (st != a && st != b) {
    MPP_LOGE("wrong state[0x%x], return!", st);
    return false;
  }
  return true;
}

// Runs the application's callback directly on the calling thread, with no queue, so a slow
// callback holds up the component that raised the event. Without a callback the event is dropped
// and FAILURE goes back to the component.
ERRORTYPE deliver(VENC_CHN_MAP_S* c, MPP_EVENT_TYPE ev, void* data) {
  if (c->mCallbackInfo.callback == nullptr) {
    MPP_LOGE("Error! User should RegisterCallback to mpp!");
    return FAILURE;
  }
  MPP_CHN_S chn{MOD_ID_VENC, 0, c->mVeChn};
  c->mCallbackInfo.callback(c->mCallbackInfo.cookie, &chn, ev, data);
  return SUCCESS;
}

ERRORTYPE VideoEncEventHandler(COMP_HANDLETYPE, void* appData, COMP_EVENTTYPE event, uint32_t d1,
                               uint32_t d2, void* eventData) {
  auto* c = static_cast<VENC_CHN_MAP_S*>(appData);
  switch (event) {
    case COMP_EventCmdComplete:
      if (d1 == COMP_CommandStateSet) {
        // The result has to be stored before the semaphore is raised, or the woken caller could
        // read the value of an earlier command.
        c->mCmdResult = SUCCESS;
        brx_sem_up(&c->mSemCompCmd);
      } else {
        MPP_LOGW("Low probability! what command[0x%x]?", d1);
      }
      return SUCCESS;
    case COMP_EventError: {
      const ERRORTYPE code = static_cast<ERRORTYPE>(d1);
      // Counts as an answer to the pending command: the waiter is woken and mCmdResult is left
      // untouched.
      if (code == kErrSameState) {
        brx_sem_up(&c->mSemCompCmd);
      } else if (code == kErrTransition) {
        MPP_LOGE("fatal error! venc state transition incorrect:%x.", d2);
        // d2 carries a more specific error when it is not zero, and that becomes the command's
        // result; with 0 the general transition code is used.
        c->mCmdResult = d2 != 0 ? static_cast<ERRORTYPE>(d2) : code;
        // A failed command has to wake the caller as well, since the wait is given no timeout and
        // would otherwise not end.
        brx_sem_up(&c->mSemCompCmd);
      } else if (code == kErrInvalidState) {
        MPP_LOGW("why venc state turn to invalid?");
      } else if (code == kErrEncodeTimeout) {
        // The timestamp is copied into a local, with 0 when the event brings none. The application
        // gets the address of that local, so it must read the value before its callback returns.
        int64_t pts = eventData != nullptr ? *static_cast<const int64_t*>(eventData) : 0;
        MPP_LOGW("Be careful! detect encode timeout, pts[%lld]us", static_cast<long long>(pts));
        return deliver(c, MPP_EVENT_VENC_TIMEOUT, &pts);
      } else {
        return deliver(c, MPP_EVENT_VENC_BUFFER_FULL, nullptr);
      }
      return SUCCESS;
    }
    case COMP_EventVencBufferFull:
      return deliver(c, MPP_EVENT_VENC_BUFFER_FULL, nullptr);
    default:
      MPP_LOGE("fatal error! unknown event[0x%x]", static_cast<unsigned>(event));
      return SUCCESS;
  }
}

ERRORTYPE VideoEncEmptyBufferDone(COMP_HANDLETYPE, void* appData, COMP_BUFFERHEADERTYPE* header) {
  auto* c = static_cast<VENC_CHN_MAP_S*>(appData);
  // appBuffer is the field in which SendFrame stores the application's frame, so the event carries
  // that frame and not the component's header.
  return deliver(c, MPP_EVENT_RELEASE_VIDEO_BUFFER, header->appBuffer);
}

// One table serves the channels together; the record passed as appData to COMP_GetHandle tells the
// handlers which channel an event belongs to.
COMP_CALLBACKTYPE g_callbacks = {VideoEncEventHandler, VideoEncEmptyBufferDone, nullptr};

// Posts a state command and waits for its completion; the command result.
ERRORTYPE run_state_command(VENC_CHN_MAP_S* c, COMP_STATETYPE target) {
  const ERRORTYPE r = c->mEncComp->SendCommand(c->mEncComp, COMP_CommandStateSet, target, nullptr);
  // A command that was not accepted will not be answered, so waiting for it could block for good.
  if (r != SUCCESS) return r;
  brx_sem_down(&c->mSemCompCmd);
  const ERRORTYPE result = c->mCmdResult;
  // Reset for the next command, because a same-state answer wakes the waiter without writing a
  // result. The semaphore and result carry no command id, so a channel can have only one state
  // command pending at a time.
  c->mCmdResult = SUCCESS;
  return result;
}

// Common path for settings that are passed straight through. With anyState set, a and b are
// ignored. p is not checked for null here; the component receives it as given.
ERRORTYPE set_config(VENC_CHN chn, int index, void* p, COMP_STATETYPE a, COMP_STATETYPE b, bool anyState) {
  VENC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = look_up(chn, &c);
  if (r != SUCCESS) return r;
  if (!anyState && !state_allowed(c, a, b)) return kErrNotPerm;
  return c->mEncComp->SetConfig(c->mEncComp, static_cast<COMP_INDEXTYPE>(index), p);
}

// Shorthand for settings that may change both while the channel rests and while it encodes.
ERRORTYPE set_config_ie(VENC_CHN chn, int index, void* p) {
  return set_config(chn, index, p, COMP_StateIdle, COMP_StateExecuting, false);
}

// Header fetches per channel that hand over nothing (test seam).
std::mutex g_empty_header_mutex;
int g_empty_headers[VENC_MAX_CHN_NUM] = {};

bool take_empty_header(VENC_CHN chn) {
  std::lock_guard<std::mutex> lock(g_empty_header_mutex);
  // The range test stands before the array access, so an invalid channel number just means there
  // is nothing to take.
  if (chn < 0 || chn >= VENC_MAX_CHN_NUM || g_empty_headers[chn] <= 0) return false;
  --g_empty_headers[chn];
  return true;
}

}  // namespace

void ZQ_MPI_VENC_EmptyHeaderFetches(int chn, int count) {
  if (chn < 0 || chn >= VENC_MAX_CHN_NUM) return;
  std::lock_guard<std::mutex> lock(g_empty_header_mutex);
  // Replaces the earlier count and does not add to it; zero or a negative count cancels what is
  // left. A count of 2 makes the next two header fetches come back empty, and the third asks the
  // component.
  g_empty_headers[chn] = count > 0 ? count : 0;
}

ERRORTYPE VENC_Construct(void) {
  // Binding an encoder channel (ZQ_MPI_SYS_Bind) finds its component here.
  SYS_SetCompLookup(MOD_ID_VENC, VENC_GetComp);
  std::lock_guard<std::mutex> lock(g_manager_mutex);
  // A second construct keeps the manager and its channels. The lookup above was registered before
  // this lock was taken, so the two modules' mutexes are not held together.
  if (g_manager) return SUCCESS;
  g_manager.reset(new (std::nothrow) VencChnManager());
  if (!g_manager) {
    MPP_LOGE("alloc VencChnManager error(%s)!", std::strerror(ENOMEM));
    return FAILURE;
  }
  return SUCCESS;
}

ERRORTYPE VENC_Destruct(void) {
  std::lock_guard<std::mutex> lock(g_manager_mutex);
  if (!g_manager) return SUCCESS;
  {
    std::lock_guard<std::mutex> l(g_manager->lock);
    if (!g_manager->channels.empty()) {
      MPP_LOGE("fatal error! some venc channel still running when destroy venc device!");
      // The channels' components may still run: keep their records alive.
      for (auto& c : g_manager->channels) c.release();
    }
  }
  // The inner block has ended by now, which matters because the list's mutex is part of the
  // manager and must not be destroyed while locked.
  g_manager.reset();
  return SUCCESS;
}

// Only the channel number is looked at. One that is out of range is simply not found, so Bind sees
// a null component, the same as for a channel never created.
COMP_HANDLETYPE VENC_GetComp(const MPP_CHN_S* pChn) {
  if (pChn == nullptr) return nullptr;
  VENC_CHN_MAP_S* c = find_channel(pChn->ChnId);
  return c != nullptr ? c->mEncComp : nullptr;
}

// Has to run before ZQ_MPI_SYS_Init for the encoder to take part: an empty slot counts as success
// there, and the manager would not be built.
void VENC_RegisterSysModule(void) {
  const MPP_SYS_MODULE_OPS_S ops{VENC_Construct, VENC_Destruct};
  SYS_SetModuleOps(SYS_MODULE_VENC, &ops);
  SYS_SetCompLookup(MOD_ID_VENC, VENC_GetComp);
}

ERRORTYPE ZQ_MPI_VENC_CreateChn(VENC_CHN VeChn, const VENC_CHN_ATTR_S* pAttr) {
  if (!valid_chn(VeChn)) return kErrChn;
  if (pAttr == nullptr) {
    MPP_LOGE("fatal error! illagal VencAttr!");
    return kErrIllegal;
  }
  VencChnManager* m = manager();
  if (m == nullptr) return FAILURE;
  // Held until the channel is in the list, so two threads cannot create the same number. Waiting
  // for the Idle command under this lock works because the event handler does not take it.
  std::lock_guard<std::mutex> lock(m->lock);
  if (find_locked(m, VeChn) != nullptr) return kErrExist;
  std::unique_ptr<VENC_CHN_MAP_S> c(new (std::nothrow) VENC_CHN_MAP_S());
  if (!c) {
    MPP_LOGE("fatal error! malloc fail[%s]!", std::strerror(ENOMEM));
    return kErrNoMem;
  }
  c->mVeChn = VeChn;
  if (COMP_GetHandle(&c->mEncComp, "OMX.BirchX.videoEncoder", c.get(), &g_callbacks) != SUCCESS) {
    MPP_LOGE("fatal error! get comp handle fail!");
    // Without a handle the destructor must find null here, or it would try to free a component
    // that was not obtained.
    c->mEncComp = nullptr;
    return kErrUnexist;
  }
  MPP_CHN_S chn{MOD_ID_VENC, 0, VeChn};
  // A local copy, since SetConfig takes a non-const pointer and the caller's attributes are const.
  VENC_CHN_ATTR_S attr = *pAttr;
  c->mEncComp->SetConfig(c->mEncComp, COMP_IndexVendorMPPChannelInfo, &chn);
  c->mEncComp->SetConfig(c->mEncComp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorVencChnAttr), &attr);
  c->mEncComp->SetConfig(c->mEncComp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorVencVeFreq), &m->veFreq);
  // A component that did not reach Idle (no encoder, unknown payload) is
  // no channel: free it and report why.
  const ERRORTYPE r = run_state_command(c.get(), COMP_StateIdle);
  // Both tests are needed, because a command may report success while the component rests in
  // another state. In that case the error returned is kErrTransition.
  if (r != SUCCESS || state_of(c.get()) != COMP_StateIdle) {
    MPP_LOGE("fatal error! venc chn[%d] can not reach idle[0x%x]!", VeChn, static_cast<unsigned>(r));
    COMP_FreeHandle(c->mEncComp);
    // Cleared right after the free, so the record's destructor does not log an error and free the
    // component again.
    c->mEncComp = nullptr;
    return r != SUCCESS ? r : kErrTransition;
  }
  // Only now can other calls find the channel, so they do not meet one that is still being set up.
  m->channels.push_back(std::move(c));
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_VENC_DestroyChn(VENC_CHN VeChn) {
  VENC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = look_up(VeChn, &c);
  if (r != SUCCESS) return r;
  bool ok = false;
  const COMP_STATETYPE st = state_of(c, &ok);
  if (!ok) {
    MPP_LOGE("fatal error! GetState fail!");
    return kErrBusy;
  }
  // The application has to call StopRecvPic first; destroying does not stop a running or paused
  // channel by itself.
  if (st == COMP_StateExecuting || st == COMP_StatePause) {
    MPP_LOGE("fatal error! invalid VeChn[%d] state[0x%x]!", VeChn, st);
    return kErrBusy;
  }
  if (st == COMP_StateIdle) {
    // An Idle component is taken down to Loaded before its handle is freed.
    run_state_command(c, COMP_StateLoaded);
  } else if (st == COMP_StateInvalid) {
    MPP_LOGW("Low probability! Component StateInvalid?");
  }
  VencChnManager* m = manager();
  // Ownership moves out of the list under the lock, and the component is freed after the lock is
  // dropped, so lookups on other channels need not wait for it.
  std::unique_ptr<VENC_CHN_MAP_S> owned;
  {
    std::lock_guard<std::mutex> lock(m->lock);
    for (auto it = m->channels.begin(); it != m->channels.end(); ++it) {
      if (it->get() == c) {
        owned = std::move(*it);
        m->channels.erase(it);
        break;
      }
    }
  }
  // The component goes first and the record last, when owned leaves scope, because callbacks may
  // still use the record until the component is gone.
  COMP_FreeHandle(owned->mEncComp);
  owned->mEncComp = nullptr;
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_VENC_ResetChn(VENC_CHN VeChn) {
  VENC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = look_up(VeChn, &c);
  if (r != SUCCESS) return r;
  bool ok = false;
  const COMP_STATETYPE st = state_of(c, &ok);
  if (!ok || st != COMP_StateIdle) {
    MPP_LOGE("wrong status[0x%x], can't reset venc channel!", st);
    return kErrNotPerm;
  }
  // The index alone is the request, so there is no payload.
  r = c->mEncComp->SetConfig(c->mEncComp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorVencResetChannel), nullptr);
  if (r != SUCCESS) MPP_LOGE("fatal error! reset channel fail[0x%x]!", static_cast<unsigned>(r));
  return r;
}

ERRORTYPE ZQ_MPI_VENC_StartRecvPicEx(VENC_CHN VeChn, const VENC_RECV_PIC_PARAM* pRecvParam) {
  VENC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = look_up(VeChn, &c);
  if (r != SUCCESS) return r;
  // Starting a channel that is already Executing changes nothing and reports success; the new
  // parameter is not applied.
  if (state_of(c) != COMP_StateIdle) return SUCCESS;
  VENC_RECV_PIC_PARAM param{0};
  if (pRecvParam != nullptr) param = *pRecvParam;
  // Sent before the state command so that it is in place when encoding starts. Without a parameter
  // the component gets null and not a zeroed struct, which lets it tell the two apart.
  c->mEncComp->SetConfig(c->mEncComp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorVencRecvPicParam),
                         pRecvParam != nullptr ? &param : nullptr);
  r = c->mEncComp->SendCommand(c->mEncComp, COMP_CommandStateSet, COMP_StateExecuting, nullptr);
  if (r != SUCCESS) {
    MPP_LOGE("fatal error! send command stateExecuting fail.");
    return r;
  }
  // Reached only when the command was accepted. The call then returns the component's own verdict,
  // so a refused transition shows up as an error here.
  brx_sem_down(&c->mSemCompCmd);
  r = c->mCmdResult;
  c->mCmdResult = SUCCESS;
  return r;
}

ERRORTYPE ZQ_MPI_VENC_StartRecvPic(VENC_CHN VeChn) { return ZQ_MPI_VENC_StartRecvPicEx(VeChn, nullptr); }

ERRORTYPE ZQ_MPI_VENC_StopRecvPic(VENC_CHN VeChn) {
  VENC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = look_up(VeChn, &c);
  if (r != SUCCESS) return r;
  const COMP_STATETYPE st = state_of(c);
  if (st == COMP_StateIdle) return SUCCESS;
  if (st != COMP_StateExecuting && st != COMP_StatePause) {
    MPP_LOGE("fatal error! check VencChannelState[0x%x]!", st);
    return SUCCESS;
  }
  // Executing and Pause both go straight to Idle. The channel stays in the list and can be started
  // again.
  r = c->mEncComp->SendCommand(c->mEncComp, COMP_CommandStateSet, COMP_StateIdle, nullptr);
  if (r != SUCCESS) {
    MPP_LOGE("fatal error! send command stateIdle fail[0x%x]", static_cast<unsigned>(r));
    return r;
  }
  brx_sem_down(&c->mSemCompCmd);
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_VENC_RegisterCallback(VENC_CHN VeChn, const MPP_CALLBACK_INFO_S* pCallback) {
  VENC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = look_up(VeChn, &c);
  if (r != SUCCESS) return r;
  if (pCallback == nullptr) {
    MPP_LOGE("fatal error! pCallback == NULL!");
    return kErrNullPtr;
  }
  // Copied without a lock, while deliver may read it on a component thread. Register before
  // StartRecvPic so that the first events already find a callback.
  c->mCallbackInfo = *pCallback;
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_VENC_GetStream(VENC_CHN VeChn, VENC_STREAM_S* pStream, int nMilliSec) {
  VENC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = look_up(VeChn, &c);
  if (r != SUCCESS) return r;
  if (pStream == nullptr) {
    MPP_LOGE("fatal error! pStream == NULL!");
    return kErrNullPtr;
  }
  // -1 is the lowest value accepted, so -2 is refused here. Everything from -1 up goes to the
  // component unchanged.
  if (nMilliSec < -1) {
    MPP_LOGE("fatal error! illegal nMilliSec[%d]!", nMilliSec);
    return kErrIllegal;
  }
  // Idle is accepted too, so the application can still ask for streams after StopRecvPic.
  if (!state_allowed(c, COMP_StateIdle, COMP_StateExecuting)) return kErrNotPerm;
  // GetConfig takes one pointer, so the stream and the wait time travel together in a local that
  // lives only for this call.
  VEncStream req{pStream, nMilliSec};
  return c->mEncComp->GetConfig(c->mEncComp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorVencGetStream), &req);
}

ERRORTYPE ZQ_MPI_VENC_ReleaseStream(VENC_CHN VeChn, VENC_STREAM_S* pStream) {
  VENC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = look_up(VeChn, &c);
  if (r != SUCCESS) return r;
  if (pStream == nullptr) {
    MPP_LOGE("fatal error! pStream == NULL!");
    return kErrNullPtr;
  }
  // The same states as GetStream, so a stream taken before a stop can be given back after it.
  if (!state_allowed(c, COMP_StateIdle, COMP_StateExecuting)) return kErrNotPerm;
  return c->mEncComp->SetConfig(c->mEncComp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorVencReleaseStream),
                                pStream);
}

// The unnamed last argument is not used, so a wait time given by the caller has no effect here.
ERRORTYPE ZQ_MPI_VENC_SendFrame(VENC_CHN VeChn, VIDEO_FRAME_INFO_S* pFrame, int) {
  VENC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = look_up(VeChn, &c);
  if (r != SUCCESS) return r;
  if (pFrame == nullptr) {
    MPP_LOGE("fatal error! pFrame == NULL!");
    return kErrNullPtr;
  }
  if (!state_allowed(c, COMP_StateIdle, COMP_StateExecuting)) return kErrNotPerm;
  // The header lives on this stack frame and ends with the call. What comes back later through
  // VideoEncEmptyBufferDone is the frame pointer in appBuffer.
  COMP_BUFFERHEADERTYPE hdr{};
  hdr.appBuffer = pFrame;
  return c->mEncComp->EmptyThisBuffer(c->mEncComp, &hdr);
}

ERRORTYPE ZQ_MPI_VENC_RequestIDR(VENC_CHN VeChn, int bInstant) {
  // Executing is passed twice, so an Idle channel gets kErrNotPerm. bInstant is sent as the
  // address of this function's own parameter.
  return set_config(VeChn, COMP_IndexVendorVencRequestIDR, &bInstant, COMP_StateExecuting, COMP_StateExecuting,
                    false);
}

ERRORTYPE ZQ_MPI_VENC_GetH264SpsPpsInfo(VENC_CHN VeChn, VencHeaderDataS* pHeader) {
  VENC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = look_up(VeChn, &c);
  if (r != SUCCESS) return r;
  // The test seam answers before the component is asked: success with a null buffer and length 0.
  // A null pHeader does not use up one of the prepared fetches.
  if (pHeader != nullptr && take_empty_header(VeChn)) {
    pHeader->pBuffer = nullptr;
    pHeader->nLength = 0;
    return SUCCESS;
  }
  return c->mEncComp->GetConfig(c->mEncComp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorVencExtraData), pHeader);
}

ERRORTYPE ZQ_MPI_VENC_SetFrameRate(VENC_CHN VeChn, const VENC_FRAME_RATE_S* pFrameRate) {
  VENC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = look_up(VeChn, &c);
  if (r != SUCCESS) return r;
  if (!state_allowed(c, COMP_StateIdle, COMP_StateExecuting)) return kErrNotPerm;
  // Both rates must be at least 1, so a source of 25 with a destination of 0 is refused. The state
  // was tested first, so a channel in the wrong state reports that even when the rates are bad.
  if (pFrameRate == nullptr || pFrameRate->DstFrmRate < 1 || pFrameRate->SrcFrmRate < 1) {
    MPP_LOGE("fatal error! illegal frame rate!");
    return kErrIllegal;
  }
  VENC_FRAME_RATE_S rate = *pFrameRate;
  return c->mEncComp->SetConfig(c->mEncComp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorVencFrameRate), &rate);
}

ERRORTYPE ZQ_MPI_VENC_SetRefParam(VENC_CHN VeChn, const VENC_PARAM_REF_S* pRefParam) {
  // Accepted only in Idle, so it has to be set before StartRecvPic or after a stop.
  return set_config(VeChn, COMP_IndexVendorVencRefParam, const_cast<VENC_PARAM_REF_S*>(pRefParam), COMP_StateIdle,
                    COMP_StateIdle, false);
}

ERRORTYPE ZQ_MPI_VENC_SetIntraRefresh(VENC_CHN VeChn, const VENC_PARAM_INTRA_REFRESH_S* pIntraRefresh) {
  return set_config_ie(VeChn, COMP_IndexVendorVencIntraRefresh, const_cast<VENC_PARAM_INTRA_REFRESH_S*>(pIntraRefresh));
}

ERRORTYPE ZQ_MPI_VENC_SetSmartP(VENC_CHN VeChn, const VENC_SMART_P_S* pSmartP) {
  return set_config_ie(VeChn, COMP_IndexVendorVencSmartP, const_cast<VENC_SMART_P_S*>(pSmartP));
}

ERRORTYPE ZQ_MPI_VENC_Set3DNR(VENC_CHN VeChn, int Level) {
  int32_t v = Level;
  return set_config_ie(VeChn, COMP_IndexVendorVenc3DNR, &v);
}

ERRORTYPE ZQ_MPI_VENC_SetH264SVCSkip(VENC_CHN VeChn, const VENC_H264_SVC_SKIP_S* pSvcSkip) {
  // Restricted to Idle, like the reference parameters.
  return set_config(VeChn, COMP_IndexVendorVencSVCSkip, const_cast<VENC_H264_SVC_SKIP_S*>(pSvcSkip),
                    COMP_StateIdle, COMP_StateIdle, false);
}

ERRORTYPE ZQ_MPI_VENC_ForbidDiscardingFrame(VENC_CHN VeChn, int bForbid) {
  int32_t v = bForbid;
  // The last argument turns the state check off, so the two Idle values have no effect and the
  // setting can be changed at any time.
  return set_config(VeChn, COMP_IndexVendorVencForbidDiscard, &v, COMP_StateIdle, COMP_StateIdle, true);
}

ERRORTYPE ZQ_MPI_VENC_SetJpegParam(VENC_CHN VeChn, const VENC_PARAM_JPEG_S* pJpegParam) {
  return set_config_ie(VeChn, COMP_IndexVendorVencJpegParam, const_cast<VENC_PARAM_JPEG_S*>(pJpegParam));
}

ERRORTYPE ZQ_MPI_VENC_SetJpegExifInfo(VENC_CHN VeChn, const VENC_EXIFINFO_S* pJpegExifInfo) {
  return set_config_ie(VeChn, COMP_IndexVendorVencJpegExifInfo, const_cast<VENC_EXIFINFO_S*>(pJpegExifInfo));
}

ERRORTYPE ZQ_MPI_VENC_GetJpegThumbBuffer(VENC_CHN VeChn, VENC_JPEG_THUMB_BUFFER_S* pJpegThumbBuffer) {
  VENC_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = look_up(VeChn, &c);
  if (r != SUCCESS) return r;
  // Works only while Executing. It reads through GetConfig, so it repeats the lookup and state
  // check instead of using set_config, which can only write.
  if (!state_allowed(c, COMP_StateExecuting, COMP_StateExecuting)) return kErrNotPerm;
  return c->mEncComp->GetConfig(c->mEncComp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorVencJpegThumbBuffer),
                                pJpegThumbBuffer);
}
