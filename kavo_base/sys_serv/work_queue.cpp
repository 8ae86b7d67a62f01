// Work queue: jobs run first come first served on named worker threads.
#include "work_queue.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>

#include "mem_pool.h"
#include "uni_list.h"
#include "uni_log.h"
#include "uni_mutex.h"
#include "uni_semaphore.h"
#include "uni_system.h"
#include "uni_thread.h"

namespace {

// Each queue keeps its jobs in one list under one mutex: adding appends at the tail, claims an
// idle worker and posts that worker's own semaphore, while the worker loop takes jobs from the
// head and runs them outside the lock. Creation allocates the queue, constructs the workers and
// starts their threads, and a failed step tears the half-built queue down again. The kx_ functions
// share one global queue, which has to be initialised before the first job is added.
struct Job {
    UniListNode node;
    WorkCallback cb;
    void* arg;
};

// Only a kIdle worker is claimed for a new job. A worker that is kNotStarted needs no wake-up,
// because its loop looks at the list before it first sleeps.
enum WorkerState { kNotStarted = 0, kIdle = 1, kBusy = 2 };

// run is the start and stop signal (1 while the loop works, 0 to end it), and exited reports that
// the loop is done with this object. Both are atomic because they are also read without the queue
// mutex.
struct Worker {
    std::atomic<int> run{0};
    std::atomic<bool> exited{false};
    ThreadHandle thread = nullptr;
    SemaphoreHandle wake = nullptr;
    int state = kNotStarted;  // guarded by the queue mutex
    WorkQueue* queue = nullptr;
};

constexpr uint16_t kGlobalStack = 2560;
constexpr int kGlobalPriority = 3;
constexpr int kGlobalWorkers = 2;

WorkQueueHandle g_work_queue = nullptr;
std::mutex g_work_guard;

}  // namespace

// count stays 0 until the whole workers array is constructed, so DestroyQueue can take a queue at
// any stage of its creation.
struct WorkQueue {
    UniListNode jobs;
    MutexHandle mutex = nullptr;
    Worker* workers = nullptr;
    int count = 0;
};

namespace {

void WorkerLoop(void* arg)
{
    auto* w = static_cast<Worker*>(arg);
    WorkQueue* q = w->queue;
    MutexLock(q->mutex);
    w->state = kIdle;
    MutexUnlock(q->mutex);
    // DestroyQueue waits for this 1 before it writes 0. Otherwise its 0 could come first and be
    // overwritten here, and the worker would never stop.
    w->run.store(1);
    // Drain first, then sleep: a job added before this worker was idle is
    // not left waiting for the next add.
    while (w->run.load() == 1) {
        for (;;) {
            MutexLock(q->mutex);
            // The emptiness test and the change to kIdle share one lock hold. A job is therefore
            // either seen here, or its add finds the worker idle and posts the semaphore, so no
            // wake-up is lost between the test and the wait.
            if (ListIsEmpty(&q->jobs) || w->run.load() != 1) {
                w->state = kIdle;
                MutexUnlock(q->mutex);
                break;
            }
            w->state = kBusy;
            UniListNode* n = q->jobs.next;
            ListDel(n);
            MutexUnlock(q->mutex);
            Job* job = UNI_LIST_ENTRY(n, Job, node);
            // Runs without the mutex, so a callback may add further jobs and the other workers
            // keep going. The job record is freed afterwards, but arg is not: it stays the
            // business of the callback or the caller.
            job->cb(job->arg);
            Free(job);
        }
        if (w->run.load() == 1) {
            // A post made before this wait is kept as a count of 1, so the wait then returns at
            // once. A count left over from a job already drained costs just one extra look at the
            // empty list.
            SemaphoreWait(w->wake);
        }
    }
    // Must be the last access to the worker: once exited is true, DestroyQueue may destroy it.
    w->exited.store(true);
}

// Stops started workers and frees everything of a queue being created.
void DestroyQueue(WorkQueue* q)
{
    for (int i = 0; i < q->count; ++i) {
        Worker& w = q->workers[i];
        if (w.thread != nullptr) {
            while (w.run.load() != 1 && !w.exited.load()) {
                SleepMs(1);  // wait until the loop took its first step
            }
            w.run.store(0);
            SemaphorePost(w.wake);
            while (!w.exited.load()) {
                SleepMs(10);
            }
            // exited is set shortly before the thread function returns, so the deletion is
            // repeated for as long as it answers OPRT_COM_ERROR.
            while (DeleteThrdHandle(w.thread) == OPRT_COM_ERROR) {
                SleepMs(10);
            }
        }
        if (w.wake != nullptr) {
            SemaphoreRelease(w.wake);
        }
        w.~Worker();
    }
    Free(q->workers);
    if (q->mutex != nullptr) {
        MutexRelease(q->mutex);
    }
    q->~WorkQueue();
    Free(q);
}

}  // namespace

extern "C" int WorkQueueCreate(WorkQueueHandle* out, uint16_t stackSize, int priority, int workerCount)
{
    if (out == nullptr || workerCount <= 0) {
        return OPRT_INVALID_PARM;
    }
    void* mem = Malloc(sizeof(WorkQueue));
    if (mem == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    auto* q = new (mem) WorkQueue();
    ListInit(&q->jobs);
    int rc = CreateMutexAndInit(&q->mutex);
    if (rc != OPRT_OK) {
        DestroyQueue(q);
        return rc;
    }
    void* wmem = Malloc(sizeof(Worker) * static_cast<size_t>(workerCount));
    if (wmem == nullptr) {
        DestroyQueue(q);
        return OPRT_MALLOC_FAILED;
    }
    q->workers = static_cast<Worker*>(wmem);
    for (int i = 0; i < workerCount; ++i) {
        // Malloc gives raw memory, so each worker is constructed in place, which is why
        // DestroyQueue calls the destructors by hand before it frees the array.
        new (&q->workers[i]) Worker();
        q->workers[i].queue = q;
    }
    q->count = workerCount;
    for (int i = 0; i < workerCount; ++i) {
        Worker& w = q->workers[i];
        rc = CreateAndInitSemaphore(&w.wake, 0, 1);
        if (rc != OPRT_OK) {
            DestroyQueue(q);
            return rc;
        }
        char name[24];
        // Gives wk_th-0, wk_th-1 and so on. Even a ten-digit index needs just 17 of the 24 bytes.
        snprintf(name, sizeof(name), "%s-%d", "wk_th", i);
        ThreadParam param = {stackSize, priority, name};
        rc = CreateAndStart(&w.thread, nullptr, nullptr, WorkerLoop, &w, &param);
        if (rc != OPRT_OK) {
            DestroyQueue(q);
            return rc;
        }
    }
    *out = q;
    return OPRT_OK;
}

// OPRT_OK means queued, not run. After an error nothing was queued, and arg still belongs to the
// caller.
extern "C" int WorkQueueAdd(WorkQueueHandle q, WorkCallback cb, void* arg)
{
    if (q == nullptr || cb == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto* job = static_cast<Job*>(Malloc(sizeof(Job)));
    if (job == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    job->cb = cb;
    job->arg = arg;
    MutexLock(q->mutex);
    ListAddTail(&job->node, &q->jobs);
    // With two idle workers and jobs A, B and C added quickly, A claims worker 0 and B worker 1. C
    // finds none idle and posts nothing; whichever worker finishes first takes C when it looks at
    // the list again.
    for (int i = 0; i < q->count; ++i) {
        if (q->workers[i].state == kIdle) {
            // Claimed at once: the next job wakes another idle worker even if
            // this one has not taken the lock yet.
            q->workers[i].state = kBusy;
            SemaphorePost(q->workers[i].wake);
            break;
        }
    }
    MutexUnlock(q->mutex);
    return OPRT_OK;
}

extern "C" int kx_work_queue_init(void)
{
    // Held during the whole creation, so of two callers at the same time one builds the queue and
    // the other finds it ready.
    std::lock_guard<std::mutex> lk(g_work_guard);
    if (g_work_queue != nullptr) {
        PR_DEBUG("kx work queue is alreayd inited");
        return OPRT_OK;
    }
    PR_DEBUG("init work queue. stack size:%d pro:%d num:%d", kGlobalStack, kGlobalPriority, kGlobalWorkers);
    // The handle is written only on success, so after a failure it stays null and a later call
    // tries again.
    int rc = WorkQueueCreate(&g_work_queue, kGlobalStack, kGlobalPriority, kGlobalWorkers);
    if (rc != OPRT_OK) {
        PR_ERR("kx work queue create fails. ret:%d", rc);
        return rc;
    }
    PR_DEBUG("kx work queue create success");
    return OPRT_OK;
}

extern "C" int kx_work_queue_add(WorkCallback cb, void* arg)
{
    WorkQueueHandle q;
    {
        // The guard covers just the copy of the handle, so adding a job does not hold it while
        // waiting for the queue's own mutex.
        std::lock_guard<std::mutex> lk(g_work_guard);
        q = g_work_queue;
    }
    if (q == nullptr) {
        PR_ERR("kx work queue is NOT inited");
        return OPRT_COM_ERROR;
    }
    int rc = WorkQueueAdd(q, cb, arg);
    if (rc != OPRT_OK) {
        PR_ERR("kx work queue add fails. ret:%d", rc);
    } else {
        PR_DEBUG("kx work queue add success");
    }
    return rc;
}
