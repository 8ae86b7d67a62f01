// Audio mixer (see services/amix_comp.h).
#include "services/amix_comp.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <pthread.h>

#include "app/log.h"
#include "audio_sem.h"
#include "ringbuf/ring_buf.h"

namespace {
// Mixes up to four tracks of 16-bit samples into one output stream on its own thread. Writers fill
// a ring per track; the thread takes an equal slice from each active track, sums the slices under
// a limiter and puts the result in the output ring for the reader. One semaphore wakes the thread
// on new input, the other the reader on new output. The order is create, start, open tracks, and
// stop before destroy. When the reader lags, the output ring fills, the thread waits, and the
// track rings fill in turn, which slows the writers.
constexpr const char* kTag = "amix_comp";
constexpr int kTracks = 4;
constexpr int kSliceMax = 160;  // bytes: 80 samples, 10 ms
constexpr int kInBufSize = 1024;
// At 8000 mono 16-bit samples a second, 16000 bytes, a track ring holds 256 ms and the output ring
// 512 ms.
constexpr int kTrackRing = 4096;
constexpr int kOutRing = 8192;
}  // namespace

struct amix_track {
  char name[32] = {};
  int index = 0;
  std::atomic<int> in_use{0};
  int rate = 0, bits = 0, channels = 0;
  // Set by a write that stored bytes, cleared by finish and close. While it is set, an empty ring
  // holds back the whole mix, so a track that has ended must be finished or closed.
  std::atomic<int> active{0};
  RingBufMan* in_ringbuf = nullptr;
};

struct amix_comp {
  std::mutex mutex;
  std::atomic<bool> stop{false};
  std::thread thread;
  int open_count = 0;
  std::vector<uint8_t> in_buf[kTracks];
  int in_buf_size = kInBufSize;
  std::vector<int16_t> real_mix;
  std::vector<int16_t> input_audios[kTracks];
  svc_audio::CountingSem in_sem;
  svc_audio::CountingSem out_sem;
  std::vector<uint8_t> out_buf;
  int out_buf_size = kInBufSize;
  amix_track tracks[kTracks];
  RingBufMan* out_ringbuf = nullptr;
  // 1 from the moment a slice is read from the tracks (under the mutex)
  // until it is in the output ring.
  std::atomic<int> slice_out{0};
};

namespace {

// The limiter: sums the j slices sample by sample; an overload lowers the
// gain to exactly what fits, which then returns toward 1 by 1/32 of the
// distance per sample.
void mix_slices(amix_comp* m, int j, int samples) {
  for (int t = 0; t < j; ++t) {
    std::memcpy(m->input_audios[t].data(), m->in_buf[t].data(), size_t(samples) * 2);
  }
  // The gain starts at 1 for each slice. With two samples of 20000 the raw sum is 40000: the
  // output is 32767 and the gain drops to about 0.819, then recovers to about 0.825 before the
  // next sample.
  double g = 1.0;
  for (int n = 0; n < samples; ++n) {
    double raw = 0;
    for (int t = 0; t < j; ++t) raw += m->input_audios[t][n];
    double sum = raw * g;
    double out = sum;
    if (sum > 32767) {
      g = 32767.0 / raw;
      out = 32767;
    } else if (sum < -32768) {
      g = -32768.0 / raw;
      out = -32768;
    }
    if (g < 1) g = g + (1 - g) / 32;
    m->real_mix[n] = static_cast<int16_t>(static_cast<int>(out));
  }
  std::memcpy(m->out_buf.data(), m->real_mix.data(), size_t(samples) * 2);
}

// Puts the whole slice in the output ring, sleeping while the ring is full. A stop ends the wait
// and drops what is left.
void write_out(amix_comp* m, const uint8_t* data, int size, bool mixed) {
  int done = 0;
  while (done < size && !m->stop) {
    const int r = ring_buf_write(m->out_ringbuf, data + done, size - done);
    if (r < 0) {
      done = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      continue;
    }
    done += r;
    if (done < size) {
      if (mixed) APP_LOGW(kTag, "mixer out bufer write fail. len:%d, sample_size:%d\n", r, size);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// One mixing cycle; false when the thread is to end.
bool mix_cycle(amix_comp* m) {
  if (m->stop) {
    APP_LOGI(kTag, "amixer thread exit");
    return false;
  }
  std::unique_lock<std::mutex> lock(m->mutex);
  if (m->open_count == 0) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
  }
  // First pass: finds the largest slice that every active track can supply, so the tracks advance
  // in step. With 400 and 101 bytes waiting, the slice is 101, then 100 after rounding down to
  // whole samples.
  int slice = kSliceMax, active = 0;
  for (amix_track& t : m->tracks) {
    if (!t.in_use || !t.active) continue;
    ++active;
    const int len = ring_buf_query_size(t.in_ringbuf, RING_BUF_DATA_LEN);
    if (len == 0) {
      // One active track without data stops this cycle; mixing the others alone would shift the
      // tracks against each other.
      slice = 0;
      break;
    }
    if (len < slice) slice = len;
  }
  slice &= ~1;  // whole samples
  if (slice == 0 || active == 0) {
    lock.unlock();
    // Waited for without the mutex, so tracks can be opened and closed meanwhile. A write posts
    // the semaphore; the 30 ms limit makes the thread look again in any case.
    m->in_sem.wait_ms(30);
    return true;
  }
  // Second pass: j counts the slices read in full and packs them at the front of in_buf. A track
  // that fails leaves j alone, so the next one reuses its buffer.
  int j = 0;
  for (amix_track& t : m->tracks) {
    if (!t.in_use || !t.active) continue;
    std::fill(m->in_buf[j].begin(), m->in_buf[j].end(), 0);
    const int len = ring_buf_query_size(t.in_ringbuf, RING_BUF_DATA_LEN);
    if (len < slice) {
      APP_LOGW(kTag, "query ring buff data error.len:%d sample_size:%d\n", len, slice);
      continue;
    }
    // Set before the read and under the mutex, so amix_comp_track_finish cannot find the ring
    // empty and miss the slice that is still on its way to the output.
    m->slice_out = 1;
    const int got = ring_buf_read(t.in_ringbuf, m->in_buf[j].data(), slice);
    if (got <= 0) {
      APP_LOGW(kTag, "%d(%s) track read fail.\n", t.index, t.name);
    } else if (got < slice) {
      APP_LOGW(kTag, "%d(%s) track read fail. len:%d\n", t.index, t.name, got);
    } else {
      ++j;
    }
  }
  // Released before write_out, which may wait long on a full ring: amix_comp_stop needs this mutex
  // to set the flag that ends that wait.
  lock.unlock();
  if (j == 0) {
    m->slice_out = 0;
    return true;
  }
  // A single track is passed through unchanged, without the limiter.
  if (j == 1) {
    write_out(m, m->in_buf[0].data(), slice, false);
  } else {
    mix_slices(m, j, slice / 2);
    write_out(m, m->out_buf.data(), slice, true);
  }
  m->slice_out = 0;
  m->out_sem.post();
  return true;
}

void mix_thread(amix_comp* m) {
  pthread_setname_np(pthread_self(), "amix_service");
  while (mix_cycle(m)) {
  }
}

}  // namespace

amix_comp* amix_comp_create(void) {
  auto* m = new (std::nothrow) amix_comp();
  if (m == nullptr) {
    APP_LOGW(kTag, "check fail:amix_comp - error: %#x\n", 0u);
    return nullptr;
  }
  m->out_ringbuf = ring_buf_create(kOutRing);
  if (m->out_ringbuf == nullptr) {
    APP_LOGW(kTag, "check fail:amix_comp->out_ringbuf - error: %#x\n", 0u);
    delete m;
    return nullptr;
  }
  // The buffers get their size once, here, well above the largest slice of 160 bytes or 80
  // samples; the mixing code indexes them without resizing.
  m->real_mix.assign(1024, 0);
  for (int i = 0; i < kTracks; ++i) {
    m->input_audios[i].assign(1024, 0);
    m->in_buf[i].assign(kInBufSize, 0);
  }
  m->out_buf.assign(kInBufSize, 0);
  APP_LOGI(kTag, "amix create:%p insem:%p outsem:%p\n", static_cast<void*>(m), static_cast<void*>(&m->in_sem),
           static_cast<void*>(&m->out_sem));
  return m;
}

// The thread must have been joined by amix_comp_stop first: it uses the rings freed here, and
// destroying a joinable std::thread terminates the program.
int amix_comp_destroy(amix_comp* m) {
  APP_CHECK(kTag, m, -1);
  for (amix_track& t : m->tracks) {
    if (t.in_ringbuf != nullptr) ring_buf_destroy(t.in_ringbuf);
  }
  ring_buf_destroy(m->out_ringbuf);
  delete m;
  return 0;
}

int amix_comp_start(amix_comp* m) {
  APP_CHECK(kTag, m, -1);
  std::lock_guard<std::mutex> lock(m->mutex);
  if (m->thread.joinable()) return 0;
  // Cleared before the thread starts, or after an earlier stop the new thread would exit in its
  // first cycle.
  m->stop = false;
  try {
    m->thread = std::thread(mix_thread, m);
  } catch (...) {
    return -1;
  }
  return 0;
}

int amix_comp_stop(amix_comp* m) {
  APP_CHECK(kTag, m, -1);
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(m->mutex);
    m->stop = true;
    // Both sides are woken so that neither sits out its full wait.
    m->in_sem.post();
    m->out_sem.post();
    // The handle is moved out and joined after unlocking, because the thread may need the mutex to
    // finish its cycle. A second stop finds nothing to join.
    t = std::move(m->thread);
  }
  if (t.joinable()) t.join();
  return 0;
}

amix_track* amix_comp_track_open(amix_comp* m, int /*reserved*/, const char* name, int rate, int channels,
                                 int bits) {
  APP_CHECK(kTag, m, static_cast<amix_track*>(nullptr));
  std::lock_guard<std::mutex> lock(m->mutex);
  for (int i = 0; i < kTracks; ++i) {
    amix_track& t = m->tracks[i];
    if (t.in_use) continue;
    t.index = i;
    std::snprintf(t.name, sizeof t.name, "%s", name != nullptr ? name : "");
    // A new track stays inactive until its first write, so its empty ring does not hold up the
    // tracks already playing.
    t.active = 0;
    t.rate = rate;
    t.channels = channels;
    t.bits = bits;
    if (rate != 8000 || channels != 1 || bits != 16) {
      APP_LOGW(kTag, "Not support format mix! (%d %d %d)\n", rate, channels, bits);
    }
    t.in_ringbuf = ring_buf_create(kTrackRing);
    if (t.in_ringbuf == nullptr) {
      APP_LOGW(kTag, "check fail:track->in_ringbuf - error: %#x\n", 0u);
      return nullptr;
    }
    // Marked as taken once the ring exists; a failed allocation leaves the slot free.
    t.in_use = 1;
    ++m->open_count;
    APP_LOGI(kTag, "Create track index:%d, num:%d name:%s(%s)\n", i, m->open_count, t.name,
             name != nullptr ? name : "");
    return &t;
  }
  APP_LOGE(kTag, "all mix tracks are busy!");
  return nullptr;
}

int amix_comp_track_close(amix_comp* m, amix_track* t) {
  APP_CHECK(kTag, m, -1);
  APP_CHECK(kTag, t, -1);
  APP_LOGI(kTag, "Close track, index:%d\n", t->index);
  t->in_use = 0;
  t->active = 0;
  m->in_sem.post();
  {
    // mix_cycle reads the ring under this mutex, so it cannot be freed in the middle of a read.
    // Bytes not yet mixed are lost; a caller that wants them played polls amix_comp_track_finish
    // first.
    std::lock_guard<std::mutex> lock(m->mutex);
    ring_buf_destroy(t->in_ringbuf);
    t->in_ringbuf = nullptr;
    --m->open_count;
  }
  APP_LOGI(kTag, "Close track complete.");
  return 0;
}

// Returns what the ring write returned, which may be less than size; the caller offers the rest
// again.
int amix_comp_track_write(amix_comp* m, amix_track* t, const void* data, int size) {
  APP_CHECK(kTag, m, -1);
  APP_CHECK(kTag, t, -1);
  APP_CHECK(kTag, data, -1);
  APP_CHECK(kTag, size > 0, -1);
  const int r = ring_buf_write(t->in_ringbuf, data, size);
  if (r > 0) {
    t->active = 1;
    m->in_sem.post();
  }
  return r;
}

// Returns 1 while the track still has sound to mix, and 0 once it is set inactive, so callers poll
// it. A single leftover byte counts as empty, because half a sample is never mixed.
int amix_comp_track_finish(amix_comp* m, amix_track* t) {
  APP_CHECK(kTag, m, -1);
  APP_CHECK(kTag, t, -1);
  std::lock_guard<std::mutex> lock(m->mutex);
  if (ring_buf_query_size(t->in_ringbuf, RING_BUF_DATA_LEN) > 1 || m->slice_out != 0) return 1;
  t->active = 0;
  return 0;
}

int amix_comp_track_pending(amix_comp* m, amix_track* t) {
  APP_CHECK(kTag, m, -1);
  APP_CHECK(kTag, t, -1);
  std::lock_guard<std::mutex> lock(m->mutex);
  return t->in_ringbuf != nullptr ? ring_buf_query_size(t->in_ringbuf, RING_BUF_DATA_LEN) : -1;
}

int amix_comp_get_out_data(amix_comp* m, void* dst, int size) {
  APP_CHECK(kTag, m, -1);
  APP_CHECK(kTag, dst, -1);
  APP_CHECK(kTag, size > 0, -1);
  // Hands out full pieces of size bytes or nothing. On -1 it has waited up to 50 ms for a new
  // slice, so the caller can simply call again.
  if (ring_buf_query_size(m->out_ringbuf, RING_BUF_DATA_LEN) < size) {
    m->out_sem.wait_ms(50);
    return -1;
  }
  m->out_sem.try_take();
  return ring_buf_read(m->out_ringbuf, dst, size);
}

int amix_comp_out_pending(amix_comp* m) {
  APP_CHECK(kTag, m, -1);
  return ring_buf_query_size(m->out_ringbuf, RING_BUF_DATA_LEN);
}

int amix_comp_get_out_rest(amix_comp* m, void* dst, int size) {
  APP_CHECK(kTag, m, -1);
  APP_CHECK(kTag, dst, -1);
  APP_CHECK(kTag, size > 0, -1);
  // Takes a tail shorter than a full piece, rounded down to whole samples: 301 becomes 300.
  return ring_buf_read(m->out_ringbuf, dst, size & ~1);
}

int amix_comp_get_format(amix_comp* m, int* channels, int* rate, int* bits) {
  APP_CHECK(kTag, m, -1);
  if (channels != nullptr) *channels = 1;
  if (rate != nullptr) *rate = 8000;
  if (bits != nullptr) *bits = 16;
  return 0;
}
