// Monotonic and wall-clock time, and the monotonic bounded condition wait.
#include "mpp/mpp_time.h"

#include <sys/time.h>

// Reads time in microseconds and bounds condition waits by CLOCK_MONOTONIC, so that setting the
// wall clock does not stretch or cut them. A condition given to BRX_CondTimedWaitMs must come from
// BRX_CondInitMonotonic, or its deadline would be measured on another clock.
int64_t BRX_GetMonotonicTimeUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t{ts.tv_sec} * 1000000000LL + ts.tv_nsec) / 1000;
}

int64_t BRX_GetTimeUs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t{tv.tv_sec} * 1000000LL + tv.tv_usec;
}

struct timespec BRX_MonotonicDeadline(unsigned int ms) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // With tv_nsec at 700000000, 1500 ms gives 1200000000 here; the extra second is carried below,
  // keeping tv_nsec in range.
  long long ns = now.tv_nsec + static_cast<long long>(ms % 1000) * 1000000LL;
  struct timespec deadline;
  deadline.tv_sec = now.tv_sec + ms / 1000 + ns / 1000000000LL;
  deadline.tv_nsec = static_cast<long>(ns % 1000000000LL);
  return deadline;
}

int BRX_CondTimedWaitMs(pthread_cond_t* cond, pthread_mutex_t* mutex, unsigned int ms) {
  struct timespec deadline = BRX_MonotonicDeadline(ms);
  return pthread_cond_timedwait(cond, mutex, &deadline);
}

int BRX_CondInitMonotonic(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  int ret = pthread_condattr_init(&attr);
  if (ret != 0) return ret;
  ret = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (ret == 0) ret = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return ret;
}
