// Clock channel layer: the channel manager and the ZQ_MPI_CLOCK_ functions.
#include "mpp/mpi_clock.h"

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>

#include "mpp/clock_component.h"
#include "chn_list.h"
#include "mpp/mpi_sys_modules.h"
#include "mpp_log.h"

#define CLOG(func, level, fmt, ...) log_printf("mpi_clock", func, __LINE__, level, fmt, ##__VA_ARGS__)

namespace {

// The codes carry the clock module's id. The event handler compares against them, so it recognises
// a component error only when it was built with the same module id.
constexpr ERRORTYPE kErrChn = MPP_ERR(MOD_ID_CLOCK, ERR_INVALID_CHNID);
constexpr ERRORTYPE kErrIllegal = MPP_ERR(MOD_ID_CLOCK, ERR_ILLEGAL_PARAM);
constexpr ERRORTYPE kErrExist = MPP_ERR(MOD_ID_CLOCK, ERR_EXIST);
constexpr ERRORTYPE kErrUnexist = MPP_ERR(MOD_ID_CLOCK, ERR_UNEXIST);
constexpr ERRORTYPE kErrNoMem = MPP_ERR(MOD_ID_CLOCK, ERR_NOMEM);
constexpr ERRORTYPE kErrBusy = MPP_ERR(MOD_ID_CLOCK, ERR_BUSY);
constexpr ERRORTYPE kErrSameState = MPP_ERR(MOD_ID_CLOCK, ERR_SAME_STATE);
constexpr ERRORTYPE kErrInvalidState = MPP_ERR(MOD_ID_CLOCK, ERR_INVALID_STATE);
constexpr ERRORTYPE kErrTransition = MPP_ERR(MOD_ID_CLOCK, ERR_INCORRECT_STATE_TRANSITION);

// Adds nothing to the common record. The distinct type gives this layer its own list, and the
// component gets the record's address as application data, so a record must not move in memory
// while its component lives.
struct CLOCK_CHN_MAP_S : MppChnRecord {};

MppChnList<CLOCK_CHN_MAP_S> g_channels;

// Links the component's events to callers waiting for a state change: the component reports here,
// and the handler raises the semaphore of the channel passed as pAppData. It returns SUCCESS for
// every event, known or not.
ERRORTYPE ClockEventHandler(COMP_HANDLETYPE, void* pAppData, COMP_EVENTTYPE eEvent, uint32_t nData1, uint32_t,
                            void*) {
  auto* chn = static_cast<CLOCK_CHN_MAP_S*>(pAppData);
  const auto code = static_cast<ERRORTYPE>(nData1);
  if (eEvent == COMP_EventCmdComplete) {
    if (nData1 == COMP_CommandStateSet) brx_sem_up(&chn->mSemCompCmd);
    else CLOG(__func__, 1, "Low probability! what command[0x%x]?", nData1);
  } else if (eEvent == COMP_EventError) {
    // Being in the requested state already counts as done, so the waiter is released just as for a
    // completed command. The other errors are only logged and do not raise the semaphore.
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

// func is the name of the public function, passed down so that the log names the call the
// application made and not this helper.
bool valid_chn(int chn, const char* func) {
  if (chn < 0 || chn >= CLOCK_MAX_CHN_NUM) {
    CLOG(func, 2, "fatal error! invalid ClockChn[%d]!", chn);
    return false;
  }
  return true;
}

// Tells a number out of range (kErrChn) from a valid number with no channel (kErrUnexist). In the
// first case *out is left as it was, in the second it is null.
ERRORTYPE find(int chn, CLOCK_CHN_MAP_S** out, const char* func) {
  if (!valid_chn(chn, func)) return kErrChn;
  *out = g_channels.find(chn);
  return *out != nullptr ? SUCCESS : kErrUnexist;
}

}  // namespace

// Gives the system layer the construct and destruct functions and the lookup that turns a channel
// address into a component.
void CLOCK_RegisterSysModule(void) {
  const MPP_SYS_MODULE_OPS_S ops{CLOCK_Construct, CLOCK_Destruct};
  SYS_SetModuleOps(SYS_MODULE_CLOCK, &ops);
  SYS_SetCompLookup(MOD_ID_CLOCK, CLOCK_GetComp);
}

ERRORTYPE CLOCK_Construct(void) { return g_channels.construct("mpi_clock", __func__, "ClockChnManager"); }

ERRORTYPE CLOCK_Destruct(void) {
  return g_channels.destruct("mpi_clock", __func__,
                             "fatal error! some clock channel still running when destroy clock device!");
}

// Checks the range itself and stays silent, so asking for a channel that cannot exist yields null
// without an error in the log.
COMP_HANDLETYPE CLOCK_GetComp(const MPP_CHN_S* pChn) {
  if (pChn == nullptr || pChn->ChnId < 0 || pChn->ChnId >= CLOCK_MAX_CHN_NUM) return nullptr;
  return g_channels.comp(pChn->ChnId);
}

// The number and attributes are checked first, then the list runs the lambda to build the channel.
// The record passes to the list only at the end; an earlier return drops it through its
// unique_ptr.
ERRORTYPE ZQ_MPI_CLOCK_CreateChn(int clockChn, const CLOCK_CHN_ATTR_S* pAttr) {
  if (!valid_chn(clockChn, __func__)) return kErrChn;
  if (pAttr == nullptr) {
    CLOG(__func__, 2, "fatal error! illagal VencAttr!");
    return kErrIllegal;
  }
  return g_channels.create(clockChn, kErrExist, kErrUnexist, [&](std::unique_ptr<CLOCK_CHN_MAP_S>* out) {
    auto chn = std::unique_ptr<CLOCK_CHN_MAP_S>(new (std::nothrow) CLOCK_CHN_MAP_S);
    if (chn == nullptr) {
      // The function name is spelled out because __func__ inside a lambda names the lambda's call
      // operator.
      CLOG("ZQ_MPI_CLOCK_CreateChn", 2, "fatal error! malloc fail[%s]!", std::strerror(ENOMEM));
      return kErrNoMem;
    }
    chn->chnId = clockChn;
    // The component receives the raw record address. Moving the unique_ptr into *out later does
    // not change that address, so the handler's pointer stays good.
    if (COMP_GetHandle(&chn->mpComp, "OMX.BirchX.clock", chn.get(), &ClockCallback) != SUCCESS) {
      CLOG("ZQ_MPI_CLOCK_CreateChn", 2, "fatal error! get comp handle fail!");
      chn->mpComp = nullptr;
      return kErrBusy;
    }
    COMP_HANDLETYPE c = chn->mpComp;
    MPP_CHN_S mppChn{MOD_ID_CLOCK, 0, clockChn};
    // The component learns its channel address and wait mask before it is asked to go to Idle, so
    // a channel is already configured when it is handed to the list.
    c->SetConfig(c, COMP_IndexVendorMPPChannelInfo, &mppChn);
    COMP_TIME_CONFIG_CLOCKSTATETYPE state{1, pAttr->nWaitMask};
    c->SetConfig(c, static_cast<COMP_INDEXTYPE>(COMP_IndexConfigTimeClockState), &state);
    chn->set_state_and_wait(COMP_StateIdle);
    *out = std::move(chn);
    return SUCCESS;
  });
}

ERRORTYPE ZQ_MPI_CLOCK_DestroyChn(int clockChn) {
  CLOCK_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find(clockChn, &c, __func__);
  if (r != SUCCESS) return r;
  return g_channels.destroy(c, "mpi_clock", __func__, "ClockChn", "Clock", kErrBusy);
}

// Acts only on an Idle channel; in any other state it does nothing. SUCCESS therefore says that
// the channel exists, not that it is running, since a failed state command is only logged.
ERRORTYPE ZQ_MPI_CLOCK_Start(int clockChn) {
  CLOCK_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find(clockChn, &c, __func__);
  if (r != SUCCESS) return r;
  if (c->state() == COMP_StateIdle && c->set_state_and_wait(COMP_StateExecuting) != SUCCESS) {
    CLOG(__func__, 2, "fatal error! send command stateExecuting fail");
  }
  return SUCCESS;
}

// Takes Executing back to Idle and leaves an Idle channel alone. Any other state is logged and not
// changed, and the result is still SUCCESS.
ERRORTYPE ZQ_MPI_CLOCK_Stop(int clockChn) {
  CLOCK_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find(clockChn, &c, __func__);
  if (r != SUCCESS) return r;
  const COMP_STATETYPE st = c->state();
  if (st == COMP_StateExecuting) {
    if (c->set_state_and_wait(COMP_StateIdle) != SUCCESS) CLOG(__func__, 2, "fatal error! send command stateIdle fail");
  } else if (st != COMP_StateIdle) {
    CLOG(__func__, 2, "fatal error! check ClockChannelState[0x%x]!", st);
  }
  return SUCCESS;
}
