// Audio input channel component.
#define AUDIO_LOG_SOURCE "component/AIChannel_Component"
#include "component/AIChannel_Component.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "alsa_log.h"
#include "audio/audio_hw.h"
#include "audio/pcmBufferManager.h"
#include "mpp/mpp_time.h"
#include "mpp/tmessage.h"
#include "mpp/tsemaphore.h"

namespace {

// Each code carries the AI module ID, so a caller that handles several modules can tell which one
// refused the call.
constexpr ERRORTYPE kErrIllegal = MPP_ERR(MOD_ID_AI, ERR_ILLEGAL_PARAM);
constexpr ERRORTYPE kErrNotPerm = MPP_ERR(MOD_ID_AI, ERR_NOT_PERM);
constexpr ERRORTYPE kErrNoMem = MPP_ERR(MOD_ID_AI, ERR_NOMEM);
constexpr ERRORTYPE kErrTimeout = MPP_ERR(MOD_ID_AI, ERR_TIMEOUT);
constexpr ERRORTYPE kErrBufFull = MPP_ERR(MOD_ID_AI, ERR_BUF_FULL);
constexpr ERRORTYPE kErrNotReady = MPP_ERR(MOD_ID_AI, ERR_SYS_NOTREADY);
constexpr ERRORTYPE kErrSameState = MPP_ERR(MOD_ID_AI, ERR_SAME_STATE);
constexpr ERRORTYPE kErrTransition = MPP_ERR(MOD_ID_AI, ERR_INCORRECT_STATE_TRANSITION);
// Node count asked for when each pool is created. With a chunk of 4096 bytes, for instance, one
// pool holds 16 * 4096 = 65536 bytes of samples, and a channel has two pools.
constexpr int kPoolFrames = 16;

// The state is written by the channel's worker and read by the capture
// thread that delivers frames; the drop counters are written by the capture
// thread and read by the API: those are atomic. waitingFrames is guarded by
// poolLock.
struct AI_CHN_DATA_S {
  // Holds only Loaded, Idle or Executing, and changes only in handle_state_set on the worker, so
  // API calls can test it without a lock.
  std::atomic<COMP_STATETYPE> state{COMP_StateLoaded};
  COMP_CALLBACKTYPE* pCallbacks = nullptr;
  void* pAppData = nullptr;
  COMP_HANDLETYPE hSelf = nullptr;
  COMP_PARAM_PORTDEFINITIONTYPE portDef[AI_CHN_MAX_PORTS]{};
  COMP_INTERNAL_TUNNELINFOTYPE tunnel[AI_CHN_MAX_PORTS]{};
  COMP_PARAM_BUFFERSUPPLIERTYPE supplier[AI_CHN_MAX_PORTS]{};
  // Set while a port has a peer. An output port with this flag hands its frames to the worker's
  // forwarding and shuts out AIChannel_GetFrame and AIChannel_ReleaseFrame.
  bool tunneled[AI_CHN_MAX_PORTS] = {};
  std::thread worker;
  message_queue_t queue{};
  MPP_CHN_S chn{MOD_ID_AI, 0, 0};
  // Both this and attr are kept as pointers, not copies, so what they point to must stay alive as
  // long as the channel uses it.
  PCM_CONFIG_S* pcmCfg = nullptr;
  AIO_ATTR_S* attr = nullptr;
  // Captured frames on their way to a tunnel peer or a GetFrame caller. Stays null until the first
  // move to Idle, then lives until AIChannel_ComponentDeInit.
  PcmBufferManager* capPool = nullptr;
  PcmBufferManager* refPool = nullptr;
  pthread_mutex_t poolLock;
  // True while the worker sleeps for lack of something to forward. Whoever pushes the next frame
  // clears it and posts one message, so a sleeping worker gets one wake-up and not one per frame.
  bool waitingFrames = false;
  brx_sem_t waitOutFrameSem{};
  // Raised when a frame comes back while waitingRelease is set. Only wait_all_released waits on
  // it.
  brx_sem_t allFrameRelSem{};
  bool waitingRelease = false;
  std::atomic<long> droppedBytes{0};
  std::atomic<int> droppedFrames{0};
  ERRORTYPE threadResult = 0;
};

AI_CHN_DATA_S* priv(COMP_HANDLETYPE h) {
  return h != nullptr ? static_cast<AI_CHN_DATA_S*>(h->privateData) : nullptr;
}

// Events are dropped silently until AIChannel_SetCallbacks has run, so callbacks belong before the
// first command. The handler runs on the worker thread, and slow work in it holds up commands and
// frames.
void notify(AI_CHN_DATA_S* d, COMP_EVENTTYPE ev, uint32_t a, uint32_t b, void* data = nullptr) {
  if (d->pCallbacks != nullptr && d->pCallbacks->EventHandler != nullptr) {
    d->pCallbacks->EventHandler(d->hSelf, d->pAppData, ev, a, b, data);
  }
}

// Reports the state the channel is in now, which after a refused command is not the one that was
// asked for.
void cmd_complete(AI_CHN_DATA_S* d) {
  notify(d, COMP_EventCmdComplete, COMP_CommandStateSet, d->state);
}

// Loaded -> Idle: take the device's configuration and create both pools.
bool channel_init(AI_CHN_DATA_S* d) {
  ALOGI("AI_Comp: loaded->idle ...");
  if (audioHw_AI_GetPcmConfig(d->chn.DevId, &d->pcmCfg) != SUCCESS) {
    ALOGE("audioHw_AI_GetPcmConfig error! :%d", d->chn.DevId);
    return false;
  }
  if (audioHw_AI_GetAIOAttr(d->chn.DevId, &d->attr) != SUCCESS) {
    ALOGE("audioHw_AI_GetAIOAttr error!");
    return false;
  }
  // A manager can come back without nodes, so both cases count as failure. The pools are built in
  // locals and stored only once both exist, which keeps capPool null after a failure and lets the
  // next Idle command try again.
  PcmBufferManager* cap = pcmBufMgrCreate(kPoolFrames, d->pcmCfg->chunkBytes);
  if (cap == nullptr || cap->mNodeCnt == 0) {
    ALOGE("pcmBufMgrCreate error!");
    if (cap != nullptr) pcmBufMgrDestroy(cap);
    return false;
  }
  PcmBufferManager* ref = pcmBufMgrCreate(kPoolFrames, d->pcmCfg->chunkBytes);
  if (ref == nullptr || ref->mNodeCnt == 0) {
    ALOGE("play pcmBufMgrCreate error!");
    if (ref != nullptr) pcmBufMgrDestroy(ref);
    pcmBufMgrDestroy(cap);
    return false;
  }
  pthread_mutex_lock(&d->poolLock);
  d->capPool = cap;
  d->refPool = ref;
  pthread_mutex_unlock(&d->poolLock);
  return true;
}

// Blocks the worker until no capture frame is in use. There is no overall limit: each frame handed
// out must come back, or this loop goes on and later commands, the stop message included, stay
// queued.
void wait_all_released(AI_CHN_DATA_S* d) {
  for (;;) {
    pthread_mutex_lock(&d->poolLock);
    bool busy = d->capPool != nullptr && pcmBufMgrUsingCount(d->capPool) > 0;
    // Count and flag are handled under one poolLock hold. A frame released before it is no longer
    // counted, and one released after it finds the flag set and raises the semaphore. The 100 ms
    // limit only forces a new count.
    d->waitingRelease = busy;
    pthread_mutex_unlock(&d->poolLock);
    if (!busy) return;
    brx_sem_down_timedwait(&d->allFrameRelSem, 100);
  }
}

// Runs one state command on the worker. Loaded goes to Idle, Idle to Executing or Loaded, and
// Executing back to Idle. A refused command sends an error event first, and the completion event
// follows in either case, so a caller must watch for both.
void handle_state_set(AI_CHN_DATA_S* d, COMP_STATETYPE target) {
  if (target == d->state) {
    notify(d, COMP_EventError, static_cast<uint32_t>(kErrSameState), 0);
  } else if (target == COMP_StateLoaded) {
    if (d->state != COMP_StateIdle) notify(d, COMP_EventError, static_cast<uint32_t>(kErrTransition), 0);
    wait_all_released(d);
    // Set only after the wait, because AIChannel_ReleaseFrame refuses calls in Loaded and the
    // outstanding frames could then never come back.
    d->state = COMP_StateLoaded;
  } else if (target == COMP_StateIdle) {
    // The pools survive a return to Loaded, so channel_init runs only while capPool is null. A
    // second trip to Idle reuses the pools with the chunk size they were created with.
    if (d->state == COMP_StateLoaded) {
      // Without pools the channel could only drop what it is given: it
      // stays Loaded and reports the failure.
      if (d->capPool != nullptr || channel_init(d)) {
        d->state = COMP_StateIdle;
      } else {
        notify(d, COMP_EventError, static_cast<uint32_t>(kErrNoMem), 0);
      }
    } else {
      // Reached from Executing. Frames already queued stay in the pool and are still there when
      // the channel runs again.
      d->state = COMP_StateIdle;
    }
  } else if (target == COMP_StateExecuting && d->state == COMP_StateIdle) {
    d->state = COMP_StateExecuting;
  } else {
    notify(d, COMP_EventError, static_cast<uint32_t>(kErrTransition), 0);
  }
  cmd_complete(d);
}

// Hands the next captured frame to the bound peer. The encoder port wins if it is tunneled,
// otherwise the frame goes to the output device port. Called without poolLock, so a slow peer does
// not block the capture thread on that lock.
void forward_one(AI_CHN_DATA_S* d) {
  AUDIO_FRAME_S* f = pcmBufMgrGetValidFrame(d->capPool);
  if (f == nullptr) return;
  const uint32_t port = d->tunneled[AI_CHN_PORT_INDEX_OUT_AENC] ? AI_CHN_PORT_INDEX_OUT_AENC
                                                                : AI_CHN_PORT_INDEX_OUT_AO;
  COMP_BUFFERHEADERTYPE h{};
  h.tunnelBuffer = f;
  h.outputPortIndex = port;
  h.inputPortIndex = d->tunnel[port].peerPortIndex;
  COMP_HANDLETYPE peer = d->tunnel[port].peer;
  ERRORTYPE r = peer != nullptr && peer->EmptyThisBuffer != nullptr ? peer->EmptyThisBuffer(peer, &h) : FAILURE;
  if (port == AI_CHN_PORT_INDEX_OUT_AENC) {
    // The encoder must have taken what it needs when EmptyThisBuffer returns, since the frame goes
    // back whatever the result was. The event comes first because mLen may be overwritten once the
    // frame is free. On the AO port the peer returns the frame later through
    // AIChannel_FillThisBuffer.
    notify(d, COMP_EventAIFramePassed, f->mLen, 0);
    pcmBufMgrReleaseFrame(d->capPool, f);
  } else if (r != SUCCESS) {
    ALOGW("[AI->AO] send pcm failed!");
  }
}

// Takes one queued message per pass and turns to frames only when the queue is empty, so a state
// change waits for at most the frame being forwarded. With nothing to do it sleeps on the queue,
// which is why a new frame must be announced by a message.
void worker_main(AI_CHN_DATA_S* d) {
  pthread_setname_np(pthread_self(), "ai_chn");
  for (;;) {
    message_t msg{};
    if (message_get(&d->queue, &msg) == 0) {
      // The worker owns a message's payload and releases it with free, so a sender has to allocate
      // it with malloc or leave it null.
      if (msg.pData != nullptr) std::free(msg.pData);
      if (msg.command == COMP_CommandStateSet) {
        handle_state_set(d, static_cast<COMP_STATETYPE>(msg.para0));
      } else if (msg.command == AI_CHN_MSG_FRAME_AVAILABLE) {
        pthread_mutex_lock(&d->poolLock);
        d->waitingFrames = false;
        pthread_mutex_unlock(&d->poolLock);
      } else if (msg.command == COMP_MessageStop) {
        return;
      }
      continue;
    }
    // Outside Executing, frames are refused on input, so only a new command can bring work.
    if (d->state != COMP_StateExecuting) {
      TMessage_WaitQueueNotEmpty(&d->queue, 0);
      continue;
    }
    pthread_mutex_lock(&d->poolLock);
    const bool tunnel_out = d->tunneled[AI_CHN_PORT_INDEX_OUT_AENC] || d->tunneled[AI_CHN_PORT_INDEX_OUT_AO];
    if (d->capPool == nullptr || pcmBufMgrValidEmpty(d->capPool) || !tunnel_out) {
      // Set under the lock that AIChannel_EmptyThisBuffer holds while it pushes. Either the worker
      // sees the frame in its test above, or the pusher sees this flag and posts a message.
      // Testing and setting in separate holds could lose the wake-up.
      d->waitingFrames = true;
      pthread_mutex_unlock(&d->poolLock);
      TMessage_WaitQueueNotEmpty(&d->queue, 0);
      continue;
    }
    pthread_mutex_unlock(&d->poolLock);
    forward_one(d);
  }
}

// SUCCESS means only that the command is queued. The outcome arrives later through the callbacks.
ERRORTYPE AIChannel_SendCommand(COMP_HANDLETYPE h, COMP_COMMANDTYPE cmd, uint32_t param, void*) {
  AI_CHN_DATA_S* d = priv(h);
  if (d == nullptr) return kErrIllegal;
  message_t msg{};
  msg.command = cmd;
  msg.para0 = static_cast<int32_t>(param);
  message_put(&d->queue, &msg);
  return SUCCESS;
}

ERRORTYPE AIChannel_GetState(COMP_HANDLETYPE h, COMP_STATETYPE* out) {
  AI_CHN_DATA_S* d = priv(h);
  if (d == nullptr || out == nullptr) return kErrIllegal;
  *out = d->state;
  return SUCCESS;
}

// The table is stored by pointer, so it must outlive the channel. The worker reads both fields
// without a lock, so set them before sending commands.
ERRORTYPE AIChannel_SetCallbacks(COMP_HANDLETYPE h, COMP_CALLBACKTYPE* cb, void* app) {
  AI_CHN_DATA_S* d = priv(h);
  if (d == nullptr || cb == nullptr || app == nullptr) {
    ALOGE("pChnData=%p, pCallbacks=%p, pAppData=%p", static_cast<void*>(d), static_cast<void*>(cb), app);
    return kErrIllegal;
  }
  d->pCallbacks = cb;
  d->pAppData = app;
  return SUCCESS;
}

// Gives an untunneled caller the next captured frame. nMilliSec of 0 returns at once, a negative
// value waits without limit, and a positive one is the total wait, however many wake-ups come in
// between.
ERRORTYPE AIChannel_GetFrame(AI_CHN_DATA_S* d, AI_FRAME_REQ_S* req) {
  if (d->state != COMP_StateIdle && d->state != COMP_StateExecuting) {
    ALOGW("call GetFrame() in wrong state[0x%x]", d->state.load());
    return kErrNotPerm;
  }
  if (d->tunneled[AI_CHN_PORT_INDEX_OUT_AENC] || d->tunneled[AI_CHN_PORT_INDEX_OUT_AO]) {
    ALOGE("fatal error! can't call GetFrame() in tunnel mode!");
    return kErrNotPerm;
  }
  if (req == nullptr || req->pFrame == nullptr || d->capPool == nullptr) return kErrIllegal;
  const int64_t deadline = BRX_GetMonotonicTimeUs() + int64_t(req->nMilliSec) * 1000;
  while (pcmBufMgrValidEmpty(d->capPool)) {
    if (req->nMilliSec == 0) return kErrTimeout;
    if (req->nMilliSec < 0) {
      brx_sem_down(&d->waitOutFrameSem);
      continue;
    }
    // A wake-up may come without a frame: wait again for the rest of the time.
    const int64_t left_us = deadline - BRX_GetMonotonicTimeUs();
    if (left_us <= 0) return kErrTimeout;
    // Rounded up so that a short rest does not become a wait of zero: 1500 us left gives (1500 +
    // 999) / 1000 = 2 ms, and 1 us gives 1 ms.
    int r = brx_sem_down_timedwait(&d->waitOutFrameSem, static_cast<unsigned>((left_us + 999) / 1000));
    if (r == ETIMEDOUT) {
      // A frame may arrive just as the wait runs out, so the pool is checked once more before
      // giving up.
      if (pcmBufMgrValidEmpty(d->capPool)) return kErrTimeout;
    } else if (r != 0) {
      ALOGE("fatal error! AI pthread cond wait timeout ret[%d]", r);
      return kErrTimeout;
    }
  }
  AUDIO_FRAME_S* f = pcmBufMgrGetValidFrame(d->capPool);
  // Another reader can take the frame between the test and this call, as no lock spans the two.
  // Only the frame record is copied to the caller. The samples stay in the pool's buffer, so the
  // caller must hand the frame back with AIChannel_ReleaseFrame.
  if (f == nullptr) return kErrTimeout;
  *req->pFrame = *f;
  return SUCCESS;
}

ERRORTYPE AIChannel_ReleaseFrame(AI_CHN_DATA_S* d, AI_FRAME_REQ_S* req) {
  if (d->state != COMP_StateIdle && d->state != COMP_StateExecuting) {
    ALOGW("call ReleaseFrame in wrong state[0x%x]", d->state.load());
    return kErrNotReady;
  }
  if (d->tunneled[AI_CHN_PORT_INDEX_OUT_AENC] || d->tunneled[AI_CHN_PORT_INDEX_OUT_AO]) {
    ALOGE("fatal error! can't call ReleaseFrame in tunnel mode!");
    return kErrNotPerm;
  }
  if (req == nullptr || req->pFrame == nullptr) return kErrIllegal;
  if (d->capPool == nullptr || pcmBufMgrUsingEmpty(d->capPool)) {
    ALOGW("Be careful! AI frame[%p][%u] is not find, maybe reset channel before call this function?",
          req->pFrame->mpAddr, req->pFrame->mLen);
    return kErrIllegal;
  }
  pcmBufMgrReleaseFrame(d->capPool, req->pFrame);
  // The frame is returned before the flag is read, which is the order wait_all_released counts on.
  // AIChannel_FillThisBuffer does the same for tunneled frames.
  pthread_mutex_lock(&d->poolLock);
  if (d->waitingRelease) brx_sem_up(&d->allFrameRelSem);
  pthread_mutex_unlock(&d->poolLock);
  return SUCCESS;
}

ERRORTYPE AIChannel_GetConfig(COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* cfg) {
  AI_CHN_DATA_S* d = priv(h);
  if (d == nullptr || cfg == nullptr) return kErrIllegal;
  switch (static_cast<uint32_t>(index)) {
    case COMP_IndexParamPortDefinition: {
      auto* p = static_cast<COMP_PARAM_PORTDEFINITIONTYPE*>(cfg);
      if (p->portIndex < AI_CHN_MAX_PORTS) *p = d->portDef[p->portIndex];
      return FAILURE;
    }
    // The caller fills in portIndex first. It selects the entry that then overwrites the whole
    // structure.
    case COMP_IndexParamCompBufferSupplier: {
      auto* s = static_cast<COMP_PARAM_BUFFERSUPPLIERTYPE*>(cfg);
      if (s->portIndex >= AI_CHN_MAX_PORTS) return FAILURE;
      *s = d->supplier[s->portIndex];
      return SUCCESS;
    }
    case COMP_IndexVendorMPPChannelInfo:
      *static_cast<MPP_CHN_S*>(cfg) = d->chn;
      return SUCCESS;
    // Unlike the other indexes this one can block the caller, for as long as the request's
    // nMilliSec allows.
    case 0x7F002600u:
      return AIChannel_GetFrame(d, static_cast<AI_FRAME_REQ_S*>(cfg));
    default:
      return FAILURE;
  }
}

ERRORTYPE AIChannel_SetConfig(COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* cfg) {
  AI_CHN_DATA_S* d = priv(h);
  if (d == nullptr || cfg == nullptr) return kErrIllegal;
  switch (static_cast<uint32_t>(index)) {
    case COMP_IndexParamPortDefinition: {
      auto* p = static_cast<COMP_PARAM_PORTDEFINITIONTYPE*>(cfg);
      if (p->portIndex < AI_CHN_MAX_PORTS) d->portDef[p->portIndex] = *p;
      return FAILURE;
    }
    case COMP_IndexParamCompBufferSupplier: {
      auto* s = static_cast<COMP_PARAM_BUFFERSUPPLIERTYPE*>(cfg);
      if (s->portIndex >= AI_CHN_MAX_PORTS) return FAILURE;
      d->supplier[s->portIndex] = *s;
      return SUCCESS;
    }
    // channel_init reads DevId from here, so it has to be set before the first move to Idle. A
    // later change does not touch the configuration or pools already taken.
    case COMP_IndexVendorMPPChannelInfo:
      d->chn = *static_cast<MPP_CHN_S*>(cfg);
      return SUCCESS;
    case 0x7F002603u:
      return AIChannel_ReleaseFrame(d, static_cast<AI_FRAME_REQ_S*>(cfg));
    default:
      return FAILURE;
  }
}

// Entry point for incoming frames. The samples are copied into a pool frame, so the sender keeps
// its own buffer. The header's outputPortIndex says which of this channel's input ports is meant,
// capture or reference.
ERRORTYPE AIChannel_EmptyThisBuffer(COMP_HANDLETYPE h, COMP_BUFFERHEADERTYPE* hdr) {
  AI_CHN_DATA_S* d = priv(h);
  if (d == nullptr || hdr == nullptr) return kErrIllegal;
  if (d->state != COMP_StateExecuting) return kErrNotReady;
  auto* in = static_cast<AUDIO_FRAME_S*>(hdr->tunnelBuffer);
  if (in == nullptr) return kErrIllegal;
  const uint32_t chunk = d->pcmCfg != nullptr ? static_cast<uint32_t>(d->pcmCfg->chunkBytes) : 0;
  if (hdr->outputPortIndex == AI_CHN_PORT_INDEX_CAP_IN) {
    AUDIO_FRAME_S* f = pcmBufMgrGetFreeFrame(d->capPool);
    if (f == nullptr) {
      // A full pool loses the new frame, not the oldest one, and never makes the capture thread
      // wait. Only capture frames are counted. A reference frame without a free node is skipped
      // and still reports SUCCESS.
      d->droppedBytes += in->mLen;
      ++d->droppedFrames;
      return kErrBufFull;
    }
    // Pool buffers are chunkBytes long, so the copy is cut to that size. With a chunk of 4096, a
    // frame of 5000 bytes keeps its first 4096.
    f->mLen = std::min(in->mLen, chunk);
    f->mBitWidth = in->mBitWidth;
    f->mSoundMode = in->mSoundMode;
    f->mCapturePts = in->mCapturePts;
    std::memcpy(f->mpAddr, in->mpAddr, f->mLen);
    pthread_mutex_lock(&d->poolLock);
    pcmBufMgrPushFrame(d->capPool, f);
    if (d->waitingFrames) {
      d->waitingFrames = false;
      message_t msg{};
      msg.command = AI_CHN_MSG_FRAME_AVAILABLE;
      message_put(&d->queue, &msg);
    }
    pthread_mutex_unlock(&d->poolLock);
  } else if (hdr->outputPortIndex == AI_CHN_PORT_INDEX_REF_IN) {
    if (in->mLen == 0) return SUCCESS;  // an empty reference frame carries nothing
    AUDIO_FRAME_S* f = pcmBufMgrGetFreeFrame(d->refPool);
    if (f == nullptr) return SUCCESS;
    f->mLen = std::min(in->mLen, chunk);
    f->mBitWidth = in->mBitWidth;
    f->mSoundMode = in->mSoundMode;
    std::memcpy(f->mpAddr, in->mpAddr, f->mLen);
    pcmBufMgrPushFrame(d->refPool, f);
  } else {
    ALOGE("fatal error! inputPortIndex[%d] match nothing!", hdr->outputPortIndex);
    return SUCCESS;
  }
  // Raised after the push, so a woken AIChannel_GetFrame finds the frame. Reference frames raise
  // it too, which is one reason that function tests the pool again after each wake-up.
  brx_sem_up_if_zero(&d->waitOutFrameSem);
  return SUCCESS;
}

// Return path for frames lent to a tunnel peer. It may let a pending move to Loaded go on.
ERRORTYPE AIChannel_FillThisBuffer(COMP_HANDLETYPE h, COMP_BUFFERHEADERTYPE* hdr) {
  AI_CHN_DATA_S* d = priv(h);
  if (d == nullptr || hdr == nullptr) return kErrIllegal;
  auto* f = static_cast<AUDIO_FRAME_S*>(hdr->tunnelBuffer);
  if (hdr->outputPortIndex == AI_CHN_PORT_INDEX_OUT_AENC || hdr->outputPortIndex == AI_CHN_PORT_INDEX_OUT_AO) {
    if (hdr->outputPortIndex == AI_CHN_PORT_INDEX_OUT_AENC) ALOGW("AEnc not need return frame to AI!");
    if (d->capPool != nullptr && f != nullptr) pcmBufMgrReleaseFrame(d->capPool, f);
    pthread_mutex_lock(&d->poolLock);
    if (d->waitingRelease) brx_sem_up(&d->allFrameRelSem);
    pthread_mutex_unlock(&d->poolLock);
  } else {
    ALOGE("fatal error! return frame with portIndex(%d, %d)", hdr->outputPortIndex, hdr->inputPortIndex);
  }
  return SUCCESS;
}

// Binds a port to a peer, or unbinds it when peer is null. Only one output port can be bound at a
// time, so switching from encoder to output device needs an unbind first. Input ports can be bound
// again freely.
ERRORTYPE AIChannel_ComponentTunnelRequest(COMP_HANDLETYPE h, uint32_t port, COMP_HANDLETYPE peer,
                                           uint32_t peerPort, COMP_TUNNELSETUPTYPE* setup) {
  AI_CHN_DATA_S* d = priv(h);
  if (d == nullptr || port >= AI_CHN_MAX_PORTS) return kErrIllegal;
  if (peer == nullptr) {
    ALOGE("Cancel setup tunnel on port[%d]", port);
    d->tunneled[port] = false;
    d->tunnel[port].peer = nullptr;
    d->tunnel[port].peerPortIndex = 0;
    return SUCCESS;
  }
  if (d->portDef[port].direction == COMP_DirOutput) {
    if (d->tunneled[AI_CHN_PORT_INDEX_OUT_AENC] || d->tunneled[AI_CHN_PORT_INDEX_OUT_AO]) {
      ALOGE("AI_Comp outport already bind, why bind again?!");
      return FAILURE;
    }
    if (setup != nullptr) setup->supplier = d->supplier[port].supplier;
  } else if (setup != nullptr) {
    setup->supplier = d->supplier[port].supplier;
  }
  d->tunnel[port].peer = peer;
  d->tunnel[port].peerPortIndex = peerPort;
  d->tunneled[port] = true;
  return SUCCESS;
}

// The worker is joined before anything is destroyed, because it uses the queue, the semaphores and
// the pools until it returns. No other call on this handle may be running, since the lock and the
// record itself go away here.
ERRORTYPE AIChannel_ComponentDeInit(COMP_HANDLETYPE h) {
  AI_CHN_DATA_S* d = priv(h);
  if (d == nullptr) return kErrIllegal;
  message_t msg{};
  msg.command = COMP_MessageStop;
  message_put(&d->queue, &msg);
  if (d->worker.joinable()) d->worker.join();
  message_destroy(&d->queue);
  brx_sem_deinit(&d->waitOutFrameSem);
  brx_sem_deinit(&d->allFrameRelSem);
  if (d->capPool != nullptr) pcmBufMgrDestroy(d->capPool);
  if (d->refPool != nullptr) pcmBufMgrDestroy(d->refPool);
  pthread_mutex_destroy(&d->poolLock);
  ERRORTYPE r = d->threadResult;
  delete d;
  h->privateData = nullptr;
  return r;
}

}  // namespace

// Builds the channel in Loaded state, without pools. Each failure undoes the steps done so far,
// and the worker starts last because it uses the queue at once.
ERRORTYPE AIChannel_ComponentInit(COMP_HANDLETYPE h) {
  if (h == nullptr) return FAILURE;
  auto* d = new (std::nothrow) AI_CHN_DATA_S;
  if (d == nullptr) {
    ALOGE("alloc AI_CHN_DATA_S error!");
    return FAILURE;
  }
  d->hSelf = h;
  for (uint32_t i = 0; i < AI_CHN_MAX_PORTS; ++i) {
    d->portDef[i].portIndex = i;
    // Ports numbered below the encoder output are inputs, and the rest are outputs.
    // AIChannel_ComponentTunnelRequest relies on this direction for its one-output rule.
    d->portDef[i].direction = i < AI_CHN_PORT_INDEX_OUT_AENC ? COMP_DirInput : COMP_DirOutput;
    d->portDef[i].portFlag = 1;
    d->portDef[i].domain = COMP_PortDomainAudio;
    d->supplier[i] = {i, 2};
    d->tunnel[i] = {i, nullptr, 0, COMP_TunnelTypeBase};
  }
  if (pthread_mutex_init(&d->poolLock, nullptr) != 0) ALOGE("fatal error! pthread mutex init fail!");
  if (message_create(&d->queue) != 0) {
    ALOGE("message_create error!");
    pthread_mutex_destroy(&d->poolLock);
    delete d;
    return FAILURE;
  }
  if (brx_sem_init(&d->allFrameRelSem, 0) != 0) {
    ALOGE("brx_sem_init AllFrameRelSem error!");
    message_destroy(&d->queue);
    pthread_mutex_destroy(&d->poolLock);
    delete d;
    return FAILURE;
  }
  if (brx_sem_init(&d->waitOutFrameSem, 0) != 0) {
    ALOGE("brx_sem_init mWaitOutFrameSem error!");
    brx_sem_deinit(&d->allFrameRelSem);
    message_destroy(&d->queue);
    pthread_mutex_destroy(&d->poolLock);
    delete d;
    return FAILURE;
  }
  h->privateData = d;
  h->SendCommand = AIChannel_SendCommand;
  h->GetConfig = AIChannel_GetConfig;
  h->SetConfig = AIChannel_SetConfig;
  h->GetState = AIChannel_GetState;
  h->ComponentTunnelRequest = AIChannel_ComponentTunnelRequest;
  h->EmptyThisBuffer = AIChannel_EmptyThisBuffer;
  h->FillThisBuffer = AIChannel_FillThisBuffer;
  h->SetCallbacks = AIChannel_SetCallbacks;
  h->ComponentDeInit = AIChannel_ComponentDeInit;
  // The std::thread constructor reports failure by throwing, and the exception must not leave this
  // function. privateData is cleared again so that the handle does not point at the deleted
  // record.
  try {
    d->worker = std::thread(worker_main, d);
  } catch (...) {
    ALOGE("pthread_create error!");
    brx_sem_deinit(&d->waitOutFrameSem);
    brx_sem_deinit(&d->allFrameRelSem);
    message_destroy(&d->queue);
    pthread_mutex_destroy(&d->poolLock);
    delete d;
    h->privateData = nullptr;
    return FAILURE;
  }
  return SUCCESS;
}

// Returns -1 for a missing channel and also before the first move to Idle, when there is no pool
// yet. The count is read under the pool's own mutex, not poolLock.
int AIChannel_GetPoolNodeCount(COMP_HANDLETYPE h) {
  AI_CHN_DATA_S* d = priv(h);
  if (d == nullptr || d->capPool == nullptr) return -1;
  pthread_mutex_lock(&d->capPool->mIdleMutex);
  int n = d->capPool->mNodeCnt;
  pthread_mutex_unlock(&d->capPool->mIdleMutex);
  return n;
}

// Total since AIChannel_ComponentInit. State changes do not reset it, so a caller who wants a rate
// must compare two readings.
int AIChannel_GetDroppedFrames(COMP_HANDLETYPE h) {
  AI_CHN_DATA_S* d = priv(h);
  return d == nullptr ? -1 : d->droppedFrames.load();
}
