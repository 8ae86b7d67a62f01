// Audio decoder component: state machine, stream input (pushed packets and
// the tunnelled "ADecInput" thread), the "ADecComp" decoding worker, and
// the frame output to the application or a tunnelled peer.
#define AUDIO_LOG_SOURCE "component/AudioDec_Component"
#include "component/AudioDec_Component.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "adec_lib/AudioDecoder.h"
#include "alsa_log.h"
#include "audio/mm_comm_aenc.h"
#include "mpp/demux_packet.h"
#include "mpp/mpp_time.h"
#include "mpp/tmessage.h"

namespace {

constexpr ERRORTYPE kErrIllegal = MPP_ERR(MOD_ID_ADEC, ERR_ILLEGAL_PARAM);
constexpr ERRORTYPE kErrUnexist = MPP_ERR(MOD_ID_ADEC, ERR_UNEXIST);
constexpr ERRORTYPE kErrNotSupport = MPP_ERR(MOD_ID_ADEC, ERR_NOT_SUPPORT);
constexpr ERRORTYPE kErrNotPerm = MPP_ERR(MOD_ID_ADEC, ERR_NOT_PERM);
constexpr ERRORTYPE kErrNoMem = MPP_ERR(MOD_ID_ADEC, ERR_NOMEM);
constexpr ERRORTYPE kErrTimeout = MPP_ERR(MOD_ID_ADEC, ERR_TIMEOUT);
constexpr ERRORTYPE kErrBufFull = MPP_ERR(MOD_ID_ADEC, ERR_BUF_FULL);
constexpr ERRORTYPE kErrNotReady = MPP_ERR(MOD_ID_ADEC, ERR_SYS_NOTREADY);
constexpr ERRORTYPE kErrSameState = MPP_ERR(MOD_ID_ADEC, ERR_SAME_STATE);
constexpr ERRORTYPE kErrInvalidState = MPP_ERR(MOD_ID_ADEC, ERR_INVALID_STATE);
constexpr ERRORTYPE kErrTransition = MPP_ERR(MOD_ID_ADEC, ERR_INCORRECT_STATE_TRANSITION);
constexpr ERRORTYPE kErrStateOp = MPP_ERR(MOD_ID_ADEC, ERR_INCORRECT_STATE_OPERATION);

// Wake-up messages for the worker and the input thread. They carry no work: the loops take them
// off the queue, ignore them and look again at the rings and lists.
constexpr int32_t kMsgInput = 0x300;
constexpr int32_t kMsgPcmBack = 0x301;
// Out frame nodes made at init. output_frames adds further nodes one at a time when the idle list
// runs empty.
constexpr int kInitialNodes = 64;
constexpr int kPortCount = 2;
// Bytes of the input ring that input_step holds back. With 1000 bytes free, the upstream is
// offered 984.
constexpr int kInsertedHeaderRoom = 16;

// Record of one decoded frame. `data` is the address GetAudioPcmFrame gave, not a copy, and stays
// in use until ReturnAudioPcmFrame. Nodes travel idle, ready, used, idle by splicing (a tunnelled
// output skips ready), so iterators to them stay valid.
struct OutFrameNode {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  int32_t channels = 0;
  int32_t bits = 0;
  int32_t rate = 0;
  int32_t id = 0;
  int64_t pts = 0;
};
using NodeList = std::list<OutFrameNode>;

// Scoped hold on a pthread mutex. Raw pthread mutexes are used because pthread_cond_wait and
// BRX_CondTimedWaitMs need them.
struct Lock {
  explicit Lock(pthread_mutex_t* mu) : m(mu) { pthread_mutex_lock(m); }
  ~Lock() { pthread_mutex_unlock(m); }
  pthread_mutex_t* m;
};

struct DecoderDeleter {
  void operator()(AudioDecoder* d) const { DestroyAudioDecoder(d); }
};

struct AudioDecData;

// The input side of a tunnelled input port: one packet node offered to the
// upstream at a time.
struct AudioDecInputData {
  // The input thread's own copy of the component state. It trails the worker's state and is
  // brought up to it by move_input.
  std::atomic<COMP_STATETYPE> state{COMP_StateLoaded};
  pthread_mutex_t stateLock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t stateCond;
  // Set by input_step when it has no idle node to offer; tunnel_input clears it and posts the
  // wake-up. Both happen under listLock, so the wake-up can't fall between test and sleep.
  bool waitIdleNode = false;
  // Free bytes the upstream asked for when it handed a packet back unfilled. input_step makes no
  // offer until the ring has that much room.
  int32_t neededSize = 0;
  // input_init makes one node, which sits in one of these two lists. While it is in usingAbs, the
  // upstream holds pointers into the decoder's input ring.
  std::list<DemuxPacket> idleAbs, usingAbs;
  bool waitAllBack = false;
  pthread_cond_t allBackCond;
  pthread_mutex_t listLock = PTHREAD_MUTEX_INITIALIZER;
  AudioDecData* owner = nullptr;
  message_queue_t queue{};
  std::thread thread;
  // Tells input_deinit that the queue and both conditions exist. It is cleared after the teardown,
  // so a second call does nothing.
  bool made = false;
};

// State of one decoder channel. The worker decodes and is the one thread that changes `state`.
// bsLock covers filling the input ring and the sender's wait; outLock covers the PCM side, with
// the three node lists. Where listLock of the input side and bsLock are both needed, listLock is
// taken first.
struct AudioDecData {
  std::atomic<COMP_STATETYPE> state{COMP_StateLoaded};
  pthread_mutex_t stateLock = PTHREAD_MUTEX_INITIALIZER;
  COMP_CALLBACKTYPE* callbacks = nullptr;
  void* appData = nullptr;
  COMP_HANDLETYPE self = nullptr;
  COMP_PARAM_PORTDEFINITIONTYPE portDef[kPortCount]{};
  // Borrowed stream descriptions. The input one belongs to the upstream and is fetched in the
  // tunnel request, so the upstream must keep it alive.
  const AudioStreamInfo* portInfo[kPortCount]{};
  COMP_INTERNAL_TUNNELINFOTYPE tunnel[kPortCount]{};
  COMP_PARAM_BUFFERSUPPLIERTYPE supplier[kPortCount]{};
  std::atomic<bool> inTunnelled{false};
  std::atomic<bool> outTunnelled{false};
  MPP_CHN_S chn{MOD_ID_ADEC, 0, 0};
  std::thread worker;
  message_queue_t queue{};
  bool queueMade = false;
  ADEC_CHN_ATTR_S attr{};
  AudioStreamInfo stream{};
  // stream.pCodecSpecificData points into this vector, so it must not be changed or freed while
  // the decoder may still read it.
  std::vector<uint8_t> codecData;  // built for AAC from the attributes
  std::atomic<uint32_t> flags{0};  // bit 1: end of input announced
  // Once set, the worker stops decoding, even with state Executing, until a flush (0x7F002006) or
  // a withdrawn end (0x7F002008) clears it.
  std::atomic<bool> eosReached{false};
  bool firstFrame = true;
  // Sound settings, atomic because SetConfig stores them on the caller's thread while the worker
  // reads them. decode_step copies them into the decoder before each decode.
  std::atomic<int32_t> audioChannel{0}, volumeGain{0}, mute{0}, enableResample{0};
  // Empty answers in a row from the decoder; any other answer resets it. decode_step uses it to
  // retry once and then sleep.
  int noBitstreamCount = 0;
  std::unique_ptr<AudioDecoder, DecoderDeleter> decoder;
  AudioDecOutputInfo outInfo{};
  int32_t outBits = 16;
  int32_t frameId = 0;
  NodeList idle, ready, used;
  // Nodes in existence over all three lists. AudioDecComponentDeInit compares it with the idle
  // list to notice frames that never came back.
  int nodeCount = 0;
  bool waitInput = false;       // guarded by bsLock
  bool waitPcm = false;         // guarded by outLock
  bool waitAllFrames = false;   // guarded by outLock
  bool appWaits = false;        // guarded by outLock
  pthread_cond_t frameReadyCond;
  pthread_mutex_t bsLock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t bsSpaceCond;
  // Set while push_input waits for room, with the wanted byte count in senderSize. decode_step
  // signals bsSpaceCond once that much is free.
  bool senderWaits = false;
  int32_t senderSize = 0;
  pthread_mutex_t outLock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t allFramesCond;
  // Set once all three conditions exist. If init fails between them it destroys the ones already
  // made itself, and the destructor must leave them alone.
  bool condsMade = false;
  std::unique_ptr<AudioDecInputData> input;

  ~AudioDecData() {
    if (condsMade) {
      pthread_cond_destroy(&frameReadyCond);
      pthread_cond_destroy(&bsSpaceCond);
      pthread_cond_destroy(&allFramesCond);
    }
    if (queueMade) message_destroy(&queue);
  }
};

// Gives null for a null handle and also after AudioDecComponentDeInit, which clears privateData.
AudioDecData* data_of(COMP_HANDLETYPE h) {
  return h != nullptr ? static_cast<AudioDecData*>(h->privateData) : nullptr;
}

void notify(AudioDecData* d, COMP_EVENTTYPE ev, uint32_t a, uint32_t b) {
  if (d->callbacks != nullptr && d->callbacks->EventHandler != nullptr) {
    d->callbacks->EventHandler(d->self, d->appData, ev, a, b, nullptr);
  }
}
void error_event(AudioDecData* d, ERRORTYPE code) { notify(d, COMP_EventError, static_cast<uint32_t>(code), 0); }
// Reports the state the channel is in now, not the one asked for. A failed start therefore
// completes with Idle.
void cmd_complete(AudioDecData* d) { notify(d, COMP_EventCmdComplete, COMP_CommandStateSet, d->state.load()); }

// Queues a message without payload: pData stays null, so the receiving loop has nothing to free.
void post(message_queue_t* q, int32_t command, int32_t para0 = 0) {
  message_t msg{};
  msg.command = command;
  msg.para0 = para0;
  message_put(q, &msg);
}

// Moves the input thread to `target` and waits until it is there.
void move_input(AudioDecData* d, COMP_STATETYPE target) {
  AudioDecInputData* in = d->input.get();
  post(&in->queue, COMP_CommandStateSet, target);
  // The state is tested under the lock that InputThread holds to store it. If the thread got there
  // first, the loop ends at once and the missed broadcast does no harm. The worker is blocked
  // meanwhile, for Loaded until the upstream has returned its packet.
  Lock lock(&in->stateLock);
  while (in->state.load() != target) pthread_cond_wait(&in->stateCond, &in->stateLock);
}

// The MPEG-4 AudioSpecificConfig of AAC-LC for the channel attributes.
std::vector<uint8_t> aac_config(int rate, int channels) {
  static constexpr int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
  // The channel field of the configuration is four bits wide.
  const int ch = channels & 0xF;
  // Listed rates give two bytes: object type 2 in five bits, the table index in four, the channels
  // in four. For 44100 Hz stereo the index is 4, so the bytes are 0x10 | 2 = 0x12 and (4 << 7 | 2
  // << 3), cut to 8 bits, = 0x10.
  for (int i = 0; i < 13; ++i) {
    if (kRates[i] == rate) return {uint8_t(0x10 | (i >> 1)), uint8_t((i << 7) | (ch << 3))};
  }
  // A rate outside the table uses index 15 followed by the rate itself in 24 bits, which makes
  // five bytes. 37800 Hz mono gives 17 80 49 D4 08.
  return {0x17, uint8_t(0x80 | ((rate >> 17) & 0x7F)), uint8_t(rate >> 9), uint8_t(rate >> 1),
          uint8_t((rate << 7) | (ch << 3))};
}

// Builds the stream description and then the decoder. The new decoder is stored in the channel as
// the last step, so after a failure there is still none and the next move from Idle to Executing
// tries again.
int AudioDecLibInit(AudioDecData* d) {
  AudioStreamInfo* s = &d->stream;
  if (d->inTunnelled) {
    // The description is fetched by the tunnel request; it is null when the upstream had none to
    // give.
    if (d->portInfo[ADEC_PORT_INDEX_IN] == nullptr) {
      ALOGE("audio stream info has not got, can't init ADecLib now.");
      return -1;
    }
    *s = *d->portInfo[ADEC_PORT_INDEX_IN];
  } else {
    *s = AudioStreamInfo{};
    int32_t format = 0;
    if (!AudioDecPayloadToCodecFormat(d->attr.mType, &format)) {
      ALOGE("Unsupported audio decoder format [%d]!", d->attr.mType);
      return -1;
    }
    s->eCodecFormat = format;
    s->nChannelNum = d->attr.mChannels;
    s->nBitsPerSample = d->attr.mBitsPerSample;
    s->nSampleRate = d->attr.mSampleRate;
    // Of the pushed formats, AAC alone gets codec data, made here from the attribute rate and
    // channel count.
    if (format == AUDIO_CODEC_FORMAT_MPEG_AAC_LC) {
      d->codecData = aac_config(d->attr.mSampleRate, d->attr.mChannels);
      s->pCodecSpecificData = d->codecData.data();
      s->nCodecSpecificDataLen = static_cast<int32_t>(d->codecData.size());
    }
  }
  std::unique_ptr<AudioDecoder, DecoderDeleter> dec(CreateAudioDecoder());
  if (dec == nullptr) {
    ALOGE("Audiodec_Comp create Audiodecoder fail!");
    return -1;
  }
  d->outInfo = AudioDecOutputInfo{};
  d->outInfo.nTimeStamp = AUDIO_NO_TIMESTAMP;
  if (InitializeAudioDecoder(dec.get(), s, &d->outInfo) != 0) {
    ALOGE("Initialize AudioDecoder fail!");
    return -1;
  }
  SetAudioDecoderRawParam(dec.get(), d, 0);
  // push_once and the stream status query read the decoder pointer under this lock, so they find
  // either no decoder or a fully initialized one.
  Lock lock(&d->bsLock);
  d->decoder = std::move(dec);
  return 0;
}

// Loaded: the input thread first, then every out frame back; neither wait
// holds the state lock, so a packet handed back by the upstream
// (EmptyThisBuffer) can still get through while the input thread waits
// for its node.
void to_loaded(AudioDecData* d) {
  const COMP_STATETYPE cur = d->state.load();
  // From any state but Idle the error event is sent, and the move to Loaded still runs to its end.
  if (cur != COMP_StateIdle) error_event(d, kErrTransition);
  {
    // Frames the application holds come back through release; the ones it
    // never took go back here, after them (the ring frees oldest first).
    Lock lock(&d->outLock);
    // Waits without a time limit on the worker thread: Loaded is not completed before every
    // handed-out frame is back. The state is still the old one here, which lets data_state accept
    // those releases.
    while (!d->used.empty()) {
      d->waitAllFrames = true;
      pthread_cond_wait(&d->allFramesCond, &d->outLock);
    }
    d->waitAllFrames = false;
    while (!d->ready.empty()) {
      if (d->decoder != nullptr) ReturnAudioPcmFrame(d->decoder.get(), static_cast<int>(d->ready.front().size));
      d->idle.splice(d->idle.end(), d->ready, d->ready.begin());
    }
  }
  move_input(d, COMP_StateLoaded);
  {
    // Stored after all waits, because AudioDecReleaseFrame refuses frames once the state is
    // Loaded.
    Lock lock(&d->stateLock);
    d->state.store(COMP_StateLoaded);
  }
  cmd_complete(d);
}

// Runs on the worker between decode steps, so no decode is in progress while the state changes. A
// refused Executing or Pause returns before move_input and leaves the input thread where it was.
void handle_state_set(AudioDecData* d, COMP_STATETYPE target) {
  const COMP_STATETYPE cur = d->state.load();
  // Asking for the current state gives an error event and no command-complete event.
  if (target == cur) {
    error_event(d, kErrSameState);
    return;
  }
  if (target == COMP_StateLoaded) {
    to_loaded(d);
    return;
  }
  {
    Lock lock(&d->stateLock);
    switch (target) {
      // Does not move the input thread. From here on AudioDecSendCommand refuses commands, so the
      // channel can't leave this state by command.
      case COMP_StateInvalid:
        d->state.store(COMP_StateInvalid);
        error_event(d, kErrInvalidState);
        cmd_complete(d);
        return;
      case COMP_StateIdle:
        if (cur == COMP_StateLoaded || cur == COMP_StateExecuting || cur == COMP_StatePause) {
          d->state.store(COMP_StateIdle);
          cmd_complete(d);
        } else {
          ALOGE("Fatal error! current state[0x%x] can't turn to idle!", cur);
          error_event(d, kErrTransition);
        }
        break;
      case COMP_StateExecuting:
        if (cur != COMP_StateIdle && cur != COMP_StatePause) {
          error_event(d, kErrTransition);
          return;
        }
        // The decoder is made on the first start from Idle and then kept through later stops until
        // the component is torn down. A restart finds it in place and skips this.
        if (cur == COMP_StateIdle && d->decoder == nullptr && AudioDecLibInit(d) != 0) {
          // No decoder, no decoding: the channel stays Idle and says why.
          ALOGE("Fatal error! Why AudioDecLibInit fail again?!!!");
          error_event(d, kErrNotReady);
          // Completes the command all the same, so a caller waiting for that event is released;
          // the event carries Idle.
          cmd_complete(d);
          return;
        }
        d->state.store(COMP_StateExecuting);
        cmd_complete(d);
        break;
      case COMP_StatePause:
        if (cur != COMP_StateIdle && cur != COMP_StateExecuting) {
          error_event(d, kErrTransition);
          return;
        }
        d->state.store(COMP_StatePause);
        cmd_complete(d);
        break;
      default:
        return;
    }
  }
  // Done after stateLock is released. The command-complete event has already gone out, so the
  // input thread may still be in its old state when the application hears of the change.
  move_input(d, target);
}

// Wakes the application or the peer with the frames decoded so far.
// Returns false when the worker must go back to its queue.
bool output_frames(AudioDecData* d) {
  AudioDecoder* dec = d->decoder.get();
  for (;;) {
    // Locked by hand, because outLock must be free during the peer's EmptyThisBuffer: a peer that
    // returns the frame at once enters AudioDecFillThisBuffer on this same thread, which takes
    // outLock.
    pthread_mutex_lock(&d->outLock);
    if (d->idle.empty()) {
      ALOGW("Low probability! adecComp idle out frame list is empty, malloc more!");
      try {
        d->idle.emplace_back();
        ++d->nodeCount;
      } catch (const std::bad_alloc&) {
        ALOGE("fatal error! malloc fail[%s]!", std::strerror(ENOMEM));
        pthread_mutex_unlock(&d->outLock);
        // Out of memory: waits up to 200 ms without the lock for a node to return. A queued
        // message ends the attempt, so that commands are still served; the PCM has not been taken
        // yet and stays with the decoder.
        if (TMessage_WaitQueueNotEmpty(&d->queue, 200) > 0) return false;
        continue;
      }
    }
    OutFrameNode& n = d->idle.front();
    // Written while the node is still idle. If no frame follows, the node stays at the front and
    // the value is overwritten next time.
    n.pts = GetAudioPcmPts(dec);
    uint8_t* addr = nullptr;
    int len = 0;
    // A non-zero answer ends the loop, the normal way out once every complete frame has been
    // passed on.
    if (GetAudioPcmFrame(dec, &addr, &len) != 0) {
      pthread_mutex_unlock(&d->outLock);
      return true;
    }
    n.data = addr;
    n.size = static_cast<uint32_t>(len);
    // Taken from the attributes, which decode_step has just updated with the values of the decoded
    // stream.
    n.channels = d->attr.mChannels;
    n.bits = d->attr.mBitsPerSample;
    n.rate = d->attr.mSampleRate;
    // Counted up per frame taken. AudioDecReleaseFrame uses the number together with the timestamp
    // to find the node again.
    n.id = d->frameId++;
    if (!d->outTunnelled) {
      d->ready.splice(d->ready.end(), d->idle, d->idle.begin());
      if (d->appWaits) pthread_cond_signal(&d->frameReadyCond);
      pthread_mutex_unlock(&d->outLock);
      continue;
    }
    // This record lives on the stack, so the peer may use it during the EmptyThisBuffer call but
    // must copy what it wants to keep.
    AUDIO_FRAME_S f{};
    f.mSampleRate = n.rate;
    // Bit width is stored as bytes per sample less one: 16 bits give 1, 24 bits give 2.
    f.mBitWidth = n.bits / 8 - 1;
    f.mSoundMode = n.channels == 1 ? 0 : 1;
    f.mpAddr = n.data;
    f.mPts = static_cast<uint64_t>(n.pts);
    f.mLen = n.size;
    f.mId = n.id;
    // The node enters the used list before the peer is called, so a peer that hands the frame back
    // from inside the call finds it there.
    d->used.splice(d->used.end(), d->idle, d->idle.begin());
    auto it = std::prev(d->used.end());
    pthread_mutex_unlock(&d->outLock);
    COMP_BUFFERHEADERTYPE h{};
    h.tunnelBuffer = &f;
    h.outputPortIndex = ADEC_PORT_INDEX_OUT;
    h.inputPortIndex = d->tunnel[ADEC_PORT_INDEX_OUT].peerPortIndex;
    COMP_HANDLETYPE peer = d->tunnel[ADEC_PORT_INDEX_OUT].peer;
    if (peer == nullptr || peer->EmptyThisBuffer(peer, &h) != SUCCESS) {
      // The peer refused the frame or there is none: the frame is dropped, its PCM goes back to
      // the decoder, and the node returns to the front of the idle list. The loop then goes on
      // with the next frame.
      Lock lock(&d->outLock);
      const int r = ReturnAudioPcmFrame(dec, static_cast<int>(f.mLen));
      if (r != 0) ALOGE("fatal error! return pcmBuffer fail ret[%d]", r);
      d->idle.splice(d->idle.begin(), d->used, it);
    }
  }
}

// One decode step; false when the worker must wait for a message.
bool decode_step(AudioDecData* d) {
  AudioDecoder* dec = d->decoder.get();
  uint8_t* pcm = nullptr;
  {
    // Asking for room and setting waitPcm happen under one lock. return_node takes the same lock,
    // so a frame released in between can't be missed; it posts the message that ends the worker's
    // sleep.
    Lock lock(&d->outLock);
    if (RequestAudioPcmBuffer(dec, &pcm) != 0) {
      d->waitPcm = true;
      return false;
    }
  }
  // Settings changed by SetConfig since the last step are taken over here, between two decodes, by
  // the thread that decodes.
  if (dec->audioChannel != d->audioChannel) {
    dec->audioChannel = d->audioChannel;
    ALOGI("wow! It is happened! audio_channel[%d]", dec->audioChannel);
  }
  if (dec->volumeGain != d->volumeGain) {
    dec->volumeGain = d->volumeGain;
    ALOGI("wow! It is happened! volumegain[%d]", dec->volumeGain);
  }
  if (dec->mute != d->mute) {
    dec->mute = d->mute;
    ALOGI("wow! It is happened! mute[%d]", dec->mute);
  }
  if (dec->enableResample != d->enableResample) {
    dec->enableResample = d->enableResample;
    ALOGI("wow! It is happened! enable_resample[%d]", dec->enableResample);
  }
  // Every packet is queued before the end of input is announced, so an
  // empty answer means the end only when the announcement came before the
  // decoder looked. One announced while it looked finds the packets that
  // came meanwhile still queued: they are decoded first.
  const bool endBefore = (d->flags.load() & 2u) != 0;
  int len = 0;
  const int ret = DecodeAudioStream(dec, &d->stream, pcm, &len);
  if (ret == ERR_AUDIO_DEC_NO_BITSTREAM) {
    ++d->noBitstreamCount;
    // The input is used up and the end had been announced: the application gets its end-of-stream
    // event, and eosReached keeps the worker from decoding and reporting again.
    if (endBefore) {
      notify(d, COMP_EventBufferFlag, 0, 0);
      d->eosReached.store(true);
      return true;
    }
    // Goes round once more; the next pass starts with the announcement already seen.
    if ((d->flags.load() & 2u) != 0) return true;
    Lock lock(&d->bsLock);
    // Data may have come in after the decoder looked, so the first empty answer with bytes in the
    // ring is tried again. With 300 bytes that don't make a frame, the first answer (count 1)
    // retries and the second (count 2) goes to sleep instead of spinning.
    if (GetAudioBitstreamDataSize(dec) > 0 && d->noBitstreamCount == 1) {
      ALOGW("Low probability! AudioDec Component has input abs[%d]", GetAudioBitstreamDataSize(dec));
      return true;
    }
    // Set under bsLock, which push_once and tunnel_input also hold when they test it, so input
    // arriving from now on posts a wake-up. An end announcement posts one whatever this flag says.
    d->waitInput = true;
    return false;
  }
  d->noBitstreamCount = 0;
  if (ret == ERR_AUDIO_DEC_END) {
    notify(d, COMP_EventBufferFlag, 0, 0);
    d->eosReached.store(true);
    return true;
  }
  // Input was taken but gave no PCM; the worker simply comes back for the next step.
  if (ret == ERR_AUDIO_DEC_NO_OUTPUT) return true;
  if (ret == ERR_AUDIO_DEC_EXIT || ret == ERR_AUDIO_DEC_ENDINGCHKFAIL) {
    ALOGE(ret == ERR_AUDIO_DEC_EXIT ? "ret == ERR_AUDIO_DEC_EXIT" : "ret == ERR_AUDIO_DEC_ENDINGCHKFAIL");
    return true;
  }
  if (ret != 0) {
    int percent = 0, frames = 0, pcmPercent = 0, pcmBytes = 0;
    QueryAudioBitstreamStatus(dec, &percent, &frames);
    QueryAudioPcmStatus(dec, &pcmPercent, &pcmBytes);
    ALOGE("fatal error! impossible ADec decode ret[%d]!", ret);
    ALOGE("inport bs buf info: totalSize-%d, validSize-%d, emptySize-%d", GetAudioBitstreamBufferSize(),
          GetAudioBitstreamDataSize(dec), GetAudioBitstreamBufferSize() - GetAudioBitstreamDataSize(dec));
    ALOGE("outport pcm buf info: totalSize-, validPer-%d, validSize-%d", pcmPercent, pcmBytes);
    return true;
  }
  // The sample width is fixed by the first decoded frame, with 16 when the decoder reports 0, and
  // kept for every later frame.
  if (d->firstFrame) {
    d->firstFrame = false;
    d->outBits = d->stream.nBitsPerSample != 0 ? d->stream.nBitsPerSample : 16;
    if (d->stream.nSampleRate == 0 || d->stream.nChannelNum == 0 || d->stream.nBitsPerSample == 0) {
      ALOGW("get audio decoder info fail!");
    }
  }
  // The attributes now describe the real stream rather than what the application set.
  // output_frames stamps frames with them and the attribute query returns them, so this must come
  // before output_frames.
  d->attr.mSampleRate = d->stream.nSampleRate;
  d->attr.mChannels = d->stream.nChannelNum;
  d->attr.mBitsPerSample = d->outBits;
  CommitAudioPcmData(dec, len);
  // Wakes a waiting sender when both its bytes and a frame slot are free. With 1000 bytes in all
  // and a sender wanting 700, 400 bytes held give no signal and 300 do. Tunnelled input needs no
  // signal, as input_step looks again every 200 ms.
  if (!d->inTunnelled) {
    Lock lock(&d->bsLock);
    int percent = 0, frames = 0;
    QueryAudioBitstreamStatus(dec, &percent, &frames);
    if (d->senderWaits && GetAudioBitstreamBufferSize() - GetAudioBitstreamDataSize(dec) >= d->senderSize &&
        frames < GetAudioBitstreamMaxFrameNum()) {
      pthread_cond_signal(&d->bsSpaceCond);
    }
  }
  return output_frames(d);
}

// The worker loop. Waiting messages are all handled before the next decode step, so a command
// waits for at most the step in progress.
void ComponentThread(AudioDecData* d) {
  pthread_setname_np(pthread_self(), "ADecComp");
  d->firstFrame = true;
  for (;;) {
    message_t msg{};
    if (message_get(&d->queue, &msg) == 0) {
      // The payload of a message taken off the queue belongs to this loop.
      if (msg.pData != nullptr) std::free(msg.pData);
      if (msg.command == COMP_CommandStateSet) {
        handle_state_set(d, static_cast<COMP_STATETYPE>(msg.para0));
      } else if (msg.command == COMP_MessageStop) {
        // Passes the stop on and leaves without waiting. input_deinit posts its own stop and does
        // the join.
        post(&d->input->queue, COMP_MessageStop);
        return;
      }
      continue;
    }
    // Nothing to decode: sleeps until a message comes. Whoever clears eosReached must therefore
    // also post one, as SetConfig does.
    if (d->state.load() != COMP_StateExecuting || d->eosReached.load() || d->decoder == nullptr) {
      TMessage_WaitQueueNotEmpty(&d->queue, 0);
      continue;
    }
    if (!decode_step(d)) TMessage_WaitQueueNotEmpty(&d->queue, 0);
  }
}

// Tunnelled input: offers the one packet node to the upstream.
void input_step(AudioDecInputData* in) {
  AudioDecData* d = in->owner;
  AudioDecoder* dec = d->decoder.get();
  // Locked by hand, because listLock must be free during the sleeps and during FillThisBuffer: an
  // upstream that answers at once calls tunnel_input on this thread, which takes the same lock.
  pthread_mutex_lock(&in->listLock);
  if (in->idleAbs.empty() || dec == nullptr) {
    in->waitIdleNode = true;
    pthread_mutex_unlock(&in->listLock);
    // A missing node is announced by a message from tunnel_input, so the thread can sleep until
    // then. A missing decoder is not announced, so that is looked at again every 200 ms.
    TMessage_WaitQueueNotEmpty(&in->queue, dec == nullptr ? 200 : 0);
    return;
  }
  // The ring also has to hold the ADTS header that the library puts in
  // front of each raw AAC frame (MP4 tracks): that room is not offered.
  const int empty = GetAudioBitstreamBufferSize() - GetAudioBitstreamDataSize(dec) - kInsertedHeaderRoom;
  // If the upstream needs 5000 bytes and 4016 are free, 4000 count as empty and no offer is made.
  // Nothing signals this thread when the worker uses up input, hence the timed wait.
  if (empty < in->neededSize || empty <= 0) {
    pthread_mutex_unlock(&in->listLock);
    TMessage_WaitQueueNotEmpty(&in->queue, 200);
    return;
  }
  in->neededSize = 0;
  DemuxPacket& p = in->idleAbs.front();
  p = DemuxPacket{};
  p.nMediaType = 2;
  uint32_t token = 0;
  int r;
  {
    Lock lock(&d->bsLock);
    // The free room may wrap round the end of the ring and then comes as two pieces, pBuf0 and
    // pBuf1.
    r = RequestAudioBitstreamBuffer(dec, empty, &p.pBuf0, &p.nBufSize0, &p.pBuf1, &p.nBufSize1, &token);
  }
  if (r != 0) {
    pthread_mutex_unlock(&in->listLock);
    int percent = 0, frames = 0;
    QueryAudioBitstreamStatus(dec, &percent, &frames);
    // A ring that has used up its frame slots refuses however many bytes are free. That is normal,
    // so the warning is kept for the other cases. The node is still idle, so there is nothing to
    // undo.
    if (frames < GetAudioBitstreamMaxFrameNum()) {
      ALOGW("RequestBufSz(%d) > RealEmptyBsBufSz(%d)?! ret: %d", empty, percent * 0x20000 / 100, r);
    }
    TMessage_WaitQueueNotEmpty(&in->queue, 200);
    return;
  }
  // The packet's token is the write position: kept in the reserved word.
  p.nReserved0 = static_cast<int32_t>(token);
  // Moved before the upstream is called, because tunnel_input looks for the packet in usingAbs.
  in->usingAbs.splice(in->usingAbs.end(), in->idleAbs, in->idleAbs.begin());
  // The upstream gets a copy. The node in the list keeps the original buffer pointers and token,
  // which tunnel_input checks and uses when the packet returns.
  DemuxPacket offered = in->usingAbs.back();
  // The peer is changed under the list lock by a tunnel request.
  COMP_HANDLETYPE up = d->tunnel[ADEC_PORT_INDEX_IN].peer;
  pthread_mutex_unlock(&in->listLock);
  COMP_BUFFERHEADERTYPE h{};
  h.tunnelBuffer = &offered;
  h.inputPortIndex = ADEC_PORT_INDEX_IN;
  const ERRORTYPE fr = up != nullptr ? up->FillThisBuffer(up, &h) : FAILURE;
  if (fr == SUCCESS) return;
  {
    Lock lock(&in->listLock);
    // The offer was not taken, so the node becomes idle again. Nothing was written to the ring.
    if (!in->usingAbs.empty()) in->idleAbs.splice(in->idleAbs.end(), in->usingAbs, in->usingAbs.begin());
    if (in->waitAllBack) pthread_cond_signal(&in->allBackCond);
  }
  // The low 13 bits hold the error number. ERR_NOT_PERM is an ordinary refusal and is not logged;
  // either way the next offer follows after a pause of up to 200 ms.
  if ((static_cast<uint32_t>(fr) & 0x1FFF) != ERR_NOT_PERM) {
    ALOGE("fatal error! Low probability! Tunneled inport component FillThisBuffer fail(%d)", fr);
  }
  TMessage_WaitQueueNotEmpty(&in->queue, 200);
}

// Loop of the tunnelled input. It also runs for pushed input but then just follows state changes,
// since input_step needs inTunnelled.
void InputThread(AudioDecInputData* in) {
  pthread_setname_np(pthread_self(), "ADecInput");
  for (;;) {
    message_t msg{};
    if (message_get(&in->queue, &msg) == 0) {
      if (msg.pData != nullptr) std::free(msg.pData);
      if (msg.command == COMP_MessageStop) return;
      if (msg.command != COMP_CommandStateSet) continue;
      const auto target = static_cast<COMP_STATETYPE>(msg.para0);
      if (target == COMP_StateLoaded) {
        if (in->state.load() != COMP_StateIdle) ALOGE("fatal error! inputThread state[0x%x] != Idle", in->state.load());
        Lock lock(&in->listLock);
        // The upstream may still be writing into the decoder's ring through the offered packet, so
        // Loaded is not entered until tunnel_input has put the node back. The wait releases
        // listLock, which tunnel_input needs.
        while (!in->usingAbs.empty()) {
          in->waitAllBack = true;
          pthread_cond_wait(&in->allBackCond, &in->listLock);
        }
        in->waitAllBack = false;
      }
      Lock lock(&in->stateLock);
      in->state.store(target);
      pthread_cond_broadcast(&in->stateCond);
      continue;
    }
    if (in->state.load() != COMP_StateExecuting || !in->owner->inTunnelled) {
      TMessage_WaitQueueNotEmpty(&in->queue, 0);
      continue;
    }
    input_step(in);
  }
}

// The upstream hands back the offered packet (filled, or length -1).
ERRORTYPE tunnel_input(AudioDecData* d, COMP_BUFFERHEADERTYPE* h) {
  // An unexpected state is logged, not refused: the input thread may be waiting for exactly this
  // packet on its way to Loaded.
  const COMP_STATETYPE st = d->state.load();
  if (st != COMP_StateExecuting && st != COMP_StatePause) {
    ALOGW("send stream when adec state[0x%x] is not executing/pause", st);
  }
  if (h->inputPortIndex != d->tunnel[ADEC_PORT_INDEX_IN].portIndex) {
    ALOGE("fatal error! PortIndex[%u][%u]! fill Abs fail!", h->inputPortIndex,
          d->tunnel[ADEC_PORT_INDEX_IN].portIndex);
    return FAILURE;
  }
  auto* p = static_cast<DemuxPacket*>(h->tunnelBuffer);
  AudioDecInputData* in = d->input.get();
  Lock lock(&in->listLock);
  if (in->usingAbs.empty()) {
    ALOGE("fatal error! Calling EmptyThisBuffer while mUsingAbsList is empty!");
    return FAILURE;
  }
  DemuxPacket& node = in->usingAbs.front();
  // The returned packet must carry the same buffers as the one offered; otherwise the data would
  // be committed for a region that was never handed out.
  if (p == nullptr || node.pBuf0 != p->pBuf0 || node.pBuf1 != p->pBuf1) {
    ALOGE("fatal error! the buffer in EmptyThisBuffer param is not same as in mUsingAbsList");
    return FAILURE;
  }
  // Length -1 means the upstream put nothing in. The ring is left alone, and nNeedLen sets how
  // much room the next offer must have.
  if (p->nLength == -1) {
    in->neededSize = p->nNeedLen;
    node = DemuxPacket{};
  } else {
    Lock bs(&d->bsLock);
    // The write position comes from the list's own node, so a reserved word changed in the
    // upstream's copy has no effect.
    if (UpdateAudioBitstreamData(d->decoder.get(), p->nLength, p->nTimeStamp,
                                 static_cast<uint32_t>(node.nReserved0)) != 0) {
      ALOGE("fatal error! submit data fail, check code!");
      return FAILURE;
    }
    if (d->waitInput) {
      d->waitInput = false;
      post(&d->queue, kMsgInput);
    }
  }
  in->idleAbs.splice(in->idleAbs.end(), in->usingAbs, in->usingAbs.begin());
  // The input thread sleeps without a node; now there is one to offer again.
  if (in->waitIdleNode) {
    in->waitIdleNode = false;
    post(&in->queue, kMsgInput);
  }
  if (in->waitAllBack && in->usingAbs.empty()) pthread_cond_signal(&in->allBackCond);
  return SUCCESS;
}

// One try of the pushed input; 0, or -1 when the ring has no room.
int push_once(AudioDecData* d, const AUDIO_STREAM_S* s) {
  // Copies the whole packet or nothing. The caller holds bsLock, which keeps the room granted by
  // the request valid until the update and guards waitInput.
  AudioDecoder* dec = d->decoder.get();
  if (dec == nullptr) return -1;
  uint8_t *b0 = nullptr, *b1 = nullptr;
  int l0 = 0, l1 = 0;
  uint32_t token = 0;
  const int n = static_cast<int>(s->mLen);
  if (RequestAudioBitstreamBuffer(dec, n, &b0, &l0, &b1, &l1, &token) != 0) return -1;
  // The room may be split at the ring's end. For a packet of 100 bytes with l0 = 60, the first 60
  // go to b0 and the other 40 to b1.
  std::memcpy(b0, s->pStream, l0);
  if (l0 < n) std::memcpy(b1, s->pStream + l0, n - l0);
  UpdateAudioBitstreamData(dec, n, static_cast<int64_t>(s->mTimeStamp), token);
  if (d->waitInput) {
    d->waitInput = false;
    post(&d->queue, kMsgInput);
  }
  return 0;
}

ERRORTYPE push_input(AudioDecData* d, const ADEC_STREAM_REQ_S* req) {
  const AUDIO_STREAM_S* s = req->pStream;
  // An empty packet announces the end of input: it sets the flag, wakes the worker and returns
  // FAILURE. Data already queued is still decoded first.
  if (s->mLen == 0) {
    d->flags.fetch_or(2u);
    post(&d->queue, kMsgInput);
    return FAILURE;
  }
  // A packet larger than the whole ring could never fit, and a sender without a time limit would
  // wait for ever.
  if (s->pStream == nullptr || s->mLen > static_cast<uint32_t>(GetAudioBitstreamBufferSize())) return kErrIllegal;
  Lock lock(&d->bsLock);
  for (;;) {
    if (push_once(d, s) == 0) return SUCCESS;
    // nMilliSec of 0 tries once, below 0 waits without limit, above 0 limits each single wait. A
    // wake-up that still finds too little room begins a new wait of full length.
    if (req->nMilliSec == 0) return kErrBufFull;
    d->senderWaits = true;
    d->senderSize = static_cast<int32_t>(s->mLen);
    int r = req->nMilliSec < 0 ? pthread_cond_wait(&d->bsSpaceCond, &d->bsLock)
                               : BRX_CondTimedWaitMs(&d->bsSpaceCond, &d->bsLock, req->nMilliSec);
    d->senderWaits = false;
    if (r == ETIMEDOUT) return kErrBufFull;
    if (r != 0) {
      ALOGE("fatal error! pthread cond wait timeout ret[%d]", r);
      return kErrBufFull;
    }
  }
}

// Two callers arrive here: a tunnelled upstream returning the offered packet in tunnelBuffer, and
// the application pushing a request in appBuffer. The input binding decides which field is read.
ERRORTYPE AudioDecEmptyThisBuffer(COMP_HANDLETYPE h, COMP_BUFFERHEADERTYPE* hdr) {
  AudioDecData* d = data_of(h);
  if (d == nullptr || hdr == nullptr) return kErrIllegal;
  if (d->inTunnelled) return tunnel_input(d, hdr);
  auto* req = static_cast<ADEC_STREAM_REQ_S*>(hdr->appBuffer);
  if (req == nullptr || req->pStream == nullptr) return kErrIllegal;
  // Data needs a decoder, which exists from the first start on. An end announcement touches just
  // the flag and the queue and may come earlier.
  if (d->decoder == nullptr && req->pStream->mLen != 0) return kErrNotPerm;
  return push_input(d, req);
}

// The application gets the address of the decoder's PCM, not a copy, so it must stop reading once
// it releases the frame.
void fill_app_frame(const OutFrameNode& n, AUDIO_FRAME_S* f) {
  f->mSampleRate = n.rate;
  f->mBitWidth = n.bits / 8 - 1;
  f->mSoundMode = n.channels == 1 ? 0 : 1;
  f->mpAddr = n.data;
  f->mPts = static_cast<uint64_t>(n.pts);
  f->mLen = n.size;
  f->mId = n.id;
}

// Idle is accepted so that frames can still be fetched and returned after a stop; to_loaded and
// AudioDecResetChannel rely on those returns.
bool data_state(AudioDecData* d) {
  const COMP_STATETYPE st = d->state.load();
  if (st != COMP_StateIdle && st != COMP_StateExecuting && st != COMP_StatePause) {
    ALOGE("call getStream in wrong state[0x%x]", st);
    return false;
  }
  return true;
}

ERRORTYPE AudioDecGetFrame(AudioDecData* d, ADEC_FRAME_REQ_S* req) {
  if (!data_state(d)) return kErrNotPerm;
  if (d->outTunnelled) {
    ALOGE("fatal error! can't call getStream() in tunnel mode!");
    return kErrNotPerm;
  }
  Lock lock(&d->outLock);
  for (;;) {
    if (!d->ready.empty()) {
      fill_app_frame(d->ready.front(), req->pFrame);
      // The node stays in the used list until the application releases the frame. Until then
      // Loaded and a channel reset wait for it.
      d->used.splice(d->used.end(), d->ready, d->ready.begin());
      return SUCCESS;
    }
    if (req->nMilliSec == 0) return kErrTimeout;
    // Set and cleared under outLock; output_frames signals when it finds the flag set. The wait
    // releases the lock, so the worker can add the frame.
    d->appWaits = true;
    const int r = req->nMilliSec < 0 ? pthread_cond_wait(&d->frameReadyCond, &d->outLock)
                                     : BRX_CondTimedWaitMs(&d->frameReadyCond, &d->outLock, req->nMilliSec);
    d->appWaits = false;
    if (r == ETIMEDOUT) {
      // A frame may have been added just as the time ran out; it is still delivered.
      if (!d->ready.empty()) continue;
      return kErrTimeout;
    }
    if (r != 0) {
      ALOGE("fatal error! pthread cond wait timeout ret[%d]", r);
      return kErrTimeout;
    }
  }
}

// Gives a found node's PCM back; the caller holds outLock.
ERRORTYPE return_node(AudioDecData* d, NodeList::iterator it) {
  // The ring is told a size, not an address, and frees its oldest data first. Frames should
  // therefore come back in the order they were handed out.
  const int r = ReturnAudioPcmFrame(d->decoder.get(), static_cast<int>(it->size));
  if (r != 0) {
    ALOGE("fatal error! return pcm fail ret[%d]", r);
    return FAILURE;
  }
  d->idle.splice(d->idle.end(), d->used, it);
  // The worker sleeps because the PCM ring had no room; the message makes it try again.
  if (d->waitPcm) {
    d->waitPcm = false;
    post(&d->queue, kMsgPcmBack);
  }
  // The last outstanding frame is back, which lets to_loaded or AudioDecResetChannel go on.
  if (d->waitAllFrames && d->used.empty()) pthread_cond_signal(&d->allFramesCond);
  return SUCCESS;
}

ERRORTYPE AudioDecReleaseFrame(AudioDecData* d, const AUDIO_FRAME_S* f) {
  if (!data_state(d)) return kErrNotPerm;
  if (d->outTunnelled) {
    ALOGE("fatal error! can't call releaseFrame() in tunnel mode!");
    return kErrNotPerm;
  }
  Lock lock(&d->outLock);
  if (d->used.empty()) {
    ALOGE("fatal error! adec frameId[0x%x] is not find in UsedOutFrameList", f->mId);
    return kErrIllegal;
  }
  // Number and timestamp must both match. The signed timestamp is cast the same way as when the
  // frame was handed out, so negative values compare equal too.
  auto it = std::find_if(d->used.begin(), d->used.end(), [f](const OutFrameNode& n) {
    return n.id == f->mId && static_cast<uint64_t>(n.pts) == f->mPts;
  });
  if (it == d->used.end()) {
    ALOGE("fatal error! adec frameId[0x%x] is not match UsedOutFrameList", f->mId);
    return kErrIllegal;
  }
  return return_node(d, it) == SUCCESS ? SUCCESS : FAILURE;
}

// A tunnelled peer gives back a frame it took through EmptyThisBuffer. The node is found by
// timestamp alone.
ERRORTYPE AudioDecFillThisBuffer(COMP_HANDLETYPE h, COMP_BUFFERHEADERTYPE* hdr) {
  AudioDecData* d = data_of(h);
  if (d == nullptr || hdr == nullptr || hdr->tunnelBuffer == nullptr) return kErrIllegal;
  if (hdr->outputPortIndex != ADEC_PORT_INDEX_OUT) {
    ALOGE("fatal error! PortIndex[%u][%u]! Release PcmBuf fail!", hdr->outputPortIndex, ADEC_PORT_INDEX_OUT);
    return FAILURE;
  }
  const auto* f = static_cast<const AUDIO_FRAME_S*>(hdr->tunnelBuffer);
  Lock lock(&d->outLock);
  auto match = [f](const OutFrameNode& n) { return static_cast<uint64_t>(n.pts) == f->mPts; };
  auto it = std::find_if(d->used.begin(), d->used.end(), match);
  if (it == d->used.end()) {
    ALOGE("fatal error! can't find frameId[%d], pts[%llu], check code!", f->mId,
          static_cast<unsigned long long>(f->mPts));
    return kErrIllegal;
  }
  // With two used frames of the same timestamp the older one is returned. The log entry points out
  // that the match was ambiguous.
  if (std::find_if(std::next(it), d->used.end(), match) != d->used.end()) {
    ALOGE("fatal error! find same framePTS[%lld] again!", static_cast<long long>(f->mPts));
  }
  return return_node(d, it);
}

// SUCCESS means that the command is queued. Its outcome comes later from the worker, as an event.
ERRORTYPE AudioDecSendCommand(COMP_HANDLETYPE h, COMP_COMMANDTYPE cmd, uint32_t param, void*) {
  AudioDecData* d = data_of(h);
  if (d == nullptr) return kErrIllegal;
  if (d->state.load() == COMP_StateInvalid) return kErrNotReady;
  if (static_cast<int>(cmd) >= 0 && static_cast<int>(cmd) <= 3) {
    post(&d->queue, static_cast<int32_t>(cmd), static_cast<int32_t>(param));
  } else {
    ALOGE("impossible comp_command[0x%x]", static_cast<unsigned>(cmd));
    // An unknown command is posted as -1, which the worker takes and ignores.
    post(&d->queue, -1);
  }
  return SUCCESS;
}

ERRORTYPE AudioDecGetState(COMP_HANDLETYPE h, COMP_STATETYPE* out) {
  AudioDecData* d = data_of(h);
  if (d == nullptr || out == nullptr) return kErrIllegal;
  *out = d->state.load();
  return SUCCESS;
}

// Copies one per-port record in or out. The record's own portIndex picks the slot, so the caller
// must set it for reads as well.
template <typename Record>
ERRORTYPE port_record(Record (&table)[kPortCount], Record* rec, bool get) {
  if (rec->portIndex >= kPortCount) return kErrIllegal;
  if (get) *rec = table[rec->portIndex];
  else table[rec->portIndex] = *rec;
  return SUCCESS;
}

ERRORTYPE AudioDecGetConfig(COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* cfg) {
  AudioDecData* d = data_of(h);
  if (d == nullptr || cfg == nullptr) return kErrIllegal;
  switch (static_cast<uint32_t>(index)) {
    case COMP_IndexParamPortDefinition:
      return port_record(d->portDef, static_cast<COMP_PARAM_PORTDEFINITIONTYPE*>(cfg), true);
    case COMP_IndexParamCompBufferSupplier:
      return port_record(d->supplier, static_cast<COMP_PARAM_BUFFERSUPPLIERTYPE*>(cfg), true);
    case COMP_IndexVendorMPPChannelInfo:
      *static_cast<MPP_CHN_S*>(cfg) = d->chn;
      return SUCCESS;
    case COMP_IndexVendorTunnelInfo: {
      auto* t = static_cast<COMP_INTERNAL_TUNNELINFOTYPE*>(cfg);
      if (t->portIndex >= kPortCount) return kErrUnexist;
      *t = d->tunnel[t->portIndex];
      return SUCCESS;
    }
    case COMP_IndexVendorPortExtraDefine: {
      auto* e = static_cast<COMP_PARAM_PORTEXTRADEFINITIONTYPE*>(cfg);
      if (e->portIndex >= kPortCount) return kErrIllegal;
      // The downstream peer sees the upstream's stream description.
      d->portInfo[ADEC_PORT_INDEX_OUT] = d->portInfo[ADEC_PORT_INDEX_IN];
      // Hands out the pointer, not a copy; it is null as long as no upstream has supplied a
      // description.
      e->info = const_cast<AudioStreamInfo*>(d->portInfo[e->portIndex]);
      return SUCCESS;
    }
    // Before the first decoded frame these are the attributes the application set; afterwards they
    // follow the stream.
    case 0x7F002500u:
      *static_cast<ADEC_CHN_ATTR_S*>(cfg) = d->attr;
      return SUCCESS;
    case 0x7F002501u:
      ALOGE("unsupported temporary get adec chn priority!");
      return kErrNotSupport;
    // The record is cleared first, so without a decoder the caller gets zeros and SUCCESS.
    case 0x7F002503u: {
      auto* s = static_cast<ADEC_BS_STATUS_S*>(cfg);
      *s = ADEC_BS_STATUS_S{};
      Lock lock(&d->bsLock);
      if (d->decoder != nullptr) QueryAudioBitstreamStatus(d->decoder.get(), &s->nValidPercent, &s->nFrameCount);
      return SUCCESS;
    }
    case 0x7F00250Cu:
      ALOGW("unsupported temporary COMP_IndexVendorAdecChnState!");
      return SUCCESS;
    // May block the calling thread inside GetConfig for as long as the request's nMilliSec allows.
    case 0x7F00250Du:
      return AudioDecGetFrame(d, static_cast<ADEC_FRAME_REQ_S*>(cfg));
    default:
      ALOGE("fatal error! unknown getConfig Index[0x%x]", static_cast<unsigned>(index));
      return kErrNotSupport;
  }
}

// Drops the decoded frames that nobody fetched. Queued input and the end-of-input state stay as
// they are.
ERRORTYPE AudioDecResetChannel(AudioDecData* d) {
  if (d->state.load() != COMP_StateIdle) {
    ALOGE("fatal error! must reset channel in stateIdle!");
    return kErrNotPerm;
  }
  Lock lock(&d->outLock);
  // Waits on the caller's thread without a time limit until the application has released its
  // frames, so a thread that still has to release one must not call this.
  while (!d->used.empty()) {
    d->waitAllFrames = true;
    pthread_cond_wait(&d->allFramesCond, &d->outLock);
  }
  d->waitAllFrames = false;
  while (!d->ready.empty()) {
    if (d->decoder != nullptr) ReturnAudioPcmFrame(d->decoder.get(), static_cast<int>(d->ready.front().size));
    d->idle.splice(d->idle.end(), d->ready, d->ready.begin());
  }
  return SUCCESS;
}

ERRORTYPE AudioDecSetConfig(COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* cfg) {
  AudioDecData* d = data_of(h);
  if (d == nullptr) return kErrIllegal;
  const uint32_t i = static_cast<uint32_t>(index);
  // These indexes take no record or, like the end announcement, ignore it, so a null cfg is
  // allowed.
  const bool needsRecord = i != 0x7F002006u && i != 0x7F002007u && i != 0x7F002008u && i != 0x7F002409u &&
                           i != 0x7F002502u && i != 0x7F002504u && i != 0x7F002505u && i != 0x7F002508u;
  if (needsRecord && cfg == nullptr) return kErrIllegal;
  switch (i) {
    case COMP_IndexParamPortDefinition:
      return port_record(d->portDef, static_cast<COMP_PARAM_PORTDEFINITIONTYPE*>(cfg), false);
    case COMP_IndexParamCompBufferSupplier:
      return port_record(d->supplier, static_cast<COMP_PARAM_BUFFERSUPPLIERTYPE*>(cfg), false);
    case COMP_IndexVendorMPPChannelInfo:
      d->chn = *static_cast<MPP_CHN_S*>(cfg);
      return SUCCESS;
    // Flushes the decoder and lets the worker decode again. An announced end stays announced, so
    // it is reported again once the input runs out.
    case 0x7F002006u:
      if (d->decoder != nullptr) FlushAudioDecoder(d->decoder.get(), 0);
      d->eosReached.store(false);
      post(&d->queue, kMsgInput);
      return SUCCESS;
    case 0x7F002007u:
      d->flags.fetch_or(2u);
      post(&d->queue, kMsgInput);
      return SUCCESS;
    case 0x7F002008u:
      // Withdrawn: decoding goes on with whatever comes next.
      d->flags.fetch_and(~2u);
      // Cleared after the flag: the other way round, a worker that is awake could still see the
      // old announcement and report the end a second time.
      d->eosReached.store(false);
      post(&d->queue, kMsgInput);
      return SUCCESS;
    case 0x7F002409u:
    case 0x7F002504u:
      return SUCCESS;
    // The type, rate and channels count when the decoder is created, so they must be set before
    // the first start. Each decoded frame then overwrites rate, channels and sample width.
    case 0x7F002500u:
      d->attr = *static_cast<ADEC_CHN_ATTR_S*>(cfg);
      return SUCCESS;
    case 0x7F002501u:
      ALOGE("unsupported temporary set adec chn priority!");
      return kErrNotSupport;
    case 0x7F002502u:
      return AudioDecResetChannel(d);
    case 0x7F002505u:
      d->flags.fetch_or(1u);
      return SUCCESS;
    case 0x7F002508u:
      ALOGW("not support COMP_IndexVendorAdecSelectAudioOut");
      return SUCCESS;
    case 0x7F002509u:
      d->volumeGain.store(*static_cast<int32_t*>(cfg));
      return SUCCESS;
    case 0x7F00250Au:
      d->mute.store(*static_cast<int32_t*>(cfg));
      return SUCCESS;
    case 0x7F00250Bu:
      d->audioChannel.store(*static_cast<int32_t*>(cfg));
      return SUCCESS;
    case 0x7F00250Eu:
      return AudioDecReleaseFrame(d, static_cast<const AUDIO_FRAME_S*>(cfg));
    default:
      ALOGE("fatal error! unknown setConfig Index[0x%x]", i);
      return kErrNotSupport;
  }
}

// Binds or unbinds a port on the caller's thread. For the output port it just reports the buffer
// supplier. As the input side it does the negotiation: it reads the peer's port and stream
// description and settles the supplier for both.
ERRORTYPE AudioDecComponentTunnelRequest(COMP_HANDLETYPE h, uint32_t port, COMP_HANDLETYPE peer,
                                         uint32_t peerPort, COMP_TUNNELSETUPTYPE* setup) {
  AudioDecData* d = data_of(h);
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
  const uint32_t type = COMP_TunnelTypeBase | (d->portDef[port].domain == COMP_PortDomainOther ? 1 : 0);
  if (port == ADEC_PORT_INDEX_IN && d->input != nullptr) {
    Lock lock(&d->input->listLock);
    d->tunnel[port] = {port, peer, peerPort, type};
  } else {
    d->tunnel[port] = {port, peer, peerPort, type};
  }
  std::atomic<bool>& tunnelled = port == ADEC_PORT_INDEX_OUT ? d->outTunnelled : d->inTunnelled;
  // A request with no peer, port 0 and no setup record unbinds the port.
  if (peer == nullptr && peerPort == 0 && setup == nullptr) {
    tunnelled = false;
    return SUCCESS;
  }
  // A bound port must be unbound before it can be bound again.
  if (tunnelled) {
    ALOGE(port == ADEC_PORT_INDEX_OUT ? "ADec_Comp outport already bind, why bind again?!"
                                      : "ADec_Comp inport already bind, why bind again?!");
    return FAILURE;
  }
  if (peer == nullptr || setup == nullptr) return kErrIllegal;
  if (port == ADEC_PORT_INDEX_OUT) {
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
  std::memcpy(d->portDef[port].format, peerDef.format, sizeof peerDef.format);
  COMP_PARAM_PORTEXTRADEFINITIONTYPE extra{peerPort, nullptr};
  if (peer->GetConfig != nullptr) peer->GetConfig(peer, COMP_IndexVendorPortExtraDefine, &extra);
  // Stays null if the peer has no description; AudioDecLibInit then fails and the channel can't
  // start.
  d->portInfo[ADEC_PORT_INDEX_IN] = static_cast<const AudioStreamInfo*>(extra.info);
  // When the two sides differ, this input port's choice wins and is written back to the peer
  // below.
  if (setup->supplier != d->supplier[port].supplier) {
    ALOGW("Low probability! use input portIndex[%d] buffer supplier[%d] as final!", static_cast<int>(port),
          static_cast<int>(d->supplier[port].supplier));
    setup->supplier = d->supplier[port].supplier;
  }
  if (peer->GetConfig != nullptr && peer->SetConfig != nullptr) {
    COMP_PARAM_BUFFERSUPPLIERTYPE ps{};
    ps.portIndex = peerPort;
    peer->GetConfig(peer, COMP_IndexParamCompBufferSupplier, &ps);
    ps.supplier = setup->supplier;
    peer->SetConfig(peer, COMP_IndexParamCompBufferSupplier, &ps);
  }
  // Set last, because the input thread and AudioDecLibInit act on this flag and need the peer's
  // description to be in place.
  tunnelled = true;
  return SUCCESS;
}

// The table is kept by pointer, so it must outlive the component. Its handlers are called from the
// worker thread, some while stateLock is held.
ERRORTYPE AudioDecSetCallbacks(COMP_HANDLETYPE h, COMP_CALLBACKTYPE* cb, void* app) {
  AudioDecData* d = data_of(h);
  if (d == nullptr || cb == nullptr || app == nullptr) return kErrIllegal;
  d->callbacks = cb;
  d->appData = app;
  return SUCCESS;
}

void input_deinit(AudioDecInputData* in) {
  if (in == nullptr || !in->made) return;
  // The thread must have ended before the queue and the conditions it sleeps on are destroyed.
  post(&in->queue, COMP_MessageStop);
  if (in->thread.joinable()) in->thread.join();
  message_destroy(&in->queue);
  pthread_cond_destroy(&in->stateCond);
  pthread_cond_destroy(&in->allBackCond);
  in->made = false;
}

ERRORTYPE AudioDecComponentDeInit(COMP_HANDLETYPE h) {
  AudioDecData* d = data_of(h);
  if (d == nullptr) return FAILURE;
  // The worker goes first, because it posts to the input thread's queue. With both threads joined,
  // nothing of the component uses the decoder any more and it can be destroyed.
  post(&d->queue, COMP_MessageStop);
  if (d->worker.joinable()) d->worker.join();
  input_deinit(d->input.get());
  {
    Lock lock(&d->outLock);
    const int idleCount = static_cast<int>(d->idle.size());
    // Nodes missing from the idle list are frames not fetched or not released. This is logged and
    // the teardown goes on.
    if (idleCount != d->nodeCount) {
      ALOGE("Fatal error! AudioDec frame_node number is not match[%d][%d]", idleCount, d->nodeCount);
    }
  }
  d->decoder.reset();
  std::unique_ptr<AudioDecData> owner(d);
  h->privateData = nullptr;
  return SUCCESS;
}

// Prepares the input side and starts its thread. Each failure undoes what was made so far and
// leaves d->input empty.
int input_init(AudioDecData* d) {
  std::unique_ptr<AudioDecInputData> in(new (std::nothrow) AudioDecInputData);
  if (in == nullptr) return -1;
  in->owner = d;
  if (BRX_CondInitMonotonic(&in->stateCond) != 0) {
    ALOGE("fatal error! input thread mStateCond init fail!");
    return -1;
  }
  if (BRX_CondInitMonotonic(&in->allBackCond) != 0) {
    ALOGE("fatal error! pthread cond init fail!");
    pthread_cond_destroy(&in->stateCond);
    return -1;
  }
  // The one packet node; it limits the upstream to one open offer at a time.
  in->idleAbs.emplace_back();
  if (message_create(&in->queue) != 0) {
    ALOGE("create input cmd queue error!");
    pthread_cond_destroy(&in->stateCond);
    pthread_cond_destroy(&in->allBackCond);
    return -1;
  }
  // Set before the thread is started, so that input_deinit in the failure path below really cleans
  // up.
  in->made = true;
  try {
    in->thread = std::thread(InputThread, in.get());
  } catch (...) {
    input_deinit(in.get());
    return -1;
  }
  // The running thread holds the raw pointer. Moving the unique_ptr does not move the object, so
  // that pointer stays valid.
  d->input = std::move(in);
  return 0;
}

}  // namespace

// Returns false for a payload type without a decoder format and leaves *format untouched.
bool AudioDecPayloadToCodecFormat(int32_t payload, int32_t* format) {
  switch (payload) {
    case 8: *format = AUDIO_CODEC_FORMAT_WAV_ALAW; return true;
    case PT_G711A: *format = AUDIO_CODEC_FORMAT_G711A; return true;
    case PT_G711U: *format = AUDIO_CODEC_FORMAT_G711U; return true;
    case PT_G726: *format = AUDIO_CODEC_FORMAT_G726; return true;
    case PT_AAC: *format = AUDIO_CODEC_FORMAT_MPEG_AAC_LC; return true;
    case PT_MP3: *format = AUDIO_CODEC_FORMAT_MP3; return true;
    case 49: *format = AUDIO_CODEC_FORMAT_WAV_MULAW; return true;
    default: return false;
  }
}

// Builds the channel in Loaded state and starts both threads. Until the release at the end the
// unique_ptr owns the data, so an early return frees it.
ERRORTYPE AudioDecComponentInit(COMP_HANDLETYPE h) {
  if (h == nullptr) return kErrIllegal;
  std::unique_ptr<AudioDecData> d(new (std::nothrow) AudioDecData);
  if (d == nullptr) {
    ALOGE("malloc pAudioDecData failed:%s\n", std::strerror(ENOMEM));
    return FAILURE;
  }
  d->self = h;
  for (int i = 0; i < kInitialNodes; ++i) {
    try {
      d->idle.emplace_back();
      ++d->nodeCount;
    } catch (const std::bad_alloc&) {
      ALOGE("fatal error! malloc fail[%s]!", std::strerror(ENOMEM));
      // Fewer nodes than planned are no failure, as output_frames makes more when needed.
      break;
    }
  }
  if (BRX_CondInitMonotonic(&d->frameReadyCond) != 0) {
    ALOGE("fatal error! pthread cond init fail!");
    return kErrNotReady;
  }
  if (BRX_CondInitMonotonic(&d->bsSpaceCond) != 0) {
    pthread_cond_destroy(&d->frameReadyCond);
    ALOGE("fatal error! pthread cond init fail!");
    return kErrNotReady;
  }
  if (BRX_CondInitMonotonic(&d->allFramesCond) != 0) {
    pthread_cond_destroy(&d->frameReadyCond);
    pthread_cond_destroy(&d->bsSpaceCond);
    ALOGE("fatal error! pthread cond init fail!");
    return kErrNotReady;
  }
  d->condsMade = true;
  for (uint32_t i = 0; i < kPortCount; ++i) {
    COMP_PARAM_PORTDEFINITIONTYPE& p = d->portDef[i];
    p.portIndex = i;
    p.direction = i == ADEC_PORT_INDEX_IN ? COMP_DirInput : COMP_DirOutput;
    p.portFlag = 1;
    p.domain = COMP_PortDomainAudio;
    if (i == ADEC_PORT_INDEX_IN) p.format[1] = PT_AAC;
    d->tunnel[i] = {i, nullptr, 0, COMP_TunnelTypeBase};
    d->supplier[i] = {i, i == ADEC_PORT_INDEX_IN ? 1u : 2u};
  }
  if (message_create(&d->queue) != 0) {
    ALOGE("create work cmd queue error!");
    return kErrNoMem;
  }
  d->queueMade = true;
  h->privateData = d.get();
  h->SendCommand = AudioDecSendCommand;
  h->GetConfig = AudioDecGetConfig;
  h->SetConfig = AudioDecSetConfig;
  h->GetState = AudioDecGetState;
  h->ComponentTunnelRequest = AudioDecComponentTunnelRequest;
  h->EmptyThisBuffer = AudioDecEmptyThisBuffer;
  h->FillThisBuffer = AudioDecFillThisBuffer;
  h->SetCallbacks = AudioDecSetCallbacks;
  h->ComponentDeInit = AudioDecComponentDeInit;
  // Must precede the worker, which uses d->input for every state change and when it stops.
  if (input_init(d.get()) != 0) {
    ALOGE("fatal error! AudioDec InputData init fail");
    // The data is freed on return, so the handle must not keep pointing to it.
    h->privateData = nullptr;
    return kErrNoMem;
  }
  try {
    d->worker = std::thread(ComponentThread, d.get());
  } catch (...) {
    // The input thread is already running and refers to this data, so it is stopped and joined
    // before the data is freed.
    input_deinit(d->input.get());
    h->privateData = nullptr;
    return kErrNoMem;
  }
  // From here the handle owns the data, until AudioDecComponentDeInit takes it back and frees it.
  d.release();
  return SUCCESS;
}
