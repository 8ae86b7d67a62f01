// Network bring-up of start-up: starts the Wi-Fi module and the Ethernet
// DHCP client, then enables Wi-Fi station mode by the configuration
// (pairing_mode, cloud_cfg) and the cable. Called once by start-up, not in
// factory test mode.
#pragma once

// 0 (failures are logged; start-up goes on).
int Chimex_network_init();
// How long the bring-up waits for the Wi-Fi module's mode (ms); the
// access-point mode never comes in this system, so that wait ends here.
constexpr int NET_INIT_MODE_WAIT_MS = 15000;
