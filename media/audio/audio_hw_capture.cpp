// Capture thread of the audio device layer: reads the microphone one period
// at a time, pairs it with a period of the echo reference, runs echo
// cancellation, noise suppression and the gain stage, and hands the period
// to every audio input channel of the device.
#define AUDIO_LOG_SOURCE "audio_hw"
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <vector>

#include "alsa_log.h"
#include "audio_hw_internal.h"
#include "board/path.h"
#include "mpp/mpp_time.h"

using namespace apm_adapter;

namespace {

// Samples per round of library calls: the canceller gets 160 at a time, the separate suppressor
// stage 320, which it splits into two bands of 160.
constexpr int kAecFrame = 160;
constexpr int kNsBlock = 320;
constexpr const char* kPrimingFile = "/usr/res/sounds/aec_init_ref_8k_16bit.pcm";
// The priming recording is a few seconds long; anything far larger is not
// the file delivered with the device and is read only up to this size.
constexpr off_t kPrimingMaxBytes = 1024 * 1024;

long long wall_us() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// "ai_cap0", "ai_ref0": the device's capture threads as ps and gdb show them.
void name_thread(const char* role, int dev) {
  // Linux limits a thread name to 16 bytes including the terminator and refuses a longer one, so
  // snprintf cuts it to fit.
  char name[16];
  snprintf(name, sizeof(name), "%s%d", role, dev);
  pthread_setname_np(pthread_self(), name);
}

// Must pick the same record as ref_config in audio_hw.cpp, where enabling the device opened the
// reference PCM.
PCM_CONFIG_S* ref_pcm(AI_DEVICE_S* ai) {
  return &audioHw_Device((ai->devId + 1) % AIO_DEV_MAX)->ai.pcmConfig;
}

bool create_aec(AI_DEVICE_S* ai) {
  void* inst = nullptr;
  if (WebRtcAec_Create(&inst) != 0 || inst == nullptr) {
    ALOGE("aec_instance_create_fail:%d", -1);
    return false;
  }
  const int rate = static_cast<int>(ai->pcmConfig.rate);
  if (WebRtcAec_Init(inst, rate, rate) != 0) ALOGE("aec_init_failed:%d", rate);
  AecConfig cfg{kAecNlpAggressive, 0, 0, 0};
  if (WebRtcAec_set_config(inst, cfg) != 0) ALOGE("aec_cfg_failed:%d", -1);
  // With both stages on, the canceller's instance suppresses the noise too
  // (after the echo, as the stages run): the library's per-frame work is
  // done once, not twice. A failure leaves the separate suppressor stage.
  ai->nsInAec = ai->attr.mAnsEnable != 0 && WebRtcAec_EnableNs(inst, ai->attr.mAnsPolicy) == 0;
  ai->aecInst = inst;
  return true;
}

// Feeds the canceller a known recording so that it starts converged.
void init_webrtc_aec(AI_DEVICE_S* ai) {
  // An early return before create_aec leaves aecInst null. Capture still goes on:
  // audioHw_AI_AecProcess then creates an unprimed instance on the first period it handles.
  const std::string path = board_path(kPrimingFile);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    ALOGE("get %s file stat fail.\n", kPrimingFile);
    return;
  }
  off_t size = st.st_size;
  if (size > kPrimingMaxBytes) size = kPrimingMaxBytes;
  std::vector<int16_t> data;
  try {
    // The extra sample makes room for an odd byte count: 5 bytes need 5 / 2 + 1 = 3 samples.
    data.assign(static_cast<size_t>(size) / 2 + 1, 0);
  } catch (const std::bad_alloc&) {
    ALOGE("malloc fail.\n");
    return;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ALOGE("Open %s file failure\n", kPrimingFile);
    return;
  }
  auto* bytes = reinterpret_cast<uint8_t*>(data.data());
  off_t total = 0;
  // read may return less than asked, so it is repeated until size is reached. An interrupted call
  // is retried; end of file or another error ends the loop, and the part read so far is used.
  while (total < size) {
    ssize_t n = read(fd, bytes + total, static_cast<size_t>(size - total));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += n;
  }
  close(fd);
  if (total != size) ALOGE("read file fail. ret:%d size:%d\n", int(total), int(size));
  if (!create_aec(ai)) return;
  const size_t samples = static_cast<size_t>(total) / 2;
  std::vector<int16_t> nearFrame(kAecFrame, 0), farFrame(kAecFrame, 0), out(kAecFrame);
  for (int pass = 0; pass < 3; ++pass) {
    // The comparison is strict, so the last frame is left out even when it is full: 480 samples
    // give frames at 0 and 160, and at 320 the test 160 > 160 ends the pass. The values are
    // unsigned, but pos advances only while more than a frame is left, so the difference cannot
    // wrap.
    for (size_t pos = 0; samples - pos > kAecFrame && pos < samples; pos += kAecFrame) {
      // The near signal is the far signal of one frame earlier, so the canceller hears a pure echo
      // delayed by 160 samples. The output is thrown away; what counts is the adaptation kept
      // inside the instance.
      nearFrame = farFrame;
      std::memcpy(farFrame.data(), data.data() + pos, kAecFrame * sizeof(int16_t));
      int r = WebRtcAec_BufferFarend(ai->aecInst, farFrame.data(), kAecFrame);
      if (r != 0) ALOGE("aec_insert_far_data_failed:%d-%d", r, WebRtcAec_get_error_code(ai->aecInst));
      r = WebRtcAec_Process(ai->aecInst, nearFrame.data(), nullptr, out.data(), nullptr, kAecFrame, 0, 0);
      if (r != 0) ALOGE("aec_process_failed:%d-%d", r, WebRtcAec_get_error_code(ai->aecInst));
    }
  }
}

// Appends `len` bytes when they fit; false otherwise.
bool append(StageBuf* b, const uint8_t* src, int len) {
  if (b->fill + len > b->size) return false;
  std::memcpy(b->data.get() + b->fill, src, static_cast<size_t>(len));
  b->fill += len;
  return true;
}

// Moves the unconsumed rest of a buffer to its front.
void compact(StageBuf* b, int consumed) {
  if (consumed > 0 && b->fill > 0) {
    // fill already excludes the consumed bytes, so it is the length of the rest that starts at
    // consumed. The two ranges can overlap, hence memmove.
    std::memmove(b->data.get(), b->data.get() + consumed, static_cast<size_t>(b->fill));
  }
}

// Releases one period from a stage's output buffer into the capture buffer.
bool release_period(AI_DEVICE_S* ai, StageBuf* out, const char* sizeMsg, const char* movMsg) {
  const int want = static_cast<int>(ai->pcmConfig.periodFrames) * 2;
  const int l = ai->pcmConfig.chunkBytes;
  // Not enough output yet: the buffer is left as it is, and nothing is delivered for this period.
  if (out->fill < want) return false;
  std::memcpy(ai->capBuf.data.get(), out->data.get(), static_cast<size_t>(want));
  out->fill -= want;
  if (want != l) log_printf(AUDIO_LOG_SOURCE, __func__, __LINE__, 2, sizeMsg, want, l);
  if (out->fill > want) {
    log_printf(AUDIO_LOG_SOURCE, __func__, __LINE__, 2, movMsg, out->fill, want);
  } else if (out->fill > 0) {
    std::memmove(out->data.get(), out->data.get() + want, static_cast<size_t>(out->fill));
  }
  return true;
}

// Queues a period of microphone and reference, cancels in 160-sample frames and puts a period of
// the result back into capBuf. On false this period must not be delivered. With 1024-sample
// periods the first call turns 6 * 160 = 960 samples into output, which is less than a period, and
// returns false. The second call adds another 960, releases 1024 and keeps 896.
bool audioHw_AI_AecProcess(AI_DEVICE_S* ai) {
  const PCM_CONFIG_S& cfg = ai->pcmConfig;
  if (cfg.channels != 1) {
    ALOGE("aec_invalid_chl_number:%d", cfg.channels);
    return false;
  }
  if (ai->aecInst == nullptr) {
    ALOGE("aec_to_init:%d-%d", cfg.rate, cfg.aecDelay);
    if (!create_aec(ai)) return false;
  }
  const int l = cfg.chunkBytes, p = cfg.chunkBytes;
  // Samples the library does not write come out as silence and not as remains of the previous
  // call.
  std::memset(ai->aecOutTmp.data.get(), 0, static_cast<size_t>(ai->aecOutTmp.size));
  if (!append(&ai->aecNear, ai->capBuf.data.get(), l)) {
    ALOGE("fatal_err_near_buff_over_flow:%d-%d-%d-%d", ai->aecNear.fill, ai->aecNear.size, l, p);
  }
  if (!append(&ai->aecRef, ai->refBuf.data.get(), l)) {
    ALOGE("fatal_err_ref_buff_over_flow:%d-%d-%d-%d", ai->aecRef.fill, ai->aecRef.size, l, p);
  }
  const int16_t delay = static_cast<int16_t>(cfg.aecDelay);
  int consumed = 0;
  auto* nearS = reinterpret_cast<int16_t*>(ai->aecNear.data.get());
  auto* refS = reinterpret_cast<int16_t*>(ai->aecRef.data.get());
  auto* outS = reinterpret_cast<int16_t*>(ai->aecOutTmp.data.get());
  // Both queues must hold a full frame, which keeps microphone and reference in step. The far
  // frame goes in before the near one, so that the canceller knows the source when it processes
  // the echo.
  while (std::min(ai->aecNear.fill, ai->aecRef.fill) >= kAecFrame * 2) {
    const int at = consumed / 2;
    int r = WebRtcAec_BufferFarend(ai->aecInst, refS + at, kAecFrame);
    if (r != 0) ALOGE("aec_insert_far_data_failed:%d-%d", r, WebRtcAec_get_error_code(ai->aecInst));
    r = WebRtcAec_Process(ai->aecInst, nearS + at, nullptr, outS + at, nullptr, kAecFrame, delay, 0);
    if (r != 0) ALOGE("aec_process_failed:%d-%d", r, WebRtcAec_get_error_code(ai->aecInst));
    ai->aecNear.fill -= kAecFrame * 2;
    ai->aecRef.fill -= kAecFrame * 2;
    consumed += kAecFrame * 2;
  }
  if (ai->aecNear.fill > consumed || ai->aecRef.fill > consumed) {
    ALOGE("aec_fatal_err_buff_left:%d-%d-%d-%d", consumed, ai->aecNear.fill, consumed, ai->aecRef.fill);
  }
  compact(&ai->aecNear, consumed);
  compact(&ai->aecRef, consumed);
  if (!append(&ai->aecOut, ai->aecOutTmp.data.get(), consumed)) {
    ALOGE("aec_fatal_err_out_buff_over_flow:%d-%d-%d", consumed, ai->aecOut.fill, ai->aecOut.size);
  }
  ai->aecOutReady = release_period(ai, &ai->aecOut, "aec_fatal_error:%d-%d",
                                   "aec_fatal_err_out_buff_data_mov:%d-%d");
  return ai->aecOutReady;
}

bool audioHw_AI_AnsProcess(AI_DEVICE_S* ai) {
  const PCM_CONFIG_S& cfg = ai->pcmConfig;
  if (cfg.channels != 1) {
    ALOGE("ans_invalid_chl_number:%d", cfg.channels);
    return false;
  }
  if (ai->nsInst == nullptr) {
    ALOGE("aec_ans_to_init:%d", cfg.rate);
    NsHandle* ns = nullptr;
    if (WebRtcNs_Create(&ns) != 0 || ns == nullptr) {
      ALOGE("aec_ans_instance_create_fail:%d", -1);
      return false;
    }
    if (WebRtcNs_Init(ns, cfg.rate) != 0) ALOGE("aec_ans_init_failed:%d", cfg.rate);
    if (WebRtcNs_set_policy(ns, ai->attr.mAnsPolicy) != 0) ALOGE("aec_ans_cfg_failed");
    // The filter memories carry over from block to block, so they are cleared only when a new
    // instance starts.
    std::memset(ai->qmfState, 0, sizeof(ai->qmfState));
    ai->nsInst = ns;
  }
  const int l = cfg.chunkBytes, p = cfg.chunkBytes;
  std::memset(ai->nsOutTmp.data.get(), 0, static_cast<size_t>(ai->nsOutTmp.size));
  if (!append(&ai->nsIn, ai->capBuf.data.get(), l)) {
    ALOGE("fatal_err_in_buff_over_flow:%d-%d-%d-%d", ai->nsIn.fill, ai->nsIn.size, l, p);
  }
  int16_t low[kNsBlock / 2] = {}, high[kNsBlock / 2] = {}, outLow[kNsBlock / 2] = {},
          outHigh[kNsBlock / 2] = {};
  auto* in = reinterpret_cast<int16_t*>(ai->nsIn.data.get());
  auto* out = reinterpret_cast<int16_t*>(ai->nsOutTmp.data.get());
  int consumed = 0;
  while (ai->nsIn.fill >= kNsBlock * 2) {
    const int at = consumed / 2;
    // Splits 320 samples into a low and a high band of 160 each, which are cleaned and joined
    // again below. qmfState 0 and 1 belong to the split, 2 and 3 to the join, and they must not be
    // swapped.
    WebRtcSpl_AnalysisQMF(in + at, kNsBlock, low, high, ai->qmfState[0], ai->qmfState[1]);
    // If suppression fails, the join is skipped and the block stays silent from the memset above.
    if (WebRtcNs_Process(ai->nsInst, low, high, outLow, outHigh) == 0) {
      WebRtcSpl_SynthesisQMF(outLow, outHigh, kNsBlock / 2, out + at, ai->qmfState[2], ai->qmfState[3]);
    }
    ai->nsIn.fill -= kNsBlock * 2;
    consumed += kNsBlock * 2;
  }
  if (ai->nsIn.fill > consumed) {
    ALOGE("ans_fatal_err_buff_left:%d-%d-%d-%d", consumed, ai->nsIn.fill, consumed, ai->nsIn.fill);
  }
  compact(&ai->nsIn, consumed);
  if (!append(&ai->nsOut, ai->nsOutTmp.data.get(), consumed)) {
    ALOGE("ans_fatal_err_out_buff_over_flow:%d-%d-%d", consumed, ai->nsOut.fill, ai->nsOut.size);
  }
  ai->nsOutReady = release_period(ai, &ai->nsOut, "ans_fatal_error:%d-%d",
                                  "ans_fatal_err_out_buff_data_mov:%d-%d");
  return ai->nsOutReady;
}

// Reference reader: reads one reference period, started together with the
// main read so both cards begin on the same period. Stops on the run flag:
// it waits for the period in short steps rather than in a read that a card
// delivering nothing would never end, so disable can always join it.
void audioHw_AI_CapLoopThread(AI_DEVICE_S* ai) {
  name_thread("ai_ref", ai->devId);
  PCM_CONFIG_S* ref = ref_pcm(ai);
  while (!ai->refReady.load(std::memory_order_acquire) && ai->run.load()) {
    if (alsaWaitPcm(ref, 20) == 0) continue;  // not yet: look at the flag again
    int r = alsaReadPcm(ref, ai->refBuf.data.get());
    if (r == static_cast<int>(ref->periodFrames)) {
      // This release store pairs with the acquire loads in the capture thread: once that thread
      // sees the flag, it also sees the complete period in refBuf.
      ai->refReady.store(true, std::memory_order_release);
      return;
    }
    ALOGE("fatal error! daudio0_fail to read pcm %d bytes-%d", ref->chunkBytes, ai->state);
    sleep_ms(2);
  }
}

void join_reader(AI_DEVICE_S* ai) {
  if (ai->refThread.joinable()) ai->refThread.join();
}

// The caller holds the channel list lock. frame and header live on this stack and mpAddr points at
// capBuf, which the next read overwrites, so a component has to take what it needs during
// EmptyThisBuffer.
void deliver(AI_DEVICE_S* ai, uint64_t pts) {
  for (AudioListHead* p = ai->chnList.next; p != &ai->chnList; p = p->next) {
    auto* chn = reinterpret_cast<AI_CHANNEL_S*>(reinterpret_cast<char*>(p) - offsetof(AI_CHANNEL_S, mList));
    AUDIO_FRAME_S frame{};
    frame.mBitWidth = ai->attr.mBitWidth;
    frame.mSoundMode = ai->attr.mSoundMode;
    frame.mpAddr = ai->capBuf.data.get();
    frame.mLen = static_cast<uint32_t>(ai->pcmConfig.chunkBytes);
    frame.mCapturePts = pts;
    COMP_BUFFERHEADERTYPE header{};
    header.tunnelBuffer = &frame;
    header.outputPortIndex = 0;
    if (chn->mpComp != nullptr && chn->mpComp->EmptyThisBuffer != nullptr) {
      chn->mpComp->EmptyThisBuffer(chn->mpComp, &header);
    }
  }
}

}  // namespace

// Must run after the capture thread has ended. A pointer is cleared only when the library reports
// success, and a null pointer makes the next run create a new instance.
void audioHw_AI_FreeStages(AI_DEVICE_S* ai) {
  if (ai->aecInst != nullptr) {
    if (WebRtcAec_Free(ai->aecInst) == 0) {
      ALOGE("aec_released");
      ai->aecInst = nullptr;
      ai->nsInAec = false;
    } else {
      ALOGE("aec_free_failed");
    }
  }
  if (ai->nsInst != nullptr) {
    if (WebRtcNs_Free(ai->nsInst) == 0) {
      ALOGE("aec_ans_released");
      ai->nsInst = nullptr;
    } else {
      ALOGE("aec_ans_release_failed");
    }
  }
  ai->aecOutReady = ai->nsOutReady = false;
}

void audioHw_AI_CapThread(AI_DEVICE_S* ai) {
  name_thread("ai_cap", ai->devId);
  const bool aec = ai->attr.mAecEnable != 0;
  PCM_CONFIG_S* cfg = &ai->pcmConfig;
  if (aec) {
    if (ai->aecInst == nullptr) init_webrtc_aec(ai);
    // Marks that the next reference period comes from the reader thread and not from a read in
    // this loop.
    ai->readerPending = true;
  }
  while (ai->run.load()) {
    if (aec && !ai->refReady.load(std::memory_order_acquire)) {
      ALOGE("aec_to_start_second_cap:%lld", wall_us());
      // Assigning to a std::thread that is still joinable terminates the program, so an earlier
      // reader is joined first.
      join_reader(ai);
      ai->refThread = std::thread(audioHw_AI_CapLoopThread, ai);
    }
    int r = alsaReadPcm(cfg, ai->capBuf.data.get());
    if (r != static_cast<int>(cfg->periodFrames)) {
      if (r == -EPIPE && aec) {
        ai->readerPending = true;
        ALOGE("aec_xrun_happended:%lld", wall_us());
        // The reader of this turn may still be running: let it finish
        // before the flag is cleared for the next pair.
        join_reader(ai);
        // After an overrun the microphone has lost audio and no longer lines up with the
        // reference. The clear flag makes the next turn start both anew.
        ai->refReady.store(false);
        sleep_ms(10);
      }
      ALOGE("aec_fatal error! fail to read pcm %d bytes-%d-%x", cfg->chunkBytes, ai->state, r);
      sleep_ms(10);
      continue;
    }
    // Taken right after the read, so it marks the end of the period; the channels get it minus the
    // period length.
    const uint64_t t = static_cast<uint64_t>(BRX_GetMonotonicTimeUs());
    if (aec) {
      while (!ai->refReady.load(std::memory_order_acquire) && ai->run.load()) sleep_ms(2);
      if (!ai->run.load()) break;
      // The first reference period is already in refBuf, put there by the reader. Later ones are
      // read here directly, one for each microphone period.
      if (ai->readerPending) {
        ai->readerPending = false;
        join_reader(ai);
      } else {
        PCM_CONFIG_S* ref = ref_pcm(ai);
        int rr = alsaReadPcm(ref, ai->refBuf.data.get());
        if (rr != static_cast<int>(ref->periodFrames)) {
          if (rr == -EPIPE) {
            ALOGE("aec_daudio0_xrun_happended:%lld", wall_us());
            // Lost reference audio breaks the pairing as well, so this microphone period is
            // dropped and a new reader is started.
            ai->refReady.store(false);
            ai->readerPending = true;
            sleep_ms(10);
          }
          ALOGE("aec_fatal error! daudio0_fail to read pcm %d bytes-%d-%x", ref->chunkBytes, ai->state, rr);
          sleep_ms(2);
          continue;
        }
      }
    }
    audioHw_AI_LockChnList(ai->devId);
    // Without a channel the stages are skipped and nothing gathers in their queues. The PCMs are
    // still read, which keeps them from filling up.
    bool keep = ai->chnList.next != &ai->chnList;
    if (keep && aec) keep = audioHw_AI_AecProcess(ai);
    if (keep && ai->attr.mAnsEnable && !(aec && ai->nsInAec)) keep = audioHw_AI_AnsProcess(ai);
    if (keep && ai->attr.mGainEnable) {
      AUDIO_GAIN_STAGE_S* g = &ai->attr.mGainStage;
      if (!ai->gainInited) {
        ALOGE("agc_to_init:%f-%d-%d-%d", static_cast<double>(g->mRefLevel), g->mChnNum, g->mFrameSamples, g->mLevel);
        aiAgcInit(g, g->mFrameSamples, g->mSampleBytes, g->mLevel, g->mRefLevel, g->mChnNum);
        ai->gainInited = true;
      }
      const int samples = cfg->chunkBytes / 2;
      aiAgcProcess(g, reinterpret_cast<int16_t*>(ai->capBuf.data.get()),
                   reinterpret_cast<int16_t*>(ai->gainOut.data.get()), samples);
      // The gain stage writes to its own buffer, and the copy keeps capBuf the one place deliver
      // reads from.
      std::memcpy(ai->capBuf.data.get(), ai->gainOut.data.get(), static_cast<size_t>(cfg->chunkBytes));
    }
    if (keep) {
      // Computed in whole milliseconds: 1024 frames at 16000 Hz give 64 ms or 64000 us, while at
      // 44100 Hz the 23.2 ms become 23000 us.
      const uint64_t period_us = static_cast<uint64_t>(cfg->periodFrames) * 1000 / cfg->rate * 1000;
      deliver(ai, t - period_us);
    }
    audioHw_AI_UnlockChnList(ai->devId);
  }
  ALOGE("AI_CapThread exit!");
  // The reader uses the reference PCM and refBuf, which ai_stop releases once this thread is
  // joined, so the reader has to end first.
  join_reader(ai);
}
