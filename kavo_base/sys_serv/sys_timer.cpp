// The system timer thread "sys_timer" over one process-wide timer queue.
#include "sys_timer.h"

#include <atomic>
#include <mutex>

#include "timer_queue.h"
#include "uni_log.h"
#include "uni_system.h"
#include "uni_thread.h"

namespace {

// One thread polls a single timer queue and runs the callbacks of due timers, so a slow callback
// delays the others. system_timer_init creates the queue and then the thread, and sets the flag
// last; the sys_ calls test that flag and then pass their work to the queue. Nothing here stops
// the timer or clears the flag again.
struct SysTimer {
    TimerQueHandle queue = nullptr;
    ThreadHandle thread = nullptr;
    std::atomic<bool> inited{false};
};

SysTimer g_sys_timer;
// Serialises first-time initialisation only; the other calls rely on the atomic flag instead.
std::mutex g_init_guard;

// Sets the resolution: with passes at 1000 and 1010 ms, a timer due at 1003 fires at 1010.
constexpr uint32_t kPollMs = 10;

void SysTimerThrd(void* arg)
{
    (void)arg;
    TimerQueHandle q = g_sys_timer.queue;
    if (q == nullptr) {
        PR_ERR("sys timer handle init fail.\n");
        return;
    }
    PR_DEBUG("system timer process run.\n");
    while (GetThrdSta(g_sys_timer.thread) == THRD_RUNNING) {
        TimerQueDispatch(q);
        SleepMs(kPollMs);
    }
    PR_DEBUG("system timer process exit.\n");
}

// A true flag means the queue pointer is set, because init stores the flag after it.
bool CheckInited()
{
    if (!g_sys_timer.inited.load()) {
        PR_ERR("system timer has not been inited");
        return false;
    }
    return true;
}

}  // namespace

extern "C" int system_timer_init(void)
{
    std::lock_guard<std::mutex> lk(g_init_guard);
    if (g_sys_timer.inited.load()) {
        PR_DEBUG("system timer has been inited");
        return OPRT_OK;
    }
    // Comes before the thread is started, as the thread reads the queue pointer once on entry.
    int rc = TimerQueCreate(&g_sys_timer.queue);
    if (rc != OPRT_OK) {
        PR_ERR("create timer queue fails");
        return rc;
    }
    ThreadParam param = {3072, 5, "sys_timer"};
    rc = CreateAndStart(&g_sys_timer.thread, nullptr, nullptr, SysTimerThrd, nullptr, &param);
    if (rc != OPRT_OK) {
        PR_ERR("create timer thread fails");
        ReleaseTimerQue(g_sys_timer.queue);
        // Set back to null so that a later init starts afresh.
        g_sys_timer.queue = nullptr;
        return rc;
    }
    g_sys_timer.inited.store(true);
    return OPRT_OK;
}

// The new timer is stopped and has interval 0 until sys_start_timer gives it one.
extern "C" int sys_add_timer(SysTimerCallback cb, void* arg, SysTimerId* timerID)
{
    if (!CheckInited()) {
        return OPRT_COM_ERROR;
    }
    if (cb == nullptr || timerID == nullptr) {
        PR_ERR("add timer fails, invild input");
        return OPRT_INVALID_PARM;
    }
    int rc = TimerQueAddNew(g_sys_timer.queue, cb, arg, timerID);
    // Past the checks above, this code means that every timer id is in use.
    if (rc == OPRT_COM_ERROR) {
        PR_ERR("Get Idle Timer Id Fails %d", rc);
    } else if (rc != OPRT_OK) {
        PR_ERR("add timer to queue fails %d", rc);
    }
    return rc;
}

// A timeCycleMs of 0 keeps the interval of the last start.
extern "C" int sys_start_timer(SysTimerId timerID, uint32_t timeCycleMs, int cycle)
{
    if (!CheckInited()) {
        return OPRT_COM_ERROR;
    }
    int rc = TimerQueStart(g_sys_timer.queue, timerID, timeCycleMs, cycle);
    if (rc != OPRT_OK) {
        PR_ERR("Start Timer Fails %d %u %d ret:%d", timerID, timeCycleMs, cycle, rc);
    }
    return rc;
}

// Does not wait for a callback that is already running; sys_delete_timer does, unless called from
// a timer callback.
extern "C" int sys_stop_timer(SysTimerId timerID)
{
    if (!CheckInited()) {
        return OPRT_COM_ERROR;
    }
    int rc = TimerQueStop(g_sys_timer.queue, timerID);
    if (rc != OPRT_OK) {
        PR_ERR("Stop Timer Fails %d ret:%d", timerID, rc);
    }
    return rc;
}

extern "C" int sys_delete_timer(SysTimerId timerID)
{
    if (!CheckInited()) {
        return OPRT_COM_ERROR;
    }
    int rc = TimerQueDelete(g_sys_timer.queue, timerID);
    if (rc != OPRT_OK) {
        PR_ERR("Delete Timer Fails %d ret:%d", timerID, rc);
    }
    return rc;
}

// Returns 0 for an unknown id too, and for a one-shot timer from just before its callback runs.
extern "C" int IsThisSysTimerRun(SysTimerId timerID)
{
    if (!CheckInited()) {
        return 0;
    }
    return TimerQueIsRunning(g_sys_timer.queue, timerID);
}
