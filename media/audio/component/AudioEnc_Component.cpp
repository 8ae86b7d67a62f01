// Audio encoder component: state machine, PCM input, the "AEncComp"
// encoding worker, the application's get/release stream path and the
// tunnel output path.
#define AUDIO_LOG_SOURCE "component/AudioEnc_Component"
#include "component/AudioEnc_Component.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <thread>

#include "aenc_lib/AudioEncLib.h"
#include "alsa_log.h"
#include "audio/mm_comm_aio.h"
#include "mpp/mpp_time.h"
#include "mpp/tmessage.h"

namespace {

constexpr ERRORTYPE kErrIllegal = MPP_ERR(MOD_ID_AENC, ERR_ILLEGAL_PARAM);
constexpr ERRORTYPE kErrUnexist = MPP_ERR(MOD_ID_AENC, ERR_UNEXIST);
constexpr ERRORTYPE kErrNotSupport = MPP_ERR(MOD_ID_AENC, ERR_NOT_SUPPORT);
constexpr ERRORTYPE kErrNotPerm = MPP_ERR(MOD_ID_AENC, ERR_NOT_PERM);
constexpr ERRORTYPE kErrNoMem = MPP_ERR(MOD_ID_AENC, ERR_NOMEM);
constexpr ERRORTYPE kErrTimeout = MPP_ERR(MOD_ID_AENC, ERR_TIMEOUT);
constexpr ERRORTYPE kErrNotReady = MPP_ERR(MOD_ID_AENC, ERR_SYS_NOTREADY);
constexpr ERRORTYPE kErrSameState = MPP_ERR(MOD_ID_AENC, ERR_SAME_STATE);
constexpr ERRORTYPE kErrInvalidState = MPP_ERR(MOD_ID_AENC, ERR_INVALID_STATE);
constexpr ERRORTYPE kErrTransition = MPP_ERR(MOD_ID_AENC, ERR_INCORRECT_STATE_TRANSITION);
constexpr ERRORTYPE kErrStateOp = MPP_ERR(MOD_ID_AENC, ERR_INCORRECT_STATE_OPERATION);

// Wake-up messages for the worker. They travel through the same queue as state commands, so the
// worker has one place to sleep for input, free slots and orders alike.
constexpr int32_t kMsgSlotFree = 0x900;
constexpr int32_t kMsgPcmReady = 0x901;
// Only a starting stock: publish adds a node when the idle list runs dry, so code must compare
// against nodeCount and not against this number.
constexpr int kInitialNodes = 65;
constexpr int kPortCount = 2;

// Kept in std::list because splice moves a node between lists without copying it or changing its
// address. publish relies on that: it hands the peer a pointer to the frame and later finds the
// node by address.
struct AEncOutFrameNode {
  AENC_OUT_FRAME_S frame{};
};
using NodeList = std::list<AEncOutFrameNode>;

// Lets a half-built encoder be destroyed by the library's own function on every early return of
// AudioEncLibInit.
struct EncoderDeleter {
  void operator()(AudioEncoder* e) const { DestroyAudioEncoder(e); }
};

// Everything one channel shares between the worker and its callers. listLock guards the three
// lists, nodeCount, waitingIdle and streamWaiter; the flags and counters used outside it are
// atomic. Each node sits in exactly one list, and the channel is at rest when idle holds nodeCount
// nodes.
struct AEncData {
  std::atomic<COMP_STATETYPE> state{COMP_StateLoaded};
  COMP_CALLBACKTYPE* callbacks = nullptr;
  void* appData = nullptr;
  COMP_HANDLETYPE self = nullptr;
  COMP_PARAM_PORTDEFINITIONTYPE portDef[kPortCount]{};
  COMP_INTERNAL_TUNNELINFOTYPE tunnel[kPortCount]{};
  COMP_PARAM_BUFFERSUPPLIERTYPE supplier[kPortCount]{};
  std::atomic<bool> inTunnelled{false};
  std::atomic<bool> outTunnelled{false};
  MPP_CHN_S chn{MOD_ID_AENC, 0, 0};
  std::thread worker;
  message_queue_t queue{};
  bool queueMade = false;
  // Set by the worker just before it sleeps for PCM; the next successful write clears it and posts
  // kMsgPcmReady. waitingSlot works the same way for released output frames.
  std::atomic<bool> waitingPcm{false};
  std::atomic<bool> waitingSlot{false};
  // Owns the encoder, while the atomic pointer below is the copy that other threads read. The two
  // must be changed together.
  std::unique_ptr<AudioEncoder, EncoderDeleter> encoderOwner;
  std::atomic<AudioEncoder*> encoder{nullptr};
  AudioEncConfig libConfig{};
  // Written by refused PCM writes and never lowered here; publish turns discardedBytes into a time
  // shift for every later frame.
  std::atomic<int64_t> failedWrites{0};
  std::atomic<int64_t> discardedBytes{0};
  AENC_CHN_ATTR_S attr{};
  int pipeRead = -1;
  int pipeWrite = -1;
  // A node goes idle, ready, used and back to idle. With a tunnelled output it skips ready, as the
  // peer gets the frame at once.
  NodeList idle, ready, used;
  int nodeCount = 0;
  bool waitingIdle = false;
  bool streamWaiter = false;
  pthread_mutex_t listLock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t idleCond;
  pthread_cond_t streamCond;
  bool condsMade = false;
  // -1 means no PCM has been offered yet.
  std::atomic<int64_t> firstPts{-1};

  // Init can fail half-way, so each resource is released only if its flag or descriptor shows that
  // it was made. The worker must have been joined before this runs.
  ~AEncData() {
    if (condsMade) {
      pthread_cond_destroy(&idleCond);
      pthread_cond_destroy(&streamCond);
    }
    pthread_mutex_destroy(&listLock);
    if (queueMade) message_destroy(&queue);
    if (pipeRead >= 0) close(pipeRead);
    if (pipeWrite >= 0) close(pipeWrite);
  }
};

struct ListLock {
  explicit ListLock(AEncData* d) : m(&d->listLock) { pthread_mutex_lock(m); }
  ~ListLock() { pthread_mutex_unlock(m); }
  pthread_mutex_t* m;
};

// Gives nullptr for a null handle and also for one whose component was already torn down, so each
// entry point checks one result for both.
AEncData* data_of(COMP_HANDLETYPE h) {
  return h != nullptr ? static_cast<AEncData*>(h->privateData) : nullptr;
}

// Runs the application's handler on the worker thread, with the list lock not held. While the
// handler runs, no message is taken and nothing is encoded. Without callbacks the event is
// dropped.
void notify(AEncData* d, COMP_EVENTTYPE ev, uint32_t a, uint32_t b) {
  if (d->callbacks != nullptr && d->callbacks->EventHandler != nullptr) {
    d->callbacks->EventHandler(d->self, d->appData, ev, a, b, nullptr);
  }
}
void error_event(AEncData* d, ERRORTYPE code) { notify(d, COMP_EventError, static_cast<uint32_t>(code), 0); }
// Reports the state in force, not the one asked for: after a failed move from Loaded to Idle the
// event carries Loaded.
void cmd_complete(AEncData* d) { notify(d, COMP_EventCmdComplete, COMP_CommandStateSet, d->state.load()); }

void post(AEncData* d, int32_t command) {
  message_t msg{};
  msg.command = command;
  message_put(&d->queue, &msg);
}

// Bytes of one sample of one channel as configured (at least 1).
int64_t sample_bytes(const AENC_CHN_ATTR_S& a) { return std::max<int64_t>(1, a.mBitsPerSample / 8); }

// Duration in us of `bytes` of the channel's PCM.
int64_t pcm_duration_us(const AENC_CHN_ATTR_S& a, int64_t bytes) {
  // For 16000 Hz, mono, 16 bits this is 32000 bytes a second, so 3200 bytes give 100000 us. The
  // lower limit of 1 on each factor keeps the divisor above zero when attributes are unset, and
  // the 64-bit product avoids overflow.
  const int64_t perSecond = int64_t(std::max(1, a.mSampleRate)) * std::max(1, a.mChannels) * sample_bytes(a);
  return bytes * 1000000 / perSecond;
}

// Payload type to library type and framing flag; false when unknown.
bool lib_type_of(const AENC_CHN_ATTR_S& a, int32_t* type, int32_t* framing) {
  // For AAC the framing flag is the reverse of the attribute: mAttachAdts 0 gives framing 1, any
  // other value gives 0. An unknown payload leaves both outputs untouched.
  switch (a.mType) {
    case PT_G711A: *type = AUDIO_ENC_TYPE_G711A; *framing = 0; return true;
    case PT_G711U: *type = AUDIO_ENC_TYPE_G711U; *framing = 1; return true;
    case PT_G726: *type = AUDIO_ENC_TYPE_G726; *framing = 0; return true;
    case PT_PCM_AUDIO: *type = AUDIO_ENC_TYPE_REFUSED; *framing = 2; return true;
    case PT_AAC: *type = AUDIO_ENC_TYPE_AAC; *framing = a.mAttachAdts == 0 ? 1 : 0; return true;
    case PT_LPCM: *type = AUDIO_ENC_TYPE_PCM; *framing = 0; return true;
    case PT_MP3: *type = AUDIO_ENC_TYPE_MP3; *framing = 0; return true;
    default: return false;
  }
}

// Loaded -> Idle: builds the encoder. 0, or the code the channel API
// returns for the failed creation.
ERRORTYPE AudioEncLibInit(AEncData* d) {
  // Rebuilt from nothing on each attempt, so no field of an earlier failed attempt survives a
  // change of attributes.
  AudioEncConfig& c = d->libConfig;
  c = AudioEncConfig{};
  if (!lib_type_of(d->attr, &c.type, &c.framing)) {
    ALOGE("AEncLib type(%d) NOT support! Check whether set AEncChnAttr!", d->attr.mType);
    return kErrIllegal;
  }
  c.sampleRate = c.sampleRate2 = d->attr.mSampleRate;
  c.channels = c.channels2 = d->attr.mChannels;
  c.bitRate = d->attr.mBitRate;
  c.bitsPerSample = d->attr.mBitsPerSample;
  c.pcmBufSize = d->attr.mPcmBufSize;
  c.frameCount = d->attr.mOutFrameCount;
  // A configuration the library refuses is the caller's; any other
  // failure of the library is memory.
  const ERRORTYPE failure = AudioEncCheckConfig(&c) != 0 ? kErrIllegal : kErrNoMem;
  std::unique_ptr<AudioEncoder, EncoderDeleter> enc(CreateAudioEncoder());
  if (enc == nullptr) {
    ALOGE("fatal error! create audio encoder fail!");
    return kErrNoMem;
  }
  if (AudioEncInit(enc.get(), &c) != 0) {
    ALOGE("fatal error! initialize audio encoder fail!");
    return failure;
  }
  // Published only after initialisation succeeded, so a caller of EmptyThisBuffer sees either no
  // encoder or a ready one. Moving the owner afterwards does not change the address.
  d->encoder.store(enc.get());
  d->encoderOwner = std::move(enc);
  return SUCCESS;
}

// Every frame the application holds or has not yet taken goes back to
// the library (tunnelled frames belong to the peer until it returns them).
ERRORTYPE AudioEncResetChannel(AEncData* d) {
  // Called by to_loaded on the worker itself, so no encode step can run beside it; in Idle none
  // will start either.
  if (d->state.load() != COMP_StateIdle) {
    ALOGE("fatal error! must reset channel in stateIdle!");
    return kErrNotPerm;
  }
  AudioEncoder* enc = d->encoder.load();
  ListLock lock(d);
  if (!d->outTunnelled) {
    // used comes before ready because its frames were handed out earlier, which returns the
    // buffers to the library oldest first. The library counts in milliseconds, hence the division
    // of the microsecond stamp.
    for (NodeList* l : {&d->used, &d->ready}) {
      while (!l->empty()) {
        AENC_OUT_FRAME_S& f = l->front().frame;
        if (enc != nullptr) ReleaseAudioEncBuf(enc, f.pData, int(f.mLen), int64_t(f.mTimeStamp / 1000), f.mId);
        d->idle.splice(d->idle.end(), *l, l->begin());
      }
    }
    // The ready frames were counted in the pipe; it is empty again.
    char drain[256];
    // Ends because the read end is non-blocking: an empty pipe makes read return -1 instead of
    // waiting.
    while (read(d->pipeRead, drain, sizeof drain) > 0) {
    }
  } else if (!d->used.empty() || !d->ready.empty()) {
    ALOGE("fatal error! aenc is in tunnel mode!");
  }
  const int idleCount = static_cast<int>(d->idle.size());
  // Only a report. The waiting for absent nodes is done by to_loaded.
  if (idleCount != d->nodeCount) {
    ALOGW("Be careful! aenc output frames count not match [%d]!=[%d]", idleCount, d->nodeCount);
  }
  return SUCCESS;
}

void to_loaded(AEncData* d) {
  // The wrong starting state is reported but does not stop the move: the channel still goes to
  // Loaded once every node is back, and completion is reported as well.
  if (d->state.load() != COMP_StateIdle) error_event(d, kErrTransition);
  // Frames are given back only from Idle; from elsewhere the reset
  // refuses and the wait below still waits for every node.
  AudioEncResetChannel(d);
  {
    ListLock lock(d);
    // Tells give_back_l to signal when the last node comes home. It is set under the lock, so a
    // return cannot slip in between the check and the wait. Until then the worker is blocked here
    // and handles no other message.
    d->waitingIdle = true;
    while (static_cast<int>(d->idle.size()) < d->nodeCount) pthread_cond_wait(&d->idleCond, &d->listLock);
    d->waitingIdle = false;
  }
  d->state.store(COMP_StateLoaded);
  cmd_complete(d);
}

void handle_state_set(AEncData* d, COMP_STATETYPE target) {
  const COMP_STATETYPE cur = d->state.load();
  // Asking for the current state yields an error event and no completion event, so a caller
  // waiting for either must accept both.
  if (target == cur) {
    error_event(d, kErrSameState);
    return;
  }
  switch (target) {
    case COMP_StateInvalid:
      d->state.store(COMP_StateInvalid);
      error_event(d, kErrInvalidState);
      cmd_complete(d);
      return;
    case COMP_StateLoaded:
      to_loaded(d);
      return;
    case COMP_StateIdle:
      // An encoder from an earlier trip through Idle is kept, because going to Loaded does not
      // destroy it; only ComponentDeInit does. It still runs with the attributes it was built
      // from.
      if (cur == COMP_StateLoaded) {
        // Without an encoder the channel could do nothing with its PCM: it
        // stays Loaded and the caller learns why.
        const ERRORTYPE r = d->encoder.load() != nullptr ? SUCCESS : AudioEncLibInit(d);
        if (r != SUCCESS) {
          error_event(d, r);
          cmd_complete(d);
          return;
        }
        d->state.store(COMP_StateIdle);
        cmd_complete(d);
      } else if (cur == COMP_StateExecuting || cur == COMP_StatePause) {
        // The worker both encodes and changes state, so once this completes no encode step is in
        // progress. Frames already in ready stay there for the application.
        d->state.store(COMP_StateIdle);
        cmd_complete(d);
      } else {
        ALOGE("Fatal error! current state[0x%x] can't turn to idle!", cur);
        error_event(d, kErrTransition);
      }
      return;
    case COMP_StateExecuting:
    case COMP_StatePause: {
      // Executing and Pause can each be entered from the other or from Idle. Loaded to Executing
      // is refused: it has to pass through Idle, where the encoder is built.
      const bool from_ok = target == COMP_StateExecuting ? (cur == COMP_StateIdle || cur == COMP_StatePause)
                                                         : (cur == COMP_StateIdle || cur == COMP_StateExecuting);
      if (!from_ok) {
        error_event(d, kErrTransition);
        return;
      }
      d->state.store(target);
      cmd_complete(d);
      return;
    }
    default:
      return;
  }
}

// Hands the frame just encoded on: to the ready list for the application,
// or to the tunnelled peer (then also every further frame already stored).
void publish(AEncData* d) {
  // Runs on the worker after a successful encode. For the application it moves one frame and
  // returns; for a tunnel it loops until the library has no stored frame left or the peer refuses
  // one.
  AudioEncoder* enc = d->encoder.load();
  for (;;) {
    pthread_mutex_lock(&d->listLock);
    if (d->idle.empty()) {
      ALOGW("Low probability! AEnc_Comp IdleOutFrameList is empty, malloc more!");
      try {
        // nodeCount grows under the same lock as the list, so to_loaded will wait for this extra
        // node too.
        d->idle.emplace_back();
        ++d->nodeCount;
      } catch (const std::bad_alloc&) {
        ALOGE("Fatal error! malloc fail!");
        pthread_mutex_unlock(&d->listLock);
        // The frame is still in the library, since it has not been fetched yet. Wait up to 200 ms
        // and try again if the queue stayed empty; otherwise return so that the message is handled
        // first.
        if (TMessage_WaitQueueNotEmpty(&d->queue, 200) == 0) continue;
        return;
      }
    }
    // The front node is only filled in place here and moved later, so when the library has no
    // frame the list is left as it was.
    AENC_OUT_FRAME_S& f = d->idle.front().frame;
    void* buf = nullptr;
    int size = 0, id = 0;
    int64_t ptsMs = 0;
    if (GetAudioEncBuf(enc, &buf, &size, &ptsMs, &id) != 0) {
      pthread_mutex_unlock(&d->listLock);
      return;
    }
    f = AENC_OUT_FRAME_S{};
    f.mKind = 2;
    f.mId = id;
    f.pData = buf;
    f.mLen = f.mLen2 = static_cast<uint32_t>(size);
    f.mTimeStamp = static_cast<uint64_t>(ptsMs) * 1000;
    if (buf == nullptr || size == 0) ALOGE("Fatal error! Audio EncBuf[%p] size[%d], check AEncLib!", buf, size);
    // PCM dropped for a full ring would make every later frame early.
    if (d->failedWrites.load() > 0) {
      // Example at 16000 Hz, mono, 16 bits: 6400 lost bytes are 200 ms, so a frame the library
      // stamps 1000 ms goes out as 1200000 us.
      f.mTimeStamp += static_cast<uint64_t>(pcm_duration_us(d->attr, d->discardedBytes.load()));
    }
    if (!d->outTunnelled) {
      d->ready.splice(d->ready.end(), d->idle, d->idle.begin());
      if (d->streamWaiter) pthread_cond_signal(&d->streamCond);
      pthread_mutex_unlock(&d->listLock);
      // The list is the truth; a full pipe only means nobody polls it.
      const char byte = 'A';
      // One byte stands for one ready frame, and AudioEncGetStream takes one back for each frame
      // it hands out. This lets an application poll the descriptor instead of blocking in the
      // call.
      if (write(d->pipeWrite, &byte, 1) < 0 && errno != EAGAIN) {
        ALOGW("Be careful! notification pipe write fail[%s]", std::strerror(errno));
      }
      return;
    }
    // The node must be in used before the peer sees it: the peer may return it at once through
    // FillThisBuffer, which searches that list. The lock is dropped before the call because
    // FillThisBuffer takes it as well.
    d->used.splice(d->used.end(), d->idle, d->idle.begin());
    AEncOutFrameNode* node = &d->used.back();
    pthread_mutex_unlock(&d->listLock);
    COMP_BUFFERHEADERTYPE h{};
    h.tunnelBuffer = &node->frame;
    h.outputPortIndex = d->tunnel[AENC_PORT_INDEX_OUT].portIndex;
    h.inputPortIndex = d->tunnel[AENC_PORT_INDEX_OUT].peerPortIndex;
    COMP_HANDLETYPE peer = d->tunnel[AENC_PORT_INDEX_OUT].peer;
    // A bound port without a usable peer counts as a refusal, so the frame goes back to the
    // library below instead of being lost.
    const ERRORTYPE r = peer != nullptr && peer->EmptyThisBuffer != nullptr ? peer->EmptyThisBuffer(peer, &h) : FAILURE;
    if (r == SUCCESS) continue;
    ALOGW("Be careful! AEnc_Comp output frame fail[0x%x], release it!", static_cast<unsigned>(r));
    if (ReleaseAudioEncBuf(enc, node->frame.pData, int(node->frame.mLen), ptsMs, node->frame.mId) != 0) {
      ALOGE("Fatal error! releaseAudioEncBuf fail!");
    }
    ListLock lock(d);
    // Search by address, as other frames may have been returned while the lock was open and this
    // node need not be the last one any more.
    for (auto it = d->used.begin(); it != d->used.end(); ++it) {
      if (&*it == node) {
        d->idle.splice(d->idle.begin(), d->used, it);
        break;
      }
    }
    return;
  }
}

// One encode step while Executing.
void encode_step(AEncData* d) {
  AudioEncoder* enc = d->encoder.load();
  if (enc == nullptr) {
    TMessage_WaitQueueNotEmpty(&d->queue, 0);
    return;
  }
  // The PCM the encode step had: it takes none when it finds too little, so
  // any change after this was written while the step ran or later.
  const int left = GetAudioEncPcmDataSize(enc);
  // The results handled below are 0 for a frame made, 1 for too little PCM, 2 for no free output
  // frame, and anything else for a failure.
  const int r = AudioEncPro(enc);
  if (r == 0) {
    publish(d);
  } else if (r == 1) {
    const int64_t frameSampleBytes = int64_t(std::max(1, d->attr.mChannels)) * sample_bytes(d->attr);
    // With stereo 16-bit PCM one sample takes 4 bytes: 4096 bytes left are 1024 samples and the
    // worker sleeps, while 4100 bytes are 1025 and it only warns and tries again.
    const int64_t leftSamples = left / frameSampleBytes;
    if (leftSamples <= 1024) {
      // The flag is raised before the size is read again, and EmptyThisBuffer writes its PCM
      // before it looks at the flag. With this order at least one side notices the other; swapping
      // either pair could leave the worker asleep with PCM waiting.
      d->waitingPcm.store(true);
      // A frame written since `left` was read found the flag unset and
      // posted nothing: do not wait for it.
      if (GetAudioEncPcmDataSize(enc) != left) {
        d->waitingPcm.store(false);
        return;
      }
      // Any message ends this sleep, so a state command is not held up by absent PCM.
      TMessage_WaitQueueNotEmpty(&d->queue, 0);
    } else {
      ALOGW("Low probability! AudioEncoder left pcmDataSize[%d],[%lld]samples", left,
            static_cast<long long>(leftSamples));
    }
  } else if (r == 2) {
    const int n = GetAudioEncEmptyFrameNum(enc);
    if (n <= 1) {
      // Same order as for PCM: raise the flag, then look again, because a frame released just
      // before found the flag unset and posted nothing.
      d->waitingSlot.store(true);
      if (GetAudioEncEmptyFrameNum(enc) > 1) {
        d->waitingSlot.store(false);
        return;
      }
      TMessage_WaitQueueNotEmpty(&d->queue, 0);
    } else {
      ALOGW("Low probability! AEncLib has empty frames[%d]", n);
    }
  } else {
    ALOGE("Unexpected ret[%d], sleep[%d]ms", r, 200);
    // The pause keeps a lasting failure from spinning the thread, and a message cuts it short.
    TMessage_WaitQueueNotEmpty(&d->queue, 200);
  }
}

// Empties the queue before each encode step, so a command takes effect between two steps and never
// inside one. It ends only on COMP_MessageStop.
void ComponentThread(AEncData* d) {
  pthread_setname_np(pthread_self(), "AEncComp");
  for (;;) {
    message_t msg{};
    if (message_get(&d->queue, &msg) == 0) {
      // The receiver owns a message's payload and must free it, whatever the command is.
      if (msg.pData != nullptr) std::free(msg.pData);
      switch (msg.command) {
        case COMP_CommandStateSet:
          handle_state_set(d, static_cast<COMP_STATETYPE>(msg.para0));
          break;
        case COMP_MessageStop:
          return;
        case kMsgSlotFree:
          d->waitingSlot.store(false);
          break;
        case kMsgPcmReady:
          d->waitingPcm.store(false);
          break;
        default:
          break;
      }
      continue;
    }
    // PCM written meanwhile stays in the library and is encoded once the state is Executing again.
    if (d->state.load() != COMP_StateExecuting) {
      TMessage_WaitQueueNotEmpty(&d->queue, 0);
      continue;
    }
    encode_step(d);
  }
}

ERRORTYPE AudioEncGetState(COMP_HANDLETYPE h, COMP_STATETYPE* out) {
  AEncData* d = data_of(h);
  if (d == nullptr || out == nullptr) return kErrIllegal;
  *out = d->state.load();
  return SUCCESS;
}

// Gives -1 until the first frame has been offered, and still returns SUCCESS, so the caller must
// check the value.
ERRORTYPE AudioEncGetFirstAudioFrmPts(COMP_HANDLETYPE h, int64_t* pts) {
  AEncData* d = data_of(h);
  if (d == nullptr || pts == nullptr) return kErrIllegal;
  *pts = d->firstPts.load();
  return SUCCESS;
}

// The worker reads both fields without a lock, so they need to be set before the first command is
// sent. A null app pointer is refused too.
ERRORTYPE AudioEncSetCallbacks(COMP_HANDLETYPE h, COMP_CALLBACKTYPE* cb, void* app) {
  AEncData* d = data_of(h);
  if (d == nullptr || cb == nullptr || app == nullptr) return kErrIllegal;
  d->callbacks = cb;
  d->appData = app;
  return SUCCESS;
}

// Asynchronous: SUCCESS means only that the command was queued. The outcome of a state change
// arrives later through the event handler.
ERRORTYPE AudioEncSendCommand(COMP_HANDLETYPE h, COMP_COMMANDTYPE cmd, uint32_t param, void*) {
  AEncData* d = data_of(h);
  if (d == nullptr) return kErrIllegal;
  if (d->state.load() == COMP_StateInvalid) return kErrNotReady;
  message_t msg{};
  msg.command = cmd;
  msg.para0 = static_cast<int32_t>(param);
  // An unknown command is not refused; it is replaced by one on which the worker does nothing.
  if (cmd != COMP_CommandStateSet && cmd != COMP_CommandFlush) {
    ALOGE("impossible comp_command[0x%x]", static_cast<unsigned>(cmd));
    msg.command = COMP_CommandIgnored;
  }
  message_put(&d->queue, &msg);
  return SUCCESS;
}

ERRORTYPE AudioEncEmptyThisBuffer(COMP_HANDLETYPE h, COMP_BUFFERHEADERTYPE* hdr) {
  AEncData* d = data_of(h);
  if (d == nullptr || hdr == nullptr) return kErrIllegal;
  const COMP_STATETYPE st = d->state.load();
  // Only a warning: the PCM is still stored and waits for Executing. What is needed is an encoder,
  // which exists from the first move to Idle on.
  if (st != COMP_StateExecuting) ALOGW("send frame when aenc state[0x%x] isn't executing", st);
  // The port index matters only once one side is tunnelled; an untunnelled caller may leave it
  // unset.
  if ((d->inTunnelled || d->outTunnelled) && hdr->inputPortIndex != d->portDef[AENC_PORT_INDEX_IN].portIndex) {
    ALOGE("fatal error! RecRender should not call this function!");
    return FAILURE;
  }
  auto* frame = static_cast<AUDIO_FRAME_S*>(hdr->tunnelBuffer);
  AudioEncoder* enc = d->encoder.load();
  if (frame == nullptr || enc == nullptr) return FAILURE;
  int64_t unset = -1;
  // The exchange succeeds only while the value is -1, so the first frame wins. It counts even when
  // the write below refuses it.
  d->firstPts.compare_exchange_strong(unset, static_cast<int64_t>(frame->mCapturePts));
  if (WriteAudioEncPcm(enc, frame->mpAddr, static_cast<int>(frame->mLen)) != 0) {
    // A refused frame is counted with its whole length, which publish later adds as time to the
    // stamps.
    d->failedWrites.fetch_add(1);
    d->discardedBytes.fetch_add(frame->mLen);
    return FAILURE;
  }
  // Cleared before posting, so a burst of frames sends one wake-up and not one for each frame.
  if (d->waitingPcm.load()) {
    d->waitingPcm.store(false);
    post(d, kMsgPcmReady);
  }
  return SUCCESS;
}

// Gives one used node back to the library and the idle list (list lock
// held); the library's result.
int give_back_l(AEncData* d, NodeList::iterator it) {
  // The node becomes idle even when the library reports a failure; otherwise the count would never
  // be complete again and to_loaded would wait for ever.
  AENC_OUT_FRAME_S& f = it->frame;
  const int r = ReleaseAudioEncBuf(d->encoder.load(), f.pData, int(f.mLen), int64_t(f.mTimeStamp / 1000), f.mId);
  d->idle.splice(d->idle.end(), d->used, it);
  if (d->waitingIdle && static_cast<int>(d->idle.size()) == d->nodeCount) pthread_cond_signal(&d->idleCond);
  return r;
}

void wake_for_slot(AEncData* d) {
  if (d->waitingSlot.load()) {
    d->waitingSlot.store(false);
    post(d, kMsgSlotFree);
  }
}

ERRORTYPE AudioEncFillThisBuffer(COMP_HANDLETYPE h, COMP_BUFFERHEADERTYPE* hdr) {
  AEncData* d = data_of(h);
  if (d == nullptr || hdr == nullptr) return kErrIllegal;
  // The way back for tunnelled frames: the peer returns here what publish gave it.
  if (hdr->outputPortIndex != d->portDef[AENC_PORT_INDEX_OUT].portIndex) {
    ALOGE("fatal error! outPortIndex[%d]!=[%d]", hdr->outputPortIndex, d->portDef[AENC_PORT_INDEX_OUT].portIndex);
    return FAILURE;
  }
  auto* f = static_cast<AENC_OUT_FRAME_S*>(hdr->tunnelBuffer);
  if (f == nullptr) return kErrIllegal;
  int r;
  {
    ListLock lock(d);
    // Matched by id and not by position, so a peer may return frames in any order.
    // AudioEncReleaseStream is stricter.
    auto it = std::find_if(d->used.begin(), d->used.end(),
                           [f](const AEncOutFrameNode& n) { return n.frame.mId == f->mId; });
    if (it == d->used.end()) {
      ALOGE("fatal error! try to release one output buffer that never be used! ID = %d", f->mId);
      return kErrIllegal;
    }
    r = give_back_l(d, it);
    // Still under the list lock: the last frame back lets a waiting
    // destroy go on and free the channel, so nothing of it may be touched
    // after the lock is let go.
    wake_for_slot(d);
  }
  return r == 0 ? SUCCESS : FAILURE;
}

// Shared by get and release. Idle is allowed so that frames encoded before a stop can still be
// taken and returned; Pause is refused.
ERRORTYPE check_stream_call(AEncData* d) {
  const COMP_STATETYPE st = d->state.load();
  if (st != COMP_StateIdle && st != COMP_StateExecuting) {
    ALOGW("call getStream in wrong state[0x%x]", st);
    return kErrNotPerm;
  }
  if (d->outTunnelled) {
    ALOGE("fatal error! can't call getStream() in tunnel mode!");
    return kErrNotPerm;
  }
  return SUCCESS;
}

ERRORTYPE AudioEncGetStream(AEncData* d, AENC_STREAM_REQ_S* req) {
  ERRORTYPE r = check_stream_call(d);
  if (r != SUCCESS) return r;
  if (req == nullptr || req->pStream == nullptr) return kErrIllegal;
  // Fixed once, so being woken without a frame does not lengthen the total wait. nMilliSec 0 only
  // polls, a negative value waits without limit and ignores this deadline.
  const int64_t deadline = BRX_GetMonotonicTimeUs() + int64_t(req->nMilliSec) * 1000;
  ListLock lock(d);
  // A loop, because a wake-up does not prove that a frame is there: it may be spurious, or another
  // caller may have taken the frame.
  while (d->ready.empty()) {
    if (req->nMilliSec == 0) return kErrTimeout;
    d->streamWaiter = true;
    int w = 0;
    if (req->nMilliSec < 0) {
      w = pthread_cond_wait(&d->streamCond, &d->listLock);
    } else {
      const int64_t left = deadline - BRX_GetMonotonicTimeUs();
      // Rounded up to whole milliseconds: 1500 us left become 2 ms and 1 us becomes 1 ms. Rounding
      // down would turn the last part of a millisecond into waits of zero.
      w = left <= 0 ? ETIMEDOUT
                    : BRX_CondTimedWaitMs(&d->streamCond, &d->listLock, static_cast<unsigned>((left + 999) / 1000));
    }
    d->streamWaiter = false;
    if (w == ETIMEDOUT) {
      // A frame that arrived just as the time ran out is still delivered, as the loop condition
      // then ends the wait.
      if (d->ready.empty()) return kErrTimeout;
    } else if (w != 0) {
      ALOGE("fatal error! pthread cond wait timeout ret[%d]", w);
      return kErrTimeout;
    }
  }
  const AENC_OUT_FRAME_S& f = d->ready.front().frame;
  // Only the pointer is handed out. The bytes stay in the encoder's buffer, so the caller must not
  // use them after releasing the stream.
  req->pStream->pStream = static_cast<uint8_t*>(f.pData);
  req->pStream->mLen = f.mLen;
  req->pStream->mTimeStamp = f.mTimeStamp;
  req->pStream->mId = f.mId;
  // Appending keeps used in the order of handing out, which AudioEncReleaseStream depends on.
  d->used.splice(d->used.end(), d->ready, d->ready.begin());
  char byte;
  if (read(d->pipeRead, &byte, 1) < 0 && errno != EAGAIN) {
    ALOGW("Be careful! notification pipe read fail[%s]", std::strerror(errno));
  }
  return SUCCESS;
}

ERRORTYPE AudioEncReleaseStream(AEncData* d, AUDIO_STREAM_S* s) {
  ERRORTYPE r = check_stream_call(d);
  if (r != SUCCESS) return r;
  if (s == nullptr) return kErrIllegal;
  {
    ListLock lock(d);
    if (d->used.empty()) {
      ALOGW("Be careful! aenc stream[%p][%u] is not find, maybe reset channel before call this function?",
            static_cast<void*>(s->pStream), s->mLen);
      r = kErrIllegal;
    } else {
      // Frames must come back in the order they were taken. With A and B out, releasing B first
      // fails on pointer or length and changes nothing; A has to come first.
      const AENC_OUT_FRAME_S& f = d->used.front().frame;
      if (f.pData != s->pStream || f.mLen != s->mLen) {
        ALOGE("fatal error! aenc stream[%p][%u] is not match UsedOutFrameList first entry[%p][%d]",
              static_cast<void*>(s->pStream), s->mLen, f.pData, f.mLen);
        r = kErrIllegal;
      } else if (give_back_l(d, d->used.begin()) != 0) {
        r = kErrIllegal;
      }
    }
  }
  wake_for_slot(d);
  return r;
}

// Port definition or supplier record of the port the record names: read
// into it (get) or stored from it.
template <class Record>
ERRORTYPE copy_port_record(Record (&table)[kPortCount], Record* rec, bool get) {
  // The record itself names its port, so on a get the caller must fill in portIndex before the
  // call.
  if (rec->portIndex >= kPortCount) return kErrIllegal;
  if (get) *rec = table[rec->portIndex];
  else table[rec->portIndex] = *rec;
  return SUCCESS;
}

ERRORTYPE AudioEncGetConfig(COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* cfg) {
  AEncData* d = data_of(h);
  if (d == nullptr || cfg == nullptr) return kErrIllegal;
  // The index decides what type cfg has to point to; nothing here can check it, so a wrong pairing
  // reads or writes foreign memory.
  switch (static_cast<uint32_t>(index)) {
    case COMP_IndexParamPortDefinition:
      return copy_port_record(d->portDef, static_cast<COMP_PARAM_PORTDEFINITIONTYPE*>(cfg), true);
    case COMP_IndexParamCompBufferSupplier:
      return copy_port_record(d->supplier, static_cast<COMP_PARAM_BUFFERSUPPLIERTYPE*>(cfg), true);
    case COMP_IndexVendorMPPChannelInfo:
      *static_cast<MPP_CHN_S*>(cfg) = d->chn;
      return SUCCESS;
    case COMP_IndexVendorTunnelInfo: {
      auto* t = static_cast<COMP_INTERNAL_TUNNELINFOTYPE*>(cfg);
      if (t->portIndex >= kPortCount) return kErrUnexist;
      *t = d->tunnel[t->portIndex];
      return SUCCESS;
    }
    case 0x7F002204u:
      // Unlike the other entries, this one may block the calling thread for as long as the request
      // allows.
      return AudioEncGetStream(d, static_cast<AENC_STREAM_REQ_S*>(cfg));
    default:
      ALOGE("fatal error! unknown getConfig Index[0x%x]", static_cast<unsigned>(index));
      return kErrNotSupport;
  }
}

ERRORTYPE AudioEncSetConfig(COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* cfg) {
  AEncData* d = data_of(h);
  if (d == nullptr || cfg == nullptr) return kErrIllegal;
  switch (static_cast<uint32_t>(index)) {
    case COMP_IndexParamPortDefinition:
      return copy_port_record(d->portDef, static_cast<COMP_PARAM_PORTDEFINITIONTYPE*>(cfg), false);
    case COMP_IndexParamCompBufferSupplier:
      return copy_port_record(d->supplier, static_cast<COMP_PARAM_BUFFERSUPPLIERTYPE*>(cfg), false);
    case COMP_IndexVendorMPPChannelInfo:
      d->chn = *static_cast<MPP_CHN_S*>(cfg);
      return SUCCESS;
    case 0x7F002200u:
      // Copied, so the caller may drop its record. The encoder reads these values only when it is
      // built, so they have to be set before the first move to Idle.
      d->attr = *static_cast<AENC_CHN_ATTR_S*>(cfg);
      return SUCCESS;
    case 0x7F002205u:
      return AudioEncReleaseStream(d, static_cast<AUDIO_STREAM_S*>(cfg));
    default:
      ALOGE("unknown Index[0x%x]", static_cast<unsigned>(index));
      return kErrIllegal;
  }
}

ERRORTYPE AudioEncComponentTunnelRequest(COMP_HANDLETYPE h, uint32_t port, COMP_HANDLETYPE peer,
                                         uint32_t peerPort, COMP_TUNNELSETUPTYPE* setup) {
  AEncData* d = data_of(h);
  if (d == nullptr) return kErrIllegal;
  const COMP_STATETYPE st = d->state.load();
  if (st == COMP_StateExecuting) {
    ALOGW("Be careful! tunnel request may be some danger in StateExecuting");
  } else if (st != COMP_StateIdle) {
    ALOGE("fatal error! tunnel request can't be in state[0x%x]", st);
    return kErrStateOp;
  }
  if (port >= kPortCount) {
    ALOGE("fatal error! portIndex[%d] wrong!", static_cast<int>(port));
    return kErrIllegal;
  }
  // Both directions share the code below, and this reference picks the flag that belongs to the
  // port.
  std::atomic<bool>& tunnelled = port == AENC_PORT_INDEX_OUT ? d->outTunnelled : d->inTunnelled;
  // Peer, peer port and setup all empty mean unbind. This comes before the check for an existing
  // binding, since it is the only way to lift one.
  if (peer == nullptr && peerPort == 0 && setup == nullptr) {
    d->tunnel[port] = {port, nullptr, 0, COMP_TunnelTypeBase};
    tunnelled = false;
    return SUCCESS;
  }
  if (tunnelled) {
    ALOGE(port == AENC_PORT_INDEX_OUT ? "AEnc_Comp outport already bind, why bind again?!"
                                      : "AEnc_Comp inport already bind, why bind again?!");
    return FAILURE;
  }
  if (peer == nullptr || setup == nullptr) return kErrIllegal;
  if (d->portDef[port].direction == COMP_DirOutput) {
    // The output end states its supplier in setup, for the input end to compare with its own. The
    // tunnel record is filled before the flag goes up, because publish reads the record once it
    // sees the flag.
    d->tunnel[port] = {port, peer, peerPort, COMP_TunnelTypeBase};
    setup->tunnelFlags = 0;
    setup->supplier = d->supplier[port].supplier;
    tunnelled = true;
    return SUCCESS;
  }
  COMP_PARAM_PORTDEFINITIONTYPE peerDef{};
  peerDef.portIndex = peerPort;
  if (peer->GetConfig != nullptr) peer->GetConfig(peer, COMP_IndexParamPortDefinition, &peerDef);
  if (peerDef.direction != COMP_DirOutput) {
    ALOGE("fatal error! tunnel port index[%d] direction is not output!", static_cast<int>(peerPort));
    return kErrIllegal;
  }
  d->tunnel[port] = {port, peer, peerPort, COMP_TunnelTypeBase};
  // The input port takes over the format of the port that feeds it.
  std::memcpy(d->portDef[port].format, peerDef.format, sizeof peerDef.format);
  // When the two ends disagree on the buffer supplier, the input end's choice wins and is passed
  // on to the peer.
  if (setup->supplier != d->supplier[port].supplier) {
    ALOGW("Low probability! use input portIndex[%d] buffer supplier[%d] as final!", static_cast<int>(port),
          static_cast<int>(d->supplier[port].supplier));
    setup->supplier = d->supplier[port].supplier;
  }
  if (peer->GetConfig != nullptr && peer->SetConfig != nullptr) {
    COMP_PARAM_BUFFERSUPPLIERTYPE ps{};
    ps.portIndex = peerPort;
    // Read first and then written back with one field changed, so the peer's other settings
    // survive.
    peer->GetConfig(peer, COMP_IndexParamCompBufferSupplier, &ps);
    ps.supplier = setup->supplier;
    peer->SetConfig(peer, COMP_IndexParamCompBufferSupplier, &ps);
  }
  tunnelled = true;
  return SUCCESS;
}

ERRORTYPE AudioEncComponentDeInit(COMP_HANDLETYPE h) {
  AEncData* d = data_of(h);
  if (d == nullptr) {
    ALOGE("pAudioEncData is NULL!!!");
    return FAILURE;
  }
  const int64_t discarded = d->discardedBytes.load();
  if (discarded > 0) {
    ALOGW("Be careful! aenc_chn_id:%d, discard total bytes: %lld, fail_cnt:%lld, chncnt[%d], samplerate[%d], "
          "lost duration:[%lld]ms",
          d->chn.ChnId, static_cast<long long>(discarded), static_cast<long long>(d->failedWrites.load()),
          d->attr.mChannels, d->attr.mSampleRate, static_cast<long long>(pcm_duration_us(d->attr, discarded) / 1000));
  }
  // The worker must be gone before the encoder and the lists are touched. If it is still waiting
  // in to_loaded for frames, the join lasts until they are returned.
  post(d, COMP_MessageStop);
  if (d->worker.joinable()) d->worker.join();
  // Cleared before the encoder is destroyed, so the shared pointer does not outlive what it points
  // to.
  d->encoder.store(nullptr);
  d->encoderOwner.reset();
  {
    ListLock lock(d);
    // Only reported; the nodes are freed all the same. Going to Loaded first brings every frame
    // back.
    if (!d->used.empty()) ALOGE("fatal error! outUsedFrame must be 0!");
    if (!d->ready.empty()) ALOGE("fatal error! outReadyFrame must be 0!");
    const int idleCount = static_cast<int>(d->idle.size());
    if (idleCount != d->nodeCount) {
      ALOGE("Fatal error! AudioEnc frame_node number is not match: [%d][%d]", idleCount, d->nodeCount);
    }
  }
  // Takes ownership back from the handle and frees the channel on return. The lock scope above has
  // to end first, since the destructor destroys that mutex.
  std::unique_ptr<AEncData> owner(d);
  h->privateData = nullptr;
  return SUCCESS;
}

}  // namespace

ERRORTYPE AudioEncComponentInit(COMP_HANDLETYPE h) {
  if (h == nullptr) return kErrIllegal;
  // Owns the channel until release() at the end, so each early return undoes exactly what was set
  // up so far.
  std::unique_ptr<AEncData> d(new (std::nothrow) AEncData);
  if (d == nullptr) {
    ALOGE("fatal error! malloc fail[%s]!", std::strerror(ENOMEM));
    return kErrNoMem;
  }
  // Both ends non-blocking: the pipe only wakes a poller, and neither a
  // reader that never reads nor a count gone astray may block anyone.
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return kErrNoMem;
  d->pipeRead = fds[0];
  d->pipeWrite = fds[1];
  d->self = h;
  // Running out of memory here is tolerated: nodeCount holds what was really made, and publish
  // tries to add more when needed.
  for (int i = 0; i < kInitialNodes; ++i) {
    try {
      d->idle.emplace_back();
      ++d->nodeCount;
    } catch (const std::bad_alloc&) {
      ALOGE("fatal error! malloc fail[%s]!", std::strerror(ENOMEM));
      break;
    }
  }
  if (BRX_CondInitMonotonic(&d->idleCond) != 0) {
    ALOGE("pthread cond init fail!");
    return kErrNoMem;
  }
  if (BRX_CondInitMonotonic(&d->streamCond) != 0) {
    ALOGE("pthread cond init fail!");
    // condsMade is still false, so the destructor would skip the first condition; it has to be
    // destroyed by hand here.
    pthread_cond_destroy(&d->idleCond);
    return kErrNoMem;
  }
  d->condsMade = true;
  for (uint32_t i = 0; i < kPortCount; ++i) {
    COMP_PARAM_PORTDEFINITIONTYPE& p = d->portDef[i];
    p.portIndex = i;
    p.direction = i == AENC_PORT_INDEX_IN ? COMP_DirInput : COMP_DirOutput;
    p.portFlag = 1;
    p.domain = COMP_PortDomainAudio;
    p.format[1] = PT_AAC;
    d->tunnel[i] = {i, nullptr, 0, COMP_TunnelTypeBase};
    d->supplier[i] = {i, 2};
  }
  if (message_create(&d->queue) != 0) {
    ALOGE("message error!");
    return kErrNoMem;
  }
  d->queueMade = true;
  h->privateData = d.get();
  h->SendCommand = AudioEncSendCommand;
  h->GetConfig = AudioEncGetConfig;
  h->SetConfig = AudioEncSetConfig;
  h->GetState = AudioEncGetState;
  h->GetFirstAudioFrmPts = AudioEncGetFirstAudioFrmPts;
  h->ComponentTunnelRequest = AudioEncComponentTunnelRequest;
  h->EmptyThisBuffer = AudioEncEmptyThisBuffer;
  h->FillThisBuffer = AudioEncFillThisBuffer;
  h->SetCallbacks = AudioEncSetCallbacks;
  h->ComponentDeInit = AudioEncComponentDeInit;
  try {
    d->worker = std::thread(ComponentThread, d.get());
  } catch (...) {
    ALOGE("fatal error! create thread fail!");
    // The channel is freed on return, so the handle must not keep pointing to it.
    h->privateData = nullptr;
    return kErrNoMem;
  }
  // From here on the handle's privateData holds the channel, and AudioEncComponentDeInit frees it.
  d.release();
  return SUCCESS;
}

// For polling only: the descriptor stays owned by the channel, which closes it when destroyed.
// Gives -1 when there is no channel.
int AudioEnc_GetPipeReadFd(COMP_HANDLETYPE h) {
  AEncData* d = data_of(h);
  return d != nullptr ? d->pipeRead : -1;
}

// Either pointer may be null when only one count is wanted. The two are read one after the other,
// so a write refused in between can show in just one of them.
bool AudioEnc_GetDiscarded(COMP_HANDLETYPE h, int64_t* pBytes, int64_t* pFrames) {
  AEncData* d = data_of(h);
  if (d == nullptr) return false;
  if (pBytes != nullptr) *pBytes = d->discardedBytes.load();
  if (pFrames != nullptr) *pFrames = d->failedWrites.load();
  return true;
}
