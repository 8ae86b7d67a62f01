// RTSP preview feed for the factory test tool and the LAN media server.
#pragma once

#include <cstdint>

// 0 when the RTSP server runs (started now or already), -1 otherwise.
int live_server_init(void);
// Stops the feed when it runs; 0.
int live_server_deinit(void);
// Fills the 292-byte media-information body (nine 32-bit little-endian
// words, then the URL text from byte 36); 0, or -1 when not running.
int live_server_info(uint8_t* body);
// Removes the LAN media clients of that IPv4 address (network order); 0.
int ipc_server_media_deinit(uint32_t client_addr);
