// The ISP server thread's event list and loop (select over the ISP
// sub-device and the statistics node) and the device handlers bound by
// isp_init. Used by the ISP API.
#pragma once

#include <mutex>

#include "isp_dev.h"

extern const isp_dev_ops isp_dev_ops_table;

void isp_events_reset(int isp_id);
void isp_events_stop(int isp_id);
void* __isp_thread(void* arg);
// Held by the server thread over each frame's work (statistics, algorithms,
// sensor and register load, frame sync) and by the API calls that rewrite
// the configuration that work reads (tuning reset and update), so that a
// day/night switch never lands in the middle of a frame. Taken before the
// context's own mutex.
std::mutex& isp_frame_mutex(int isp_id);
