/* Work queue: short jobs {callback, argument} run first come first served
 * on a small pool of worker threads. The SDK keeps one global queue with
 * two workers (wk_th-0, wk_th-1), used by the cloud timer tasks. */
#ifndef WORK_QUEUE_H
#define WORK_QUEUE_H

#include <stdint.h>
#include "kavo_error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*WorkCallback)(void* arg);
typedef struct WorkQueue* WorkQueueHandle;

int WorkQueueCreate(WorkQueueHandle* out, uint16_t stackSize, int priority, int workerCount);
int WorkQueueAdd(WorkQueueHandle q, WorkCallback cb, void* arg);

int kx_work_queue_init(void);
/* -1 before kx_work_queue_init. */
int kx_work_queue_add(WorkCallback cb, void* arg);

#ifdef __cplusplus
}
#endif
#endif
