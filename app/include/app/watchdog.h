// Watchdog: opens the board's watchdog device, sets its timeout and feeds it
// from the named thread "watchdog" at a fixed interval. Started first thing
// by start-up, stopped only before a staged firmware image is applied (and
// restarted when applying it failed) or when the simulated board shuts down.
#pragma once

// 0 started; -1 when the interval is not below the timeout ("feedtim greater
// than timeout"), the device cannot be opened or the feeder cannot start.
// A timeout outside 1-16 s becomes 10 s. Starting while running restarts.
int Watchdog_thread_run(int timeout_s, int feed_s);
// Stops feeding, disables the card and closes the device.
void Watchdog_thread_stop();
// WDIOC_SETOPTIONS with WDIOS_DISABLECARD; -1 for a descriptor below 1.
int Watchdog_disable(int fd);
// 1 while the feeder runs.
int Watchdog_running();
