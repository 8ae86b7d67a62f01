// Clock channel layer: the channel manager and the ZQ_MPI_CLOCK_ functions.
#include "mpp/mpi_clock.h"

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>

#include "mpp/clock_component.h"
#include "mpp/mpi_sys_modules.h"
#include "mpp/tsemaphore.h"
#include "mpp_log.h"

#define CLOG(func, level, fmt, ...) log_printf("mpi_clock", func, __LINE__, level, fmt, ##__VA_ARGS__)

namespace {

constexpr ERRORTYPE kErrChn = MPP_ERR(MOD_ID_CLOCK, ERR_INVALID_CHNID);
constexpr ERRORTYPE kErrIllegal = MPP_ERR(MOD_ID_CLOCK, ERR_ILLEGAL_PARAM);
constexpr ERRORTYPE kErrExist = MPP_ERR(MOD_ID_CLOCK, ERR_EXIST);
constexpr ERRORTYPE kErrUnexist = MPP_ERR(MOD_ID_CLOCK, ERR_UNEXIST);
constexpr ERRORTYPE kErrNoMem = MPP_ERR(MOD_ID_CLOCK, ERR_NOMEM);
constexpr ERRORTYPE kErrBusy = MPP_ERR(MOD_ID_CLOCK, ERR_BUSY);
constexpr ERRORTYPE kErrSameState = MPP_ERR(MOD_ID_CLOCK, ERR_SAME_STATE);
constexpr ERRORTYPE kErrInvalidState = MPP_ERR(MOD_ID_CLOCK, ERR_INVALID_STATE);
constexpr ERRORTYPE kErrTransition = MPP_ERR(MOD_ID_CLOCK, ERR_INCORRECT_STATE_TRANSITION);

struct CLOCK_CHN_MAP_S {
  int ChnId = 0;
  COMP_HANDLETYPE mpComp = nullptr;
  brx_sem_t mSemCompCmd{};
  CLOCK_CHN_MAP_S() { brx_sem_init(&mSemCompCmd, 0); }
  ~CLOCK_CHN_MAP_S() {
    if (mpComp != nullptr) COMP_FreeHandle(mpComp);
    brx_sem_deinit(&mSemCompCmd);
  }
};

struct ClockChnManager {
  std::mutex mutex;
  std::list<std::unique_ptr<CLOCK_CHN_MAP_S>> channels;
};

std::mutex g_manager_guard;
std::unique_ptr<ClockChnManager> g_manager;

ClockChnManager* manager() {
  std::lock_guard<std::mutex> lock(g_manager_guard);
  return g_manager.get();
}

ERRORTYPE ClockEventHandler(COMP_HANDLETYPE, void* pAppData, COMP_EVENTTYPE eEvent, uint32_t nData1, uint32_t,
                            void*) {
  auto* chn = static_cast<CLOCK_CHN_MAP_S*>(pAppData);
  const auto code = static_cast<ERRORTYPE>(nData1);
  if (eEvent == COMP_EventCmdComplete) {
    if (nData1 == COMP_CommandStateSet) brx_sem_up(&chn->mSemCompCmd);
    else CLOG(__func__, 1, "Low probability! what command[0x%x]?", nData1);
  } else if (eEvent == COMP_EventError) {
    if (code == kErrSameState) brx_sem_up(&chn->mSemCompCmd);
    else if (code == kErrInvalidState) CLOG(__func__, 2, "why clock state turn to invalid!");
    else if (code == kErrTransition) CLOG(__func__, 2, "fatal error! clock state transition incorrect.");
    else CLOG(__func__, 2, "fatal error! unknown error[0x%x]!", nData1);
  } else {
    CLOG(__func__, 2, "fatal error! unknown event[0x%x]", static_cast<unsigned>(eEvent));
  }
  return SUCCESS;
}

COMP_CALLBACKTYPE ClockCallback = {ClockEventHandler, nullptr, nullptr};

bool valid_chn(int chn, const char* func) {
  if (chn < 0 || chn >= CLOCK_MAX_CHN_NUM) {
    CLOG(func, 2, "fatal error! invalid ClockChn[%d]!", chn);
    return false;
  }
  return true;
}

CLOCK_CHN_MAP_S* find_l(ClockChnManager* m, int chn) {
  for (auto& c : m->channels) {
    if (c->ChnId == chn) return c.get();
  }
  return nullptr;
}

ERRORTYPE find(int chn, CLOCK_CHN_MAP_S** out, const char* func) {
  if (!valid_chn(chn, func)) return kErrChn;
  ClockChnManager* m = manager();
  if (m == nullptr) return kErrUnexist;
  std::lock_guard<std::mutex> lock(m->mutex);
  *out = find_l(m, chn);
  return *out != nullptr ? SUCCESS : kErrUnexist;
}

COMP_STATETYPE state_of(CLOCK_CHN_MAP_S* c) {
  COMP_STATETYPE st = COMP_StateInvalid;
  c->mpComp->GetState(c->mpComp, &st);
  return st;
}

ERRORTYPE send_state_and_wait(CLOCK_CHN_MAP_S* c, COMP_STATETYPE target) {
  const ERRORTYPE r = c->mpComp->SendCommand(c->mpComp, COMP_CommandStateSet, target, nullptr);
  if (r == SUCCESS) brx_sem_down(&c->mSemCompCmd);
  return r;
}

}  // namespace

void CLOCK_RegisterSysModule(void) {
  const MPP_SYS_MODULE_OPS_S ops{CLOCK_Construct, CLOCK_Destruct};
  SYS_SetModuleOps(SYS_MODULE_CLOCK, &ops);
  SYS_SetCompLookup(MOD_ID_CLOCK, CLOCK_GetComp);
}

ERRORTYPE CLOCK_Construct(void) {
  std::lock_guard<std::mutex> lock(g_manager_guard);
  if (g_manager != nullptr) return SUCCESS;
  g_manager.reset(new (std::nothrow) ClockChnManager);
  if (g_manager == nullptr) {
    CLOG(__func__, 2, "alloc ClockChnManager error(%s)!", std::strerror(ENOMEM));
    return FAILURE;
  }
  return SUCCESS;
}

ERRORTYPE CLOCK_Destruct(void) {
  std::unique_ptr<ClockChnManager> m;
  {
    std::lock_guard<std::mutex> lock(g_manager_guard);
    m = std::move(g_manager);
  }
  if (m != nullptr && !m->channels.empty()) {
    CLOG(__func__, 2, "fatal error! some clock channel still running when destroy clock device!");
  }
  return SUCCESS;
}

COMP_HANDLETYPE CLOCK_GetComp(const MPP_CHN_S* pChn) {
  if (pChn == nullptr || pChn->ChnId < 0 || pChn->ChnId >= CLOCK_MAX_CHN_NUM) return nullptr;
  ClockChnManager* m = manager();
  if (m == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(m->mutex);
  CLOCK_CHN_MAP_S* c = find_l(m, pChn->ChnId);
  return c != nullptr ? c->mpComp : nullptr;
}

ERRORTYPE ZQ_MPI_CLOCK_CreateChn(int clockChn, const CLOCK_CHN_ATTR_S* pAttr) {
  if (!valid_chn(clockChn, __func__)) return kErrChn;
  if (pAttr == nullptr) {
    CLOG(__func__, 2, "fatal error! illagal VencAttr!");
    return kErrIllegal;
  }
  ClockChnManager* m = manager();
  if (m == nullptr) return kErrUnexist;
  std::lock_guard<std::mutex> lock(m->mutex);
  if (find_l(m, clockChn) != nullptr) return kErrExist;
  auto chn = std::unique_ptr<CLOCK_CHN_MAP_S>(new (std::nothrow) CLOCK_CHN_MAP_S);
  if (chn == nullptr) {
    CLOG(__func__, 2, "fatal error! malloc fail[%s]!", std::strerror(ENOMEM));
    return kErrNoMem;
  }
  chn->ChnId = clockChn;
  if (COMP_GetHandle(&chn->mpComp, "OMX.BirchX.clock", chn.get(), &ClockCallback) != SUCCESS) {
    CLOG(__func__, 2, "fatal error! get comp handle fail!");
    chn->mpComp = nullptr;
    return kErrBusy;
  }
  COMP_HANDLETYPE c = chn->mpComp;
  MPP_CHN_S mppChn{MOD_ID_CLOCK, 0, clockChn};
  c->SetConfig(c, COMP_IndexVendorMPPChannelInfo, &mppChn);
  COMP_TIME_CONFIG_CLOCKSTATETYPE state{1, pAttr->nWaitMask};
  c->SetConfig(c, static_cast<COMP_INDEXTYPE>(COMP_IndexConfigTimeClockState), &state);
  send_state_and_wait(chn.get(), COMP_StateIdle);
  m->channels.push_back(std::move(chn));
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_CLOCK_DestroyChn(int clockChn) {
  CLOCK_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find(clockChn, &c, __func__);
  if (r != SUCCESS) return r;
  if (c->mpComp != nullptr) {
    COMP_STATETYPE st = COMP_StateInvalid;
    if (c->mpComp->GetState(c->mpComp, &st) != SUCCESS) {
      CLOG(__func__, 2, "fatal error! GetState fail!");
      return kErrBusy;
    }
    if (st == COMP_StateIdle) {
      send_state_and_wait(c, COMP_StateLoaded);
    } else if (st == COMP_StateInvalid) {
      CLOG(__func__, 1, "Low probability! Component StateInvalid?");
    } else if (st != COMP_StateLoaded) {
      CLOG(__func__, 2, "fatal error! invalid ClockChn[%d] state[0x%x]!", clockChn, st);
      return kErrBusy;
    }
  } else {
    CLOG(__func__, 2, "fatal error! no Clock component!");
  }
  std::unique_ptr<CLOCK_CHN_MAP_S> gone;
  ClockChnManager* m = manager();
  if (m != nullptr) {
    std::lock_guard<std::mutex> lock(m->mutex);
    for (auto it = m->channels.begin(); it != m->channels.end(); ++it) {
      if (it->get() == c) {
        gone = std::move(*it);
        m->channels.erase(it);
        break;
      }
    }
  }
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_CLOCK_Start(int clockChn) {
  CLOCK_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find(clockChn, &c, __func__);
  if (r != SUCCESS) return r;
  if (state_of(c) == COMP_StateIdle && send_state_and_wait(c, COMP_StateExecuting) != SUCCESS) {
    CLOG(__func__, 2, "fatal error! send command stateExecuting fail");
  }
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_CLOCK_Stop(int clockChn) {
  CLOCK_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find(clockChn, &c, __func__);
  if (r != SUCCESS) return r;
  const COMP_STATETYPE st = state_of(c);
  if (st == COMP_StateExecuting) {
    if (send_state_and_wait(c, COMP_StateIdle) != SUCCESS) CLOG(__func__, 2, "fatal error! send command stateIdle fail");
  } else if (st != COMP_StateIdle) {
    CLOG(__func__, 2, "fatal error! check ClockChannelState[0x%x]!", st);
  }
  return SUCCESS;
}
