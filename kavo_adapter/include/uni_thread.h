/* Managed threads of the cloud SDK.
 * Every SDK thread is created with CreateAndStart. The handle stays valid
 * until its owner (or the thread itself) calls DeleteThrdHandle; the handle
 * is then reclaimed lazily once the thread has finished.
 *
 * Stop protocol: a long-running thread function loops while
 * GetThrdSta(own handle) == THRD_RUNNING; the owner calls DeleteThrdHandle,
 * the function sees THRD_DELETE_REQ and returns, the wrapper runs the exit
 * callback and ends. Stack size and priority are accepted but not applied;
 * the name is cut to 10 characters (also in the kernel thread name). */
#ifndef UNI_THREAD_H
#define UNI_THREAD_H

#include <stdint.h>
#include "kavo_error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KavoThread* ThreadHandle;

typedef enum {
    THRD_CREATED = 0,
    THRD_RUNNING = 1,
    THRD_DELETE_REQ = 2,
    THRD_FINISHED = 3,
} ThrdState;

#define THRD_NAME_MAX_LEN 10

typedef struct {
    uint16_t stackDepth; /* bytes; not applied */
    int priority;        /* not applied */
    const char* thrdname;
} ThreadParam;

typedef void (*ThreadEnterCb)(void);
typedef void (*ThreadExitCb)(void);
typedef void (*ThreadFunc)(void* arg);

/* 0; -2 NULL out/func/param; -3 no memory; -302 thread creation failed.
 * The handle is stored into *pThrdHandle before the thread starts. */
int CreateAndStart(ThreadHandle* pThrdHandle, ThreadEnterCb enter, ThreadExitCb exitCb,
                   ThreadFunc func, void* arg, const ThreadParam* param);
/* State 0..3, -1 for NULL. */
int GetThrdSta(ThreadHandle thrdHandle);
/* 0 requested; -1 thread not running yet (retry later); -2 NULL. */
int DeleteThrdHandle(ThreadHandle thrdHandle);

#ifdef __cplusplus
}
#endif
#endif
