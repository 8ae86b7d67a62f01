// Timer queue: insertion-ordered timers, lowest-free id reuse, dispatch
// that runs each due timer at most once per pass with no lock held.
#include "timer_queue.h"

#include <stdint.h>

#include <bitset>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>
#include <thread>

#include "uni_time.h"

namespace {

// Timers sit in a list under one mutex, and a bitset records which ids are taken. Adding creates a
// stopped timer, starting sets its due time, and each dispatch pass runs what is due, releasing
// the mutex around every callback. The queue records which callback is running and on which
// thread, so that a delete from another thread can wait for it. That record has room for one
// callback, so only one thread may dispatch a queue at a time.
struct TimerNode {
    int64_t dueMs = 0;
    uint32_t intervalMs = 0;
    bool running = false;
    SysTimerCallback cb = nullptr;
    SysTimerId id = 0;
    int cycle = TIMER_ONCE;
    void* arg = nullptr;
    uint64_t lastPass = 0;
};

int64_t NowMs()
{
    TIME_T s = 0;
    TIME_T ms = 0;
    uni_get_system_time(&s, &ms);
    // Joins seconds and milliseconds into one value: 12 s and 345 ms give 12345.
    return s * 1000 + ms;
}

constexpr uint32_t kIdCount = 65536;

}  // namespace

struct TimerQueue {
    std::mutex mu;
    std::condition_variable cbDone;
    std::list<TimerNode> timers;
    std::bitset<kIdCount> used;  // bit 0 stays clear: id 0 is never given
    // No free id lies below this value. With ids 1 to 3 taken, deleting 2 lowers it to 2 and the
    // next new timer gets 2.
    uint32_t lowestFreeHint = 1;
    // Raised before each pass, so the first pass is 1 and a new timer with lastPass 0 counts as
    // not yet run.
    uint64_t pass = 0;
    SysTimerId inCallback = 0;  // id whose callback runs now, 0 none
    std::thread::id dispatcher;

    TimerNode* Find(SysTimerId id)
    {
        for (auto& t : timers) {
            if (t.id == id) {
                return &t;
            }
        }
        return nullptr;
    }

    // Finds an id without taking it; two calls with no add between them return the same one.
    int NextIdLocked(SysTimerId* id)
    {
        for (uint32_t i = lowestFreeHint; i < kIdCount; ++i) {
            if (!used.test(i)) {
                lowestFreeHint = i;
                *id = static_cast<SysTimerId>(i);
                return OPRT_OK;
            }
        }
        return OPRT_COM_ERROR;
    }

    int AddLocked(uint32_t intervalMs, SysTimerCallback cb, SysTimerId id, void* arg)
    {
        if (used.test(id)) {
            return OPRT_TIMERID_EXIST;
        }
        TimerNode n;
        n.intervalMs = intervalMs;
        n.cb = cb;
        n.id = id;
        n.arg = arg;
        timers.push_back(n);
        used.set(id);
        return OPRT_OK;
    }
};

extern "C" int TimerQueCreate(TimerQueHandle* out)
{
    if (out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto* q = new (std::nothrow) TimerQueue();
    if (q == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    *out = q;
    return OPRT_OK;
}

extern "C" int TimerQueAdd(TimerQueHandle q, uint32_t intervalMs, SysTimerCallback cb, SysTimerId id, void* arg)
{
    if (q == nullptr || cb == nullptr || id == 0) {
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> lk(q->mu);
    return q->AddLocked(intervalMs, cb, id, arg);
}

extern "C" int TimerQueAddNew(TimerQueHandle q, SysTimerCallback cb, void* arg, SysTimerId* id)
{
    if (q == nullptr || cb == nullptr || id == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> lk(q->mu);
    SysTimerId newId = 0;
    int rc = q->NextIdLocked(&newId);
    if (rc != OPRT_OK) {
        return rc;
    }
    // Search and add happen under one lock, so the id cannot be taken in between.
    rc = q->AddLocked(0, cb, newId, arg);
    if (rc == OPRT_OK) {
        *id = newId;
    }
    return rc;
}

extern "C" int TimerQueDelete(TimerQueHandle q, SysTimerId id)
{
    if (q == nullptr || id == 0) {
        return OPRT_INVALID_PARM;
    }
    std::unique_lock<std::mutex> lk(q->mu);
    // Let a callback of this timer finish first, unless we are that callback.
    if (std::this_thread::get_id() != q->dispatcher) {
        // The wait gives up the mutex, which the dispatcher needs to clear inCallback. The
        // dispatching thread skips it, since it would be waiting for itself.
        q->cbDone.wait(lk, [&] { return q->inCallback != id; });
    }
    for (auto it = q->timers.begin(); it != q->timers.end(); ++it) {
        if (it->id == id) {
            q->timers.erase(it);
            q->used.reset(id);
            if (id < q->lowestFreeHint) {
                q->lowestFreeHint = id;
            }
            return OPRT_OK;
        }
    }
    return OPRT_NOT_FOUND_TIMER;
}

extern "C" int TimerQueStart(TimerQueHandle q, SysTimerId id, uint32_t ms, int cycle)
{
    if (q == nullptr || id == 0) {
        return OPRT_INVALID_PARM;
    }
    int64_t now = NowMs();
    std::lock_guard<std::mutex> lk(q->mu);
    TimerNode* t = q->Find(id);
    if (t == nullptr) {
        return OPRT_NOT_FOUND_TIMER;
    }
    if (ms != 0) {
        t->intervalMs = ms;
    }
    // Starting a running timer re-arms it: 200 ms started at 5000 is due at 5200, and a restart at
    // 5100 moves that to 5300.
    t->dueMs = now + t->intervalMs;
    t->cycle = cycle;
    t->running = true;
    return OPRT_OK;
}

extern "C" int TimerQueStop(TimerQueHandle q, SysTimerId id)
{
    if (q == nullptr || id == 0) {
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> lk(q->mu);
    TimerNode* t = q->Find(id);
    if (t == nullptr) {
        return OPRT_NOT_FOUND_TIMER;
    }
    // The interval is kept, so a later start with 0 ms uses it again.
    t->running = false;
    return OPRT_OK;
}

extern "C" int TimerQueDispatch(TimerQueHandle q)
{
    if (q == nullptr) {
        return OPRT_INVALID_PARM;
    }
    int64_t now = NowMs();
    std::unique_lock<std::mutex> lk(q->mu);
    q->dispatcher = std::this_thread::get_id();
    const uint64_t pass = ++q->pass;
    for (;;) {
        TimerNode* due = nullptr;
        // Scans from the front after every callback, because a callback may have added or deleted
        // timers while the mutex was free.
        for (auto& t : q->timers) {
            if (t.cb != nullptr && t.running && t.dueMs <= now && t.lastPass != pass) {
                due = &t;
                break;
            }
        }
        if (due == nullptr) {
            break;
        }
        due->lastPass = pass;  // at most once per pass, even with interval 0
        if (due->cycle == TIMER_CYCLE) {
            now = NowMs();
            // Counts from now and not from the old due time, so missed periods are not made up. A
            // 100 ms timer due at 1000 but reached at 1250 runs once and is next due at 1350.
            due->dueMs = now + due->intervalMs;
        } else {
            // Cleared before the callback, so that a callback which restarts its own timer is not
            // undone afterwards.
            due->running = false;
        }
        // Copied out because the node may be deleted once the mutex is released.
        SysTimerCallback cb = due->cb;
        SysTimerId id = due->id;
        void* arg = due->arg;
        q->inCallback = id;
        lk.unlock();
        cb(id, arg);
        lk.lock();
        q->inCallback = 0;
        // Several threads may be waiting to delete different timers, so all are woken to test
        // their own id.
        q->cbDone.notify_all();
    }
    q->dispatcher = std::thread::id();
    return OPRT_OK;
}

// Reserves nothing: another thread may take the id first, and TimerQueAdd then returns
// OPRT_TIMERID_EXIST.
extern "C" int TimerQueNextId(TimerQueHandle q, SysTimerId* id)
{
    if (q == nullptr || id == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> lk(q->mu);
    return q->NextIdLocked(id);
}

extern "C" int TimerQueIsRunning(TimerQueHandle q, SysTimerId id)
{
    if (q == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lk(q->mu);
    TimerNode* t = q->Find(id);
    return (t != nullptr && t->running) ? 1 : 0;
}

// Neither locks nor waits, so no dispatch or other call may still be using the queue, and a timer
// callback must not call it.
extern "C" int ReleaseTimerQue(TimerQueHandle q)
{
    if (q == nullptr) {
        return OPRT_INVALID_PARM;
    }
    delete q;
    return OPRT_OK;
}
