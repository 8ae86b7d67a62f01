/* Cloud timer tasks: data-point changes the user scheduled in the cloud
 * (weekly at a time of day, or once on a date). The device fetches them
 * (in pages of 6), keeps them in memory and in the record "timer_arr",
 * checks them every 15 s on the common module and, when one falls due,
 * hands its DPs to the DP engine as a command (source 2) and reports the
 * execution to the cloud. Started after activation; the MQTT protocol 13
 * handler asks for a fresh fetch through timer_task_update_request. */
#ifndef TIMER_TASK_H
#define TIMER_TASK_H

#include <stdint.h>

#include <cjson/cJSON.h>

#include "mqc_app.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TIMER_TASK_CLOUD_MAX 30
#define TIMER_TASK_PAGE 6
#define TIMER_TASK_TICK_MS 15000

/* Once only (a second call returns 0). -3 no memory; -1 the timer message. */
int timer_task_init(int count);
/* A fetch at the second tick from now. 0. */
int timer_task_update_request(void);
/* Puts the protocol 13 request into the MQTT application's hooks. */
void timer_task_fill_mqc_hooks(mqc_app_hooks_t* hooks);

/* Adds the well-formed ones of the first want elements of a cloud
 * "timers" array (want at most 30); the number added; -2 not an array or
 * want out of range; -1 the array could not grow. The fetch uses the same
 * reading. */
int timer_task_add_cloud_items(const cJSON* timers, int want);
/* Tests: the timers in memory, and the array's capacity. */
int timer_task_count(void);
int timer_task_capacity(void);
/* Tests: stop the tick, free everything, allow timer_task_init again. */
void timer_task_reset_for_test(void);

#ifdef __cplusplus
}
#endif
#endif
