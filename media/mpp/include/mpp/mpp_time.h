// Time functions of the media platform: monotonic and wall-clock time in
// microseconds, and the one bounded condition wait that every timed wait of
// the platform uses (conditions bound to the monotonic clock). Used by the
// queues, semaphores, components and the application's media services.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

int64_t BRX_GetMonotonicTimeUs();
int64_t BRX_GetTimeUs();

// Deadline `ms` milliseconds after now on the monotonic clock.
struct timespec BRX_MonotonicDeadline(unsigned int ms);

// One wait on `cond` (created with the monotonic clock attribute) with the
// locked `mutex`, bounded by `ms`; returns the wait's result (0, or
// ETIMEDOUT = 110).
int BRX_CondTimedWaitMs(pthread_cond_t* cond, pthread_mutex_t* mutex, unsigned int ms);

// Initialises `cond` bound to the monotonic clock; 0 or the error number.
int BRX_CondInitMonotonic(pthread_cond_t* cond);
