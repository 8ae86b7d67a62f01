/* Timer queue behind the system timer (internal to kavo_base). Timers are
 * kept in order of insertion; the time base is uni_get_system_time. */
#ifndef TIMER_QUEUE_H
#define TIMER_QUEUE_H

#include "sys_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TimerQueue* TimerQueHandle;

int TimerQueCreate(TimerQueHandle* out);
/* -2 NULL queue/cb or id 0; -401 id exists; -3 no memory. */
int TimerQueAdd(TimerQueHandle q, uint32_t intervalMs, SysTimerCallback cb, SysTimerId id, void* arg);
/* Allocates the lowest free id and adds the timer under one lock hold. */
int TimerQueAddNew(TimerQueHandle q, SysTimerCallback cb, void* arg, SysTimerId* id);
int TimerQueDelete(TimerQueHandle q, SysTimerId id);
int TimerQueStart(TimerQueHandle q, SysTimerId id, uint32_t ms, int cycle);
int TimerQueStop(TimerQueHandle q, SysTimerId id);
int TimerQueDispatch(TimerQueHandle q);
/* Lowest free id; -1 when all 65535 ids are in use. */
int TimerQueNextId(TimerQueHandle q, SysTimerId* id);
int TimerQueIsRunning(TimerQueHandle q, SysTimerId id);
int ReleaseTimerQue(TimerQueHandle q);

#ifdef __cplusplus
}
#endif
#endif
