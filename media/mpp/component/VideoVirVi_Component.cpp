// Virtual video-input channel component: frame admission from the capture
// thread, the worker thread that feeds a tunnelled consumer, the
// application's take and give-back, tunnel set-up and the state machine.
#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "mpp/tmessage.h"
#include "mpp/tsemaphore.h"
#include "mpp/vi_buffer_manager.h"
#include "mpp/vi_component.h"
#include "mpp/vi_hw.h"
#include "mpp_log.h"

namespace {

// These are positions in the port arrays and also the port indices: init_ports stores each
// position as portIndex, and SetConfig finds an entry by that index, so it cannot change it.
constexpr int kPortIn0 = 0;
constexpr int kPortIn1 = 1;
constexpr int kPortOut = 2;
constexpr int kPorts = 3;
// Carries no work of its own. The worker has no branch for it; taking it off the queue just ends
// the sleep, and the next round of the loop looks for frames.
constexpr int32_t kMsgFrameAvailable = 0xF00;

// State of one channel, shared by the capture thread, the worker and the application.
// VideoViComponentInit hangs it on the handle's privateData, and VideoViComponentDeInit frees it
// once the worker has been joined.
struct VideoViData {
  // Changed on the worker thread under stateLock; read without it by the
  // capture thread, a tunnelled consumer giving frames back and GetFrame.
  std::atomic<COMP_STATETYPE> state{COMP_StateLoaded};
  // VideoViEmptyThisBuffer holds this from its state check to the wake-up, so a state change
  // cannot slip between the check and the push. It is not recursive.
  std::mutex stateLock;
  COMP_CALLBACKTYPE* callbacks = nullptr;
  void* appData = nullptr;
  COMP_HANDLETYPE handle = nullptr;
  COMP_PORT_PARAM_TYPE portParam{kPorts, 0};
  COMP_PARAM_PORTDEFINITIONTYPE portDef[kPorts]{};
  COMP_INTERNAL_TUNNELINFOTYPE tunnel[kPorts]{};
  COMP_PARAM_BUFFERSUPPLIERTYPE supplier[kPorts]{};
  // One flag serves both input ports, so while port 0 is bound a request to bind port 1 is refused
  // too.
  bool inTunnelled = false;
  // Decides who takes frames from the queue: the worker when set, GetFrame callers when clear. The
  // application's take and give-back are refused while it is set.
  bool outTunnelled = false;
  MPP_CHN_S chn{MOD_ID_VI, 0, 0};
  VI_ATTR_S attr{};
  pthread_t thread{};
  message_queue_t queue{};
  std::atomic<bool> waiting{false};  // a worker or GetFrame caller waits for a frame
  std::atomic<bool> closing{false};  // on its way to Loaded: no new frames
  VideoBufferManager* frames = nullptr;
  // An up means "look again", not "a frame is there", because the change to Loaded raises it as
  // well.
  brx_sem_t dataSem{};
};

// Null for a missing handle and also after VideoViComponentDeInit, which clears privateData, so
// the handlers can turn both cases away with one test.
VideoViData* data_of(COMP_HANDLETYPE h) {
  return h != nullptr ? static_cast<VideoViData*>(h->privateData) : nullptr;
}

// set_state lets go of stateLock before each call, so an owner's handler may call back into the
// component without blocking on that lock.
void notify(VideoViData* d, COMP_EVENTTYPE ev, uint32_t d1, uint32_t d2) {
  if (d->callbacks != nullptr && d->callbacks->EventHandler != nullptr) {
    d->callbacks->EventHandler(d->handle, d->appData, ev, d1, d2, nullptr);
  }
}

// Gives one frame back to the VIPP and its slot back to the queue.
void give_back(VideoViData* d, VIDEO_FRAME_INFO_S* f) {
  // The hardware call works on a copy, so whatever it does to the record, the slot still holds the
  // fields that VBMReleaseFrame is given.
  VIDEO_FRAME_INFO_S copy = *f;
  // The hardware reference goes first here, the reverse of DoVideoViReleaseData. The frame came
  // from this component's own VBMGetValidFrame and not from outside, so no check has to precede
  // it.
  videoInputHw_RefsReduceAndRleaseData(d->chn.DevId, &copy);
  d->frames->VBMReleaseFrame(d->frames, f);
}

// Empties only the queue of frames nobody has taken. Frames held by a consumer come back through
// VideoViFillThisBuffer or DoVideoViReleaseData, so what is still in use afterwards is logged and
// not treated as a failure.
void return_all_valid(VideoViData* d) {
  while (VIDEO_FRAME_INFO_S* f = d->frames->VBMGetValidFrame(d->frames)) give_back(d, f);
  const int remain = VideoBufMgrUsingCount(d->frames);
  if (remain > 0) MPP_LOGW("Be careful! remain [%d] usingFrames after return all valid frames", remain);
}

// State change on the worker thread.
void set_state(VideoViData* d, COMP_STATETYPE target) {
  // A unique_lock, because each branch unlocks before it notifies and the change to Loaded also
  // has to wait unlocked.
  std::unique_lock<std::mutex> lock(d->stateLock);
  const COMP_STATETYPE cur = d->state;
  // Asking for the current state yields an error event and no CmdComplete, so an owner waiting for
  // completion must watch for both.
  if (target == cur) {
    lock.unlock();
    notify(d, COMP_EventError, static_cast<uint32_t>(ERR_VI_SAME_STATE), 0);
    return;
  }
  switch (target) {
    case COMP_StateInvalid:
      // Reachable from every other state. From here on VideoViSendCommand refuses commands, so the
      // channel cannot be brought back by a state command sent later.
      d->state = COMP_StateInvalid;
      lock.unlock();
      notify(d, COMP_EventError, static_cast<uint32_t>(ERR_VI_INVALID_STATE), 0);
      notify(d, COMP_EventCmdComplete, COMP_CommandStateSet, COMP_StateInvalid);
      return;
    case COMP_StateLoaded: {
      if (cur != COMP_StateIdle) {
        lock.unlock();
        notify(d, COMP_EventError, static_cast<uint32_t>(ERR_VI_INCORRECT_STATE_TRANSITION), 0);
        lock.lock();
      }
      // Waiting for lent frames with the state lock held would block the
      // capture thread (which holds its channel lock) in frame admission and
      // with it every give-back: mark the channel closing and wait unlocked.
      d->closing = true;
      lock.unlock();
      brx_sem_up(&d->dataSem);  // a GetFrame caller still waiting leaves
      return_all_valid(d);
      // The lent frames arrive on other threads through VideoViFillThisBuffer or
      // DoVideoViReleaseData, neither of which takes stateLock or refuses because of the state.
      // The worker handles no further message until this returns.
      d->frames->VBMWaitUsingFrmEmpty(d->frames);
      lock.lock();
      // The flag stays set in Loaded: a GetFrame caller woken above may run
      // only now and must still see that no frame will come.
      d->state = COMP_StateLoaded;
      lock.unlock();
      notify(d, COMP_EventCmdComplete, COMP_CommandStateSet, COMP_StateLoaded);
      return;
    }
    case COMP_StateIdle:
      // Loaded, Executing and Pause may all go to Idle; only Invalid may not.
      if (cur == COMP_StateInvalid) {
        MPP_LOGE("fatal error! current state[0x%x] can't turn to idle!", cur);
        lock.unlock();
        notify(d, COMP_EventError, static_cast<uint32_t>(ERR_VI_INCORRECT_STATE_TRANSITION), 0);
        return;
      }
      if (cur == COMP_StateExecuting || cur == COMP_StatePause) {
        if (!d->frames->VBMUsingFrmEmpty(d->frames)) MPP_LOGW("Be careful! using frame is not empty!");
        // Done with stateLock held, so no frame can be admitted between emptying the queue and
        // entering Idle. Unlike the change to Loaded, this does not wait for lent frames.
        return_all_valid(d);
      }
      d->state = COMP_StateIdle;
      // The one place that lowers the flag: a channel that went to Loaded must pass through Idle
      // before it can take frames again.
      d->closing = false;
      lock.unlock();
      notify(d, COMP_EventCmdComplete, COMP_CommandStateSet, COMP_StateIdle);
      return;
    case COMP_StateExecuting:
    case COMP_StatePause:
      // In effect this turns away Loaded and Invalid. A request for the current state has already
      // been answered above, so what passes is Idle to either state, or a switch between Executing
      // and Pause.
      if (cur != COMP_StateIdle && cur != COMP_StatePause && cur != COMP_StateExecuting) {
        lock.unlock();
        notify(d, COMP_EventError, static_cast<uint32_t>(ERR_VI_INCORRECT_STATE_TRANSITION), 0);
        return;
      }
      d->state = target;
      lock.unlock();
      notify(d, COMP_EventCmdComplete, COMP_CommandStateSet, target);
      return;
    default:
      return;  // above Pause: ignored
  }
}

// Hands one queued frame to the tunnel peer; false when none was queued.
bool deliver_one(VideoViData* d) {
  // Runs on the worker thread only. The frame stays in its slot while the peer uses it, and the
  // peer gives it back through VideoViFillThisBuffer.
  VIDEO_FRAME_INFO_S* f = d->frames->VBMGetValidFrame(d->frames);
  if (f == nullptr) return false;
  // Sets the crop window to the whole picture in the slot itself, since the peer is handed a
  // pointer to it. A 1920x1080 frame gets left 0, right 1920, top 0 and bottom 1080.
  f->offsetTop = 0;
  f->offsetBottom = static_cast<int16_t>(f->height);
  f->offsetLeft = 0;
  f->offsetRight = static_cast<int16_t>(f->width);
  COMP_HANDLETYPE peer = d->tunnel[kPortOut].peer;
  COMP_BUFFERHEADERTYPE hdr{};
  hdr.tunnelBuffer = f;
  hdr.outputPortIndex = d->tunnel[kPortOut].portIndex;
  hdr.inputPortIndex = d->tunnel[kPortOut].peerPortIndex;
  // A peer without the handler counts as one that refused, so both cases give the frame back
  // below.
  const ERRORTYPE r = peer->EmptyThisBuffer != nullptr ? peer->EmptyThisBuffer(peer, &hdr) : -1;
  if (r != SUCCESS) {
    MPP_LOGW("Loop Vi_ComponentThread OutTunnelComp EmptyThisBuffer failed %x, return this frame",
             static_cast<unsigned>(r));
    give_back(d, f);
  }
  // True even when the peer refused the frame: one was taken off the queue, and more may follow.
  // Only an empty queue may send the worker to sleep.
  return true;
}

// Each round handles one message or at most one frame, messages first, so a state command waits
// for no more than the delivery in progress even when frames keep coming.
void* Vi_ComponentThread(void* arg) {
  auto* d = static_cast<VideoViData*>(arg);
  prctl(PR_SET_NAME, "ViComponentThread", 0, 0, 0);
  for (;;) {
    message_t msg{};
    if (message_get(&d->queue, &msg) == 0) {
      // The payload belongs to the worker once the message is fetched, so a sender has to allocate
      // it with malloc.
      if (msg.pData != nullptr) std::free(msg.pData);
      if (msg.command == COMP_CommandStateSet) {
        set_state(d, static_cast<COMP_STATETYPE>(msg.para0));
      } else if (msg.command == COMP_MessageStop) {
        return nullptr;
      }
      continue;
    }
    if (d->state == COMP_StateExecuting && d->outTunnelled && d->tunnel[kPortOut].peer != nullptr) {
      if (deliver_one(d)) continue;
      // The flag goes up before the second look. A frame pushed after the first look but before
      // the flag sends no message, and the second look finds it; a frame pushed later sees the
      // flag and posts kMsgFrameAvailable. Without the second look the first kind would lie there
      // until the wait ran out.
      d->waiting = true;
      if (!deliver_one(d)) TMessage_WaitQueueNotEmpty(&d->queue, 2000);
      d->waiting = false;
      continue;
    }
    // When not Executing, or without an output peer, the worker has no frames to hand out and
    // waits on the message queue alone.
    TMessage_WaitQueueNotEmpty(&d->queue, 0);
  }
}

// SUCCESS means only that the command was queued. The worker carries it out later, and the owner
// learns the outcome from the events set_state sends.
ERRORTYPE VideoViSendCommand(COMP_HANDLETYPE h, COMP_COMMANDTYPE cmd, uint32_t param, void*) {
  VideoViData* d = data_of(h);
  if (d == nullptr) return ERR_VI_ILLEGAL_PARAM;
  if (d->state == COMP_StateInvalid) return ERR_VI_SYS_NOTREADY;
  message_t msg{};
  msg.command = cmd;
  if (cmd != COMP_CommandStateSet && cmd != COMP_CommandFlush) {
    MPP_LOGW("impossible comp_command[0x%x]", static_cast<unsigned>(cmd));
    // An unknown command is still queued, but as one the worker passes over, so the caller sees no
    // error beyond the log line.
    msg.command = COMP_CommandIgnored;
  }
  msg.para0 = static_cast<int32_t>(param);
  return message_put(&d->queue, &msg) == 0 ? SUCCESS : FAILURE;
}

// Gives the state at this moment; a state command still in the queue does not show yet.
ERRORTYPE VideoViGetState(COMP_HANDLETYPE h, COMP_STATETYPE* pState) {
  VideoViData* d = data_of(h);
  if (d == nullptr || pState == nullptr) return ERR_VI_ILLEGAL_PARAM;
  *pState = d->state;
  return SUCCESS;
}

ERRORTYPE VideoViSetCallbacks(COMP_HANDLETYPE h, COMP_CALLBACKTYPE* cb, void* appData) {
  VideoViData* d = data_of(h);
  if (d == nullptr || cb == nullptr || appData == nullptr) return ERR_VI_ILLEGAL_PARAM;
  // Keeps the pointer and not a copy, so the caller's table must stay valid as long as the
  // component can send events.
  d->callbacks = cb;
  d->appData = appData;
  return SUCCESS;
}

// Used on the application's copy of a frame, so the crop fields in the slot stay as they were.
void full_crop(VIDEO_FRAME_INFO_S* f) {
  f->offsetTop = 0;
  f->offsetBottom = static_cast<int16_t>(f->height);
  f->offsetLeft = 0;
  f->offsetRight = static_cast<int16_t>(f->width);
}

// With nMilliSec 0 it looks once, below 0 it waits without limit, above 0 it waits that long per
// round. The limit starts anew after each wake-up: with 100, a wake-up at 80 that brings no frame
// is followed by another wait of up to 100. The caller gets a copy of the record, and the slot
// stays lent until DoVideoViReleaseData.
ERRORTYPE DoVideoViGetData(VideoViData* d, ViFrameRequest* req) {
  if (req == nullptr || req->pFrameInfo == nullptr) return ERR_VI_NULL_PTR;
  if (d->state != COMP_StateIdle && d->state != COMP_StateExecuting) {
    MPP_LOGW("call getStream in wrong state[0x%x]", d->state.load());
    return ERR_VI_NOT_PERM;
  }
  if (d->outTunnelled) return ERR_VI_NOT_PERM;
  for (;;) {
    // Closing or no longer Idle/Executing (also after a wake-up): nothing
    // will be queued any more.
    const COMP_STATETYPE st = d->state;
    if (d->closing || (st != COMP_StateIdle && st != COMP_StateExecuting)) return FAILURE;
    VIDEO_FRAME_INFO_S* f = d->frames->VBMGetValidFrame(d->frames);
    if (f != nullptr) {
      // The flag may still be up from an earlier round that skipped the wait, and left up it would
      // make later frames raise the semaphore with nobody waiting.
      d->waiting = false;
      *req->pFrameInfo = *f;
      full_crop(req->pFrameInfo);
      return SUCCESS;
    }
    if (req->nMilliSec == 0) return FAILURE;
    {
      // Raising the flag under stateLock orders it against VideoViEmptyThisBuffer, which holds the
      // same lock. A frame admitted before is found by the look below; one admitted after sees the
      // flag and raises the semaphore.
      std::lock_guard<std::mutex> lock(d->stateLock);
      d->waiting = true;
    }
    // A frame seen here is fetched at the top of the loop, after closing and the state have been
    // checked again.
    if (d->frames->VBMGetOldestValidFrame(d->frames) != nullptr) continue;
    int r;
    if (req->nMilliSec < 0) {
      r = brx_sem_down(&d->dataSem);
    } else {
      r = brx_sem_down_timedwait(&d->dataSem, static_cast<unsigned>(req->nMilliSec));
    }
    {
      std::lock_guard<std::mutex> lock(d->stateLock);
      d->waiting = false;
    }
    // 110 ends the call quietly, while any other non-zero result is logged as an error. On 0 the
    // loop goes round, because the wake-up may have come from the change to Loaded.
    if (r == 110) return FAILURE;
    if (r != 0) {
      MPP_LOGE("fatal error! pthread cond wait timeout ret[%d]", r);
      return FAILURE;
    }
  }
}

ERRORTYPE DoVideoViReleaseData(VideoViData* d, ViFrameRequest* req) {
  if (req == nullptr || req->pFrameInfo == nullptr) return ERR_VI_NULL_PTR;
  // A wrong state only brings a warning, because the change to Loaded waits for just these frames;
  // refusing them would keep it waiting.
  if (d->state != COMP_StateIdle && d->state != COMP_StateExecuting) {
    MPP_LOGW("call releaseStream in wrong state[0x%x], but still release it", d->state.load());
  }
  if (d->outTunnelled) return ERR_VI_NOT_PERM;
  // The lent slot is found first: a frame given back twice, or one with a
  // forged id, must not drop a reference that another holder owns.
  if (req->pFrameInfo->id >= VI_MAX_BUFFERS) {
    MPP_LOGE("fatal error! frame id[%u] out of range", req->pFrameInfo->id);
    return ERR_VI_ILLEGAL_PARAM;
  }
  // Works on a copy so that a refused release leaves the caller's record untouched.
  VIDEO_FRAME_INFO_S f = *req->pFrameInfo;
  if (d->frames->VBMReleaseFrame(d->frames, &f) != 0) return ERR_VI_ILLEGAL_PARAM;
  *req->pFrameInfo = f;
  // The device comes from the request and not from the channel's own record, so the caller must
  // fill in ViDev.
  videoInputHw_RefsReduceAndRleaseData(req->ViDev, &f);
  return SUCCESS;
}

// Returns the position in the port arrays, or -1 for an unknown index: port 2 gives 2, port 3
// gives -1.
int find_port(VideoViData* d, uint32_t port) {
  for (int i = 0; i < kPorts; ++i) {
    if (d->portDef[i].portIndex == port) return i;
  }
  return -1;
}

// For records kept per port the caller fills in portIndex first; it selects the entry, and then
// the whole record is overwritten.
ERRORTYPE VideoViGetConfig(COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* p) {
  VideoViData* d = data_of(h);
  if (d == nullptr || p == nullptr) return ERR_VI_ILLEGAL_PARAM;
  switch (static_cast<int>(index)) {
    case COMP_IndexParamPortDefinition: {
      auto* def = static_cast<COMP_PARAM_PORTDEFINITIONTYPE*>(p);
      const int i = find_port(d, def->portIndex);
      if (i < 0) return FAILURE;
      *def = d->portDef[i];
      return SUCCESS;
    }
    case COMP_IndexParamCompBufferSupplier: {
      auto* s = static_cast<COMP_PARAM_BUFFERSUPPLIERTYPE*>(p);
      const int i = find_port(d, s->portIndex);
      if (i < 0) return FAILURE;
      *s = d->supplier[i];
      return SUCCESS;
    }
    case COMP_IndexVendorMPPChannelInfo:
      *static_cast<MPP_CHN_S*>(p) = d->chn;
      return SUCCESS;
    case COMP_IndexVendorTunnelInfo: {
      auto* t = static_cast<COMP_INTERNAL_TUNNELINFOTYPE*>(p);
      const int i = find_port(d, t->portIndex);
      if (i < 0) return FAILURE;
      *t = d->tunnel[i];
      return SUCCESS;
    }
    case COMP_IndexVendorViGetFrame:
      // This query can block the caller for as long as the request allows, unlike the others here.
      return DoVideoViGetData(d, static_cast<ViFrameRequest*>(p));
    default:
      MPP_LOGE("fatal error! unknown getConfig Index[0x%x]", static_cast<unsigned>(index));
      return ERR_VI_NOT_SUPPORT;
  }
}

ERRORTYPE VideoViSetViDevAttr(VideoViData* d, const VI_ATTR_S* attr) {
  d->attr = *attr;
  MPP_LOGE("fps %u nbufs %u", attr->fps, attr->nbufs);
  return SUCCESS;
}

ERRORTYPE VideoViSetConfig(COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* p) {
  VideoViData* d = data_of(h);
  if (d == nullptr || p == nullptr) return ERR_VI_ILLEGAL_PARAM;
  switch (static_cast<int>(index)) {
    case COMP_IndexParamPortDefinition: {
      auto* def = static_cast<COMP_PARAM_PORTDEFINITIONTYPE*>(p);
      const int i = find_port(d, def->portIndex);
      if (i < 0) return FAILURE;
      // Replaces the whole record including the direction, which VideoViComponentTunnelRequest
      // uses to tell the output side from the input side.
      d->portDef[i] = *def;
      return SUCCESS;
    }
    case COMP_IndexParamCompBufferSupplier: {
      auto* s = static_cast<COMP_PARAM_BUFFERSUPPLIERTYPE*>(p);
      const int i = find_port(d, s->portIndex);
      if (i < 0) return FAILURE;
      d->supplier[i] = *s;
      return SUCCESS;
    }
    case COMP_IndexVendorMPPChannelInfo:
      // DevId from here names the device when give_back and VideoViFillThisBuffer return frames,
      // so it has to be set before the first frame arrives; until then it is 0.
      d->chn = *static_cast<MPP_CHN_S*>(p);
      return SUCCESS;
    case COMP_IndexVendorViDevAttr:
      return VideoViSetViDevAttr(d, static_cast<VI_ATTR_S*>(p));
    case COMP_IndexVendorViReleaseFrame:
      // Counterpart of the take in VideoViGetConfig: the application gives its frame back through
      // SetConfig.
      return DoVideoViReleaseData(d, static_cast<ViFrameRequest*>(p));
    default:
      MPP_LOGE("(f:%s, l:%d) unknown Index[0x%x]", "VideoViSetConfig", __LINE__,
               static_cast<unsigned>(index));
      return ERR_VI_ILLEGAL_PARAM;
  }
}

// Called once for each side of a tunnel. The output side writes its supplier into setup and the
// input side reads it from there, so the output side has to be asked first, with the same setup.
ERRORTYPE VideoViComponentTunnelRequest(COMP_HANDLETYPE h, uint32_t port, COMP_HANDLETYPE peer,
                                        uint32_t peerPort, COMP_TUNNELSETUPTYPE* setup) {
  VideoViData* d = data_of(h);
  if (d == nullptr) return ERR_VI_ILLEGAL_PARAM;
  if (d->state == COMP_StateExecuting) {
    MPP_LOGW("Be careful! tunnel request may be some danger in StateExecuting");
  } else if (d->state != COMP_StateIdle) {
    MPP_LOGE("fatal error! tunnel request can't be in state[0x%x]", d->state.load());
    return ERR_VI_INCORRECT_STATE_OPERATION;
  }
  const int i = find_port(d, port);
  if (i < 0) {
    MPP_LOGE("fatal error! portIndex[%d] wrong!", static_cast<int>(port));
    return ERR_VI_ILLEGAL_PARAM;
  }
  const bool out = d->portDef[i].direction == COMP_DirOutput;
  // All three empty together mean unbind. A null peer with any other mix is an error, caught by
  // the next test.
  if (peer == nullptr && peerPort == 0 && setup == nullptr) {
    d->tunnel[i] = {port, nullptr, 0, COMP_TunnelTypeBase};
    if (out) d->outTunnelled = false;
    else d->inTunnelled = false;
    return SUCCESS;
  }
  if (setup == nullptr || peer == nullptr) return ERR_VI_ILLEGAL_PARAM;
  if (out) {
    if (d->outTunnelled) {
      MPP_LOGE("VirVi_Comp outport already bind, why bind again?!");
      return FAILURE;
    }
    d->tunnel[i] = {port, peer, peerPort,
                    COMP_TunnelTypeBase | (d->portDef[i].domain == COMP_PortDomainOther ? 1u : 0u)};
    setup->tunnelFlags = 0;
    setup->supplier = d->supplier[i].supplier;
    d->outTunnelled = true;
    return SUCCESS;
  }
  if (d->inTunnelled) {
    MPP_LOGE("VirVi_Comp inport already bind, why bind again?!");
    return FAILURE;
  }
  COMP_PARAM_PORTDEFINITIONTYPE peerDef{};
  // The input side asks the peer about its port before binding. A peer that cannot answer is
  // rejected just like one whose port is not an output.
  peerDef.portIndex = peerPort;
  if (peer->GetConfig == nullptr ||
      peer->GetConfig(peer, COMP_IndexParamPortDefinition, &peerDef) != SUCCESS ||
      peerDef.direction != COMP_DirOutput) {
    MPP_LOGE("fatal error! tunnel port index[%d] direction is not output!", static_cast<int>(peerPort));
    return ERR_VI_ILLEGAL_PARAM;
  }
  d->tunnel[i] = {port, peer, peerPort,
                  COMP_TunnelTypeBase | (d->portDef[i].domain == COMP_PortDomainOther ? 1u : 0u)};
  // Takes over the peer's format so that this port describes the pictures it will receive.
  std::memcpy(d->portDef[i].format, peerDef.format, sizeof peerDef.format);
  // On disagreement this port's setting wins: with 2 here and 1 in setup, setup becomes 2 and is
  // then passed on to the peer.
  if (d->supplier[i].supplier != setup->supplier) {
    MPP_LOGW("Low probability! use input portIndex[%d] buffer supplier[%d] as final!", i,
             static_cast<int>(d->supplier[i].supplier));
    setup->supplier = d->supplier[i].supplier;
  }
  COMP_PARAM_BUFFERSUPPLIERTYPE ps{peerPort, 0};
  // A peer that cannot report its supplier record is left as it is, and the tunnel still stands.
  if (peer->GetConfig(peer, COMP_IndexParamCompBufferSupplier, &ps) == SUCCESS) {
    ps.supplier = setup->supplier;
    if (peer->SetConfig != nullptr) peer->SetConfig(peer, COMP_IndexParamCompBufferSupplier, &ps);
  }
  d->inTunnelled = true;
  return SUCCESS;
}

ERRORTYPE VideoViEmptyThisBuffer(COMP_HANDLETYPE h, COMP_BUFFERHEADERTYPE* hdr) {
  VideoViData* d = data_of(h);
  if (d == nullptr || hdr == nullptr || hdr->tunnelBuffer == nullptr) return FAILURE;
  std::lock_guard<std::mutex> lock(d->stateLock);
  // Frames refused while Idle or closing are normal around start and stop, so they are not logged,
  // unlike those in other wrong states.
  if (d->state == COMP_StateIdle || d->closing) return FAILURE;
  if (d->state != COMP_StateExecuting) {
    MPP_LOGW("send frame when vi state[0x%x] isn not executing", d->state.load());
    return FAILURE;
  }
  // Only port 0 feeds the frame queue.
  if (hdr->inputPortIndex != d->portDef[kPortIn0].portIndex) {
    if (hdr->inputPortIndex != d->portDef[kPortIn1].portIndex) {
      MPP_LOGE("fatal error! inputPortIndex[%d] match nothing!", static_cast<int>(hdr->inputPortIndex));
    }
    return SUCCESS;
  }
  auto* f = static_cast<VIDEO_FRAME_INFO_S*>(hdr->tunnelBuffer);
  if (d->frames->VBMPushFrame(d->frames, f) != 0) {
    MPP_LOGE("failed to push this frame, it will be droped\n");
    return FAILURE;
  }
  // Wakes someone only when the flag is up, so frames do not pile up messages or semaphore counts
  // while the consumer is busy. The worker sleeps on the message queue and a GetFrame caller on
  // the semaphore, hence the two ways.
  if (d->waiting) {
    if (d->outTunnelled) {
      message_t msg{};
      msg.command = kMsgFrameAvailable;
      message_put(&d->queue, &msg);
    } else {
      brx_sem_up(&d->dataSem);
    }
  }
  return SUCCESS;
}

ERRORTYPE VideoViFillThisBuffer(COMP_HANDLETYPE h, COMP_BUFFERHEADERTYPE* hdr) {
  VideoViData* d = data_of(h);
  if (d == nullptr || hdr == nullptr || hdr->tunnelBuffer == nullptr) return SUCCESS;
  // As in DoVideoViReleaseData, the state does not stop a return, since the change to Loaded waits
  // for it.
  if (d->state != COMP_StateIdle && d->state != COMP_StateExecuting) {
    MPP_LOGW("call fillThisBuffer in wrong state[0x%x], but still release it", d->state.load());
  }
  if (hdr->outputPortIndex != d->portDef[kPortOut].portIndex) {
    MPP_LOGE("fatal error! outputPortIndex[%u]!=[%u]", hdr->outputPortIndex,
             d->portDef[kPortOut].portIndex);
    return SUCCESS;
  }
  VIDEO_FRAME_INFO_S f = *static_cast<VIDEO_FRAME_INFO_S*>(hdr->tunnelBuffer);
  // The slot is released first, and the hardware reference is dropped only if that worked, so a
  // frame the manager rejects costs no reference.
  if (d->frames->VBMReleaseFrame(d->frames, &f) == 0) {
    videoInputHw_RefsReduceAndRleaseData(d->chn.DevId, &f);
  }
  return SUCCESS;
}

// Returns no frames itself; the change to Loaded does that, so the owner should bring the channel
// there first.
ERRORTYPE VideoViComponentDeInit(COMP_HANDLETYPE h) {
  VideoViData* d = data_of(h);
  if (d == nullptr) {
    MPP_LOGE("pVideoViData is NULL!!!\n");
    return FAILURE;
  }
  message_t msg{};
  // Put on the queue directly, because VideoViSendCommand would turn this command into an ignored
  // one and refuses everything in the Invalid state.
  msg.command = COMP_MessageStop;
  message_put(&d->queue, &msg);
  // The worker uses the queue and the frame manager until it ends, so nothing may be destroyed
  // before the join.
  pthread_join(d->thread, nullptr);
  message_destroy(&d->queue);
  VideoBufMgrDestroy(d->frames);
  brx_sem_deinit(&d->dataSem);
  delete d;
  h->privateData = nullptr;
  return SUCCESS;
}

void init_ports(VideoViData* d) {
  for (int i = 0; i < kPorts; ++i) {
    COMP_PARAM_PORTDEFINITIONTYPE& p = d->portDef[i];
    p.portIndex = static_cast<uint32_t>(i);
    p.direction = i == kPortOut ? COMP_DirOutput : COMP_DirInput;
    p.domain = COMP_PortDomainVideo;
    // format words: name, width, height, compression, colour
    static const char kName[8] = "YVU420";
    // Six letters and two zero bytes fill words 0 and 1, which is why the width starts at word 2.
    std::memcpy(&p.format[0], kName, 8);
    p.format[2] = 176;
    p.format[3] = 144;
    p.format[4] = 1005;
    p.format[5] = 32;
    d->tunnel[i] = {static_cast<uint32_t>(i), nullptr, 0, COMP_TunnelTypeBase};
    d->supplier[i] = {static_cast<uint32_t>(i), 2};
  }
}

}  // namespace

ERRORTYPE VideoViComponentInit(COMP_HANDLETYPE h) {
  if (h == nullptr) return ERR_VI_ILLEGAL_PARAM;
  auto* d = new (std::nothrow) VideoViData();
  if (d == nullptr) return ERR_VI_NOMEM;
  d->handle = h;
  init_ports(d);
  // Starts at 0, so a GetFrame caller that finds no frame really sleeps until the first up.
  if (brx_sem_init(&d->dataSem, 0) != 0) {
    delete d;
    return ERR_VI_NOMEM;
  }
  d->frames = VideoBufMgrCreate(VI_COMP_FRAME_SLOTS);
  if (d->frames == nullptr) {
    MPP_LOGE("videoInputBufMgrCreate error!");
    brx_sem_deinit(&d->dataSem);
    delete d;
    return FAILURE;
  }
  // Set before the remaining steps that can fail, so the failure paths below clear it again and
  // data_of does not return a freed record.
  h->privateData = d;
  h->SendCommand = VideoViSendCommand;
  h->GetConfig = VideoViGetConfig;
  h->SetConfig = VideoViSetConfig;
  h->GetState = VideoViGetState;
  h->ComponentTunnelRequest = VideoViComponentTunnelRequest;
  h->EmptyThisBuffer = VideoViEmptyThisBuffer;
  h->FillThisBuffer = VideoViFillThisBuffer;
  h->SetCallbacks = VideoViSetCallbacks;
  h->ComponentDeInit = VideoViComponentDeInit;
  if (message_create(&d->queue) != 0) {
    MPP_LOGE("message error!");
    VideoBufMgrDestroy(d->frames);
    brx_sem_deinit(&d->dataSem);
    delete d;
    h->privateData = nullptr;
    return ERR_VI_NOMEM;
  }
  // Started last, because the worker reads the queue at once. A failure here undoes the earlier
  // steps in reverse order.
  if (pthread_create(&d->thread, nullptr, Vi_ComponentThread, d) != 0) {
    MPP_LOGE("(f:%s, l:%d) create Vi_ComponentThread fail!\r\n", "VideoViComponentInit", __LINE__);
    message_destroy(&d->queue);
    VideoBufMgrDestroy(d->frames);
    brx_sem_deinit(&d->dataSem);
    delete d;
    h->privateData = nullptr;
    return ERR_VI_NOMEM;
  }
  return SUCCESS;
}
