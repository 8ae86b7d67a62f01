// Audio encoder library front end: the PCM ring, the output FIFO of
// 4096-byte slots, the codec chosen by type, and the handle's operations.
#include "aenc_lib/AudioEncLib.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "aenc_lib/AudioEncCodec.h"
#include "aenc_lib/AudioEncLibTesting.h"

// Carries PCM from a byte ring through one codec into a circular FIFO of fixed-size slots.
// WriteAudioEncPcm fills the ring, AudioEncPro has the codec turn waiting PCM into a frame in the
// next slot, GetAudioEncBuf lends stored frames out without copying, and ReleaseAudioEncBuf takes
// them back in the same order. The ring and the FIFO have separate locks, and encoding runs
// outside the FIFO lock, so frames can be fetched and released meanwhile. AudioEncInit must
// succeed on a created handle before the other operations do useful work.
struct AudioEncFrameEntry {
  uint8_t* buf;
  int size;
  uint32_t pts;
};

// Everything behind one handle. Going round the FIFO, readIdx is the oldest frame not yet
// released, prefetchIdx the next one to hand out and writeIdx the slot to encode into. Frames from
// readIdx up to prefetchIdx are with the caller, and those from there up to writeIdx are waiting.
struct AudioEncData {
  AudioEncCodec* codec = nullptr;
  PcmManager ring;
  AudioEncCodecConfig codecConfig{};
  AudioEncCodecState codecState{};
  AudioEncFrameEntry* entries = nullptr;
  uint8_t* slotMemory = nullptr;  // entryCount x 4096 bytes
  int entryCount = 0;
  int writeIdx = 0;
  int readIdx = 0;
  int prefetchIdx = 0;
  int emptyCount = 0;
  std::mutex fifoLock;
  std::mutex ringLock;
  const AudioEncCodecDesc* desc = nullptr;
};

namespace {

constexpr int kDefaultRingBytes = 65536;
constexpr int kDefaultFrames = 64;

// Allocations left until one is made to fail; 0 means none will be.
std::atomic<int> g_fail_countdown{0};

const AudioEncCodecDesc* const kCodecs[] = {&kPcmCodecDesc, &kG711aCodecDesc, &kG711uCodecDesc,
                                            &kG726CodecDesc};

const AudioEncCodecDesc* codec_desc(int type) {
  for (const AudioEncCodecDesc* d : kCodecs) {
    if (d->type == type) return d;
  }
  return nullptr;
}

// Accepts types by number alone, including ones without an entry in kCodecs; codec_desc decides
// whether a codec can really be made.
bool type_known(int type) { return type == AUDIO_ENC_TYPE_AAC || (type >= 2 && type <= 6); }

// Frees what AudioEncInit built (any part may be missing).
void free_data(AudioEncData* d) {
  if (d == nullptr) return;
  if (d->codec != nullptr) {
    // The codec goes first because its Exit still reads the state record inside d. It also runs
    // after a failed Init, so Exit has to cope with a missing private record.
    if (d->codec->Exit != nullptr) d->codec->Exit(d->codec);
    if (d->desc != nullptr && d->desc->OnDestroy != nullptr) d->desc->OnDestroy();
    aenc_free(d->codec);
  }
  aenc_free(d->ring.buf);
  aenc_free(d->slotMemory);
  aenc_free(d->entries);
  // The object was built by placement new in aenc_calloc memory, so its destructor is called by
  // hand before the memory is freed.
  d->~AudioEncData();
  aenc_free(d);
}

AudioEncData* data_of(AudioEncoder* enc) { return enc != nullptr ? enc->audioEncData : nullptr; }

}  // namespace

void AudioEncTestFailAllocation(int n) { g_fail_countdown.store(n < 0 ? 0 : n); }

void* aenc_calloc(size_t count, size_t size) {
  int left = g_fail_countdown.load();
  // Takes one off the countdown atomically; on success left keeps the value from before the
  // decrement. With a countdown of 3, two allocations go through, the third sees 1 and fails, and
  // later ones work again.
  while (left > 0 && !g_fail_countdown.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) return nullptr;
  return std::calloc(count, size);
}

void aenc_free(void* p) { std::free(p); }

int aenc_frame_bytes(const AudioEncCodecConfig* cfg) {
  return AUDIO_ENC_FRAME_SAMPLES * cfg->channels * (cfg->bitsPerSample / 8);
}

uint32_t aenc_frame_pts(uint32_t frameIndex, int32_t sampleRate) {
  // Computed from the frame index rather than summed, so rounding does not build up: at 44100 Hz
  // frame 1 is at 23 ms and frame 3 at 69 ms (69.66 truncated).
  return static_cast<uint32_t>(static_cast<double>(frameIndex) * AUDIO_ENC_FRAME_SAMPLES * 1000.0 /
                               sampleRate);
}

bool aenc_plain_format_ok(int32_t channels, int32_t bitsPerSample) {
  const bool bitsOk = bitsPerSample == 8 || bitsPerSample == 16 || bitsPerSample == 24 ||
                      bitsPerSample == 32;
  return bitsOk && channels >= 1 && channels <= 6;
}

int AudioEncCheckConfig(const AudioEncConfig* cfg) {
  if (cfg == nullptr || !type_known(cfg->type)) return -1;
  const AudioEncCodecDesc* desc = codec_desc(cfg->type);
  if (desc == nullptr) return -1;
  // Every time stamp divides by the rate and every frame size multiplies
  // by the channel count.
  if (cfg->sampleRate <= 0 || cfg->channels <= 0) return -1;
  return desc->Accepts != nullptr ? desc->Accepts(cfg) : 0;
}

AudioEncoder* CreateAudioEncoder(void) {
  // Zeroed memory leaves audioEncData NULL, which is how the operations recognise a handle that
  // has not been initialised.
  auto* enc = static_cast<AudioEncoder*>(aenc_calloc(1, sizeof(AudioEncoder)));
  if (enc == nullptr) AENC_LIB_LOG("create audio encoder failed");
  return enc;
}

int AudioEncInit(AudioEncoder* enc, const AudioEncConfig* cfg) {
  if (enc == nullptr || cfg == nullptr) return -1;
  if (!type_known(cfg->type)) {
    AENC_LIB_LOG("cannot support sudio encode type(%d)", cfg->type);
    return -1;
  }
  void* raw = aenc_calloc(1, sizeof(AudioEncData));
  if (raw == nullptr) {
    AENC_LIB_LOG("malloc audioEncData fail");
    return -1;
  }
  AudioEncData* d = new (raw) AudioEncData;
  // Clearing the pointer after the release keeps a later DestroyAudioEncoder from freeing the same
  // data twice.
  auto fail = [enc, d] {
    free_data(d);
    enc->audioEncData = nullptr;
    return -1;
  };
  enc->audioEncData = d;

  d->entryCount = cfg->frameCount > 0 ? cfg->frameCount : kDefaultFrames;
  d->entries = static_cast<AudioEncFrameEntry*>(aenc_calloc(d->entryCount, sizeof(AudioEncFrameEntry)));
  if (d->entries == nullptr) {
    AENC_LIB_LOG("fatal error! malloc fail!");
    return fail();
  }
  d->slotMemory = static_cast<uint8_t*>(aenc_calloc(d->entryCount, AUDIO_ENC_SLOT_BYTES));
  if (d->slotMemory == nullptr) {
    AENC_LIB_LOG("AudioEncInit: malloc out buffer failed");
    return fail();
  }
  for (int i = 0; i < d->entryCount; ++i) {
    // The index is widened first so that the byte offset is not computed in int.
    d->entries[i].buf = d->slotMemory + static_cast<size_t>(i) * AUDIO_ENC_SLOT_BYTES;
  }
  d->emptyCount = d->entryCount;

  d->ring.size = cfg->pcmBufSize > 0 ? cfg->pcmBufSize : kDefaultRingBytes;
  d->ring.buf = static_cast<uint8_t*>(aenc_calloc(d->ring.size, 1));
  if (d->ring.buf == nullptr) {
    AENC_LIB_LOG("AudioEncInit: malloc PcmManager failed");
    return fail();
  }
  d->ring.freeSize = d->ring.size;
  // Codecs see only the ring, so it carries a pointer to the lock that guards it.
  d->ring.lock = &d->ringLock;

  d->codecConfig = AudioEncCodecConfig{cfg->sampleRate, cfg->channels,  cfg->bitRate, cfg->bitsPerSample,
                                       cfg->sampleRate2, cfg->channels2, cfg->framing};

  // A codec that is not built, or whose frames could not fit a slot, is
  // refused here rather than left to write past its slot later.
  const AudioEncCodecDesc* desc = codec_desc(cfg->type);
  if (desc == nullptr || AudioEncCheckConfig(cfg) != 0) {
    AENC_LIB_LOG("AudioEncInit: EncInit failed");
    return fail();
  }
  d->codec = static_cast<AudioEncCodec*>(aenc_calloc(1, sizeof(AudioEncCodec)));
  if (d->codec == nullptr) {
    AENC_LIB_LOG("AudioEncInit: EncInit failed");
    return fail();
  }
  // Set only once the codec object exists, so that free_data pairs each creation message with its
  // matching exit message.
  d->desc = desc;
  if (desc->OnCreate != nullptr) desc->OnCreate();
  d->codec->ring = &d->ring;
  d->codec->config = &d->codecConfig;
  d->codec->state = &d->codecState;
  d->codec->Init = desc->Init;
  d->codec->FrameEnc = desc->FrameEnc;
  // Filled in before Init is called, so that free_data can clean up through Exit if Init fails.
  d->codec->Exit = desc->Exit;
  // A codec that could not set itself up would run on missing buffers.
  if (d->codec->Init(d->codec) != 0) {
    AENC_LIB_LOG("AudioEncInit: EncInit failed");
    return fail();
  }

  enc->WriteAudioEncPcm = WriteAudioEncPcm;
  enc->AudioEncPro = AudioEncPro;
  enc->GetAudioEncBuf = GetAudioEncBuf;
  enc->ReleaseAudioEncBuf = ReleaseAudioEncBuf;
  enc->GetAudioEncPcmDataSize = GetAudioEncPcmDataSize;
  enc->GetAudioEncPcmBufSize = GetAudioEncPcmBufSize;
  enc->GetAudioEncEmptyFrameNum = GetAudioEncEmptyFrameNum;
  enc->GetAudioEncTotalFrameNum = GetAudioEncTotalFrameNum;
  return 0;
}

void DestroyAudioEncoder(AudioEncoder* enc) {
  if (enc == nullptr) {
    AENC_LIB_LOG("gAEncContent == NULL");
    return;
  }
  free_data(enc->audioEncData);
  aenc_free(enc);
}

int WriteAudioEncPcm(AudioEncoder* enc, const void* data, int len) {
  AudioEncData* d = data_of(enc);
  if (d == nullptr || len < 0 || (data == nullptr && len > 0)) return -1;
  PcmManager& r = d->ring;
  std::lock_guard<std::mutex> lock(d->ringLock);
  // A write is taken whole or refused, so a caller that gets -1 can offer the same data again.
  if (r.freeSize < len) return -1;
  const auto* src = static_cast<const uint8_t*>(data);
  // The copy splits at the end of the ring. With 65536 bytes, writePos 65000 and len 1000, 536
  // bytes go to the end, 464 to the start, and writePos becomes 464.
  const int part = std::min(len, r.size - r.writePos);
  std::memcpy(r.buf + r.writePos, src, part);
  std::memcpy(r.buf, src + part, len - part);
  r.writePos = part < len ? len - part : (r.writePos + len) % r.size;
  r.freeSize -= len;
  // Stored atomically because PeekAudioEncPcmDataSize loads it without the lock.
  __atomic_store_n(&r.dataSize, r.dataSize + len, __ATOMIC_RELAXED);
  return 0;
}

int ReadAudioEncPcm(void* buffer, int n, PcmManager* r) {
  if (r == nullptr || n <= 0) return 0;
  std::lock_guard<std::mutex> lock(*r->lock);
  // Nothing is consumed on a short ring, so PCM gathers until a whole request can be met.
  if (r->dataSize < n) return 0;
  auto* dst = static_cast<uint8_t*>(buffer);
  const int part = std::min(n, r->size - r->readPos);
  std::memcpy(dst, r->buf + r->readPos, part);
  std::memcpy(dst + part, r->buf, n - part);
  r->readPos = part < n ? n - part : (r->readPos + n) % r->size;
  __atomic_store_n(&r->dataSize, r->dataSize - n, __ATOMIC_RELAXED);
  r->freeSize += n;
  return n;
}

int PeekAudioEncPcmDataSize(const PcmManager* r) {
  return __atomic_load_n(&r->dataSize, __ATOMIC_RELAXED);
}

int AudioEncPro(AudioEncoder* enc) {
  AudioEncData* d = data_of(enc);
  if (d == nullptr || d->codec == nullptr) return -1;
  int w;
  {
    std::lock_guard<std::mutex> lock(d->fifoLock);
    // The spare slot keeps a full FIFO from having writeIdx equal to readIdx; 64 slots therefore
    // hold at most 63 frames.
    if (d->emptyCount <= 1) return 2;  // one slot always stays empty
    w = d->writeIdx;
  }
  uint8_t* out = d->entries[w].buf;
  if (out == nullptr) {
    AENC_LIB_LOG("AudioEncPro: error get out buf");
    return -1;
  }
  int len = 0;
  // Slot w stays invisible to readers until writeIdx moves, so no lock is needed here. Only one
  // thread at a time may call this function, since two would encode into the same slot.
  const int ret = d->codec->FrameEnc(d->codec, out, &len);
  // Without output the slot is not committed, and the next call uses it again.
  if (len > 0) {
    std::lock_guard<std::mutex> lock(d->fifoLock);
    d->entries[w].size = len;
    d->entries[w].pts = d->codecState.pts;
    --d->emptyCount;
    d->writeIdx = (w + 1) % d->entryCount;
  }
  return ret;
}

int GetAudioEncBuf(AudioEncoder* enc, void** buf, int* size, int64_t* pts, int* id) {
  AudioEncData* d = data_of(enc);
  if (d == nullptr || buf == nullptr || size == nullptr || pts == nullptr || id == nullptr) return -1;
  std::lock_guard<std::mutex> lock(d->fifoLock);
  if (d->emptyCount >= d->entryCount) return -1;
  const int r = d->readIdx, p = d->prefetchIdx, w = d->writeIdx;
  bool ok = true;
  // prefetchIdx must lie between readIdx and writeIdx going round. With 8 slots, readIdx 6 and
  // writeIdx 2, the values 6, 7, 0, 1 and 2 are valid and 3 to 5 are not.
  if (r < w) ok = p >= r && p <= w;
  else if (r > w) ok = !(p > w && p < r);
  else ok = false;  // a frame is stored and a slot is empty: r == w cannot be
  if (!ok) {
    AENC_LIB_LOG("(f:%s, l:%d) fatal error! read_id[%d], prefechId[%d], writeId[%d], check code!",
                 __func__, __LINE__, r, p, w);
    return -1;
  }
  // Each stored frame is already with the caller, so there is nothing new to hand out.
  if (p == w) return -1;
  const AudioEncFrameEntry& e = d->entries[p];
  *buf = e.buf;
  *size = e.size;
  *pts = static_cast<int64_t>(e.pts);
  *id = p;
  // Only the hand-out position advances. The slot stays occupied until its release, so several
  // frames can be out at once.
  d->prefetchIdx = (p + 1) % d->entryCount;
  return 0;
}

int ReleaseAudioEncBuf(AudioEncoder* enc, void* buf, int size, int64_t pts, int id) {
  AudioEncData* d = data_of(enc);
  if (d == nullptr) return -1;
  std::lock_guard<std::mutex> lock(d->fifoLock);
  // Only a stored frame that was handed out can come back.
  const int handedOut = (d->prefetchIdx - d->readIdx + d->entryCount) % d->entryCount;
  if (d->emptyCount >= d->entryCount || handedOut == 0) {
    AENC_LIB_LOG("(f:%s, l:%d) fatal error! AudioEncPro: no valid fifo", __func__, __LINE__);
    return -1;
  }
  // Frames come back strictly oldest first, because readIdx can only advance one slot at a time.
  if (id != d->readIdx) {
    AENC_LIB_LOG("(f:%s, l:%d) fatal error! nReleaseId[%d]!=readId[%d]", __func__, __LINE__, id,
                 d->readIdx);
    return -1;
  }
  const AudioEncFrameEntry& e = d->entries[id];
  // A different buffer or size is only logged; the matching id is enough for the release to go
  // ahead.
  if (e.buf != buf || e.size != size) {
    AENC_LIB_LOG("(f:%s, l:%d) fatal error, check code!buf[%p->%p]size[%d->%d]pts[%lld->%lld]", __func__,
                 __LINE__, static_cast<void*>(e.buf), buf, e.size, size, static_cast<long long>(e.pts),
                 static_cast<long long>(pts));
  }
  // From here the encoder may reuse the slot, so the caller must be done with its bytes.
  ++d->emptyCount;
  d->readIdx = (d->readIdx + 1) % d->entryCount;
  return 0;
}

int GetAudioEncPcmDataSize(AudioEncoder* enc) {
  AudioEncData* d = data_of(enc);
  if (d == nullptr) return 0;
  std::lock_guard<std::mutex> lock(d->ringLock);
  return d->ring.dataSize;
}

int GetAudioEncPcmBufSize(AudioEncoder* enc) {
  AudioEncData* d = data_of(enc);
  // Read without the lock because the size does not change after AudioEncInit.
  return d != nullptr ? d->ring.size : 0;
}

int GetAudioEncEmptyFrameNum(AudioEncoder* enc) {
  AudioEncData* d = data_of(enc);
  if (d == nullptr) return 0;
  std::lock_guard<std::mutex> lock(d->fifoLock);
  // Includes the spare slot, so AudioEncPro already returns 2 when this reports 1.
  return d->emptyCount;
}

int GetAudioEncTotalFrameNum(AudioEncoder* enc) {
  AudioEncData* d = data_of(enc);
  if (d == nullptr) {
    AENC_LIB_LOG("fatal error! NULL ptr!");
    return 0;
  }
  return d->entryCount;
}
