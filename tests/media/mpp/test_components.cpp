// The framework's test components.
#include "test_components.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "mpp/mm_component_testing.h"
#include "mpp/tmessage.h"

namespace {

// Implements one component type that serves as source, sink or capture source, depending on the
// direction and port number given to init_common. Commands are only queued by the caller; the
// component's own worker thread takes them out, changes the state and reports the outcome through
// the callbacks, where EventLog records it and wakes the waiting test. Configuration and tunnel
// requests instead run directly on the caller's thread, so the mutex guards the state and port
// tables between the two. This counter goes up on init and down on deinit.
std::atomic<int> g_alive{0};

constexpr ERRORTYPE err(uint32_t num) { return MPP_ERR(MOD_ID_COMP, num); }

struct TestComp {
  COMP_HANDLETYPE self = nullptr;
  std::mutex mutex;  // state word and port tables
  COMP_STATETYPE state = COMP_StateLoaded;
  COMP_CALLBACKTYPE* callbacks = nullptr;
  void* appData = nullptr;
  COMP_PARAM_PORTDEFINITIONTYPE port{};
  COMP_PARAM_BUFFERSUPPLIERTYPE supplier{};
  COMP_INTERNAL_TUNNELINFOTYPE tunnel{};
  // Set once a tunnel request has succeeded; a further request then gets FAILURE until a teardown
  // request clears it.
  bool tunnelled = false;
  message_queue_t queue;
  std::thread worker;
};

TestComp* priv(COMP_HANDLETYPE h) { return static_cast<TestComp*>(h->privateData); }

// Call without the mutex held: the handler runs inside this call and may well query the component,
// whose getters take the same non-recursive mutex. Events before SetCallbacks are dropped.
void notify(TestComp* c, COMP_EVENTTYPE ev, uint32_t d1, uint32_t d2) {
  if (c->callbacks && c->callbacks->EventHandler)
    c->callbacks->EventHandler(c->self, c->appData, ev, d1, d2, nullptr);
}

// Runs on the worker thread. Each path releases the lock before notifying. A refused transition,
// such as Loaded to Executing, leaves the state alone and sends only an error event.
void state_set(TestComp* c, int target) {
  if (target > COMP_StatePause) return;  // ignored, no event
  std::unique_lock<std::mutex> lock(c->mutex);
  COMP_STATETYPE cur = c->state;
  auto target_state = static_cast<COMP_STATETYPE>(target);
  // Tested before the switch, so even a repeated request for Invalid is answered with the
  // same-state error.
  if (target_state == cur) {
    lock.unlock();
    notify(c, COMP_EventError, static_cast<uint32_t>(err(ERR_SAME_STATE)), 0);
    return;
  }
  bool allowed = false;
  switch (target_state) {
    case COMP_StateInvalid:
      c->state = COMP_StateInvalid;
      lock.unlock();
      // Two events follow one command here: the error first, then the completion that releases a
      // waiting test.
      notify(c, COMP_EventError, static_cast<uint32_t>(err(ERR_INVALID_STATE)), 0);
      notify(c, COMP_EventCmdComplete, COMP_CommandStateSet, COMP_StateInvalid);
      return;
    case COMP_StateLoaded:
      // Executing to Loaded therefore yields an error event followed by a normal completion, and
      // the state does end as Loaded. The lock is dropped just for the callback and retaken
      // because the code after the switch expects to hold it.
      if (cur != COMP_StateIdle) {
        lock.unlock();
        notify(c, COMP_EventError, static_cast<uint32_t>(err(ERR_INCORRECT_STATE_TRANSITION)), 0);
        lock.lock();
      }
      allowed = true;  // carried out all the same
      break;
    case COMP_StateIdle:
      allowed = cur == COMP_StateLoaded || cur == COMP_StateExecuting || cur == COMP_StatePause;
      break;
    case COMP_StateExecuting:
      allowed = cur == COMP_StateIdle || cur == COMP_StatePause;
      break;
    case COMP_StatePause:
      allowed = cur == COMP_StateIdle || cur == COMP_StateExecuting;
      break;
  }
  if (!allowed) {
    lock.unlock();
    notify(c, COMP_EventError, static_cast<uint32_t>(err(ERR_INCORRECT_STATE_TRANSITION)), 0);
    return;
  }
  c->state = target_state;
  lock.unlock();
  notify(c, COMP_EventCmdComplete, COMP_CommandStateSet, target_state);
}

void worker_loop(TestComp* c) {
  pthread_setname_np(pthread_self(), "TestComp");
  for (;;) {
    message_t msg{};
    // Drains all that is queued before sleeping, so several commands sent in a burst are handled
    // after a single wake-up. A stop message leaves the thread at once, without looking at what
    // else is queued.
    while (message_get(&c->queue, &msg) == 0) {
      if (msg.command == COMP_MessageStop) return;
      if (msg.command == COMP_CommandStateSet) state_set(c, msg.para0);
      // Commands 1-4 and the ignored -1 produce nothing.
    }
    TMessage_WaitQueueNotEmpty(&c->queue, 0);
  }
}

// SUCCESS means only that the command was queued; whether the transition was allowed arrives later
// as an event.
ERRORTYPE send_command(COMP_HANDLETYPE h, COMP_COMMANDTYPE cmd, uint32_t param, void*) {
  TestComp* c = priv(h);
  if (c == nullptr) return err(ERR_ILLEGAL_PARAM);
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    // Invalid is final: nothing more is accepted, so no command can bring the component back.
    if (c->state == COMP_StateInvalid) return err(ERR_SYS_NOTREADY);
  }
  message_t msg{};
  // A command outside the known range is still queued and reported as SUCCESS, but the worker
  // produces no event for it.
  msg.command = (cmd >= COMP_CommandStateSet && cmd <= COMP_CommandMarkBuffer) ? cmd
                                                                             : COMP_CommandIgnored;
  msg.para0 = static_cast<int32_t>(param);
  return message_put(&c->queue, &msg) == 0 ? SUCCESS : err(ERR_NOMEM);
}

ERRORTYPE get_state(COMP_HANDLETYPE h, COMP_STATETYPE* state) {
  TestComp* c = priv(h);
  std::lock_guard<std::mutex> lock(c->mutex);
  *state = c->state;
  return SUCCESS;
}

// The caller fills in portIndex first to say which port it means. Each component has one port, so
// a different index is refused and the caller's structure stays untouched; on a match the whole
// structure is overwritten.
ERRORTYPE get_config(COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* cfg) {
  TestComp* c = priv(h);
  std::lock_guard<std::mutex> lock(c->mutex);
  switch (index) {
    case COMP_IndexParamPortDefinition: {
      auto* p = static_cast<COMP_PARAM_PORTDEFINITIONTYPE*>(cfg);
      if (p->portIndex != c->port.portIndex) return err(ERR_ILLEGAL_PARAM);
      *p = c->port;
      return SUCCESS;
    }
    case COMP_IndexParamCompBufferSupplier: {
      auto* p = static_cast<COMP_PARAM_BUFFERSUPPLIERTYPE*>(cfg);
      if (p->portIndex != c->supplier.portIndex) return err(ERR_ILLEGAL_PARAM);
      *p = c->supplier;
      return SUCCESS;
    }
    case COMP_IndexVendorTunnelInfo: {
      auto* p = static_cast<COMP_INTERNAL_TUNNELINFOTYPE*>(cfg);
      if (p->portIndex != c->tunnel.portIndex) return err(ERR_ILLEGAL_PARAM);
      *p = c->tunnel;
      return SUCCESS;
    }
    default:
      return err(ERR_ILLEGAL_PARAM);
  }
}

ERRORTYPE set_config(COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* cfg) {
  TestComp* c = priv(h);
  std::lock_guard<std::mutex> lock(c->mutex);
  // The supplier is the one setting open to change, because a sink uses this call to write the
  // negotiated supplier back to its source.
  if (index == COMP_IndexParamCompBufferSupplier) {
    auto* p = static_cast<COMP_PARAM_BUFFERSUPPLIERTYPE*>(cfg);
    if (p->portIndex != c->supplier.portIndex) return err(ERR_ILLEGAL_PARAM);
    c->supplier = *p;
    return SUCCESS;
  }
  return err(ERR_ILLEGAL_PARAM);
}

// Call the output side first, then the input side with the same setup structure. The output puts
// its offer in setup; the input checks its peer, copies the format and settles the supplier. A
// source offering 1 and a sink insisting on 2 both end with 2.
ERRORTYPE tunnel_request(COMP_HANDLETYPE h, uint32_t port, COMP_HANDLETYPE peer, uint32_t peerPort,
                         COMP_TUNNELSETUPTYPE* setup) {
  TestComp* c = priv(h);
  std::unique_lock<std::mutex> lock(c->mutex);
  if (c->state != COMP_StateIdle && c->state != COMP_StateExecuting)
    return err(ERR_INCORRECT_STATE_OPERATION);
  if (port != c->port.portIndex) return err(ERR_ILLEGAL_PARAM);
  c->tunnel = {port, peer, peerPort, COMP_TunnelTypeBase};
  // A null peer, port 0 and null setup together mean teardown, which succeeds whether or not a
  // tunnel existed. It is tested before setup is used, as setup is null here.
  if (peer == nullptr && peerPort == 0 && setup == nullptr) {
    c->tunnelled = false;
    return SUCCESS;
  }
  if (c->tunnelled) return FAILURE;
  if (c->port.direction == COMP_DirOutput) {
    setup->tunnelFlags = 0;
    setup->supplier = c->supplier.supplier;
    c->tunnelled = true;
    return SUCCESS;
  }
  lock.unlock();  // never hold our lock while calling the peer
  COMP_PARAM_PORTDEFINITIONTYPE peerDef{};
  // The peer's GetConfig matches on this index, so it must be set before the call; a wrong peer
  // port fails here, as does a peer whose port is an input.
  peerDef.portIndex = peerPort;
  if (peer->GetConfig(peer, COMP_IndexParamPortDefinition, &peerDef) != SUCCESS ||
      peerDef.direction != COMP_DirOutput)
    return err(ERR_ILLEGAL_PARAM);
  COMP_PARAM_BUFFERSUPPLIERTYPE peerSupplier{};
  peerSupplier.portIndex = peerPort;
  peer->GetConfig(peer, COMP_IndexParamCompBufferSupplier, &peerSupplier);
  lock.lock();
  // The sink takes over the source's format table, so after the tunnel is set up its own port
  // definition reports 0x100 to 0x109.
  std::memcpy(c->port.format, peerDef.format, sizeof c->port.format);
  if (c->supplier.supplier != setup->supplier) setup->supplier = c->supplier.supplier;
  c->supplier.supplier = setup->supplier;
  peerSupplier.supplier = setup->supplier;
  c->tunnelled = true;
  lock.unlock();
  // Writes the agreed supplier into the source. It comes after the unlock because the peer takes
  // its own mutex in SetConfig.
  peer->SetConfig(peer, COMP_IndexParamCompBufferSupplier, &peerSupplier);
  return SUCCESS;
}

// Set the callbacks before sending commands: the worker reads both fields without taking the
// mutex.
ERRORTYPE set_callbacks(COMP_HANDLETYPE h, COMP_CALLBACKTYPE* cb, void* appData) {
  TestComp* c = priv(h);
  if (cb == nullptr) return err(ERR_ILLEGAL_PARAM);
  c->callbacks = cb;
  c->appData = appData;
  return SUCCESS;
}

ERRORTYPE deinit(COMP_HANDLETYPE h) {
  TestComp* c = priv(h);
  message_t stop{};
  stop.command = COMP_MessageStop;
  message_put(&c->queue, &stop);
  // The worker uses both the queue and the component, so it must have ended before either is
  // freed. For the same reason this cannot be called from an event callback, which runs on the
  // worker and would be joining itself.
  c->worker.join();
  message_destroy(&c->queue);
  delete c;
  h->privateData = nullptr;
  --g_alive;
  return SUCCESS;
}

ERRORTYPE init_common(COMP_HANDLETYPE h, COMP_DIRTYPE dir, uint32_t portIndex) {
  auto* c = new TestComp();
  // A failure here leaves the handle without private data and the alive count unchanged, so there
  // is nothing to deinit.
  if (message_create(&c->queue) != 0) {
    delete c;
    return err(ERR_SYS_NOTREADY);
  }
  c->self = h;
  c->port.portIndex = portIndex;
  c->port.direction = dir;
  c->port.domain = COMP_PortDomainVideo;
  if (dir == COMP_DirOutput) {
    for (uint32_t i = 0; i < 10; ++i) c->port.format[i] = 0x100 + i;
  }
  c->supplier = {portIndex, dir == COMP_DirOutput ? kSourceSupplier : kSinkSupplier};
  c->tunnel = {portIndex, nullptr, 0, COMP_TunnelTypeBase};
  h->privateData = c;
  h->SendCommand = send_command;
  h->GetConfig = get_config;
  h->SetConfig = set_config;
  h->GetState = get_state;
  h->ComponentTunnelRequest = tunnel_request;
  h->SetCallbacks = set_callbacks;
  h->ComponentDeInit = deinit;
  // Started last, once the queue and the fields the worker reads are in place.
  c->worker = std::thread(worker_loop, c);
  ++g_alive;
  return SUCCESS;
}

ERRORTYPE source_init(COMP_HANDLETYPE h) { return init_common(h, COMP_DirOutput, kTestPort); }
ERRORTYPE sink_init(COMP_HANDLETYPE h) { return init_common(h, COMP_DirInput, kTestPort); }
ERRORTYPE vipp_init(COMP_HANDLETYPE h) { return init_common(h, COMP_DirOutput, kTestVippPort); }

ERRORTYPE record_event(COMP_HANDLETYPE, void* appData, COMP_EVENTTYPE ev, uint32_t d1,
                       uint32_t d2, void*) {
  auto* log = static_cast<EventLog*>(appData);
  {
    // The event is stored before the semaphore goes up, so a test that returns from wait_done
    // finds it in events().
    std::lock_guard<std::mutex> lock(log->mutex);
    log->list.push_back({ev, d1, d2});
  }
  // A transition refused for another reason raises nothing, so a test waiting on it runs into the
  // timeout. For errors, d1 carries the error code, and only its number part is compared.
  if (ev == COMP_EventCmdComplete ||
      (ev == COMP_EventError && MPP_ERR_NUM(static_cast<ERRORTYPE>(d1)) == ERR_SAME_STATE))
    brx_sem_up(&log->done);
  return SUCCESS;
}

}  // namespace

COMP_CALLBACKTYPE EventLog::callbacks = {record_event, nullptr, nullptr};

EventLog::EventLog() { brx_sem_init(&done, 0); }
EventLog::~EventLog() { brx_sem_deinit(&done); }

// Returns a copy made under the lock, since the worker may append further events while the test
// looks through the list.
std::vector<EventLog::Event> EventLog::events() {
  std::lock_guard<std::mutex> lock(mutex);
  return list;
}

// Each completion releases one wait, so a test sending two commands should wait twice before it
// looks at the final state.
bool EventLog::wait_done() { return brx_sem_down_timedwait(&done, 1000) == 0; }

void register_test_components() {
  COMP_SetTestComponent(kTestSourceName, source_init);
  COMP_SetTestComponent(kTestSinkName, sink_init);
  COMP_SetTestComponent(kTestVippName, vipp_init);
}

int test_components_alive() { return g_alive.load(); }
