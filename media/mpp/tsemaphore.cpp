// Counting semaphore over a mutex and a monotonic condition variable.
#include "mpp/tsemaphore.h"

#include <cerrno>

#include "mpp/mpp_time.h"
#include "mpp_log.h"

int brx_sem_init(brx_sem_t* sem, unsigned int initial) {
  if (BRX_CondInitMonotonic(&sem->cond) != 0) return -1;
  if (pthread_mutex_init(&sem->mutex, nullptr) != 0) {
    pthread_cond_destroy(&sem->cond);
    return -1;
  }
  sem->count = initial;
  return 0;
}

int brx_sem_deinit(brx_sem_t* sem) {
  pthread_mutex_lock(&sem->mutex);
  pthread_cond_destroy(&sem->cond);
  pthread_mutex_unlock(&sem->mutex);
  pthread_mutex_destroy(&sem->mutex);
  return 0;
}

int brx_sem_down(brx_sem_t* sem) {
  pthread_mutex_lock(&sem->mutex);
  while (sem->count == 0) pthread_cond_wait(&sem->cond, &sem->mutex);
  sem->count--;
  pthread_mutex_unlock(&sem->mutex);
  return 0;
}

// Waits up to `ms` for a count. A wake-up that finds none (spurious, or a
// count another waiter took first) waits on towards the same deadline, so
// 0 always means a count was taken.
int brx_sem_down_timedwait(brx_sem_t* sem, unsigned int ms) {
  int ret = 0;
  pthread_mutex_lock(&sem->mutex);
  const struct timespec deadline = BRX_MonotonicDeadline(ms);
  while (sem->count == 0 && ret == 0) {
    ret = pthread_cond_timedwait(&sem->cond, &sem->mutex, &deadline);
    if (ret != 0 && ret != ETIMEDOUT) MPP_LOGE("fatal error! pthread cond timedwait[%d]", ret);
  }
  if (sem->count > 0) {
    sem->count--;
    ret = 0;
  }
  pthread_mutex_unlock(&sem->mutex);
  return ret;
}

int brx_sem_up(brx_sem_t* sem) {
  pthread_mutex_lock(&sem->mutex);
  sem->count++;
  pthread_cond_signal(&sem->cond);
  pthread_mutex_unlock(&sem->mutex);
  return 0;
}

void brx_sem_up_if_zero(brx_sem_t* sem) {
  pthread_mutex_lock(&sem->mutex);
  if (sem->count == 0) {
    sem->count = 1;
    pthread_cond_signal(&sem->cond);
  }
  pthread_mutex_unlock(&sem->mutex);
}

int brx_sem_wait(brx_sem_t* sem) {
  pthread_mutex_lock(&sem->mutex);
  int ret = pthread_cond_wait(&sem->cond, &sem->mutex);
  pthread_mutex_unlock(&sem->mutex);
  return ret;
}

void brx_sem_signal(brx_sem_t* sem) {
  pthread_mutex_lock(&sem->mutex);
  pthread_cond_signal(&sem->cond);
  pthread_mutex_unlock(&sem->mutex);
}
