// Managed SDK threads: detached POSIX threads with a state word and lazy
// reclamation of their handles through a process-wide delete list.
#include "uni_thread.h"

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>

#include "mem_pool.h"
#include "uni_list.h"
#include "uni_log.h"
#include "uni_mutex.h"
#include "uni_system.h"
#include "uni_thread_internal.h"

// Runs SDK functions on detached threads and frees a handle once its deletion was requested and
// its thread is done. CreateAndStart builds the handle and starts WrapRunFunc, which sets it
// running, calls the function and then waits for the delete request. DeleteThrdHandle makes that
// request and queues the handle; the thread then marks itself finished and walks the queue. Any
// SDK thread's walk may free a finished handle, so the owner must not use it after a successful
// delete. The manager's mutex guards the queue.
struct KavoThread {
    pthread_t tid{};
    // Written by the thread (1, 3) and by DeleteThrdHandle (2), read from any
    // thread: an atomic word so the handover is well defined.
    std::atomic<int> state{THRD_CREATED};
    ThreadFunc func = nullptr;
    void* arg = nullptr;
    ThreadEnterCb enter = nullptr;
    ThreadExitCb exitCb = nullptr;
    char name[THRD_NAME_MAX_LEN + 1] = {};
    // Links the handle into the delete list without another allocation; it can be in the list only
    // once.
    UniListNode node{};
};

namespace {

struct DelMgr {
    UniListNode list;
    MutexHandle mutex;
};

DelMgr* g_del_mgr = nullptr;
// Guards the creation of the manager, whose own mutex does not exist until then.
std::mutex g_del_mgr_init;
std::atomic<int> g_live_handles{0};

// A thread whose function has returned notices the delete request up to about this much later.
constexpr uint32_t kDeletePollMs = 200;

DelMgr* GetDelMgr()
{
    std::lock_guard<std::mutex> lk(g_del_mgr_init);
    if (g_del_mgr != nullptr) {
        return g_del_mgr;
    }
    PR_DEBUG("Init Thread Del Mgr");
    auto* mgr = static_cast<DelMgr*>(Malloc(sizeof(DelMgr)));
    if (mgr == nullptr) {
        PR_ERR("Malloc Del Mgr Fails");
        return nullptr;
    }
    ListInit(&mgr->list);
    if (CreateMutexAndInit(&mgr->mutex) != OPRT_OK) {
        PR_ERR("Create Mutex Fails");
        Free(mgr);
        return nullptr;
    }
    // Published only when list and mutex are both ready, so a failed attempt leaves null and the
    // next call tries again.
    g_del_mgr = mgr;
    return mgr;
}

void FreeHandle(KavoThread* h)
{
    // The handle was built in place in memory from Malloc, so it is destroyed by hand before Free.
    h->~KavoThread();
    Free(h);
    g_live_handles.fetch_sub(1);
}

// Frees finished handles from the head of the delete list; stops at the
// first one whose thread has not finished yet.
void FreeAllDelThrdNode(DelMgr* mgr)
{
    MutexLock(mgr->mutex);
    while (!ListIsEmpty(&mgr->list)) {
        PR_DEBUG("del list not empty...deleting");
        KavoThread* h = UNI_LIST_ENTRY(mgr->list.next, KavoThread, node);
        // A finished handle behind a running one waits: with A running ahead of finished B, both
        // are freed by a walk after A ends.
        if (h->state.load() != THRD_FINISHED) {
            PR_DEBUG("Thread:%s is still running..", h->name);
            break;
        }
        PR_DEBUG("Final Free Thread:%s", h->name);
        ListDel(&h->node);
        // Copied for the log line below, because the handle is gone by then.
        unsigned long tid = static_cast<unsigned long>(h->tid);
        FreeHandle(h);
        MutexUnlock(mgr->mutex);
        PR_DEBUG("real delete thread:0x%lx", tid);
        // The list may have changed while unlocked; the loop starts again from its current head.
        MutexLock(mgr->mutex);
    }
    MutexUnlock(mgr->mutex);
}

int ReadStateLocked(DelMgr* mgr, KavoThread* h)
{
    // DeleteThrdHandle sets the request and queues the handle under one hold of this mutex, so a
    // reader that sees the request knows the handle is already in the list.
    MutexLock(mgr->mutex);
    int st = h->state.load();
    MutexUnlock(mgr->mutex);
    return st;
}

void* WrapRunFunc(void* p)
{
    auto* h = static_cast<KavoThread*>(p);
    DelMgr* mgr = g_del_mgr;  // exists: created before any thread starts
    FreeAllDelThrdNode(mgr);
    pthread_setname_np(pthread_self(), h->name);
    if (h->enter != nullptr) {
        PR_DEBUG("enter Thread:%s func call", h->name);
        // The state is still THRD_CREATED here, so a delete during this callback is refused.
        h->enter();
    }
    PR_DEBUG("Thread:%s Exec Start. Set to Running Status", h->name);
    int expected = THRD_CREATED;
    // Moves on only from THRD_CREATED, so it cannot overwrite another state.
    h->state.compare_exchange_strong(expected, THRD_RUNNING);
    h->func(h->arg);
    // A function that returns by itself keeps its thread and handle here until someone asks for
    // deletion. The sleep comes first, so even a request already made costs one interval.
    do {
        SleepMs(kDeletePollMs);
    } while (ReadStateLocked(mgr, h) != THRD_DELETE_REQ);
    if (h->exitCb != nullptr) {
        PR_DEBUG("exit Thread:%s func call", h->name);
        h->exitCb();
    }
    PR_DEBUG("Thread:%s Exec Finish. Set to Delete Status", h->name);
    MutexLock(mgr->mutex);
    // From the unlock on, another thread may free the handle, so the exit callback and the log
    // line that use it come before.
    h->state.store(THRD_FINISHED);
    MutexUnlock(mgr->mutex);
    // May free this very handle; nothing touches it afterwards.
    FreeAllDelThrdNode(mgr);
    return nullptr;
}

}  // namespace

extern "C" int ThrdLiveHandleCount(void)
{
    return g_live_handles.load();
}

extern "C" int CreateAndStart(ThreadHandle* pThrdHandle, ThreadEnterCb enter, ThreadExitCb exitCb,
                              ThreadFunc func, void* arg, const ThreadParam* param)
{
    DelMgr* mgr = GetDelMgr();
    if (mgr == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    if (pThrdHandle == nullptr || func == nullptr || param == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    void* mem = Malloc(sizeof(KavoThread));
    if (mem == nullptr) {
        PR_ERR("Malloc Thread Mgr Fails");
        return OPRT_MALLOC_FAILED;
    }
    auto* h = new (mem) KavoThread();
    g_live_handles.fetch_add(1);
    h->func = func;
    h->arg = arg;
    h->enter = enter;
    h->exitCb = exitCb;
    if (param->thrdname != nullptr) {
        // "watchdog_main" becomes "watchdog_m". Ten characters also fit the 15 that Linux allows
        // for a thread name.
        strncpy(h->name, param->thrdname, THRD_NAME_MAX_LEN);
        h->name[THRD_NAME_MAX_LEN] = '\0';
    }
    ListInit(&h->node);
    // The new thread may read its handle from the owner's variable at once.
    *pThrdHandle = h;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins these threads; the system takes back their resources when they end.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&h->tid, &attr, WrapRunFunc, h);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        PR_ERR("Create Thread Fails %d", rc);
        *pThrdHandle = nullptr;
        // The thread never ran and the handle is in no list, so it is freed directly.
        FreeHandle(h);
        return OPRT_THRD_CR_FAILED;
    }
    return OPRT_OK;
}

extern "C" int GetThrdSta(ThreadHandle h)
{
    if (h == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_COM_ERROR;
    }
    // Takes no mutex, so a thread function can ask on each round of its loop.
    return h->state.load();
}

extern "C" int DeleteThrdHandle(ThreadHandle h)
{
    if (h == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    // Needs no null test: a handle comes from CreateAndStart, which makes the manager first.
    DelMgr* mgr = g_del_mgr;
    PR_DEBUG("Delete Thread:%s", h->name);
    MutexLock(mgr->mutex);
    if (h->state.load() == THRD_CREATED) {
        MutexUnlock(mgr->mutex);
        return OPRT_COM_ERROR;
    }
    if (h->state.load() != THRD_RUNNING) {
        // Already queued for deletion: queuing it twice would corrupt the list.
        MutexUnlock(mgr->mutex);
        return OPRT_OK;
    }
    PR_DEBUG("Add Thread:%s To Delete List", h->name);
    h->state.store(THRD_DELETE_REQ);
    // Added at the tail, so the walk from the head meets handles in the order of their requests.
    ListAddTail(&h->node, &mgr->list);
    MutexUnlock(mgr->mutex);
    return OPRT_OK;
}
