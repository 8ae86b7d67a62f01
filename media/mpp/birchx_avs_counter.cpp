// A/V-sync counter.
#include "mpp/birchx_avs_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "mpp/mpp_time.h"
#include "mpp_log.h"

namespace {

// Keeps a media clock that follows a system time source, can be paused and can run slightly faster
// or slower. Media time is mediaBase plus the unpaused time since sysBase, scaled by (100 -
// adjust) / 100. Start, pause, adjust and reset only change these base values, under the counter's
// mutex, and the readers compute the time on demand.
std::atomic<AvsTimeSourceFunc> g_default_source{nullptr};

struct CounterLock {
  explicit CounterLock(AvsCounter* c) : m(&c->mutex) { pthread_mutex_lock(m); }
  ~CounterLock() { pthread_mutex_unlock(m); }
  pthread_mutex_t* m;
};

int64_t now_of(const AvsCounter* c) { return c->now(); }

// Media time and the paused-time-free system time; the caller holds the lock.
int64_t media_l(const AvsCounter* c, int64_t* x) {
  // Outside the running state the clock stands still at pauseTime.
  const int64_t now = c->status == AVS_COUNTER_RUNNING ? now_of(c) : c->pauseTime;
  *x = now - c->pausedTotal;
  // Multiplies before dividing to keep precision: adjust 10 turns 1000000 us into 900000.
  return c->mediaBase + (*x - c->sysBase) * (100 - c->adjust) / 100;
}

void reset_l(AvsCounter* c) {
  const int64_t now = now_of(c);
  // Setting pauseTime as well makes the wait until the first start count as paused, so media time
  // begins at 0.
  c->sysBase = c->resetTime = c->pauseTime = now;
  c->mediaBase = 0;
  c->pausedTotal = 0;
  c->adjust = 0;
  c->status = AVS_COUNTER_RESET;
}

void wrong_status(const char* func, int line, int status) {
  log_printf("birchx_avs_counter", func, line, MPP_LOG_ERROR, "(f:%s, l:%d) fatal error! wrong status[%d]", func, line,
             status);
}

}  // namespace

// Affects counters created afterwards, as each copies the pointer; null selects the monotonic
// clock.
void avscounter_set_default_time_source(AvsTimeSourceFunc now) { g_default_source.store(now); }

AvsCounter* avscounter_create(void) {
  auto* c = static_cast<AvsCounter*>(std::calloc(1, sizeof(AvsCounter)));
  if (c == nullptr) return nullptr;
  if (pthread_mutex_init(&c->mutex, nullptr) != 0) {
    std::free(c);
    return nullptr;
  }
  const AvsTimeSourceFunc src = g_default_source.load();
  c->now = src != nullptr ? src : BRX_GetMonotonicTimeUs;
  c->reset = avscounter_reset;
  c->get_time = avscounter_get_time;
  c->get_time_diff = avscounter_get_time_diff;
  c->adjust_speed = avscounter_adjust;
  c->start = avscounter_start;
  c->pause = avscounter_pause;
  c->status = AVS_COUNTER_RESET;
  // Needs the mutex and the time source set above.
  avscounter_reset(c);
  return c;
}

int avscounter_destroy(AvsCounter* c) {
  if (c == nullptr) return 0;
  pthread_mutex_destroy(&c->mutex);
  std::free(c);
  return 0;
}

int avscounter_reset(AvsCounter* c) {
  CounterLock lock(c);
  reset_l(c);
  return 0;
}

int avscounter_get_time(AvsCounter* c, int64_t* mediaTime) {
  CounterLock lock(c);
  int64_t x;
  *mediaTime = media_l(c, &x);
  return 0;
}

int avscounter_get_time_diff(AvsCounter* c, int64_t* diff) {
  CounterLock lock(c);
  int64_t x;
  // Drift against unpaused time since the reset: adjust 10 gives -100000 after one second.
  const int64_t media = media_l(c, &x);
  *diff = media - (x - c->resetTime);
  return 0;
}

int avscounter_adjust(AvsCounter* c, int32_t adjust) {
  CounterLock lock(c);
  // Rebases at the present moment so that media time does not jump. Going from 0 to 10 at 1000000
  // us gives 1900000 one second later. An unchanged value skips this and its rounding.
  if (adjust != c->adjust) {
    int64_t x;
    const int64_t media = media_l(c, &x);
    c->sysBase = x;
    c->mediaBase = media;
    c->adjust = adjust;
  }
  return 0;
}

int avscounter_start(AvsCounter* c) {
  CounterLock lock(c);
  if (c->status == AVS_COUNTER_RESET || c->status == AVS_COUNTER_PAUSED) {
    // A reset at 100 and a start at 150 add 50, so the time continues from 100.
    c->pausedTotal += now_of(c) - c->pauseTime;
    c->status = AVS_COUNTER_RUNNING;
  } else if (c->status != AVS_COUNTER_RUNNING) {
    wrong_status("avscounter_start", __LINE__, c->status);
  }
  return 0;
}

int avscounter_pause(AvsCounter* c) {
  CounterLock lock(c);
  if (c->status == AVS_COUNTER_RUNNING) {
    c->pauseTime = now_of(c);
    c->status = AVS_COUNTER_PAUSED;
  } else if (c->status == AVS_COUNTER_RESET) {
    // pauseTime stays at the reset, so the time since then still counts as paused.
    c->status = AVS_COUNTER_PAUSED;
  } else if (c->status != AVS_COUNTER_PAUSED) {
    wrong_status("avscounter_pause", __LINE__, c->status);
  }
  return 0;
}

int32_t avscounter_get_adjust(AvsCounter* c) {
  CounterLock lock(c);
  return c->adjust;
}
