/* Diagnostics of the managed threads for the tests of this library. */
#ifndef UNI_THREAD_INTERNAL_H
#define UNI_THREAD_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Handles allocated and not yet reclaimed. */
int ThrdLiveHandleCount(void);

#ifdef __cplusplus
}
#endif
#endif
