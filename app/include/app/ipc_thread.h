// Network supervision thread "ipc thread": starts the camera layer with its
// cloud backend, then once a second moves the device from Wi-Fi to a
// working Ethernet cable and back to the saved Wi-Fi network when the cable
// goes, takes the cloud's time while the cloud link is up, and reboots the
// device silently at night (03:30-03:59, idle, synced, up at least 3 h).
// Start-up starts it after the network bring-up (not in factory test mode);
// the orderly stop of the simulated board joins it.
#pragma once

struct bell_data;

// The thread's body; 0 when it ends (at once for a null state).
int ipc_thread_proc(bell_data* bell);
// Starts the thread; 0, or -1 ("ipc_thread_create fail") when it cannot be
// created or already runs.
int ipc_thread_create(bell_data* bell);
// Clears ipc_running, wakes the thread and joins it (waits that are under
// way end within their bound). Nothing when no thread runs.
void ipc_thread_destroy();

// Connectivity-check address pinged over a new cable ("ping -c 1 -W 1
// <addr>"). A setting of the system: "/etc/net_check_host" (first word),
// else the built-in default; tests set it here. Null or empty: back to the
// board file or the default.
void Ipc_check_host_set(const char* addr);
// The address in use (copied into buf of `size` bytes); 0, or -1.
int Ipc_check_host_get(char* buf, int size);
