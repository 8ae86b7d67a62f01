// Audio decoder of the middle layer: PCM ring, PCM time stamps and the
// post-processing of decoded frames; the bitstream calls forward to the
// decode library.
#include "adec_lib/AudioDecoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adec_lib/AudioDecRing.h"
#include "mpp/mpp_time.h"

// Moves decoded PCM from the decoding side to a consumer through a byte ring and a frame table
// that pcmMutex guards together. A decode pass requests space, decodes and post-processes into it,
// then commits the bytes, which records the frame with its time stamp. The consumer takes frames
// in order and hands them back, and only the hand-back frees ring space. A flush waits until the
// table is empty before it resets the ring. Bitstream calls go straight to the decode library
// without taking pcmMutex.
#define ADEC_MID_LOG(fmt, ...) \
  std::printf("(%s),line(%d) : " fmt "\n", "Quenzor Audio Middle Layer", __LINE__, ##__VA_ARGS__)

namespace {

constexpr int kPcmRingSize = 0x20000;

// Scope lock, so the early returns below also release pcmMutex.
struct PcmLock {
  explicit PcmLock(AudioDecoder* d) : m(&d->pcmMutex) { pthread_mutex_lock(m); }
  ~PcmLock() { pthread_mutex_unlock(m); }
  pthread_mutex_t* m;
};

uint8_t* buffer_end(const AudioDecoder* d) { return d->pcmStart + d->pcmSize; }

// Needs pcmSize and pcmFrames set, and pcmMutex held unless no other thread can reach the decoder
// yet, as during initialization.
void reset_pcm_l(AudioDecoder* d) {
  d->pcmRead = d->pcmWrite = d->pcmStart;
  d->pcmDataEnd = buffer_end(d);
  d->pcmFree = d->pcmSize;
  d->pcmValid = 0;
  d->pcmHanded = 0;
  audio_table_clear(d->pcmFrames);
}

// The 48000 Hz limit is inclusive: codec format 5 gives 2 at 48000, 12 for 8 channels at 192000
// and 10 for other layouts above 48000. Raw mode 2 overrides the codec format.
int raw_format_code(int codecFormat, int rawMode, int channels, int rate) {
  if (rawMode == 2) return 1;
  switch (codecFormat) {
    case 6: return rate <= 48000 ? 7 : 11;
    case 27: return 9;
    case 5: return rate <= 48000 ? 2 : (channels == 8 && rate == 192000 ? 12 : 10);
    default: return 1;
  }
}

// Keeps three copies of the format in step: the decoder's own, used for time arithmetic, the
// output information and the caller's stream description, which DecodeAudioStream compares with
// the next frame.
void store_format(AudioDecoder* d, AudioStreamInfo* s, int channels, int rate) {
  d->curChannels = channels;
  d->curSampleRate = rate;
  d->outInfo->nCurChannels = channels;
  d->outInfo->nCurSampleRate = rate;
  s->nChannelNum = channels;
  s->nSampleRate = rate;
}

}  // namespace

AudioDecoder* CreateAudioDecoder(void) {
  // Zeroed memory matters: DestroyAudioDecoder tests lib for null, and drainWait and the raw valid
  // flag must start at 0.
  auto* d = static_cast<AudioDecoder*>(std::calloc(1, sizeof(AudioDecoder)));
  if (d == nullptr) {
    ADEC_MID_LOG("malloc pAudioDecoder fail!");
    return nullptr;
  }
  if (pthread_mutex_init(&d->pcmMutex, nullptr) != 0) {
    ADEC_MID_LOG("mutex init fail!");
    std::free(d);
    return nullptr;
  }
  if (BRX_CondInitMonotonic(&d->drainCond) != 0) {
    ADEC_MID_LOG("cond init fail!");
    pthread_mutex_destroy(&d->pcmMutex);
    std::free(d);
    return nullptr;
  }
  return d;
}

// On failure, whatever was already created stays in the object for DestroyAudioDecoder to release.
// The out structure is borrowed and must outlive the decoder's use of it.
int InitializeAudioDecoder(AudioDecoder* d, AudioStreamInfo* stream, AudioDecOutputInfo* out) {
  if (d == nullptr || stream == nullptr || out == nullptr) return -1;
  d->outInfo = out;
  d->codecFormat = stream->eCodecFormat;
  d->lib = CreateAudioDecodeLib();
  if (d->lib == nullptr) {
    ADEC_MID_LOG("audio decode CreateAudioDecoder fail!");
    return -1;
  }
  if (InitializeAudioDecodeLib(d->lib, stream, out) != 0) {
    ADEC_MID_LOG("audio decode InitializeAudioDecoder fail!");
    return -1;
  }
  d->pcmStart = static_cast<uint8_t*>(std::malloc(kPcmRingSize));
  if (d->pcmStart == nullptr || audio_table_alloc(&d->pcmFrames) != 0) return -1;
  d->pcmSize = d->ringSize = kPcmRingSize;
  d->pcmLast = d->pcmStart + kPcmRingSize - 1;
  d->minSpace = AUDIO_DEC_PCM_MIN_SPACE;
  reset_pcm_l(d);
  // Forces the first PCM frame to publish its format even when it matches the stream description.
  d->formatPending = 1;
  return 0;
}

int SetAudioDecoderRawParam(AudioDecoder* d, void* owner, int raw) {
  if (d == nullptr) return -1;
  d->owner = owner;
  // Kept as the first of the six words that DecodeAudioStream later copies into the stream
  // description.
  d->raw[0] = raw;
  return SetAudiolibRawParam(d->lib, raw);
}

int RequestAudioBitstreamBuffer(AudioDecoder* d, int n, uint8_t** b0, int* l0, uint8_t** b1, int* l1,
                                uint32_t* token) {
  return d != nullptr ? ParseRequestAudioBitstreamBuffer(d->lib, n, b0, l0, b1, l1, token) : -1;
}

int UpdateAudioBitstreamData(AudioDecoder* d, int n, int64_t ts, uint32_t token) {
  return d != nullptr ? ParseUpdateAudioBitstreamData(d->lib, n, ts, token) : -1;
}

int QueryAudioBitstreamStatus(AudioDecoder* d, int* percent, int* frames) {
  return d != nullptr ? BitstreamQueryQuality(d->lib, percent, frames) : -1;
}

int GetAudioBitstreamDataSize(AudioDecoder* d) { return d != nullptr ? ParseAudioStreamDataSize(d->lib) : 0; }
int GetAudioBitstreamBufferSize(void) { return AUDIO_BS_RING_SIZE; }
int GetAudioBitstreamMaxFrameNum(void) { return AUDIO_FRAME_TABLE_SIZE; }

// Finds a contiguous stretch of minSpace bytes but reserves nothing: a second request before
// CommitAudioPcmData gives the same address. One decoded frame must fit in minSpace, as the commit
// does not check its length.
int RequestAudioPcmBuffer(AudioDecoder* d, uint8_t** out) {
  if (d == nullptr || d->pcmStart == nullptr || out == nullptr) return -1;
  PcmLock lock(d);
  if (d->pcmFrames->nCount >= AUDIO_FRAME_TABLE_SIZE) return -1;
  // A frame is never split across the ring's end, so a tail that is too short forces a wrap.
  if (d->pcmWrite + d->minSpace > d->pcmLast) {
    if (d->pcmFree <= d->minSpace) return -1;
    // With no valid data, a reset makes the whole ring usable again without giving up the tail.
    if (d->pcmValid == 0) {
      reset_pcm_l(d);
    } else {
      // The tail is given up until the reader has passed it.
      d->pcmDataEnd = d->pcmWrite;
      // The skipped tail leaves the free count here, and ReturnAudioPcmFrame adds it back when the
      // reader wraps. With 3000 bytes left behind the write position, pcmFree drops by 3000.
      d->pcmFree -= static_cast<int32_t>(buffer_end(d) - d->pcmWrite);
      d->pcmWrite = d->pcmStart;
    }
  }
  // Checked again because the free count may have just lost the tail; the write position then
  // stays at the start for the next attempt.
  if (d->pcmFree <= d->minSpace) return -1;
  *out = d->pcmWrite;
  return 0;
}

int DecodeAudioStream(AudioDecoder* d, AudioStreamInfo* s, uint8_t* pcm, int* len) {
  if (d == nullptr || s == nullptr || len == nullptr) return -1;
  const int ret = DecodeAudioFrame(d->lib, pcm, len);
  if (ret != 0) return ret;
  AudioDecOutputInfo* out = d->outInfo;
  int rate = out->nSampleRate;
  const int channels = out->nChannels;
  // Raw output leaves before the rate halving and muting below, so its bytes stay as the plug-in
  // wrote them. The descriptor is filled once, until a PCM format change clears its valid flag.
  if (out->nRawMode != 0) {
    if (d->raw[1] == 0) {
      const int bits = out->nBitsPerSample == 24 || out->nBitsPerSample == 32 ? out->nBitsPerSample : 16;
      d->raw[1] = 1;
      d->raw[2] = channels;
      d->raw[3] = rate;
      d->raw[4] = bits;
      d->raw[5] = raw_format_code(d->codecFormat, out->nRawMode, channels, rate);
      std::memcpy(s->nRawWords, d->raw, sizeof d->raw);
      store_format(d, s, channels, rate);
    }
    return 0;
  }
  int factor = 1;
  // Halves until the rate is at most 48000: 96000 gives factor 2, 192000 gives 48000 with factor
  // 4, and 48000 itself is untouched.
  while (rate > 48000) {
    rate /= 2;
    factor *= 2;
  }
  if (factor > 1 && channels > 0) {
    auto* samples = reinterpret_cast<int16_t*>(pcm);
    const int frames = *len / (channels * 2);
    int kept = 0;
    // Keeps one sample frame out of each factor, in place. At 96000 Hz stereo, 4608 bytes are 1152
    // frames, of which 576 stay, so the length becomes 2304. The first frame is copied onto
    // itself, hence memmove.
    for (int i = 0; i < frames; i += factor, ++kept) {
      std::memmove(samples + kept * channels, samples + i * channels, channels * sizeof(int16_t));
    }
    *len = kept * channels * 2;
  }
  if (channels != s->nChannelNum || rate != s->nSampleRate || d->formatPending != 0) {
    // Without a usable format the frame is refused, and the pending flag makes the next one try
    // again.
    if (channels == 0 || rate == 0) {
      d->formatPending = 1;
      return -1;
    }
    store_format(d, s, channels, rate);
    d->formatPending = 0;
    // Makes a later raw frame build its descriptor afresh.
    d->raw[1] = 0;
  }
  auto* samples = reinterpret_cast<int16_t*>(pcm);
  const int count = *len / 2;
  if (d->mute == 3) {
    std::memset(pcm, 0, *len);
  } else if (d->mute == 1 || d->mute == 2) {
    // In interleaved stereo, mode 1 starts at sample 0 and clears the left channel, mode 2 starts
    // at sample 1 and clears the right.
    for (int i = d->mute - 1; i < count; i += 2) samples[i] = 0;
  }
  return 0;
}

// Must follow a successful request and decode, with n the length after any rate halving.
int CommitAudioPcmData(AudioDecoder* d, int n) {
  if (d == nullptr || d->pcmStart == nullptr || n <= 0) return 0;
  const int bits = d->outInfo->nBitsPerSample;
  // Microseconds per byte, before dividing by samples per second: 1000000 over 4, 3 or 2 bytes per
  // sample.
  const int64_t scale = bits == 32 ? 250000 : bits == 24 ? 333333 : 500000;
  PcmLock lock(d);
  // Recorded before the stamp advances, so the entry carries the time of its first sample.
  audio_table_append(d->pcmFrames, d->pcmWrite, n, d->outInfo->nTimeStamp);
  d->pcmFree -= n;
  d->pcmValid += n;
  d->pcmWrite += n;
  const int64_t perSec = int64_t(d->curSampleRate) * d->curChannels;
  if (d->outInfo->nTimeStamp != AUDIO_NO_TIMESTAMP && perSec > 0) {
    // Predicts the next frame's time: 4096 bytes of 16-bit stereo at 48000 Hz add 4096 * 500000 /
    // 96000 = 21333 us.
    d->outInfo->nTimeStamp += int64_t(n) * scale / perSec;
  }
  return 0;
}

// Gives the time of the next frame to be handed out, or the running stamp when none is waiting. In
// passthrough it takes the reported position less the duration of the queued bytes, counted as
// 16-bit samples. Negative results become 0.
int64_t GetAudioPcmPts(AudioDecoder* d) {
  if (d == nullptr || d->curSampleRate == 0 || d->curChannels == 0) return 0;
  PcmLock lock(d);
  const int64_t perSec = int64_t(d->curSampleRate) * d->curChannels;
  int64_t pts;
  if (d->outInfo->nPassthrough != 0) {
    pts = int64_t(d->outInfo->nPositionMs) * 1000 - int64_t(d->pcmValid) * 500000 / perSec;
  } else if (d->pcmValid == 0 || d->pcmHanded >= d->pcmFrames->nCount) {
    pts = d->outInfo->nTimeStamp;
  } else {
    const AudioDecFrameEntry& e = d->pcmFrames->pEntries[d->pcmFrames->nPrefetch];
    pts = e.bTsValid != 0 ? e.nTimeStamp : AUDIO_NO_TIMESTAMP;
  }
  return pts < 0 ? 0 : pts;
}

int GetAudioPcmFrame(AudioDecoder* d, uint8_t** addr, int* len) {
  if (d == nullptr || d->pcmFrames == nullptr) return -1;
  PcmLock lock(d);
  AudioDecFrameTable* t = d->pcmFrames;
  if (d->pcmValid <= 0 || t->nCount == 0) return -1;
  // The distance from the read to the prefetch index must agree with pcmHanded; the modulo covers
  // index wrap and a full table with each entry out.
  const int handedByIndex = (t->nPrefetch - t->nRead + t->nCapacity) % t->nCapacity;
  if (d->pcmHanded > t->nCount || (d->pcmHanded % t->nCapacity) != handedByIndex) {
    ADEC_MID_LOG("fatal error! read_id[%d], prefechId[%d], writeId[%d], check code!", t->nRead, t->nPrefetch,
                 t->nWrite);
    return -1;
  }
  if (d->pcmHanded == t->nCount) return -1;  // every decoded frame is out
  const AudioDecFrameEntry& e = t->pEntries[t->nPrefetch];
  if (e.pData + e.nLength > d->pcmDataEnd) {
    // Handing it out would let the consumer read past the data.
    ADEC_MID_LOG("fatal error! dataindex[%d] address [%p] + [%d] > pcmEndPtr[%p], check code!", t->nPrefetch,
                 static_cast<void*>(e.pData), e.nLength, static_cast<void*>(d->pcmDataEnd));
    return -1;
  }
  *addr = e.pData;
  *len = e.nLength;
  t->nPrefetch = (t->nPrefetch + 1) % t->nCapacity;
  // The bytes stay valid in the ring until ReturnAudioPcmFrame gives them back.
  ++d->pcmHanded;
  return 0;
}

int ReturnAudioPcmFrame(AudioDecoder* d, int n) {
  if (d == nullptr || d->pcmFrames == nullptr || n <= 0) return -1;
  PcmLock lock(d);
  AudioDecFrameTable* t = d->pcmFrames;
  if (t->nCount > 0) {
    const AudioDecFrameEntry& e = t->pEntries[t->nRead];
    // A length that differs from the rest of the oldest frame is only logged; the bytes are still
    // returned, up to pcmValid.
    if (n != e.nLength - e.nConsumed) {
      ADEC_MID_LOG("fatal error, check code!buf[%p]size[%d->%d]pts[%lld]", static_cast<void*>(e.pData),
                   e.nLength, n, static_cast<long long>(e.nTimeStamp));
    }
  }
  if (n > d->pcmValid) n = d->pcmValid;
  d->pcmValid -= n;
  d->pcmFree += n;
  d->pcmRead += n;
  // The reader has passed the data before the wrap: it continues at the start, the skipped tail
  // becomes free again and the data end moves back to the buffer's end.
  if (d->pcmRead >= d->pcmDataEnd) {
    d->pcmRead = d->pcmStart + (d->pcmRead - d->pcmDataEnd);
    d->pcmFree += static_cast<int32_t>(buffer_end(d) - d->pcmDataEnd);
    d->pcmDataEnd = buffer_end(d);
  }
  const int before = t->nCount;
  audio_table_consume(t, n, int64_t(d->curSampleRate) * d->curChannels);
  // Counts only entries that left the table, so a partial return can leave the frame still handed
  // out.
  d->pcmHanded -= before - t->nCount;
  if (d->pcmHanded < 0) d->pcmHanded = 0;
  if (d->drainWait != 0 && t->nCount == 0) pthread_cond_signal(&d->drainCond);
  return 0;
}

int QueryAudioPcmStatus(AudioDecoder* d, int* percent, int* bytes) {
  if (d == nullptr) return -1;
  PcmLock lock(d);
  // An abandoned tail is not valid data, so a ring with no room left can report less than 100.
  if (percent != nullptr) *percent = d->pcmSize > 0 ? d->pcmValid * 100 / d->pcmSize : 0;
  if (bytes != nullptr) *bytes = d->pcmValid;
  return 0;
}

// Blocks until the consumer has taken and returned each queued frame, so it must not run on the
// thread that returns them. The wait releases pcmMutex, which lets ReturnAudioPcmFrame proceed and
// signal.
int FlushAudioDecoder(AudioDecoder* d, int64_t targetUs) {
  if (d == nullptr || d->pcmFrames == nullptr) return -1;
  {
    PcmLock lock(d);
    AudioDecFrameTable* t = d->pcmFrames;
    if (t->nCount != 0) {
      ADEC_MID_LOG("Be careful! OutputPcmBuf prefetchIdx[%d],wtIdx[%d],rdIdx[%d] are not same, need wait!",
                   t->nPrefetch, t->nWrite, t->nRead);
      d->drainWait = 1;
      while (t->nCount != 0) pthread_cond_wait(&d->drainCond, &d->pcmMutex);
      d->drainWait = 0;
      ADEC_MID_LOG("Be careful! OutputPcmBuf prefetchIdx[%d], wtIdx[%d], rdIdx[%d] same done?", t->nPrefetch,
                   t->nWrite, t->nRead);
    }
  }
  // Called after the scope above has released pcmMutex, so the library's work does not run under
  // the PCM lock.
  ParseBitstreamSeekSync(d->lib, 0, targetUs, d->formatPending);
  PcmLock lock(d);
  reset_pcm_l(d);
  d->flags &= ~2u;
  return 0;
}

// No other thread may still use the decoder, since its mutex and condition go first.
int DestroyAudioDecoder(AudioDecoder* d) {
  if (d == nullptr) return -1;
  pthread_cond_destroy(&d->drainCond);
  pthread_mutex_destroy(&d->pcmMutex);
  if (d->lib != nullptr) DestroyAudioDecodeLib(d->lib);
  audio_table_free(&d->pcmFrames);
  std::free(d->pcmStart);
  std::free(d);
  return 0;
}
