// Heap unnamed POSIX semaphore behind SemaphoreHandle.
#include "uni_semaphore.h"

#include <semaphore.h>

#include "mem_pool.h"
#include "uni_log.h"

// Keeps an unnamed POSIX semaphore in memory from Malloc. Waits and posts are allowed between
// creation and release, and no thread may still be waiting when it is released.
struct KavoSemaphore {
    sem_t sem;
};

extern "C" int CreateAndInitSemaphore(SemaphoreHandle* pHandle, unsigned int semCnt, unsigned int semMax)
{
    if (pHandle == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    auto* s = static_cast<KavoSemaphore*>(Malloc(sizeof(KavoSemaphore)));
    if (s == nullptr) {
        *pHandle = nullptr;
        PR_ERR("malloc fails");
        return OPRT_MALLOC_FAILED;
    }
    // The 0 keeps the semaphore within this process. It starts at semCnt: with 2, two waits pass
    // and a third blocks until a post.
    if (sem_init(&s->sem, 0, semCnt) != 0) {
        Free(s);
        *pHandle = nullptr;
        PR_ERR("semaphore init fails %d %d", semCnt, semMax);
        return OPRT_INIT_SEM_FAILED;
    }
    *pHandle = s;
    return OPRT_OK;
}

extern "C" int SemaphoreWait(SemaphoreHandle h)
{
    if (h == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // A signal can end the wait early; that gives OPRT_WAIT_SEM_FAILED and takes nothing from the
    // count.
    return sem_wait(&h->sem) == 0 ? OPRT_OK : OPRT_WAIT_SEM_FAILED;
}

extern "C" int SemaphorePost(SemaphoreHandle h)
{
    if (h == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return sem_post(&h->sem) == 0 ? OPRT_OK : OPRT_POST_SEM_FAILED;
}

extern "C" int SemaphoreRelease(SemaphoreHandle h)
{
    if (h == nullptr) {
        return OPRT_INVALID_PARM;
    }
    int rc = sem_destroy(&h->sem) == 0 ? OPRT_OK : OPRT_MUTEX_RELEASE_FAILED;
    // Freed whatever sem_destroy said, unlike MutexRelease, so the handle is gone after this call.
    Free(h);
    return rc;
}
