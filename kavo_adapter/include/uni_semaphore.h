/* Heap counting semaphore (process-private) of the cloud SDK.
 * Used by the message queues, the work queue and other SDK modules that
 * hand work between threads. The maximum count is accepted, not enforced. */
#ifndef UNI_SEMAPHORE_H
#define UNI_SEMAPHORE_H

#include "kavo_error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KavoSemaphore* SemaphoreHandle;

int CreateAndInitSemaphore(SemaphoreHandle* pHandle, unsigned int semCnt, unsigned int semMax);
/* Blocks until the count is positive; an interrupted wait returns -202. */
int SemaphoreWait(SemaphoreHandle semHandle);
int SemaphorePost(SemaphoreHandle semHandle);
int SemaphoreRelease(SemaphoreHandle semHandle);

#ifdef __cplusplus
}
#endif
#endif
