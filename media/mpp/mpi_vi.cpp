// Video input API: index checks, VIPP calls forwarded to the capture device
// layer, and the virtual channels driven through their components.
#include "mpp/mpi_vi.h"

#include <atomic>
#include <chrono>

#include "mpp/mm_component.h"
#include "mpp/mpi_sys_modules.h"
#include "mpp/mpi_vi_testing.h"
#include "mpp/vi_component.h"
#include "mpp/vi_hw.h"
#include "mpp_log.h"

namespace {

// Range-checks device and channel numbers, then hands device calls to the videoInputHw_ functions
// and turns channel calls into component commands and config requests. State commands complete
// through a callback: set_state_wait sends one and sleeps on the entry's semaphore until
// VideoViEventHandler raises it. A device must be enabled before CreateVirChn, which brings the
// channel to Idle; Enable moves it on to Executing, Disable back to Idle, and Destroy takes it to
// Loaded before freeing it. Enable, Disable, GetFrame and ReleaseFrame hold a ChannelRef, which
// lets Destroy wait for calls still in progress.
constexpr const char* kViChnComponent = "OMX.BirchX.ViScale";
// Only the pointer is kept, so a name passed to ZQ_MPI_VI_SetChnComponentName must stay valid for
// as long as channels may be created.
std::atomic<const char*> g_chn_component{kViChnComponent};
// Per device: the steady-clock time in ns until which GetFrame gives nothing.
std::atomic<int64_t> g_starve_until[VI_MAX_VIPP];

// The steady clock keeps a starve window at its length when the wall clock is set.
int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The unsigned cast lets one comparison reject both ends: -1 becomes a huge value and fails like
// VI_MAX_VIPP itself.
bool bad_dev(VI_DEV d) { return static_cast<unsigned>(d) >= static_cast<unsigned>(VI_MAX_VIPP); }
bool bad_chn(VI_DEV d, VI_CHN c) {
  return bad_dev(d) || static_cast<unsigned>(c) >= static_cast<unsigned>(VI_MAX_VIR_CHN);
}

// Returns from the function that uses it, so it belongs before anything is acquired there;
// do/while(0) makes it one statement after an if.
#define CHECK_DEV(d)                          \
  do {                                        \
    if (bad_dev(d)) {                         \
      MPP_LOGE("invalid ViDev[%d]", d);       \
      return ERR_VI_INVALID_DEVID;            \
    }                                         \
  } while (0)

// Same test and error code as CHECK_DEV; only the log text differs.
#define CHECK_DEV_FATAL(d)                            \
  do {                                                \
    if (bad_dev(d)) {                                 \
      MPP_LOGE("fatal error! invalid ViDev[%d]!", d); \
      return ERR_VI_INVALID_DEVID;                    \
    }                                                 \
  } while (0)

// A bad device number is also reported as ERR_VI_INVALID_CHNID here, unlike in CHECK_DEV.
#define CHECK_CHN(d, c)                                                  \
  do {                                                                   \
    if (bad_chn(d, c)) {                                                 \
      MPP_LOGE("fatal error! invalid ViDev[%d], ViVirChn[%d]!", d, c);   \
      return ERR_VI_INVALID_CHNID;                                       \
    }                                                                    \
  } while (0)

// pAppData is the channel entry that CreateVirChn gave to COMP_GetHandle, so the entry has to
// outlive its component.
ERRORTYPE VideoViEventHandler(COMP_HANDLETYPE, void* pAppData, COMP_EVENTTYPE event,
                              uint32_t data1, uint32_t, void*) {
  auto* chn = static_cast<VI_CHN_MAP_S*>(pAppData);
  if (chn == nullptr) return SUCCESS;
  // The upper 16 bits hold the device, the lower 16 the channel: 0x00010002 gives vipp 1.
  const int vipp = static_cast<int>(chn->mViChn >> 16);
  VI_ATTR_S unused{};
  // This lookup serves the log alone; the event is handled below whatever it finds.
  if (videoInputHw_GetChnAttr(vipp, &unused) == ERR_VI_INVALID_CHNID &&
      videoInputHw_GetEnableFlag(vipp, nullptr) < 0) {
    MPP_LOGE("fatal error! search vipp[%d] fail!", vipp);
  }
  switch (event) {
    case COMP_EventCmdComplete:
      if (data1 == COMP_CommandStateSet) {
        // Pairs with the brx_sem_down in set_state_wait.
        brx_sem_up(&chn->mSemCompCmd);
      } else {
        MPP_LOGW("Low probability! what command[0x%x]?", data1);
      }
      break;
    case COMP_EventError:
      // Being in the requested state already counts as done, so the waiting caller is released in
      // the same way.
      if (static_cast<ERRORTYPE>(data1) == ERR_VI_SAME_STATE) {
        brx_sem_up(&chn->mSemCompCmd);
      } else if (static_cast<ERRORTYPE>(data1) == ERR_VI_INVALID_STATE) {
        MPP_LOGE("why vi state turn to invalid?");
      } else if (static_cast<ERRORTYPE>(data1) == ERR_VI_INCORRECT_STATE_TRANSITION) {
        MPP_LOGE("fatal error! vi state transition incorrect.");
      }
      break;
    default:
      MPP_LOGE("fatal error! unknown event[0x%x]", static_cast<unsigned>(event));
      break;
  }
  return SUCCESS;
}

COMP_CALLBACKTYPE VideoViCallback = {VideoViEventHandler, nullptr, nullptr};

// Sends a state command and waits for its completion.
ERRORTYPE set_state_wait(VI_CHN_MAP_S* chn, COMP_STATETYPE target) {
  ERRORTYPE r = chn->mViComp->SendCommand(chn->mViComp, COMP_CommandStateSet, target, nullptr);
  // A refused command must skip the wait, as no completion would follow to raise the semaphore.
  // The returned code tells whether the command was accepted, not how the transition ended.
  if (r == SUCCESS) brx_sem_down(&chn->mSemCompCmd);
  return r;
}

// Entry held for the duration of one call (see videoInputHw_AcquireChannel).
class ChannelRef {
 public:
  // A failed lookup leaves get() null, so callers test it before use, and the destructor then has
  // nothing to put back.
  ChannelRef(VI_DEV d, VI_CHN c) : dev_(d) {
    if (videoInputHw_AcquireChannel(d, c, &chn_) != SUCCESS) chn_ = nullptr;
  }
  ~ChannelRef() {
    if (chn_ != nullptr) videoInputHw_PutChannel(dev_, chn_);
  }
  // A copy would put the same entry back twice.
  ChannelRef(const ChannelRef&) = delete;
  ChannelRef& operator=(const ChannelRef&) = delete;
  VI_CHN_MAP_S* get() const { return chn_; }

 private:
  VI_DEV dev_;
  VI_CHN_MAP_S* chn_ = nullptr;
};

}  // namespace

// Affects channels created afterwards; existing ones keep their component. Null restores the
// default name.
void ZQ_MPI_VI_SetChnComponentName(const char* name) {
  g_chn_component = name != nullptr ? name : kViChnComponent;
}

void ZQ_MPI_VI_StarveFrames(int dev, int ms) {
  if (bad_dev(dev)) return;
  // Widened before multiplying, since 2148 ms in nanoseconds no longer fits 32 bits. Zero or a
  // negative ms stores 0, a time already past, which ends the starving at once.
  g_starve_until[dev].store(ms > 0 ? steady_ns() + static_cast<int64_t>(ms) * 1000000 : 0);
}

ERRORTYPE ZQ_MPI_VI_Init(void) {
  // Binding a virtual channel (ZQ_MPI_SYS_Bind) finds its component here.
  SYS_SetCompLookup(MOD_ID_VI, VI_GetComp);
  // A more specific error from the open is folded into FAILURE.
  return videoInputHw_Open_Media() == SUCCESS ? SUCCESS : FAILURE;
}

ERRORTYPE ZQ_MPI_VI_Exit(void) {
  videoInputHw_Close_Media();
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_VI_CreateVipp(VI_DEV ViDev) {
  CHECK_DEV(ViDev);
  ERRORTYPE r = videoInputHw_Construct(ViDev);
  if (r != SUCCESS) {
    MPP_LOGE("construct video input hardware failed!!\n");
    return r;
  }
  r = videoInputHw_ChnInit(ViDev);
  if (r != SUCCESS) {
    MPP_LOGE("initialize video input hardware failed!!\n");
    // Undoes the construct, so that a failed create does not leave a half-made device behind.
    videoInputHw_Destruct(ViDev);
    return r;
  }
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_VI_DestoryVipp(VI_DEV ViDev) {
  CHECK_DEV(ViDev);
  const ERRORTYPE a = videoInputHw_ChnExit(ViDev);
  const ERRORTYPE b = videoInputHw_Destruct(ViDev);
  // Both steps run even if the first fails. The OR keeps a failure of either one, but two
  // different errors blend, so compare the result with SUCCESS only.
  return a | b;
}

ERRORTYPE ZQ_MPI_VI_SetVippAttr(VI_DEV ViDev, const VI_ATTR_S* pAttr) {
  CHECK_DEV(ViDev);
  if (pAttr == nullptr) return ERR_VI_NULL_PTR;
  if (pAttr->nbufs == 0 || pAttr->nbufs > VI_MAX_BUFFERS) {
    MPP_LOGE("fatal error! buffer number[%u] must be 1..%u", pAttr->nbufs, VI_MAX_BUFFERS);
    return ERR_VI_ILLEGAL_PARAM;
  }
  // The division comes first and drops the remainder: 120 fps gives 4 * 5 = 20 buffers, 100 fps
  // gives 3 * 5 = 15. Too few buffers only cause a warning, and the attributes are still applied.
  const unsigned recommend = pAttr->fps / 30 * 5;
  if (pAttr->fps > 60 && pAttr->nbufs < recommend) {
    MPP_LOGW("fatal error! suggest set buffer number[%u] to recommendValue[%u], when high frame rate[%u]",
             pAttr->nbufs, recommend, pAttr->fps);
  }
  const ERRORTYPE r = videoInputHw_SetChnAttr(ViDev, pAttr);
  // A raw 25 from the layer below is translated into a VI error code; other results pass through
  // unchanged.
  return r == 25 ? ERR_VI_LOWER_LAYER : r;
}

ERRORTYPE ZQ_MPI_VI_EnableVipp(VI_DEV ViDev) {
  CHECK_DEV(ViDev);
  return videoInputHw_ChnEnable(ViDev);
}

ERRORTYPE ZQ_MPI_VI_DisableVipp(VI_DEV ViDev) {
  CHECK_DEV(ViDev);
  return videoInputHw_ChnDisable(ViDev);
}

ERRORTYPE ZQ_MPI_VI_SetVippMirror(VI_DEV ViDev, int Value) {
  CHECK_DEV_FATAL(ViDev);
  // The pointer refers to this call's own copy of the device number and is valid only until the
  // return.
  return videoInputHw_Isp_SetMirror(&ViDev, Value);
}

ERRORTYPE ZQ_MPI_VI_SetVippFlip(VI_DEV ViDev, int Value) {
  CHECK_DEV_FATAL(ViDev);
  return videoInputHw_Isp_SetFlip(&ViDev, Value);
}

ERRORTYPE ZQ_MPI_VI_CreateVirChn(VI_DEV ViDev, VI_CHN ViVirChn) {
  CHECK_CHN(ViDev, ViVirChn);
  int enabled = 0;
  // A failed query and a disabled device are treated alike: no channel without an enabled device.
  if (videoInputHw_GetEnableFlag(ViDev, &enabled) < 0 || enabled == 0) {
    MPP_LOGE("videv[%d] doesn't exist!!\n", ViDev);
    return ERR_VI_UNEXIST_DEV;
  }
  // Null for the result asks only whether the channel exists; a second create leaves the first
  // channel untouched.
  if (videoInputHw_SearchChannel(ViDev, ViVirChn, nullptr) == SUCCESS) {
    MPP_LOGW("vichn[%d] has exist!!\n", ViVirChn);
    return ERR_VI_EXIST_DEV;
  }
  VI_CHN_MAP_S* chn = videoInputHw_CHN_MAP_S_Construct();
  if (chn == nullptr) return ERR_VI_NOMEM;
  // Set before the component exists, because the event handler unpacks the device from it. Device
  // 1, channel 2 gives 0x00010002.
  chn->mViChn = static_cast<uint32_t>(ViDev) << 16 | static_cast<uint32_t>(ViVirChn);
  ERRORTYPE r = COMP_GetHandle(&chn->mViComp, g_chn_component.load(), chn, &VideoViCallback);
  // A null handle counts as failure even with SUCCESS, and is then reported as ERR_VI_NOMEM.
  if (r != SUCCESS || chn->mViComp == nullptr) {
    // Nothing was made: give the entry back and report.
    MPP_LOGE("fatal error! get comp handle fail[0x%x]!", static_cast<unsigned>(r));
    chn->mViComp = nullptr;
    videoInputHw_CHN_MAP_S_Destruct(chn);
    return r != SUCCESS ? r : ERR_VI_NOMEM;
  }
  MPP_CHN_S addr{MOD_ID_VI, ViDev, ViVirChn};
  chn->mViComp->SetConfig(chn->mViComp, COMP_IndexVendorMPPChannelInfo, &addr);
  VI_ATTR_S attr{};
  // The component gets the device attributes before it goes to Idle; if the device has none to
  // give, this step is skipped.
  if (videoInputHw_GetChnAttr(ViDev, &attr) == SUCCESS) {
    chn->mViComp->SetConfig(chn->mViComp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorViDevAttr),
                            &attr);
  }
  r = set_state_wait(chn, COMP_StateIdle);
  // Listed only after the wait, so other calls cannot find the channel while it is still being set
  // up. It is listed on an error too, which lets ZQ_MPI_VI_DestoryVirChn find and free it.
  videoInputHw_AddChannel(ViDev, chn);
  return r;
}

// The channel has to be disabled first: Executing or Pause gives ERR_VI_BUSY and leaves it in
// place.
ERRORTYPE ZQ_MPI_VI_DestoryVirChn(VI_DEV ViDev, VI_CHN ViVirChn) {
  CHECK_CHN(ViDev, ViVirChn);
  VI_CHN_MAP_S* chn = nullptr;
  // A plain search instead of a ChannelRef, since a reference held here would make the wait for
  // unused below wait for this very call.
  if (videoInputHw_SearchChannel(ViDev, ViVirChn, &chn) != SUCCESS) {
    MPP_LOGW("vichn[%d] is unexist!!\n", ViVirChn);
    return ERR_VI_UNEXIST_DEV;
  }
  if (chn->mViComp != nullptr) {
    COMP_STATETYPE st = COMP_StateInvalid;
    if (chn->mViComp->GetState(chn->mViComp, &st) != SUCCESS) {
      MPP_LOGE("fatal error! GetState fail!");
      return ERR_VI_BUSY;
    }
    if (st == COMP_StateIdle) {
      set_state_wait(chn, COMP_StateLoaded);
    } else if (st == COMP_StateInvalid) {
      // No transition is possible from Invalid, so the teardown goes on without one.
      MPP_LOGW("Low probability! Component StateInvalid?");
    } else if (st != COMP_StateLoaded) {
      MPP_LOGE("fatal error! invalid Vi state[0x%x]!", st);
      return ERR_VI_BUSY;
    }
    // Unlisting comes before the wait, so that new calls cannot pick the entry up while the
    // current ones drain.
    videoInputHw_RemoveChannel(ViDev, chn);
    // Callers inside GetFrame/ReleaseFrame finish with the entry first.
    videoInputHw_WaitChannelUnused(ViDev, chn);
    COMP_FreeHandle(chn->mViComp);
    chn->mViComp = nullptr;
  } else {
    MPP_LOGE("fatal error! no Vi component!");
    videoInputHw_RemoveChannel(ViDev, chn);
    videoInputHw_WaitChannelUnused(ViDev, chn);
  }
  // Comes after COMP_FreeHandle, because the component's callback still points at this entry.
  videoInputHw_CHN_MAP_S_Destruct(chn);
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_VI_EnableVirChn(VI_DEV ViDev, VI_CHN ViVirChn) {
  CHECK_CHN(ViDev, ViVirChn);
  ChannelRef ref(ViDev, ViVirChn);
  if (ref.get() == nullptr) {
    MPP_LOGE("vichn[%d] is unexist!!\n", ViVirChn);
    return ERR_VI_UNEXIST_DEV;
  }
  COMP_STATETYPE st = COMP_StateInvalid;
  ref.get()->mViComp->GetState(ref.get()->mViComp, &st);
  // In any state but Idle there is nothing to start, so enabling a running channel again succeeds
  // without a command.
  if (st != COMP_StateIdle) return SUCCESS;
  return set_state_wait(ref.get(), COMP_StateExecuting);
}

ERRORTYPE ZQ_MPI_VI_DisableVirChn(VI_DEV ViDev, VI_CHN ViVirChn) {
  CHECK_CHN(ViDev, ViVirChn);
  ChannelRef ref(ViDev, ViVirChn);
  if (ref.get() == nullptr) {
    MPP_LOGE("vichn[%d] is unexist!!\n", ViVirChn);
    return ERR_VI_UNEXIST_DEV;
  }
  COMP_STATETYPE st = COMP_StateInvalid;
  ref.get()->mViComp->GetState(ref.get()->mViComp, &st);
  // A paused channel is brought back to Idle too, which Destroy requires.
  if (st == COMP_StateExecuting || st == COMP_StatePause) {
    return set_state_wait(ref.get(), COMP_StateIdle);
  }
  // Other states are logged but still give SUCCESS; disabling an Idle channel is silent.
  if (st != COMP_StateIdle) MPP_LOGE("fatal error! check iseGroup state[0x%x]!", st);
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_VI_GetFrame(VI_DEV ViDev, VI_CHN ViVirChn, VIDEO_FRAME_INFO_S* pFrameInfo,
                             int nMilliSec) {
  CHECK_CHN(ViDev, ViVirChn);
  if (pFrameInfo == nullptr) return ERR_VI_NULL_PTR;
  ChannelRef ref(ViDev, ViVirChn);
  if (ref.get() == nullptr) return ERR_VI_UNEXIST_DEV;
  COMP_HANDLETYPE comp = ref.get()->mViComp;
  COMP_STATETYPE st = COMP_StateInvalid;
  comp->GetState(comp, &st);
  // Idle is accepted as well as Executing; Pause and the rest are refused.
  if (st != COMP_StateIdle && st != COMP_StateExecuting) {
    MPP_LOGE("wrong state[0x%x], return!", st);
    return ERR_VI_NOT_PERM;
  }
  ViFrameRequest req{ViDev, ViVirChn, pFrameInfo, nMilliSec};
  const ERRORTYPE r = comp->GetConfig(comp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorViGetFrame), &req);
  // Checked after the fetch, so the component's own wait and its errors come first and only a
  // frame really obtained is withheld.
  if (r != SUCCESS || steady_ns() >= g_starve_until[ViDev].load()) return r;
  // The withheld frame goes straight back, as the caller sees a failure and will not release it.
  ViFrameRequest back{ViDev, ViVirChn, pFrameInfo, 0};
  comp->SetConfig(comp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorViReleaseFrame), &back);
  return FAILURE;  // as a wait that timed out
}

ERRORTYPE ZQ_MPI_VI_ReleaseFrame(VI_DEV ViDev, VI_CHN ViVirChn, VIDEO_FRAME_INFO_S* pFrameInfo) {
  CHECK_CHN(ViDev, ViVirChn);
  if (pFrameInfo == nullptr) return ERR_VI_NULL_PTR;
  // Looked up without holding any layer lock across the give-back: the
  // capture thread holds its channel lock while it distributes a frame.
  ChannelRef ref(ViDev, ViVirChn);
  if (ref.get() == nullptr) {
    MPP_LOGE("vichn[%d] is unexist!!\n", ViVirChn);
    return ERR_VI_UNEXIST_DEV;
  }
  COMP_HANDLETYPE comp = ref.get()->mViComp;
  COMP_STATETYPE st = COMP_StateInvalid;
  comp->GetState(comp, &st);
  if (st != COMP_StateIdle && st != COMP_StateExecuting) {
    MPP_LOGE("wrong state[0x%x], return!", st);
    return ERR_VI_NOT_PERM;
  }
  // The request type is shared with GetFrame; a release has no wait, hence the 0.
  ViFrameRequest req{ViDev, ViVirChn, pFrameInfo, 0};
  return comp->SetConfig(comp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorViReleaseFrame), &req);
}

COMP_HANDLETYPE VI_GetComp(const MPP_CHN_S* pChn) {
  // Answers null without a log, as the CHECK macros return error codes and do not fit a handle
  // result.
  if (pChn == nullptr || bad_chn(pChn->DevId, pChn->ChnId)) return nullptr;
  return videoInputHw_GetChnComp(pChn->DevId, pChn->ChnId);
}
