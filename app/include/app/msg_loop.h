// Message loop of the door station: one named thread "message thread" hands
// every posted message, in order of arrival, to the window procedure. It is
// the destination of Message_send() (app/msg.h): Message_create() installs
// the loop as the posting sink. The 1 s timer posts its ticks here from its
// own thread "timer thread". Created by start-up, stopped only when the
// simulated board shuts down (and by tests).
#pragma once

// The window procedure: (type, p1, p2, p3) -> 0.
using ChimexWinProc = int (*)(int type, int p1, int p2, int p3);

// Starts the loop and posts the create message (96); 0 when started or
// already running, -1 when the thread cannot start.
int Message_create(ChimexWinProc proc);
// Stops and joins the loop; pending messages are dropped and later posts
// refused. Nothing when not running.
void Message_destroy();
// Messages waiting for the window procedure.
int Message_pending();

// A periodic timer that posts (324, id) every period.
struct ChimexTimer;
// Null when the timer cannot start ("timer_create error:%s").
ChimexTimer* Timer_create(int id, int period_ms);
// Stops and joins the timer and frees it; null does nothing.
void Timer_delete(ChimexTimer* timer);
// Posts the tick message (324, value).
void Timer_notify(int value);
