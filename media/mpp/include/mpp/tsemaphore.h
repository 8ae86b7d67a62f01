// Counting semaphore of the media platform. Channel APIs wait on one for a
// component's command completion; worker threads wait on one for work.
// Waits run on the monotonic clock. Callable from any thread.
#pragma once

#include <pthread.h>

#include <cstdint>

typedef struct brx_sem_t {
  pthread_cond_t cond;  // bound to the monotonic clock
  pthread_mutex_t mutex;
  uint32_t count;
} brx_sem_t;

int brx_sem_init(brx_sem_t* sem, unsigned int initial);
int brx_sem_deinit(brx_sem_t* sem);
// Waits while the count is 0, then decrements.
int brx_sem_down(brx_sem_t* sem);
// One bounded wait when the count is 0; decrements when the count is then
// above 0. Returns the wait's result: 0 (also when no wait was needed),
// 110 on time-out, or another wait error.
int brx_sem_down_timedwait(brx_sem_t* sem, unsigned int ms);
int brx_sem_up(brx_sem_t* sem);
// Sets the count to 1 and signals, only when it is 0.
void brx_sem_up_if_zero(brx_sem_t* sem);
// One plain wait / one signal of the condition; the count is not touched.
int brx_sem_wait(brx_sem_t* sem);
void brx_sem_signal(brx_sem_t* sem);
