// DHCP client control of the device core, shared by Ethernet and Wi-Fi:
// start-up starts the Ethernet client, the Wi-Fi command thread starts the
// wlan0 client after a connection, and the network supervision thread
// renews, releases and stops them. The client is busybox udhcpc, started by
// the board's runner with argv (no shell) and found by its command text
// "udhcpc -i <interface>". Each interface has its own pid file
// "/var/run/udhcpc-<interface>.pid", so stopping one client never touches
// the other's. Every wait here is bounded. Log tag "wifi".
#pragma once

#include <stddef.h>

#include <functional>

// Writes "udhcpc -i <interface>" (the text by which the client is found);
// 0, or -1 for missing arguments or a buffer too small.
int net_udhcpc_name(const char* ifname, char* buf, size_t size);
// Board path of the interface's pid file into buf; 0, or -1.
int net_udhcpc_pid_path(const char* ifname, char* buf, size_t size);
// Starts the interface's client in the background; 1 started, 0 not, -1
// with "Please input net note" when no (or no valid) interface is given.
int net_udhcpc(const char* ifname);
// Restarts the interface's client and waits for its lease: 0 once the
// interface has an address and "/etc/resolv.conf" names a name server (the
// default route through the interface is then in place); -1 when the client
// ended or could not be started; 1 when the poll budget ran out or
// `cancelled` said so (checked between polls).
int net_dhcp_start(const char* ifname, const std::function<bool()>& cancelled = {});
// Stops the interface's client: SIGTERM until it is gone (20 ms apart), for
// at most 2 s, then SIGKILL. Removes its pid file. 0 gone, -1 still there
// or no interface given.
int net_dhcp_stop(const char* ifname);
// Sends `sig` to the interface's running client (SIGUSR1 renew, SIGUSR2
// release, SIGTERM end); 0, or -1 when none of ours runs.
int net_dhcp_signal(const char* ifname, int sig);
// 1 when the interface's client runs, else 0.
int net_dhcp_running(const char* ifname);

// Lease polls of net_dhcp_start (301 at 200 ms, about 60 s); tests shorten
// it. Values below 1 restore the default.
void net_dhcp_poll_budget_set(int polls);
