// A/V-sync counter: a media clock in microseconds on the monotonic system
// clock that can be paused and resumed without jumping and can run a few
// percent faster or slower than real time. The clock component makes one
// per clock channel and drives it through its operation table.
#pragma once

#include <pthread.h>

#include <cstdint>

enum { AVS_COUNTER_RESET = 1, AVS_COUNTER_RUNNING = 2, AVS_COUNTER_PAUSED = 3 };

// Source of system time in microseconds (the monotonic clock by default).
typedef int64_t (*AvsTimeSourceFunc)(void);

typedef struct AvsCounter AvsCounter;

struct AvsCounter {
  int64_t sysBase;
  int64_t mediaBase;
  int32_t adjust;  // percent: media advances by (100 - adjust) / 100 of system time
  int64_t resetTime;
  int64_t pauseTime;
  int64_t pausedTotal;
  int32_t status;
  pthread_mutex_t mutex;
  AvsTimeSourceFunc now;
  int (*reset)(AvsCounter* c);
  int (*get_time)(AvsCounter* c, int64_t* mediaTime);
  int (*get_time_diff)(AvsCounter* c, int64_t* diff);
  int (*adjust_speed)(AvsCounter* c, int32_t adjust);
  int (*start)(AvsCounter* c);
  int (*pause)(AvsCounter* c);
};

AvsCounter* avscounter_create(void);
int avscounter_destroy(AvsCounter* c);
int avscounter_reset(AvsCounter* c);
int avscounter_get_time(AvsCounter* c, int64_t* mediaTime);
int avscounter_get_time_diff(AvsCounter* c, int64_t* diff);
int avscounter_adjust(AvsCounter* c, int32_t adjust);
int avscounter_start(AvsCounter* c);
int avscounter_pause(AvsCounter* c);
// Current speed adjustment in percent.
int32_t avscounter_get_adjust(AvsCounter* c);

// Time source of the counters created from now on (NULL: the monotonic
// clock); tests move an injected clock through it.
void avscounter_set_default_time_source(AvsTimeSourceFunc now);
