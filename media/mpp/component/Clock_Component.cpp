// Clock component: five clock-domain output ports over one A/V-sync
// counter. The state starts and resets the counter; tunnelled clients read
// the media time and report their progress, which nudges the clock's speed
// by up to 3 percent.
#include <pthread.h>
#include <semaphore.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "mpp/birchx_avs_counter.h"
#include "mpp/clock_component.h"
#include "mpp/tmessage.h"
#include "mpp/tsemaphore.h"
#include "mpp_log.h"

namespace {

constexpr ERRORTYPE kErrIllegal = MPP_ERR(MOD_ID_CLOCK, ERR_ILLEGAL_PARAM);
constexpr ERRORTYPE kErrNotReady = MPP_ERR(MOD_ID_CLOCK, ERR_SYS_NOTREADY);
constexpr ERRORTYPE kErrInvalidState = MPP_ERR(MOD_ID_CLOCK, ERR_INVALID_STATE);
constexpr ERRORTYPE kErrSameState = MPP_ERR(MOD_ID_CLOCK, ERR_SAME_STATE);
constexpr ERRORTYPE kErrTransition = MPP_ERR(MOD_ID_CLOCK, ERR_INCORRECT_STATE_TRANSITION);
constexpr ERRORTYPE kErrStateOp = MPP_ERR(MOD_ID_CLOCK, ERR_INCORRECT_STATE_OPERATION);
// Within this distance of a client the clock keeps its speed.
constexpr int64_t kInSyncUs = 50000;
constexpr int32_t kMaxAdjust = 3;

// One instance belongs to each component and hangs off the handle's privateData until
// ClockComponentDeInit deletes it. stateLock guards state, which only complete() writes after
// construction. clientLock guards the client records and makes a speed correction one step. queue
// and wake work as a pair: a message is put first, then the semaphore is raised.
struct ClockData {
  COMP_STATETYPE state = COMP_StateLoaded;
  std::mutex stateLock;
  COMP_CALLBACKTYPE callbacks{};
  void* appData = nullptr;
  COMP_HANDLETYPE self = nullptr;
  COMP_PARAM_PORTDEFINITIONTYPE portDef[CLOCK_PORT_COUNT]{};
  COMP_INTERNAL_TUNNELINFOTYPE tunnel[CLOCK_PORT_COUNT]{};
  COMP_PARAM_BUFFERSUPPLIERTYPE supplier[CLOCK_PORT_COUNT]{};
  COMP_CLOCK_CLIENT_S client[CLOCK_PORT_COUNT]{};
  AvsCounter* counter = nullptr;
  std::mutex clientLock;
  message_queue_t queue{};
  brx_sem_t wake{};
  std::thread thread;
};

// Gives null for a null handle and also after ClockComponentDeInit has cleared privateData, so the
// entry points turn both cases into kErrIllegal.
ClockData* data_of(COMP_HANDLETYPE h) { return h != nullptr ? static_cast<ClockData*>(h->privateData) : nullptr; }

// Runs on the worker thread, since its callers are complete() and handle_state_set(). A handler
// must therefore not call ComponentDeInit, which joins that very thread.
void notify(ClockData* d, COMP_EVENTTYPE ev, uint32_t d1, uint32_t d2) {
  if (d->callbacks.EventHandler != nullptr) d->callbacks.EventHandler(d->self, d->appData, ev, d1, d2, nullptr);
}

bool valid_port(uint32_t port) { return port < CLOCK_PORT_COUNT; }

// The new state is stored before the event goes out, so a handler that asks for the state sees the
// new one. The lock is dropped before the callback because std::mutex is not recursive and the
// handler may call ClockGetState or ClockSendCommand.
void complete(ClockData* d, COMP_STATETYPE st) {
  {
    std::lock_guard<std::mutex> lock(d->stateLock);
    d->state = st;
  }
  notify(d, COMP_EventCmdComplete, COMP_CommandStateSet, st);
}

void handle_state_set(ClockData* d, COMP_STATETYPE target) {
  COMP_STATETYPE cur;
  {
    std::lock_guard<std::mutex> lock(d->stateLock);
    // A copy is enough: this thread is the one that changes the state, so cur cannot go stale
    // while the switch runs, and no lock is held across the callbacks.
    cur = d->state;
  }
  if (target == cur) {
    notify(d, COMP_EventError, static_cast<uint32_t>(kErrSameState), cur);
    return;
  }
  switch (target) {
    case COMP_StateInvalid:
      complete(d, COMP_StateInvalid);
      return;
    case COMP_StateLoaded:
      if (cur != COMP_StateIdle) {
        MPP_LOGE("fatal error! ClockComp incorrect state transition [0x%x]->Loaded!", cur);
        notify(d, COMP_EventError, static_cast<uint32_t>(kErrTransition), cur);
      }
      complete(d, COMP_StateLoaded);
      return;
    case COMP_StateIdle:
      avscounter_reset(d->counter);
      if (cur == COMP_StateInvalid) {
        notify(d, COMP_EventError, static_cast<uint32_t>(kErrStateOp), cur);
        return;
      }
      complete(d, COMP_StateIdle);
      return;
    case COMP_StateExecuting:
      if (cur != COMP_StateIdle) {
        notify(d, COMP_EventError, static_cast<uint32_t>(kErrStateOp), cur);
        return;
      }
      // Clears a correction left by client_progress in an earlier run, so the counter starts at
      // its normal speed. This has to come before the start call, or the first moments would run
      // with the old correction.
      avscounter_adjust(d->counter, 0);
      avscounter_start(d->counter);
      complete(d, COMP_StateExecuting);
      return;
    default:
      notify(d, COMP_EventError, static_cast<uint32_t>(kErrStateOp), cur);
      return;
  }
}

// Empties the queue before it sleeps. The semaphore is raised once per message but lowered only
// when the queue is empty, so counts can be left over: two commands handled in one go leave a
// count of 2, which costs two extra empty passes before the thread really blocks. No wake-up is
// lost.
void Clock_ComponentThread(ClockData* d) {
  pthread_setname_np(pthread_self(), "BRX_Clock");
  for (;;) {
    message_t msg{};
    if (message_get(&d->queue, &msg) == 0) {
      // The receiver owns the payload, so a sender must allocate it with malloc. It is freed
      // before the stop check so that a stop message cannot leak one.
      if (msg.pData != nullptr) std::free(msg.pData);
      if (msg.command == COMP_MessageStop) return;
      if (msg.command == COMP_CommandStateSet) handle_state_set(d, static_cast<COMP_STATETYPE>(msg.para0));
      continue;
    }
    brx_sem_down(&d->wake);
  }
}

// Only queues the command: SUCCESS means it was accepted, and the outcome of a state change
// arrives later through the event handler. Once the state is Invalid nothing more is accepted, so
// a component in that state can only be torn down.
ERRORTYPE ClockSendCommand(COMP_HANDLETYPE h, COMP_COMMANDTYPE cmd, uint32_t param, void*) {
  ClockData* d = data_of(h);
  if (d == nullptr) return kErrIllegal;
  {
    std::lock_guard<std::mutex> lock(d->stateLock);
    if (d->state == COMP_StateInvalid) return kErrInvalidState;
  }
  message_t m{};
  // A value outside 0 to 3 is replaced but still queued, and the caller gets SUCCESS for it as
  // well.
  m.command = cmd >= 0 && cmd <= 3 ? cmd : COMP_CommandIgnored;
  m.para0 = static_cast<int32_t>(param);
  message_put(&d->queue, &m);
  // Raised after the put, so the woken thread finds the message already in the queue.
  brx_sem_up(&d->wake);
  return SUCCESS;
}

ERRORTYPE ClockGetState(COMP_HANDLETYPE h, COMP_STATETYPE* st) {
  ClockData* d = data_of(h);
  if (d == nullptr || st == nullptr) return kErrIllegal;
  std::lock_guard<std::mutex> lock(d->stateLock);
  *st = d->state;
  return SUCCESS;
}

// New speed adjustment from a client's reported time.
ERRORTYPE client_progress(ClockData* d, const COMP_TIME_CONFIG_TIMESTAMPTYPE* t) {
  // Held over both the time read and the adjustment, so reports from two clients cannot interleave
  // and apply a correction based on an older reading.
  std::lock_guard<std::mutex> lock(d->clientLock);
  int64_t now = 0;
  avscounter_get_time(d->counter, &now);
  // Positive when the client is ahead of the counter, negative when it lags.
  const int64_t diff = t->nTimestamp - now;
  int64_t adjust = 0;
  if (diff < -kInSyncUs || diff > kInSyncUs) {
    // One percent per 50 ms of distance, with the sign turned round. Multiplying first keeps the
    // integer division useful: 100000 us ahead gives 10000000 / -5000000 = -2, and 400000 us
    // behind gives 8, which is cut to 3. Just outside the band, 50001 us already gives -1, so
    // leaving it has an effect at once.
    adjust = 100 * diff / -5000000;
    if (adjust < -kMaxAdjust) adjust = -kMaxAdjust;
    if (adjust > kMaxAdjust) adjust = kMaxAdjust;
  }
  // Also called with 0 inside the band, which ends an earlier correction once a client is back
  // within 50 ms.
  avscounter_adjust(d->counter, static_cast<int32_t>(adjust));
  return SUCCESS;
}

ERRORTYPE ClockGetConfig(COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* cfg) {
  ClockData* d = data_of(h);
  if (d == nullptr || cfg == nullptr) return kErrIllegal;
  switch (static_cast<uint32_t>(index)) {
    case COMP_IndexParamPortDefinition: {
      // The caller's record is both input and output: its portIndex selects the entry, then the
      // whole record is overwritten.
      auto* p = static_cast<COMP_PARAM_PORTDEFINITIONTYPE*>(cfg);
      if (!valid_port(p->portIndex)) return kErrIllegal;
      *p = d->portDef[p->portIndex];
      return SUCCESS;
    }
    case COMP_IndexParamCompBufferSupplier: {
      auto* p = static_cast<COMP_PARAM_BUFFERSUPPLIERTYPE*>(cfg);
      if (!valid_port(p->portIndex)) return kErrIllegal;
      *p = d->supplier[p->portIndex];
      return SUCCESS;
    }
    case COMP_IndexConfigTimeCurrentMediaTime: {
      auto* t = static_cast<COMP_TIME_CONFIG_TIMESTAMPTYPE*>(cfg);
      avscounter_get_time(d->counter, &t->nTimestamp);
      return SUCCESS;
    }
    default:
      return kErrIllegal;
  }
}

ERRORTYPE ClockSetConfig(COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* cfg) {
  ClockData* d = data_of(h);
  if (d == nullptr || cfg == nullptr) return kErrIllegal;
  switch (static_cast<uint32_t>(index)) {
    case COMP_IndexParamCompBufferSupplier: {
      auto* p = static_cast<COMP_PARAM_BUFFERSUPPLIERTYPE*>(cfg);
      if (!valid_port(p->portIndex)) return kErrIllegal;
      // Takes over the supplier value alone, so the stored portIndex keeps matching its slot.
      d->supplier[p->portIndex].supplier = p->supplier;
      return SUCCESS;
    }
    case COMP_IndexConfigTimeClientStartTime:
    case COMP_IndexVendorClockForceStartTime: {
      const auto* t = static_cast<const COMP_TIME_CONFIG_TIMESTAMPTYPE*>(cfg);
      std::lock_guard<std::mutex> lock(d->clientLock);
      if (!valid_port(t->nPortIndex)) {
        MPP_LOGE("fatal error! not find PortIndex[%u]!", t->nPortIndex);
        return kErrIllegal;
      }
      return SUCCESS;
    }
    case COMP_IndexVendorClockClient: {
      const auto* c = static_cast<const COMP_CLOCK_CLIENT_S*>(cfg);
      if (!valid_port(c->nPortIndex)) return kErrIllegal;
      std::lock_guard<std::mutex> lock(d->clientLock);
      d->client[c->nPortIndex] = *c;
      return SUCCESS;
    }
    case COMP_IndexVendorClockClientProgress: {
      const auto* t = static_cast<const COMP_TIME_CONFIG_TIMESTAMPTYPE*>(cfg);
      if (!valid_port(t->nPortIndex)) return kErrIllegal;
      // client_progress takes clientLock itself, so it must not be held here.
      return client_progress(d, t);
    }
    default:
      return kErrIllegal;
  }
}

ERRORTYPE ClockComponentTunnelRequest(COMP_HANDLETYPE h, uint32_t port, COMP_HANDLETYPE peer, uint32_t peerPort,
                                      COMP_TUNNELSETUPTYPE* setup) {
  ClockData* d = data_of(h);
  if (d == nullptr) return kErrIllegal;
  if (!valid_port(port)) {
    MPP_LOGE("fatal error! portIndex[%u] wrong!", port);
    return kErrIllegal;
  }
  {
    std::lock_guard<std::mutex> lock(d->stateLock);
    if (d->state != COMP_StateIdle && d->state != COMP_StateExecuting) {
      MPP_LOGE("fatal error! tunnel request can't be in state[0x%x]", d->state);
      return kErrStateOp;
    }
  }
  d->tunnel[port] = {port, peer, peerPort, COMP_TunnelTypeBase | 1u};
  // A null peer, peer port 0 and no setup together mean "remove the tunnel". The record stored
  // above then already holds the null peer.
  if (peer == nullptr && peerPort == 0 && setup == nullptr) return SUCCESS;
  if (peer == nullptr || setup == nullptr) return kErrIllegal;
  setup->tunnelFlags = 0;
  setup->supplier = 2;
  return SUCCESS;
}

ERRORTYPE ClockSetCallbacks(COMP_HANDLETYPE h, COMP_CALLBACKTYPE* cb, void* app) {
  ClockData* d = data_of(h);
  if (d == nullptr || cb == nullptr) return kErrIllegal;
  // The worker reads both fields without a lock, so set the callbacks before sending the first
  // command.
  d->callbacks = *cb;
  d->appData = app;
  return SUCCESS;
}

ERRORTYPE ClockComponentDeInit(COMP_HANDLETYPE h) {
  ClockData* d = data_of(h);
  if (d == nullptr) return kErrIllegal;
  message_t m{};
  m.command = COMP_MessageStop;
  message_put(&d->queue, &m);
  brx_sem_up(&d->wake);
  // The thread uses the queue, the semaphore and the counter until it returns, so it must be
  // joined before any of them is destroyed.
  if (d->thread.joinable()) d->thread.join();
  message_destroy(&d->queue);
  brx_sem_deinit(&d->wake);
  avscounter_destroy(d->counter);
  delete d;
  h->privateData = nullptr;
  return SUCCESS;
}

}  // namespace

ERRORTYPE ClockComponentInit(COMP_HANDLETYPE h) {
  auto* d = new (std::nothrow) ClockData;
  if (d == nullptr) return kErrNotReady;
  d->self = h;
  for (uint32_t n = 0; n < CLOCK_PORT_COUNT; ++n) {
    d->portDef[n].portIndex = n;
    d->portDef[n].direction = COMP_DirOutput;
    d->portDef[n].domain = COMP_PortDomainOther;
    d->tunnel[n] = {n, nullptr, 0, COMP_TunnelTypeBase | 1u};
    d->supplier[n] = {n, 2};
    d->client[n] = {n, 0};
  }
  brx_sem_init(&d->wake, 0);
  // Each failure path undoes what was set up so far, and privateData stays unset until the queue
  // and the counter both exist.
  if (message_create(&d->queue) != 0) {
    MPP_LOGE("message error!");
    brx_sem_deinit(&d->wake);
    delete d;
    return kErrNotReady;
  }
  d->counter = avscounter_create();
  if (d->counter == nullptr) {
    message_destroy(&d->queue);
    brx_sem_deinit(&d->wake);
    delete d;
    return kErrNotReady;
  }
  h->privateData = d;
  h->SendCommand = ClockSendCommand;
  h->GetConfig = ClockGetConfig;
  h->SetConfig = ClockSetConfig;
  h->GetState = ClockGetState;
  h->ComponentTunnelRequest = ClockComponentTunnelRequest;
  h->SetCallbacks = ClockSetCallbacks;
  h->ComponentDeInit = ClockComponentDeInit;
  // Started last, because the thread uses the queue and semaphore at once. std::thread reports
  // failure by throwing, which must not leave this function. The handle keeps its function
  // pointers after a failure, but with privateData null they answer kErrIllegal.
  try {
    d->thread = std::thread(Clock_ComponentThread, d);
  } catch (...) {
    avscounter_destroy(d->counter);
    message_destroy(&d->queue);
    brx_sem_deinit(&d->wake);
    delete d;
    h->privateData = nullptr;
    return kErrNotReady;
  }
  return SUCCESS;
}
