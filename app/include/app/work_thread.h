// Work thread "work thread": every 200 ms it follows the light sensor
// (day/night switching of the image pipeline and the IR light) and carries
// out a pending configuration save about 2 s after it was requested. Started
// by start-up, stopped on the way to a reboot and when the simulated board
// shuts down.
#pragma once

struct bell_data;

constexpr int WORK_TICK_MS = 200;
// Ticks between the first tick that sees a save request and the save.
constexpr int WORK_SAVE_TICKS = 10;

// 0 started (or already running); -1 ("Work thread create failule!").
int Work_thread_create(bell_data* bell);
// Stops and joins the work thread, carries out a pending save and stops the
// event services; null does nothing.
void Work_thread_destory(bell_data* bell);
// The thread body.
void Work_thread_loop(bell_data* bell);
