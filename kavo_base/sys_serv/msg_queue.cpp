// Message queue with one consumer loop, callback table, timer messages and
// reference-counted shared message data.
#include "msg_queue.h"

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <new>

#include "mem_pool.h"
#include "uni_list.h"
#include "uni_log.h"
#include "uni_semaphore.h"
#include "uni_thread.h"

// Producers link nodes into a list under the queue mutex and post a semaphore; one loop waits on
// it, takes the head node, finds the callback by using the message id as an index into a table,
// and runs it with the mutex released. Timer messages join this path by posting their handle under
// an id of their own whenever their timer fires. Release queues a stop node, waits for the loop to
// end and only then frees the memory. Shared message data stands apart from the queue and lives
// until its last reference is dropped.
struct MsgQueNode {
    UniListNode node;
    MsgEntry entry;
    MsgDataDeleter deleter;
    bool stop;
};

namespace {

// An all-zero slot counts as free, which is why a grown table is cleared before use.
struct CbSlot {
    MsgCallback cb;
    bool reserved;  // handed out by MsgQueAllocId, not yet registered
};

constexpr unsigned kSemMax = 1000;
constexpr uint16_t kTableGrow = 4;
// runFlag goes from idle to run when a loop starts, to stop on release and to ended when the loop
// returns. Releasing a queue whose loop never started goes from idle straight to ended.
constexpr int kLoopIdle = 2;   // created, loop not started
constexpr int kLoopRun = 1;
constexpr int kLoopStop = 0;
constexpr int kLoopEnded = -1;

bool SlotUsed(const CbSlot& s) { return s.cb != nullptr || s.reserved; }

}  // namespace

// The mutex guards the list, count, table, tableSize and used. runFlag and loopThread are atomic
// because the loop and release read them without it. used must equal the number of slots for which
// SlotUsed is true, since MsgQueAllocId relies on it to decide when to grow.
struct MsgQueue {
    UniListNode list;
    uint32_t count;
    MutexHandle mutex;
    SemaphoreHandle sem;
    SemaphoreHandle ended;  // posted once when the loop has returned
    CbSlot* table;
    uint16_t tableSize;
    uint16_t used;
    std::atomic<int> runFlag;
    std::atomic<pthread_t> loopThread;
};

namespace {

// Ends a message that no callback took. Without a deleter the data is left alone and stays the
// poster's concern.
void DropNode(MsgQueNode* n)
{
    if (!n->stop && n->deleter != nullptr && n->entry.pMsgData != nullptr) {
        n->deleter(n->entry.pMsgData);
    }
    Free(n);
}

// Also cleans up a half-built queue, so members not yet created must be null and the list head
// initialised. It takes no lock: nobody else may still be using the queue.
void FreeQueue(MsgQueue* q)
{
    while (!ListIsEmpty(&q->list)) {
        UniListNode* ln = q->list.next;
        ListDel(ln);
        DropNode(UNI_LIST_ENTRY(ln, MsgQueNode, node));
    }
    if (q->mutex != nullptr) MutexRelease(q->mutex);
    if (q->sem != nullptr) SemaphoreRelease(q->sem);
    if (q->ended != nullptr) SemaphoreRelease(q->ended);
    Free(q->table);
    // The object was built with placement new in pool memory, so its destructor is run by hand
    // before the memory goes back.
    q->~MsgQueue();
    Free(q);
}

// Runs on the thread that dispatches timers and does no more than post, which moves the user
// callback to the loop thread. The handle travels without a deleter, so an undelivered tick cannot
// free it.
void TimerMsgPost(SysTimerId timerID, void* arg)
{
    (void)timerID;
    auto* h = static_cast<TimerMsgHandle>(arg);
    MsgQuePost(h->msgQueHandle, h->msgID, h, sizeof(uint32_t));
}

void TimerMsgDispatch(MsgEntry* e)
{
    auto* h = static_cast<TimerMsgHandle>(e->pMsgData);
    if (h != nullptr && h->cb != nullptr) {
        // The handle is not touched after this call, so the callback may delete its own timer
        // message.
        h->cb(h);
    }
}

// Removes queued messages of one id that carry the given data.
void PurgeMessages(MsgQueue* q, MSG_ID id, void* data)
{
    MutexLock(q->mutex);
    UniListNode* ln = q->list.next;
    while (ln != &q->list) {
        // Read before n is freed, because the link lives inside the node.
        UniListNode* next = ln->next;
        MsgQueNode* n = UNI_LIST_ENTRY(ln, MsgQueNode, node);
        // Matching the data as well as the id matters: the id is already unregistered here and may
        // have been given to someone else, whose messages must stay. The semaphore counts of
        // purged nodes remain, so the loop can later wake to an empty list.
        if (!n->stop && n->entry.msgID == id && n->entry.pMsgData == data) {
            ListDel(ln);
            q->count--;
            Free(n);
        }
        ln = next;
    }
    MutexUnlock(q->mutex);
}

}  // namespace

extern "C" MsgEntry* MsgQueNodeEntry(MsgQueNode* node)
{
    return node != nullptr ? &node->entry : nullptr;
}

// On failure *out is left unset and FreeQueue undoes whatever was built.
extern "C" int CreateMsgQueAndInit(MsgQueHandle* out)
{
    if (out == nullptr) {
        PR_ERR("create msg queue fails, invalid param");
        return OPRT_INVALID_PARM;
    }
    void* mem = Malloc(sizeof(MsgQueue));
    if (mem == nullptr) {
        PR_ERR("malloc fails %zu", sizeof(MsgQueue));
        return OPRT_MALLOC_FAILED;
    }
    auto* q = new (mem) MsgQueue();
    ListInit(&q->list);
    q->count = 0;
    q->mutex = nullptr;
    q->sem = nullptr;
    q->ended = nullptr;
    q->table = nullptr;
    q->tableSize = 0;
    q->used = 0;
    q->runFlag.store(kLoopIdle);
    if (CreateMutexAndInit(&q->mutex) != OPRT_OK) {
        PR_ERR("create mutex fails");
        FreeQueue(q);
        return OPRT_MALLOC_FAILED;
    }
    // Starts at 0 to match the empty list; each post adds one count for its node.
    int rc = CreateAndInitSemaphore(&q->sem, 0, kSemMax);
    if (rc == OPRT_OK) {
        rc = CreateAndInitSemaphore(&q->ended, 0, 1);
    }
    if (rc != OPRT_OK) {
        PR_ERR("create semaphore fails");
        FreeQueue(q);
        return rc;
    }
    *out = q;
    return OPRT_OK;
}

// Only links the node and does not wake the loop; PostEx adds the semaphore post. On failure the
// node is freed but the data stays with the caller.
extern "C" int MsgQueAddNodeEx(MsgQueHandle q, MSG_ID msgID, void* data, uint32_t len, int flag,
                               MsgDataDeleter deleter)
{
    if (q == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto* n = static_cast<MsgQueNode*>(Malloc(sizeof(MsgQueNode)));
    if (n == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    n->entry.msgID = msgID;
    n->entry.pMsgData = data;
    n->entry.msgDataLen = len;
    n->deleter = deleter;
    n->stop = false;
    int rc = MutexLock(q->mutex);
    if (rc != OPRT_OK) {
        Free(n);
        return rc;
    }
    if (flag == INSERT_HEAD) {
        ListAddHead(&n->node, &q->list);
    } else {
        ListAddTail(&n->node, &q->list);
    }
    q->count++;
    MutexUnlock(q->mutex);
    return OPRT_OK;
}

extern "C" int MsgQueAddNode(MsgQueHandle q, MSG_ID msgID, void* data, uint32_t len, int flag)
{
    return MsgQueAddNodeEx(q, msgID, data, len, flag, nullptr);
}

static int PostEx(MsgQueHandle q, MSG_ID id, void* data, uint32_t len, int flag, MsgDataDeleter del)
{
    int rc = MsgQueAddNodeEx(q, id, data, len, flag, del);
    if (rc != OPRT_OK) {
        return rc;
    }
    return SemaphorePost(q->sem);
}

extern "C" int MsgQuePost(MsgQueHandle q, MSG_ID msgID, void* data, uint32_t len)
{
    return PostEx(q, msgID, data, len, INSERT_TAIL, nullptr);
}

extern "C" int MsgQuePostHead(MsgQueHandle q, MSG_ID msgID, void* data, uint32_t len)
{
    return PostEx(q, msgID, data, len, INSERT_HEAD, nullptr);
}

// The copy carries Free as its deleter, so it is released if no callback is registered for the id.
// A callback that does receive it has to Free it.
extern "C" int MsgQuePostCopy(MsgQueHandle q, MSG_ID msgID, const void* data, uint32_t len)
{
    if (q == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // A zero length still asks for one byte, so that a null result can only mean that the
    // allocation failed.
    void* copy = Malloc(len == 0 ? 1 : len);
    if (copy == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    if (len != 0 && data != nullptr) {
        memcpy(copy, data, len);
    }
    int rc = PostEx(q, msgID, copy, len, INSERT_TAIL, Free);
    if (rc != OPRT_OK) {
        Free(copy);
    }
    return rc;
}

// Only looks at the head: the node stays linked and counted until MsgQueFreeNode or the loop
// unlinks it.
extern "C" int MsgQueFirstNode(MsgQueHandle q, MsgQueNode** node)
{
    if (q == nullptr || node == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexLock(q->mutex);
    if (ListIsEmpty(&q->list)) {
        MutexUnlock(q->mutex);
        return OPRT_MSG_LIST_EMPTY;
    }
    *node = UNI_LIST_ENTRY(q->list.next, MsgQueNode, node);
    MutexUnlock(q->mutex);
    return OPRT_OK;
}

// Uses up one semaphore count per successful wait. It can still return OPRT_MSG_LIST_EMPTY when
// the message behind that count was purged.
extern "C" int MsgQueWait(MsgQueHandle q, MsgQueNode** node)
{
    if (q == nullptr || node == nullptr) {
        return OPRT_INVALID_PARM;
    }
    int rc;
    do {
        rc = SemaphoreWait(q->sem);  // an interrupted wait is retried
    } while (rc == OPRT_WAIT_SEM_FAILED);
    if (rc != OPRT_OK) {
        return rc;
    }
    return MsgQueFirstNode(q, node);
}

// The deleter is not run here, so the message data remains with the caller.
extern "C" int MsgQueFreeNode(MsgQueHandle q, MsgQueNode* node)
{
    if (q == nullptr || node == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexLock(q->mutex);
    ListDel(&node->node);
    q->count--;
    MutexUnlock(q->mutex);
    Free(node);
    return OPRT_OK;
}

extern "C" int MsgQueRegisterCb(MsgQueHandle q, MSG_ID msgID, MsgCallback cb)
{
    if (q == nullptr || cb == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexLock(q->mutex);
    // The table grows only in MsgQueAllocId. A new queue has size 0 and refuses every id; after
    // the first allocation the size is 4 and ids 0 to 3 can be registered.
    if (msgID >= q->tableSize) {
        MutexUnlock(q->mutex);
        return OPRT_INVALID_PARM;
    }
    CbSlot& s = q->table[msgID];
    // A reserved slot was counted when it was allocated, and replacing a callback adds no slot
    // either, so neither raises used again.
    if (!SlotUsed(s)) {
        q->used++;
    }
    s.cb = cb;
    s.reserved = false;
    MutexUnlock(q->mutex);
    return OPRT_OK;
}

// Makes the id free for the next MsgQueAllocId. Messages already queued under it are not removed;
// they reach the loop and find no callback.
extern "C" int MsgQueUnregisterCb(MsgQueHandle q, MSG_ID msgID)
{
    if (q == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexLock(q->mutex);
    if (msgID >= q->tableSize) {
        MutexUnlock(q->mutex);
        return OPRT_INVALID_PARM;
    }
    CbSlot& s = q->table[msgID];
    if (SlotUsed(s)) {
        q->used--;
    }
    s.cb = nullptr;
    s.reserved = false;
    MutexUnlock(q->mutex);
    return OPRT_OK;
}

// Hands out the lowest free id and reserves it, so a second caller cannot get it before a callback
// is registered. With 4 of 4 slots used the table grows to 8 and the result is id 4.
extern "C" int MsgQueAllocId(MsgQueHandle q, MSG_ID* msgID)
{
    if (q == nullptr || msgID == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexLock(q->mutex);
    if (q->used >= q->tableSize) {
        // Keeps the 16-bit size from wrapping. In steps of 4 the table stops at 65532 slots, as
        // 65532 is above 65535 - 4.
        if (q->tableSize > UINT16_MAX - kTableGrow) {
            MutexUnlock(q->mutex);
            return OPRT_COM_ERROR;
        }
        uint16_t newSize = static_cast<uint16_t>(q->tableSize + kTableGrow);
        auto* t = static_cast<CbSlot*>(Malloc(sizeof(CbSlot) * newSize));
        if (t == nullptr) {
            MutexUnlock(q->mutex);
            return OPRT_MALLOC_FAILED;
        }
        memset(t, 0, sizeof(CbSlot) * newSize);
        if (q->table != nullptr) {
            memcpy(t, q->table, sizeof(CbSlot) * q->tableSize);
        }
        Free(q->table);
        // The swap happens under the mutex that the loop holds while it looks up a callback, so
        // the loop cannot read the old table after it is freed.
        q->table = t;
        q->tableSize = newSize;
    }
    for (uint16_t i = 0; i < q->tableSize; ++i) {
        if (!SlotUsed(q->table[i])) {
            q->table[i].reserved = true;
            q->used++;
            *msgID = i;
            MutexUnlock(q->mutex);
            return OPRT_OK;
        }
    }
    // Reached only if used no longer matches the table, since used below tableSize implies a free
    // slot.
    MutexUnlock(q->mutex);
    return OPRT_COM_ERROR;
}

extern "C" int MsgQueLoop(MsgQueHandle q)
{
    if (q == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Stored before runFlag changes to run, so a release that sees a running loop can already
    // compare thread ids.
    q->loopThread.store(pthread_self());
    int idle = kLoopIdle;
    if (!q->runFlag.compare_exchange_strong(idle, kLoopRun)) {
        return OPRT_COM_ERROR;  // already running, or released before start
    }
    while (q->runFlag.load() != kLoopStop) {
        MsgQueNode* n = nullptr;
        // A wake-up without a message is normal after a purge; the loop just checks runFlag again.
        if (MsgQueWait(q, &n) != OPRT_OK) {
            continue;
        }
        MsgCallback cb = nullptr;
        MutexLock(q->mutex);
        // A stop node is zeroed and so has id 0. Without the stop test it would trigger the
        // callback registered for id 0.
        if (!n->stop && n->entry.msgID < q->tableSize) {
            cb = q->table[n->entry.msgID].cb;
        }
        ListDel(&n->node);
        q->count--;
        // Unlocked before the callback runs, so that the callback can itself post, register or
        // allocate ids on this queue.
        MutexUnlock(q->mutex);
        if (cb != nullptr) {
            // The entry sits inside the node and is gone after the next line, so a callback must
            // not keep the pointer.
            cb(&n->entry);
            Free(n);  // the data now belongs to the callback
        } else {
            DropNode(n);
        }
    }
    q->runFlag.store(kLoopEnded);
    // Has to be the last use of q here: the releasing thread may free the queue as soon as it
    // wakes.
    SemaphorePost(q->ended);
    return OPRT_OK;
}

// Blocks until the loop has finished its current callback. Messages still queued are not
// delivered; FreeQueue drops them and runs their deleters.
extern "C" int MsgQueRelease(MsgQueHandle q)
{
    if (q == nullptr) {
        return OPRT_INVALID_PARM;
    }
    int idle = kLoopIdle;
    if (q->runFlag.compare_exchange_strong(idle, kLoopEnded)) {
        FreeQueue(q);  // the loop never started
        return OPRT_OK;
    }
    if (pthread_equal(q->loopThread.load(), pthread_self())) {
        return OPRT_COM_ERROR;  // would wait for itself
    }
    q->runFlag.store(kLoopStop);
    auto* stop = static_cast<MsgQueNode*>(Malloc(sizeof(MsgQueNode)));
    if (stop == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(stop, 0, sizeof(*stop));
    stop->stop = true;
    MutexLock(q->mutex);
    // Placed at the head so the loop meets it before older messages. It is needed at all because a
    // loop asleep on the semaphore would not notice the changed flag.
    ListAddHead(&stop->node, &q->list);
    q->count++;
    MutexUnlock(q->mutex);
    SemaphorePost(q->sem);
    // Keeps waiting through failed waits, since freeing the queue under a live loop would leave it
    // with dangling memory.
    while (SemaphoreWait(q->ended) != OPRT_OK) {
    }
    FreeQueue(q);
    return OPRT_OK;
}

// Takes an id, a timer and a callback slot in that order, and each failure gives back what was
// taken before it. The timer is added stopped, so no tick can arrive before the callback is
// registered.
extern "C" int MsgQueCreateTimerMsg(MsgQueHandle q, void* data, TimerMsgCallback cb, TimerMsgHandle* out)
{
    if (q == nullptr || cb == nullptr || out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto* h = static_cast<TimerMsgHandle>(Malloc(sizeof(TimerMsg)));
    if (h == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    h->msgQueHandle = q;
    h->cb = cb;
    h->data = data;
    int rc = MsgQueAllocId(q, &h->msgID);
    if (rc != OPRT_OK) {
        Free(h);
        return rc;
    }
    rc = sys_add_timer(TimerMsgPost, h, &h->timerID);
    if (rc != OPRT_OK) {
        MsgQueUnregisterCb(q, h->msgID);
        Free(h);
        return rc;
    }
    rc = MsgQueRegisterCb(q, h->msgID, TimerMsgDispatch);
    if (rc != OPRT_OK) {
        sys_delete_timer(h->timerID);
        MsgQueUnregisterCb(q, h->msgID);
        Free(h);
        return rc;
    }
    *out = h;
    return OPRT_OK;
}

extern "C" int MsgQueStartTimerMsg(TimerMsgHandle h, uint32_t timeCycleMs, int cycle)
{
    if (h == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return sys_start_timer(h->timerID, timeCycleMs, cycle);
}

extern "C" int MsgQueStopTimerMsg(TimerMsgHandle h)
{
    if (h == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return sys_stop_timer(h->timerID);
}

extern "C" int MsgQueDeleteTimerMsg(TimerMsgHandle h)
{
    if (h == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Timer first (waits for a post in progress), then the messages still
    // queued for this handle, so none is delivered after it is freed.
    sys_delete_timer(h->timerID);
    MsgQueUnregisterCb(h->msgQueHandle, h->msgID);
    PurgeMessages(h->msgQueHandle, h->msgID, h);
    Free(h);
    return OPRT_OK;
}

// refCount is the number of MsgDataUnref calls expected, for example 3 for three receivers, and
// must be at least 1. Without copy the block takes over data and later passes it to Free, so it
// must come from Malloc. On failure data still belongs to the caller.
extern "C" SharedMsgData* MsgDataCreate(void* data, uint32_t len, int copy, int refCount)
{
    if (data == nullptr || len == 0) {
        return nullptr;
    }
    auto* d = static_cast<SharedMsgData*>(Malloc(sizeof(SharedMsgData)));
    if (d == nullptr) {
        return nullptr;
    }
    if (CreateMutexAndInit(&d->mutex) != OPRT_OK) {
        Free(d);
        return nullptr;
    }
    if (copy) {
        d->data = Malloc(len);
        if (d->data == nullptr) {
            MutexRelease(d->mutex);
            Free(d);
            return nullptr;
        }
        memcpy(d->data, data, len);
    } else {
        d->data = data;
    }
    d->len = len;
    d->refCount = refCount;
    return d;
}

// Call it only while holding a reference, as the last unref frees the block together with its
// mutex.
extern "C" int MsgDataRef(SharedMsgData* d)
{
    if (d == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexLock(d->mutex);
    d->refCount++;
    MutexUnlock(d->mutex);
    return OPRT_OK;
}

extern "C" int MsgDataUnref(SharedMsgData* d)
{
    if (d == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexLock(d->mutex);
    // The new count is taken under the lock, so exactly one caller sees 0. The mutex must be
    // unlocked before that caller releases it.
    int left = --d->refCount;
    MutexUnlock(d->mutex);
    if (left == 0) {
        MutexRelease(d->mutex);
        Free(d->data);
        Free(d);
    }
    return OPRT_OK;
}
