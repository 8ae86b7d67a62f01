/* Heap mutex of the cloud SDK (default attributes, not recursive).
 * Used by every SDK module that guards shared state; created with
 * CreateMutexAndInit and destroyed with MutexRelease by its creator. */
#ifndef UNI_MUTEX_H
#define UNI_MUTEX_H

#include "kavo_error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KavoMutex* MutexHandle;

int CreateMutexAndInit(MutexHandle* pMutexHandle);
int MutexLock(MutexHandle mutexHandle);
int MutexUnlock(MutexHandle mutexHandle);
int MutexRelease(MutexHandle mutexHandle);

#ifdef __cplusplus
}
#endif
#endif
