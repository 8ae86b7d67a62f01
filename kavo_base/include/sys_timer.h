/* The system timer: one thread "sys_timer" that polls a timer queue every
 * 10 ms and runs the callbacks of due timers on that thread. Used by the
 * cloud protocol (MQTT timing, pairing, LAN discovery), the key-value store
 * and, through timer messages, the common module "cmmod".
 *
 * Ids are 16-bit and never 0; the lowest free id is given to a new timer.
 * Callbacks may add, start, stop or delete any timer, their own included.
 * A cyclic timer runs at most once per dispatch pass, so an interval of 0
 * means "every pass" and never a busy loop. */
#ifndef SYS_TIMER_H
#define SYS_TIMER_H

#include <stdint.h>
#include "kavo_error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t SysTimerId;
typedef void (*SysTimerCallback)(SysTimerId timerID, void* arg);

#define TIMER_ONCE 0
#define TIMER_CYCLE 1

int system_timer_init(void);
/* -1 not initialised; -2 NULL callback/out; the new timer is stopped. */
int sys_add_timer(SysTimerCallback cb, void* arg, SysTimerId* timerID);
/* ms 0 reuses the last interval; starting a running timer restarts it. */
int sys_start_timer(SysTimerId timerID, uint32_t timeCycleMs, int cycle);
int sys_stop_timer(SysTimerId timerID);
/* Waits for a callback of that timer in progress on the timer thread
 * (unless called from that callback), so its argument may be freed after. */
int sys_delete_timer(SysTimerId timerID);
/* 1 running, 0 stopped, absent or not initialised. */
int IsThisSysTimerRun(SysTimerId timerID);

#ifdef __cplusplus
}
#endif
#endif
