// Heap POSIX mutex behind MutexHandle.
#include "uni_mutex.h"

#include <pthread.h>

#include <new>

#include "mem_pool.h"

// Keeps a pthread mutex in memory from Malloc behind an opaque handle. Creation stores the handle
// only after the mutex is initialised, and release destroys the mutex before freeing it.
struct KavoMutex {
    pthread_mutex_t mu;
};

extern "C" int CreateMutexAndInit(MutexHandle* pMutexHandle)
{
    if (pMutexHandle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    void* mem = Malloc(sizeof(KavoMutex));
    if (mem == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    auto* m = static_cast<KavoMutex*>(mem);
    // Default attributes make no recursive mutex: a thread must unlock before it locks again.
    if (pthread_mutex_init(&m->mu, nullptr) != 0) {
        Free(mem);
        return OPRT_INIT_MUTEX_FAILED;
    }
    *pMutexHandle = m;
    return OPRT_OK;
}

extern "C" int MutexLock(MutexHandle h)
{
    if (h == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return pthread_mutex_lock(&h->mu) == 0 ? OPRT_OK : OPRT_MUTEX_LOCK_FAILED;
}

extern "C" int MutexUnlock(MutexHandle h)
{
    if (h == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return pthread_mutex_unlock(&h->mu) == 0 ? OPRT_OK : OPRT_MUTEX_UNLOCK_FAILED;
}

extern "C" int MutexRelease(MutexHandle h)
{
    if (h == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // When destroying fails, for example because the mutex is still locked, the memory is kept and
    // the handle can still be used.
    if (pthread_mutex_destroy(&h->mu) != 0) {
        return OPRT_MUTEX_RELEASE_FAILED;
    }
    Free(h);
    return OPRT_OK;
}
