// Modules (a queue with its thread) and the common module "cmmod".
#include "module.h"

#include <mutex>
#include <new>

#include "mem_pool.h"
#include "uni_log.h"

// Pairs one message queue with the thread that runs its loop, so callbacks registered on a module
// run on that module's thread. module_create builds the pair, and the other module calls check the
// handle and forward to the queue. The cmmod calls do the same for one process-wide module, which
// cmmod_init has to create first; until then they return OPRT_INVALID_PARM.
struct KavoModule {
    ThreadHandle thread;
    MsgQueHandle queue;
};

namespace {

ModuleHandle g_cmmod = nullptr;
// Held for the whole of cmmod_init, so two first callers cannot both create the module.
std::mutex g_cmmod_guard;

// The guard covers just the pointer read and is dropped before the caller enters the queue.
ModuleHandle Cmmod()
{
    std::lock_guard<std::mutex> lk(g_cmmod_guard);
    return g_cmmod;
}

// The thread lives as long as the loop: it ends when MsgQueLoop returns.
void ModuleThrdEntry(void* arg)
{
    MsgQueLoop(static_cast<ModuleHandle>(arg)->queue);
}

}  // namespace

extern "C" int module_create(ModuleHandle* out, ThreadEnterCb enter, ThreadExitCb exitCb, const ThreadParam* param)
{
    if (out == nullptr || param == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto* m = static_cast<ModuleHandle>(Malloc(sizeof(KavoModule)));
    if (m == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    m->thread = nullptr;
    m->queue = nullptr;
    // Timer messages need the system timer, and sys_add_timer fails until it is up. Repeated calls
    // are harmless because an initialised timer returns OPRT_OK at once.
    int rc = system_timer_init();
    if (rc == OPRT_OK) {
        rc = CreateMsgQueAndInit(&m->queue);
    }
    if (rc != OPRT_OK) {
        Free(m);
        return rc;
    }
    // The new thread reads m->queue straight away, so the queue has to be complete before this
    // call.
    rc = CreateAndStart(&m->thread, enter, exitCb, ModuleThrdEntry, m, param);
    if (rc != OPRT_OK) {
        MsgQueRelease(m->queue);  // its loop never started
        Free(m);
        return rc;
    }
    *out = m;
    return OPRT_OK;
}

extern "C" int module_post_msg(ModuleHandle m, MSG_ID msgID, void* data, uint32_t len)
{
    return m == nullptr ? OPRT_INVALID_PARM : MsgQuePost(m->queue, msgID, data, len);
}

// The queue posts its own copy of the data. A callback that receives it owns it and must Free it;
// with no callback registered the loop frees it.
extern "C" int module_post_msg_copy(ModuleHandle m, MSG_ID msgID, const void* data, uint32_t len)
{
    return m == nullptr ? OPRT_INVALID_PARM : MsgQuePostCopy(m->queue, msgID, data, len);
}

extern "C" int module_reg_msgcb(ModuleHandle m, MSG_ID msgID, MsgCallback cb)
{
    return m == nullptr ? OPRT_INVALID_PARM : MsgQueRegisterCb(m->queue, msgID, cb);
}

extern "C" int module_unreg_msgcb(ModuleHandle m, MSG_ID msgID)
{
    return m == nullptr ? OPRT_INVALID_PARM : MsgQueUnregisterCb(m->queue, msgID);
}

extern "C" int module_get_free_msgid(ModuleHandle m, MSG_ID* msgID)
{
    return m == nullptr ? OPRT_INVALID_PARM : MsgQueAllocId(m->queue, msgID);
}

extern "C" int module_cr_tm_msg_hand(ModuleHandle m, void* data, TimerMsgCallback cb, TimerMsgHandle* out)
{
    return m == nullptr ? OPRT_INVALID_PARM : MsgQueCreateTimerMsg(m->queue, data, cb, out);
}

extern "C" int module_start_tm_msg(TimerMsgHandle h, uint32_t timeCycleMs, int cycle)
{
    return MsgQueStartTimerMsg(h, timeCycleMs, cycle);
}

extern "C" int module_stop_tm_msg(TimerMsgHandle h)
{
    return MsgQueStopTimerMsg(h);
}

extern "C" int module_release_tm_msg(TimerMsgHandle h)
{
    // The result is dropped, so callers get OPRT_OK even for a null handle.
    MsgQueDeleteTimerMsg(h);
    return OPRT_OK;
}

extern "C" int cmmod_init(void)
{
    std::lock_guard<std::mutex> lk(g_cmmod_guard);
    if (g_cmmod != nullptr) {
        return OPRT_OK;
    }
    int rc = system_timer_init();
    if (rc != OPRT_OK) {
        return rc;
    }
    ThreadParam param = {4096, 4, "cmmod"};
    // g_cmmod is written only on success, so a failed init leaves it null and can be tried again.
    return module_create(&g_cmmod, nullptr, nullptr, &param);
}

extern "C" int cmmod_post_msg(MSG_ID msgID, void* data, uint32_t len)
{
    return module_post_msg(Cmmod(), msgID, data, len);
}

extern "C" int cmmod_post_msg_copy(MSG_ID msgID, const void* data, uint32_t len)
{
    return module_post_msg_copy(Cmmod(), msgID, data, len);
}

extern "C" int cmmod_reg_msgcb(MSG_ID msgID, MsgCallback cb)
{
    return module_reg_msgcb(Cmmod(), msgID, cb);
}

extern "C" int cmmod_unreg_msgcb(MSG_ID msgID)
{
    return module_unreg_msgcb(Cmmod(), msgID);
}

extern "C" int cmmod_get_free_msgid(MSG_ID* msgID)
{
    return module_get_free_msgid(Cmmod(), msgID);
}

extern "C" int cmmod_cr_tm_msg_hand(TimerMsgCallback cb, void* data, TimerMsgHandle* out)
{
    // cmmod takes cb before data, the reverse of the module call, hence the swap.
    return module_cr_tm_msg_hand(Cmmod(), data, cb, out);
}

extern "C" int cmmod_start_tm_msg(TimerMsgHandle h, uint32_t timeCycleMs, int cycle)
{
    // The handle carries its own queue, so cmmod serves only as a check that init has happened.
    return Cmmod() == nullptr ? OPRT_INVALID_PARM : module_start_tm_msg(h, timeCycleMs, cycle);
}

extern "C" int cmmod_stop_tm_msg(TimerMsgHandle h)
{
    return Cmmod() == nullptr ? OPRT_INVALID_PARM : module_stop_tm_msg(h);
}

extern "C" int cmmod_release_tm_msg(TimerMsgHandle h)
{
    return Cmmod() == nullptr ? OPRT_INVALID_PARM : module_release_tm_msg(h);
}
