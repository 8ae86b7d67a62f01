// Audio renderer (see services/arender.h).
#include "services/arender.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <vector>

#include "app/log.h"
#include "audio/mpi_ao.h"
#include "audio_sem.h"

namespace {
// Plays PCM on one audio output channel through a pool of five frames. arender_send_aframe copies
// the caller's bytes into the first idle frame and passes it to the output, which holds it until
// AbufAOCallbackWrapper gets the release event and returns it to the pool. With no idle frame the
// sender sleeps on a semaphore that the callback or arender_cancel posts; a second semaphore
// carries the end of play to arender_drain. The order is create, start, send, drain if the tail
// must be heard, stop, destroy.
constexpr const char* kTag = "arender";
constexpr int kFrames = 5;
constexpr int kSamplesPerFrame = 1024;
constexpr uint32_t kAoExists = 0xA0168004;
constexpr uint32_t kAoNotStarted = 0xA0168005;
constexpr ERRORTYPE kUnknownEvent = static_cast<ERRORTYPE>(0xA0168003);
// A drain gives up when the output has given back no frame and reported no
// end for this long: longer than the playback device's own buffer plays
// (about a second at 8000 Hz), so only an output that stopped playing
// reaches it.
constexpr int kDrainStallMs = 3000;

// The pool of output frames: idle ones in order, the ones the output holds.
struct AbufAOFrameManager {
  std::mutex mutex;
  std::list<AUDIO_FRAME_S*> idle, using_;
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<AUDIO_FRAME_S> frames;
  int count = 0;

  void init(int n, const AIO_ATTR_S& attr, size_t bytes) {
    count = n;
    // Both vectors get their full size here and must not grow later: the lists hold pointers into
    // frames, and each frame points into its buffer.
    buffers.assign(size_t(n), std::vector<uint8_t>(bytes, 0));
    frames.assign(size_t(n), AUDIO_FRAME_S{});
    for (int i = 0; i < n; ++i) {
      AUDIO_FRAME_S& f = frames[size_t(i)];
      f.mSampleRate = attr.mSampleRate;
      f.mBitWidth = attr.mBitWidth;
      f.mSoundMode = attr.mSoundMode;
      f.mpAddr = buffers[size_t(i)].data();
      f.mLen = static_cast<uint32_t>(bytes);
      f.mId = i;
      idle.push_back(&f);
    }
  }
  AUDIO_FRAME_S* PrefetchFirstIdleFrame() {
    std::lock_guard<std::mutex> lock(mutex);
    return idle.empty() ? nullptr : idle.front();
  }
  // Takes only the front frame, the one PrefetchFirstIdleFrame showed without removing it. A
  // mismatch means another caller took a frame in between, so one thread at a time may send.
  int UseFrame(AUDIO_FRAME_S* f) {
    if (f == nullptr) {
      APP_LOGE(kTag, "fatal error! pNode == NULL!");
      return -1;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (idle.empty()) {
      APP_LOGE(kTag, "fatal error! idle list is empty");
      return -1;
    }
    if (idle.front() != f) {
      APP_LOGE(kTag, "fatal error! node is not match [%p]!=[%p]\n", static_cast<void*>(idle.front()),
               static_cast<void*>(f));
      return -1;
    }
    idle.pop_front();
    using_.push_back(f);
    return 0;
  }
  // Finds the frame by mId, so the id must stay as it was sent while the output holds the frame.
  int ReleaseFrame(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = using_.begin(); it != using_.end(); ++it) {
      if ((*it)->mId == id) {
        idle.push_back(*it);
        using_.erase(it);
        return 0;
      }
    }
    APP_LOGE(kTag, "fatal error! frameId[%d] is not find\n", id);
    return -1;
  }
  int using_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return int(using_.size());
  }
  void check_on_destroy() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!using_.empty()) APP_LOGE(kTag, "fatal error! why using list is not empty");
    if (int(idle.size()) != count) {
      APP_LOGE(kTag, "fatal error! frame count is not match [%d]!=[%d]\n", int(idle.size()), count);
    }
  }
};

}  // namespace

struct arender {
  AbufAOFrameManager frames;
  std::mutex mutex;
  // Set by a sender about to sleep, cleared by the callback that posts frame_free, both under
  // mutex.
  bool waiting = false;
  svc_audio::CountingSem frame_free;
  svc_audio::CountingSem eos;
  int rate = 0, channels = 0, bits = 0;
  int samples_per_frame = kSamplesPerFrame;
  uint64_t pts = 0;
  int dev = 0;
  int chn = -1;
  AIO_ATTR_S attr{};
  std::atomic<bool> closing{false};
};

arender* arender_create(int channels, int rate, int bits) {
  if (channels <= 0 || rate <= 0 || bits <= 0 || bits % 8 != 0) {
    APP_LOGE(kTag, "bad render format %d %d %d", channels, rate, bits);
    return nullptr;
  }
  auto* r = new (std::nothrow) arender();
  if (r == nullptr) return nullptr;
  r->rate = rate;
  r->channels = channels;
  r->bits = bits;
  r->attr.mSampleRate = rate;
  // The width is coded as bytes per sample minus one: 16 bits give 1, 8 bits give 0.
  r->attr.mBitWidth = bits / 8 - 1;
  r->attr.mSoundMode = channels != 1 ? 1 : 0;
  r->attr.mChnCnt = channels;
  r->frames.init(kFrames, r->attr, size_t(kSamplesPerFrame) * channels * bits / 8);
  APP_LOGI(kTag, "rate:%d width:%d cnt:%d\n", rate, r->attr.mBitWidth, channels);
  r->dev = 0;
  ZQ_MPI_AO_SetPubAttr(0, &r->attr);
  // Takes the first channel that can be enabled. One that exists already moves the search on;
  // another error ends it with chn still -1.
  for (int n = 0; n < AO_CHN_MAX; ++n) {
    const ERRORTYPE e = ZQ_MPI_AO_EnableChn(0, n);
    if (e == 0) {
      APP_LOGI(kTag, "create ao channel[%d] success!\n", n);
      r->chn = n;
      break;
    }
    if (static_cast<uint32_t>(e) == kAoExists) {
      APP_LOGW(kTag, "ao channel[%d] exist, find next!\n", n);
      continue;
    }
    if (static_cast<uint32_t>(e) == kAoNotStarted) APP_LOGE(kTag, "audio_hw_ao not started!");
    else APP_LOGE(kTag, "create ao channel[%d] fail! ret[0x%x]!\n", n, static_cast<unsigned>(e));
    break;
  }
  if (r->chn < 0) {
    APP_LOGE(kTag, "fatal error! create ao channel fail!");
    delete r;
    return nullptr;
  }
  return r;
}

int arender_start(arender* r) {
  APP_CHECK(kTag, r, -1);
  // The renderer itself is the cookie, so it has to outlive the channel's callbacks.
  const MPP_CALLBACK_INFO_S cb{r, &AbufAOCallbackWrapper};
  ZQ_MPI_AO_RegisterCallback(r->dev, r->chn, &cb);
  ZQ_MPI_AO_StartChn(r->dev, r->chn);
  return 0;
}

int arender_stop(arender* r) {
  APP_CHECK(kTag, r, -1);
  // arender_destroy stops again, so after an earlier stop the -1 keeps the output from being
  // called twice.
  if (r->chn >= 0) {
    ZQ_MPI_AO_StopChn(r->dev, r->chn);
    ZQ_MPI_AO_DisableChn(r->dev, r->chn, 1);
  }
  r->dev = -1;
  r->chn = -1;
  return 0;
}

int arender_drain(arender* r) {
  APP_CHECK(kTag, r, -1);
  if (r->chn < 0) return -1;
  // Uses up end events left from an earlier drain, which would end this wait before the new end is
  // reached.
  while (r->eos.try_take()) {
  }
  const ERRORTYPE e = ZQ_MPI_AO_SetStreamEof(r->dev, r->chn, 1, 1);
  if (e != 0) {
    APP_LOGW(kTag, "set stream eof fail! ret[0x%x]\n", static_cast<unsigned>(e));
    return -1;
  }
  // Progress is a frame given back; the device's own play-out follows the
  // last one.
  int held = r->frames.using_count();
  auto since = std::chrono::steady_clock::now();
  // Looks at the held count every 20 ms, and each change restarts the limit. Five frames coming
  // back one per second still drain in full, while a count stuck at 2 for 3 seconds fails.
  while (!r->eos.wait_ms(20)) {
    const int now_held = r->frames.using_count();
    const auto now = std::chrono::steady_clock::now();
    if (now_held != held) {
      held = now_held;
      since = now;
    } else if (now - since >= std::chrono::milliseconds(kDrainStallMs)) {
      APP_LOGW(kTag, "output did not play out, %d frame(s) still held\n", held);
      ZQ_MPI_AO_SetStreamEof(r->dev, r->chn, 0, 0);
      return -1;
    }
  }
  return 0;
}

// closing is set before the post, so the woken sender sees it at the top of its loop and returns
// -1. This does not wait for the sender to leave; the caller must, before arender_destroy.
void arender_cancel(arender* r) {
  if (r == nullptr) return;
  r->closing = true;
  r->frame_free.post();
}

void arender_destroy(arender* r) {
  if (r == nullptr) return;
  arender_stop(r);
  // The output gave back (or dropped) every frame when its channel went.
  {
    // Puts frames still in use back so that the count check finds all five. The block ends the
    // lock first, as check_on_destroy takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(r->frames.mutex);
    for (AUDIO_FRAME_S* f : r->frames.using_) r->frames.idle.push_back(f);
    r->frames.using_.clear();
  }
  r->frames.check_on_destroy();
  delete r;
}

int arender_get_mediainfo(arender* r, int* channels, int* rate, int* bits) {
  APP_CHECK(kTag, r, -1);
  if (channels != nullptr) *channels = r->channels;
  if (rate != nullptr) *rate = r->rate;
  if (bits != nullptr) *bits = r->bits;
  return 0;
}

int arender_channel(arender* r) { return r != nullptr ? r->chn : -1; }

// Cuts the data into chunks of at most one buffer: in 16-bit mono, 5000 bytes go out as 2048, 2048
// and 904.
int arender_send_aframe(arender* r, const void* data, int size) {
  if (r == nullptr || data == nullptr || size < 1) return -1;
  const int frameBytes = kSamplesPerFrame * r->channels * r->bits / 8;
  const auto* src = static_cast<const uint8_t*>(data);
  int left = size, waits = 0;
  while (left > 0) {
    if (r->closing) return -1;
    AUDIO_FRAME_S* f = r->frames.PrefetchFirstIdleFrame();
    if (f == nullptr) {
      std::unique_lock<std::mutex> lock(r->mutex);
      // Second look, now under r->mutex. The callback returns its frame before it takes this
      // mutex, so either the frame is seen here or the callback finds waiting set and posts.
      // Without it a release in between could go unnoticed.
      f = r->frames.PrefetchFirstIdleFrame();
      if (f == nullptr) {
        // Counted over the whole call, not per chunk: five sleeps of 500 ms, about 2.5 seconds.
        if (waits >= 5) {
          APP_LOGE(kTag, "Wait empty buffer fail.");
          return -1;
        }
        r->waiting = true;
        lock.unlock();
        r->frame_free.wait_ms(500);
        ++waits;
        continue;
      }
    }
    const int n = std::min(frameBytes, left);
    std::memcpy(f->mpAddr, src + (size - left), size_t(n));
    f->mSampleRate = r->attr.mSampleRate;
    f->mBitWidth = r->attr.mBitWidth;
    f->mSoundMode = r->attr.mSoundMode;
    f->mLen = static_cast<uint32_t>(n);
    const uint64_t step = uint64_t(n) * 1000000 / uint64_t(r->rate);
    f->mPts = r->pts;
    if (step > 0) f->mId = static_cast<int>(r->pts / step);
    r->pts += step;
    left -= n;
    // Must come before the send: the release event can arrive before ZQ_MPI_AO_SendFrame returns,
    // and it searches the frames in use.
    if (r->frames.UseFrame(f) != 0) return -1;
    const ERRORTYPE e = ZQ_MPI_AO_SendFrame(r->dev, r->chn, f, 0);
    // A refused frame goes back at once, or the pool would stay one frame smaller.
    if (e < 0) {
      APP_LOGE(kTag, "Send audio data fail. %d data_size:%d\n", e, n);
      r->frames.ReleaseFrame(f->mId);
    }
    if (left == 0) return e;
  }
  return -1;
}

ERRORTYPE AbufAOCallbackWrapper(void* cookie, MPP_CHN_S* chn, MPP_EVENT_TYPE event, void* data) {
  auto* r = static_cast<arender*>(cookie);
  if (r == nullptr || chn == nullptr) return -1;
  if (chn->ModId != MOD_ID_AO) {
    APP_LOGE(kTag, "fatal error! why modId[0x%x]?\n", static_cast<unsigned>(chn->ModId));
    return -1;
  }
  if (chn->ChnId != r->chn) APP_LOGE(kTag, "fatal error! AO chnId[%d]!=[%d]\n", chn->ChnId, r->chn);
  if (event == MPP_EVENT_RELEASE_AUDIO_BUFFER) {
    const auto* f = static_cast<const AUDIO_FRAME_S*>(data);
    if (f == nullptr) return 0;
    if (r->frames.ReleaseFrame(f->mId) != 0) return 0;
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->waiting) {
      r->waiting = false;
      r->frame_free.post();
    }
    return 0;
  }
  if (event == MPP_EVENT_NOTIFY_EOF) {
    APP_LOGI(kTag, "AO channel notify APP that play complete!");
    r->eos.post();
    return 0;
  }
  APP_LOGE(kTag, "fatal error! unknown event[0x%x] from channel[0x%x][0x%x][0x%x]!\n", static_cast<unsigned>(event),
           static_cast<unsigned>(chn->ModId), static_cast<unsigned>(chn->DevId), static_cast<unsigned>(chn->ChnId));
  return kUnknownEvent;
}

// The volume is that of output device 0, not of this channel; r is only checked for null.
int arender_set_volume(arender* r, int percent) {
  APP_CHECK(kTag, r, -1);
  return ZQ_MPI_AO_SetDevVolume(0, percent);
}

int arender_get_volume(arender* r, int* percent) {
  APP_CHECK(kTag, r, -1);
  return ZQ_MPI_AO_GetDevVolume(0, percent);
}
