// Watchdog: opens the board's watchdog device, sets its timeout and feeds it
// from the named thread "watchdog" at a fixed interval. Started first thing
// by start-up. While a staged firmware image is applied the feeder stops but
// the device stays armed (Watchdog_thread_handover): the update script feeds
// it from then on, so an update that hangs resets the board. Restarted when
// applying failed; stopped when the simulated board shuts down.
#pragma once

// 0 started; -1 when the interval is not below the timeout ("feedtim greater
// than timeout"), the device cannot be opened or the feeder cannot start.
// A timeout outside 1-16 s becomes 10 s. Starting while running restarts.
int Watchdog_thread_run(int timeout_s, int feed_s);
// Stops feeding, disables the card and closes the device.
void Watchdog_thread_stop();
// Stops feeding but keeps the device open and armed with its timeout: from
// now on whoever runs next (the update script) must feed it, or the board
// resets when the timeout passes. Watchdog_thread_run takes it back.
void Watchdog_thread_handover();
// WDIOC_SETOPTIONS with WDIOS_DISABLECARD; -1 for a descriptor below 1.
int Watchdog_disable(int fd);
// 1 while the feeder runs.
int Watchdog_running();
