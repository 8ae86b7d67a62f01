/* Message queues of the cloud SDK: a list of messages {id, data, length}
 * consumed by one thread that calls the callback registered for each id.
 * Modules (module.h) pair a queue with its thread. Timer messages deliver a
 * system-timer expiry as a message, so the handler runs on the queue's
 * thread. SharedMsgData is a reference-counted payload for several
 * consumers (data-point engine, LAN protocol).
 *
 * Ownership: posted data belongs to the queue until delivery and to the
 * callback afterwards. A message may carry a deleter; when it is never
 * delivered (no callback for its id, or the queue is released) the queue
 * frees its data with that deleter. */
#ifndef MSG_QUEUE_H
#define MSG_QUEUE_H

#include <stdint.h>
#include "kavo_error.h"
#include "sys_timer.h"
#include "uni_mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t MSG_ID;

typedef struct {
    MSG_ID msgID;
    void* pMsgData;
    uint32_t msgDataLen;
} MsgEntry;

typedef void (*MsgCallback)(MsgEntry* msgEntry);
typedef void (*MsgDataDeleter)(void* data);

typedef struct MsgQueue* MsgQueHandle;
typedef struct MsgQueNode MsgQueNode;

/* Timer message: the handler reads its user argument from the handle. */
typedef struct TimerMsg {
    SysTimerId timerID;
    MsgQueHandle msgQueHandle;
    void (*cb)(struct TimerMsg* handle);
    MSG_ID msgID;
    void* data; /* user argument */
} TimerMsg;
typedef TimerMsg* TimerMsgHandle;
typedef void (*TimerMsgCallback)(TimerMsgHandle handle);

#define INSERT_HEAD 0
#define INSERT_TAIL 1

int CreateMsgQueAndInit(MsgQueHandle* pMsgQueHandle);
/* flag INSERT_TAIL appends, INSERT_HEAD inserts at the head. */
int MsgQueAddNode(MsgQueHandle q, MSG_ID msgID, void* data, uint32_t len, int flag);
/* As MsgQueAddNode, with a deleter for data that is never delivered. */
int MsgQueAddNodeEx(MsgQueHandle q, MSG_ID msgID, void* data, uint32_t len, int flag, MsgDataDeleter deleter);
int MsgQuePost(MsgQueHandle q, MSG_ID msgID, void* data, uint32_t len);
int MsgQuePostHead(MsgQueHandle q, MSG_ID msgID, void* data, uint32_t len);
/* Posts a Malloc'ed copy of len bytes, freed by the queue if undelivered. */
int MsgQuePostCopy(MsgQueHandle q, MSG_ID msgID, const void* data, uint32_t len);
int MsgQueWait(MsgQueHandle q, MsgQueNode** node);
int MsgQueFirstNode(MsgQueHandle q, MsgQueNode** node);
int MsgQueFreeNode(MsgQueHandle q, MsgQueNode* node);
MsgEntry* MsgQueNodeEntry(MsgQueNode* node);
int MsgQueRegisterCb(MsgQueHandle q, MSG_ID msgID, MsgCallback cb);
int MsgQueUnregisterCb(MsgQueHandle q, MSG_ID msgID);
/* Returns the lowest free id and reserves it (so two callers never get the
 * same id); registering a callback fills it, unregistering frees it. */
int MsgQueAllocId(MsgQueHandle q, MSG_ID* msgID);
/* The consumer loop; returns when the queue is released. */
int MsgQueLoop(MsgQueHandle q);
/* Stops the loop, waiting until it has ended when it runs (never call it
 * from the loop's own thread: -1), then frees the queue and undelivered
 * messages (their data through their deleters). */
int MsgQueRelease(MsgQueHandle q);

int MsgQueCreateTimerMsg(MsgQueHandle q, void* data, TimerMsgCallback cb, TimerMsgHandle* out);
int MsgQueStartTimerMsg(TimerMsgHandle h, uint32_t timeCycleMs, int cycle);
int MsgQueStopTimerMsg(TimerMsgHandle h);
int MsgQueDeleteTimerMsg(TimerMsgHandle h);

typedef struct {
    MutexHandle mutex;
    int refCount;
    uint32_t len;
    void* data;
} SharedMsgData;

/* Takes over Malloc'ed data (copy 0) or copies it (copy 1). */
SharedMsgData* MsgDataCreate(void* data, uint32_t len, int copy, int refCount);
int MsgDataRef(SharedMsgData* d);
int MsgDataUnref(SharedMsgData* d);

#ifdef __cplusplus
}
#endif
#endif
