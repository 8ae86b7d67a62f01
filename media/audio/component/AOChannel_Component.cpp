// Audio output channel component: frame queue, state machine and the
// worker thread that writes the queued frames to the playback device.
#define AUDIO_LOG_SOURCE "component/AOChannel_Component"
#include "component/AOChannel_Component.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "alsa_log.h"
#include "audio/audio_hw.h"
#include "mpp/tmessage.h"

namespace {

constexpr ERRORTYPE kErrIllegal = MPP_ERR(MOD_ID_AO, ERR_ILLEGAL_PARAM);
constexpr ERRORTYPE kErrNoMem = MPP_ERR(MOD_ID_AO, ERR_NOMEM);
constexpr ERRORTYPE kErrNotReady = MPP_ERR(MOD_ID_AO, ERR_SYS_NOTREADY);
constexpr ERRORTYPE kErrSameState = MPP_ERR(MOD_ID_AO, ERR_SAME_STATE);
constexpr ERRORTYPE kErrInvalidState = MPP_ERR(MOD_ID_AO, ERR_INVALID_STATE);
constexpr ERRORTYPE kErrTransition = MPP_ERR(MOD_ID_AO, ERR_INCORRECT_STATE_TRANSITION);
constexpr ERRORTYPE kErrStateOp = MPP_ERR(MOD_ID_AO, ERR_INCORRECT_STATE_OPERATION);

// Frame lists: nodes move between them by splicing, so a frame copy keeps
// its address from the moment it is queued until it is handed back.
using FrameList = std::list<AUDIO_FRAME_S>;

struct AO_CHN_DATA_S {
  std::atomic<COMP_STATETYPE> state{COMP_StateLoaded};
  std::mutex stateLock;  // the state-set handling and EmptyThisBuffer
  COMP_CALLBACKTYPE* pCallbacks = nullptr;
  void* pAppData = nullptr;
  COMP_HANDLETYPE hSelf = nullptr;
  MPP_CHN_S chn{MOD_ID_AO, 0, 0};
  message_queue_t queue{};
  std::thread worker;
  bool devConfigured = false;  // worker only
  std::mutex frameLock;        // the three lists, mFrameNodeNum, waitingForInput
  FrameList idleList;
  FrameList readyList;
  FrameList usedList;  // taken by the worker, oldest first; its front is the current frame
  int mFrameNodeNum = 0;
  bool waitingForInput = false;
  // The end of the stream the application announced
  // (COMP_IndexVendorSetStreamEof), reported once the lists run empty; with
  // eofDrain the playback device plays out what it holds first.
  bool eof = false;
  bool eofDrain = false;
};

AO_CHN_DATA_S* priv(COMP_HANDLETYPE h) {
  return h != nullptr ? static_cast<AO_CHN_DATA_S*>(h->privateData) : nullptr;
}

void notify(AO_CHN_DATA_S* d, COMP_EVENTTYPE ev, uint32_t a, uint32_t b) {
  if (d->pCallbacks != nullptr && d->pCallbacks->EventHandler != nullptr) {
    d->pCallbacks->EventHandler(d->hSelf, d->pAppData, ev, a, b, nullptr);
  }
}

void complete(AO_CHN_DATA_S* d) { notify(d, COMP_EventCmdComplete, COMP_CommandStateSet, d->state); }
void error_event(AO_CHN_DATA_S* d, ERRORTYPE code) {
  notify(d, COMP_EventError, static_cast<uint32_t>(code), 0);
}

// Adds one node to the idle list; false when memory runs out.
bool add_node_l(AO_CHN_DATA_S* d) {
  try {
    d->idleList.emplace_back();
  } catch (const std::bad_alloc&) {
    return false;
  }
  ++d->mFrameNodeNum;
  return true;
}

// Hands the oldest frame of `from` back to the application and moves its
// node to the idle list (the caller holds the frame-list lock).
void AOReleaseFrame_l(AO_CHN_DATA_S* d, FrameList* from) {
  if (from->empty()) return;
  COMP_BUFFERHEADERTYPE hdr{};
  hdr.tunnelBuffer = &from->front();
  if (d->pCallbacks != nullptr && d->pCallbacks->EmptyBufferDone != nullptr) {
    d->pCallbacks->EmptyBufferDone(d->hSelf, d->pAppData, &hdr);
  }
  d->idleList.splice(d->idleList.end(), *from, from->begin());
}

void give_back_all_l(AO_CHN_DATA_S* d) {
  while (!d->usedList.empty()) AOReleaseFrame_l(d, &d->usedList);
  while (!d->readyList.empty()) AOReleaseFrame_l(d, &d->readyList);
}

void handle_state_set(AO_CHN_DATA_S* d, COMP_STATETYPE target) {
  std::lock_guard<std::mutex> lock(d->stateLock);
  const COMP_STATETYPE cur = d->state;
  if (target == cur) {
    error_event(d, kErrSameState);
    return;
  }
  switch (target) {
    case COMP_StateLoaded: {
      if (cur != COMP_StateIdle) {
        ALOGE("fatal error! AO incorrect state transition [0x%x]->Loaded!", static_cast<unsigned>(cur));
        error_event(d, kErrTransition);
      }
      {
        std::lock_guard<std::mutex> frames(d->frameLock);
        give_back_all_l(d);
        d->eof = false;
      }
      d->state = COMP_StateLoaded;
      complete(d);
      return;
    }
    case COMP_StateIdle:
      if (cur == COMP_StateLoaded || cur == COMP_StateExecuting) {
        {
          // A stopped channel reports no end: what it held is not played.
          std::lock_guard<std::mutex> frames(d->frameLock);
          d->eof = false;
        }
        d->state = COMP_StateIdle;
        complete(d);
      } else {
        error_event(d, kErrStateOp);
      }
      return;
    case COMP_StateExecuting:
      if (cur == COMP_StateIdle) {
        d->state = COMP_StateExecuting;
        complete(d);
      } else {
        error_event(d, kErrStateOp);
      }
      return;
    case COMP_StateInvalid:
      d->state = COMP_StateInvalid;
      error_event(d, kErrInvalidState);
      complete(d);
      return;
    default:
      error_event(d, kErrStateOp);
      return;
  }
}

// Hands the format of the first frame to the playback device, once per
// component life. The device layer keeps attributes an application has
// already enabled the device with.
void configure_device(AO_CHN_DATA_S* d, const AUDIO_FRAME_S& f) {
  AIO_ATTR_S attr{};
  attr.mSampleRate = f.mSampleRate;
  attr.mBitWidth = f.mBitWidth;
  attr.mChnCnt = f.mSoundMode == 0 ? 1 : 2;
  const int dev = d->chn.DevId;
  audioHw_AO_LockChnList(dev);
  AudioHw_AO_SetPubAttr(dev, &attr);
  audioHw_AO_Enable(dev);
  audioHw_AO_UnlockChnList(dev);
  d->devConfigured = true;
}

// Pause after a failed write: one period of the playback device, at least
// AO_CHN_RETRY_MIN_MS.
unsigned retry_pause_ms(const AO_CHN_DATA_S* d) {
  PCM_CONFIG_S* cfg = nullptr;
  unsigned ms = AO_CHN_RETRY_MIN_MS;
  if (audioHw_AO_GetPcmConfig(d->chn.DevId, &cfg) == SUCCESS && cfg->rate > 0) {
    ms = std::max(ms, static_cast<unsigned>(uint64_t(cfg->periodFrames) * 1000 / cfg->rate));
  }
  return ms;
}

// The announced end of the stream, with every frame written: the device
// plays out what it holds (when asked, and only a device this channel
// configured and that is still enabled), then the application hears of the
// end. The drain blocks the worker for at most what the device's buffer
// holds; commands wait behind it.
void finish_stream(AO_CHN_DATA_S* d, bool drain) {
  if (drain && d->devConfigured && audioHw_AO_IsEnabled(d->chn.DevId)) audioHw_AO_DrainPcm(d->chn.DevId);
  notify(d, COMP_EventBufferFlag, 0, 0);
}

// One pass of playback: moves what arrived to the used list and writes its
// oldest frame. Returns false when there was nothing to play (the worker
// then waits for a message).
bool play_one(AO_CHN_DATA_S* d) {
  const AUDIO_FRAME_S* cur = nullptr;
  {
    std::unique_lock<std::mutex> frames(d->frameLock);
    d->usedList.splice(d->usedList.end(), d->readyList);
    if (d->usedList.empty()) {
      if (d->eof) {
        const bool drain = d->eofDrain;
        d->eof = false;
        frames.unlock();
        finish_stream(d, drain);
        return true;  // look again: frames may have come meanwhile
      }
      d->waitingForInput = true;
      return false;
    }
    cur = &d->usedList.front();
  }
  if (!d->devConfigured) configure_device(d, *cur);
  // The worker alone removes frames from the used list, so `cur` stays
  // valid while it is written without the lock.
  if (audioHw_AO_FillPcmRingBuf(d->chn.DevId, cur->mpAddr, static_cast<int>(cur->mLen)) == SUCCESS) {
    std::lock_guard<std::mutex> frames(d->frameLock);
    AOReleaseFrame_l(d, &d->usedList);
  } else {
    // The frame stays current and is written again, whole. A device that
    // keeps failing must not spin the worker: pause, but wake for any
    // command so the channel can still be stopped.
    TMessage_WaitQueueNotEmpty(&d->queue, retry_pause_ms(d));
  }
  return true;
}

void AOChannel_ComponentThread(AO_CHN_DATA_S* d) {
  pthread_setname_np(pthread_self(), "ao_chn");
  for (;;) {
    message_t msg{};
    if (message_get(&d->queue, &msg) == 0) {
      if (msg.pData != nullptr) std::free(msg.pData);
      if (msg.command == COMP_CommandStateSet) {
        handle_state_set(d, static_cast<COMP_STATETYPE>(msg.para0));
      } else if (msg.command == COMP_MessageStop) {
        return;
      }
      continue;
    }
    if (d->state != COMP_StateExecuting || !play_one(d)) TMessage_WaitQueueNotEmpty(&d->queue, 0);
  }
}

ERRORTYPE AOChannel_SendCommand(COMP_HANDLETYPE h, COMP_COMMANDTYPE cmd, uint32_t param, void*) {
  AO_CHN_DATA_S* d = priv(h);
  if (d == nullptr) return kErrIllegal;
  if (d->state == COMP_StateInvalid) return kErrNotReady;
  message_t msg{};
  msg.command = cmd == COMP_CommandStateSet || cmd == COMP_CommandFlush ? cmd : COMP_CommandIgnored;
  msg.para0 = static_cast<int32_t>(param);
  message_put(&d->queue, &msg);
  return SUCCESS;
}

ERRORTYPE AOChannel_GetState(COMP_HANDLETYPE h, COMP_STATETYPE* out) {
  AO_CHN_DATA_S* d = priv(h);
  if (d == nullptr || out == nullptr) return kErrIllegal;
  *out = d->state;
  return SUCCESS;
}

ERRORTYPE AOChannel_SetCallbacks(COMP_HANDLETYPE h, COMP_CALLBACKTYPE* cb, void* app) {
  AO_CHN_DATA_S* d = priv(h);
  if (d == nullptr || cb == nullptr || app == nullptr) {
    ALOGE("pChnData=%p, pCallbacks=%p, pAppData=%p", static_cast<void*>(d), static_cast<void*>(cb), app);
    return kErrIllegal;
  }
  d->pCallbacks = cb;
  d->pAppData = app;
  return SUCCESS;
}

// Announces (or withdraws) the end of the stream; `cfg` optionally points
// to an int drain flag. Wakes a worker that waits for input.
ERRORTYPE set_stream_eof(AO_CHN_DATA_S* d, bool eof, const int* drain) {
  std::lock_guard<std::mutex> frames(d->frameLock);
  d->eof = eof;
  d->eofDrain = eof && drain != nullptr && *drain != 0;
  if (eof && d->waitingForInput) {
    d->waitingForInput = false;
    message_t msg{};
    msg.command = AO_CHN_MSG_INPUT_AVAILABLE;
    message_put(&d->queue, &msg);
  }
  return SUCCESS;
}

ERRORTYPE AOChannel_SetConfig(COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* cfg) {
  AO_CHN_DATA_S* d = priv(h);
  if (d == nullptr) return kErrIllegal;
  if (index == COMP_IndexVendorSetStreamEof || index == COMP_IndexVendorClearStreamEof) {
    return set_stream_eof(d, index == COMP_IndexVendorSetStreamEof, static_cast<const int*>(cfg));
  }
  if (cfg == nullptr) return kErrIllegal;
  if (index != COMP_IndexVendorMPPChannelInfo) return kErrIllegal;
  d->chn = *static_cast<const MPP_CHN_S*>(cfg);
  return SUCCESS;
}

// Queues a copy of the frame record at the tail of the ready list.
ERRORTYPE AOAddFrame_l(AO_CHN_DATA_S* d, const AUDIO_FRAME_S& f) {
  if (d->idleList.empty()) {
    ALOGW("input frame list is empty, increase one");
    if (!add_node_l(d)) {
      ALOGE("fatal error! malloc fail!");
      return kErrNoMem;
    }
  }
  d->idleList.front() = f;
  d->readyList.splice(d->readyList.end(), d->idleList, d->idleList.begin());
  return SUCCESS;
}

ERRORTYPE AOChannel_EmptyThisBuffer(COMP_HANDLETYPE h, COMP_BUFFERHEADERTYPE* hdr) {
  AO_CHN_DATA_S* d = priv(h);
  if (d == nullptr || hdr == nullptr || hdr->tunnelBuffer == nullptr) return kErrIllegal;
  std::lock_guard<std::mutex> lock(d->stateLock);
  const COMP_STATETYPE st = d->state;
  if (st != COMP_StateIdle && st != COMP_StateExecuting && st != COMP_StatePause) {
    ALOGE("Call function in invalid state[0x%x]!", static_cast<unsigned>(st));
    return kErrNotReady;
  }
  std::lock_guard<std::mutex> frames(d->frameLock);
  ERRORTYPE r = AOAddFrame_l(d, *static_cast<const AUDIO_FRAME_S*>(hdr->tunnelBuffer));
  if (r == SUCCESS && d->waitingForInput) {
    d->waitingForInput = false;
    message_t msg{};
    msg.command = AO_CHN_MSG_INPUT_AVAILABLE;
    message_put(&d->queue, &msg);
  }
  return r;
}

ERRORTYPE AOChannel_ComponentDeInit(COMP_HANDLETYPE h) {
  AO_CHN_DATA_S* d = priv(h);
  if (d == nullptr) return kErrIllegal;
  std::unique_ptr<AO_CHN_DATA_S> own(d);
  message_t msg{};
  msg.command = COMP_MessageStop;
  message_put(&d->queue, &msg);
  if (d->worker.joinable()) d->worker.join();
  message_destroy(&d->queue);
  {
    std::lock_guard<std::mutex> frames(d->frameLock);
    if (!d->usedList.empty()) ALOGE("fatal error! inputUsedFrame must be 0!");
    if (!d->readyList.empty()) ALOGE("fatal error! inputReadyFrame must be 0!");
    const int idle = static_cast<int>(d->idleList.size());
    if (idle != d->mFrameNodeNum) {
      ALOGE("fatal error! Why node_cnt[%d] in IdleList not match mFrameNodeNum[%d]?!", idle,
            d->mFrameNodeNum);
    }
  }
  h->privateData = nullptr;
  return SUCCESS;
}

}  // namespace

ERRORTYPE AOChannel_ComponentInit(COMP_HANDLETYPE h) {
  if (h == nullptr) return FAILURE;
  std::unique_ptr<AO_CHN_DATA_S> d(new (std::nothrow) AO_CHN_DATA_S);
  if (d == nullptr) {
    ALOGE("Alloc AO_CHN_DATA_S error!");
    return FAILURE;
  }
  d->hSelf = h;
  {
    std::lock_guard<std::mutex> frames(d->frameLock);
    for (int i = 0; i < AO_CHN_INIT_FRAME_NODES; ++i) {
      if (!add_node_l(d.get())) {
        ALOGE("fatal error! malloc fail[%s]!", strerror(ENOMEM));
        break;
      }
    }
  }
  if (message_create(&d->queue) != 0) {
    ALOGE("message error!");
    return FAILURE;
  }
  h->privateData = d.get();
  h->SendCommand = AOChannel_SendCommand;
  h->SetConfig = AOChannel_SetConfig;
  h->GetState = AOChannel_GetState;
  h->EmptyThisBuffer = AOChannel_EmptyThisBuffer;
  h->SetCallbacks = AOChannel_SetCallbacks;
  h->ComponentDeInit = AOChannel_ComponentDeInit;
  try {
    d->worker = std::thread(AOChannel_ComponentThread, d.get());
  } catch (...) {
    ALOGE("pthread_create error!");
    message_destroy(&d->queue);
    h->privateData = nullptr;
    return FAILURE;
  }
  d.release();  // owned through the handle until AOChannel_ComponentDeInit
  return SUCCESS;
}

int AOChannel_GetFrameNodeNum(COMP_HANDLETYPE h) {
  AO_CHN_DATA_S* d = priv(h);
  if (d == nullptr) return -1;
  std::lock_guard<std::mutex> frames(d->frameLock);
  return d->mFrameNodeNum;
}
